/*
 * Moves hand the lock over, leaving -1 behind so that one object releases it.
 */
#include "platform/file_lock.h"

#include <utility>

namespace qfdl::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Overwriting a held handle would leak its lock.
        release();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

}  // namespace qfdl::platform
