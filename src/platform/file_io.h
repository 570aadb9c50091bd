#pragma once
// File-system access for data files: open, positioned read and write, cut to
// length, stat and folder creation. Every failure is a std::system_error in
// std::generic_category that keeps the operating system's errno; its text
// names the path.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qfdl::platform {

// What is at a path. `exists` is false when nothing is there.
struct PathInfo {
    bool exists = false;
    bool is_regular = false;
    bool is_directory = false;
    std::int64_t size = 0;
    std::int64_t mtime = 0;  // whole seconds since 1970-01-01 UTC
};

// Follows symbolic links. A missing path (or a missing folder on the way) is
// not a failure; anything else the system refuses is.
PathInfo stat_path(const std::string& path);

// The folder part of `path`, empty when it names no folder.
std::string parent_dir(const std::string& path);

// Creates `path` and every missing parent; folders that exist already are fine.
void make_dirs(const std::string& path);

enum class OpenMode {
    read_only,
    read_write,         // the file must exist; never truncated
    read_write_create,  // created empty when missing; never truncated
};

// How a file is accessed: `unbuffered` goes straight to the system on every
// call; `buffered` goes through the C library's stream buffer.
enum class Buffering { unbuffered, buffered };

// One open file. Movable, not copyable; the destructor closes quietly, so call
// close() where a failure to close must be seen.
class File {
public:
    static File open(const std::string& path, OpenMode mode, Buffering buffering = Buffering::unbuffered);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Reads up to `length` bytes at `offset` into `out`; returns fewer only at
    // the end of the file.
    std::size_t read_at(std::int64_t offset, char* out, std::size_t length);
    // Writes all of `data` at `offset`, growing the file as needed.
    void write_at(std::int64_t offset, std::string_view data);
    // Asks the system to start writing [offset, offset+length) to the disk
    // now rather than later, without waiting for it: a later flush then has
    // less to wait for. Only a hint; where it cannot be given it does nothing.
    void start_writeback(std::int64_t offset, std::int64_t length) noexcept;
    // Cuts or extends the file to `length` bytes.
    void truncate(std::int64_t length);
    // Closes the handle; a failure (including one of a delayed buffered
    // write) is reported, and the handle is released either way.
    void close();

    bool writable() const { return writable_; }
    const std::string& path() const { return path_; }

private:
    File(std::string path, int fd, std::FILE* stream, bool writable);
    void release_quietly() noexcept;
    [[noreturn]] void fail() const;  // throws for the current errno

    std::string path_;
    int fd_ = -1;                  // unbuffered handle
    std::FILE* stream_ = nullptr;  // buffered handle
    bool writable_ = false;
};

}  // namespace qfdl::platform
