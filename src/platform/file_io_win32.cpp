/*
 * Implements path queries, folder creation and File on Win32 handles wrapped in C runtime
 * descriptors. An open File holds either a descriptor or a stream, and each operation picks its
 * route by whether stream_ is set. Unbuffered transfers fetch the handle back from the descriptor
 * and pass an explicit offset with each call, while buffered ones seek the stream first. Failures
 * of Win32 calls go through fail_system and those of the C runtime through errno, and both end as
 * the same exception type.
 */
#include "platform/file_io.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/win32_text.h"

namespace qfdl::platform {

namespace {

[[noreturn]] void fail_errno(int error, const std::string& path) {
    throw std::system_error(error, std::generic_category(), path);
}

// Reads the thread's last error, so it must be called before another system call can replace it.
[[noreturn]] void fail_system(const std::string& path) { fail_errno(errno_from_system_error(GetLastError()), path); }

bool is_separator(char c) { return c == '\\' || c == '/'; }

// Seconds since 1970 from a FILETIME (100 ns ticks since 1601).
std::int64_t unix_seconds(const FILETIME& time) {
    // The high half is widened before the shift, which would otherwise push its bits out of 32-bit
    // range.
    const std::int64_t ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    // Subtracts the ticks between 1601 and 1970, then divides by the ticks in a second. A time
    // 15000000 ticks after the start of 1970 gives 1, the half second being dropped.
    return (ticks - 116444736000000000LL) / 10000000LL;
}

// Splits the offset into two 32-bit halves: 5 GiB is 0x140000000, so Offset becomes 0x40000000 and
// OffsetHigh becomes 1.
OVERLAPPED at_offset(std::int64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    where.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    return where;
}

// ReadFile and WriteFile move at most 4 GiB - 1 per call; a smaller step
// keeps each call short.
constexpr std::size_t kMaxStep = 1u << 30;

}  // namespace

PathInfo stat_path(const std::string& path) {
    // Opening with no access rights reads attributes and follows links.
    HANDLE handle = CreateFileW(system_path(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_DRIVE) return {};
        fail_errno(errno_from_system_error(error), path);
    }
    BY_HANDLE_FILE_INFORMATION record{};
    const BOOL read = GetFileInformationByHandle(handle, &record);
    // Fetched before CloseHandle, which could replace the code; it matters only when the query
    // failed.
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!read) fail_errno(errno_from_system_error(error), path);
    PathInfo info;
    info.exists = true;
    info.is_directory = (record.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.is_regular = !info.is_directory && (record.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
    info.size = (static_cast<std::int64_t>(record.nFileSizeHigh) << 32) | record.nFileSizeLow;
    info.mtime = unix_seconds(record.ftLastWriteTime);
    return info;
}

std::string parent_dir(const std::string& path) {
    const auto slash = path.find_last_of("\\/");
    if (slash == std::string::npos) return {};
    // A drive or the root keeps its separator: "C:\x" lives in "C:\".
    if (slash == 0 || (slash == 2 && path[1] == ':')) return path.substr(0, slash + 1);
    // For "C:\dir\x" the last separator is at 6, giving "C:\dir"; a bare "x" has returned empty
    // above.
    return path.substr(0, slash);
}

void make_dirs(const std::string& path) {
    if (path.empty()) return;
    const PathInfo info = stat_path(path);
    if (info.is_directory) return;
    if (info.exists) fail_errno(EEXIST, path);
    // Without this, the parent of "a\b\" would come out as "a\b", the same folder again, instead
    // of "a".
    std::string own = path;
    while (own.size() > 1 && is_separator(own.back())) own.pop_back();
    const std::string parent = parent_dir(own);
    // Parents come first because CreateDirectoryW makes one level only. With just "a" present,
    // "a\b\c" recurses to "a\b", which recurses to "a" and stops there; then "a\b" and "a\b\c" are
    // created in turn.
    if (!parent.empty() && parent != own) make_dirs(parent);
    // Another process may create the folder after the check above, so finding it there is
    // accepted.
    if (!CreateDirectoryW(system_path(own).c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        fail_system(path);
}

File File::open(const std::string& path, OpenMode mode, Buffering buffering) {
    const bool writable = mode != OpenMode::read_only;
    const DWORD access = writable ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
    const DWORD disposition = mode == OpenMode::read_write_create ? OPEN_ALWAYS : OPEN_EXISTING;
    // Other programs (an antivirus, a second reader) may open the file too.
    HANDLE handle =
        CreateFileW(system_path(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) fail_system(path);
    // From here the descriptor owns the handle, and closing it closes both. That is why the
    // failure path below still uses CloseHandle, while the one after _fdopen uses _close.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), (writable ? _O_RDWR : _O_RDONLY) | _O_BINARY);
    if (fd < 0) {
        const int error = errno;
        CloseHandle(handle);
        fail_errno(error, path);
    }
    if (buffering == Buffering::unbuffered) return File(path, fd, nullptr, writable);
    std::FILE* stream = _fdopen(fd, writable ? "r+b" : "rb");
    if (!stream) {
        const int error = errno;
        _close(fd);
        fail_errno(error, path);
    }
    // The stream now owns the descriptor, so -1 is stored in its place to keep it from being
    // closed twice.
    return File(path, -1, stream, writable);
}

void File::release_quietly() noexcept {
    if (stream_) std::fclose(std::exchange(stream_, nullptr));
    if (fd_ >= 0) _close(std::exchange(fd_, -1));
}

void File::fail() const { fail_errno(errno, path_); }

std::size_t File::read_at(std::int64_t offset, char* out, std::size_t length) {
    if (stream_) {
        // Each buffered call seeks first, which also meets the C rule that a stream open for
        // update is repositioned between reading and writing.
        if (_fseeki64(stream_, offset, SEEK_SET) != 0) fail();
        const std::size_t got = std::fread(out, 1, length, stream_);
        // A short fread means either the end of the file or an error; ferror tells them apart.
        if (got < length && std::ferror(stream_)) fail();
        return got;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    std::size_t done = 0;
    while (done < length) {
        const DWORD step = static_cast<DWORD>(std::min(length - done, kMaxStep));
        OVERLAPPED where = at_offset(offset + static_cast<std::int64_t>(done));
        DWORD got = 0;
        if (!ReadFile(handle, out + done, step, &got, &where)) {
            // A read starting at or past the end may fail with this code rather than succeed with
            // 0 bytes; both end the loop and return what was read so far.
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            fail_system(path_);
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

void File::write_at(std::int64_t offset, std::string_view data) {
    if (stream_) {
        if (_fseeki64(stream_, offset, SEEK_SET) != 0) fail();
        if (std::fwrite(data.data(), 1, data.size(), stream_) != data.size()) fail();
        return;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    std::size_t done = 0;
    while (done < data.size()) {
        const DWORD step = static_cast<DWORD>(std::min(data.size() - done, kMaxStep));
        OVERLAPPED where = at_offset(offset + static_cast<std::int64_t>(done));
        DWORD written = 0;
        if (!WriteFile(handle, data.data() + done, step, &written, &where)) fail_system(path_);
        // Advances by what was really written, so a short write continues at the right offset.
        done += written;
    }
}

// Windows has no call that starts writing a range without waiting for it.
void File::start_writeback(std::int64_t, std::int64_t) noexcept {}

void File::truncate(std::int64_t length) {
    // Buffered bytes must reach the file before its length is set, or a later flush could write
    // them past the new end and grow it again.
    if (stream_ && std::fflush(stream_) != 0) fail();
    const int fd = stream_ ? _fileno(stream_) : fd_;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = length;
    if (!SetFileInformationByHandle(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), FileEndOfFileInfo, &end, sizeof end))
        fail_system(path_);
}

void File::close() {
    // Released before reporting: a second close would hit a reused descriptor.
    if (stream_) {
        if (std::fclose(std::exchange(stream_, nullptr)) != 0) fail();
    }
    // Both members are now empty, so a repeated close or the destructor finds nothing to release.
    if (fd_ >= 0) {
        if (_close(std::exchange(fd_, -1)) != 0) fail();
    }
}

}  // namespace qfdl::platform
