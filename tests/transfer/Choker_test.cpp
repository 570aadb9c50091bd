#include "engine/transfer/Choker.h"

#include "engine/common/bttime.h"
#include "engine/common/random.h"
#include "engine/transfer/Downloader.h"
#include "engine/transfer/Upload.h"
#include "transfer/fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

namespace qfdl {
namespace {

using testing::FakeConnection;
using testing::FakeScheduler;
using testing::FakeStore;
using testing::transfer_config;

constexpr std::int64_t kBlock = 16384;
constexpr std::int64_t kPieces = 64;

struct Peer {
    std::unique_ptr<FakeConnection> conn;
    std::unique_ptr<Upload> upload;
    std::unique_ptr<SingleDownload> download;
    bool gone = false;  // the connection was lost; its messages stay on record
};

// A torrent's choker with peers whose upload and download sides are real.
class ChokerTest : public ::testing::Test {
protected:
    void SetUp() override { Random::engine().seed(3); }

    Choker& choker() {
        if (!choker_) choker_.emplace(choker_settings, scheduler.func(), [this] { return seeding; });
        return *choker_;
    }

    // A new peer; `rate` is how fast we download from it.
    Peer& add(bool interested, double rate = 0.0) {
        Peer& p = peers.emplace_back();
        p.conn = std::make_unique<FakeConnection>("10.0.0." + std::to_string(peers.size()));
        p.upload = std::make_unique<Upload>(
            *p.conn, [](PeerConnection&) {}, totalup, totalup2, choker(), store, kBlock, 20.0);
        p.download = downloader.make_download(*p.conn);
        choker().connection_made(*p.conn, *p.upload, *p.download);
        p.download->measure.update_rate(static_cast<std::int64_t>(rate * 5));
        if (interested) p.upload->got_interested();
        return p;
    }
    // The peer has just sent us a block, so it is not snubbing us.
    void delivers(Peer& p) {
        Bitfield all(kPieces);
        for (std::int64_t i = 0; i < kPieces; ++i) all.set(i);
        p.download->got_have_bitfield(std::move(all));
        p.download->got_unchoke();
        const Request r = p.download->active_requests().front();
        p.download->got_piece(r.index, r.begin, std::string(static_cast<std::size_t>(r.length), 'd'));
    }
    void lose(Peer& p) {
        p.gone = true;
        p.download->disconnected();
        choker().connection_lost(*p.conn);
    }
    void round() { scheduler.run_next(); }

    // The peers in the choker's rotating order.
    std::vector<Peer*> in_order() {
        std::vector<Peer*> order;
        for (PeerConnection* c : choker().connections()) {
            order.push_back(
                &*std::find_if(peers.begin(), peers.end(), [c](const Peer& p) { return p.conn.get() == c; }));
        }
        return order;
    }
    std::size_t unchoke_messages() {
        std::size_t n = 0;
        for (const Peer& p : peers) n += p.conn->count("unchoke");
        return n;
    }
    std::size_t unchoked_interested() {
        return static_cast<std::size_t>(std::count_if(peers.begin(), peers.end(), [](const Peer& p) {
            return !p.gone && !p.upload->choked() && p.upload->interested();
        }));
    }

