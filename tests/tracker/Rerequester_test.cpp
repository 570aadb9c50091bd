/*
 * Tests a tracker client by the HTTP requests it sends, the callbacks it makes and the tasks it
 * schedules. The test thread plays the event loop: begin() lets an announce go out to a local
 * stub, and the answer returns from a request thread as a task that waits in a locked queue until
 * deliver() runs it. Time comes from a manually set clock, so intervals and back-off are stepped
 * through without sleeping. An announce that is sent needs its own deliver(), or the next
 * deliver() would run the older answer. One test talks to a real opentracker process instead, and
 * the last one feeds decoded answers straight to check_peers.
 */
#include "engine/net/Rerequester.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <string_view>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/common/bttime.h"
#include "engine/common/text_codes.h"
#include "engine/config/OptionTable.h"
#include "engine/metainfo/bencode.h"
#include "free_port.h"
#include "platform/http.h"
#include "tracker/http_stub.h"

namespace qfdl {
namespace {

using test::HttpStub;
using test::StubReply;
using test::StubRequest;
using Task = Rerequester::Task;

// The explicit length keeps the first 11 bytes as written, and the 9 digits bring the hash to the
// 20 bytes of a SHA-1. The bytes mix characters that must be escaped in a URL with ones that may
// stay.
const std::string infohash = std::string("\x01\xff ab/._-Z~", 11) + "123456789";
// Also 20 bytes long; the trailing percent and plus signs must arrive as %25%2B.
const std::string my_id = "-BT4001-abcdefghij%+";

// Compact peers are 6-byte entries (4 of address, 2 of port, high byte first) joined without
// separators.
std::string compact(std::initializer_list<std::string> peers) {
    std::string out;
    for (const auto& p : peers) out += p;
    return out;
}
// The length is given because the zero bytes inside would otherwise end the string early. The port
// is 0x1a × 256 + 0xe1 = 6656 + 225 = 6881.
const std::string peer1 = std::string("\x0a\x00\x00\x01\x1a\xe1", 6);  // 10.0.0.1:6881
const std::string peer2 = std::string("\xc0\xa8\x01\xfe\x00\x50", 6);  // 192.168.1.254:80

// An answer without "peers" is refused as an invalid peer list, so an empty compact list is filled
// in when the caller gives none.
std::string answer(Dict fields) {
    if (!fields.count("peers")) fields["peers"] = std::string();
    return bencode(Value(std::move(fields)));
}

// Drives one Rerequester as the torrent and the event loop would: the test
// thread is the loop thread, scheduled tasks run only when the test says so,
// and a real HTTP tracker stub answers on 127.0.0.1.
class RerequesterTest : public ::testing::Test {
protected:
    RerequesterTest() { reply_with(StubReply{200, "OK", {}, answer({})}); }

    // The callbacks point into this fixture, so the Rerequester goes first, while the counters,
    // queue and stub still exist.
    ~RerequesterTest() override { rq.reset(); }

    void make() { make(doneflag); }
    // Reads `config` afresh, so options must be changed before this call. It replaces an earlier
    // Rerequester but clears neither counters nor recorded events; tests that loop over cases
    // reset what they compare. An empty `announce` means the stub's own URL.
    void make(const Flag& finished, const std::string& announce = {}) {
        settings = RerequesterSettings::from(config);
        rq = std::make_unique<Rerequester>(
            announce.empty() ? tracker.url("/announce") : announce, settings,
            [this](Task t, double d) { scheduled.emplace_back(std::move(t), d); },
            [this](Task t, double d) {
                // This callback takes answers from request threads, hence the lock, and they must
                // ask for no delay. The scheduling callback above it needs no lock, being used on
                // the test thread only.
                EXPECT_EQ(d, 0);
                std::lock_guard lock(handed_mutex);
                handed.push_back(std::move(t));
                handed_changed.notify_all();
            },
            6881, my_id, infohash, finished,
            Rerequester::Callbacks{
                .howmany = [this] { return connections; },
                .connect = [this](const Rerequester::PeerAddress& a,
                                  const std::optional<std::string>& id) { connected.emplace_back(a, id); },
                .amount_left =
                    [this] {
                        // Counting here relies on the amount left being asked for once per
                        // announce; the tests use the number as their count of requests sent.
                        ++announces;
                        return left;
                    },
                .up = [this] { return uploaded; },
                .down = [this] { return downloaded; },
                .errorfunc = [this](Severity s, const std::string& text) { reports.emplace_back(s, text); },
                .upratefunc = [] { return 0.0; },
                .downratefunc = [] { return 0.0; },
                .ever_got_incoming = [this] { return incoming; },
                .diefunc = [this](Severity s, const std::string& text) { deaths.emplace_back(s, text); },
                .sfunc = [this] { ++successes; }});
    }

