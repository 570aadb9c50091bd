#pragma once
// An exclusive lock that keeps a second copy of the tool away from the files
// the first is writing. The system drops it when the process ends in any way,
// a crash or a kill included, so a stale lock never blocks the next run. The
// locked file stays open to ordinary reads and writes, so a download can lock
// its own data file.

#include <cstdint>
#include <optional>
#include <string>

namespace qfdl::platform {

class FileLock {
public:
    // Takes the lock on the file `path`, creating it if needed. Absent when
    // another process holds it; std::system_error (generic category, with
    // errno) naming the path when the file cannot be opened at all.
    static std::optional<FileLock> try_lock(const std::string& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    // Releases the lock; the file stays (removing it would race with a copy
    // that is opening it).
    ~FileLock();

private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    void release() noexcept;

    std::intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
};

}  // namespace qfdl::platform
