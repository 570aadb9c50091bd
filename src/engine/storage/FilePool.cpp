/*
 * Hands out open files by path and closes the least recently used ones when a bound applies.
 * handles_ holds the open files, whandles_ the paths opened for writing and allfiles_ the owner of
 * each registered path. handlebuffer_ lists open paths from oldest to newest use and exists only
 * while over_bound() calls for it. These books change together, and a reference from get_handle
 * lasts only until its entry is dropped.
 */
#include "engine/storage/FilePool.h"

#include "engine/common/failure.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace qfdl {

namespace {

// Zero or less means no bound; the largest value saves later comparisons a special case.
std::int64_t effective_bound(std::int64_t max_files_open) {
    return max_files_open > 0 ? max_files_open : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

FilePool::FilePool(std::int64_t max_files_open) : max_files_open_(effective_bound(max_files_open)) {}

void FilePool::add_files(const std::vector<std::string>& files, FileOwner* torrent) {
    // All paths are checked before the first is entered, so a throw leaves allfiles_ unchanged.
    for (const auto& path : files) {
        if (allfiles_.count(path)) throw BTFailure("File " + path + " belongs to another running torrent");
    }
    for (const auto& path : files) allfiles_[path] = torrent;
    if (!handlebuffer_ && over_bound()) {
        handlebuffer_.emplace();
        // No use was recorded until now, so files already open enter in the order of the map.
        for (const auto& [path, handle] : handles_) handlebuffer_->push_back(path);
    }
}

void FilePool::remove_files(const std::vector<std::string>& files) {
    for (const auto& path : files) allfiles_.erase(path);
    if (handlebuffer_ && !over_bound()) handlebuffer_.reset();
}

void FilePool::set_max_files_open(std::int64_t max_files_open) {
    this->max_files_open_ = effective_bound(max_files_open);
    // Closing everything first lets the new order start empty, in step with handles_.
    close_all();
    if (over_bound())
        handlebuffer_.emplace();
    else
        handlebuffer_.reset();
}

void FilePool::close_all() {
    std::map<FileOwner*, std::exception_ptr> failures;
    for (auto& [path, handle] : handles_) {
        try {
            handle.close();
        } catch (...) {
            const auto owner = allfiles_.find(path);
            if (owner != allfiles_.end() && owner->second) failures[owner->second] = std::current_exception();
        }
    }
    handles_.clear();
    whandles_.clear();
    if (handlebuffer_) handlebuffer_->clear();
    // Owners hear of failures only after the books are cleared, and once each, with the last
    // failure.
    for (const auto& [torrent, failure] : failures) torrent->got_exception(failure);
}

void FilePool::touch(const std::string& path) {
    if (!handlebuffer_ || (!handlebuffer_->empty() && handlebuffer_->back() == path)) return;
    handlebuffer_->erase(std::remove(handlebuffer_->begin(), handlebuffer_->end(), path), handlebuffer_->end());
    handlebuffer_->push_back(path);
}

platform::File& FilePool::get_handle(const std::string& path, bool for_write, platform::Buffering buffering) {
    const auto found = handles_.find(path);
    if (found != handles_.end()) {
        touch(path);
        if (for_write && !found->second.writable()) {
            // The writable file opens before the exchange, so if that throws the read-only handle
            // stays in place.
            auto read_only =
                std::exchange(found->second, platform::File::open(path, platform::OpenMode::read_write, buffering));
            whandles_.insert(path);
            read_only.close();
        }
        return found->second;
    }
    auto opened = platform::File::open(path, for_write ? platform::OpenMode::read_write : platform::OpenMode::read_only,
                                       buffering);
    platform::File& handle = handles_.emplace(path, std::move(opened)).first->second;
    if (for_write) whandles_.insert(path);
    if (handlebuffer_) {
        // Measured before the new path is added. With a bound of 1 and A open, B is appended and
        // A, now in front, is closed.
        const bool full = static_cast<std::int64_t>(handlebuffer_->size()) >= max_files_open_;
        handlebuffer_->push_back(path);
        if (full) close_oldest();
    }
    return handle;
}

// The new file is already open; the oldest is dropped from the books before its
// close can fail, so the pool stays consistent either way.
void FilePool::close_oldest() {
    // A copy, because pop_front destroys the string.
    const std::string oldest = handlebuffer_->front();
    handlebuffer_->pop_front();
    whandles_.erase(oldest);
    const auto node = handles_.extract(oldest);
    if (!node.empty()) node.mapped().close();
}

void FilePool::close_files(const std::set<std::string>& files) {
    std::exception_ptr last_failure;
    for (auto it = handles_.begin(); it != handles_.end();) {
        if (!files.count(it->first)) {
            ++it;
            continue;
        }
        try {
            it->second.close();
        } catch (...) {
            // A failed close does not stop the rest; the last failure is thrown once the books are
            // in order.
            last_failure = std::current_exception();
        }
        whandles_.erase(it->first);
        it = handles_.erase(it);
    }
    if (handlebuffer_) {
        handlebuffer_->erase(std::remove_if(handlebuffer_->begin(), handlebuffer_->end(),
                                            [&](const std::string& path) { return files.count(path) != 0; }),
                             handlebuffer_->end());
    }
    if (last_failure) std::rethrow_exception(last_failure);
}

}  // namespace qfdl
