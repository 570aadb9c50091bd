#pragma once
// Estimates the time left of a download from the bytes still missing and the
// average rate over a window that shrinks towards the time still needed, so
// that near the end the estimate follows the recent rate.

#include <cstdint>
#include <optional>

namespace qfdl {

class RateMeasure {
public:
    explicit RateMeasure(std::int64_t left) : left_(left) {}

    void data_came_in(std::int64_t amount);
    // A failed piece has to come again.
    void data_rejected(std::int64_t amount) { left_ += amount; }
    // Seconds, or absent while no rate is known yet.
    std::optional<double> get_time_left();
    std::int64_t get_size_left() const { return left_; }

private:
    void update(double t, std::int64_t amount);

    // Once the window has been this long it never gets shorter again.
    static constexpr double min_window_once_broken = 20.0;
    // A stalled download recomputes at reads after this many idle seconds.
    static constexpr double stall_refresh = 15.0;

    double start_ = 0.0;
    double last_ = 0.0;
    double rate_ = 0.0;
    std::optional<double> remaining_;
    std::int64_t left_;
    bool broke_ = false;
    bool got_anything_ = false;
};

}  // namespace qfdl
