#include "engine/transfer/BandwidthDelay.h"

#include <gtest/gtest.h>

namespace qfdl {
namespace {

constexpr std::int64_t kBlock = 16384;

TEST(BandwidthDelay, TwiceTheShortestRoundTripTimesTheBestRecentRate) {
    BandwidthDelay bd;
    EXPECT_EQ(bd.requests(kBlock), 0);
    // 100 blocks in a 0.2 s round trip: a product of 100 blocks.
    bd.sample(10.0, 0.2, 100 * kBlock);
    EXPECT_EQ(bd.requests(kBlock), 200);
    // Queueing at the peer lengthens later round trips; the shortest stays.
    bd.sample(10.5, 0.5, 100 * kBlock);
    EXPECT_DOUBLE_EQ(bd.round_trip(), 0.2);
    EXPECT_EQ(bd.requests(kBlock), 200);
    // A faster round trip of the pipe at the same rate shrinks the product.
    bd.sample(11.0, 0.1, 50 * kBlock);
    EXPECT_EQ(bd.requests(kBlock), 100);
}

TEST(BandwidthDelay, ALowerRateReplacesTheBestOnlyOnceItIsOld) {
    BandwidthDelay bd;
    bd.sample(10.0, 0.1, 40 * kBlock);
    bd.sample(10.0 + BandwidthDelay::rate_window, 0.1, 10 * kBlock);
    EXPECT_EQ(bd.requests(kBlock), 80);
    bd.sample(10.1 + BandwidthDelay::rate_window, 0.1, 10 * kBlock);
    EXPECT_EQ(bd.requests(kBlock), 20);
    bd.sample(20.0, 0.0, 1000 * kBlock);  // no time passed: no rate
    EXPECT_EQ(bd.requests(kBlock), 20);
}

}  // namespace
}  // namespace qfdl