    // The stub's handler reads the reply under the same lock when a request arrives, so a new
    // reply must be set before the announce that should receive it.
    void reply_with(StubReply reply) {
        std::lock_guard lock(reply_mutex);
        next_reply = std::move(reply);
    }

    // The next answer a request thread hands over, or an empty task after a bounded wait.
    Task take_handed() {
        // The predicate is tested before sleeping, so an answer handed over earlier is not missed.
        // The 10 seconds are real time, unlike the clock the tests set.
        std::unique_lock lock(handed_mutex);
        if (!handed_changed.wait_for(lock, std::chrono::seconds(10), [this] { return !handed.empty(); })) {
            ADD_FAILURE() << "no answer handed over";
            // The failure is already recorded; a task that does nothing lets deliver() call the
            // result all the same.
            return [] {};
        }
        // The task is moved out under the lock but run by the caller once the lock is released, so
        // request threads can hand over further answers meanwhile.
        Task task = std::move(handed.front());
        handed.pop_front();
        return task;
    }

    // Runs the next handed-over answer as the loop would.
    void deliver() { take_handed()(); }

    // The periodic check as the loop runs it, at clock time `t`.
    void check_at(double t) {
        clock.set(t);
        // The same call opens the session and later does the periodic check, so tests make it
        // directly and leave the queued 60-second task alone.
        rq->begin();
    }

    // The query of the newest request, without the question mark. It is empty if nothing was
    // received, and the whole target if that has no question mark, since npos + 1 wraps to 0.
    std::string last_query() const {
        const auto seen = tracker.requests();
        if (seen.empty()) return {};
        const std::string& target = seen.back().target;
        return target.substr(target.find('?') + 1);
    }

    // Starts at 1000, and check_at() takes absolute times: 1030 is 30 seconds after a first
    // announce made at the start.
    ManualClock clock{1000};
    Config config = defaults_map(get_defaults("btdownloadheadless"));
    RerequesterSettings settings;
    Flag doneflag;
    std::int64_t connections = 0, left = 1000, uploaded = 0, downloaded = 0, announces = 0;
    bool incoming = false;
    int successes = 0;
    std::vector<std::pair<Task, double>> scheduled;
    std::vector<std::pair<Rerequester::PeerAddress, std::optional<std::string>>> connected;
    std::vector<std::pair<Severity, std::string>> reports, deaths;

    // Declared ahead of the stub whose handler uses both, so that they are destroyed after it.
    std::mutex reply_mutex;
    StubReply next_reply;
    HttpStub tracker{[this](const StubRequest&) {
        std::lock_guard lock(reply_mutex);
        return next_reply;
    }};

    // These three are shared with the request threads: the mutex guards the queue, and the
    // condition variable wakes take_handed().
    std::mutex handed_mutex;
    std::condition_variable handed_changed;
    std::deque<Task> handed;
    std::unique_ptr<Rerequester> rq;
};

using Reports = std::vector<std::pair<Severity, std::string>>;

TEST_F(RerequesterTest, FirstAnnounceIsStartedWithTheExactQuery) {
    reply_with({200, "OK", {}, answer({{"peers", compact({peer1, peer2})}})});
    make();
    rq->begin();
    // One task is queued, due in 60 seconds; the request itself leaves without waiting for it.
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].second, 60);
    deliver();

    const auto seen = tracker.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("User-Agent"), "BitTorrent/4.0.1");
    // The whole target is matched, so an added, missing or reordered parameter fails. Only the key
    // changes from run to run. In the hash the space becomes %20 rather than a plus sign and the
    // tilde %7E, while / . _ - stay as they are.
    const std::regex expected(
        "/announce\\?info_hash=%01%FF%20ab/._-Z%7E123456789&peer_id=-BT4001-abcdefghij%25%2B&port=6881"
        "&key=[0-9a-f]{8}&uploaded=0&downloaded=0&left=1000&compact=1&event=started");
    EXPECT_TRUE(std::regex_match(seen[0].target, expected)) << seen[0].target;

    using Connected = decltype(connected);
    // Compact entries carry no peer id, hence the nullopt in each pair.
    EXPECT_EQ(connected, (Connected{{{"10.0.0.1", 6881}, std::nullopt}, {{"192.168.1.254", 80}, std::nullopt}}));
    EXPECT_EQ(successes, 1);
    EXPECT_TRUE(reports.empty());
}

