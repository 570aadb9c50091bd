/*
 * Converts text by asking the system for the size first and filling a buffer of that size second.
 * Paths pass through widen, so they share its fallback for bytes that are not UTF-8, and take the
 * long form only when their full length calls for it. A failed conversion yields an empty string,
 * while text too long for the system's int length throws.
 */
#include "platform/win32_text.h"

#include <winsock2.h>
#include <windows.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

namespace qfdl::platform {
namespace {

// Returns an empty string when the system refuses the text, so callers rule out empty input
// beforehand to tell the two apart. The size counts UTF-16 units without a terminator, as the
// length is passed explicitly: the two bytes C3 A9 give 1.
std::wstring to_wide(UINT codepage, DWORD flags, std::string_view text) {
    if (text.size() > INT_MAX) throw std::length_error("text too long for the system");
    const int size = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(codepage, flags, text.data(), size, nullptr, 0);
    if (needed <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(needed), L'\0');
    MultiByteToWideChar(codepage, flags, text.data(), size, wide.data(), needed);
    return wide;
}

}  // namespace

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    std::wstring wide = to_wide(CP_UTF8, MB_ERR_INVALID_CHARS, text);
    // The input is not empty here, so an empty result means that the strict decoding refused it.
    if (wide.empty()) wide = to_wide(CP_ACP, 0, text);
    return wide;
}

std::wstring system_path(std::string_view path) {
    std::wstring wide = widen(path);
    // Folders must leave room for an 8.3 name (248); files may use all 260.
    constexpr std::size_t kClassicFolderLimit = 248;
    if (wide.starts_with(LR"(\\?\)")) return wide;
    const bool absolute =
        wide.starts_with(LR"(\\)") || (wide.size() >= 3 && wide[1] == L':' && (wide[2] == L'\\' || wide[2] == L'/'));
    // A short relative path goes on, since its full length depends on the current folder; if that
    // turns out short too, the path is returned as converted.
    if (absolute && wide.size() < kClassicFolderLimit) return wide;
    // The \\?\ form is taken as written: make it absolute, with backslashes
    // and without "." or ".." parts, first. GetFullPathNameW has no length limit.
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return wide;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), needed, full.data(), nullptr);
    // The first call counts the terminating null and a successful second one does not, so a length
    // of needed or more means the buffer was too small, for instance because the current folder
    // changed in between.
    if (length == 0 || length >= needed) return wide;
    full.resize(length);
    if (full.size() < kClassicFolderLimit) return wide;
    if (full.starts_with(LR"(\\.\)") || full.starts_with(LR"(\\?\)")) return full;  // a device path
    // The prefix replaces the two leading backslashes: \\server\share\f becomes
    // \\?\UNC\server\share\f.
    if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
    return LR"(\\?\)" + full;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    if (text.size() > INT_MAX) throw std::length_error("text too long for the system");
    const int size = static_cast<int>(text.size());
    const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return {};
    std::string out(static_cast<std::size_t>(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
    return out;
}

int errno_from_system_error(unsigned long code) {
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
        return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
        return EINVAL;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_FILE_TOO_LARGE:
        return EFBIG;
    default:
        return EIO;
    }
}

int start_winsock() {
    // The initialiser of a static local runs once, even when several threads arrive together.
    static const int result = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return result;
}

}  // namespace qfdl::platform
