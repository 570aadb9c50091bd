#include "engine/transfer/Downloader.h"

#include "engine/common/bttime.h"
#include "engine/common/random.h"
#include "transfer/fakes.h"

#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>

namespace qfdl {
namespace {

using testing::FakeConnection;
using testing::FakeStore;
using testing::transfer_config;

constexpr std::int64_t kBlock = 16384;

Bitfield pieces(std::int64_t n, std::initializer_list<std::int64_t> held) {
    Bitfield b(n);
    for (std::int64_t p : held) b.set(p);
    return b;
}

// A peer id of this client and version.
std::string ours(char c) { return "M9-9-9--" + std::string(12, c); }

Bitfield all_pieces(std::int64_t n) {
    Bitfield b(n);
    for (std::int64_t p = 0; p < n; ++p) b.set(p);
    return b;
}

// One torrent's download side with fake peers; closing a fake connection
// severs it as a real one does: disconnected(), then the state is dropped.
class Swarm {
public:
    Swarm(std::int64_t numpieces, std::int64_t piece_size, std::int64_t total, Config options = transfer_config())
        : config(std::move(options)),
          settings(DownloaderSettings::from(config)),
          store(numpieces, piece_size, total),
          picker(numpieces, PiecePickerSettings::from(config)),
          downloader(settings, my_id, store, picker, numpieces, downmeasure,
                     {.measurefunc = [this](std::int64_t n) { measured += n; },
                      .kickfunc = [this](PeerConnection& c) { kicked.push_back(&c); },
                      .banfunc = [this](const std::string& ip) { banned.push_back(ip); }},
                     scheduler.func()),
          numpieces(numpieces) {}

    SingleDownload& connect(const std::string& ip, std::optional<Bitfield> have = std::nullopt,
                            std::string id = std::string(20, 'p')) {
        Peer& p = peers.emplace_back();
        p.conn = std::make_unique<FakeConnection>(ip, std::move(id));
        p.download = downloader.make_download(*p.conn);
        p.conn->on_close = [&p] {
            p.download->disconnected();
            p.download.reset();
        };
        // A bitfield may get the peer closed at once; callers then leave it alone.
        SingleDownload& d = *p.download;
        if (have) d.got_have_bitfield(std::move(*have));
        return d;
    }
    FakeConnection& conn(const SingleDownload& d) { return static_cast<FakeConnection&>(d.connection); }
    bool open(std::size_t i) const { return peers[i].download != nullptr; }

    // The peer answers its oldest outstanding request.
    bool deliver(SingleDownload& d) { return deliver(d, d.active_requests().front()); }
    bool deliver(SingleDownload& d, Request r) {
        return d.got_piece(r.index, r.begin, std::string(static_cast<std::size_t>(r.length), 'd'));
    }
    std::shared_ptr<BlockSource> guard_of(SingleDownload& d) {
        d.got_unchoke();
        deliver(d);
        return store.sources.back();
    }

