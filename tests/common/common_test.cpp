/*
 * Checks the small shared helpers one by one: clock, flag, random source, failure types, text
 * escapes and values. The tests do not build on each other, and the one that replaces the clock
 * also checks that the real one comes back.
 */
#include "engine/common/bttime.h"
#include "engine/common/failure.h"
#include "engine/common/flag.h"
#include "engine/common/random.h"
#include "engine/common/text_codes.h"
#include "engine/common/value.h"

#include <gtest/gtest.h>

#include <thread>

namespace qfdl {
namespace {

TEST(Clock, ManualClockReplacesAndRestores) {
    {
        // The inner block ends the manual clock's life, and with it the override, before the real
        // clock is read below.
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
    // The wait ends once the flag is set, even if that happened before it began; 30 seconds is
    // only the limit for a failing run.
    EXPECT_TRUE(flag.wait(30));
    setter.join();
    EXPECT_TRUE(flag.is_set());
}

TEST(Random, SeedReplaysTheSameSequence) {
    auto& rnd = Random::engine();
    rnd.seed(42);
    const auto first = rnd.bytes(16);
    const auto n = rnd.between(1, 6);
    // Replay needs the same calls in the same order: the bytes first, then the number.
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

TEST(TextCodes, HexAndPercentEscapes) {
    // The explicit length keeps the leading zero byte, at which a plain literal would end.
    EXPECT_EQ(lowercase_hex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
    EXPECT_EQ(lowercase_hex(""), "");
    struct Case {
        std::string_view bytes, kept_marks, encoded;
    };
    for (const Case& c : {
             Case{"aZ09-._~", "-._~", "aZ09-._~"},  // URL path segment
             Case{"a b/c?d#e%f+", "-._~", "a%20b%2Fc%3Fd%23e%25f%2B"},
             Case{"\xE6\xB8\xB8/~", "_.-/", "%E6%B8%B8/%7E"},  // tracker query value
             Case{std::string_view("x\0y", 3), "", "x%00y"},
         })
        EXPECT_EQ(percent_encode(c.bytes, c.kept_marks), c.encoded) << c.bytes;
}

TEST(Value, KindsStayDistinct) {
    Value i(60), r(60.0), s("x");
    EXPECT_TRUE(i.is_int());
    EXPECT_TRUE(r.is_real());
    // 60 and 60.0 differ as values because their kinds do, yet are equal as numbers.
    EXPECT_NE(i, r);
    EXPECT_EQ(i.as_number(), r.as_number());
    Value d(Dict{{"a", 1}});
    ASSERT_NE(d.find("a"), nullptr);
    EXPECT_EQ(d.find("b"), nullptr);
    EXPECT_EQ(s.find("a"), nullptr);
}

}  // namespace
}  // namespace qfdl
