// The parts of File that are the same on every platform; opening, the I/O
// calls and releasing the descriptor live in the platform's own file.
#include "platform/file_io.h"

#include <utility>

namespace qfdl::platform {

File::File(std::string path, int fd, std::FILE* stream, bool writable)
    : path_(std::move(path)), fd_(fd), stream_(stream), writable_(writable) {}

File::File(File&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      stream_(std::exchange(other.stream_, nullptr)),
      writable_(other.writable_) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        release_quietly();
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
        stream_ = std::exchange(other.stream_, nullptr);
        writable_ = other.writable_;
    }
    return *this;
}

File::~File() { release_quietly(); }

}  // namespace qfdl::platform
