#include "platform/sparse.h"

#include "platform/win32_text.h"

#include <windows.h>
#include <winioctl.h>

namespace qfdl::platform {

// Writing far into an NTFS file that is not marked sparse makes the system
// zero-fill everything before it, so the mark comes first.
bool prepare_sparse(const std::string& path) {
    HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD flags = 0;
    DWORD returned = 0;
    const bool sparse = GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
                        (flags & FILE_SUPPORTS_SPARSE_FILES) != 0 &&
                        DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
    CloseHandle(handle);
    return sparse;
}

}  // namespace qfdl::platform
