/*
 * Puts the server through random bytes, a message cut short, many short-lived connections and
 * handshakes that never finish, then checks that nothing stays behind. Raw peers send or stay
 * silent, the clock is moved by hand to bring time-outs on, and pumping the server lets it react.
 * A connection can linger as an open socket, as pending in the listener or as counted by the
 * encoder, so the tests look at all of these.
 */
#include "peer_fixture.h"

#include <gmock/gmock.h>

#include <random>

namespace qfdl {
namespace {

using test::handshake;
using test::msg;
using test::pump_until;
using test::RawPeer;
using test::u32;
using ::testing::ElementsAre;

class HostileTest : public test::PeerFixture {
protected:
    void SetUp() override { PeerFixture::SetUp(); }
    // The three must be zero together: a connection moves from the listener to the encoder at its
    // infohash, so either count alone could miss it.
    bool all_gone() {
        return server.open_socket_count() == 0 && listener.pending_connections() == 0 &&
               encoder->connection_count() == 0;
    }
};

TEST_F(HostileTest, RandomBytesBeforeAndAfterTheHandshakeNeverHurt) {
    // The fixed seed makes a failing round repeatable. Odd rounds send the noise after a full
    // handshake, even ones in place of it.
    std::mt19937 random(20261216);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 3000);
    for (int round = 0; round < 60; ++round) {
        std::string noise(static_cast<std::size_t>(length(random)), '\0');
        for (auto& c : noise) {
            c = static_cast<char>(byte(random));
        }
        const bool after_handshake = round % 2 == 1;
        auto peer = after_handshake ? complete_peer(std::string(19, 'p') + static_cast<char>(round)) : connect_peer();
        peer->send(noise);
        test::settle(server, 3);
        peer->close();
        ASSERT_TRUE(pump_until(server, [&] { return all_gone(); })) << "round " << round;
    }
}

TEST_F(HostileTest, MessageCutOffMidwayIsDroppedWithThePeer) {
    auto peer = complete_peer(peer_id('a'));
    const Connection* c = made[0].get();
    // Only 1000 of the 16397 bytes of this message are sent, so the log must hold no piece entry,
    // while the complete interested in front of it still counts.
    const std::string piece = msg(7, u32(1) + u32(0) + std::string(16384, 'b'));
    peer->send(msg(2) + piece.substr(0, 1000));
    test::settle(server);
    peer->close();
    ASSERT_TRUE(pump_until(server, [&] { return all_gone(); }));
    EXPECT_THAT(calls[c].log, ElementsAre("interested", "disconnected"));
}

TEST_F(HostileTest, ThousandsOfConnectionAttemptsAreAllCleanedUp) {
    const std::string wrong_hash = handshake(std::string(20, 'X'), peer_id('p')).substr(0, 48);
    // 400 batches of 5 make 2000 connections. In each batch peers 0, 2 and 4 send an unknown
    // infohash and are closed by the server; 1 and 3 send nothing.
    for (int batch = 0; batch < 400; ++batch) {
        std::vector<std::unique_ptr<RawPeer>> peers;
        for (int i = 0; i < 5; ++i) {
            peers.push_back(connect_peer());
            if (i % 2 == 0) {
                peers.back()->send(wrong_hash);
            }
        }
        // Silent ones are closed by us only through the idle scan: close them here.
        for (int i = 1; i < 5; i += 2) {
            peers[static_cast<std::size_t>(i)]->close();
        }
        ASSERT_TRUE(
            pump_until(server, [&] { return peers[0]->eof() && peers[2]->eof() && peers[4]->eof() && all_gone(); }))
            << "batch " << batch;
    }
}

TEST_F(HostileTest, UnfinishedHandshakesAreCappedOldestFirst) {
    std::vector<std::unique_ptr<RawPeer>> silent;
    for (std::size_t i = 0; i < SingleportListener::max_pending_connections; ++i) {
        silent.push_back(connect_peer());
        test::settle(server, 1);  // accepts before the listen backlog fills
    }
    ASSERT_TRUE(pump_until(
        server, [&] { return listener.pending_connections() == SingleportListener::max_pending_connections; }));
    auto newcomer = connect_peer();
    // The newcomer exceeds the cap, so the oldest silent one is closed. Completing its handshake
    // then takes the newcomer out of the listener, which leaves the maximum minus one.
    newcomer->send(handshake(infohash, peer_id('n')));
    ASSERT_TRUE(pump_until(server, [&] { return encoder->how_many_connections() == 1; }));
    EXPECT_TRUE(pump_until(server, [&] { return silent.front()->eof(); }));
    EXPECT_FALSE(silent.back()->eof());
    EXPECT_EQ(listener.pending_connections(), SingleportListener::max_pending_connections - 1);
}

TEST_F(HostileTest, HandshakeUnfinishedAfterItsTimeOutIsClosed) {
    struct Case {
        const char* name;
        std::size_t bytes_sent;
    };
    // 30 bytes end 2 into the infohash, so that peer is still pending in the listener; 48 bytes
    // complete it and put the peer in the encoder. The time-out has to work in both places.
    const Case cases[] = {{"silent", 0}, {"stops before the infohash", 30}, {"stops before the peer id", 48}};
    auto complete = complete_peer(peer_id('c'));
    std::vector<std::unique_ptr<RawPeer>> stalled;
    for (const Case& c : cases) {
        stalled.push_back(connect_peer());
        stalled.back()->send(handshake(infohash, peer_id('s')).substr(0, c.bytes_sent));
    }
    test::settle(server);
    clock.advance(Connection::handshake_timeout - 1);
    test::settle(server);
    for (std::size_t i = 0; i < stalled.size(); ++i) {
        EXPECT_FALSE(stalled[i]->eof()) << cases[i].name;
    }
    clock.advance(1);
    for (std::size_t i = 0; i < stalled.size(); ++i) {
        EXPECT_TRUE(pump_until(server, [&] { return stalled[i]->eof(); })) << cases[i].name;
    }
    EXPECT_FALSE(complete->eof());
    EXPECT_EQ(encoder->how_many_connections(), 1u);
    EXPECT_EQ(encoder->connection_count(), 1u);
}

TEST_F(HostileTest, SilentPeerIsClosedByTheIdleScan) {
    auto silent = connect_peer();
    ASSERT_TRUE(pump_until(server, [&] { return listener.pending_connections() == 1; }));
    clock.advance(360.0);
    server.listen_once(0);
    // A single pass after the jump has to drop the entry; the peer may see the close a little
    // later, hence the pumping.
    EXPECT_EQ(listener.pending_connections(), 0u);
    EXPECT_TRUE(pump_until(server, [&] { return silent->eof(); }));
}

}  // namespace
}  // namespace qfdl
