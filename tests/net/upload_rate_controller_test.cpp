#include "engine/common/bttime.h"
#include "engine/net/UploadRateController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace qfdl {
namespace {

constexpr double kib = 1024;
// An acknowledgement of 66 bytes for every two full segments.
constexpr double kAckBytesPerByte = 66.0 / (2 * 1448);

// A home line's uplink: what we send beyond the capacity left to us waits in
// the modem's queue (at most 400 ms of it; the rest is dropped). Every
// connection's round trip is its path's base plus that queue as it was a
// moment ago: a round trip reports the queue its segment met, and the
// system smooths it over several acknowledgements.
class FakeLine : public DelaySource {
public:
    DelayReading read() override {
        others_queue *= others_fade;
        const double step = bttime() - last_read_;
        last_read_ = bttime();
        const double sent = std::min(static_cast<double>(cap) * kib, demand) * step;
        // Our downloads' acknowledgements queue beside the upload.
        const double acks = download * kAckBytesPerByte * step;
        const double served = std::min(queued + sent + acks, capacity * step);
        delivered += served;
        queued = std::min(queued + sent + acks - served, 0.4 * capacity);
        past_delays_.push_back({last_read_, queue_delay()});
        // A segment's round trip reports the queue it met when sent, a queue
        // delay plus a path ago, and the system smooths over a little more.
        const double lag = report_lag + queue_delay();
        while (past_delays_.size() > 1 && past_delays_[1].first <= last_read_ - 1.0) past_delays_.pop_front();
        double reported_delay = past_delays_.front().second;
        for (const auto& [when, delay] : past_delays_) {
            if (when <= last_read_ - lag) reported_delay = delay;
        }
        DelayReading reading;
        reading.measurable = measurable;
        reading.bytes_sent = static_cast<std::int64_t>(sent);
        reading.bytes_received = static_cast<std::int64_t>(download * step);
        if (measurable && sent > 0) {
            for (const auto& [connection, base] : paths) {
                reading.samples.push_back({connection, base + reported_delay + others_queue});
            }
        }
        return reading;
    }
    double queue_delay() const { return queued / capacity; }

    double capacity = 512 * kib;  // bytes per second the line leaves to our upload
    double demand = 1e12;         // bytes per second peers would take
    double download = 0;          // bytes per second our downloads receive
    bool measurable = true;
    double others_queue = 0;  // seconds of queue other programs keep standing
    double others_fade = 1;   // the factor by which that queue shrinks at each reading
    double report_lag = 0.1;  // seconds by which the round trips trail an empty queue
    std::vector<std::pair<std::uint64_t, double>> paths = {{1, 0.040}, {2, 0.090}};
    std::int64_t cap = 0;  // kB/s, as the controller set the limiter
    double queued = 0;     // bytes
    double delivered = 0;  // bytes that crossed the line

private:
    double last_read_ = bttime();
    std::deque<std::pair<double, double>> past_delays_;  // (when, queue delay), oldest first
};

class UploadRateControllerTest : public ::testing::Test {
protected:
    struct Span {
        std::vector<double> queue_delays;
        double bytes_delivered = 0;

        double percentile(double p) const {
            std::vector<double> sorted = queue_delays;
            std::sort(sorted.begin(), sorted.end());
            return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
        }
    };

    // Ticks every 200 ms, as the engine does.
    Span run(double seconds) {
        Span span;
        for (double t = 0; t < seconds; t += 0.2) {
            clock.advance(0.2);
            const double before = line.delivered;
            controller.tick();
            span.bytes_delivered += line.delivered - before;
            span.queue_delays.push_back(line.queue_delay());
        }
        return span;
    }
    double line_share(const Span& span, double seconds) const {
        return span.bytes_delivered / (line.capacity * seconds);
    }

