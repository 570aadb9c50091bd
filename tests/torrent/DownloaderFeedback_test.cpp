/*
 * Checks the statistics dictionary that a DownloaderFeedback builds from a status source, a set of
 * callbacks and a finish flag. The fixture owns all three inputs, so a test sets their fields,
 * calls make() and reads the result key by key. The source is read anew at each call, which lets a
 * test change it between two calls on one object. That matters for the peer list, whose order
 * depends on the list given before.
 */
#include "engine/torrent/DownloaderFeedback.h"

#include <gtest/gtest.h>

namespace qfdl {
namespace {

// Answers from public fields that a test sets directly, with fixed values for the discarded bytes,
// bad peers and storage counters. Four pieces in total keep the expected fractions to quarters.
class FakeSource : public StatusSource {
public:
    // One entry per connected peer, the number of pieces it still lacks; 0 marks a seed.
    std::vector<std::int64_t> lacking;
    // Indexed by number of copies: entry i is how many pieces exist i times. `{4}` says that all
    // four pieces have no copy.
    std::vector<std::int64_t> cross{4};
    std::int64_t pieces = 4;
    std::int64_t got = 0;
    std::vector<PeerStatus> connections;
    std::vector<FileStatus> file_figures;

    std::vector<std::int64_t> download_pieces_lacking() const override { return lacking; }
    std::vector<std::int64_t> crosscount() const override { return cross; }
    std::int64_t numpieces() const override { return pieces; }
    bool complete() const override { return got == pieces; }
    std::int64_t discarded_bytes() const override { return 77; }
    Value bad_peers() const override { return Dict{{"10.0.0.9", List{1, Dict{}}}}; }
    // The first two counters are reported as one sum, 2 + 3 = 5, under `storage_numcomplete`.
    StorageCounters storage_counters() const override { return {2, 3, 1, 4, 5, 6}; }
    std::vector<PeerStatus> choker_connections() const override { return connections; }
    std::vector<FileStatus> files() const override { return file_figures; }
};

// Leaves the remaining fields at their defaults, which the statistics show as a remote connection,
// `R`.
PeerStatus peer(const std::string& id) {
    PeerStatus p;
    p.id = id;
    p.ip = "127.0.0.1";
    return p;
}

class DownloaderFeedbackTest : public ::testing::Test {
protected:
    FakeSource source;
    Flag finflag;
    // With the default length of 1000, 750 bytes left give a fraction of 1 - 750/1000 = 0.25.
    std::int64_t left = 750;
    std::optional<double> remaining;

