#pragma once
// The mark a browser leaves on what it downloads ("Mark of the Web"): the
// system's own checks (SmartScreen, antivirus programs) then run when the
// file is started.

#include <string>

namespace qfdl::platform {

// Marks `path` as downloaded from the internet (zone 3) at `source_url`, in
// its Zone.Identifier stream on Windows; nothing elsewhere. False, with
// `error` set, when it could not be written (a file system without streams).
bool mark_from_internet(const std::string& path, const std::string& source_url, std::string& error);

}  // namespace qfdl::platform
