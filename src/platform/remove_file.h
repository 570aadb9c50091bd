#pragma once
// Deleting one file by its path (a byte string in the engine's path encoding).

#include <string>

namespace qfdl::platform {

// Removes the file; throws std::system_error (generic category, with errno)
// naming the path when the system refuses, including when it is missing.
void remove_file(const std::string& path);

}  // namespace qfdl::platform