    ManualClock clock{1.0};
    testing::FakeScheduler scheduler;
    Config config;
    DownloaderSettings settings;
    std::string my_id = ours('m');
    FakeStore store;
    PiecePicker picker;
    Measure downmeasure{20.0};
    std::int64_t measured = 0;
    std::vector<PeerConnection*> kicked;
    std::vector<std::string> banned;
    Downloader downloader;
    std::int64_t numpieces;

private:
    struct Peer {
        std::unique_ptr<FakeConnection> conn;
        std::unique_ptr<SingleDownload> download;
    };
    std::deque<Peer> peers;
};

class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override { Random::engine().seed(11); }
};

TEST(RequestBacklog, FollowsTheRateAndGrowsSlowlyPastFifty) {
    struct Case {
        double rate;
        std::int64_t backlog;
    };
    // Raw values: 2 + rate * 4 / 16384.
    for (const Case c : {Case{0, 2}, Case{16384, 6}, Case{49 * 4096, 50}, Case{598 * 4096, 50}, Case{698 * 4096, 52}}) {
        EXPECT_EQ(request_backlog(c.rate, kBlock), c.backlog) << "rate " << c.rate;
    }
}

TEST_F(DownloaderTest, OnePieceChoiceFillsUpToTheBacklogAllowance) {
    struct Case {
        std::int64_t fed;  // bytes in the first instant: a rate of fed / 5
        std::int64_t backlog;
        std::size_t in_flight;
    };
    for (const Case c : {Case{0, 2, 2}, Case{5 * kBlock, 6, 22}}) {
        Swarm swarm(2, 32 * kBlock, 64 * kBlock);
        SingleDownload& d = swarm.connect("10.0.0.1", pieces(2, {0}));
        EXPECT_EQ(swarm.conn(d).sent, std::vector<std::string>{"interested"});
        d.measure.update_rate(c.fed);
        d.got_unchoke();
        EXPECT_EQ(d.backlog(), c.backlog);
        EXPECT_EQ(d.active_requests().size(), c.in_flight);
        EXPECT_EQ(swarm.conn(d).count("request 0 "), c.in_flight);
        EXPECT_EQ(swarm.conn(d).sent.back(), FakeConnection::triple("request", 0, (c.in_flight - 1) * kBlock, kBlock));
    }
}

TEST_F(DownloaderTest, BlocksThatWereNotAskedForAreDiscarded) {
    Swarm swarm(1, 4 * kBlock, 4 * kBlock);
    SingleDownload& d = swarm.connect("10.0.0.1", all_pieces(1));
    d.got_unchoke();
    EXPECT_FALSE(swarm.deliver(d, Request{0, 3 * kBlock, kBlock}));
    EXPECT_EQ(swarm.downloader.discarded_bytes(), kBlock);
    const Request first = d.active_requests().front();
    EXPECT_TRUE(swarm.store.do_I_have_requests(0));
    swarm.deliver(d, first);
    EXPECT_FALSE(swarm.deliver(d, first));
    EXPECT_EQ(swarm.downloader.discarded_bytes(), 2 * kBlock);
    EXPECT_EQ(swarm.measured, kBlock);
    EXPECT_EQ(swarm.downmeasure.get_total(), kBlock);
}

TEST_F(DownloaderTest, EndgameDuplicatesRequestsAndCancelsThemOnArrival) {
    Swarm swarm(1, 4 * kBlock, 4 * kBlock);
    SingleDownload& a = swarm.connect("10.0.0.1", all_pieces(1));
    SingleDownload& b = swarm.connect("10.0.0.2", all_pieces(1));
    a.got_unchoke();
    b.got_unchoke();
    ASSERT_TRUE(swarm.store.endgame());
    EXPECT_EQ(a.active_requests().size(), 2u);
    EXPECT_EQ(b.active_requests().size(), 2u);

    swarm.deliver(a);
    // A's freed slot goes to one of B's outstanding blocks.
    ASSERT_EQ(a.active_requests().size(), 2u);
    const Request duplicate = a.active_requests().back();
    EXPECT_NE(std::find(b.active_requests().begin(), b.active_requests().end(), duplicate), b.active_requests().end());

    swarm.deliver(b, duplicate);
    EXPECT_EQ(swarm.conn(a).sent.back(),
              FakeConnection::triple("request", 0, duplicate.begin == 2 * kBlock ? 3 * kBlock : 2 * kBlock, kBlock));
    EXPECT_EQ(swarm.conn(a).count("cancel"), 1u);
    EXPECT_EQ(swarm.conn(a).count(FakeConnection::triple("cancel", 0, duplicate.begin, kBlock)), 1u);

    // Finishing the torrent closes both seeds.
    while (swarm.open(0) && !a.active_requests().empty()) swarm.deliver(a);
    EXPECT_TRUE(swarm.picker.am_I_complete());
    EXPECT_FALSE(swarm.open(0));
    EXPECT_FALSE(swarm.open(1));
    EXPECT_TRUE(swarm.downloader.downloads().empty());
}

TEST_F(DownloaderTest, ChokedRequestsGoToAnUnchokedPeerAtOnce) {
    Swarm swarm(2, 2 * kBlock, 4 * kBlock);
    SingleDownload& a = swarm.connect("10.0.0.1", pieces(2, {0}));
    SingleDownload& b = swarm.connect("10.0.0.2", pieces(2, {0}));
    a.got_unchoke();
    EXPECT_EQ(a.active_requests().size(), 2u);
    // B had nothing else to offer once A took the whole piece.
    EXPECT_EQ(swarm.conn(b).sent, (std::vector<std::string>{"interested", "not interested"}));
    b.got_unchoke();

    a.got_choke();
    EXPECT_TRUE(a.active_requests().empty());
    EXPECT_EQ(swarm.conn(b).sent, (std::vector<std::string>{"interested", "not interested", "interested",
                                                            "request 0 0 16384", "request 0 16384 16384"}));

    // A peer that goes away hands its requests back and its pieces out of the count.
    EXPECT_EQ(swarm.picker.numinterests(0), 2);
    swarm.conn(b).close();
    EXPECT_EQ(swarm.picker.numinterests(0), 1);
    EXPECT_TRUE(swarm.store.do_I_have_requests(0));
    EXPECT_EQ(swarm.downloader.perip().at("10.0.0.2").numconnections, 0);
    EXPECT_EQ(swarm.downloader.perip().at("10.0.0.2").lastdownload, nullptr);
}

TEST_F(DownloaderTest, ChokedPeerBecomesInterestedInBlocksHandedBack) {
    Swarm swarm(2, 2 * kBlock, 4 * kBlock);
    SingleDownload& a = swarm.connect("10.0.0.1", pieces(2, {0}));
    SingleDownload& c = swarm.connect("10.0.0.3", pieces(2, {0}));
    a.got_unchoke();
    EXPECT_FALSE(c.interested());
    a.got_choke();
    EXPECT_TRUE(c.interested());
    EXPECT_EQ(swarm.conn(c).sent.back(), "interested");
    EXPECT_TRUE(c.active_requests().empty());
}

TEST_F(DownloaderTest, HavesDriveInterestRequestsAndThePeerRate) {
    Swarm swarm(3, 2 * kBlock, 5 * kBlock);
    SingleDownload& d = swarm.connect("10.0.0.1");
    d.got_have(2);
    EXPECT_EQ(swarm.conn(d).sent, std::vector<std::string>{"interested"});
    d.got_have(2);
    EXPECT_EQ(swarm.picker.numinterests(2), 1);
    d.got_unchoke();
    EXPECT_EQ(swarm.conn(d).sent.back(), "request 2 0 16384");
    d.got_have(0);
    // The last piece is one block long; the peer's rate counts whole pieces.
    EXPECT_EQ(d.peermeasure.get_total(), kBlock + 2 * kBlock);
    EXPECT_EQ(swarm.conn(d).sent.back(), "request 0 0 16384");
    EXPECT_TRUE(swarm.deliver(d));
    EXPECT_EQ(swarm.conn(d).sent.back(), "request 0 16384 16384");
}

TEST_F(DownloaderTest, FailedPieceIsAskedForAgainAtOnce) {
    Swarm swarm(2, 2 * kBlock, 4 * kBlock);
    swarm.store.flunk.insert(0);
    SingleDownload& a = swarm.connect("10.0.0.1", pieces(2, {0}));
    a.got_unchoke();
    swarm.deliver(a);
    EXPECT_FALSE(swarm.deliver(a));
    EXPECT_FALSE(swarm.store.do_I_have(0));
    EXPECT_EQ(swarm.conn(a).count("request 0 0 16384"), 2u);
    EXPECT_EQ(a.active_requests().size(), 2u);
}

TEST_F(DownloaderTest, SeedsAreClosedOnceTheTorrentIsComplete) {
    Swarm swarm(2, kBlock, 2 * kBlock);
    for (std::int64_t p : {0, 1}) {
        swarm.store.have[static_cast<std::size_t>(p)] = true;
        swarm.picker.complete(p);
    }
    swarm.connect("10.0.0.1", all_pieces(2));
    SingleDownload& partial = swarm.connect("10.0.0.2", pieces(2, {0}));
    swarm.connect("10.0.0.3", pieces(2, {}));
    EXPECT_FALSE(swarm.open(0));
    EXPECT_TRUE(swarm.open(1));
    partial.got_have(1);
    EXPECT_FALSE(swarm.open(1));
    EXPECT_TRUE(swarm.open(2));
    EXPECT_EQ(swarm.downloader.downloads().size(), 1u);
}

TEST_F(DownloaderTest, ThreeBadPiecesBanUnlessGoodPiecesOutweighThem) {
    struct Case {
        std::int64_t numgood;
        bool banned;
    };
    for (const Case c : {Case{89, true}, Case{90, false}}) {
        Swarm swarm(200, kBlock, 200 * kBlock);
        SingleDownload& d = swarm.connect("10.0.0.9", all_pieces(200));
        const auto guard = swarm.guard_of(d);
        for (std::int64_t p = 0; p < c.numgood; ++p) {
            guard->good(p);
            guard->good(p);  // once per contributed block, counted once per piece
        }
        swarm.picker.requested(150);
        guard->bad(140);
        EXPECT_EQ(swarm.kicked, std::vector<PeerConnection*>{&swarm.conn(d)});
        guard->bad(141);
        guard->bad(150, true);
        const auto& stats = swarm.downloader.perip().at("10.0.0.9");
        EXPECT_EQ(stats.numgood, c.numgood);
        EXPECT_EQ(stats.bad.size(), 3u);
        EXPECT_EQ(swarm.banned.size(), c.banned ? 1u : 0u) << c.numgood;
        EXPECT_EQ(swarm.downloader.bad_peers().at("10.0.0.9").banned, c.banned);
        // A banned sender's piece is not bumped; otherwise it leaves the started pieces.
        const auto& started = swarm.picker.started();
        EXPECT_EQ(std::count(started.begin(), started.end(), 150), c.banned ? 1 : 0);
    }
}

TEST_F(DownloaderTest, WithoutRetaliationBadDataIsOnlyCounted) {
    Config config = transfer_config();
    config["retaliate_to_garbled_data"] = 0;
    Swarm swarm(10, kBlock, 10 * kBlock, config);
    SingleDownload& d = swarm.connect("10.0.0.9", all_pieces(10));
    const auto guard = swarm.guard_of(d);
    for (std::int64_t p : {1, 2, 3}) guard->bad(p);
    EXPECT_TRUE(swarm.kicked.empty());
    EXPECT_TRUE(swarm.banned.empty());
    EXPECT_EQ(swarm.downloader.perip().at("10.0.0.9").bad.size(), 3u);
    EXPECT_FALSE(swarm.downloader.bad_peers().at("10.0.0.9").banned);
}

TEST_F(DownloaderTest, RepeatOffenderIsKickedOnItsNewConnection) {
    Swarm swarm(10, kBlock, 10 * kBlock);
    SingleDownload& first = swarm.connect("10.0.0.9", all_pieces(10));
    FakeConnection& first_conn = swarm.conn(first);
    const auto guard = swarm.guard_of(first);
    guard->bad(1);
    first_conn.close();
    SingleDownload& second = swarm.connect("10.0.0.9", pieces(10, {5}));
    guard->bad(2);
    EXPECT_EQ(swarm.kicked, (std::vector<PeerConnection*>{&first_conn, &swarm.conn(second)}));
    EXPECT_TRUE(swarm.banned.empty());
}

// Fed a high rate, one piece choice would burst far past what peers keep
// queued; the cap holds, whatever the peer says it keeps.
TEST_F(DownloaderTest, RequestsOutstandingStayWithinWhatThePeerKeeps) {
    struct Case {
        std::optional<std::int64_t> reqq;
        std::size_t cap;
    };
    for (const Case c : {Case{std::nullopt, 250}, Case{100, 100}, Case{500, 500}, Case{100000, 2000}, Case{0, 1}}) {
        Swarm swarm(1, 3000 * kBlock, 3000 * kBlock);
        SingleDownload& d = swarm.connect("10.0.0.1");
        swarm.conn(d).reqq = c.reqq;
        d.got_have_bitfield(all_pieces(1));
        d.measure.update_rate(1000000000);
        d.got_unchoke();
        EXPECT_EQ(d.active_requests().size(), c.cap);
        swarm.deliver(d);
        EXPECT_EQ(d.active_requests().size(), c.cap);
        EXPECT_EQ(swarm.conn(d).count("request"), c.cap + 1);
    }
}

// A peer 150 ms away that can deliver far more: each round trip about
// doubles what is in flight, up to the cap, in a few round trips.
TEST_F(DownloaderTest, RequestsInFlightFollowTheBandwidthDelayProduct) {
    Swarm swarm(1, 3000 * kBlock, 3000 * kBlock);
    SingleDownload& d = swarm.connect("10.0.0.1", all_pieces(1));
    d.got_unchoke();
    std::vector<std::size_t> in_flight{d.active_requests().size()};
    while (in_flight.back() < 250 && in_flight.size() < 20) {
        swarm.clock.advance(0.15);
        const std::deque<Request> round = d.active_requests();
        for (const Request& r : round) swarm.deliver(d, r);
        in_flight.push_back(d.active_requests().size());
    }
    EXPECT_EQ(in_flight.back(), 250u);
    EXPECT_LE(in_flight.size(), 9u);
    for (std::size_t i = 1; i + 1 < in_flight.size(); ++i) EXPECT_GE(in_flight[i], 2 * in_flight[i - 1]);
    EXPECT_NEAR(d.bandwidth_delay().round_trip(), 0.15, 1e-9);
}

// Our id sorts between the two leeches': ours is the middle share of three.
TEST_F(DownloaderTest, ASeedIsAskedForThisLeechsShareOfTheNewPieces) {
    Swarm swarm(6, kBlock, 6 * kBlock);
    SingleDownload& seed = swarm.connect("10.0.0.1", all_pieces(6), std::string(20, 's'));
    swarm.connect("10.0.0.2", pieces(6, {}), ours('a'));
    swarm.connect("10.0.0.3", std::nullopt, ours('z'));
    // Leeches of another client take no share.
    swarm.connect("10.0.0.4", pieces(6, {}), "-XX0100-" + std::string(12, 'b'));
    seed.got_unchoke();
    EXPECT_EQ(swarm.conn(seed).sent,
              (std::vector<std::string>{"interested", "request 2 0 16384", "request 3 0 16384"}));
}

// We hold piece 1 and the seed sent piece 0's first block; the rest of piece
// 0 is at a leech too, which serves us as told.
TEST_F(DownloaderTest, ASeedLeavesToALeechWhatItServesAsFast) {
    struct Case {
        const char* what;
        bool leech_unchokes;
        std::int64_t leech_rate;  // bytes in the first instant, the seed's being 10 blocks
        bool seed_asked;
    };
    for (const Case c :
         {Case{"serving as fast", true, 10 * kBlock, false}, Case{"serving at half", true, 5 * kBlock, false},
          Case{"serving slower", true, 4 * kBlock, true}, Case{"choking", false, 10 * kBlock, true}}) {
        Swarm swarm(2, 4 * kBlock, 8 * kBlock);
        swarm.store.have[1] = true;
        swarm.picker.complete(1);
        SingleDownload& seed = swarm.connect("10.0.0.1", all_pieces(2), std::string(20, 's'));
        seed.got_unchoke();
        ASSERT_EQ(seed.active_requests().size(), 2u) << c.what;
        swarm.deliver(seed);
        seed.got_choke();  // its requests go back
        SingleDownload& leech = swarm.connect("10.0.0.2", pieces(2, {0}), ours('a'));
        leech.measure.update_rate(c.leech_rate);
        seed.measure.update_rate(10 * kBlock - kBlock);
        swarm.conn(leech).reqq = 1;
        if (c.leech_unchokes) leech.got_unchoke();
        seed.got_unchoke();
        EXPECT_EQ(!seed.active_requests().empty(), c.seed_asked) << c.what;
        EXPECT_TRUE(seed.interested()) << c.what;
    }
}

// The only piece we lack is new and the other leech's to fetch.
TEST_F(DownloaderTest, ASeedIsAskedForAnotherLeechsShareAfterWaitingForIt) {
    Swarm swarm(2, kBlock, 2 * kBlock);
    swarm.store.have[1] = true;
    swarm.picker.complete(1);
    swarm.connect("10.0.0.2", pieces(2, {}), ours('a'));
    SingleDownload& seed = swarm.connect("10.0.0.1", all_pieces(2), std::string(20, 's'));
    seed.got_unchoke();
    EXPECT_TRUE(seed.active_requests().empty());
    EXPECT_TRUE(seed.interested());
    swarm.clock.advance(Downloader::seed_patience - 0.5);
    swarm.scheduler.run_next();
    EXPECT_TRUE(seed.active_requests().empty());
    swarm.clock.advance(0.5);
    swarm.scheduler.run_next();
    EXPECT_EQ(swarm.conn(seed).sent.back(), "request 0 0 16384");
}

TEST_F(DownloaderTest, InTheEndgameASeedDoesNotRepeatWhatALeechServes) {
    for (const bool leech_serves : {true, false}) {
        Swarm swarm(2, kBlock, 2 * kBlock);
        SingleDownload& leech = swarm.connect("10.0.0.2", pieces(2, {0}), ours('a'));
        SingleDownload& seed = swarm.connect("10.0.0.1", all_pieces(2), std::string(20, 's'));
        leech.measure.update_rate(leech_serves ? 10 * kBlock : kBlock);
        seed.measure.update_rate(10 * kBlock);
        leech.got_unchoke();
        seed.got_unchoke();
        ASSERT_TRUE(swarm.store.endgame());
        const std::size_t expected = leech_serves ? 1 : 2;
        EXPECT_EQ(seed.active_requests().size(), expected) << leech_serves;
        EXPECT_EQ(swarm.conn(seed).count("request 0 0 16384"), expected - 1) << leech_serves;
    }
}

// Shares 0-1, 2-3 (ours, complete) and 4-5; piece 1 is at a leech that
// fetches it. What is left lies in the owners' windows or is the other
// helper's: once the seed had to wait for it, it does not wait again.
TEST_F(DownloaderTest, ASeedPastItsPatienceKeepsTakingWhatWasLeft) {
    Swarm swarm(6, kBlock, 6 * kBlock);
    for (std::int64_t p : {2, 3}) {
        swarm.store.have[static_cast<std::size_t>(p)] = true;
        swarm.picker.complete(p);
    }
    SingleDownload& holder = swarm.connect("10.0.0.2", pieces(6, {1}), ours('a'));
    holder.got_unchoke();
    swarm.connect("10.0.0.3", pieces(6, {}), ours('z'));
    SingleDownload& seed = swarm.connect("10.0.0.1", all_pieces(6), std::string(20, 's'));
    seed.got_unchoke();
    EXPECT_TRUE(seed.active_requests().empty());
    swarm.clock.advance(Downloader::seed_patience);
    swarm.scheduler.run_next();
    ASSERT_EQ(seed.active_requests().size(), 2u);
    swarm.deliver(seed);
    EXPECT_EQ(seed.active_requests().size(), 2u);
    EXPECT_EQ(swarm.conn(seed).count("request"), 3u);
}

// Piece 2 of three is done; piece 0 (two blocks) is at a LAN peer that keeps
// one request at a time and has one in flight.
struct LanSwarm {
    LanSwarm() {
        swarm.store.have[2] = true;
        swarm.picker.complete(2);
        swarm.downloader.set_local_peers([](const std::string& ip) { return ip == "192.168.1.5"; });
        swarm.conn(lan).reqq = 1;
        lan.got_unchoke();
    }
    // An internet peer holding `have`, served at 10 blocks a second, the LAN peer at `lan_rate`.
    SingleDownload& internet(Bitfield have, std::int64_t lan_rate) {
        SingleDownload& d = swarm.connect("203.0.113.7", std::move(have), ours('i'));
        lan.measure.update_rate(lan_rate);
        d.measure.update_rate(10 * kBlock);
        d.got_unchoke();
        return d;
    }

