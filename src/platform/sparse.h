#pragma once
// Sparse data files: bytes never written take no space and no time, so a
// piece can be written far into a file without the system filling the gap.

#include <string>

namespace qfdl::platform {

// Prepares the existing file at `path` for holes where the system needs that
// (NTFS: the file is marked sparse) and says whether its file system keeps
// unwritten ranges as holes. False when that cannot be found out.
bool prepare_sparse(const std::string& path);

}  // namespace qfdl::platform
