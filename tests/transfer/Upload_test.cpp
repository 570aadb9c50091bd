/*
 * Drives an `Upload` through the messages a peer can send and checks what reaches the connection,
 * the request queue and the byte counters. The fixture wires one `Upload` to fakes, so a test sets
 * the state of the store or connection first, then feeds in requests, cancels and chokes, and
 * reads the result back from the fakes. Requests are judged in two stages: on arrival, by
 * interest, length and choke state, and again when `get_upload_chunk` takes them from the queue
 * and asks the store for the bytes. The last test exercises the `RequestQueue` alone.
 */
#include "engine/transfer/Upload.h"

#include "engine/common/bttime.h"
#include "engine/transfer/Choker.h"
#include "transfer/fakes.h"

#include <gtest/gtest.h>

namespace qfdl {
namespace {

using testing::FakeConnection;
using testing::FakeScheduler;
using testing::FakeStore;
using testing::transfer_config;

// Equal to the max_slice_length handed to each `Upload` here, so a request of kBlock is the
// longest one allowed and kBlock + 1 is already too long.
constexpr std::int64_t kBlock = 16384;

// Members are initialised from top to bottom and the order matters: the choker settings are read
// from `config`, and the choker takes a function that points back into `scheduler`.
class UploadTest : public ::testing::Test {
protected:
    Upload make_upload() {
        return Upload(
            conn, [this](PeerConnection&) { ++queue_calls; }, totalup, totalup2, choker, store, 16384, 20.0);
    }

    ManualClock clock{1.0};
    Config config = transfer_config();
    FakeScheduler scheduler;
    ChokerSettings choker_settings = ChokerSettings::from(config);
    Choker choker{choker_settings, scheduler.func()};
    // Four pieces of 32768 bytes; the total of 131072 leaves the last piece at full length as
    // well.
    FakeStore store{4, 2 * kBlock, 8 * kBlock};
    FakeConnection conn{"10.0.0.1"};
    Measure totalup{20.0};
    Measure totalup2{100.0};
    int queue_calls = 0;
};

// The first `Upload` is built and destroyed while the store is empty and must send nothing.
TEST_F(UploadTest, BitfieldIsTheFirstMessageOnlyWhenSomethingIsHeld) {
    { Upload u = make_upload(); }
    EXPECT_TRUE(conn.sent.empty());
    store.have[1] = true;
    Upload u = make_upload();
    // Bits run from the high end of the byte, so piece 1 of four is 0x80 >> 1 = 0x40.
    EXPECT_EQ(conn.sent, std::vector<std::string>{"bitfield \x40"});
}

TEST_F(UploadTest, RequestsAreCheckedBeforeTheyAreQueued) {
    struct Case {
        bool interested;
        std::int64_t length;
        bool choke_sent;
        bool in_queue;
        bool closed;
        std::size_t buffered;
        int queue_calls;
    };
    // A breach by the peer closes the connection; a request that merely crossed our choke is
    // dropped with the connection left open. The limiter callback fires only if the connection is
    // not already waiting there, so the fourth case buffers the request without a second call.
    const Case cases[] = {
        {false, kBlock, false, false, true, 0, 0},     // not interested
        {true, kBlock + 1, false, false, true, 0, 0},  // longer than max_slice_length
        {true, kBlock, false, false, false, 1, 1},     // served through the rate limiter
        {true, kBlock, false, true, false, 1, 0},      // already waiting in the limiter
        {true, kBlock, true, false, false, 0, 0},      // crossed our choke: dropped
    };
    for (const Case& c : cases) {
        FakeConnection peer("10.0.0.2");
        int calls = 0;
        Upload u(
            peer, [&](PeerConnection&) { ++calls; }, totalup, totalup2, choker, store, 16384, 20.0);
        if (c.interested) u.got_interested();
        // Set by hand because no `unchoke` is called here and the fake starts out choked, which
        // would drop each request.
        peer.choke_sent_ = c.choke_sent;
        peer.queued = c.in_queue;
        u.got_request(0, 0, c.length);
        EXPECT_EQ(peer.closed(), c.closed) << c.length;
        EXPECT_EQ(u.queued_requests(), c.buffered);
        EXPECT_EQ(calls, c.queue_calls);
    }
}

TEST_F(UploadTest, ServesQueuedBlocksInOrderAndCountsThem) {
    store.have[0] = store.have[3] = true;
    Upload u = make_upload();
    u.unchoke(1);
    u.got_interested();
    u.got_request(0, kBlock, kBlock);
    u.got_request(3, 0, 100);
    u.got_request(0, 0, kBlock);
    // Takes back the third request, leaving two to serve.
    u.got_cancel(0, 0, kBlock);
    u.got_cancel(2, 0, kBlock);  // never queued: ignored

    const auto first = u.get_upload_chunk();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->index, 0);
    EXPECT_EQ(first->begin, kBlock);
    EXPECT_EQ(first->block.size(), static_cast<std::size_t>(kBlock));
    const auto second = u.get_upload_chunk();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->index, 3);
    // An empty queue yields nothing and, unlike an unservable request, does not close the
    // connection.
    EXPECT_FALSE(u.get_upload_chunk());
    EXPECT_FALSE(conn.closed());
    // Each of the three counters must hold 16384 + 100 = 16484 bytes; the cancelled block is not
    // counted.
    for (Measure* m : {&u.measure, &totalup, &totalup2}) EXPECT_EQ(m->get_total(), kBlock + 100);
}

