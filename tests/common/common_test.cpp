#include "engine/common/bttime.h"
#include "engine/common/failure.h"
#include "engine/common/flag.h"
#include "engine/common/random.h"
#include "engine/common/value.h"

#include <gtest/gtest.h>

#include <thread>

namespace qfdl {
namespace {

TEST(Clock, ManualClockReplacesAndRestores) {
    {
        ManualClock clock(100.0);
        EXPECT_EQ(bttime(), 100.0);
        clock.advance(2.5);
        EXPECT_EQ(bttime(), 102.5);
    }
    const double real = bttime();
    EXPECT_GE(real, 0.0);
    EXPECT_LT(real, 3600.0);  // starts near 0 for this process
}

TEST(Flag, SetIsSeenByAnotherThread) {
    Flag flag;
    EXPECT_FALSE(flag.is_set());
    EXPECT_FALSE(flag.wait(0.01));
    std::thread setter([&] { flag.set(); });
    EXPECT_TRUE(flag.wait(30));
    setter.join();
    EXPECT_TRUE(flag.is_set());
}

TEST(Random, SeedReplaysTheSameSequence) {
    auto& rnd = Random::engine();
    rnd.seed(42);
    const auto first = rnd.bytes(16);
    const auto n = rnd.between(1, 6);
    rnd.seed(42);
    EXPECT_EQ(rnd.bytes(16), first);
    EXPECT_EQ(rnd.between(1, 6), n);
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 6);
}

TEST(Failure, ShutdownIsAFailure) {
    try {
        throw BTShutdown("stopping");
    } catch (const BTFailure& f) {
        EXPECT_STREQ(f.what(), "stopping");
    }
}

TEST(Value, KindsStayDistinct) {
    Value i(60), r(60.0), s("x");
    EXPECT_TRUE(i.is_int());
    EXPECT_TRUE(r.is_real());
    EXPECT_NE(i, r);
    EXPECT_EQ(i.as_number(), r.as_number());
    Value d(Dict{{"a", 1}});
    ASSERT_NE(d.find("a"), nullptr);
    EXPECT_EQ(d.find("b"), nullptr);
    EXPECT_EQ(s.find("a"), nullptr);
}

}  // namespace
}  // namespace qfdl
