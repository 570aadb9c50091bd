/*
 * Runs `fetch_run` against a scripted server in memory and checks which pieces come out, with
 * which digests, and why the run ended. A plan names the files, their spans and the piece lengths;
 * the run asks for one range per file, gathers the body chunks into leased buffers and hands each
 * full piece to a callback along with its SHA-1 digest. Pieces ignore file borders, so the data is
 * laid out to make one piece straddle both files. The later tests cover the buffers themselves:
 * how a lease returns its buffer, and how waiting for one ends on cancellation.
 */
#include "engine/webseed/RangeFetch.h"

#include "platform/sha1.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <thread>

namespace qfdl {
namespace {

using Kind = RangeVerdict::Kind;

// A server holding two files, "http://h/a" (10 bytes) and "http://h/b" (14
// bytes), as one 24-byte torrent of three 8-byte pieces. Answers are scripted
// per request; an empty script answers correctly, in chunks of 3 bytes.
struct FakeServer {
    // Piece 0 is the first 8 bytes of a, piece 1 the last 2 of a plus the first 6 of b, and piece
    // 2 the remaining 8 of b.
    std::map<std::string, std::string> files{{"http://h/a", "0123456789"}, {"http://h/b", "ABCDEFGHIJKLMN"}};
    struct Answer {
        int status;
        http::Headers headers;
        std::string body;
        bool reset = false;  // the connection breaks after the body
    };
    // Used from the front, one per request, whatever URL was asked for. Once it runs out, the
    // correct answers resume.
    std::deque<Answer> script;
    std::vector<std::string> asked;

    http::Response operator()(const http::Request& request, const http::StreamHandlers& handlers) {
        // Range must be the first header of the request.
        const std::string range = request.headers.at(0).second;  // "bytes=A-B"
        asked.push_back(request.url + " " + range);
        Answer answer;
        if (!script.empty()) {
            answer = script.front();
            script.pop_front();
        } else {
            // For "bytes=8-9" the dash is at position 7, so the text from position 6 up to it
            // gives 8 and the rest gives 9. Both ends are inclusive, which makes the length 9 - 8
            // + 1 = 2.
            const auto dash = range.find('-');
            const std::int64_t first = std::stoll(range.substr(6, dash - 6));
            const std::int64_t last = std::stoll(range.substr(dash + 1));
            const std::string& file = files.at(request.url);
            answer = {206,
                      {{"Content-Range", "bytes " + range.substr(6) + "/" + std::to_string(file.size())},
                       {"Content-Length", std::to_string(last - first + 1)}},
                      file.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1))};
        }
        http::Response head{answer.status, "", answer.headers, ""};
        // A handler that returns false ends the transfer here, before any body is delivered.
        if (!handlers.on_head(head)) return head;
        // Chunks of 3 do not divide a piece of 8, so the third chunk of a file read from its start
        // holds the end of one piece and the beginning of the next.
        for (std::size_t at = 0; at < answer.body.size(); at += 3) {
            if (!handlers.on_body(std::string_view(answer.body).substr(at, 3))) return head;
        }
        // Thrown after the body was passed on, so the bytes before the break have already reached
        // the fetcher.
        if (answer.reset) throw http::TransportError("Connection reset by peer");
        return head;
    }
};

// What one run produced; `pieces` and `digests` are filled together, so equal positions belong to
// the same piece.
struct Outcome {
    FetchEnd end;
    std::vector<std::pair<std::int64_t, std::string>> pieces;
    std::vector<std::string> digests;
};

// One buffer hashes each piece alone; four let a piece wait for the next
// and be hashed beside it, where the CPU does that faster.
constexpr std::size_t kBufferCounts[] = {1, 4};

