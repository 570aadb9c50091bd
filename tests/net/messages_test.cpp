/*
 * Checks the messages exchanged after the handshake in both directions: what is accepted from a
 * peer and which bytes our sending calls put on the wire. Apart from the keep-alive, a message is
 * a 4-byte length, a type byte and a payload, and the tests build these with msg and u32. Fake
 * uploads and downloads stand behind each connection and their calls are logged, so a test sees
 * both the peer's end and the transfer side. The last tests send a block in slices, during which
 * other messages must wait until the piece message is complete.
 */
#include "peer_fixture.h"

#include <gmock/gmock.h>

namespace qfdl {
namespace {

using test::msg;
using test::pump_until;
using test::RawPeer;
using test::settle;
using test::u32;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class MessagesTest : public test::PeerFixture {
protected:
    void SetUp() override {
        // Set before the base SetUp so that what it builds sees the value. A piece message of 1
        // type byte, 8 bytes of index and offset and 91 of block just fits into 100.
        config["max_message_length"] = 100;
        PeerFixture::SetUp();
    }
};

// The torrent has ten pieces, so a bitfield is two bytes with six spare bits: ff c0 is all ten, 60
// 40 is pieces 1, 2 and 9, and e0 in the second byte sets a spare bit. Sizes in the case names
// count the type byte, so a proper request has 13.
TEST_F(MessagesTest, EveryReceivedMessageIsValidated) {
    struct Case {
        const char* name;
        std::string bytes;
        // A case that closes lists only what is logged before that; the loop adds the final
        // disconnected itself.
        bool closes;
        std::vector<std::string> log;
        std::int64_t requested = 91;  // the longest block we asked this peer for
    };
    const std::string request = u32(1) + u32(0) + u32(16384);
    const std::string block91(91, 'd');
    const Case cases[] = {
        {"keep-alives between messages", u32(0) + msg(2) + u32(0) + msg(3), false, {"interested", "not_interested"}},
        {"choke and unchoke", msg(0) + msg(1), false, {"choke", "unchoke"}},
        {"choke with a payload", msg(0, "x"), true, {}},
        {"interested with a payload", msg(2, "x"), true, {}},
        {"bitfield first", msg(5, "\xff\xc0"), false, {"bitfield 1111111111"}},
        {"bitfield after have: its pieces as haves",
         msg(4, u32(1)) + msg(5, "\x60\x40"),
         false,
         {"have 1", "have 1", "have 2", "have 9"}},
        {"bitfield after interested", msg(2) + msg(5, "\x80\x40"), false, {"interested", "have 0", "have 9"}},
        {"malformed late bitfield", msg(2) + msg(5, "\xff"), true, {"interested"}},
        {"bitfield too short", msg(5, "\xff"), true, {}},
        {"bitfield with a spare bit set", msg(5, "\xff\xe0"), true, {}},
        {"have of the last piece", msg(4, u32(9)), false, {"have 9"}},
        {"have index at the piece count", msg(4, u32(10)), true, {}},
        {"have with payload 6", msg(4, u32(1) + "x"), true, {}},
        {"request", msg(6, request), false, {"request 1 0 16384"}},
        {"cancel", msg(8, request), false, {"cancel 1 0 16384"}},
        {"request of 12 bytes", msg(6, request.substr(0, 11)), true, {}},
        {"cancel of 14 bytes", msg(8, request + "x"), true, {}},
        {"request index at the piece count", msg(6, u32(10) + u32(0) + u32(16384)), true, {}},
        {"piece", msg(7, u32(2) + u32(16) + "abc"), false, {"piece 2 16 3"}},
        {"piece without block bytes", msg(7, u32(2) + u32(16)), true, {}},
        {"piece index at the piece count", msg(7, u32(10) + u32(0) + "abc"), true, {}},
        {"unknown type", msg(9) + msg(2), true, {}},
        {"length exactly the maximum", msg(7, u32(1) + u32(0) + block91), false, {"piece 1 0 91"}},
        {"length one above the maximum", u32(101) + std::string(1, '\x07'), true, {}},
        {"piece as long as we asked for", msg(7, u32(1) + u32(0) + "abc"), false, {"piece 1 0 3"}, 3},
        // Closed at the type byte: no payload is waited for.
        {"piece longer than we asked for", u32(9 + 4) + std::string(1, '\x07'), true, {}, 3},
        {"piece when we asked for nothing", u32(9 + 1) + std::string(1, '\x07'), true, {}, 0},
        {"bitfield longer than the pieces need", u32(1 + 3) + std::string(1, '\x05'), true, {}},
        {"request longer than its fields", u32(14) + std::string(1, '\x06'), true, {}},
        {"have longer than its index", u32(6) + std::string(1, '\x04'), true, {}},
        {"unknown type with a payload", u32(50) + std::string(1, '\x15'), true, {}},
        {"bytes after a fatal message are ignored", msg(4, u32(99)) + msg(2), true, {}},
        {"extension handshake before the bitfield",
         msg(20, std::string(1, '\0') + "d4:reqqi250ee") + msg(5, "\xff\xc0"),
         false,
         {"bitfield 1111111111"}},
        {"extension message never offered is ignored", msg(20, "\x03xyz") + msg(2), false, {"interested"}},
        {"garbled extension handshake is ignored",
         msg(20, std::string(1, '\0') + "d4:reqq") + msg(2),
         false,
         {"interested"}},
    };
    char id = 'a';  // never our own id
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = complete_peer(std::string(20, id++));
        Connection* conn = made.back().get();
        if (c.requested > 0) {
            // The request is for piece 1, yet a block of piece 2 is passed on: at this level only
            // the length of a block is held against what was asked for, not its index or offset.
            conn->send_request(1, 0, c.requested);
        }
        peer->send(c.bytes);
        if (c.closes) {
            ASSERT_TRUE(pump_until(server, [&] { return peer->eof(); }));
        } else {
            // With no close to wait for, the server is just given time to react before the check.
            settle(server);
            EXPECT_FALSE(peer->eof());
        }
        auto expected = c.log;
        if (c.closes) {
            expected.push_back("disconnected");
        }
        EXPECT_THAT(calls[conn].log, ElementsAreArray(expected));
        EXPECT_EQ(conn->closed(), c.closes);
    }
}

// A peer that sets the extension bit gets our extension handshake, with an
// empty "m" and the requests we keep; its own "reqq" is what it keeps.
TEST_F(MessagesTest, ExtensionHandshakeTellsHowManyRequestsAPeerKeeps) {
    struct Case {
        std::string dict;
        // Empty when there is no usable reqq: the dictionary is cut short, is really a list, or
        // holds a zero or a string there. None of these closes the connection.
        std::optional<std::int64_t> request_queue;
    };
    const Case cases[] = {
        {"d4:reqqi500ee", 500},
        {"d1:md11:ut_metadatai3ee4:reqqi2000e1:v4:test", std::nullopt},  // truncated
        {"d1:md11:ut_metadatai3ee4:reqqi2000e1:v4:teste", 2000},
        {"d4:reqqi0ee", std::nullopt},
        {"d4:reqq3:abce", std::nullopt},
        {"li250ee", std::nullopt},
    };
    char id = 'a';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dict);
        auto peer = connect_peer();
        // made keeps the connections of earlier rounds, so the new one is recognised by the count
        // going up by one.
        const std::size_t before = made.size();
        peer->send(test::handshake(infohash, std::string(20, id++), test::kExtensionReserved));
        ASSERT_TRUE(pump_until(server, [&] { return made.size() == before + 1; }));
        // Our extension handshake follows the plain one directly, before the peer has sent its
        // own.
        const std::string expected =
            test::our_handshake(infohash, my_id) + msg(20, std::string(1, '\0') + "d1:mde4:reqqi2000ee");
        ASSERT_TRUE(pump_until(server, [&] { return peer->received().size() >= expected.size(); }));
        EXPECT_EQ(peer->received(), expected);
        EXPECT_EQ(made.back()->request_queue(), std::nullopt);
        // The extension message leaves no log entry, so an interested follows it: once that is
        // logged, the dictionary in front of it has been handled.
        peer->send(msg(20, std::string(1, '\0') + c.dict) + msg(2));
        ASSERT_TRUE(pump_until(server, [&] { return !calls[made.back().get()].log.empty(); }));
        EXPECT_EQ(made.back()->request_queue(), c.request_queue);
        EXPECT_FALSE(made.back()->closed());
    }
}

