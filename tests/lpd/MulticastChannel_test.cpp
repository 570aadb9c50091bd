// Real sockets on the discovery groups, where the IPv4 group is routed to
// loopback and the IPv6 group to a veth pair with both ends in the namespace
// ctest runs these tests in: nothing here leaves the machine.
#include "engine/lpd/MulticastChannel.h"

#include "engine/lpd/LpdAnnounce.h"
#include "platform/udp.h"

#include <gtest/gtest.h>

#include <system_error>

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

class MulticastChannelIpv6Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (platform::local_address_towards(kLpdGroup) != "127.0.0.1") {
            GTEST_SKIP() << "not in the test namespace; run through ctest";
        }
        try {
            first_ = MulticastChannel::open(kLpdGroupIpv6);
        } catch (const std::system_error& e) {
            GTEST_SKIP() << "no IPv6 multicast route here: " << e.what();
        }
    }
    std::unique_ptr<LpdChannel> first_;
};

TEST_F(MulticastChannelIpv6Test, PlayersHearEachOtherWithTheLinkLocalSenderAndItsZone) {
    const auto second = MulticastChannel::open(kLpdGroupIpv6);
    const auto ipv4 = MulticastChannel::open(kLpdGroupIpv4);
    ipv4->send("four");  // the IPv4 group's: never read by an IPv6 channel
    first_->send("six");
    for (LpdChannel* channel : {first_.get(), second.get()}) {
        const auto heard = channel->receive(5.0);
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->data, "six");
        EXPECT_EQ(heard->sender.rfind("fe80::", 0), 0u) << heard->sender;
        EXPECT_NE(heard->sender.find('%'), std::string::npos) << heard->sender;
    }
    const auto heard_on_ipv4 = ipv4->receive(5.0);
    ASSERT_TRUE(heard_on_ipv4);
    EXPECT_EQ(heard_on_ipv4->data, "four");
}

}  // namespace
}  // namespace qfdl
