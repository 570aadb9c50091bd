#include "platform/web_mark.h"

#include <windows.h>

#include <system_error>

#include "platform/win32_text.h"

namespace qfdl::platform {
namespace {

// Whether the file system holding `path` keeps named streams: FAT keeps
// none, and Wine's Unix folders would store the stream as a file of its own
// beside the installer, a stray file in the player's folder.
bool keeps_streams(const std::wstring& path) {
    const HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD flags = 0;
    const BOOL known = GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0);
    CloseHandle(handle);
    return known && (flags & FILE_NAMED_STREAMS) != 0;
}

}  // namespace

bool mark_from_internet(const std::string& path, const std::string& source_url, std::string& error) {
    // A line break in the URL must not add lines of its own (ZoneId=0 would
    // make the file look local).
    std::string url;
    for (const char c : source_url)
        if (static_cast<unsigned char>(c) >= 0x20) url += c;
    const std::string content = "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=" + url + "\r\n";
    if (!keeps_streams(system_path(path))) {
        error = "cannot mark " + path + " as downloaded: its file system keeps no streams";
        return false;
    }
    const std::wstring stream = system_path(path) + L":Zone.Identifier";
    const HANDLE handle = CreateFileW(stream.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD failure = 0;
    if (handle == INVALID_HANDLE_VALUE) {
        failure = GetLastError();
    } else {
        DWORD written = 0;
        if (!WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
            written != content.size())
            failure = GetLastError();
        if (!CloseHandle(handle) && failure == 0) failure = GetLastError();
    }
    if (failure == 0) return true;
    error = "cannot mark " + path + " as downloaded: " + std::system_category().message(static_cast<int>(failure));
    return false;
}

}  // namespace qfdl::platform
