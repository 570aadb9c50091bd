#pragma once
// A truth value that one side sets once and others poll or wait on; it is
// never cleared. Safe to use from any thread.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qfdl {

class Flag {
public:
    void set();
    bool is_set() const { return set_.load(std::memory_order_acquire); }
    // Waits until set or until `seconds` have passed; returns whether it is set.
    bool wait(double seconds);

private:
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace qfdl
