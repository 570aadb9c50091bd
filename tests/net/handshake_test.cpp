/*
 * Drives the opening handshake over loopback sockets, with raw peers sending bytes by hand and the
 * server pumped from the test itself. A handshake is 68 bytes: 1 length byte, 19 of protocol name,
 * 8 reserved, 20 of infohash and 20 of peer id, so 48 bytes reach the end of the infohash. An
 * incoming peer first meets the listener and passes to the encoder once its infohash is known;
 * dialled ones start in the encoder. Completed connections show up in made, those ended by the
 * peer in lost, and calls logs what is passed on to the transfer side.
 */
#include "peer_fixture.h"

#include <gmock/gmock.h>

namespace qfdl {
namespace {

using test::handshake;
using test::msg;
using test::pump_until;
using test::RawListener;
using test::RawPeer;
using test::settle;
using test::u32;
using ::testing::ElementsAre;

class HandshakeTest : public test::PeerFixture {};

// The stream is 103 bytes: 68 of handshake, then interested (5), a keep-alive (4), have (9) and
// request (17). Slices of 1, 5 and 1000 bytes cover splits inside every field as well as
// everything in one go; the log must come out the same, with no entry for the keep-alive.
TEST_F(HandshakeTest, SameResultWhateverTheReceiveBoundaries) {
    const std::string messages = msg(2) + u32(0) + msg(4, u32(3)) + msg(6, u32(1) + u32(0) + u32(16384));
    const std::size_t chunk_sizes[] = {1, 5, 1000};
    char id = 'a';
    // Keeps the earlier peers connected, which the count of three after the loop relies on.
    std::vector<std::unique_ptr<RawPeer>> peers;
    for (const std::size_t chunk : chunk_sizes) {
        SCOPED_TRACE(chunk);
        peers.push_back(connect_peer());
        RawPeer* peer = peers.back().get();
        // Each round takes a new id, as a repeated one would be dropped for a duplicate; the id
        // check at the end of the loop undoes the increment.
        const std::string stream = handshake(infohash, std::string(20, id++)) + messages;
        for (std::size_t sent = 0; sent < stream.size(); sent += chunk) {
            peer->send(stream.substr(sent, chunk));
            // The server reads between two slices, since slices sent back to back could merge into
            // one read.
            settle(server, 2);
            // Our handshake leaves once the infohash is known, not earlier.
            if (chunk == 1 && sent + 1 == 47) {
                // 47 bytes stop one short of the end of the infohash.
                EXPECT_EQ(peer->received(), "");
            }
        }
        ASSERT_TRUE(pump_until(server, [&] { return peer->received().size() >= 68; }));
        EXPECT_EQ(peer->received(), test::our_handshake(infohash, my_id));
        ASSERT_TRUE(pump_until(server, [&] { return made.size() == peers.size(); }));
        const Connection* c = made.back().get();
        ASSERT_TRUE(pump_until(server, [&] { return calls[c].log.size() == 3; }));
        EXPECT_THAT(calls[c].log, ElementsAre("interested", "have 3", "request 1 0 16384"));
        EXPECT_FALSE(c->locally_initiated());
        EXPECT_EQ(c->id(), std::string(20, id - 1));
    }
    EXPECT_EQ(encoder->how_many_connections(), 3u);
    EXPECT_TRUE(encoder->ever_got_incoming());
}

// Only 48 bytes are sent, so the close shows that the decision falls at the infohash and does not
// wait for a peer id. It must leave neither a pending connection in the listener nor one in the
// encoder.
TEST_F(HandshakeTest, UnknownInfohashIsClosedAfter48BytesWithoutReply) {
    auto peer = connect_peer();
    peer->send(handshake(std::string(20, 'X'), peer_id('p')).substr(0, 48));
    ASSERT_TRUE(pump_until(server, [&] { return peer->eof(); }));
    EXPECT_EQ(peer->received(), "");
    EXPECT_EQ(listener.pending_connections(), 0u);
    EXPECT_EQ(encoder->connection_count(), 0u);
}

TEST_F(HandshakeTest, BadProtocolHeadersAreDropped) {
    const std::string good = handshake(infohash, peer_id('p'));
    // The first case gives length 18 instead of 19 in front of a correct name; the second keeps
    // the length and changes only the last letter to a capital, so the name has to be compared to
    // its end and by case.
    const std::string cases[] = {std::string(1, '\x12') + good.substr(1),
                                 good.substr(0, 1) + "BitTorrent protocoL" + good.substr(20)};
    for (const auto& stream : cases) {
        auto peer = connect_peer();
        peer->send(stream);
        ASSERT_TRUE(pump_until(server, [&] { return peer->eof(); }));
        EXPECT_EQ(peer->received(), "");
    }
    EXPECT_TRUE(made.empty());
}

// Our reply has already left in full when the id is judged, because the infohash alone triggers
// it. The drop comes before the connection counts as made, so ever_got_incoming stays false.
TEST_F(HandshakeTest, IncomingPeerWithOurOwnIdIsDropped) {
    auto peer = connect_peer();
    peer->send(handshake(infohash, my_id));
    ASSERT_TRUE(pump_until(server, [&] { return peer->eof(); }));
    EXPECT_EQ(peer->received(), test::our_handshake(infohash, my_id));
    EXPECT_TRUE(made.empty());
    EXPECT_FALSE(encoder->ever_got_incoming());
}

TEST_F(HandshakeTest, OneConnectionPerIpDropsTheSecondAtItsPeerId) {
    struct Case {
        int flag;
        bool second_kept;
    };
    for (const Case c : {Case{1, false}, Case{0, true}}) {
        SCOPED_TRACE(c.flag);
        // Changed on a running encoder, so the setting has to be read when a peer is admitted.
        encoder_settings.one_connection_per_ip = c.flag != 0;
        auto first = complete_peer(peer_id('a'), INADDR_LOOPBACK);
        auto second = connect_peer(INADDR_LOOPBACK);
        second->send(handshake(infohash, peer_id('b')));
        // Both cases get the whole reply, since the rule is applied only at the peer id; whether
        // the stream ends is what tells them apart.
        ASSERT_TRUE(pump_until(server, [&] { return second->received().size() >= 68; }));
        settle(server);
        EXPECT_EQ(second->eof(), !c.second_kept);
        EXPECT_EQ(encoder->how_many_connections(), c.second_kept ? 2u : 1u);
        // The next round uses the same address and ids, so both must be gone from the encoder
        // before it starts.
        first->close();
        second->close();
        ASSERT_TRUE(pump_until(server, [&] { return encoder->connection_count() == 0; }));
    }
}

// The connection that completed first with an id is kept; the newcomer is dropped although its
// handshake is otherwise valid.
TEST_F(HandshakeTest, DuplicatePeerIdIsDropped) {
    auto first = complete_peer(peer_id('a'));
    auto second = connect_peer();
    second->send(handshake(infohash, peer_id('a')));
    ASSERT_TRUE(pump_until(server, [&] { return second->eof(); }));
    EXPECT_EQ(encoder->how_many_connections(), 1u);
}

TEST_F(HandshakeTest, OutgoingSendsItsIdOnlyAfterAcceptingThePeers) {
    RawListener remote;
    // No expected id is given, so the dialling side holds back its last 20 bytes until it has seen
    // and accepted the id of the remote.
    encoder->start_connection({"127.0.0.1", remote.port()}, std::nullopt);
    auto peer = test::accept_from(server, remote);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(pump_until(server, [&] { return peer->received().size() >= 48; }));
    // Gives an id sent too early the chance to show up before the check for exactly 48 bytes.
    settle(server);
    EXPECT_EQ(peer->received(), test::our_handshake(infohash, my_id).substr(0, 48));
    peer->send(handshake(infohash, peer_id('r')));
    ASSERT_TRUE(pump_until(server, [&] { return peer->received().size() >= 68; }));
    EXPECT_EQ(peer->received(), test::our_handshake(infohash, my_id));
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0]->locally_initiated());
    EXPECT_EQ(made[0]->id(), peer_id('r'));
    EXPECT_FALSE(encoder->ever_got_incoming());
}

