/*
 * Stores the flag and wakes its waiters.
 */
#include "engine/common/flag.h"

#include <chrono>

namespace qfdl {

void Flag::set() {
    {
        // Without the mutex, a waiter could miss the wake-up between its check and its sleep.
        std::lock_guard lock(mutex_);
        set_.store(true, std::memory_order_release);
    }
    changed_.notify_all();
}

bool Flag::wait(double seconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return is_set(); });
}

}  // namespace qfdl
