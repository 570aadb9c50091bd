/*
 * Exercises the event loop with real loopback sockets while engine time stands still unless a test
 * advances it. Tasks and idle time-outs therefore fall due exactly when a test says so, and real
 * time only bounds the waits for the kernel. Recording handlers and listeners collect what the
 * server delivers, contexts collect failures that have an owner, and the fixture's reports collect
 * the rest. A test sets up sockets or tasks, runs passes with listen_once or pump_until, and then
 * reads those records.
 */
#include "engine/common/bttime.h"
#include "engine/net/RawServer.h"
#include "net_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <thread>

namespace qfdl {
namespace {

using test::pump_until;
using test::RawListener;
using test::RawPeer;
using ::testing::ElementsAre;

// The returned function points back at this object, so it must outlive the server and not be
// moved; the fixture declares it before the server.
struct Reports {
    std::vector<std::pair<Severity, std::string>> entries;
    ErrorFunc func() {
        return [this](Severity level, const std::string& text) { entries.emplace_back(level, text); };
    }
};

class RawServerTest : public ::testing::Test {
protected:
    ManualClock clock{1000.0};
    Flag doneflag;
    Reports reports;
    RawServerSettings settings = RawServerSettings::from(test::net_config());
    RawServer server{doneflag, settings, true, reports.func()};
};

// Records socket events; may act on them through the hooks.
class RecordingHandler : public SocketHandler {
public:
    void data_came_in(SingleSocket&, std::string_view bytes) override {
        data.append(bytes);
        // Bytes are stored before the hook runs, so they are kept even when the hook throws. TCP
        // may split a message, which is why chunks are appended.
        if (on_data) {
            on_data();
        }
    }
    void connection_flushed(SingleSocket&) override { ++flushed; }
    void connection_lost(SingleSocket&) override { ++lost; }

