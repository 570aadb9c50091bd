#include "platform/file_lock.h"

#include "platform/win32_text.h"

#include <windows.h>

#include <system_error>
#include <utility>

namespace qfdl::platform {

namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// Opened for writing without write sharing: a second open for writing fails
// with a sharing violation until this handle closes, which the system does
// when the process ends.
std::optional<FileLock> FileLock::try_lock(const std::string& path) {
    HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return std::nullopt;
        throw std::system_error(errno_from_system_error(error), std::generic_category(), path);
    }
    return FileLock(reinterpret_cast<std::intptr_t>(handle));
}

void FileLock::release() noexcept {
    if (handle_ != -1) CloseHandle(as_handle(std::exchange(handle_, -1)));
}

}  // namespace qfdl::platform