    // The callbacks go in by position, and several share a type, so a swap would still compile;
    // the different numbers are there to expose it. The last two read the fixture when called, so
    // `remaining` and `left` may also be changed after make().
    DownloaderFeedback make(std::int64_t file_length = 1000) {
        DownloaderFeedback::Callbacks cb{[] { return 10.5; },
                                         [] { return 11.5; },
                                         [] { return 2048.0; },
                                         [] { return std::int64_t{300}; },
                                         [] { return std::int64_t{400}; },
                                         [this] { return remaining; },
                                         [this] { return left; }};
        return DownloaderFeedback(source, cb, file_length, finflag);
    }
};

TEST_F(DownloaderFeedbackTest, RunningTorrentReportsRatesCountersAndFraction) {
    // One peer lacks nothing and two lack something: one seed and two peers.
    source.lacking = {0, 2, 1};
    remaining = 42.0;
    Dict s = make().get_statistics();

    EXPECT_EQ(s.at("numSeeds"), Value(1));
    EXPECT_EQ(s.at("numPeers"), Value(2));
    EXPECT_EQ(s.at("upRate"), Value(10.5));
    EXPECT_EQ(s.at("upRate2"), Value(11.5));
    EXPECT_EQ(s.at("upTotal"), Value(300));
    EXPECT_EQ(s.at("discarded"), Value(77));
    EXPECT_EQ(s.at("storage_numcomplete"), Value(5));
    EXPECT_EQ(s.at("storage_numflunked"), Value(1));
    EXPECT_EQ(s.at("storage_dirty"), Value(4));
    EXPECT_EQ(s.at("storage_active"), Value(5));
    EXPECT_EQ(s.at("storage_new"), Value(6));
    EXPECT_EQ(s.at("downTotal"), Value(400));
    // The host tells reals from integers: rates, estimate and fraction are reals.
    EXPECT_EQ(s.at("downRate"), Value(2048.0));
    EXPECT_EQ(s.at("timeEst"), Value(42.0));
    EXPECT_EQ(s.at("fractionDone"), Value(0.25));
    EXPECT_EQ(s.count("spew"), 0u);
    EXPECT_EQ(s.count("files_left"), 0u);
}

TEST_F(DownloaderFeedbackTest, NoEstimateMeansNoTimeEstKey) {
    Dict s = make().get_statistics();
    EXPECT_EQ(s.count("timeEst"), 0u);
}

TEST_F(DownloaderFeedbackTest, FinishedTorrentReportsIntegerOneAndZeroRate) {
    // `left` is still 750 and the rate callback still returns 2048, so the flag alone must force
    // the fraction to 1, the rate to 0 and the estimate out.
    finflag.set();
    remaining = 5.0;
    Dict s = make().get_statistics();
    EXPECT_EQ(s.at("fractionDone"), Value(1));
    EXPECT_EQ(s.at("downRate"), Value(0));
    EXPECT_EQ(s.at("downTotal"), Value(400));
    EXPECT_EQ(s.count("timeEst"), 0u);
}

TEST_F(DownloaderFeedbackTest, EmptyTorrentIsDone) {
    // A length of 0 leaves nothing to divide by, so the fraction must not come from the formula,
    // whatever `left` says.
    Dict s = make(0).get_statistics();
    EXPECT_EQ(s.at("fractionDone"), Value(1));
}

struct CopiesCase {
    const char* what;
    std::vector<std::int64_t> cross;
    std::int64_t got;
    std::vector<std::int64_t> lacking;
    std::int64_t copies;
    List copy_list;
};

TEST_F(DownloaderFeedbackTest, DistributedCopies) {
    // The expected copies are the index of the first non-zero entry, less the seeds and less
    // ourselves when complete. For `{0, 0, 1, 3}` that is 2 - 1 = 1. The list then gives the share
    // of pieces with more copies than each further index: 3/4 after the first entry, 0/4 after the
    // next. It holds three values at most, so `{0, 1, 1, 1, 1}` loses its closing 0.0.
    const CopiesCase cases[] = {
        {"nothing known", {4}, 0, {}, 0, List{0.0}},
        {"we are complete, no peers", {0, 4}, 4, {}, 0, List{0.0}},
        {"two partial peers hold every piece", {0, 0, 4}, 0, {2, 2}, 2, List{0.0}},
        {"one seed among partial peers", {0, 0, 1, 3}, 0, {0, 1}, 1, List{0.75, 0.0}},
        {"list stops after three values", {0, 1, 1, 1, 1}, 0, {1}, 1, List{0.75, 0.5, 0.25}},
    };
    for (const CopiesCase& c : cases) {
        SCOPED_TRACE(c.what);
        source.cross = c.cross;
        source.got = c.got;
        source.lacking = c.lacking;
        Dict s = make().get_statistics();
        EXPECT_EQ(s.at("numCopies"), Value(c.copies));
        EXPECT_EQ(s.at("numCopyList"), Value(c.copy_list));
    }
}

TEST_F(DownloaderFeedbackTest, FileFiguresOnRequest) {
    source.file_figures = {{100, true}, {0, false}};
    // The first argument asks for peer records, the second for file figures. The allocated flags
    // come out as integers 1 and 0.
    Dict s = make().get_statistics(false, true);
    EXPECT_EQ(s.at("files_left"), Value(List{100, 0}));
    EXPECT_EQ(s.at("files_allocated"), Value(List{1, 0}));
}

TEST_F(DownloaderFeedbackTest, PeerRecordsCarryBothDirections) {
    PeerStatus p = peer("AAAAAAAAAAAAAAAAAAAA");
    p.locally_initiated = true;
    p.uploaded = 1000;
    p.upload_rate = 99.9;
    p.peer_interested = true;
    p.peer_choked = false;
    p.downloaded = 2000;
    p.download_rate = 15.2;
    p.interested = true;
    p.choked = false;
    p.snubbed = true;
    p.pieces_lacking = 1;
    p.peer_speed = 3.5;
    source.connections = {p, peer("BBBBBBBBBBBBBBBBBBBB")};

    Dict s = make().get_statistics(true);
    const List& spew = s.at("spew").as_list();
    ASSERT_EQ(spew.size(), 2u);
    const Dict& rec = spew[0].as_dict();
    EXPECT_EQ(rec.at("id"), Value("AAAAAAAAAAAAAAAAAAAA"));
    EXPECT_EQ(rec.at("ip"), Value("127.0.0.1"));
    EXPECT_EQ(rec.at("is_optimistic_unchoke"), Value(1));
    EXPECT_EQ(rec.at("initiation"), Value("L"));
    // Total, rate, interested, choked. The rate is cut to an integer, not rounded: 99.9 becomes
    // 99.
    EXPECT_EQ(rec.at("upload"), Value(List{1000, 99, 1, 0}));
    // Same order as for the upload, with the snubbed flag added at the end.
    EXPECT_EQ(rec.at("download"), Value(List{2000, 15, 1, 0, 1}));
    // One of four pieces is lacking: 1 - 1/4.
    EXPECT_EQ(rec.at("completed"), Value(0.75));
    EXPECT_EQ(rec.at("speed"), Value(3.5));
    EXPECT_EQ(spew[1].as_dict().at("initiation"), Value("R"));
    EXPECT_EQ(spew[1].as_dict().at("is_optimistic_unchoke"), Value(0));
    EXPECT_EQ(s.at("bad_peers"), source.bad_peers());
}

std::vector<std::string> ids(const List& spew) {
    std::vector<std::string> out;
    for (const Value& rec : spew) out.push_back(rec.as_dict().at("id").as_string().substr(0, 1));
    return out;
}

TEST_F(DownloaderFeedbackTest, PeerListKeepsItsStartWhileTheChokerReorders) {
    // One object serves all three calls, because the order of each list depends on the one before
    // it; a new object would start from the choker's order.
    DownloaderFeedback feedback = make();
    source.connections = {peer("A"), peer("B"), peer("C")};
    EXPECT_EQ(ids(feedback.collect_spew()), (std::vector<std::string>{"A", "B", "C"}));

    // The choker's list is rotated, not sorted: it starts at `A`, the previous leader, and wraps
    // round to `B` and `C`.
    source.connections = {peer("B"), peer("C"), peer("A")};
    const List rotated = feedback.collect_spew();
    EXPECT_EQ(ids(rotated), (std::vector<std::string>{"A", "B", "C"}));
    // The optimistic unchoke is the choker's first, wherever the list starts.
    EXPECT_EQ(rotated[1].as_dict().at("is_optimistic_unchoke"), Value(1));

    // "A" left: the next of the last list still connected leads.
    source.connections = {peer("C"), peer("D"), peer("B")};
    EXPECT_EQ(ids(feedback.collect_spew()), (std::vector<std::string>{"B", "C", "D"}));
}

}  // namespace
}  // namespace qfdl
