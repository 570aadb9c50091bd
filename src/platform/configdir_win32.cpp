/*
 * Finds the Windows folders for settings through the environment, the shell, the registry and the
 * program's own location. The wide results become narrow strings on the way out, and paths coming
 * in pass through system_path before a file call. The registry lookup feeds its text through
 * expand_references, which in turn asks environment_variable for each name it meets.
 */
#include "platform/configdir.h"

#include <windows.h>
#include <shlobj.h>

#include <io.h>

#include <vector>

#include "platform/win32_text.h"

namespace qfdl::platform {
namespace {

// Replaces each %NAME% (capital letters and underscores) by the environment
// variable NAME; a reference to an unset variable stays as written.
std::string expand_references(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t open = text.find('%', i);
        if (open == std::string::npos) break;
        // In "%USERPROFILE%\AppData", open is 0 and close stops at 12, so the name is the 11
        // characters between and i moves on to 13. In "100%" no closing sign follows, so the sign
        // is copied alone and the scan goes on right behind it. The same happens to the first sign
        // of "%%", because an empty name is no reference.
        std::size_t close = open + 1;
        while (close < text.size() && ((text[close] >= 'A' && text[close] <= 'Z') || text[close] == '_')) ++close;
        out.append(text, i, open - i);
        if (close < text.size() && text[close] == '%' && close > open + 1) {
            const std::string name = text.substr(open + 1, close - open - 1);
            const auto value = environment_variable(name);
            out += value ? *value : text.substr(open, close - open + 1);
            i = close + 1;
        } else {
            out += '%';
            i = open + 1;
        }
    }
    out.append(text, i, std::string::npos);
    return out;
}

}  // namespace

std::string join_path(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == path_separator || folder.back() == '/') return folder + name;
    return folder + path_separator + name;
}

std::optional<std::string> environment_variable(const std::string& name) {
    const std::wstring wide_name = widen(name);
    std::vector<wchar_t> value(256);
    for (;;) {
        // A length of 0 means either an unset variable or an empty one. Clearing the error first
        // keeps an old ERROR_ENVVAR_NOT_FOUND from making an empty value look unset.
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        // On success the length leaves out the terminator; when the buffer is too small it counts
        // it. A value of 256 characters thus first gives 257, and the second pass, with room for
        // 257, returns 256. The loop also covers a value that grows between calls.
        if (length < value.size()) return narrow(std::wstring_view(value.data(), length));
        value.resize(length);
    }
}

std::optional<std::string> user_home_folder() {
    wchar_t path[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return std::nullopt;
    return narrow(path);
}

std::optional<std::string> registered_app_data_folder() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                      0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::string> folder;
    if (RegQueryValueExW(key, L"AppData", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // The size is in bytes and the stored text may lack its terminator. For 20 bytes this
        // makes 11 elements, the last a spare that stays zero, so narrow finds an end.
        std::vector<wchar_t> value(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key, L"AppData", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size) ==
            ERROR_SUCCESS) {
            value.back() = L'\0';
            folder = expand_references(narrow(value.data()));
        }
    }
    RegCloseKey(key);
    return folder;
}

std::optional<std::string> program_folder_fallback() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return std::nullopt;
        // A path that does not fit is cut and the length equals the buffer size, so only a smaller
        // length is a whole path; otherwise 260 grows to 520 and so on.
        if (length < path.size()) {
            std::wstring_view file(path.data(), length);
            const auto slash = file.find_last_of(L"\\/");
            if (slash == std::wstring_view::npos) return std::nullopt;
            std::string folder = narrow(file.substr(0, slash));
            if (!is_readable_and_writable(folder)) return std::nullopt;
            return folder;
        }
        path.resize(path.size() * 2);
    }
}

bool is_directory(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(system_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_readable_and_writable(const std::string& path) { return _waccess(system_path(path).c_str(), 06) == 0; }

// A folder under the user's profile is private by its inherited access list.
bool make_private_directory(const std::string& path) {
    return CreateDirectoryW(system_path(path).c_str(), nullptr) != 0;
}

}  // namespace qfdl::platform