// Plans from `first_piece` to the end of the torrent: starting at piece 1 means offset 8, 16 bytes
// and two piece lengths. With `cancelled` set, the flag is already up when the run begins.
Outcome fetch(FakeServer& server, std::int64_t first_piece = 0, bool cancelled = false, std::size_t buffer_count = 1) {
    FetchPlan plan;
    plan.file_urls = {"http://h/a", "http://h/b"};
    plan.first_piece = first_piece;
    plan.spans = file_spans({10, 14}, first_piece * 8, 24 - first_piece * 8);
    for (std::int64_t p = first_piece; p < 3; ++p) plan.piece_lengths.push_back(8);
    std::atomic<bool> cancel = cancelled;
    Outcome outcome{{Kind::take, {}}, {}, {}};
    const auto buffers = PieceBuffers::create(buffer_count);
    outcome.end = fetch_run(
        plan, [&](const http::Request& r, const http::StreamHandlers& h) { return server(r, h); },
        [&](std::size_t) { return !cancel.load(); }, cancel, *buffers,
        [&](std::int64_t index, PieceBuffers::Lease piece, std::string digest) {
            // Copies the bytes out, because the lease ends with this callback and its buffer is
            // then free for another piece. That is what lets a run of three pieces manage with one
            // buffer.
            outcome.pieces.emplace_back(index, piece.bytes());
            outcome.digests.push_back(std::move(digest));
        });
    return outcome;
}

using Pieces = std::vector<std::pair<std::int64_t, std::string>>;

TEST(RangeFetch, HandsOverWholePiecesAcrossFiles) {
    for (const std::size_t buffer_count : kBufferCounts) {
        SCOPED_TRACE(testing::Message() << buffer_count << " buffers");
        FakeServer server;
        const Outcome all = fetch(server, 0, false, buffer_count);
        EXPECT_EQ(all.end.kind, Kind::take);
        EXPECT_EQ(all.pieces, (Pieces{{0, "01234567"}, {1, "89ABCDEF"}, {2, "GHIJKLMN"}}));
        EXPECT_EQ(all.digests, (std::vector<std::string>{platform::sha1("01234567"), platform::sha1("89ABCDEF"),
                                                         platform::sha1("GHIJKLMN")}));
        // One request per file, not per piece, even though piece 1 needs bytes from both.
        EXPECT_EQ(server.asked, (std::vector<std::string>{"http://h/a bytes=0-9", "http://h/b bytes=0-13"}));

        server.asked.clear();
        const Outcome tail = fetch(server, 1, false, buffer_count);
        EXPECT_EQ(tail.pieces, (Pieces{{1, "89ABCDEF"}, {2, "GHIJKLMN"}}));
        EXPECT_EQ(tail.digests, (std::vector<std::string>{platform::sha1("89ABCDEF"), platform::sha1("GHIJKLMN")}));
        // Piece 1 starts at byte 8 of a, so only the last two bytes of that file are asked for.
        EXPECT_EQ(server.asked, (std::vector<std::string>{"http://h/a bytes=8-9", "http://h/b bytes=0-13"}));
    }
}

TEST(RangeFetch, FailuresEndTheRunKeepingOnlyCompletePieces) {
    using Answer = FakeServer::Answer;
    const http::Headers a_head{{"Content-Range", "bytes 0-9/10"}, {"Content-Length", "10"}};
    const Answer whole_a{206, a_head, "0123456789"};
    // The piece counts follow from the bytes received. Nine bytes of a complete piece 0 and leave
    // one byte over, giving 1. All of a plus 6 bytes of b make 16, giving 2 despite the reset. All
    // of a followed by a 503 leaves 10, giving 1. The redirection loop is scripted with one answer
    // more than the limit, so it is the limit that ends it.
    const struct {
        const char* label;
        std::deque<Answer> script;
        Kind kind;
        std::string text;
        std::size_t pieces;
    } cases[] = {
        {"Range ignored",
         {{200, {}, "0123456789"}},
         Kind::refused,
         "the server does not answer Range requests (HTTP 200)",
         0},
        {"short body", {{206, a_head, "012345678"}}, Kind::retry, "the answer ended after 9 of 10 bytes", 1},
        {"reset mid-body",
         {whole_a, {206, {{"Content-Range", "bytes 0-13/14"}, {"Content-Length", "14"}}, "ABCDEF", true}},
         Kind::retry,
         "Connection reset by peer",
         2},
        {"not found", {{404, {}, ""}}, Kind::gone, "HTTP 404", 0},
        {"unavailable", {whole_a, {503, {}, ""}}, Kind::retry, "HTTP 503", 1},
        {"redirected away from HTTP",
         {{302, {{"Location", "ftp://h/a"}}, ""}},
         Kind::refused,
         "redirected away from HTTP to ftp://h/a",
         0},
        {"redirection loop", std::deque<Answer>(kMaxRedirects + 1, Answer{302, {{"Location", "/a"}}, ""}),
         Kind::refused, "too many redirections", 0},
    };
    for (const std::size_t buffer_count : kBufferCounts) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.label << ", " << buffer_count << " buffers");
            FakeServer server;
            server.script = c.script;
            const Outcome outcome = fetch(server, 0, false, buffer_count);
            EXPECT_EQ(outcome.end.kind, c.kind);
            EXPECT_EQ(outcome.end.text, c.text);
            EXPECT_EQ(outcome.pieces.size(), c.pieces);
            // Whatever ended the run, a piece handed over earlier must be whole and carry the
            // right digest.
            if (!outcome.pieces.empty()) {
                EXPECT_EQ(outcome.pieces[0], (std::pair<std::int64_t, std::string>{0, "01234567"}));
                EXPECT_EQ(outcome.digests[0], platform::sha1("01234567"));
            }
        }
    }
}

