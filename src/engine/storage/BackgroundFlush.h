#pragma once
// Pushes data files to the disk on a thread of its own while a download goes
// on, so that the flush that a finished download waits for has little left
// to do. A disk (or a virtual machine's host) holds written data in a cache
// of its own until it is told to flush; left to the end, that flush of a
// whole installer takes a large part of a fast download's time. Failures
// here are left to the final flush, which reports them.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace qfdl {

class BackgroundFlush {
public:
    using SyncFunc = std::function<void(const std::string& path)>;

    explicit BackgroundFlush(SyncFunc sync);
    // Waits for a flush under way; drops the ones not yet begun.
    ~BackgroundFlush();
    BackgroundFlush(const BackgroundFlush&) = delete;
    BackgroundFlush& operator=(const BackgroundFlush&) = delete;

    // Flushes the file at `path` soon; returns at once.
    void request(const std::string& path);

private:
    void run();

    SyncFunc sync_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::set<std::string> pending_;
    bool stopping_ = false;
    std::thread thread_;  // started by the first request
};

}  // namespace qfdl
