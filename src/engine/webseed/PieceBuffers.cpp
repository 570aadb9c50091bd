/*
 * Counts the buffers that are out rather than allocating them up front: take hands one over inside
 * a Lease, and the Lease's end passes it to put_back, which wakes one waiter. One mutex guards the
 * count and the free list, and each Lease shares ownership of the pool, so the pool lives until
 * the last buffer is back.
 */
#include "engine/webseed/PieceBuffers.h"

#include <chrono>
#include <utility>

namespace qfdl {

// How often a waiting take looks at its cancel flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);

PieceBuffers::Lease::Lease(std::shared_ptr<PieceBuffers> pool, std::string bytes)
    : pool_(std::move(pool)), bytes_(std::move(bytes)) {}

PieceBuffers::Lease& PieceBuffers::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        give_back();
        pool_ = std::move(other.pool_);
        bytes_ = std::move(other.bytes_);
    }
    return *this;
}

PieceBuffers::Lease::~Lease() { give_back(); }

void PieceBuffers::Lease::give_back() {
    // Taking the pointer out leaves pool_ null, so a lease that was moved from returns nothing.
    if (pool_) std::exchange(pool_, nullptr)->put_back(std::move(bytes_));
}

std::shared_ptr<PieceBuffers> PieceBuffers::create(std::size_t count) {
    // With a count of zero, take would find every buffer out and wait until cancelled.
    return std::shared_ptr<PieceBuffers>(new PieceBuffers(count == 0 ? 1 : count));
}

std::optional<PieceBuffers::Lease> PieceBuffers::take(const std::atomic<bool>& cancel) {
    std::string bytes;
    {
        std::unique_lock lock(mutex_);
        while (out_ == count_) {
            if (cancel.load()) return std::nullopt;
            returned_.wait_for(lock, kCancelPoll);
        }
        if (cancel.load()) return std::nullopt;
        ++out_;
        if (!free_.empty()) {
            bytes = std::move(free_.back());
            free_.pop_back();
        }
    }
    bytes.clear();
    return Lease(shared_from_this(), std::move(bytes));
}

void PieceBuffers::put_back(std::string bytes) {
    {
        std::lock_guard lock(mutex_);
        --out_;
        free_.push_back(std::move(bytes));
    }
    returned_.notify_one();
}

}  // namespace qfdl
