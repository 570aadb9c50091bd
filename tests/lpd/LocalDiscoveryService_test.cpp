/*
 * Runs the discovery service with its real thread against a LAN kept in memory. The fake channel
 * records what the service sends and serves datagrams from an inbox, and a callback collects the
 * peers found. Test and service share one FakeLan, whose condition variable is notified on every
 * change, so the tests wait for events instead of fixed times. The failure tests make opening or
 * receiving throw and poll failure() for the reason.
 */
#include "engine/lpd/LocalDiscoveryService.h"

#include "engine/lpd/LpdAnnounce.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <vector>

namespace qfdl {
namespace {

// An infohash in raw form: 20 bytes, not 40 hex digits.
const std::string kOurs(20, 'o');

// A LAN in memory: records what the service sends, hands it what the test
// puts in, fails when told to.
struct FakeLan {
    // Guards the members below, which the service's thread and the test both touch.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> sent;
    std::deque<LpdChannel::Heard> inbox;
    std::vector<LanPeer> found;
    bool receive_fails = false;

    void put(std::string data, std::string sender) {
        std::lock_guard lock(mutex);
        inbox.push_back({std::move(data), std::move(sender)});
        changed.notify_all();
    }
    // Waits for a thread of the service; fails the test after 10 s.
    template <typename Ready>
    void wait_for(Ready ready) {
        // The condition is evaluated with the mutex held, so it may read the fields directly but
        // must not lock again.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), ready));
    }
};

class FakeChannel : public LpdChannel {
public:
    explicit FakeChannel(FakeLan& lan) : lan_(lan) {}
    void send(std::string_view datagram) override {
        std::lock_guard lock(lan_.mutex);
        lan_.sent.emplace_back(datagram);
        lan_.changed.notify_all();
    }
    std::optional<Heard> receive(double timeout) override {
        std::unique_lock lock(lan_.mutex);
        lan_.changed.wait_for(lock, std::chrono::duration<double>(timeout),
                              [&] { return !lan_.inbox.empty() || lan_.receive_fails; });
        // Checked before the inbox, so a failure wins over datagrams still waiting. A timeout with
        // neither gives nullopt.
        if (lan_.receive_fails) throw std::system_error(std::make_error_code(std::errc::network_down), "recvfrom");
        if (lan_.inbox.empty()) return std::nullopt;
        Heard heard = std::move(lan_.inbox.front());
        lan_.inbox.pop_front();
        return heard;
    }

private:
    FakeLan& lan_;
};

// The channel and the peer callback keep references to lan, so it must outlive the service. The
// tests declare it first, which destroys it last. The clock stands still at 0.0, so no repeat
// announce falls due through passing time.
std::unique_ptr<LocalDiscoveryService> start(FakeLan& lan, std::function<std::unique_ptr<LpdChannel>()> open = {}) {
    if (!open) open = [&lan] { return std::make_unique<FakeChannel>(lan); };
    return std::make_unique<LocalDiscoveryService>(
        LocalDiscovery(kOurs, 6881, "ours"), std::move(open),
        [&lan](LanPeer peer) {
            std::lock_guard lock(lan.mutex);
            lan.found.push_back(std::move(peer));
            lan.changed.notify_all();
        },
        [] { return 0.0; });
}

TEST(LocalDiscoveryService, AnnouncesAtOnceAndHandsOnThePeersItHears) {
    FakeLan lan;
    auto service = start(lan);
    lan.wait_for([&] { return !lan.sent.empty(); });
    const std::string ours = lan.sent.front();
    EXPECT_EQ(parse_lpd_announce(ours), (LpdAnnounce{6881, {kOurs}, "ours"}));

    lan.put(ours, "10.0.0.2");  // looped back to us
    lan.put("not an announce", "10.0.0.4");
    lan.put(make_lpd_announce(LpdAnnounce{7000, {kOurs}, "theirs"}), "10.0.0.3");
    // The inbox is first in, first out, so once this peer is found the two datagrams before it
    // have been handled, and the exact comparison shows that neither produced a peer.
    lan.wait_for([&] { return !lan.found.empty(); });
    EXPECT_EQ(lan.found, (std::vector<LanPeer>{{"10.0.0.3", 7000}}));

    service->set_port(6999);
    // With the clock standing still, the second datagram can only come from the port change.
    lan.wait_for([&] { return lan.sent.size() == 2; });
    EXPECT_EQ(parse_lpd_announce(lan.sent.back())->port, 6999);
    EXPECT_FALSE(service->failure());
}

TEST(LocalDiscoveryService, EndsQuietlyWhereMulticastIsMissing) {
    FakeLan lan;
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    auto service = start(lan, []() -> std::unique_ptr<LpdChannel> {
        throw std::system_error(std::make_error_code(std::errc::no_such_device), "IP_ADD_MEMBERSHIP");
    });
    // A failure does not notify the fake LAN's condition variable, so this polls: 1000 rounds of
    // 10 ms, about 10 s at most.
    for (int i = 0; i < 1000 && !service->failure(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(service->failure());
    EXPECT_NE(service->failure()->find("IP_ADD_MEMBERSHIP"), std::string::npos);
    service.reset();  // joins at once: the thread has ended
}

TEST(LocalDiscoveryService, AFailingReceiveEndsDiscovery) {
    FakeLan lan;
    auto service = start(lan);
    lan.wait_for([&] { return !lan.sent.empty(); });
    {
        // The block releases the mutex before the polling starts; receive needs it to wake up and
        // throw.
        std::lock_guard lock(lan.mutex);
        lan.receive_fails = true;
        lan.changed.notify_all();
    }
    for (int i = 0; i < 1000 && !service->failure(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(service->failure());
    EXPECT_NE(service->failure()->find("recvfrom"), std::string::npos);
}

}  // namespace
}  // namespace qfdl
