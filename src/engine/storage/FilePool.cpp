#include "engine/storage/FilePool.h"

#include "engine/common/failure.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace qfdl {

namespace {

std::int64_t effective_bound(std::int64_t max_files_open) {
    return max_files_open > 0 ? max_files_open : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

FilePool::FilePool(std::int64_t max_files_open) : max_files_open(effective_bound(max_files_open)) {}

void FilePool::add_files(const std::vector<std::string>& files, FileOwner* torrent) {
    for (const auto& path : files) {
        if (allfiles.count(path)) throw BTFailure("File " + path + " belongs to another running torrent");
    }
    for (const auto& path : files) allfiles[path] = torrent;
    if (!handlebuffer && over_bound()) {
        handlebuffer.emplace();
        for (const auto& [path, handle] : handles) handlebuffer->push_back(path);
    }
}

void FilePool::remove_files(const std::vector<std::string>& files) {
    for (const auto& path : files) allfiles.erase(path);
    if (handlebuffer && !over_bound()) handlebuffer.reset();
}

void FilePool::set_max_files_open(std::int64_t max_files_open) {
    this->max_files_open = effective_bound(max_files_open);
    close_all();
    if (over_bound())
        handlebuffer.emplace();
    else
        handlebuffer.reset();
}

void FilePool::close_all() {
    std::map<FileOwner*, std::exception_ptr> failures;
    for (auto& [path, handle] : handles) {
        try {
            handle.close();
        } catch (...) {
            const auto owner = allfiles.find(path);
            if (owner != allfiles.end() && owner->second) failures[owner->second] = std::current_exception();
        }
    }
    handles.clear();
    whandles.clear();
    if (handlebuffer) handlebuffer->clear();
    for (const auto& [torrent, failure] : failures) torrent->got_exception(failure);
}

void FilePool::touch(const std::string& path) {
    if (!handlebuffer || (!handlebuffer->empty() && handlebuffer->back() == path)) return;
    handlebuffer->erase(std::remove(handlebuffer->begin(), handlebuffer->end(), path), handlebuffer->end());
    handlebuffer->push_back(path);
}

platform::File& FilePool::get_handle(const std::string& path, bool for_write, platform::Buffering buffering) {
    const auto found = handles.find(path);
    if (found != handles.end()) {
        touch(path);
        if (for_write && !found->second.writable()) {
            auto read_only =
                std::exchange(found->second, platform::File::open(path, platform::OpenMode::read_write, buffering));
            whandles.insert(path);
            read_only.close();
        }
        return found->second;
    }
    auto opened = platform::File::open(path, for_write ? platform::OpenMode::read_write : platform::OpenMode::read_only,
                                       buffering);
    platform::File& handle = handles.emplace(path, std::move(opened)).first->second;
    if (for_write) whandles.insert(path);
    if (handlebuffer) {
        const bool full = static_cast<std::int64_t>(handlebuffer->size()) >= max_files_open;
        handlebuffer->push_back(path);
        if (full) close_oldest();
    }
    return handle;
}

// The new file is already open; the oldest is dropped from the books before its
// close can fail, so the pool stays consistent either way.
void FilePool::close_oldest() {
    const std::string oldest = handlebuffer->front();
    handlebuffer->pop_front();
    whandles.erase(oldest);
    const auto node = handles.extract(oldest);
    if (!node.empty()) node.mapped().close();
}

void FilePool::close_files(const std::set<std::string>& files) {
    std::exception_ptr last_failure;
    for (auto it = handles.begin(); it != handles.end();) {
        if (!files.count(it->first)) {
            ++it;
            continue;
        }
        try {
            it->second.close();
        } catch (...) {
            last_failure = std::current_exception();
        }
        whandles.erase(it->first);
        it = handles.erase(it);
    }
    if (handlebuffer) {
        handlebuffer->erase(std::remove_if(handlebuffer->begin(), handlebuffer->end(),
                                           [&](const std::string& path) { return files.count(path) != 0; }),
                            handlebuffer->end());
    }
    if (last_failure) std::rethrow_exception(last_failure);
}

}  // namespace qfdl
