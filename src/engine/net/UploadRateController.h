#pragma once
// The automatic upload rate: steers the rate limiter so that our upload adds
// little queueing delay on the player's line (a delay-based controller in the
// manner of LEDBAT). Pure logic: time from bttime(), delay from a DelaySource.
// Loop thread only.

#include "engine/common/failure.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qfdl {

// A negative max_upload_rate asks for the automatic rate (0 = no limit and a
// positive value = a fixed cap in kB/s keep their meaning).
inline constexpr std::int64_t automatic_upload_rate = -1;
inline bool is_automatic_upload_rate(std::int64_t max_upload_rate) { return max_upload_rate < 0; }

// The smoothed round trip of one connection, in seconds; `connection` names
// the connection for as long as it lives and is never reused.
struct DelaySample {
    std::uint64_t connection = 0;
    double round_trip = 0;
};

// What the line did since the previous reading.
struct DelayReading {
    // False when no connection asked could tell its round trip (the system
    // cannot, or the queries failed).
    bool measurable = true;
    // Connections that sent enough since their last sample that their
    // round trip reflects the present queue.
    std::vector<DelaySample> samples;
    std::int64_t bytes_sent = 0;      // on all peer connections
    std::int64_t bytes_received = 0;  // on the same connections
};

class DelaySource {
public:
    virtual ~DelaySource() = default;
    virtual DelayReading read() = 0;
};

class UploadRateController {
public:
    // Added queueing delay the controller aims at. A game notices tens of
    // milliseconds; the smoothed round trip lags and the queue overshoots
    // while the rate settles (behind home routers to three or four times the
    // aim), so the aim sits well below a 25 ms budget.
    static constexpr double target_delay = 0.015;
    // Rate in kB/s while no delay is known yet and when none can be measured.
    static constexpr std::int64_t fallback_rate = 20;
    // The floor is an eighth of the best rate the line carried within the
    // target (at least 5 kB/s), leaving the player's own upload seven eighths:
    // it keeps sharing alive and, more to the point, acknowledgements coming
    // often enough that the smoothed round trip falls within a second or two
    // of a queue's end, and the rate recovers. A
    // ceiling far above any home line.
    static constexpr double min_rate = 5;
    static constexpr double floor_share = 1.0 / 8;
    static constexpr double max_rate = 1e6;
    // The base delay of a connection is its least round trip over this many
    // buckets of this length: old enough minima expire, so a longer route is
    // learnt within minutes.
    static constexpr int base_buckets = 5;
    static constexpr double bucket_seconds = 60;
    // Bytes the limiter hands a connection at a time: four full segments.
    // A receiver acknowledges every second full segment at once but holds
    // the acknowledgement of a lone one for 40-200 ms, which the round trip
    // would show as queueing delay and keep a slow upload slow.
    static constexpr std::int64_t unit_size = 4 * 1448;
    // Our downloads' acknowledgements share the line: one of about 66 bytes
    // (headers) per two full segments received. The rate steered is the
    // line's share for both; the upload gets what the acknowledgements leave,
    // so that a download speeding up takes its room at once instead of
    // through a queue.
    static constexpr double ack_bytes_per_byte = 66.0 / (2 * 1448);
    // Seconds over which the acknowledgements' rate is smoothed: about one
    // tick, so that a download's jump is met at the next tick.
    static constexpr double ack_smoothing = 0.2;

    // `apply` receives each new rate in kB/s (at least 1, never 0 = no limit).
    UploadRateController(DelaySource& source, std::function<void(std::int64_t)> apply, ErrorFunc errorfunc);

    // Reads the source once and adjusts the rate; call every 100-250 ms.
    void tick();

    // The upload's rate in kB/s, what the acknowledgements leave of the steered rate.
    std::int64_t rate() const { return applied_; }
    // The added queueing delay last measured, in seconds.
    std::optional<double> queueing_delay() const { return delay_; }
    bool falling_back() const { return falling_back_; }

private:
    struct Bucket {
        std::int64_t index;
        double minimum;
    };
    struct Connection {
        std::vector<Bucket> minima;  // oldest first, at most base_buckets
        double last_seen = 0;
    };

    // The added delay and the round trip of the connection that showed it.
    struct Measurement {
        double delay;
        double round_trip;
    };
    std::optional<Measurement> measure(const std::vector<DelaySample>& samples, double now);
    void record(Connection& connection, double round_trip, double now);
    static double base_of(const Connection& connection, std::int64_t current_bucket);
    void forget_silent(double now);
    void steer(double delay, double round_trip, double sent_share, double step, double now);
    void grow(double delay, double sent_share, double step);
    void fall_back(bool unmeasurable);
    void follow_acks(std::int64_t bytes_received, double step);
    void publish();

    DelaySource& source_;
    std::function<void(std::int64_t)> apply_;
    ErrorFunc errorfunc_;
    std::unordered_map<std::uint64_t, Connection> connections_;
    double rate_ = fallback_rate;       // for the upload and our acknowledgements
    double ack_rate_ = 0;               // kB/s of acknowledgements our downloads send
    double best_rate_ = 0;              // the most the line carried within the target
    std::optional<double> queue_rate_;  // the rate of the last cut for a queue; none before any
    double previous_delay_ = 0;
    bool yielded_ = false;  // a cut reached the floor: the queue was someone else's
    std::int64_t applied_ = 0;
    bool falling_back_ = false;
    std::optional<double> delay_;
    double last_tick_;
    double next_decrease_ = 0;
};

}  // namespace qfdl
