#include "engine/transfer/RateMeasure.h"

#include "engine/common/bttime.h"

namespace qfdl {

void RateMeasure::data_came_in(std::int64_t amount) {
    if (!got_anything) {
        // A two-second head start keeps the first block from reading as an
        // absurd rate; no estimate until the second block.
        got_anything = true;
        start = bttime() - 2.0;
        last = start;
        left -= amount;
        return;
    }
    update(bttime(), amount);
}

std::optional<double> RateMeasure::get_time_left() {
    if (!got_anything) return std::nullopt;
    const double t = bttime();
    if (t - last > stall_refresh) update(t, 0);
    return remaining;
}

void RateMeasure::update(double t, std::int64_t amount) {
    left -= amount;
    if (t == start) {
        remaining.reset();
    } else {
        rate = (rate * (last - start) + static_cast<double>(amount)) / (t - start);
        last = t;
        if (rate == 0.0) {
            remaining.reset();
        } else {
            remaining = static_cast<double>(left) / rate;
            if (start < last - *remaining) start = last - *remaining;
        }
    }
    if (broke && last - start < min_window_once_broken) start = last - min_window_once_broken;
    if (last - start > min_window_once_broken) broke = true;
}

}  // namespace qfdl
