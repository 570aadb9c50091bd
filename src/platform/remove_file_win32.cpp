/*
 * Deletes through DeleteFileW and translates the Windows error to an errno value, so callers
 * compare the same codes everywhere.
 */
#include "platform/remove_file.h"

#include "platform/win32_text.h"

#include <windows.h>

#include <system_error>

namespace qfdl::platform {

void remove_file(const std::string& path) {
    if (!DeleteFileW(system_path(path).c_str())) {
        throw std::system_error(errno_from_system_error(GetLastError()), std::generic_category(), path);
    }
}

}  // namespace qfdl::platform
