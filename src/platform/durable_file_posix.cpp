/*
 * Pushes file data to the disk with fsync and puts new content in place by rename. Both public
 * functions hand their descriptor to sync_and_close, which closes it even when fsync fails. In a
 * replacement the temporary file must be synced before the rename, or a crash could leave the
 * final name on data that never reached the disk.
 */
#include "platform/durable_file.h"

#include "platform/file_io.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace qfdl::platform {

namespace {

[[noreturn]] void fail(int error, const std::string& path) {
    throw std::system_error(error, std::generic_category(), path);
}

int open_retrying(const std::string& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Closes `fd` and reports the first failure of fsync or close.
void sync_and_close(int fd, const std::string& path) {
    // The errno of fsync is kept before close can overwrite it.
    int error = ::fsync(fd) == 0 ? 0 : errno;
    if (::close(fd) != 0 && errno != EINTR && error == 0) error = errno;
    if (error != 0) fail(error, path);
}

void write_all(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, path);
        }
        // write may take fewer bytes than asked, so the rest goes round again.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void sync_file(const std::string& path) {
    const int fd = open_retrying(path, O_RDONLY);
    if (fd < 0) fail(errno, path);
    sync_and_close(fd, path);
}

void replace_file(const std::string& path, std::string_view bytes) {
    const std::string temporary = path + ".new";
    const int fd = open_retrying(temporary, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) fail(errno, temporary);
    try {
        // The inner try covers the writing alone: sync_and_close has already closed fd when it
        // throws, and a second close could hit a descriptor reused elsewhere.
        try {
            write_all(fd, bytes, temporary);
        } catch (...) {
            ::close(fd);
            throw;
        }
        sync_and_close(fd, temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) fail(errno, path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename itself lives in the folder: push that too.
    const std::string folder = parent_dir(path);
    // A bare file name has an empty parent, which means the current folder.
    const int folder_fd = open_retrying(folder.empty() ? "." : folder, O_RDONLY | O_DIRECTORY);
    if (folder_fd < 0) fail(errno, folder);
    sync_and_close(folder_fd, folder);
}

}  // namespace qfdl::platform