TEST_F(UploadTest, UnservableRequestClosesWhenItsTurnComes) {
    store.have[0] = true;
    Upload u = make_upload();
    u.unchoke(1);
    u.got_interested();
    // The length is within the limit, so it is queued. Its end, 16385 + 16384 = 32769, is one byte
    // past the piece, which only the store notices.
    u.got_request(0, kBlock + 1, kBlock);  // runs past the piece's end
    EXPECT_FALSE(conn.closed());
    EXPECT_FALSE(u.get_upload_chunk());
    EXPECT_TRUE(conn.closed());
}

TEST_F(UploadTest, ChokeDropsRequestsOnceItIsOnTheWire) {
    Upload u = make_upload();
    u.unchoke(1);
    u.got_interested();
    conn.hold_choke = true;  // a block is half sent
    u.choke();
    // The choke was asked for but `choke_sent_` is still false, so the peer cannot know of it yet
    // and its request is still accepted.
    u.got_request(0, 0, kBlock);
    EXPECT_EQ(u.queued_requests(), 1u);
    // Plays the connection's part: the flag goes up first, then `sent_choke` tells the upload to
    // empty its queue.
    conn.choke_sent_ = true;
    u.sent_choke();
    EXPECT_EQ(u.queued_requests(), 0u);
    // Already choked, so no second message may go out; the count below stays at 1.
    u.choke();
    EXPECT_EQ(conn.count("choke"), 1u);
    EXPECT_EQ(conn.count("unchoke"), 1u);

    u.unchoke(2);
    u.got_request(1, 0, kBlock);
    // Losing interest empties the queue too, without a choke, and leaves the unchoke time as it
    // was.
    u.got_not_interested();
    EXPECT_EQ(u.queued_requests(), 0u);
    EXPECT_EQ(u.unchoke_time(), 2);
}

TEST_F(UploadTest, RequestQueueIsCappedAndTheOneTooManyCloses) {
    Upload u = make_upload();
    u.unchoke(1);
    u.got_interested();
    // The offsets alternate between 0 and 16384, so equal requests pile up and each takes a place
    // of its own.
    for (std::size_t i = 0; i < Upload::max_queued_requests; ++i) {
        u.got_request(0, static_cast<std::int64_t>(i % 2) * kBlock, kBlock);
    }
    EXPECT_FALSE(conn.closed());
    EXPECT_EQ(u.queued_requests(), Upload::max_queued_requests);
    // One request above the cap closes the connection and is not added, so the queue length stays
    // at the cap.
    u.got_request(1, 0, kBlock);
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(u.queued_requests(), Upload::max_queued_requests);
}

TEST(RequestQueueTest, CancelRemovesOneEqualRequestAndKeepsTheOrder) {
    const Request a{0, 0, kBlock}, b{0, kBlock, kBlock}, c{1, 0, 100};
    struct Case {
        std::vector<Request> pushed;
        std::vector<Request> cancelled;
        std::vector<Request> served;
    };
    // With duplicates the oldest equal entry goes first: cancelling a in a, b, a leaves b, a
    // rather than a, b.
    const Case cases[] = {
        {{a, b, c}, {}, {a, b, c}},
        {{a, b, c}, {b}, {a, c}},
        {{a, b, c}, {a, c}, {b}},
        {{a, b, a}, {a}, {b, a}},     // duplicates: one goes per cancel
        {{a, b, a}, {a, a, a}, {b}},  // the third cancel finds nothing
        {{a}, {c}, {a}},              // never queued: ignored
    };
    for (const Case& k : cases) {
        RequestQueue queue;
        for (const Request& r : k.pushed) queue.push(r);
        for (const Request& r : k.cancelled) queue.cancel(r);
        std::vector<Request> served;
        while (auto r = queue.pop()) served.push_back(*r);
        EXPECT_EQ(served, k.served);
        EXPECT_TRUE(queue.empty());
        // Popped entries leave nothing behind for a late cancel to find.
        EXPECT_FALSE(queue.cancel(a));
    }
}

}  // namespace
}  // namespace qfdl
