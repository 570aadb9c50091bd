#include "engine/transfer/Measure.h"

#include "engine/common/bttime.h"

namespace qfdl {

Measure::Measure(double max_rate_period, double fudge)
    : max_rate_period(max_rate_period), ratesince(bttime() - fudge), last(ratesince) {}

void Measure::update_rate(std::int64_t amount) {
    total += amount;
    const double t = bttime();
    // Only a clock that went backwards can close the window; keep the old
    // estimate rather than divide by zero.
    if (t > ratesince) {
        rate = (rate * (last - ratesince) + static_cast<double>(amount)) / (t - ratesince);
    }
    last = t;
    if (ratesince < t - max_rate_period) ratesince = t - max_rate_period;
}

double Measure::get_rate() {
    update_rate(0);
    return rate;
}

}  // namespace qfdl
