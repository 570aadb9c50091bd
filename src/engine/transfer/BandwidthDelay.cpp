/*
 * Folds block timings into a lowest round trip and a recent best rate, then sizes the request
 * pipeline from their product.
 */
#include "engine/transfer/BandwidthDelay.h"

#include <cmath>

namespace qfdl {

void BandwidthDelay::sample(double now, double round_trip, std::int64_t delivered) {
    // A clock step or a block within the clock's resolution says nothing.
    if (!(round_trip > 0.0)) return;
    if (min_round_trip_ == 0.0 || round_trip < min_round_trip_) min_round_trip_ = round_trip;
    const double rate = static_cast<double>(delivered) / round_trip;
    if (rate >= best_rate_ || now - best_rate_at_ > rate_window) {
        best_rate_ = rate;
        best_rate_at_ = now;
    }
}

std::int64_t BandwidthDelay::requests(std::int64_t chunksize) const {
    const double product = best_rate_ * min_round_trip_;
    // At 1,000,000 B/s and 0.1 s, 16384-byte chunks give 12.2, rounded up to 13.
    return static_cast<std::int64_t>(std::ceil(2.0 * product / static_cast<double>(chunksize)));
}

}  // namespace qfdl
