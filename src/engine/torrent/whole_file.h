#pragma once
// Small files read and written whole through the platform's file layer, so
// that paths are handled the same way as the torrent's data files (the
// fast-resume file, a local metainfo file).

#include <string>
#include <string_view>

namespace qfdl {

// Throws std::system_error naming the path when it cannot be read.
std::string read_whole_file(const std::string& path);

// Replaces the file's content with `bytes` in one write; throws
// std::system_error naming the path.
void write_whole_file(const std::string& path, std::string_view bytes);

}  // namespace qfdl
