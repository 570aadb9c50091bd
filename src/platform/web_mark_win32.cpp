#include "platform/web_mark.h"

#include <windows.h>

#include <system_error>

#include "platform/win32_text.h"

namespace qfdl::platform {

bool mark_from_internet(const std::string& path, const std::string& source_url, std::string& error)
{
    // A line break in the URL must not add lines of its own (ZoneId=0 would
    // make the file look local).
    std::string url;
    for (const char c : source_url)
        if (static_cast<unsigned char>(c) >= 0x20)
            url += c;
    const std::string content = "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=" + url + "\r\n";
    const std::wstring stream = system_path(path) + L":Zone.Identifier";
    const HANDLE handle =
        CreateFileW(stream.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD failure = 0;
    if (handle == INVALID_HANDLE_VALUE) {
        failure = GetLastError();
    } else {
        DWORD written = 0;
        if (!WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) ||
            written != content.size())
            failure = GetLastError();
        if (!CloseHandle(handle) && failure == 0)
            failure = GetLastError();
    }
    if (failure == 0)
        return true;
    error = "cannot mark " + path + " as downloaded: " + std::system_category().message(static_cast<int>(failure));
    return false;
}

}  // namespace qfdl::platform