    ManualClock clock{1000.0};
    FakeLine line;
    std::vector<std::pair<Severity, std::string>> logged;
    UploadRateController controller{
        line, [this](std::int64_t rate) { line.cap = rate; },
        [this](Severity level, const std::string& text) { logged.emplace_back(level, text); }};
};

TEST_F(UploadRateControllerTest, StartsAtTheFixedRateAndRampsUpToFillAnIdleLine) {
    EXPECT_EQ(line.cap, 20);
    run(6);
    EXPECT_GE(line_share(run(5), 5), 0.8);

    const Span steady = run(60);
    EXPECT_GE(line_share(steady, 60), 0.85);
    EXPECT_LE(steady.percentile(0.5), UploadRateController::target_delay + 0.005);
    EXPECT_LE(steady.percentile(0.95), 0.060);
    EXPECT_TRUE(logged.empty());
}

// A download starting at 4 MiB/s sends about 90 kB/s of acknowledgements on
// a 512 KiB/s line: the upload makes room for them at once, not after a queue.
TEST_F(UploadRateControllerTest, MakesRoomForTheDownloadsAcknowledgements) {
    run(30);
    const std::int64_t before = line.cap;
    line.download = 4 * 1024 * kib;
    const Span start = run(3);
    EXPECT_LE(start.percentile(0.95), 0.060);
    EXPECT_LE(line.cap, before - 60);
    // The line stays full: the acknowledgements and the upload share it.
    const Span steady = run(30);
    EXPECT_GE(line_share(steady, 30), 0.85);
    EXPECT_LE(steady.percentile(0.95), 0.060);
}

TEST_F(UploadRateControllerTest, BacksOffAtOnceWhenTheDelayRisesAndTakesTheLineBackAfter) {
    run(30);
    const std::int64_t before = line.cap;
    // The player's own upload starts and leaves us a quarter of the line:
    // we yield as soon as the round trips show it (they trail a full queue
    // by its length).
    line.capacity = 128 * kib;
    run(1);
    EXPECT_LT(line.cap, before);

    run(8);
    const Span shared = run(30);
    EXPECT_LE(shared.percentile(0.5), UploadRateController::target_delay + 0.005);
    EXPECT_LE(shared.percentile(0.95), 0.060);
    EXPECT_GE(line_share(shared, 30), 0.7);

    line.capacity = 512 * kib;
    run(2);
    EXPECT_GE(line_share(run(5), 5), 0.8);
}

TEST_F(UploadRateControllerTest, LearnsANewBaseDelayAfterARouteChange) {
    run(30);
    const std::int64_t before = line.cap;
    for (auto& [connection, base] : line.paths) base += 0.080;
    run(2);
    // The longer route reads as queueing delay at first.
    EXPECT_LE(line.cap, before / 4);

    run(UploadRateController::base_buckets * UploadRateController::bucket_seconds);
    const Span learnt = run(20);
    EXPECT_GE(line_share(learnt, 20), 0.85);
    EXPECT_LE(learnt.percentile(0.5), UploadRateController::target_delay + 0.005);
}

TEST_F(UploadRateControllerTest, ANewConnectionDoesNotTakeTheQueueForItsPath) {
    run(30);
    // The player's own upload keeps 50 ms of queue standing; we yield.
    line.others_queue = 0.050;
    run(5);
    // Down to the floor, which leaves the player's own upload more than 80 % of the line.
    const std::int64_t yielded = line.cap;
    EXPECT_LE(yielded, 0.2 * 512);
    EXPECT_GE(yielded, UploadRateController::min_rate);
    // Connection 3 comes now, then the older ones go: taking the standing
    // queue for part of its path would hide the queue from us.
    line.paths.push_back({3, 0.060});
    run(0.2);
    line.paths.erase(line.paths.begin(), line.paths.begin() + 2);
    run(10);
    EXPECT_LE(line.cap, yielded);
    ASSERT_TRUE(controller.queueing_delay());
    EXPECT_NEAR(*controller.queueing_delay(), 0.050, 0.001);

    // The player's upload ends: the line is ours again within 5 s.
    line.others_queue = 0;
    run(5);
    EXPECT_GE(line_share(run(4), 4), 0.8);
}

// The player's own bulk upload fills the modem's queue for seconds and we
// yield to the floor. When it ends the round trips come down over seconds:
// the line is ours again soon all the same.
TEST_F(UploadRateControllerTest, TakesTheLineBackSoonAfterTheDrainOfAnotherUpload) {
    run(30);
    line.capacity = 96 * kib;
    line.others_queue = 0.080;
    run(10);
    EXPECT_LE(line.cap, 0.2 * 512);

    // It ends: the round trips trail its queue's end, halving about every
    // 0.8 s as measured behind a home router. A home router's test asks for
    // the line back from 5 s after the end; the fake line's tail is kinder
    // than a real one, so here from 3 s.
    line.capacity = 512 * kib;
    line.others_fade = 0.84;
    run(3);
    const Span back = run(4);
    EXPECT_GE(line_share(back, 4), 0.8);
}

TEST_F(UploadRateControllerTest, DoesNotRaiseACapTheUploadLeavesUnused) {
    line.demand = 10 * kib;
    run(30);
    EXPECT_LE(line.cap, 30);
}

TEST_F(UploadRateControllerTest, FallsBackToTheFixedRateWhileNoDelayCanBeMeasured) {
    run(10);
    ASSERT_GT(line.cap, 100);
    line.measurable = false;
    run(10);
    EXPECT_EQ(line.cap, UploadRateController::fallback_rate);
    EXPECT_TRUE(controller.falling_back());
    const std::vector<std::pair<Severity, std::string>> warned = {
        {Severity::WARNING, "Cannot measure the delay of this system's connections; uploading at most 20 kB/s"}};
    EXPECT_EQ(logged, warned);

    line.measurable = true;
    run(6);
    EXPECT_FALSE(controller.falling_back());
    EXPECT_GE(line_share(run(5), 5), 0.8);
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].first, Severity::INFO);
}

TEST_F(UploadRateControllerTest, HoldsTheFixedRateOnASystemThatCannotMeasure) {
    line.measurable = false;
    run(60);
    EXPECT_EQ(line.cap, 20);
    EXPECT_EQ(logged.size(), 1u);
}

}  // namespace
}  // namespace qfdl
