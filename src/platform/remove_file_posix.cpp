/*
 * Deletes through std::remove and turns a failure into an exception that carries errno.
 */
#include "platform/remove_file.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace qfdl::platform {

void remove_file(const std::string& path) {
    if (std::remove(path.c_str()) != 0) throw std::system_error(errno, std::generic_category(), path);
}

}  // namespace qfdl::platform