TEST_F(RerequesterTest, LaterAnnouncesEchoMarkersAndStopAskingForPeersWhenConnectedEnough) {
    // With "num peers" at 0 the swarm holds no more peers than were received, so the "last" marker
    // is kept for the next announce. The space in the tracker id checks that it is escaped when
    // echoed.
    reply_with({200, "OK", {}, answer({{"tracker id", "id 1"}, {"last", 7}, {"num peers", 0}})});
    make();
    rq->begin();
    deliver();

    uploaded = 500;
    downloaded = 300;
    left = 200;
    connections = 40;
    check_at(1000 + 1801);  // past the tracker's default interval
    deliver();
    EXPECT_EQ(announces, 2);
    const std::string query = last_query();
    // A regular announce has no event, so the query ends with numwant=0, which 40 connections
    // bring about in place of compact=1.
    EXPECT_EQ(query.substr(query.find("&uploaded=")),
              "&uploaded=500&downloaded=300&left=200&last=7&trackerid=id%201&numwant=0");
}

TEST_F(RerequesterTest, AsksForMorePeersByTheCountOfConnections) {
    struct Case {
        bool incoming;
        std::int64_t connections;
        bool announces;
    };
    // The limit is 7 connections once incoming ones have been seen and 20 before that. One below
    // the limit, 300 seconds are enough for another announce; at the limit nothing is sent.
    const Case cases[] = {{true, 6, true}, {true, 7, false}, {false, 19, true}, {false, 20, false}};
    for (const Case& c : cases) {
        clock.set(1000);
        announces = 0;
        make();
        rq->begin();
        deliver();
        incoming = c.incoming;
        connections = c.connections;
        check_at(1000 + 300);  // rerequest_interval has passed, the tracker's interval has not
        EXPECT_EQ(announces, c.announces ? 2 : 1) << c.incoming << " " << c.connections;
        // Taking the answer leaves the queue empty for the next case. Without an announce there is
        // nothing to take, and waiting would time out as a failure.
        if (c.announces) deliver();
    }
}

TEST_F(RerequesterTest, MinIntervalFromTheTrackerSpacesLaterAnnounces) {
    // The huge "interval" rules out a regular announce, so the second request can only come from
    // the 30-second minimum.
    reply_with({200, "OK", {}, answer({{"min interval", 30}, {"interval", 100000}})});
    make();
    rq->begin();
    deliver();
    EXPECT_EQ(rq->rerequest_interval(), 30);
    // 29.5 seconds are too few and exactly 30 are enough: the limit is inclusive.
    check_at(1029.5);
    EXPECT_EQ(announces, 1);
    check_at(1030);
    EXPECT_EQ(announces, 2);
    deliver();
}