TEST_F(HandshakeTest, OutgoingDropsAPeerThatAnswersWrongly) {
    struct Case {
        const char* name;
        // Set only where the id is known before dialling.
        std::optional<std::string> expected_id;
        std::string reply;
    };
    const Case cases[] = {
        {"other infohash", std::nullopt, handshake(std::string(20, 'X'), std::string(20, 'r'))},
        {"our own id", std::nullopt, handshake(infohash, my_id)},
        {"not the expected id", std::string(20, 'e'), handshake(infohash, std::string(20, 'r'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawListener remote;
        encoder->start_connection({"127.0.0.1", remote.port()}, c.expected_id);
        auto peer = test::accept_from(server, remote);
        ASSERT_NE(peer, nullptr);
        // The size is checked again after the close: 48 bytes in the first two cases mean that a
        // rejected peer never learned our id.
        const std::size_t sent_first = c.expected_id ? 68 : 48;
        ASSERT_TRUE(pump_until(server, [&] { return peer->received().size() >= sent_first; }));
        peer->send(c.reply);
        ASSERT_TRUE(pump_until(server, [&] { return peer->eof(); }));
        // A known id goes out with the rest of the handshake at once.
        EXPECT_EQ(peer->received().size(), sent_first);
    }
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(encoder->connection_count(), 0u);
}

// connection_count includes dials still in progress, so refusals can be told apart at once,
// without pumping the server. A refusal for a busy host keeps the address as a spare; one for a
// ban, an id already in use or an address already dialled does not.
TEST_F(HandshakeTest, AdmissionRulesForOutgoingConnections) {
    RawListener remote;
    encoder->ban("10.0.0.9");
    encoder->start_connection({"10.0.0.9", remote.port()}, std::nullopt);
    // Expecting our own id at the other end would mean connecting to ourselves, so nothing is
    // dialled.
    encoder->start_connection({"127.0.0.1", remote.port()}, my_id);
    EXPECT_EQ(encoder->connection_count(), 0u);
    encoder->start_connection({"127.0.0.1", remote.port()}, peer_id('a'));
    encoder->start_connection({"127.0.0.1", remote.port() + 1}, peer_id('a'));  // same id elsewhere
    encoder->start_connection({"127.0.0.1", remote.port()}, peer_id('b'));      // the very address dialled
    encoder->start_connection({"127.0.0.1", remote.port() + 2}, std::nullopt);  // same host: kept for later
    EXPECT_EQ(encoder->connection_count(), 1u);
    EXPECT_EQ(encoder->spares(), (std::vector<Dns>{Dns{"127.0.0.1", remote.port() + 2}}));
    encoder->start_connection({"no-such-host.invalid", 1}, std::nullopt);  // silently abandoned
    EXPECT_EQ(encoder->connection_count(), 1u);
}

TEST_F(HandshakeTest, DialledPeerWithoutAHandshakeInTimeIsClosedAndFreesItsAddress) {
    struct Case {
        const char* name;
        std::size_t bytes_sent;
    };
    const Case cases[] = {{"silent", 0}, {"stops before the peer id", 48}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawListener hung_remote;
        RawListener other_remote;  // another peer at the same address
        encoder->start_connection({"127.0.0.1", hung_remote.port()}, std::nullopt);
        auto hung = test::accept_from(server, hung_remote);
        ASSERT_NE(hung, nullptr);
        // A count of 0 sends nothing, and 48 sends a handshake without its peer id.
        hung->send(handshake(infohash, peer_id('h')).substr(0, c.bytes_sent));
        // The hung dial occupies the address, so this one waits as a spare until the time-out
        // frees it.
        encoder->start_connection({"127.0.0.1", other_remote.port()}, std::nullopt);
        EXPECT_EQ(encoder->spares(), (std::vector<Dns>{Dns{"127.0.0.1", other_remote.port()}}));

        // One short of the limit nothing may happen yet. The later step of 1 reaches the limit
        // exactly, and that must already be enough to close.
        clock.advance(Connection::handshake_timeout - 1);
        settle(server);
        EXPECT_FALSE(hung->eof());
        EXPECT_EQ(other_remote.accept(), nullptr);
        clock.advance(1);
        ASSERT_TRUE(pump_until(server, [&] { return hung->eof(); }));
        auto other = test::accept_from(server, other_remote);
        ASSERT_NE(other, nullptr);
        EXPECT_TRUE(encoder->spares().empty());
        // Once answered, the peer stays past the time-out.
        ASSERT_TRUE(pump_until(server, [&] { return other->received().size() >= 48; }));
        other->send(handshake(infohash, peer_id('o')));
        ASSERT_TRUE(pump_until(server, [&] { return encoder->how_many_connections() == 1; }));
        // A full time-out after completion must not touch the peer, so finishing the handshake has
        // to lift the deadline.
        clock.advance(Connection::handshake_timeout);
        settle(server);
        EXPECT_FALSE(other->eof());
        other->close();
        ASSERT_TRUE(pump_until(server, [&] { return encoder->connection_count() == 0; }));
    }
}

TEST_F(HandshakeTest, BannedAddressIsNotAcceptedButExistingConnectionsStay) {
    auto first = complete_peer(peer_id('a'), INADDR_LOOPBACK + 20);
    encoder->ban("127.0.0.21");
    auto second = connect_peer(INADDR_LOOPBACK + 20);
    second->send(handshake(infohash, peer_id('b')));
    ASSERT_TRUE(pump_until(server, [&] { return second->eof(); }));
    EXPECT_EQ(second->received(), "");
    EXPECT_FALSE(first->eof());
    EXPECT_EQ(encoder->how_many_connections(), 1u);
}

TEST_F(HandshakeTest, MaxAllowInLimitsIncomingAndZeroMeansNoLimit) {
    // The limit counts the peer already complete, so the next one is closed before any reply,
    // unlike the drops made at the peer id.
    encoder_settings.max_allow_in = 1;
    auto first = complete_peer(peer_id('a'));
    auto refused = connect_peer();
    refused->send(handshake(infohash, peer_id('b')));
    ASSERT_TRUE(pump_until(server, [&] { return refused->eof(); }));
    EXPECT_EQ(refused->received(), "");

    // Zero lifts the limit rather than refusing everyone: a, c and d make three.
    encoder_settings.max_allow_in = 0;
    auto second = complete_peer(peer_id('c'));
    auto third = complete_peer(peer_id('d'));
    EXPECT_EQ(encoder->how_many_connections(), 3u);
}

// With max_initiate at 3 the seven calls split up: 0, 1 and 2 are dialled, 3, 4 and 5 become
// spares, and 6 finds no room. Each remote has an address of its own, so the rule of one
// connection per address does not interfere.
TEST_F(HandshakeTest, SparesAreKeptWithoutDuplicatesAndDialledNewestFirst) {
    encoder_settings.max_initiate = 3;
    std::vector<std::unique_ptr<RawListener>> remotes;
    // Reads the port from the listener, so remotes[i] must exist before at(i) is called. Host 11 +
    // i matches INADDR_LOOPBACK + 10 + i, as the loopback address itself ends in 1.
    const auto at = [&](int i) { return Dns{"127.0.0." + std::to_string(11 + i), remotes[i]->port()}; };
    for (int i = 0; i < 7; ++i) {
        remotes.push_back(std::make_unique<RawListener>(INADDR_LOOPBACK + 10 + i));
        encoder->start_connection(at(i), std::nullopt);
    }
    encoder->start_connection(at(4), std::nullopt);
    const std::vector<Dns> expected_spares = {at(3), at(4), at(5)};
    EXPECT_EQ(encoder->spares(), expected_spares);

    auto first = test::accept_from(server, *remotes[0]);
    ASSERT_NE(first, nullptr);
    first->close();
    // Closing the first dial frees one slot; the newest spare, 5, takes it and 4 stays undialled.
    // That leaves two spares and three connections again.
    EXPECT_NE(test::accept_from(server, *remotes[5]), nullptr);
    EXPECT_EQ(remotes[4]->accept(), nullptr);
    EXPECT_EQ(encoder->spares().size(), 2u);
    EXPECT_EQ(encoder->connection_count(), 3u);
}

TEST_F(HandshakeTest, CandidateRefusedForItsAddressIsDialledOnceTheAddressIsFree) {
    // Refused before dialling, or dropped at its peer id because another
    // connection from the address got in while it was being set up.
    for (const bool dialled_first : {false, true}) {
        SCOPED_TRACE(dialled_first);
        RawListener remote;
        std::unique_ptr<RawPeer> dialled;
        if (dialled_first) {
            encoder->start_connection({"127.0.0.1", remote.port()}, std::nullopt);
            dialled = test::accept_from(server, remote);
            ASSERT_NE(dialled, nullptr);
        }
        std::unique_ptr<RawPeer> holder;
        if (dialled_first) {
            // The incoming one is half way through its handshake when the dialled one answers.
            holder = connect_peer(INADDR_LOOPBACK);
            const std::string hello = handshake(infohash, peer_id('h'));
            // 48 bytes take the incoming connection past its infohash and into the encoder while
            // its id is still open. It thereby holds the address when the dialled one gives its
            // id.
            holder->send(hello.substr(0, 48));
            settle(server);
            dialled->send(handshake(infohash, peer_id('r')));
            ASSERT_TRUE(pump_until(server, [&] { return dialled->eof(); }));
            holder->send(hello.substr(48));
            ASSERT_TRUE(pump_until(server, [&] { return encoder->how_many_connections() == 1; }));
        } else {
            holder = complete_peer(peer_id('h'), INADDR_LOOPBACK);
            encoder->start_connection({"127.0.0.1", remote.port()}, std::nullopt);
        }
        settle(server);
        // While the address is held, the candidate must be neither dialled nor forgotten.
        EXPECT_EQ(remote.accept(), nullptr);
        EXPECT_EQ(encoder->spares(), (std::vector<Dns>{Dns{"127.0.0.1", remote.port()}}));

        // Losing the holder is what sets off the dial of the spare; nothing calls start_connection
        // again.
        holder->close();
        auto again = test::accept_from(server, remote);
        ASSERT_NE(again, nullptr);
        again->send(handshake(infohash, peer_id('r')));
        ASSERT_TRUE(pump_until(server, [&] { return encoder->how_many_connections() == 1; }));
        EXPECT_EQ(made.back()->id(), peer_id('r'));
        EXPECT_TRUE(encoder->spares().empty());
        again->close();
        ASSERT_TRUE(pump_until(server, [&] { return encoder->connection_count() == 0; }));
    }
}

TEST_F(HandshakeTest, ADialWaitingForItsAnswerDoesNotTurnAwayThePeerCallingUs) {
    // The peer's firewall swallows our dial; the peer heard of us and calls.
    RawListener remote;
    // An unanswered dial reserves the address against further dials, but not against an incoming
    // peer, which can complete first.
    encoder->start_connection({"127.0.0.1", remote.port()}, std::nullopt);
    auto dialled = test::accept_from(server, remote);
    ASSERT_NE(dialled, nullptr);
    auto caller = complete_peer(peer_id('c'), INADDR_LOOPBACK);
    ASSERT_TRUE(pump_until(server, [&] { return encoder->how_many_connections() == 1; }));
    EXPECT_EQ(made.back()->id(), peer_id('c'));
    // The dial answered late is the one that goes.
    dialled->send(handshake(infohash, peer_id('c')));
    ASSERT_TRUE(pump_until(server, [&] { return dialled->eof(); }));
    EXPECT_EQ(encoder->how_many_connections(), 1u);
    EXPECT_FALSE(caller->eof());
}

TEST_F(HandshakeTest, SelfConnectionGivesWayToThePeerSharingOurAddressAndIsNeverDialledAgain) {
    // The tracker lists us first, then a seed on the same host.
    const Dns ourselves{"127.0.0.1", listener.port()};
    RawListener seed;
    encoder->start_connection(ourselves, std::nullopt);
    // The dial to ourselves already uses this address, so the seed is held back and the count
    // stays at one.
    encoder->start_connection({"127.0.0.1", seed.port()}, std::nullopt);
    EXPECT_EQ(encoder->connection_count(), 1u);

    // Both ends of the self-connection run in this one server, so pumping for the seed also
    // carries our handshake to ourselves until it is recognised and closed. Only then is the
    // address free for the seed.
    auto seed_side = test::accept_from(server, seed);
    ASSERT_NE(seed_side, nullptr);
    EXPECT_TRUE(encoder->is_own_address(ourselves));
    EXPECT_TRUE(made.empty());
    seed_side->send(handshake(infohash, peer_id('s')));
    ASSERT_TRUE(pump_until(server, [&] { return encoder->how_many_connections() == 1; }));
    EXPECT_EQ(made.back()->id(), peer_id('s'));

    seed_side->close();
    ASSERT_TRUE(pump_until(server, [&] { return encoder->connection_count() == 0; }));
    // The address is remembered as ours, so a further dial is refused outright. It must not become
    // a spare either, as a spare is dialled once its address is free.
    encoder->start_connection(ourselves, std::nullopt);
    EXPECT_EQ(encoder->connection_count(), 0u);
    EXPECT_TRUE(encoder->spares().empty());
    EXPECT_EQ(listener.pending_connections(), 0u);
}

TEST_F(HandshakeTest, KeepalivesGoOnlyToCompleteConnections) {
    auto complete = complete_peer(peer_id('a'));
    auto halfway = connect_peer();
    halfway->send(handshake(infohash, peer_id('b')).substr(0, 20));
    settle(server);
    // The jump makes the keep-alive due and listen_once runs it. The exact match with four zero
    // bytes, the length prefix of an empty message, shows that one keep-alive was sent and not
    // several.
    clock.advance(120.0);
    server.listen_once(0);
    ASSERT_TRUE(pump_until(server, [&] { return complete->received().size() >= 4; }));
    settle(server);
    EXPECT_EQ(complete->received(), std::string(4, '\0'));
    EXPECT_EQ(halfway->received(), "");
}

TEST_F(HandshakeTest, SecondRegistrationOfAnInfohashFails) {
    // The encoder of the fixture is already registered under this infohash; the text of the
    // failure is compared as well as its type.
    try {
        listener.add_torrent(infohash, *encoder);
        FAIL() << "no failure";
    } catch (const BTFailure& e) {
        EXPECT_STREQ(e.what(), "Can't start two separate instances of the same torrent");
    }
}

TEST_F(HandshakeTest, ReservedPortsStayOpenUntilReleased) {
    const int first = listener.port();
    // Takes a hold on the first port, which keeps it open when open_port moves on to another.
    EXPECT_EQ(listener.get_port(), first);
    // Port 0 lets the system choose a free one.
    listener.open_port(0, server_settings);
    const int second = listener.port();
    ASSERT_NE(second, first);
    EXPECT_TRUE(listener.is_open(first));
    listener.release_port(first);
    EXPECT_FALSE(listener.is_open(first));
    listener.get_port();
    // One get_port is followed by two releases, and the surplus one must not close the current
    // port.
    listener.release_port(second);
    listener.release_port(second);
    EXPECT_TRUE(listener.is_open(second));  // the current port stays whatever its count
    RawPeer peer;
    EXPECT_TRUE(peer.connect_to(second));
}

TEST_F(HandshakeTest, CloseConnectionsIsSilent) {
    auto peer = complete_peer(peer_id('a'));
    encoder->close_connections();
    ASSERT_TRUE(pump_until(server, [&] { return peer->eof(); }));
    // The connection can still be examined through made after closing. A shutdown from our side
    // reports nothing: no disconnected entry in the log and nothing in lost.
    EXPECT_TRUE(made[0]->closed());
    EXPECT_TRUE(lost.empty());
    EXPECT_THAT(calls[made[0].get()].log, ElementsAre());
}

TEST_F(HandshakeTest, PeerClosingSeversOnceAndTellsTheTransferSide) {
    auto peer = complete_peer(peer_id('a'));
    const Connection* c = made[0].get();
    peer->close();
    ASSERT_TRUE(pump_until(server, [&] { return lost.size() == 1; }));
    // Leaves time for a second severing to show up, which would add another entry to the log.
    settle(server);
    EXPECT_THAT(calls[c].log, ElementsAre("disconnected"));
    EXPECT_EQ(lost[0].get(), c);
    // The connection object outlives the severing here, but it must have let go of its upload.
    EXPECT_EQ(c->upload(), nullptr);
    EXPECT_EQ(encoder->how_many_connections(), 0u);
    EXPECT_EQ(encoder->connection_count(), 0u);
}

}  // namespace
}  // namespace qfdl
