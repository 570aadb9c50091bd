#pragma once
// Small files read whole through the platform's file layer, so that paths
// are handled the same way as the torrent's data files (the fast-resume
// file, a local metainfo file).

#include <string>

namespace qfdl {

// Throws std::system_error naming the path when it cannot be read.
std::string read_whole_file(const std::string& path);

}  // namespace qfdl