TEST(RangeFetch, FollowsRedirectionsAndStopsWhenCancelled) {
    FakeServer server;
    server.files["http://h/mirror/a"] = server.files["http://h/a"];
    server.script = {{301, {{"Location", "/mirror/a"}}, ""}};
    EXPECT_EQ(fetch(server).end.kind, Kind::take);
    // Entry 0 is the redirected request; the one that follows must repeat the same range.
    EXPECT_EQ(server.asked[1], "http://h/mirror/a bytes=0-9");

    FakeServer idle;
    const Outcome cancelled = fetch(idle, 0, true);
    // Cancelling counts as retry, not as a fault of the server.
    EXPECT_EQ(cancelled.end.kind, Kind::retry);
    EXPECT_TRUE(cancelled.pieces.empty());
}

TEST(PieceBuffers, ATakeWaitsForALeaseToEndAndGivesUpWhenCancelled) {
    const auto buffers = PieceBuffers::create(2);
    std::atomic<bool> cancel = false;
    std::optional<PieceBuffers::Lease> first = buffers->take(cancel);
    ASSERT_TRUE(first);
    // Grows the buffer well beyond empty, so that its capacity can identify it when it comes round
    // again.
    first->bytes().assign(1000, 'x');
    const std::size_t capacity = first->bytes().capacity();
    std::optional<PieceBuffers::Lease> second = buffers->take(cancel);
    ASSERT_TRUE(second);

    // Both buffers are leased by now, so the take below has to wait until this thread ends the
    // first lease. Only the thread touches `first` until the join.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first.reset();
    });
    const std::optional<PieceBuffers::Lease> reused = buffers->take(cancel);
    later.join();
    ASSERT_TRUE(reused);
    // A reused buffer comes back empty but keeps its memory, which spares an allocation per piece.
    EXPECT_TRUE(reused->bytes().empty());
    EXPECT_EQ(reused->bytes().capacity(), capacity);

    cancel = true;
    // Both buffers are leased again, so only the flag can end this take, and it returns without a
    // lease.
    EXPECT_FALSE(buffers->take(cancel));
}

TEST(RangeFetch, WaitsForItsBuffersAndEndsWhenCancelledMeanwhile) {
    FakeServer server;
    FetchPlan plan;
    plan.file_urls = {"http://h/a", "http://h/b"};
    plan.spans = file_spans({10, 14}, 0, 24);
    plan.piece_lengths = {8, 8, 8};
    std::atomic<bool> cancel = false;
    const auto buffers = PieceBuffers::create(2);
    std::vector<PieceBuffers::Lease> kept;  // never given back: the third piece has no buffer
    // The delay gives the run time to fill two pieces and start waiting for a third buffer before
    // the flag goes up.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        cancel = true;
    });
    // The progress callback keeps agreeing to go on, so the run can stop early only through
    // `cancel`.
    const FetchEnd end = fetch_run(
        plan, [&](const http::Request& r, const http::StreamHandlers& h) { return server(r, h); },
        [](std::size_t) { return true; }, cancel, *buffers,
        [&](std::int64_t, PieceBuffers::Lease piece, std::string) { kept.push_back(std::move(piece)); });
    // Joined before the checks, because a failed ASSERT leaves the test and a thread still
    // joinable at that point would terminate the program.
    canceller.join();
    EXPECT_EQ(end.kind, Kind::retry);
    EXPECT_EQ(end.text, "cancelled");
    ASSERT_EQ(kept.size(), 2u);
    // The lease is still held, so the piece that straddles both files must be intact after the run
    // has ended.
    EXPECT_EQ(kept[1].bytes(), "89ABCDEF");
}

}  // namespace
}  // namespace qfdl