TEST_F(MessagesTest, SendingOperationsPutTheWireFormOut) {
    auto peer = complete_peer(peer_id('a'));
    Connection& c = *made[0];
    c.send_interested();
    c.send_not_interested();
    c.send_unchoke();
    // choke_sent follows whichever of the two calls came last, and only the choke is reported to
    // the upload, as sent_choke.
    EXPECT_FALSE(c.choke_sent());
    c.send_choke();
    EXPECT_TRUE(c.choke_sent());
    c.send_request(1, 16384, 16384);
    c.send_cancel(1, 16384, 16384);
    c.send_bitfield("\x80\x40");
    c.send_have(7);
    c.send_keepalive();
    // One expected string for all the calls fixes their order too; the keep-alive is a bare length
    // of zero.
    const std::string expected = msg(2) + msg(3) + msg(1) + msg(0) + msg(6, u32(1) + u32(16384) + u32(16384)) +
                                 msg(8, u32(1) + u32(16384) + u32(16384)) + msg(5, "\x80\x40") + msg(4, u32(7)) +
                                 u32(0);
    ASSERT_TRUE(pump_until(server, [&] { return peer->received().size() >= expected.size(); }));
    EXPECT_EQ(peer->received(), expected);
    EXPECT_THAT(calls[&c].log, ElementsAre("sent_choke"));
}

