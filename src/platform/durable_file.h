#pragma once
// Writes that must survive a crash or a power cut: data pushed to the disk,
// and a small file replaced whole so that it is never seen half written.

#include <string>
#include <string_view>

namespace qfdl::platform {

// Pushes everything written to the file at `path` (through any handle of this
// process that has been closed or flushed) to the disk. Throws std::system_error
// (generic category, with errno) naming the path.
void sync_file(const std::string& path);

// Replaces the file at `path` with `bytes`: writes them to a temporary file
// beside it, pushes that to the disk and renames it over the old file, so that
// a crash at any moment leaves the old content or the new, never a mix or a
// short file. Throws std::system_error naming the path; the old file is then
// untouched.
void replace_file(const std::string& path, std::string_view bytes);

}  // namespace qfdl::platform
