/*
 * Answers the settings code's questions through getenv, the user database, stat, access and mkdir;
 * the two lookups that exist for Windows are plainly absent here.
 */
#include "platform/configdir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qfdl::platform {

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == path_separator) return folder + name;
    return folder + path_separator + name;
}

std::optional<std::string> environment_variable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> user_home_folder() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no size to suggest, and 16384 bytes are used then. The strings
    // in entry point into this buffer, so pw_dir is copied into the result before the buffer goes.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir)
        return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<std::string> registered_app_data_folder() { return std::nullopt; }

std::optional<std::string> program_folder_fallback() { return std::nullopt; }

bool is_directory(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool is_readable_and_writable(const std::string& path) { return access(path.c_str(), R_OK | W_OK) == 0; }

// Mode 0700 can only lose bits to the umask, so group and others get no access.
bool make_private_directory(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }

}  // namespace qfdl::platform
