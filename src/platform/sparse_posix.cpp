#include "platform/sparse.h"

#ifdef __linux__
#include <sys/vfs.h>
#endif

namespace qfdl::platform {

#ifdef __linux__
namespace {

// File systems that write out every byte skipped by a write past the end.
constexpr long msdos_magic = 0x4d44;
constexpr long exfat_magic = 0x2011BAB0;

}  // namespace

bool prepare_sparse(const std::string& path) {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) return false;
    const auto type = static_cast<long>(info.f_type);
    return type != msdos_magic && type != exfat_magic;
}
#else
// The Unix file systems that lack holes are rare outside Linux's FAT drivers.
bool prepare_sparse(const std::string&) { return true; }
#endif

}  // namespace qfdl::platform
