/*
 * Flushes files with FlushFileBuffers and swaps in new content through a temporary file and
 * MoveFileExW. System error codes are turned into errno values in fail, so callers see the same
 * kind of exception for each failing call. In a replacement the temporary's handle must be closed
 * before the file is moved or deleted, since it is opened without sharing.
 */
#include "platform/durable_file.h"

#include "platform/win32_text.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

namespace qfdl::platform {

namespace {

[[noreturn]] void fail(DWORD code, const std::string& path) {
    throw std::system_error(errno_from_system_error(code), std::generic_category(), path);
}

// Flushes and closes `handle`, reporting the first failure.
void flush_and_close(HANDLE handle, const std::string& path) {
    // The flush error is fetched first, because CloseHandle may set its own.
    DWORD error = FlushFileBuffers(handle) ? 0 : GetLastError();
    if (!CloseHandle(handle) && error == 0) error = GetLastError();
    if (error != 0) fail(error, path);
}

}  // namespace

void sync_file(const std::string& path) {
    // FlushFileBuffers needs a handle with write access; the data files are
    // shared for writing, so this opens beside the torrent's own handles.
    HANDLE handle =
        CreateFileW(system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) fail(GetLastError(), path);
    flush_and_close(handle, path);
}

void replace_file(const std::string& path, std::string_view bytes) {
    const std::string temporary = path + ".new";
    const std::wstring wide_temporary = system_path(temporary);
    HANDLE handle =
        CreateFileW(wide_temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) fail(GetLastError(), temporary);
    DWORD error = 0;
    while (!bytes.empty() && error == 0) {
        // WriteFile takes a 32-bit length, so each step is at most 1 GiB; 2.5 GiB goes out in
        // steps of 1, 1 and 0.5 GiB if each is written whole.
        const DWORD step = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(handle, bytes.data(), step, &written, nullptr)) {
            error = GetLastError();
        } else if (written == 0) {
            // Success with nothing written would otherwise repeat this loop forever.
            error = ERROR_WRITE_FAULT;
        } else {
            bytes.remove_prefix(written);
        }
    }
    try {
        if (error != 0) {
            // The code is already saved in error, so closing here cannot change what is reported,
            // and the delete below finds the handle closed.
            CloseHandle(handle);
            fail(error, temporary);
        }
        flush_and_close(handle, temporary);
        // Write-through makes the call wait until the move is on the disk.
        if (!MoveFileExW(wide_temporary.c_str(), system_path(path).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            fail(GetLastError(), path);
    } catch (...) {
        DeleteFileW(wide_temporary.c_str());
        throw;
    }
}

}  // namespace qfdl::platform