    ManualClock clock{1.0};
    Config config = transfer_config();
    ChokerSettings choker_settings = ChokerSettings::from(config);
    DownloaderSettings downloader_settings = DownloaderSettings::from(config);
    FakeScheduler scheduler;
    bool seeding = false;
    FakeStore store{kPieces, kBlock, kPieces* kBlock};
    PiecePicker picker{kPieces, PiecePickerSettings::from(config)};
    Measure totalup{20.0};
    Measure totalup2{100.0};
    Measure downmeasure{20.0};
    std::string my_id = std::string(20, 'm');
    Downloader downloader{
        downloader_settings,
        my_id,
        store,
        picker,
        kPieces,
        downmeasure,
        {.measurefunc = [](std::int64_t) {}, .kickfunc = [](PeerConnection&) {}, .banfunc = [](const std::string&) {}},
        [](std::function<void()>, double) {}};
    std::optional<Choker> choker_;
    std::deque<Peer> peers;
};

// While downloading: the first `preferred` peers are unchoked; walking the
// order, uninterested peers are unchoked for free until `optimistic`
// interested non-preferred peers have been unchoked; the rest are choked.
void expect_downloading_rechoke(const std::vector<Peer*>& order, const std::vector<const Peer*>& preferred,
                                int optimistic) {
    for (const Peer* p : order) {
        const bool is_preferred = std::find(preferred.begin(), preferred.end(), p) != preferred.end();
        if (is_preferred) {
            EXPECT_FALSE(p->upload->choked()) << p->conn->ip();
        } else if (optimistic > 0) {
            EXPECT_FALSE(p->upload->choked()) << p->conn->ip();
            if (p->upload->interested()) --optimistic;
        } else {
            EXPECT_TRUE(p->upload->choked()) << p->conn->ip();
        }
    }
}

TEST_F(ChokerTest, RoundsComeEveryTenSeconds) {
    choker();
    ASSERT_EQ(scheduler.tasks.size(), 1u);
    EXPECT_EQ(scheduler.tasks[0].second, 10.0);
    round();
    EXPECT_EQ(choker().count(), 1);
    ASSERT_EQ(scheduler.tasks.size(), 1u);
    EXPECT_EQ(scheduler.tasks[0].second, 10.0);
}

TEST_F(ChokerTest, FastestThreeAndOneOptimisticOfSixInterestedPeers) {
    std::vector<const Peer*> fastest;
    for (double rate : {100.0, 500.0, 300.0, 600.0, 200.0, 400.0}) add(true, rate);
    fastest = {&peers[3], &peers[1], &peers[5]};
    add(false);
    add(false);
    round();
    expect_downloading_rechoke(in_order(), fastest, 1);
    EXPECT_EQ(unchoked_interested(), 4u);

    // A choked peer's new interest waits for the round, where the fastest is preferred.
    Peer& late = add(false, 1000.0);
    const std::size_t before = unchoke_messages();
    late.upload->got_interested();
    EXPECT_TRUE(late.upload->choked());
    EXPECT_EQ(unchoke_messages(), before);
    round();
    EXPECT_FALSE(late.upload->choked());

    // Losing an unchoked peer refills its slot at once.
    lose(late);
    EXPECT_EQ(unchoked_interested(), 4u);
}

TEST_F(ChokerTest, APeerThatBecomesInterestedWhileASlotIsUnusedIsUnchokedAtOnce) {
    // Of 4 slots one stays for the optimistic unchoke: up to three candidates
    // are all preferred, so the round would unchoke each of them anyway.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(add(true).upload->choked()) << i;
    EXPECT_TRUE(add(true).upload->choked());

    seeding = true;
    Peer& busy = add(false);
    busy.conn->flushed = false;  // as the seeding round, a slot goes only to an idle socket
    busy.upload->got_interested();
    EXPECT_TRUE(busy.upload->choked());
    EXPECT_FALSE(add(true).upload->choked());  // the fourth slot
    EXPECT_TRUE(add(true).upload->choked());
    EXPECT_EQ(unchoked_interested(), 4u);
    for (const Peer& p : peers) EXPECT_EQ(p.conn->count("choke"), 0u) << p.conn->ip();
}

TEST_F(ChokerTest, WithoutInterestedPeersEveryoneIsUnchoked) {
    for (int i = 0; i < 5; ++i) add(false);
    round();
    for (const Peer& p : peers) EXPECT_FALSE(p.upload->choked());
}

TEST_F(ChokerTest, SnubbingPeersAreNeverPreferred) {
    clock.set(40.0);  // past snub_time for anyone who sent nothing
    Peer& snubbing = add(true, 10000.0);
    for (double rate : {100.0, 200.0, 300.0, 400.0}) delivers(add(true, rate));
    round();
    expect_downloading_rechoke(in_order(), {&peers[4], &peers[3], &peers[2]}, 1);
    EXPECT_TRUE(snubbing.download->is_snubbed());
}

TEST_F(ChokerTest, WithNoPreferredPeerMinUploadsAreUnchokedOptimistically) {
    clock.set(40.0);
    add(false);
    for (int i = 0; i < 5; ++i) add(true, 100.0 * i);
    add(false);
    round();
    expect_downloading_rechoke(in_order(), {}, 2);
    EXPECT_EQ(unchoked_interested(), 2u);
}

TEST_F(ChokerTest, EveryThirdRoundAChokedInterestedPeerMovesToTheFront) {
    for (int i = 0; i < 8; ++i) add(true, 10.0 * i);
    round();
    round();
    const auto before = in_order();
    const auto first_choked =
        *std::find_if(before.begin(), before.end(), [](const Peer* p) { return p->upload->choked(); });
    round();
    EXPECT_EQ(in_order().front(), first_choked);
    EXPECT_FALSE(first_choked->upload->choked());
}

TEST_F(ChokerTest, SeedingRotatesNewPeersInAtAFixedPace) {
    struct Case {
        std::int64_t slots;
        int peers;
        std::vector<std::size_t> new_unchokes;  // per round, from count 1
    };
    const Case cases[] = {{7, 12, {0, 1, 1, 1}}, {4, 8, {0, 1, 0, 1, 1, 0}}};
    for (const Case& c : cases) {
        peers.clear();
        choker_.reset();
        scheduler.tasks.clear();
        choker_settings.max_uploads = c.slots;
        seeding = true;
        for (int i = 0; i < c.peers; ++i) add(true).upload->measure.update_rate((i + 1) * 1000);
        // The first to come took the slots at once.
        EXPECT_EQ(unchoke_messages(), static_cast<std::size_t>(c.slots));
        for (std::size_t r = 0; r < c.new_unchokes.size(); ++r) {
            std::vector<Peer*> unchoked;
            for (Peer& p : peers) {
                if (!p.upload->choked()) unchoked.push_back(&p);
            }
            const std::size_t before = unchoke_messages();
            round();
            EXPECT_EQ(unchoke_messages() - before, c.new_unchokes[r]) << c.slots << " slots, round " << r + 1;
            EXPECT_EQ(unchoked_interested(), static_cast<std::size_t>(c.slots));
            if (r == 1) {
                // Everyone was unchoked before the first round: the slowest gives way.
                Peer* slowest = *std::min_element(unchoked.begin(), unchoked.end(), [](Peer* a, Peer* b) {
                    return a->upload->get_rate() < b->upload->get_rate();
                });
                EXPECT_TRUE(slowest->upload->choked());
            }
        }
    }
}

TEST_F(ChokerTest, SeedingCountsSlotsGrantedBetweenRounds) {
    seeding = true;
    for (int i = 0; i < 8; ++i) add(true);
    round();
    EXPECT_EQ(unchoke_messages(), 4u);
    lose(*std::find_if(peers.begin(), peers.end(), [](const Peer& p) { return !p.upload->choked(); }));
    EXPECT_EQ(unchoke_messages(), 5u);
    round();  // would force one new unchoke, less the one granted since
    EXPECT_EQ(unchoke_messages(), 5u);
}

}  // namespace
}  // namespace qfdl
