#include "engine/lpd/LocalDiscovery.h"

#include "engine/lpd/LpdAnnounce.h"

#include <gtest/gtest.h>

namespace qfdl {
namespace {

const std::string kOurs(20, 'o');
const std::string kOther(20, 'x');

std::string announce_of(const std::string& infohash, int port, const std::string& cookie) {
    return make_lpd_announce(LpdAnnounce{port, {infohash}, cookie});
}

TEST(LocalDiscovery, AnnouncesAtStartShortlyAfterThenEveryFewMinutes) {
    LocalDiscovery discovery(kOurs, 6881, "ours");
    EXPECT_EQ(discovery.until_next(0), 0);
    const auto first = discovery.announce_due(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(parse_lpd_announce(*first), (LpdAnnounce{6881, {kOurs}, "ours"}));
    EXPECT_FALSE(discovery.announce_due(9));
    EXPECT_EQ(discovery.until_next(9), 1);
    EXPECT_TRUE(discovery.announce_due(10));
    EXPECT_FALSE(discovery.announce_due(10 + 299));
    EXPECT_TRUE(discovery.announce_due(10 + 300));
    EXPECT_FALSE(discovery.announce_due(10 + 301));
}

TEST(LocalDiscovery, TheIpv6ServiceNamesItsGroupAndDialsTheSenderAsHeard) {
    LocalDiscovery discovery(kOurs, 6881, "ours", LpdLimits{}, kLpdGroupIpv6);
    const auto announce = discovery.announce_due(0);
    ASSERT_TRUE(announce);
    EXPECT_EQ(*announce, make_lpd_announce(LpdAnnounce{6881, {kOurs}, "ours"}, kLpdGroupIpv6));
    // A link-local sender keeps its zone: it is the only way back to it.
    EXPECT_EQ(discovery.heard(announce_of(kOurs, 7000, "a"), "fe80::1%eth0", 1), (LanPeer{"fe80::1%eth0", 7000}));
    EXPECT_FALSE(discovery.heard(announce_of(kOurs, 7000, "ours"), "fe80::2%eth0", 2));
}

TEST(LocalDiscovery, APeerHeardForTheFirstTimeHearsUsSoonAfter) {
    LocalDiscovery discovery(kOurs, 6881, "ours");
    ASSERT_TRUE(discovery.announce_due(0));
    ASSERT_TRUE(discovery.announce_due(10));
    // It joined after our announces: we answer, no sooner than a second after the last one.
    ASSERT_TRUE(discovery.heard(announce_of(kOurs, 7000, "a"), "192.168.1.7", 10.5));
    EXPECT_FALSE(discovery.announce_due(10.9));
    EXPECT_TRUE(discovery.announce_due(11));
    // Its next announce is no news: the schedule goes on from the answer.
    EXPECT_FALSE(discovery.heard(announce_of(kOurs, 7000, "a"), "192.168.1.7", 12));
    EXPECT_EQ(discovery.until_next(12), 299);
    // Many new peers at once get one answer per second at most.
    for (int host = 20; host < 30; ++host)
        discovery.heard(announce_of(kOurs, 7000, "n"), "192.168.1." + std::to_string(host), 13);
    EXPECT_TRUE(discovery.announce_due(13));
    EXPECT_FALSE(discovery.announce_due(13.5));
}

TEST(LocalDiscovery, ANewPortIsAnnouncedAtOnce) {
    LocalDiscovery discovery(kOurs, 6881, "ours");
    ASSERT_TRUE(discovery.announce_due(0));
    discovery.set_port(6881);
    EXPECT_FALSE(discovery.announce_due(1));
    discovery.set_port(6890);
    const auto announce = discovery.announce_due(1);
    ASSERT_TRUE(announce);
    EXPECT_EQ(parse_lpd_announce(*announce)->port, 6890);
}

TEST(LocalDiscovery, HandsOnPeersOfOurTorrentButNotOurselves) {
    LocalDiscovery discovery(kOurs, 6881, "ours");
    EXPECT_EQ(discovery.heard(announce_of(kOurs, 7000, "theirs"), "192.168.1.7", 0), (LanPeer{"192.168.1.7", 7000}));
    // A peer without a cookie (some clients send none) is a peer too.
    EXPECT_EQ(discovery.heard(announce_of(kOurs, 51413, ""), "192.168.1.8", 0), (LanPeer{"192.168.1.8", 51413}));
    // Our own announce, looped back, even from another address of this host.
    EXPECT_FALSE(discovery.heard(announce_of(kOurs, 6881, "ours"), "192.168.1.2", 0));
    EXPECT_FALSE(discovery.heard(announce_of(kOther, 7000, "theirs"), "192.168.1.9", 0));
    EXPECT_FALSE(discovery.heard("BT-SEARCH * HTTP/1.1\r\nPort: 1\r\n", "192.168.1.9", 0));
    // One of several hashes is ours.
    const std::string both = make_lpd_announce(LpdAnnounce{7001, {kOther, kOurs}, "m"});
    EXPECT_EQ(discovery.heard(both, "192.168.1.10", 0), (LanPeer{"192.168.1.10", 7001}));
}

TEST(LocalDiscovery, ALanCannotMakeUsDialOneAddressAgainAndAgain) {
    LocalDiscovery discovery(kOurs, 6881, "ours", LpdLimits{1000, 1000, 60, 256});
    EXPECT_TRUE(discovery.heard(announce_of(kOurs, 7000, "a"), "10.1.1.5", 0));
    // Another port, another cookie: the same address all the same.
    for (int port = 7001; port < 7100; ++port)
        EXPECT_FALSE(discovery.heard(announce_of(kOurs, port, "b"), "10.1.1.5", 1));
    EXPECT_TRUE(discovery.heard(announce_of(kOurs, 7000, "a"), "10.1.1.5", 61));
}

TEST(LocalDiscovery, QuietForTrackersOnThisHost) {
    const struct {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://127.0.0.1:6969/announce", true},   {"http://127.7.0.1/announce", true},
        {"http://LocalHost:80/announce?x=1", true}, {"http://user@localhost/announce", true},
        {"http://[::1]:6969/announce", true},       {"http://tracker.example.com:6969/announce", false},
        {"http://10.0.0.1:6969/announce", false},   {"http://localhost.example.com/announce", false},
        {"http://1270.0.0.1/announce", false},      {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tracked_on_loopback(c.url), c.loopback) << c.url;
}

TEST(LocalDiscovery, SettingsReadTheOption) {
    EXPECT_TRUE(LocalDiscoverySettings::from(Config{{"local_discovery", 1}}).enabled);
    EXPECT_FALSE(LocalDiscoverySettings::from(Config{{"local_discovery", 0}}).enabled);
}

}  // namespace
}  // namespace qfdl
