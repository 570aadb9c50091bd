#pragma once
// The engine's one random source (peer ids, tracker keys, piece choice,
// shuffles). Seedable so that tests can replay a run. Thread-safe.

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qfdl {

class Random {
public:
    // The process-wide source, seeded from the system's entropy at first use.
    static Random& engine();

    void seed(std::uint64_t value);
    // A whole number in [lo, hi], both ends included.
    std::int64_t between(std::int64_t lo, std::int64_t hi);
    // A real number in [0, 1).
    double real();
    // `count` bytes, each uniform over 0..255.
    std::string bytes(std::size_t count);

    template <typename T>
    void shuffle(std::vector<T>& items) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = items.size(); i > 1; --i) {
            std::uniform_int_distribution<std::size_t> pick(0, i - 1);
            std::swap(items[i - 1], items[pick(generator_)]);
        }
    }

private:
    Random();
    std::mutex mutex_;
    std::mt19937_64 generator_;
};

}  // namespace qfdl
