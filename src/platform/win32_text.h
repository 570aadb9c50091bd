#pragma once
// Windows only. The engine keeps paths and texts as UTF-8 byte strings; the
// system's wide-character API takes UTF-16. These convert at that boundary,
// and map system error codes onto the errno values the engine tells apart.

#ifdef _WIN32

#include <string>
#include <string_view>

namespace qfdl::platform {

// UTF-8 to UTF-16. Bytes that are not valid UTF-8 (a name converted to an
// explicitly chosen code page) are read in the system's ANSI code page instead.
std::wstring widen(std::string_view text);

// A path in the form the system's file calls take: UTF-16, and for a path
// that the classic limit of 260 characters would refuse, the full path in
// the \\?\ form (\\?\UNC\ for a network path), which has no such limit.
std::wstring system_path(std::string_view path);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string narrow(std::wstring_view text);

// The errno value closest to a Win32 error code (EIO when there is none).
int errno_from_system_error(unsigned long code);

// Starts Winsock 2.2 for the engine's sockets, once per process; the first
// failure's code is kept and returned by every later call (0 = started).
int start_winsock();

}  // namespace qfdl::platform

#endif
