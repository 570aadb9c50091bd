/*
 * Exercises the choice of which piece to download next, from a scrambled start through rarest
 * first to the sharing out of pieces among leeches at a seed. Tests drive the picker with
 * got_have(), lost_have(), requested() and complete(), then ask next() or next_new() for a piece
 * that a caller-supplied function accepts. Choosing does not mark a piece as started; requested()
 * does that, so repeated calls see the same state. Several tests also check that the buckets,
 * grouped by copy count, still agree with the per-piece counts.
 */
#include "engine/transfer/PiecePicker.h"

#include "engine/common/random.h"
#include "transfer/fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

namespace qfdl {
namespace {

using testing::transfer_config;

const PiecePicker::HaveFunc everything = [](std::int64_t) { return true; };

// Every incomplete piece sits in the bucket of its count at its recorded
// position; counts of copies add up to the number of pieces.
void expect_consistent(const PiecePicker& picker, std::int64_t numpieces) {
    std::int64_t in_buckets = 0;
    for (std::int64_t k = 0; k < picker.bucket_count(); ++k) {
        for (std::int64_t piece : picker.bucket(k)) {
            EXPECT_EQ(picker.numinterests(piece), k) << "piece " << piece;
            ++in_buckets;
        }
    }
    const auto& cc = picker.crosscount();
    EXPECT_EQ(std::accumulate(cc.begin(), cc.end(), std::int64_t{0}), numpieces);
    std::int64_t incomplete = 0;
    for (std::int64_t piece = 0; piece < numpieces; ++piece) {
        // A complete piece may have a count beyond the last bucket, because haves for it do not
        // create buckets. Without this guard bucket() would be asked for an index that does not
        // exist.
        if (picker.numinterests(piece) < picker.bucket_count()) {
            const auto& b = picker.bucket(picker.numinterests(piece));
            incomplete += std::count(b.begin(), b.end(), piece);
        }
    }
    EXPECT_EQ(in_buckets, incomplete);
}

class PiecePickerTest : public ::testing::Test {
protected:
    // Seeding here, before a test body builds its picker, makes the scrambled order and the tie
    // draws repeatable from run to run.
    void SetUp() override { Random::engine().seed(7); }
    PiecePickerSettings settings = PiecePickerSettings::from(transfer_config());
};

TEST_F(PiecePickerTest, FreshPickerTakesTheScrambledOrderUntilTheCutoff) {
    PiecePicker picker(20, settings);
    // Sorting a copy and comparing it with 0 to 19 proves the scrambled order is a permutation: no
    // piece is missing or repeated.
    std::vector<std::int64_t> sorted = picker.scrambled();
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::int64_t> all(20);
    std::iota(all.begin(), all.end(), 0);
    EXPECT_EQ(sorted, all);

    EXPECT_EQ(picker.next(everything), picker.scrambled()[0]);
    const std::int64_t second = picker.scrambled()[1];
    EXPECT_EQ(picker.next([&](std::int64_t p) { return p == second; }), second);
    // The random tier never falls through to rarest first.
    EXPECT_EQ(picker.next([](std::int64_t) { return false; }), std::nullopt);

    // Four completions are enough to leave the random tier under these settings. No got_have() was
    // called, so the other sixteen pieces all sit in bucket 0.
    for (std::int64_t p = 0; p < 4; ++p) picker.complete(p);
    // Bucket 0 pieces are held by no connected peer and are never chosen.
    EXPECT_EQ(picker.next(everything), std::nullopt);
}

TEST_F(PiecePickerTest, AfterTheCutoffTheRarestPieceComesFirst) {
    PiecePicker picker(10, settings);
    for (std::int64_t p = 0; p < 4; ++p) picker.complete(p);
    // Copies after this loop: one of piece 5, two each of 6 and 7, three of 8. Pieces 4 and 9 stay
    // at zero and cannot be picked.
    for (std::int64_t p : {5, 6, 6, 7, 7, 8, 8, 8}) picker.got_have(p);
    EXPECT_EQ(picker.next(everything), 5);
    const auto two_copies = picker.next([](std::int64_t p) { return p != 5; });
    EXPECT_TRUE(two_copies == 6 || two_copies == 7);
    EXPECT_EQ(picker.next([](std::int64_t p) { return p == 8; }), 8);
    expect_consistent(picker, 10);
}

TEST_F(PiecePickerTest, StartedPiecesComeFirstAndTiesAreDrawnEvenly) {
    PiecePicker picker(10, settings);
    for (std::int64_t p = 0; p < 4; ++p) picker.complete(p);
    picker.got_have(4);  // the rarest piece, not started
    for (int i = 0; i < 3; ++i) {
        picker.got_have(8);
        picker.got_have(9);
    }
    picker.requested(8);
    picker.requested(9);
    std::map<std::int64_t, int> drawn;
    // An even draw gives about 500 each, so the bound of 400 leaves wide room for chance. Exactly
    // two keys also shows that piece 4, though rarer, was never drawn.
    for (int i = 0; i < 1000; ++i) drawn[*picker.next(everything)] += 1;
    EXPECT_EQ(drawn.size(), 2u);
    EXPECT_GT(drawn[8], 400);
    EXPECT_GT(drawn[9], 400);

    // Among started pieces the rarer one wins.
    picker.got_have(9);
    EXPECT_EQ(picker.next(everything), 8);
}

TEST_F(PiecePickerTest, SeedsOnlyFinishPiecesStartedFromSeeds) {
    PiecePicker picker(10, settings);
    for (std::int64_t p = 0; p < 4; ++p) picker.complete(p);
    picker.got_have(5);
    picker.got_have(7);
    picker.got_have(7);
    picker.requested(7);
    // Piece 7 was started, but not from a seed, so it gets no priority here and the rarer piece 5
    // wins. Once it is requested with the seed flag below, it comes first despite its two copies.
    EXPECT_EQ(picker.next(everything, true), 5);
    picker.requested(7, true);
    EXPECT_EQ(picker.next(everything, true), 7);
    EXPECT_EQ(picker.seedstarted(), std::vector<std::int64_t>{7});
}

// Twelve pieces, one seed, three leeches: the shares are 0-3, 4-7 and 8-11.
TEST_F(PiecePickerTest, AtASeedEachLeechTakesNewPiecesFromItsShareThenHelpsFromTheEnds) {
    struct Case {
        const char* what;
        // Picks the share: with 12 pieces and 3 leeches each share is 4 long, so rank 1 owns 4 to
        // 7.
        std::int64_t rank;
        // How many pieces at the front of a share, not counting those a leech already holds,
        // helpers must leave to its owner.
        std::int64_t window;
        std::vector<std::int64_t> complete;     // held here
        std::vector<std::int64_t> leech_holds;  // held by another leech
        std::vector<std::int64_t> started_at_seed;
        std::vector<std::int64_t> refused;        // by the have function
        std::vector<std::int64_t> left_to_owner;  // shares not helped
        std::optional<std::int64_t> expected;
    };
    const std::vector<std::int64_t> own_share{0, 1, 2, 3};
    // The two numbers after each label are rank and window; the lists follow in the order of the
    // fields above.
    const Case cases[] = {
        {"own share from its start", 0, 1, {}, {}, {}, {}, {}, 0},
        {"another rank, another share", 1, 1, {}, {}, {}, {}, {}, 4},
        {"pieces a leech holds are not new", 0, 1, {}, {0, 1}, {}, {}, {}, 2},
        {"refused pieces are passed over", 2, 1, {}, {}, {}, {8}, {}, 9},
        {"a piece started at a seed comes first", 0, 1, {}, {}, {10}, {}, {}, 10},
        // Helping share 4-7 as its first helper of two: pieces 4 and 6, past
        // the owner's window (piece 4), from the end.
        {"helps the next share from its end", 0, 1, own_share, {}, {}, {}, {}, 6},
        // The window covers 5 and 6 (4 is held); 7 is the other helper's.
        {"held pieces do not count in the window", 0, 2, own_share, {4}, {}, {}, {}, 11},
        {"then the share after, its other half", 0, 3, own_share, {}, {}, {}, {}, 11},
        {"nothing left outside the owners' windows", 0, 4, own_share, {}, {}, {}, {}, std::nullopt},
        // Share 4-7 is left to its owner: the first help goes to 8-11, its
        // second half from the end.
        {"a share left to its owner is not helped", 0, 1, own_share, {}, {}, {}, {1}, 11},
    };
    for (const Case& c : cases) {
        PiecePicker picker(12, settings);
        // Every piece now has a count of 1 from the seed alone. A further have from a leech raises
        // it to 2, which is how a piece stops being new.
        for (std::int64_t p = 0; p < 12; ++p) picker.got_have(p);  // the seed
        for (std::int64_t p : c.complete) picker.complete(p);
        for (std::int64_t p : c.leech_holds) picker.got_have(p);
        for (std::int64_t p : c.started_at_seed) picker.requested(p, true);
        // Pieces complete here are turned down along with the refused ones, as a caller that
        // already holds them would do.
        const auto have = [&](std::int64_t p) {
            return std::find(c.refused.begin(), c.refused.end(), p) == c.refused.end() &&
                   std::find(c.complete.begin(), c.complete.end(), p) == c.complete.end();
        };
        EXPECT_EQ(picker.next_new(have, SwarmShare{c.rank, 3, 1, c.window, c.left_to_owner}), c.expected) << c.what;
    }
}

TEST_F(PiecePickerTest, GotAndLostHaveAreSymmetric) {
    const std::int64_t n = 50;
    PiecePicker picker(n, settings);
    // A complete piece is in no bucket, so the loop below also covers haves that change only the
    // counts.
    picker.complete(3);
    for (int i = 0; i < 200; ++i) picker.got_have(Random::engine().between(0, n - 1));
    auto snapshot = [&] {
        // Sets are used because moving a piece out of a bucket and back may change its position
        // there; only membership has to be restored.
        std::vector<std::set<std::int64_t>> buckets;
        for (std::int64_t k = 0; k < picker.bucket_count(); ++k)
            buckets.emplace_back(picker.bucket(k).begin(), picker.bucket(k).end());
        // Buckets are never dropped, so a trailing empty one may appear.
        while (!buckets.empty() && buckets.back().empty()) buckets.pop_back();
        auto cc = picker.crosscount();
        while (!cc.empty() && cc.back() == 0) cc.pop_back();
        std::vector<std::int64_t> counts;
        for (std::int64_t p = 0; p < n; ++p) counts.push_back(picker.numinterests(p));
        return std::make_tuple(buckets, cc, counts);
    };
    const auto before = snapshot();
    for (std::int64_t p = 0; p < n; ++p) {
        picker.got_have(p);
        picker.lost_have(p);
    }
    EXPECT_EQ(snapshot(), before);
    expect_consistent(picker, n);
}

TEST_F(PiecePickerTest, HaveOfACompletePieceMovesOnlyItsCopyCount) {
    PiecePicker picker(4, settings);
    picker.complete(2);
    // This is a copy, not a reference, so the later comparison can detect a change in the bucket.
    const auto bucket0 = picker.bucket(0);
    picker.got_have(2);
    EXPECT_EQ(picker.numinterests(2), 1);
    // Our own copy counts here but not in numinterests(): three pieces have no copy, none has one,
    // and piece 2 has two, ours and the peer's.
    EXPECT_EQ(picker.crosscount(), (std::vector<std::int64_t>{3, 0, 1}));
    EXPECT_EQ(picker.bucket(0), bucket0);
    EXPECT_EQ(picker.bucket_count(), 1);
}

TEST_F(PiecePickerTest, CompletingTheLastPieceMakesItComplete) {
    PiecePicker picker(3, settings);
    picker.got_have(1);
    // Starting piece 0 from a seed gives complete() something to clear, so the checks for empty
    // lists below are not met trivially.
    picker.requested(0, true);
    for (std::int64_t p : {0, 1}) picker.complete(p);
    EXPECT_FALSE(picker.am_I_complete());
    picker.complete(2);
    EXPECT_TRUE(picker.am_I_complete());
    // With our own copy counted, no piece can be left at zero copies once all three are complete.
    EXPECT_EQ(picker.crosscount()[0], 0);
    EXPECT_TRUE(picker.started().empty());
    EXPECT_TRUE(picker.seedstarted().empty());
    expect_consistent(picker, 3);
}

TEST_F(PiecePickerTest, BumpSendsThePieceToTheBackOfItsBucket) {
    PiecePicker picker(30, settings);
    for (std::int64_t p = 0; p < 30; ++p) picker.got_have(p);
    // Index 4 lies well inside the 30-piece bucket, so the bump has to shift other pieces and
    // their recorded positions, not just leave a last entry in place.
    const std::int64_t victim = picker.bucket(1)[4];
    picker.requested(victim, true);
    picker.bump(victim);
    EXPECT_EQ(picker.bucket(1).back(), victim);
    EXPECT_EQ(picker.bucket(1).size(), 30u);
    EXPECT_TRUE(picker.started().empty());
    EXPECT_TRUE(picker.seedstarted().empty());
    // Positions stay right: moving every piece out and back keeps the buckets whole.
    for (std::int64_t p = 0; p < 30; ++p) picker.lost_have(p);
    EXPECT_EQ(picker.bucket(0).size(), 30u);
    expect_consistent(picker, 30);
}

}  // namespace
}  // namespace qfdl