    std::string data;
    int flushed = 0;
    int lost = 0;
    std::function<void()> on_data;
};

class RecordingListener : public ListeningHandler {
public:
    void external_connection_made(const std::shared_ptr<SingleSocket>& socket) override {
        // All accepted sockets share one handler, so data from several callers ends up in the same
        // string.
        socket->handler = handler;
        sockets.push_back(socket);
    }
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
    std::vector<std::shared_ptr<SingleSocket>> sockets;
};

TEST_F(RawServerTest, TasksRunByDueTimeTiesInOrderAddedAndZeroDelayInSamePass) {
    std::vector<std::string> ran;
    server.add_task([&] { ran.push_back("late"); }, 2.0);
    server.add_task([&] { ran.push_back("tie-1"); }, 1.0);
    server.add_task(
        [&] {
            ran.push_back("tie-2");
            // Added while the clock stands at 1002, so it is due at the same moment as "late" but
            // was added after it and runs last.
            server.add_task([&] { ran.push_back("nested"); }, 0.0);
        },
        1.0);
    server.add_task([&] { ran.push_back("not-yet"); }, 5.0);
    // Moves to 1002, exactly when "late" is due: a task runs at its due time, not only after it.
    clock.advance(2.0);
    server.listen_once(0);
    EXPECT_THAT(ran, ElementsAre("tie-1", "tie-2", "late", "nested"));
}

TEST_F(RawServerTest, RemovedContextLosesPendingTasksAndRefusesNewOnes) {
    test::RecordingContext torrent;
    std::vector<std::string> ran;
    server.add_context(&torrent);
    server.add_task([&] { ran.push_back("torrent-before"); }, 1.0, &torrent);
    server.add_task([&] { ran.push_back("absent"); }, 1.0);
    server.remove_context(&torrent);
    // With no delay this would be due at once, so its absence shows that it was refused, not that
    // it was early.
    server.add_task([&] { ran.push_back("torrent-after"); }, 0.0, &torrent);
    server.external_add_task([&] { ran.push_back("torrent-external"); }, 0.0, &torrent);
    clock.advance(1.0);
    server.listen_once(0);
    EXPECT_THAT(ran, ElementsAre("absent"));
}

TEST_F(RawServerTest, FailuresGoToTheContextOrAreReportedAndTheLoopGoesOn) {
    test::RecordingContext torrent;
    server.add_context(&torrent);
    bool later_task_ran = false;
    server.add_task([] { throw BTFailure("disk full"); }, 0.0, &torrent);
    server.add_task([] { throw std::runtime_error("no owner"); }, 0.0);
    // Due together with the two failing tasks and added last, so it runs only if the pass survives
    // both.
    server.add_task([&] { later_task_ran = true; }, 0.0);
    server.listen_once(0);
    EXPECT_THAT(torrent.failures, ElementsAre("disk full"));
    // Just one entry: the failure that had a context is not reported a second time here.
    ASSERT_EQ(reports.entries.size(), 1u);
    EXPECT_EQ(reports.entries[0].first, Severity::CRITICAL);
    EXPECT_EQ(reports.entries[0].second, "std::runtime_error: no owner");
    EXPECT_TRUE(later_task_ran);
}

TEST_F(RawServerTest, ExternalTaskFromAnotherThreadWakesTheWaitingLoop) {
    // Nothing is due for 60 seconds of engine time; only the wake-up byte can
    // end the wait early.
    std::thread other([&] { server.external_add_task([&] { doneflag.set(); }, 0.0); });
    server.listen_forever();
    other.join();
    EXPECT_TRUE(doneflag.is_set());
}

TEST_F(RawServerTest, BytesWrittenBeforeConnectArriveInOrderAndPeerCloseIsLostOnce) {
    RecordingListener listening;
    // Port 0 lets the system choose a free port, which is read back below.
    auto serversocket = RawServer::create_serversocket(0, "127.0.0.1");
    server.start_listening(serversocket, &listening);
    const int port = platform::local_port(*serversocket);

    auto ours = std::make_shared<RecordingHandler>();
    auto socket = server.start_connection({"127.0.0.1", port}, ours);
    socket->write("first ");
    socket->write("second");
    // No loop pass has run yet, so both writes are still queued in the socket.
    EXPECT_FALSE(socket->is_flushed());
    ASSERT_TRUE(pump_until(server, [&] { return listening.handler->data == "first second"; }));
    EXPECT_TRUE(socket->is_flushed());
    // The number of flushes depends on how the queued writes go out, so only a lower bound holds.
    EXPECT_GE(ours->flushed, 1);

    ASSERT_EQ(listening.sockets.size(), 1u);
    EXPECT_EQ(listening.sockets[0]->ip, "127.0.0.1");
    listening.sockets[0]->write("reply");
    ASSERT_TRUE(pump_until(server, [&] { return ours->data == "reply"; }));

    listening.sockets[0]->close();  // owner's close: silent on this side
    ASSERT_TRUE(pump_until(server, [&] { return ours->lost == 1; }));
    // Further passes give a duplicate loss report the chance to show up before the count is
    // checked.
    test::settle(server);
    EXPECT_EQ(ours->lost, 1);
    EXPECT_EQ(listening.handler->lost, 0);
    EXPECT_FALSE(socket->is_open());
    // The listening socket is still open here, so it is not part of this count.
    EXPECT_EQ(server.open_socket_count(), 0u);
    server.stop_listening(serversocket);
}

// With no bind address the listener takes both families; IPv4 callers keep
// their dotted name, so every rule keyed on addresses holds as before.
TEST_F(RawServerTest, DefaultListenerTakesIpv4AndIpv6Callers) {
    RecordingListener listening;
    auto serversocket = RawServer::create_serversocket(0);
    if (platform::address_family(*serversocket) != platform::AddressFamily::ipv6) {
        GTEST_SKIP() << "no IPv6 on this host: the listener is IPv4 only";
    }
    server.start_listening(serversocket, &listening);
    const int port = platform::local_port(*serversocket);
    for (const std::string address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        auto socket = server.start_connection({address, port}, std::make_shared<RecordingHandler>());
        EXPECT_EQ(socket->ip, address);
        socket->write(address);
        ASSERT_TRUE(pump_until(server, [&] { return listening.handler->data == address; }));
        EXPECT_EQ(listening.sockets.back()->ip, address);
        // The handler is shared by both rounds, so the first address must be gone before the
        // second is compared.
        listening.handler->data.clear();
    }
    server.stop_listening(serversocket);
}

TEST_F(RawServerTest, IdleSocketsAreClosedByTheScanAndActiveOnesKept) {
    RawListener remote;
    auto idle = std::make_shared<RecordingHandler>();
    auto active = std::make_shared<RecordingHandler>();
    auto idle_socket = server.start_connection({"127.0.0.1", remote.port()}, idle);
    auto active_socket = server.start_connection({"127.0.0.1", remote.port()}, active);
    idle_socket->write("i");
    active_socket->write("a");
    std::vector<std::unique_ptr<RawPeer>> peers;
    ASSERT_TRUE(pump_until(server, [&] {
        if (auto peer = remote.accept()) peers.push_back(std::move(peer));
        return peers.size() == 2 && !peers[0]->received().empty() && !peers[1]->received().empty();
    }));
    // The order of accepting need not match the order of dialling, so the byte each side sent
    // tells the two apart.
    RawPeer& idle_peer = peers[0]->received() == "i" ? *peers[0] : *peers[1];
    RawPeer& active_peer = peers[0]->received() == "i" ? *peers[1] : *peers[0];

    // One second short of the 300 s socket_timeout, so neither socket may be closed while the next
    // wait runs passes.
    clock.advance(299.0);
    active_peer.send("x");
    ASSERT_TRUE(pump_until(server, [&] { return active->data == "x"; }));
    // The clock is now at 1360: the idle socket has been quiet for 360 s, the active one for 61 s.
    // The step also exceeds the 60 s between scans.
    clock.advance(61.0);  // the scan is due; only the idle socket is older than 300 s
    server.listen_once(0);
    EXPECT_EQ(idle->lost, 1);
    EXPECT_EQ(active->lost, 0);
    EXPECT_TRUE(active_socket->is_open());
    EXPECT_TRUE(pump_until(server, [&] { return idle_peer.eof(); }));
}

TEST_F(RawServerTest, CloseWithRstResetsThePeer) {
    // Changed after the server was built, so the test relies on the server reading the fixture's
    // settings object and not a copy made at construction.
    settings.close_with_rst = true;
    RawListener remote;
    auto socket = server.start_connection({"127.0.0.1", remote.port()}, std::make_shared<RecordingHandler>());
    auto peer = test::accept_from(server, remote);
    ASSERT_NE(peer, nullptr);
    socket->close();
    // An ordinary close would show up as end of stream with reset() still false.
    EXPECT_TRUE(pump_until(server, [&] { return peer->reset(); }));
}

TEST_F(RawServerTest, PendingEventsOfASocketClosedEarlierInThePassAreSkipped) {
    RawListener remote;
    auto handler = std::make_shared<RecordingHandler>();
    auto socket = server.start_connection({"127.0.0.1", remote.port()}, handler);
    auto peer = test::accept_from(server, remote);
    ASSERT_NE(peer, nullptr);
    peer->send("pending");
    pollfd readable{static_cast<int>(socket->fileno()), POLLIN, 0};
    // Without this wait the bytes might arrive after the close, and the test would pass without
    // any pending event to skip.
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);  // the bytes wait in our receive queue
    // Already due, so the next pass both runs this close and finds the socket readable.
    server.add_task([&] { socket->close(); }, 0.0);
    server.listen_once(0.05);
    test::settle(server);
    EXPECT_EQ(handler->data, "");
    // The close came from the owner, so no loss is reported for it either.
    EXPECT_EQ(handler->lost, 0);
}

TEST_F(RawServerTest, HandlerFailureGoesToTheSocketsContext) {
    test::RecordingContext torrent;
    server.add_context(&torrent);
    RawListener remote;
    auto handler = std::make_shared<RecordingHandler>();
    handler->on_data = [] { throw BTFailure("bad block"); };
    // The context passed here decides where an exception from the handler goes.
    auto socket = server.start_connection({"127.0.0.1", remote.port()}, handler, &torrent);
    auto peer = test::accept_from(server, remote);
    ASSERT_NE(peer, nullptr);
    peer->send("x");
    ASSERT_TRUE(pump_until(server, [&] { return !torrent.failures.empty(); }));
    EXPECT_THAT(torrent.failures, ElementsAre("bad block"));
    // A failing handler does not cost the socket its connection; closing it is left to the
    // context's owner.
    EXPECT_TRUE(socket->is_open());
}

TEST_F(RawServerTest, UnresolvableOutgoingAddressRaisesASocketFailure) {
    // The .invalid domain is reserved and never resolves, so the failure does not depend on the
    // host's network.
    EXPECT_THROW(server.start_connection({"no-such-host.invalid", 6881}), std::system_error);
    // A failed start must leave no entry behind in the server's table of sockets.
    EXPECT_EQ(server.open_socket_count(), 0u);
}

}  // namespace
}  // namespace qfdl
