#include "engine/net/UploadRateController.h"

#include "engine/common/bttime.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace qfdl {
namespace {

// Below the target the rate grows in proportion to the room left, by how
// near it is to the rate of the last cut for a queue (already past the
// line's capacity: the round trips show a queue a round trip or more after it
// formed, so a fast rise near that rate overshoots into a queue a game
// notices). Far below it the rate grows by a quarter per 0.2 s (a line taken
// back within seconds after someone else's upload ends), nearer it by a tenth,
// and close to it by a fiftieth. Before the line has shown any queue, nothing
// is known of its capacity: by an eighth (20 kB/s to 500 kB/s in about 6 s).
constexpr double fast_gain = 1.25;  // per second, at zero delay
constexpr double slow_gain = 0.5;
constexpr double creep_gain = 0.1;
constexpr double probe_gain = 0.6;
// The shares of the rate of the last cut where growth turns slow and creeps.
constexpr double approach_share = 0.6;
constexpr double creep_share = 0.85;
// Past that rate by this much with no queue, the line has grown (someone
// else's upload ended): fast again up to the most it carried before, and
// probing beyond it, where nothing is known about the line.
constexpr double outgrown_share = 1.1;
// Above the target the rate falls at once by up to half, then waits a round
// trip and a little more for the smaller rate to show in the delay (the
// system smooths its round trips over several acknowledgements) before
// falling again, and does not fall while the queue drains: cutting on until
// the delay is back under the target would leave a fraction of the line.
constexpr double largest_cut = 0.5;
constexpr double smallest_cut = 0.875;
// A quarter off per target's worth of excess delay: a small excess is the
// rate just past the line's capacity, not a sign to give up half of it.
constexpr double cut_slope = 0.25;
constexpr double cut_patience = 0.5;  // seconds beyond the round trip
// A queue draining fast enough to be gone within this many seconds.
constexpr double drain_time = 2;
// A cap the upload does not reach is not raised: a rate nobody tested says
// nothing about the line and would let a burst through when demand returns.
constexpr double used_share = 0.5;
// Yielded to the floor for someone else's queue, the rate grows again once
// that queue drains below this delay, and aims at it until the rate is back
// near what the line carried.
constexpr double release_delay = 2 * UploadRateController::target_delay;
// A late tick (the loop was busy) counts as this long at most.
constexpr double longest_step = 0.5;
// The least base a new connection is given, seconds.
constexpr double least_base = 0.0005;

std::int64_t bucket_of(double now) {
    return static_cast<std::int64_t>(std::floor(now / UploadRateController::bucket_seconds));
}

}  // namespace

UploadRateController::UploadRateController(DelaySource& source, std::function<void(std::int64_t)> apply,
                                           ErrorFunc errorfunc)
    : source_(source), apply_(std::move(apply)), errorfunc_(std::move(errorfunc)), last_tick_(bttime()) {
    publish();
}

void UploadRateController::tick() {
    const double now = bttime();
    const double step = std::clamp(now - last_tick_, 0.0, longest_step);
    last_tick_ = now;
    DelayReading reading = source_.read();
    if (!reading.measurable) {
        fall_back(true);
        return;
    }
    // Only a round trip shows that measuring works again.
    if (falling_back_ && reading.samples.empty()) return;
    fall_back(false);
    forget_silent(now);
    follow_acks(reading.bytes_received, step);
    const std::optional<Measurement> measured = measure(reading.samples, now);
    if (!measured) {
        publish();  // nothing was sent: nothing learnt about the line
        return;
    }
    delay_ = measured->delay;
    const double offered = static_cast<double>(applied_) * 1024 * step;
    const double sent_share = offered > 0 ? static_cast<double>(reading.bytes_sent) / offered : 0;
    steer(measured->delay, measured->round_trip, sent_share, step, now);
    publish();
}

// The queueing delay is the least excess over its own base among the
// connections we send on: the modem's queue delays them all alike, while a
// far peer's own congestion shows on its connection alone.
std::optional<UploadRateController::Measurement> UploadRateController::measure(const std::vector<DelaySample>& samples,
                                                                               double now) {
    std::optional<Measurement> least;
    std::vector<const DelaySample*> fresh;
    for (const DelaySample& sample : samples) {
        auto found = connections_.find(sample.connection);
        if (found == connections_.end()) {
            fresh.push_back(&sample);
            continue;
        }
        record(found->second, sample.round_trip, now);
        const double excess = sample.round_trip - base_of(found->second, bucket_of(now));
        if (!least || excess < least->delay) least = Measurement{excess, sample.round_trip};
    }
    // A connection that starts while the queue is full would take the queue
    // for its path and hide it; its base is its round trip less the queue the
    // others show (none while we know of no others).
    const double present_queue = least ? least->delay : delay_.value_or(0.0);
    for (const DelaySample* sample : fresh) {
        Connection& connection = connections_[sample->connection];
        connection.minima.push_back({bucket_of(now), std::max(sample->round_trip - present_queue, least_base)});
        record(connection, sample->round_trip, now);
    }
    return least;
}

