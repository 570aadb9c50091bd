#include "engine/webseed/WebSeeds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace qfdl {
namespace {

TEST(RunShare, AnEqualShareOfWhatIsLeftButNeverBelowTheLeast) {
    struct Case {
        std::int64_t open, lanes, least, share;
    };
    for (const Case& c : {Case{1000, 2, 16, 500}, Case{101, 2, 16, 51}, Case{40, 2, 16, 20}, Case{20, 2, 16, 16},
                          Case{5, 2, 16, 16}, Case{90, 3, 16, 30}, Case{90, 0, 16, 90}}) {
        EXPECT_EQ(share_of_what_is_left(c.open, c.lanes, c.least), c.share)
            << c.open << " open over " << c.lanes << " lanes";
    }
}

// Two requests at once at the same speed: whenever one ends, it takes the
// next run from what is left. Returns how long the one that ends last runs
// on after the other (in pieces' time).
std::int64_t run_on_alone(std::int64_t pieces, std::int64_t target, bool share) {
    constexpr std::int64_t kLeast = 16;
    std::array<std::int64_t, 2> ends{0, 0};
    std::int64_t open = pieces;
    while (open > 0) {
        std::int64_t& lane = *std::min_element(ends.begin(), ends.end());
        const std::int64_t run = std::min({target, open, share ? share_of_what_is_left(open, 2, kLeast) : target});
        lane += run;
        open -= run;
    }
    return std::max(ends[0], ends[1]) - std::min(ends[0], ends[1]);
}

TEST(RunShare, ParallelRequestsEndTogether) {
    for (const std::int64_t pieces : {1000, 1024, 1090, 4096, 4097}) {
        EXPECT_LE(run_on_alone(pieces, 128, true), 16) << pieces << " pieces";
    }
    // Without the share, one of them can run on alone for most of a run.
    EXPECT_GT(run_on_alone(1090, 128, false), 16);
}

}  // namespace
}  // namespace qfdl
