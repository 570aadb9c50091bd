#pragma once
// Maps a torrent's byte space (its files concatenated in order) onto the files
// on disk: prepares the files, reads and writes spans through the shared
// FilePool, keeps the per-file allocation and download counters, and writes
// and checks the file-list header of the fast-resume file.

#include "engine/common/value.h"
#include "engine/storage/BackgroundFlush.h"
#include "engine/storage/FilePool.h"
#include "platform/durable_file.h"
#include "platform/sparse.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qfdl {

// (full path, length) of each file, in torrent order.
using FileList = std::vector<std::pair<std::string, std::int64_t>>;

// Selects the mode that touches nothing on disk: only the fast-resume check
// and the counters work.
struct CheckOnly {};

// Prepares a data file for holes and says whether its file system keeps them
// (platform::prepare_sparse; tests give their own).
using SparseProbe = std::function<bool(const std::string& path)>;

// The options of a torrent's store (Storage and StorageWrapper), typed.
struct StorageSettings {
    std::int64_t slice_size = 16384;   // download_slice_size: the unit of requests
    bool check_hashes = true;          // hash what is on disk before trusting it
    std::int64_t max_files_open = 50;  // 0 or less: no bound
    bool bad_libc_workaround = false;  // buffered file access, for the whole process

    static StorageSettings from(const Config& config);
};

// What a fast-resume file says is on disk, per file of the torrent.
struct ResumeCompletion {
    std::int64_t amount_done = 0;
    std::vector<std::int64_t> files_left;  // bytes not yet downloaded
    std::vector<bool> files_allocated;     // every byte allocated
};

class Storage {
public:
    // A file's half-open span [begin, end) in the torrent's byte space.
    struct Range {
        std::int64_t begin;
        std::int64_t end;
        std::string path;
    };

    // Reads on a thread of its own, through a read-only handle of its own, so
    // that several readers can work side by side while nothing else uses the
    // files (the initial check). Holds one file open at a time.
    class Reader {
    public:
        explicit Reader(const Storage& storage) : storage_(storage) {}
        // As Storage::read, into a buffer of the reader's own that the next
        // read reuses: no allocation or clearing per read of the same size.
        std::string_view read(std::int64_t pos, std::int64_t amount);

    private:
        const Storage& storage_;
        std::string buffer_;
        std::string open_path_;
        std::optional<platform::File> file_;
    };

    static constexpr std::string_view resume_version_line = "BitTorrent resume state file, version 1\n";

    // Creates missing files and folders and cuts over-long files to length.
    // The files should be registered with `filepool`, which must outlive this.
    // `sync` pushes a data file to the disk (platform::sync_file; tests give
    // their own): written-out data is flushed behind the download with it.
    Storage(const StorageSettings& settings, FilePool& filepool, const FileList& files,
            const SparseProbe& sparse_probe = platform::prepare_sparse,
            BackgroundFlush::SyncFunc sync = platform::sync_file);
    Storage(CheckOnly, const FileList& files);

    std::int64_t get_total_length() const { return total_length_; }

    // Exactly `amount` bytes at `pos`, or BTFailure on a short read.
    std::string read(std::int64_t pos, std::int64_t amount);
    // As read, into the caller's buffer: exactly out.size() bytes at `pos`.
    void read(std::int64_t pos, std::span<char> out);
    void write(std::int64_t pos, std::string_view data);
    // Puts [pos, pos+length) on disk without writing it: files that end
    // before it grow to it, as holes where the file system keeps them.
    void extend(std::int64_t pos, std::int64_t length);
    // Whether every file byte of [pos, pos+length) existed on disk at start.
    bool was_preallocated(std::int64_t pos, std::int64_t length) const;
    // Whether every file byte of [pos, pos+length) is on disk now, written
    // or skipped over by a later write.
    bool is_on_disk(std::int64_t pos, std::int64_t length) const;
    // Whether every data file can hold holes, so that a write far past a
    // file's end costs nothing for the bytes skipped.
    bool sparse() const { return sparse_; }
    void allocated(std::int64_t pos, std::int64_t length);
    void downloaded(std::int64_t pos, std::int64_t length);
    // [pos, pos+length) is final: starts writing it to the disk once enough
    // such bytes have gathered, and has the files flushed on a thread of
    // their own now and then, so that the flush at the end waits for little.
    void write_out(std::int64_t pos, std::int64_t length);
    // Closes this torrent's open handles; rethrows the last failure to close.
    void close();

    void write_fastresume(std::ostream& resumefile, std::int64_t amount_done) const;
    // Checks the header against the files on disk and returns the amount
    // done; `resumefile` (may be null) is left just after the header.
    std::int64_t check_fastresume(std::istream* resumefile) const;
    // The completion query: also reads the place table and counts it into the
    // counters. Absent without a resume file.
    std::optional<ResumeCompletion> check_fastresume(std::istream* resumefile, std::int64_t piece_size,
                                                     std::int64_t numpieces, const std::vector<std::string>& allfiles);

    const std::vector<Range>& ranges() const { return ranges_; }
    const std::map<std::string, std::int64_t>& undownloaded() const { return undownloaded_; }
    const std::map<std::string, std::int64_t>& unallocated() const { return unallocated_; }

private:
    struct Part {
        const std::string* path;
        std::int64_t begin;  // offsets inside the file
        std::int64_t end;
    };

    Storage(const FileList& files, bool check_only);
    // Reads `amount` bytes into `out` through `handle_for(path)`, the handle
    // to read a file with.
    template <typename HandleFor>
    void read_through(std::int64_t pos, std::int64_t amount, char* out, HandleFor&& handle_for) const;
    // The non-empty parts of [pos, pos+amount) in the files it touches.
    std::vector<Part> intervals(std::int64_t pos, std::int64_t amount) const;
    void subtract(std::map<std::string, std::int64_t>& counter, std::int64_t pos, std::int64_t length);
    platform::Buffering buffering() const;
    // Whether each part ends within the file sizes of `file_sizes`.
    bool within(const std::map<std::string, std::int64_t>& file_sizes, std::int64_t pos, std::int64_t length) const;

    FilePool* filepool_ = nullptr;  // null in check-only mode
    std::vector<Range> ranges_;
    std::vector<std::int64_t> begins_;
    std::set<std::string> myfiles_;
    std::map<std::string, std::int64_t> tops_;
    std::map<std::string, std::int64_t> sizes_;  // as tops, grown by our writes
    bool sparse_ = false;
    std::map<std::string, std::int64_t> undownloaded_;
    std::map<std::string, std::int64_t> unallocated_;
    std::int64_t total_length_ = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> final_spans_;  // (pos, length), not yet written out
    std::int64_t final_bytes_ = 0;
    // Written out since the files were last flushed.
    std::int64_t unflushed_bytes_ = 0;
    std::set<std::string> unflushed_files_;
    BackgroundFlush::SyncFunc sync_file_;
    std::unique_ptr<BackgroundFlush> flush_behind_;  // from the first flush on
};

}  // namespace qfdl
