#pragma once
// The engine-wide pool of open data files: records which torrent owns which
// file and keeps at most `max_files_open` handles open (least recently used
// closed first) once the registered files outnumber that bound. No locks: the
// caller keeps all use on one thread at a time.

#include "platform/file_io.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qfdl {

// A torrent as owner of registered files: told of failures closing them that
// no caller of its own could see.
class FileOwner {
public:
    virtual ~FileOwner() = default;
    virtual void got_exception(std::exception_ptr failure) = 0;
};

class FilePool {
public:
    // A bound of 0 or below means no bound.
    explicit FilePool(std::int64_t max_files_open);

    // Registers `files` as owned by `torrent` (kept by address, must outlive
    // its registration). Fails with BTFailure, registering none, if one of
    // them belongs to a torrent already.
    void add_files(const std::vector<std::string>& files, FileOwner* torrent);
    // Unregisters the paths; their handles stay open until closed.
    void remove_files(const std::vector<std::string>& files);
    // Changes the bound and closes every open handle.
    void set_max_files_open(std::int64_t max_files_open);
    // Closes every open handle; failures go to the owning torrents.
    void close_all();

    // The open handle for `path`, opened (or reopened for writing) as needed.
    platform::File& get_handle(const std::string& path, bool for_write, platform::Buffering buffering);
    // Closes the handles of `files`, all of them even when some fail; then
    // rethrows the last failure.
    void close_files(const std::set<std::string>& files);

    bool is_open(const std::string& path) const { return handles_.count(path) != 0; }
    bool is_open_for_write(const std::string& path) const { return whandles_.count(path) != 0; }
    std::size_t open_count() const { return handles_.size(); }

private:
    bool over_bound() const { return static_cast<std::int64_t>(allfiles_.size()) > max_files_open_; }
    void touch(const std::string& path);
    void close_oldest();

    std::map<std::string, FileOwner*> allfiles_;
    std::map<std::string, platform::File> handles_;
    std::set<std::string> whandles_;
    // Present only while more files are registered than the bound: the open
    // files from least to most recently used.
    std::optional<std::deque<std::string>> handlebuffer_;
    std::int64_t max_files_open_;
};

}  // namespace qfdl
