/*
 * Checks a transfer rate meter and the estimate of time left, with time supplied by a clock the
 * tests move by hand. The measured objects are not handed that clock, so each test creates it
 * before them. Blocks are reported, the clock is advanced and the figures are read back, which
 * gives exact results without sleeping.
 */
#include "engine/transfer/Measure.h"
#include "engine/transfer/RateMeasure.h"

#include "engine/common/bttime.h"

#include <gtest/gtest.h>

namespace qfdl {
namespace {

TEST(Measure, FirstBlockIsSpreadOverTheFiveSecondHeadStart) {
    ManualClock clock(100.0);
    Measure m(20.0);
    m.update_rate(10000);
    EXPECT_DOUBLE_EQ(m.get_rate(), 2000.0);
}

TEST(Measure, SteadyFeedSettlesThenDecaysWithoutEverReachingZero) {
    ManualClock clock(0.0);
    Measure m(20.0);
    for (int i = 0; i < 200; ++i) {
        clock.advance(1.0);
        m.update_rate(1000);
    }
    EXPECT_NEAR(m.get_rate(), 1000.0, 0.1);
    clock.advance(20.0);
    // Twenty silent seconds double the span that the last 20 seconds of bytes are spread over:
    // 1000 * 20 / (20 + 20) = 500.
    EXPECT_NEAR(m.get_rate(), 500.0, 0.1);
    double previous = 500.0;
    for (int i = 0; i < 30; ++i) {
        clock.advance(5.0);
        const double rate = m.get_rate();
        EXPECT_LT(rate, previous);
        EXPECT_GT(rate, 0.0);
        previous = rate;
    }
    EXPECT_EQ(m.get_total(), 200 * 1000);
}

TEST(RateMeasure, NoEstimateUntilTheSecondBlock) {
    ManualClock clock(50.0);
    RateMeasure r(1000000);
    EXPECT_FALSE(r.get_time_left());
    r.data_came_in(1000);
    EXPECT_FALSE(r.get_time_left());
    EXPECT_EQ(r.get_size_left(), 999000);
    clock.advance(2.0);
    r.data_came_in(1000);
    // 1000 bytes over the 4 seconds since the two-second head start: 250 B/s.
    ASSERT_TRUE(r.get_time_left());
    EXPECT_DOUBLE_EQ(*r.get_time_left(), 998000.0 / 250.0);
}

TEST(RateMeasure, RejectedPieceComesBackIntoTheBytesLeft) {
    ManualClock clock(0.0);
    RateMeasure plain(10000000);
    RateMeasure rejected(10000000);
    for (RateMeasure* r : {&plain, &rejected}) r->data_came_in(262144);
    rejected.data_rejected(262144);
    EXPECT_EQ(rejected.get_size_left(), plain.get_size_left() + 262144);
    clock.advance(4.0);
    for (RateMeasure* r : {&plain, &rejected}) r->data_came_in(262144);
    EXPECT_GT(*rejected.get_time_left(), *plain.get_time_left());
}

TEST(RateMeasure, StalledDownloadLetsTheEstimateGrow) {
    ManualClock clock(0.0);
    RateMeasure r(10000000);
    for (int i = 0; i < 10; ++i) {
        r.data_came_in(100000);
        clock.advance(1.0);
    }
    const double before = *r.get_time_left();
    // No block arrives in either 16-second gap, so the growth has to come from get_time_left()
    // taking the clock into account.
    clock.advance(16.0);
    const double stalled = *r.get_time_left();
    EXPECT_GT(stalled, before);
    clock.advance(16.0);
    EXPECT_GT(*r.get_time_left(), stalled);
}

TEST(RateMeasure, ZeroRateLeavesTheEstimateAbsent) {
    ManualClock clock(0.0);
    RateMeasure r(1000);
    // An empty block gives a rate of zero, and 1000 bytes at zero bytes per second has no finite
    // answer, so the optional stays empty.
    r.data_came_in(0);
    clock.advance(16.0);
    EXPECT_FALSE(r.get_time_left());
}

}  // namespace
}  // namespace qfdl
