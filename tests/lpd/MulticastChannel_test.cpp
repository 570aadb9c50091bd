// Real sockets on the discovery group, where the group is routed to loopback
// (the namespace ctest runs these tests in): nothing here leaves the machine.
#include "engine/lpd/MulticastChannel.h"

#include "engine/lpd/LpdAnnounce.h"
#include "platform/udp.h"

#include <gtest/gtest.h>

namespace qfdl {
namespace {

class MulticastChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (platform::local_address_towards(kLpdGroup) != "127.0.0.1") {
            GTEST_SKIP() << "the group is not routed to loopback here; run through ctest (own network namespace)";
        }
    }
};

TEST_F(MulticastChannelTest, PlayersOfOneHostShareThePortAndHearEachOther) {
    const auto first = MulticastChannel::open();
    const auto second = MulticastChannel::open();
    first->send("one");
    for (const auto* channel : {&first, &second}) {
        const auto heard = (*channel)->receive(5.0);
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->data, "one");
        EXPECT_EQ(heard->sender, "127.0.0.1");
    }
}

TEST_F(MulticastChannelTest, AnOversizedDatagramArrivesTooLongToRead) {
    const auto channel = MulticastChannel::open();
    channel->send(std::string(kLpdMaxDatagram + 500, 'x'));
    const auto heard = channel->receive(5.0);
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->data.size(), kLpdMaxDatagram + 1);
    EXPECT_FALSE(channel->receive(0));
}

}  // namespace
}  // namespace qfdl