TEST_F(MessagesTest, PieceCompletionAnnouncesHaveToEveryCompleteConnection) {
    auto sender = complete_peer(peer_id('a'));
    auto other = complete_peer(peer_id('b'));
    auto halfway = connect_peer();
    halfway->send(test::handshake(infohash, peer_id('c')).substr(0, 30));
    // Makes the fake download report the piece as complete when its block arrives, which is what
    // sets off the have.
    downloads[made[0].get()]->piece_completes = true;
    made[0]->send_request(4, 0, 5);
    // A request takes 17 bytes. It must have arrived before the buffer is cleared, or it would
    // turn up in front of the have compared below.
    ASSERT_TRUE(pump_until(server, [&] { return sender->received().size() >= 17; }));
    sender->clear();
    sender->send(msg(7, u32(4) + u32(0) + "block"));
    ASSERT_TRUE(pump_until(server, [&] { return sender->received().size() >= 9 && other->received().size() >= 9; }));
    settle(server);
    EXPECT_EQ(sender->received(), msg(4, u32(4)));
    EXPECT_EQ(other->received(), msg(4, u32(4)));
    EXPECT_EQ(halfway->received(), "");
}

// The requests that answer the blocks of one read are held until the read is
// handled; a block uploaded meanwhile still leaves after what was sent before it.
TEST_F(MessagesTest, MessagesSentWhileAReadIsHandledLeaveAfterItInOrder) {
    auto peer = complete_peer(peer_id('a'));
    Connection& c = *made[0];
    c.send_request(4, 0, 5);
    c.send_request(4, 5, 5);
    ASSERT_TRUE(pump_until(server, [&] { return peer->received().size() >= 34; }));
    peer->clear();
    c.send_unchoke();
    uploads[&c]->choked_ = false;
    uploads[&c]->chunks.push_back(UploadChunk{2, 0, "up"});
    int pieces = 0;
    // Runs while the read is being handled. The first call asks for offset 0 and then uploads, the
    // second asks for offset 10. The upload has to push the held request out ahead of itself,
    // though the 15 it returns counts only 13 bytes of piece header and 2 of block.
    downloads[&c]->on_piece = [&] {
        c.send_request(5, 10 * pieces, 10);
        if (++pieces == 1) {
            EXPECT_EQ(c.send_partial(100), 13 + 2);
        }
    };
    // Sent in one go, so that both blocks can arrive in a single read.
    peer->send(msg(7, u32(4) + u32(0) + "block") + msg(7, u32(4) + u32(5) + "block"));
    const std::string expected = msg(1) + msg(6, u32(5) + u32(0) + u32(10)) + msg(7, u32(2) + u32(0) + "up") +
                                 msg(6, u32(5) + u32(10) + u32(10));
    ASSERT_TRUE(pump_until(server, [&] { return peer->received().size() >= expected.size(); }));
    settle(server);
    EXPECT_EQ(peer->received(), expected);
}