void UploadRateController::record(Connection& connection, double round_trip, double now) {
    const std::int64_t bucket = bucket_of(now);
    if (connection.minima.empty() || connection.minima.back().index != bucket) {
        connection.minima.push_back({bucket, round_trip});
    } else {
        connection.minima.back().minimum = std::min(connection.minima.back().minimum, round_trip);
    }
    while (connection.minima.front().index <= bucket - base_buckets) connection.minima.erase(connection.minima.begin());
    connection.last_seen = now;
}

double UploadRateController::base_of(const Connection& connection, std::int64_t current_bucket) {
    double base = std::numeric_limits<double>::infinity();
    for (const Bucket& bucket : connection.minima) {
        if (bucket.index > current_bucket - base_buckets) base = std::min(base, bucket.minimum);
    }
    return base;
}

void UploadRateController::forget_silent(double now) {
    std::erase_if(connections_,
                  [now](const auto& entry) { return entry.second.last_seen < now - base_buckets * bucket_seconds; });
}

void UploadRateController::steer(double delay, double round_trip, double sent_share, double step, double now) {
    const double previous_delay = std::exchange(previous_delay_, delay);
    const double floor = std::max(min_rate, best_rate_ * floor_share);
    if (delay > target_delay) {
        const bool draining = delay < previous_delay - (delay - target_delay) * step / drain_time;
        if (now >= next_decrease_ && !draining) {
            // Every cut remembers a rate that still built a queue: the last
            // of them is the nearest to what the line carries now.
            queue_rate_ = rate_;
            rate_ *= std::clamp(1 - cut_slope * (delay - target_delay) / target_delay, largest_cut, smallest_cut);
            next_decrease_ = now + round_trip + cut_patience;
            // A queue that stands with the rate at the floor is someone
            // else's: the cuts on the way down said nothing about the line,
            // the most it carried does.
            yielded_ = rate_ <= floor && best_rate_ > floor;
            if (yielded_) queue_rate_ = best_rate_;
        } else if (draining && yielded_ && delay < release_delay && sent_share >= used_share) {
            // That upload ended, and the round trips trail its queue by
            // seconds: the line is free before they come under the target.
            grow(delay, sent_share, step);
        }
    } else if (sent_share >= used_share) {
        grow(delay, sent_share, step);
    }
    rate_ = std::clamp(rate_, floor, max_rate);
}

void UploadRateController::grow(double delay, double sent_share, double step) {
    const double used = static_cast<double>(applied_) * std::min(sent_share, 1.0) + ack_rate_;
    best_rate_ = std::max(best_rate_, std::min(rate_, used));
    if (queue_rate_ && rate_ > *queue_rate_ * outgrown_share) {
        queue_rate_.reset();
        if (best_rate_ > rate_ * outgrown_share) queue_rate_ = best_rate_;
    }
    const double gain = !queue_rate_                            ? probe_gain
                        : rate_ < *queue_rate_ * approach_share ? fast_gain
                        : rate_ < *queue_rate_ * creep_share    ? slow_gain
                                                                : creep_gain;
    // Back from yielding, far below what the line carried, the delay left
    // is the tail of that other queue, not ours.
    if (yielded_ && gain != fast_gain) yielded_ = false;
    const double aim = yielded_ ? release_delay : target_delay;
    rate_ *= 1 + gain * step * (aim - delay) / aim;
}

void UploadRateController::follow_acks(std::int64_t bytes_received, double step) {
    if (step <= 0) return;
    const double now_rate = static_cast<double>(bytes_received) * ack_bytes_per_byte / 1024 / step;
    ack_rate_ += (now_rate - ack_rate_) * std::min(1.0, step / ack_smoothing);
    // Until the line shows its capacity the upload starts from the fixed
    // rate, whatever the downloads send.
    if (!queue_rate_ && best_rate_ == 0) rate_ = std::max(rate_, fallback_rate + ack_rate_);
}

void UploadRateController::fall_back(bool unmeasurable) {
    if (unmeasurable == falling_back_) return;
    falling_back_ = unmeasurable;
    connections_.clear();
    delay_.reset();
    best_rate_ = 0;
    queue_rate_.reset();
    rate_ = fallback_rate;
    ack_rate_ = 0;
    if (unmeasurable) {
        errorfunc_(Severity::WARNING, "Cannot measure the delay of this system's connections; uploading at most " +
                                          std::to_string(fallback_rate) + " kB/s");
    } else {
        errorfunc_(Severity::INFO, "Connection delays can be measured again; the upload rate is automatic");
    }
    publish();
}

void UploadRateController::publish() {
    const double upload = falling_back_ ? rate_ : std::max(min_rate, rate_ - ack_rate_);
    const auto rate = std::max<std::int64_t>(1, std::llround(upload));
    if (rate == applied_) return;
    applied_ = rate;
    apply_(rate);
}

}  // namespace qfdl
