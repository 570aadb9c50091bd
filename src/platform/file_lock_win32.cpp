#include "platform/file_lock.h"

#include "platform/win32_text.h"

#include <windows.h>

#include <system_error>
#include <utility>

namespace qfdl::platform {

namespace {

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// A byte-range lock far beyond any data: the file stays open to every other
// reader and writer (the store writes the download through handles of its
// own), while a second lock fails until this handle closes, which the system
// does when the process ends.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;

}  // namespace

std::optional<FileLock> FileLock::try_lock(const std::string& path) {
    HANDLE handle =
        CreateFileW(system_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw std::system_error(errno_from_system_error(GetLastError()), std::generic_category(), path);
    }
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD error = GetLastError();
        CloseHandle(handle);
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION || error == ERROR_IO_PENDING)
            return std::nullopt;
        throw std::system_error(errno_from_system_error(error), std::generic_category(), path);
    }
    return FileLock(reinterpret_cast<std::intptr_t>(handle));
}

void FileLock::release() noexcept {
    if (handle_ != -1) CloseHandle(as_handle(std::exchange(handle_, -1)));
}

}  // namespace qfdl::platform