// A 16384-byte block framed as 16397 bytes, sent in 1380-byte slices.
class SlicingTest : public MessagesTest {
protected:
    // conn and upload only point at objects kept by the fixture. block is filled when the test
    // object is constructed, so it is ready to be queued here.
    void SetUp() override {
        MessagesTest::SetUp();
        peer = complete_peer(peer_id('a'));
        conn = made[0].get();
        upload = uploads[conn];
        upload->chunks.push_back(UploadChunk{3, 16384, block});
    }
    // The 13 bytes in front of the block are the length (4), the type (1), the index (4) and the
    // offset (4).
    std::string piece_message() const { return msg(7, u32(3) + u32(16384) + block); }

    std::string block = std::string(16384, 'b');
    std::unique_ptr<RawPeer> peer;
    Connection* conn = nullptr;
    test::FakeUpload* upload = nullptr;
};

TEST_F(SlicingTest, ElevenSlicesThenTheRestWithQueuedMessagesInOneWrite) {
    conn->send_unchoke();
    upload->choked_ = false;
    // 11 slices of 1380 make 15180 of the 16397 bytes, so 1217 remain for the call after the loop.
    for (int i = 0; i < 11; ++i) {
        EXPECT_EQ(conn->send_partial(1380), 1380) << "slice " << i;
        if (i == 3) {
            // Bytes written now would land inside the block, so the have has to wait as well as
            // the choke.
            conn->send_have(5);
            upload->choked_ = true;
            conn->send_choke();  // held back until the piece message is complete
        }
    }
    // The upload hears of the choke when it is really sent, not when it is asked for.
    EXPECT_THAT(calls[conn].log, ElementsAre());
    // The last slice has room for the 1217 bytes left, the 9 of the have and the 5 of the choke,
    // 1231 in all.
    EXPECT_EQ(conn->send_partial(1380), 1217 + 9 + 5);
    EXPECT_THAT(calls[conn].log, ElementsAre("sent_choke"));
    EXPECT_TRUE(conn->choke_sent());
    EXPECT_EQ(conn->send_partial(1380), 0);  // nothing more to upload

    const std::string expected = msg(1) + piece_message() + msg(4, u32(5)) + msg(0);
    ASSERT_TRUE(pump_until(server, [&] { return peer->received().size() >= expected.size(); }));
    EXPECT_EQ(peer->received(), expected);
}

TEST_F(SlicingTest, ChokeAndUnchokeWithinOnePieceMessageSendNothing) {
    conn->send_unchoke();
    upload->choked_ = false;
    EXPECT_EQ(conn->send_partial(1380), 1380);
    // The two changes cancel out before the piece message ends. The peer was last told that it is
    // unchoked, so it needs no message and the upload gets no sent_choke.
    upload->choked_ = true;
    conn->send_choke();
    upload->choked_ = false;
    conn->send_unchoke();
    // Asking for more than is left returns just the 15017 bytes that remain.
    EXPECT_EQ(conn->send_partial(20000), 16397 - 1380);
    EXPECT_FALSE(conn->choke_sent());
    EXPECT_THAT(calls[conn].log, ElementsAre());
    const std::string expected = msg(1) + piece_message();
    ASSERT_TRUE(pump_until(server, [&] { return peer->received().size() >= expected.size(); }));
    settle(server);
    EXPECT_EQ(peer->received(), expected);
}

TEST_F(SlicingTest, UnchokeRequestedDuringAPieceFollowsIt) {
    // The piece starts before any unchoke has been sent, so the peer still counts as choked when
    // the unchoke is asked for in the middle of the block.
    EXPECT_EQ(conn->send_partial(100), 100);
    upload->choked_ = false;
    conn->send_unchoke();
    // The remaining 16297 bytes of the piece and the 5 of the held unchoke leave in one call.
    EXPECT_EQ(conn->send_partial(100000), 16397 - 100 + 5);
    EXPECT_FALSE(conn->choke_sent());
    const std::string expected = piece_message() + msg(1);
    ASSERT_TRUE(pump_until(server, [&] { return peer->received().size() >= expected.size(); }));
    EXPECT_EQ(peer->received(), expected);
}

TEST_F(SlicingTest, ClosedConnectionOffersNothing) {
    conn->close();
    EXPECT_EQ(conn->send_partial(1380), 0);
    // The chunk is still queued: a closed connection must not take a block from the upload that it
    // cannot send.
    EXPECT_EQ(upload->chunks.size(), 1u);
}

}  // namespace
}  // namespace qfdl
