/*
 * Hands paths from request() to one worker thread through a set under a mutex, so a path asked for
 * again while still waiting is synced once.
 */
#include "engine/storage/BackgroundFlush.h"

#include <utility>

namespace qfdl {

BackgroundFlush::BackgroundFlush(SyncFunc sync) : sync_(std::move(sync)) {}

BackgroundFlush::~BackgroundFlush() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    // Without a request there is no thread to join.
    if (thread_.joinable()) thread_.join();
}

void BackgroundFlush::request(const std::string& path) {
    {
        std::lock_guard lock(mutex_);
        pending_.insert(path);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    wake_.notify_one();
}

void BackgroundFlush::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        if (stopping_) return;
        const std::string path = std::move(pending_.extract(pending_.begin()).value());
        // The lock is released while syncing, so request() need not wait for the disk and can
        // queue the same path anew.
        lock.unlock();
        try {
            sync_(path);
        } catch (...) {
            // The final flush tries again and reports what still fails.
        }
        lock.lock();
    }
}

}  // namespace qfdl
