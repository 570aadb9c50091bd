#include "engine/lpd/LpdGate.h"

#include <gtest/gtest.h>

#include <vector>

namespace qfdl {
namespace {

TEST(LpdGate, DatagramsBeyondTheBudgetAreDroppedUntilItRefills) {
    LpdGate gate(LpdLimits{8, 5, 60, 256});
    int admitted = 0;
    for (int i = 0; i < 100; ++i) admitted += gate.admit_datagram(100.0) ? 1 : 0;
    EXPECT_EQ(admitted, 5);  // the burst
    EXPECT_FALSE(gate.admit_datagram(100.0625));
    EXPECT_TRUE(gate.admit_datagram(100.125));  // 8 a second: one more after 1/8 s
    EXPECT_FALSE(gate.admit_datagram(100.125));
    admitted = 0;
    for (int i = 0; i < 100; ++i) admitted += gate.admit_datagram(200.0) ? 1 : 0;
    EXPECT_EQ(admitted, 5);  // a long quiet spell refills no more than the burst
}

TEST(LpdGate, OneConnectionPerAddressPerIntervalWithABoundedMemory) {
    struct Step {
        const char* address;
        double now;
        bool admitted;
    };
    const struct {
        const char* what;
        std::size_t max_peers;
        std::vector<Step> steps;
    } cases[] = {
        {"one per interval",
         256,
         {{"10.0.0.2", 0, true},
          {"10.0.0.2", 59, false},
          {"10.0.0.3", 59, true},
          {"10.0.0.2", 60, true},
          {"10.0.0.2", 61, false}}},
        // Full of addresses still in their interval, a new one waits until the oldest's ends.
        {"bounded memory",
         3,
         {{"10.0.0.1", 0, true},
          {"10.0.0.2", 10, true},
          {"10.0.0.3", 20, true},
          {"10.0.0.4", 30, false},
          {"10.0.0.4", 60, true},
          {"10.0.0.2", 61, false}}},
    };
    for (const auto& c : cases) {
        LpdGate gate(LpdLimits{10, 5, 60, c.max_peers});
        for (const Step& step : c.steps) {
            EXPECT_EQ(gate.admit_peer(step.address, step.now), step.admitted)
                << c.what << ": " << step.address << " at " << step.now;
        }
    }
}

}  // namespace
}  // namespace qfdl