    Swarm swarm{3, 2 * kBlock, 6 * kBlock};
    SingleDownload& lan = swarm.connect("192.168.1.5", pieces(3, {0}), ours('l'));
};

// Another peer fetches piece 2 of three; a LAN peer holds `lan_holds`, an
// internet peer (a leech, so no rule for seeds applies) pieces 0 and 1 and
// serves at 10 blocks a second. Nobody has unchoked us yet.
struct LanAndInternet {
    explicit LanAndInternet(std::initializer_list<std::int64_t> lan_holds)
        : lan(connect_lan(lan_holds)), internet(swarm.connect("203.0.113.7", pieces(3, {0, 1}), ours('i'))) {
        internet.measure.update_rate(10 * kBlock);
    }
    SingleDownload& connect_lan(std::initializer_list<std::int64_t> lan_holds) {
        swarm.downloader.set_local_peers([](const std::string& ip) { return ip == "192.168.1.5"; });
        swarm.connect("203.0.113.8", pieces(3, {2}), ours('o')).got_unchoke();
        return swarm.connect("192.168.1.5", pieces(3, lan_holds), ours('l'));
    }

    Swarm swarm{3, kBlock, 3 * kBlock};
    SingleDownload& lan;
    SingleDownload& internet;
};

// The internet peer leaves piece 0 to the LAN peer while that one serves us
// at least half as fast, and takes it on once the LAN peer chokes us.
TEST_F(DownloaderTest, AnInternetPeerLeavesToALanPeerWhatItHoldsWhileItServes) {
    for (const bool internet_has_more : {true, false}) {
        SCOPED_TRACE(internet_has_more);
        LanSwarm cafe;
        ASSERT_EQ(cafe.lan.active_requests().size(), 1u);
        SingleDownload& internet = cafe.internet(internet_has_more ? pieces(3, {0, 1}) : pieces(3, {0}), 5 * kBlock);
        for (const Request& r : internet.active_requests()) EXPECT_EQ(r.index, 1);
        EXPECT_EQ(internet.active_requests().empty(), !internet_has_more);
        EXPECT_TRUE(internet.interested());

        cafe.lan.got_choke();
        if (internet_has_more) {
            cafe.swarm.deliver(internet);  // room for one more request
        } else {
            cafe.swarm.scheduler.run_next();  // the scan asks the idle peer again
        }
        EXPECT_GE(cafe.swarm.conn(internet).count("request 0 "), 1u);
    }
}

// A LAN peer chokes us while we want nothing of it. When it gets a piece we
// want, the internet peer leaves that piece to it while its unchoke is on its
// way (its choke may cross our interest), and takes it once the unchoke is late.
TEST_F(DownloaderTest, AnInternetPeerLeavesANewPieceToALanPeerWhoseUnchokeIsOnItsWay) {
    for (const bool choke_crosses_interest : {false, true}) {
        SCOPED_TRACE(choke_crosses_interest);
        LanAndInternet cafe({});
        auto& [swarm, lan, internet] = cafe;
        if (choke_crosses_interest) lan.got_unchoke();
        swarm.clock.advance(5);
        lan.got_have(0);
        ASSERT_TRUE(lan.interested());
        if (choke_crosses_interest) lan.got_choke();
        internet.got_unchoke();
        EXPECT_EQ(swarm.conn(internet).count("request 0 "), 0u);
        EXPECT_EQ(swarm.conn(internet).count("request 1 "), 1u);

        swarm.clock.advance(Downloader::lan_start_grace);
        swarm.deliver(internet);
        EXPECT_EQ(swarm.conn(internet).count("request 0 "), 1u);
    }
}

// The LAN peer serves on, but the idle internet peer's own rate sinks with it
// idle: past the patience it takes what the LAN peer holds.
TEST_F(DownloaderTest, AnInternetPeerLeftIdleByALanPeerTakesItsPiecesPastThePatience) {
    LanSwarm cafe;
    SingleDownload& internet = cafe.internet(pieces(3, {0}), 5 * kBlock);
    ASSERT_TRUE(internet.active_requests().empty());
    cafe.swarm.clock.advance(Downloader::seed_patience - 0.5);
    cafe.swarm.scheduler.run_next();
    EXPECT_TRUE(internet.active_requests().empty());
    cafe.swarm.clock.advance(0.5);
    cafe.swarm.scheduler.run_next();
    EXPECT_EQ(cafe.swarm.conn(internet).count("request 0 "), 1u);
}

// A LAN peer held back (by its upload cap, say) is not waited for once it
// has owed us its first block past the grace.
TEST_F(DownloaderTest, AnInternetPeerTakesWhatASlowLanPeerHolds) {
    for (const std::int64_t lan_rate : {std::int64_t{0}, 4 * kBlock}) {
        SCOPED_TRACE(lan_rate);
        LanSwarm cafe;
        cafe.swarm.clock.advance(Downloader::lan_start_grace);
        SingleDownload& internet = cafe.internet(pieces(3, {0}), lan_rate);
        EXPECT_EQ(cafe.swarm.conn(internet).count("request 0 "), 1u);
    }
}

// Just asked, a LAN peer's rate says nothing yet: its pieces stay with it.
TEST_F(DownloaderTest, AnInternetPeerLeavesItsPiecesToALanPeerJustAsked) {
    LanSwarm cafe;
    cafe.swarm.clock.advance(Downloader::lan_start_grace / 2);
    SingleDownload& internet = cafe.internet(pieces(3, {0}), 0);
    EXPECT_EQ(cafe.swarm.conn(internet).count("request 0 "), 0u);
}

// In the endgame the internet peer is not asked for blocks a LAN peer that
// serves us holds: their copies would cross the player's line for nothing.
TEST_F(DownloaderTest, InTheEndgameAnInternetPeerDoesNotRepeatWhatALanPeerServes) {
    for (const bool lan_serves : {true, false}) {
        SCOPED_TRACE(lan_serves);
        LanAndInternet cafe({0});
        auto& [swarm, lan, internet] = cafe;
        lan.measure.update_rate(lan_serves ? 10 * kBlock : kBlock);
        lan.got_unchoke();
        swarm.clock.advance(Downloader::lan_start_grace);
        internet.got_unchoke();
        ASSERT_TRUE(swarm.store.endgame());
        EXPECT_EQ(swarm.conn(internet).count("request 0 0 16384"), lan_serves ? 0u : 1u);
        EXPECT_EQ(swarm.conn(internet).count("request 1 0 16384"), 1u);
    }
}

// A peer that unchoked us and then sends nothing: its requests are cancelled
// and go to another peer; its late blocks are dropped, not counted twice.
TEST_F(DownloaderTest, SilentPeersRequestsGoToAnotherPeer) {
    Swarm swarm(2, 2 * kBlock, 4 * kBlock);
    SingleDownload& a = swarm.connect("10.0.0.1", pieces(2, {0}));
    SingleDownload& b = swarm.connect("10.0.0.2", pieces(2, {0}));
    a.got_unchoke();
    b.got_unchoke();
    ASSERT_EQ(a.active_requests().size(), 2u);
    const std::deque<Request> held = a.active_requests();
    EXPECT_EQ(swarm.conn(b).count("request"), 0u);

    swarm.clock.advance(Downloader::max_request_timeout - 1);
    swarm.scheduler.run_next();
    EXPECT_EQ(swarm.conn(a).count("cancel"), 0u);
    swarm.clock.advance(2);
    swarm.scheduler.run_next();
    EXPECT_TRUE(a.stalled());
    EXPECT_TRUE(a.active_requests().empty());
    for (const Request& r : held) {
        EXPECT_EQ(swarm.conn(a).count(FakeConnection::triple("cancel", r.index, r.begin, r.length)), 1u);
        EXPECT_EQ(swarm.conn(b).count(FakeConnection::triple("request", r.index, r.begin, r.length)), 1u);
    }
    EXPECT_EQ(swarm.conn(b).count("request"), 2u);

    // The late block is not stored; the same block from B is, once.
    EXPECT_FALSE(swarm.deliver(a, held[0]));
    EXPECT_FALSE(a.stalled());
    EXPECT_EQ(swarm.downloader.discarded_bytes(), kBlock);
    const std::int64_t before = swarm.measured;
    swarm.deliver(b, held[0]);
    EXPECT_EQ(swarm.measured, before + kBlock);
    EXPECT_EQ(swarm.store.sources.size(), 1u);
}

// A lone peer that dropped requests past its queue: it gets one request at a
// time until a block comes, then a pipeline half as deep as before.
TEST_F(DownloaderTest, PeerThatLetsRequestsTimeOutIsAskedForFewer) {
    Swarm swarm(1, 3000 * kBlock, 3000 * kBlock);
    SingleDownload& d = swarm.connect("10.0.0.1", all_pieces(1));
    d.measure.update_rate(1000000000);
    d.got_unchoke();
    ASSERT_EQ(d.active_requests().size(), 250u);
    for (int i = 0; i < 10; ++i) swarm.deliver(d);
    swarm.clock.advance(Downloader::min_request_timeout + 1);
    swarm.scheduler.run_next();
    EXPECT_TRUE(d.stalled());
    EXPECT_EQ(swarm.conn(d).count("cancel"), 250u);
    EXPECT_EQ(d.request_cap(), 125);
    EXPECT_TRUE(d.active_requests().empty());

    swarm.scheduler.run_next();
    ASSERT_EQ(d.active_requests().size(), 1u);
    // The probe goes unanswered too: nothing new was learnt about the queue.
    swarm.clock.advance(Downloader::max_request_timeout + 1);
    swarm.scheduler.run_next();
    EXPECT_EQ(d.request_cap(), 125);
    swarm.scheduler.run_next();
    ASSERT_EQ(d.active_requests().size(), 1u);
    swarm.deliver(d);
    EXPECT_FALSE(d.stalled());
    EXPECT_EQ(d.active_requests().size(), 125u);
}

// A choked peer holds nothing, and a peer that keeps delivering never times out.
TEST_F(DownloaderTest, OnlyUnchokedPeersThatStopDeliveringTimeOut) {
    Swarm swarm(1, 100 * kBlock, 100 * kBlock);
    SingleDownload& d = swarm.connect("10.0.0.1", all_pieces(1));
    d.got_unchoke();
    for (int i = 0; i < 30; ++i) {
        swarm.clock.advance(Downloader::min_request_timeout - 1);
        swarm.deliver(d);
        swarm.scheduler.run_next();
    }
    EXPECT_FALSE(d.stalled());
    EXPECT_EQ(swarm.conn(d).count("cancel"), 0u);
    d.got_choke();
    swarm.clock.advance(Downloader::max_request_timeout + 1);
    swarm.scheduler.run_next();
    EXPECT_FALSE(d.stalled());
}

}  // namespace
}  // namespace qfdl
