#pragma once
// Transfer rate over a sliding window of at most `max_rate_period` seconds,
// with a running total. Reads the engine clock; changes only when fed or read.

#include <cstdint>

namespace qfdl {

class Measure {
public:
    // `max_rate_period` must be positive. The window starts `fudge` seconds in
    // the past so that a first block is not taken as an infinite rate.
    explicit Measure(double max_rate_period, double fudge = 5.0);

    void update_rate(std::int64_t amount);
    // Brings the estimate up to now, so an idle transfer decays.
    double get_rate();
    std::int64_t get_total() const { return total_; }

private:
    double max_rate_period_;
    double ratesince_;
    double last_;
    double rate_ = 0.0;
    std::int64_t total_ = 0;
};

}  // namespace qfdl
