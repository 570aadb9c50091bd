/*
 * Keeps a running average rate and divides the missing bytes by it whenever a block arrives. Reads
 * reuse the stored estimate until the download has been idle for a while, then average in the
 * silence.
 */
#include "engine/transfer/RateMeasure.h"

#include "engine/common/bttime.h"

namespace qfdl {

void RateMeasure::data_came_in(std::int64_t amount) {
    if (!got_anything_) {
        // A two-second head start keeps the first block from reading as an
        // absurd rate; no estimate until the second block.
        got_anything_ = true;
        start_ = bttime() - 2.0;
        last_ = start_;
        left_ -= amount;
        return;
    }
    update(bttime(), amount);
}

std::optional<double> RateMeasure::get_time_left() {
    if (!got_anything_) return std::nullopt;
    const double t = bttime();
    if (t - last_ > stall_refresh) update(t, 0);
    return remaining_;
}

void RateMeasure::update(double t, std::int64_t amount) {
    left_ -= amount;
    if (t == start_) {
        remaining_.reset();
    } else {
        // Weights the old rate by its window: 10 seconds at 100 bytes per second, then 2000 bytes
        // over 5 seconds, gives 3000 / 15 = 200.
        rate_ = (rate_ * (last_ - start_) + static_cast<double>(amount)) / (t - start_);
        last_ = t;
        if (rate_ == 0.0) {
            remaining_.reset();
        } else {
            remaining_ = static_cast<double>(left_) / rate_;
            if (start_ < last_ - *remaining_) start_ = last_ - *remaining_;
        }
    }
    // Undoes too strong a shrink: with 5 seconds remaining, the line above cuts the window to 5
    // and this widens it back to 20.
    if (broke_ && last_ - start_ < min_window_once_broken) start_ = last_ - min_window_once_broken;
    if (last_ - start_ > min_window_once_broken) broke_ = true;
}

}  // namespace qfdl
