#pragma once
// The engine clock: seconds as a real number, monotonic, about 0 at first use.
// Every timer, rate and time-out reads it; tests install their own source.

#include <functional>

namespace qfdl {

double bttime();

// Replaces the clock with `source` (an empty function restores the real one).
// Not synchronised: install it before any thread that reads the clock starts.
void set_bttime_source(std::function<double()> source);

// A hand-driven clock for tests: installs itself, restores the real clock on
// destruction.
class ManualClock {
public:
    explicit ManualClock(double start = 0.0);
    ~ManualClock();
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    double now() const { return now_; }
    void set(double t) { now_ = t; }
    void advance(double seconds) { now_ += seconds; }

private:
    double now_;
};

}  // namespace qfdl
