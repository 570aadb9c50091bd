#include "engine/transfer/Measure.h"

#include "engine/common/bttime.h"

namespace qfdl {

Measure::Measure(double max_rate_period, double fudge)
    : max_rate_period_(max_rate_period), ratesince_(bttime() - fudge), last_(ratesince_) {}

void Measure::update_rate(std::int64_t amount) {
    total_ += amount;
    const double t = bttime();
    // Only a clock that went backwards can close the window; keep the old
    // estimate rather than divide by zero.
    if (t > ratesince_) {
        rate_ = (rate_ * (last_ - ratesince_) + static_cast<double>(amount)) / (t - ratesince_);
    }
    last_ = t;
    if (ratesince_ < t - max_rate_period_) ratesince_ = t - max_rate_period_;
}

double Measure::get_rate() {
    update_rate(0);
    return rate_;
}

}  // namespace qfdl