TEST_F(RerequesterTest, WhenEveryPeerHasGoneTheTrackerIsAskedAtItsMinimumInterval) {
    struct Case {
        const char* name;
        std::optional<int> min_interval;
        bool finished;
        std::optional<double> asks_at;  // absent: not before the regular rerequest_interval
    };
    // Times count from the announce at 1000: a minimum of 30 gives 1030, and without one from the
    // tracker 60 seconds apply, giving 1060. A finished download needs no peers, so it asks for no
    // early announce.
    const Case cases[] = {
        {"the tracker's minimum", 30, false, 1030},
        {"no minimum from the tracker", std::nullopt, false, 1060},
        {"download finished", 30, true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dict fields{{"interval", 100000}};
        if (c.min_interval) fields["min interval"] = *c.min_interval;
        reply_with({200, "OK", {}, answer(fields)});
        Flag finished;
        if (c.finished) finished.set();
        clock.set(1000);
        config = defaults_map(get_defaults("btdownloadheadless"));
        announces = 0;
        scheduled.clear();
        connections = 1;
        make(finished);
        rq->begin();
        deliver();
        ASSERT_EQ(announces, 1);
        // Drops the 60-second check queued by begin(), so what is found below comes from
        // peers_gone().
        scheduled.clear();

        clock.set(1010);
        connections = 0;
        rq->peers_gone();
        EXPECT_EQ(announces, 1);
        if (!c.asks_at) {
            EXPECT_TRUE(scheduled.empty());
            // The Rerequester was given a flag that lives only for this round, so it is dropped
            // first.
            rq.reset();
            continue;
        }
        // One wake-up, timed for the moment the tracker allows.
        ASSERT_EQ(scheduled.size(), 1u);
        // The delay is what is left of the minimum, not the whole of it: at 1010 it is 20 seconds
        // for 1030 and 50 for 1060.
        EXPECT_DOUBLE_EQ(1010 + scheduled[0].second, *c.asks_at);
        clock.set(*c.asks_at);
        scheduled[0].first();
        EXPECT_EQ(announces, 2);
        deliver();
        // Only once: an answer without peers falls back to the regular spacing.
        check_at(*c.asks_at + 1);
        EXPECT_EQ(announces, 2);
        rq.reset();
    }
}

TEST_F(RerequesterTest, ReportsEachKindOfBadAnswer) {
    struct Case {
        StubReply reply;
        Reports reports;
    };
    // An empty body is no error to report, yet it backs off like the others. "le" is an empty
    // list, which decodes but is no dictionary, so the message has no detail. Five bytes of peers
    // are not a multiple of 6. An HTTP error is a WARNING, bad data an ERROR.
    const Case cases[] = {
        {{200, "OK", {}, ""}, {}},
        {{200, "OK", {}, "garbage"}, {{Severity::ERROR, "bad data from tracker - not a valid bencoded string"}}},
        {{200, "OK", {}, "le"}, {{Severity::ERROR, "bad data from tracker - "}}},
        {{200, "OK", {}, "d5:peers5:abcdee"}, {{Severity::ERROR, "bad data from tracker - invalid peer list"}}},
        {{404, "Not Found", {}, ""},
         {{Severity::WARNING, "Problem connecting to tracker - HTTP Error 404: Not Found"}}},
    };
    for (const Case& c : cases) {
        reports.clear();
        announces = 0;
        reply_with(c.reply);
        clock.set(1000);
        make();
        rq->begin();
        deliver();
        EXPECT_EQ(reports, c.reports) << c.reply.body;
        // Each one starts the back-off: no retry before 50 seconds.
        check_at(1049);
        EXPECT_EQ(announces, 1);
        check_at(1050);
        EXPECT_EQ(announces, 2);
        // Takes the retry's answer so that it cannot be mistaken for the first answer of the next
        // case.
        deliver();
    }
}

TEST_F(RerequesterTest, WarningMessageIsReportedAndTheAnswerStillUsed) {
    reply_with({200, "OK", {}, answer({{"warning message", "careful"}, {"peers", peer1}})});
    make();
    rq->begin();
    deliver();
    // The tracker's warning is reported with severity ERROR, but the peer is passed on and the
    // announce counts as a success.
    EXPECT_EQ(reports, (Reports{{Severity::ERROR, "warning from tracker - careful"}}));
    EXPECT_EQ(connected.size(), 1u);
    EXPECT_EQ(successes, 1);
}

TEST_F(RerequesterTest, RejectionStopsTheTorrentOnlyWithoutPeers) {
    reply_with({200, "OK", {}, answer({{"failure reason", "not registered"}})});
    for (const std::int64_t peers : {0, 1}) {
        connections = peers;
        reports.clear();
        deaths.clear();
        scheduled.clear();
        make();
        rq->begin();
        deliver();
        // Zero-delay tasks are run so that whatever the rejection leaves to the loop has happened
        // before the checks. The 60-second check stays unrun.
        for (auto& [task, delay] : scheduled)
            if (delay == 0) task();
        if (peers == 0) {
            EXPECT_TRUE(reports.empty());
            EXPECT_EQ(deaths, (Reports{{Severity::CRITICAL,
                                        "Aborting the torrent as it was rejected by the tracker while not connected "
                                        "to any peers. Message from the tracker:     not registered"}}));
        } else {
            EXPECT_EQ(reports, (Reports{{Severity::ERROR, "rejected by tracker - not registered"}}));
            EXPECT_TRUE(deaths.empty());
        }
        // A rejection is not a success, whether or not the torrent goes on.
        EXPECT_EQ(successes, 0);
    }
}

TEST_F(RerequesterTest, BackOffGrowsIsCappedAndResetsOnSuccess) {
    config["max_announce_retry_interval"] = 100;
    reply_with({500, "Internal Server Error", {}, ""});
    make();
    double failed_at = 1000;
    check_at(failed_at);
    deliver();

    // Finds the first half second after the last failure at which a retry
    // leaves, delivers its (failed) answer and returns the delay.
    auto next_retry = [&](double from, double to) {
        // The search starts below the expected delay, so a retry that leaves too early is seen as
        // a smaller result: with 49 to 60, the checks at 49 and 49.5 must send nothing for the
        // result to be 50.
        for (double d = from; d <= to; d += 0.5) {
            const std::int64_t before = announces;
            check_at(failed_at + d);
            if (announces > before) {
                // The new failure happens at the time just checked, and the next delay is measured
                // from there.
                failed_at += d;
                deliver();
                return d;
            }
        }
        ADD_FAILURE() << "no retry between " << from << " and " << to;
        return 0.0;
    };
    EXPECT_EQ(next_retry(49, 60), 50);
    const double second = next_retry(69, 81);
    // The bounds allow growth by a factor of 1.4 to 1.6: 50 × 1.4 = 70 and 50 × 1.6 = 80, with one
    // half-second step to spare.
    EXPECT_GE(second, 70);
    EXPECT_LE(second, 80.5);
    const double third = next_retry(97, 101);  // at least 70 × 1.4, capped
    EXPECT_GE(third, 98);
    EXPECT_LE(third, 100);
    // Once at the configured maximum of 100 seconds, the delay stays there.
    EXPECT_EQ(next_retry(99, 101), 100);

    reply_with({200, "OK", {}, answer({})});
    // This retry is the one that succeeds, still 100 seconds after the last failure; from here
    // `failed_at` holds the time of that success.
    next_retry(99, 101);
    reply_with({500, "Internal Server Error", {}, ""});
    EXPECT_EQ(next_retry(299, 301), 300);  // a regular announce once rerequest_interval has passed
    // The 300-second announce failed again, and the delay is back at 50 rather than 100, so the
    // success did reset it.
    EXPECT_EQ(next_retry(49, 51), 50);
}

TEST_F(RerequesterTest, SessionRunsStartedCompletedStopped) {
    make();
    rq->begin();
    deliver();
    rq->announce_finish();
    deliver();
    rq->announce_stop();
    // Read after the stop has been sent, so the check below shows that the answer to "stopped"
    // sets off no further request.
    const std::int64_t announced = announces;
    deliver();
    EXPECT_EQ(announces, announced);

    const auto seen = tracker.requests();
    ASSERT_EQ(seen.size(), 3u);
    const char* events[] = {"&event=started", "&event=completed", "&event=stopped"};
    // The event is the last parameter here, so comparing the end of the target is enough.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(seen[i].target.ends_with(events[i])) << seen[i].target;
}

TEST_F(RerequesterTest, AnswerArrivingAfterCleanupChangesNothing) {
    make();
    rq->begin();
    deliver();
    // A peer and a failure reason together would leave traces in `connected`, `reports` or
    // `deaths` if this answer were acted on.
    reply_with({200, "OK", {}, answer({{"peers", peer1}, {"failure reason", "x"}})});
    rq->announce_stop();
    // The answer is already queued for the loop when cleanup() is called, and is run only
    // afterwards; this is the order under test.
    Task late = take_handed();
    rq->cleanup();
    const std::size_t tasks = scheduled.size();
    late();
    rq.reset();
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(connected.empty());
    EXPECT_EQ(scheduled.size(), tasks);
    // The one success is that of the "started" announce.
    EXPECT_EQ(successes, 1);
}

TEST_F(RerequesterTest, CompletedWaitsForTheRequestInFlight) {
    for (const bool first_fails : {false, true}) {
        clock.set(1000);
        reply_with(first_fails ? StubReply{503, "Busy", {}, ""} : StubReply{200, "OK", {}, answer({})});
        make();
        rq->begin();
        rq->announce_finish();
        // Taken after announce_finish(), so a "completed" sent too early would already be included
        // and the + 1 below would fail. It is relative because the count is not reset between
        // rounds.
        const std::int64_t before = announces;
        deliver();
        if (first_fails) {
            // A failed first request does not release the waiting "completed" at once; it leaves
            // with the next check. After a success, delivering the answer sends it.
            EXPECT_EQ(announces, before);
            check_at(1060);  // the next check, ahead of the 50-second back-off had it been longer
        }
        EXPECT_EQ(announces, before + 1);
        deliver();
        EXPECT_TRUE(tracker.requests().back().target.ends_with("&event=completed"));
    }
}

TEST_F(RerequesterTest, ChangingPortEndsTheSessionAndStartsANewOne) {
    reply_with({200, "OK", {}, answer({{"tracker id", "t"}})});
    make();
    rq->begin();
    deliver();
    uploaded = 300;
    downloaded = 200;
    rq->change_port("-BT4001-newnewnewnew", 7000);
    deliver();  // the "stopped" answer; its processing opens the new session
    // The answer to the new session's "started".
    deliver();

    const auto seen = tracker.requests();
    ASSERT_EQ(seen.size(), 3u);
    const std::regex key("&key=([0-9a-f]{8})&");
    std::smatch first_key, stop_key, new_key;
    ASSERT_TRUE(std::regex_search(seen[0].target, first_key, key));
    ASSERT_TRUE(std::regex_search(seen[1].target, stop_key, key));
    ASSERT_TRUE(std::regex_search(seen[2].target, new_key, key));
    // The key belongs to a session: "stopped" repeats the old one along with the old peer id and
    // port, and the new session draws another.
    EXPECT_EQ(stop_key[1], first_key[1]);
    EXPECT_NE(new_key[1], first_key[1]);
    EXPECT_NE(seen[1].target.find("peer_id=-BT4001-abcdefghij%25%2B&port=6881&"), std::string::npos);
    EXPECT_NE(seen[1].target.find("&uploaded=300&downloaded=200&"), std::string::npos);
    // The tracker id from the first answer would stand between left and compact, so this also
    // shows that "stopped" does not echo it.
    EXPECT_TRUE(seen[1].target.ends_with("&left=1000&compact=1&event=stopped")) << seen[1].target;
    EXPECT_NE(seen[2].target.find("peer_id=-BT4001-newnewnewnew&port=7000&"), std::string::npos);
    // The callbacks still return 300 and 200, but the new session counts from its own start: 300 -
    // 300 = 0 and 200 - 200 = 0.
    EXPECT_NE(seen[2].target.find("&uploaded=0&downloaded=0&"), std::string::npos);
    EXPECT_TRUE(seen[2].target.ends_with("&event=started")) << seen[2].target;
    EXPECT_EQ(successes, 2);  // not for the old peer id's "stopped"
}

TEST_F(RerequesterTest, WarnsAboutARequestStillInFlightAndWaitsForIt) {
    make();
    rq->begin();
    // The warning begins somewhere after 57.9 seconds and by 58.7, and its text drops the
    // fraction, giving 58.
    check_at(1057.9);
    EXPECT_TRUE(reports.empty());
    check_at(1058.7);
    check_at(1120);
    EXPECT_EQ(reports,
              (Reports{{Severity::WARNING, "Tracker announce still not complete 58 seconds after starting it"},
                       {Severity::WARNING, "Tracker announce still not complete 120 seconds after starting it"}}));
    // Even after 120 seconds no second request is sent while the first is unanswered.
    EXPECT_EQ(announces, 1);
    deliver();
}

TEST_F(RerequesterTest, ClearsTheLastMarkerWhenTheSwarmHasMorePeersThanWeGot) {
    struct Case {
        bool done;
        std::int64_t num_peers, done_peers;
        bool kept;
    };
    // One peer received, none connected: the limit is 1 × 1.2.
    const Case cases[] = {{false, 1, 0, true}, {false, 2, 0, false}, {true, 3, 2, true}, {true, 3, 1, false}};
    // The marker is kept while the peers of use to us stay within 1.2. While downloading that is
    // the full count: 1 is kept, 2 is cleared. When done, the finished peers are taken off first:
    // 3 - 2 = 1 is kept, 3 - 1 = 2 is cleared.
    for (const Case& c : cases) {
        Flag done;
        if (c.done) done.set();
        clock.set(1000);
        reply_with({200,
                    "OK",
                    {},
                    answer({{"last", 9}, {"num peers", c.num_peers}, {"done peers", c.done_peers}, {"peers", peer1}})});
        make(done);
        rq->begin();
        deliver();
        // With no connections, 300 seconds are enough for the second announce, whose query shows
        // whether the marker survived.
        check_at(1000 + 300);
        deliver();
        EXPECT_EQ(last_query().find("&last=9") != std::string::npos, c.kept) << c.num_peers << " " << c.done_peers;
        rq.reset();
    }
}

TEST_F(RerequesterTest, ListPeersKeepTheirOrderAddressTextAndPeerIds) {
    const std::string id(20, 'p');
    reply_with({200,
                "OK",
                {},
                answer({{"peers", List{Dict{{"ip", "tracker.example"}, {"port", 70000}},
                                       Dict{{"ip", "10.1.2.3"}, {"port", 1}, {"peer id", id}}}}})});
    make();
    rq->begin();
    deliver();
    using Connected = decltype(connected);
    // A host name is passed on unresolved and a port above 65535 unchanged; neither is checked at
    // this stage.
    EXPECT_EQ(connected, (Connected{{{"tracker.example", 70000}, std::nullopt}, {{"10.1.2.3", 1}, id}}));
}

TEST_F(RerequesterTest, ReportsOurAddressAndUsesTheTrackerProxy) {
    HttpStub proxy([](const StubRequest&) { return StubReply{200, "OK", {}, answer({})}; });
    // Both options must be set before make(), which turns the configuration into settings.
    config["ip"] = "127.0.0.1";
    config["tracker_proxy"] = "127.0.0.1:" + std::to_string(proxy.port());
    make();
    rq->begin();
    deliver();
    EXPECT_TRUE(tracker.requests().empty());
    ASSERT_EQ(proxy.requests().size(), 1u);
    const std::string target = proxy.requests()[0].target;
    // A request to an HTTP proxy names the full URL as its target instead of just the path, which
    // is how the proxy learns where to send it.
    EXPECT_TRUE(target.starts_with(tracker.url("/announce?info_hash="))) << target;
    EXPECT_TRUE(target.ends_with("&event=started&ip=127.0.0.1")) << target;
}

// opentracker on 127.0.0.1, tracking only `infohash` (and a probe torrent
// no client asks for); stopped and its folder removed on destruction.
class OpenTracker {
public:
    // Only starts the process; it may not be listening yet on return, so callers wait for ready()
    // before announcing.
    explicit OpenTracker(const std::string& tracked) {
        char pattern[] = "/tmp/qfdl-opentracker-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        root_ = pattern;
        chmod(pattern, 0755);  // it drops to user nobody inside its root
        // The probe comes last: once it is accepted, the whole list has been read.
        std::ofstream(root_ / "whitelist.txt") << lowercase_hex(tracked) << "\n"
                                               << lowercase_hex(probe_infohash) << "\n";
        port_ = test::free_port();
        std::ofstream(root_ / "opentracker.conf")
            << "listen.tcp_udp 127.0.0.1:" << port_ << "\naccess.whitelist ./whitelist.txt\n"
            << "tracker.rootdir " << root_.string() << "\ntracker.user nobody\n";
        const std::string conf = (root_ / "opentracker.conf").string();
        const char* argv[] = {"opentracker", "-f", conf.c_str(), nullptr};
        // posix_spawnp returns an error number instead of -1, so anything but 0 is a failure. The
        // cast is needed because its argument type is not const-correct.
        if (posix_spawnp(&pid_, "opentracker", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            throw std::runtime_error("cannot start opentracker");
    }
    ~OpenTracker() {
        // Waiting after the signal reaps the child and makes sure it has exited before its root
        // folder is removed.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        std::filesystem::remove_all(root_);
    }

    // Waits, at most 10 seconds, until the tracker tracks what its whitelist
    // names. It listens before a thread of its own has read the whitelist and
    // rejects every torrent until then.
    bool ready() const {
        http::Request probe;
        probe.url =
            announce() + "?info_hash=" + std::string(probe_infohash) + "&peer_id=probe-peer-000000000&port=1&numwant=0";
        for (int attempt = 0; attempt < 200; ++attempt) {
            try {
                const http::Response answer = http::perform(probe);
                // A tracker sends a rejection with status 200 and the reason in the body, so the
                // status alone does not show that the whitelist is in force.
                if (answer.status == 200 && answer.body.find("failure reason") == std::string::npos) return true;
            } catch (const http::TransportError&) {
                // not listening yet
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string announce() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }

private:
    // Exactly 20 bytes, all of them allowed unescaped in a query, so it goes into the URL as it
    // is.
    static constexpr std::string_view probe_infohash = "probe-torrent-000000";

    std::filesystem::path root_;
    int port_ = 0;
    pid_t pid_ = -1;
};

TEST_F(RerequesterTest, RealTrackerAcceptsOurAnnouncesAndListsUs) {
    if (access("/usr/bin/opentracker", X_OK) != 0) GTEST_SKIP() << "opentracker is not installed";
    OpenTracker real(infohash);
    ASSERT_TRUE(real.ready());
    make(doneflag, real.announce());
    rq->begin();
    deliver();
    // The text after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(reports.empty()) << reports.front().second;
    EXPECT_EQ(successes, 1);
    // The tracker lists every peer it knows, the one asking included.
    using Connected = decltype(connected);
    // The probe announced a different torrent, so it does not appear among these peers.
    EXPECT_EQ(connected, (Connected{{{"127.0.0.1", 6881}, std::nullopt}}));

    rq->announce_stop();
    deliver();
    EXPECT_TRUE(reports.empty()) << reports.front().second;
}

TEST(CheckPeers, AcceptsWellFormedAnswersAndNamesWhatIsWrong) {
    const std::string id20(20, 'i');
    const Value good_entry = Dict{{"ip", "1.2.3.4"}, {"port", 1}};
    // `base` is a copy, so each case changes one key without affecting the others.
    auto with = [](Dict base, const std::string& key, Value v) {
        base[key] = std::move(v);
        return Value(base);
    };
    // Twelve bytes make two compact entries, the smallest change from which is a bad length such
    // as 7.
    const Dict ok{{"peers", std::string(12, 'x')}};
    // No value means that nothing is thrown. This differs from the empty text expected for a list,
    // where an exception is thrown without detail.
    const std::optional<std::string> valid;
    // A text failure reason ends the checks, so the bad "peers" beside it passes, and an unknown
    // key is ignored. Ports and intervals must be positive integers: 0 and text are both refused.
    // A peer id is optional but must be a 20-byte string.
    const std::vector<std::pair<Value, std::optional<std::string>>> cases{
        {Value(ok), valid},
        {Value(Dict{{"peers", List{good_entry, Dict{{"ip", "h"}, {"port", 2}, {"peer id", id20}}}}}), valid},
        {Value(Dict{{"failure reason", "no"}, {"peers", 5}}), valid},
        {with(ok, "complete", "ignored"), valid},
        {Value(List{}), ""},
        {Value(Dict{{"failure reason", 1}}), "non-text failure reason"},
        {with(ok, "warning message", 3), "non-text warning message"},
        {Value(Dict{{"peers", List{Value(5)}}}), "invalid entry in peer list"},
        {Value(Dict{{"peers", List{Dict{{"ip", 1}, {"port", 1}}}}}), "invalid entry in peer list"},
        {Value(Dict{{"peers", List{Dict{{"port", 1}}}}}), "invalid entry in peer list"},
        {Value(Dict{{"peers", List{Dict{{"ip", "h"}, {"port", 0}}}}}), "invalid entry in peer list"},
        {Value(Dict{{"peers", List{Dict{{"ip", "h"}, {"port", "1"}}}}}), "invalid entry in peer list"},
        {Value(Dict{{"peers", List{Dict{{"ip", "h"}, {"port", 1}, {"peer id", std::string(19, 'i')}}}}}),
         "invalid entry in peer list"},
        {Value(Dict{{"peers", List{Dict{{"ip", "h"}, {"port", 1}, {"peer id", 5}}}}}), "invalid entry in peer list"},
        {Value(Dict{}), "invalid peer list"},
        {Value(Dict{{"peers", std::string(7, 'x')}}), "invalid peer list"},
        {Value(Dict{{"peers", Dict{}}}), "invalid peer list"},
        {with(ok, "interval", 0), "invalid announce interval"},
        {with(ok, "interval", "60"), "invalid announce interval"},
        {with(ok, "min interval", -1), "invalid min announce interval"},
        {with(ok, "tracker id", 4), "invalid tracker id"},
        {with(ok, "num peers", -1), "invalid peer count"},
        {with(ok, "done peers", "x"), "invalid seed count"},
        {with(ok, "last", -2), "invalid \"last\" entry"},
    };
    for (const auto& [message, text] : cases) {
        std::optional<std::string> failure;
        try {
            check_peers(message);
        } catch (const BTFailure& e) {
            failure = e.what();
        }
        EXPECT_EQ(failure, text) << bencode(message);
    }
}

}  // namespace
}  // namespace qfdl
