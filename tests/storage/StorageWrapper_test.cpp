/*
 * Runs the piece store against real files in a temporary directory: placement of pieces with and
 * without sparse files, the check at start-up, resuming from a fast-resume table, hashing, and
 * blaming the senders of bad data. WrapperTest holds the torrent, its digests and the open store;
 * `open` stands for a restart of the program, since it replaces the store and leaves the files as
 * they are. Tests request blocks with `hand_out_all`, feed them in through `deliver` or directly,
 * and then compare the statistics, the recorded callbacks and the bytes on disk. Settings such as
 * `sparse_files` and `config` take effect at the next `open`.
 */
#include "engine/storage/StorageWrapper.h"

#include "engine/storage/fastresume.h"
#include "platform/sha1.h"
#include "storage/storage_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <sstream>

namespace qfdl {
namespace {

using test::failure_text;
using test::read_file;
using test::storage_config;
using test::TempDir;
using test::write_file;

const std::string infohash(20, '\x42');

// High byte first, whatever the byte order of the machine.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The marker that opens an unwritten block of `piece` under block size `slice`.
std::string marker(std::int64_t slice, std::int64_t piece) {
    // 51 bytes of text, 20 of infohash and two numbers of 4 make 79 bytes. In a block of 100 that
    // leaves 21, which the tests expect to be filled with 0xFF.
    return "BitTorrent - this part has not been downloaded yet." + infohash + be32(static_cast<std::uint32_t>(slice)) +
           be32(static_cast<std::uint32_t>(piece));
}

// The same seed gives the same bytes on each run, by a generator whose unsigned arithmetic wraps.
// The byte is taken from bit 16 upwards because the low bits of such a generator repeat quickly,
// and pieces with equal bytes would have equal digests.
std::string content_of(std::size_t length, unsigned seed) {
    std::string data(length, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (auto& c : data) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return data;
}

// Stands in for a peer and keeps the verdicts on it. `good` is called per block, so a piece of
// three blocks adds its index three times; `bad` also records whether the sender was to be bumped.
class RecordingSource : public BlockSource {
public:
    void good(std::int64_t index) override { goods.push_back(index); }
    void bad(std::int64_t index, bool bump) override { bads.emplace_back(index, bump); }

    std::vector<std::int64_t> goods;
    std::vector<std::pair<std::int64_t, bool>> bads;
};

using Bads = std::vector<std::pair<std::int64_t, bool>>;

class WrapperTest : public ::testing::Test {
protected:
    // A one-file torrent over `data` in pieces of `size` bytes.
    void torrent(std::string data, std::int64_t size, std::int64_t slice = 100) {
        content = std::move(data);
        piece_size = size;
        config = storage_config(slice);
        // Tests call this repeatedly for new content, and digests left over would give the store
        // too many pieces.
        hashes.clear();
        // The number of digests so far is the index of the next piece, so piece 0 is hashed while
        // the list is still empty.
        for (std::size_t pos = 0; pos < content.size(); pos += static_cast<std::size_t>(size))
            hashes.push_back(platform::sha1(piece(static_cast<std::int64_t>(hashes.size()))));
    }
    // substr stops at the end of the content, which gives the last piece its shorter length: of
    // 2350 bytes in pieces of 300, piece 7 starts at 2100 and has 250.
    std::string piece(std::int64_t index) const {
        return content.substr(static_cast<std::size_t>(index * piece_size), static_cast<std::size_t>(piece_size));
    }
    std::string path() const { return dir / "data"; }

    StorageWrapper& open(std::istream* resumefile = nullptr) {
        // The wrapper works on the storage by reference and has to go first. The old storage is
        // closed explicitly because the assignment below builds the new one before it destroys the
        // old. References returned by an earlier call are dead from here on.
        wrapper.reset();
        if (storage) storage->close();
        storage = std::make_unique<Storage>(StorageSettings::from(config), pool,
                                            FileList{{path(), static_cast<std::int64_t>(content.size())}},
                                            [this](const std::string&) { return sparse_files; });
        // The callbacks only record what they are told, with "-" for a status without an activity.
        // An error of a level other than WARNING fails the test at once.
        wrapper = std::make_unique<StorageWrapper>(
            *storage, StorageSettings::from(config), hashes, piece_size,
            StorageWrapper::Callbacks{
                .finished = [this] { ++finished; },
                .statusfunc = [this](const std::optional<std::string>& activity,
                                     double fraction) { statuses.emplace_back(activity.value_or("-"), fraction); },
                .data_flunked = [this](std::int64_t length,
                                       std::int64_t index) { flunked.emplace_back(length, index); },
                .errorfunc =
                    [this](Severity level, const std::string& text) {
                        EXPECT_EQ(level, Severity::WARNING);
                        warnings.push_back(text);
                    }},
            flag, infohash, resumefile);
        return *wrapper;
    }

    // Reopens from the fast-resume file the open store would write now.
    StorageWrapper& reopen_from_fastresume(std::int64_t amount_done = 1) {
        std::ostringstream out;
        // The storage's part comes first and the wrapper's place table after it. Reading has to
        // keep this order: check_fastresume consumes the first part and leaves the stream where
        // the wrapper starts.
        storage->write_fastresume(out, amount_done);
        wrapper->write_fastresume(out);
        resume = out.str();
        std::istringstream in(resume);
        Storage(CheckOnly{}, {{path(), static_cast<std::int64_t>(content.size())}}).check_fastresume(&in);
        return open(&in);
    }

    // Hands out every block of `index` still to request and delivers them from
    // `data` (the right data by default); returns the last answer.
    bool deliver(std::int64_t index, const SourcePtr& source, std::optional<std::string> data = std::nullopt) {
        const std::string bytes = data.value_or(piece(index));
        bool answer = true;
        // The range is evaluated once, so the blocks are all requested before the first is
        // delivered. Blocks requested earlier are not among them, and a piece with nothing left to
        // request gives true without a delivery.
        for (const BlockSpan& block : hand_out_all(index))
            answer = wrapper->piece_came_in(index, block.begin,
                                            std::string_view(bytes).substr(static_cast<std::size_t>(block.begin),
                                                                           static_cast<std::size_t>(block.length)),
                                            source);
        return answer;
    }

    // Uses a seed that none of the torrents here uses, so its pieces match no digest.
    static std::string junk(std::size_t length) { return content_of(length, 99); }

    std::vector<BlockSpan> hand_out_all(std::int64_t index) {
        std::vector<BlockSpan> blocks;
        while (wrapper->do_I_have_requests(index)) blocks.push_back(wrapper->new_request(index));
        return blocks;
    }

    TempDir dir;
    bool sparse_files = true;  // what the file system is said to offer
    FilePool pool{50};
    Config config;
    std::string content;
    std::int64_t piece_size = 0;
    std::vector<std::string> hashes;
    Flag flag;
    // Declared before the wrapper, so that destruction in reverse order ends the wrapper while its
    // storage still exists.
    std::unique_ptr<Storage> storage;
    std::unique_ptr<StorageWrapper> wrapper;
    // Counts on across calls of `open`; a test that completes the torrent twice sees 2.
    int finished = 0;
    std::vector<std::pair<std::string, double>> statuses;
    std::vector<std::pair<std::int64_t, std::int64_t>> flunked;
    std::vector<std::string> warnings;
    // The bytes of the last resume file, kept for tests that measure them.
    std::string resume;
};

std::string spans(const std::vector<BlockSpan>& blocks) {
    std::string text;
    for (const auto& b : blocks) {
        text += '(';
        text += std::to_string(b.begin);
        text += ',';
        text += std::to_string(b.length);
        text += ')';
    }
    return text;
}

TEST_F(WrapperTest, TotalLengthMustFitThePieceCount) {
    // Three pieces of 16 bytes hold 33 to 48 bytes: 32 would fill two pieces exactly, and 49 would
    // need a fourth.
    const struct {
        std::size_t total;
        std::string text;
    } cases[] = {{40, "(no failure)"},
                 {48, "(no failure)"},
                 {32, "bad data in responsefile - total too small"},
                 {49, "bad data in responsefile - total too big"}};
    for (const auto& c : cases) {
        torrent(content_of(c.total, 1), 16);
        // The torrent of 32 bytes has two digests and that of 49 has four, so the count is forced
        // to three. The padding digest is never compared, as there is no file to check.
        hashes.resize(3, std::string(20, '\0'));
        EXPECT_EQ(failure_text([&] { open(); }), c.text) << c.total;
    }
}

TEST_F(WrapperTest, AnEmptyTorrentIsCompleteAtOnce) {
    torrent("", 16);
    StorageWrapper& w = open();
    EXPECT_EQ(w.get_amount_left(), 0);
    EXPECT_EQ(w.statistics().amount_left_with_partials, 0);
    // Complete, yet holding nothing, because there are no pieces to hold.
    EXPECT_FALSE(w.do_I_have_anything());
}

TEST_F(WrapperTest, ABlockSizeWithoutRoomForAMarkerStillDownloadsAndRestarts) {
    EXPECT_EQ(failure_text([&] {
                  torrent(content_of(1000, 2), 300, 0);
                  open();
              }),
              "download_slice_size must be at least 1");

    // Without markers a begun piece comes back only where its unwritten
    // blocks are holes; elsewhere it is downloaded again whole.
    for (const bool sparse : {true, false}) {
        // 79 is exactly the length of a marker and still counts as having no room for one.
        for (const std::int64_t slice : {1, 50, 79}) {
            sparse_files = sparse;
            torrent(content_of(1000, 2), 300, slice);
            std::filesystem::remove(path());
            StorageWrapper& w = open();
            const auto source = std::make_shared<RecordingSource>();
            const BlockSpan first = w.new_request(2);
            w.piece_came_in(2, first.begin, piece(2).substr(0, static_cast<std::size_t>(first.length)), source);
            // Ends the store behind `w`, so the new reference is used from here. Piece 2 has one
            // block written: on a sparse file the rest of its place reads as holes and the piece
            // comes back as begun, otherwise nothing tells written blocks from unwritten ones.
            StorageWrapper& again = reopen_from_fastresume();
            EXPECT_EQ(again.statistics().stat_dirty.count(2), sparse ? 1u : 0u) << slice << " " << sparse;
            for (std::int64_t i = 0; i < 4; ++i) EXPECT_TRUE(deliver(i, source)) << slice;
            EXPECT_EQ(again.get_amount_left(), 0);
            EXPECT_EQ(read_file(path()), content);
        }
    }
}

// Eight pieces of 300 bytes, blocks of 100, nothing on disk yet.
class PlacementTest : public WrapperTest {
protected:
    void SetUp() override {
        // The last piece has 250 bytes, in blocks of 100, 100 and 50.
        torrent(content_of(2350, 3), 300);
        open();
    }
    std::string on_disk(std::int64_t pos, std::int64_t length) {
        return read_file(path()).substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(length));
    }
    // Files without holes: pieces are placed compactly.
    void use_compact_placement() {
        // Set before the reopening, because SetUp has already opened the store for sparse files;
        // nothing is written yet, so the second start is as fresh as the first.
        sparse_files = false;
        open();
    }
    void first_block(std::int64_t index) {
        // Expects a piece without requests so far, since the lowest block still to request is the
        // one handed out.
        const BlockSpan block = wrapper->new_request(index);
        ASSERT_EQ(block.begin, 0);
        wrapper->piece_came_in(index, 0, piece(index).substr(0, 100), source);
    }
    std::shared_ptr<RecordingSource> source = std::make_shared<RecordingSource>();
};

TEST_F(PlacementTest, AFreshStartReportsNothingAndLeavesEverythingToDownload) {
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(wrapper->get_amount_left(), 2350);
    EXPECT_EQ(wrapper->statistics().amount_left_with_partials, 2350);
    // Eight pieces at one bit each fit one byte, with no bit set.
    EXPECT_EQ(wrapper->get_have_list(), std::string(1, '\0'));
}

TEST_F(PlacementTest, OnSparseFilesEachPieceGoesStraightToItsOwnPlace) {
    first_block(5);
    // Piece 5 belongs at 5 * 300 = 1500. The file reaches 1800, the end of that place, although
    // only 100 bytes of it have been written.
    EXPECT_EQ(read_file(path()).size(), 1800u);
    EXPECT_EQ(on_disk(0, 1500), std::string(1500, '\0'));
    EXPECT_EQ(on_disk(1500, 100), piece(5).substr(0, 100));
    // The blocks not yet written stay holes, without markers.
    EXPECT_EQ(on_disk(1600, 200), std::string(200, '\0'));

    deliver(0, source);
    EXPECT_EQ(on_disk(0, 300), piece(0));
    EXPECT_EQ(on_disk(1500, 100), piece(5).substr(0, 100));
    // The table has one 16-bit entry per place, low byte first. Zero and positive values name the
    // piece held there, 0xffff (-1) is a free place on disk, 0xfffe (-2) one the file does not
    // reach yet, and 0xfffd (-3) one with an incomplete piece. Here that reads 0, four times -1,
    // -3 and twice -2.
    std::ostringstream table;
    wrapper->write_fastresume(table);
    // The places skipped over are on disk as holes and recorded as free.
    EXPECT_EQ(table.str(), std::string("\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfd\xff\xfe\xff\xfe\xff", 16));

    StorageWrapper& w = reopen_from_fastresume();
    EXPECT_TRUE(w.do_I_have(0));
    EXPECT_EQ(w.statistics().stat_dirty, (std::set<std::int64_t>{5}));
    // What is left counts the one written block of piece 5 as done, while `get_amount_left` would
    // go down only with whole pieces.
    EXPECT_EQ(w.statistics().amount_left_with_partials, 2350 - 300 - 100);
    for (std::int64_t i = 7; i >= 0; --i) EXPECT_TRUE(deliver(i, source)) << i;
    EXPECT_EQ(read_file(path()), content);
}

// A kill leaves no fast-resume data: the check finds the pieces begun in
// their own places by the blocks still holes, and asks for those alone.
TEST_F(PlacementTest, AfterAKillPiecesBegunOnSparseFilesAskOnlyForTheBlocksStillHoles) {
    const std::string zeros(100, '\0');
    // Each case writes some blocks of piece 5 and names the ones expected to be requested after
    // the restart. Zeros that were really written look the same as a hole, so that block is
    // fetched once more; this costs a block but cannot lose data.
    const struct {
        const char* name;
        std::vector<std::pair<std::int64_t, std::string>> written;  // (begin, bytes) of piece 5
        std::string unrequested;
    } cases[] = {
        {"a gap between written blocks", {{0, piece(5).substr(0, 100)}, {200, piece(5).substr(200, 100)}}, "(100,100)"},
        {"only the first block: the place is on disk whole", {{0, piece(5).substr(0, 100)}}, "(100,100)(200,100)"},
        {"only the last block", {{200, piece(5).substr(200, 100)}}, "(0,100)(100,100)"},
        {"a written block of zeros is asked for again",
         {{0, zeros}, {100, piece(5).substr(100, 100)}},
         "(0,100)(200,100)"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path());
        StorageWrapper& w = open();
        // Requests the whole piece first, so the cases can deliver whichever blocks they like.
        hand_out_all(5);
        for (const auto& [begin, bytes] : c.written) w.piece_came_in(5, begin, bytes, source);
        // Opened without a resume stream, which makes the store find out from the files alone.
        StorageWrapper& again = open();
        EXPECT_EQ(again.statistics().stat_dirty, (std::set<std::int64_t>{5})) << c.name;
        const auto rest = hand_out_all(5);
        EXPECT_EQ(spans(rest), c.unrequested) << c.name;
        for (const BlockSpan& b : rest)
            again.piece_came_in(5, b.begin,
                                piece(5).substr(static_cast<std::size_t>(b.begin), static_cast<std::size_t>(b.length)),
                                source);
        EXPECT_TRUE(again.do_I_have(5)) << c.name;
    }
}

TEST_F(PlacementTest, WithoutHolesPiecesFillTheFrontAndMoveHomeWhenTheirPlaceIsNeeded) {
    use_compact_placement();
    first_block(5);
    // Piece 5 goes into place 0, the first free one, and that place is written in full: one block
    // of data and two with markers naming piece 5.
    EXPECT_EQ(read_file(path()).size(), 300u);
    EXPECT_EQ(on_disk(0, 100), piece(5).substr(0, 100));
    EXPECT_EQ(on_disk(100, 79), marker(100, 5));
    EXPECT_EQ(on_disk(200, 100), marker(100, 5) + std::string(21, '\xFF'));

    // Place 0 belongs to piece 0, so piece 5 moves to place 1 at offset 300, and its markers move
    // with it. They still name piece 5, which is how a restart finds the piece out of place.
    first_block(0);
    EXPECT_EQ(on_disk(0, 100), piece(0).substr(0, 100));
    EXPECT_EQ(on_disk(100, 79), marker(100, 0));
    EXPECT_EQ(on_disk(300, 100), piece(5).substr(0, 100));
    EXPECT_EQ(on_disk(400, 79), marker(100, 5));

    // Piece 1's own place holds piece 5, which moves on to place 2.
    first_block(1);
    EXPECT_EQ(on_disk(300, 100), piece(1).substr(0, 100));
    EXPECT_EQ(on_disk(600, 100), piece(5).substr(0, 100));

    // Delivered from the last piece to the first, so pieces keep landing out of place and have to
    // be moved home. For 0, 1 and 5 only the two blocks still missing are requested.
    for (std::int64_t i = 7; i >= 0; --i) EXPECT_TRUE(deliver(i, source)) << i;
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(read_file(path()), content);
    EXPECT_EQ(wrapper->get_amount_left(), 0);
    EXPECT_EQ(wrapper->statistics().stat_numdownloaded, 8);
    EXPECT_TRUE(wrapper->statistics().stat_dirty.empty() && wrapper->statistics().stat_active.empty() &&
                wrapper->statistics().stat_new.empty());
    for (std::int64_t i = 0; i < 8; ++i) EXPECT_EQ(wrapper->get_piece(i, 0, 50), piece(i).substr(0, 50));
}

TEST_F(PlacementTest, BlocksGoOutByBeginAndALostBlockComesBackFirst) {
    StorageWrapper& w = *wrapper;
    // Elements of a braced list are evaluated from left to right, so the first span is that of the
    // first request.
    EXPECT_EQ(spans({w.new_request(7), w.new_request(7)}), "(0,100)(100,100)");
    // Active means that requests are out, new that no block has arrived yet.
    EXPECT_TRUE(w.statistics().stat_active.count(7) && w.statistics().stat_new.count(7));
    w.request_lost(7, 0, 100);
    EXPECT_EQ(spans(hand_out_all(7)), "(0,100)(200,50)");
    EXPECT_FALSE(w.do_I_have_requests(7));
    w.request_lost(7, 200, 50);
    w.request_lost(7, 0, 100);
    // Two of the three blocks have been given back, but the one at 100 is still out and keeps the
    // piece active.
    EXPECT_TRUE(w.statistics().stat_active.count(7));
    w.request_lost(7, 100, 100);
    EXPECT_TRUE(w.statistics().stat_active.empty() && w.statistics().stat_new.empty());
    EXPECT_EQ(spans(hand_out_all(7)), "(0,100)(100,100)(200,50)");
}

TEST_F(PlacementTest, EndgameStartsWithTheLastHandOutAndStays) {
    StorageWrapper& w = *wrapper;
    for (std::int64_t i = 0; i < 7; ++i) hand_out_all(i);
    EXPECT_FALSE(w.endgame());
    const BlockSpan last = hand_out_all(7).back();
    EXPECT_TRUE(w.endgame());
    // A block given back can be requested again, but this does not end the endgame.
    w.request_lost(7, last.begin, last.length);
    EXPECT_TRUE(w.endgame());
    EXPECT_TRUE(w.do_I_have_requests(7));
}

TEST_F(PlacementTest, TheFastResumeTableMarksIncompletePiecesAndKeepsThemInMemory) {
    use_compact_placement();
    first_block(5);
    deliver(0, source);
    std::ostringstream table;
    wrapper->write_fastresume(table);
    // Piece 0 took its place back; piece 5 went on to place 1.
    EXPECT_EQ(table.str(), std::string("\x00\x00\xfd\xff\xfe\xff\xfe\xff\xfe\xff\xfe\xff\xfe\xff\xfe\xff", 16));

    // Writing the table did not end the store: piece 5, recorded as incomplete there, is finished
    // with its two missing blocks.
    EXPECT_TRUE(deliver(5, source));
    EXPECT_EQ(wrapper->get_piece(5, 0, 300), piece(5));
}

// A run on files without holes, resumed where they are offered: the pieces
// left out of place stay usable and move out of the way when needed.
TEST_F(PlacementTest, FilesLaidOutCompactlyResumeUnderSparsePlacement) {
    use_compact_placement();
    first_block(5);
    deliver(0, source);
    first_block(1);  // piece 5 moves on to place 2
    // Changes what the file system offers between the runs. At this point place 0 holds piece 0,
    // place 1 the begun piece 1 and place 2 the begun piece 5.
    sparse_files = true;
    StorageWrapper& w = reopen_from_fastresume();
    EXPECT_TRUE(w.do_I_have(0));
    EXPECT_EQ(w.statistics().stat_dirty, (std::set<std::int64_t>{1, 5}));
    EXPECT_EQ(w.statistics().amount_left_with_partials, 2350 - 300 - 2 * 100);
    // Piece 2's own place holds piece 5, which moves out of its way.
    for (const std::int64_t i : {2, 5, 1, 7, 6, 4, 3}) EXPECT_TRUE(deliver(i, source)) << i;
    EXPECT_EQ(w.get_amount_left(), 0);
    EXPECT_EQ(read_file(path()), content);
}

TEST_F(PlacementTest, PartialPiecesSurviveARestartThroughTheirMarkers) {
    first_block(5);
    deliver(0, source);
    // Requested and given back without data, so piece 6 must not return as a begun piece.
    const BlockSpan lost = wrapper->new_request(6);
    wrapper->request_lost(6, lost.begin, lost.length);

    StorageWrapper& w = reopen_from_fastresume();
    EXPECT_TRUE(w.do_I_have(0));
    EXPECT_FALSE(w.do_I_have(5));
    EXPECT_EQ(w.statistics().stat_dirty, (std::set<std::int64_t>{5}));
    EXPECT_EQ(w.get_amount_left(), 2350 - 300);
    EXPECT_EQ(w.statistics().amount_left_with_partials, 2350 - 300 - 100);
    EXPECT_EQ(spans(hand_out_all(5)), "(100,100)(200,100)");
    EXPECT_EQ(w.statistics().stat_new.count(5), 0u);  // dirty pieces are not new
}

// A single-file torrent whose file is written by the test before the check.
class InitialCheckTest : public WrapperTest {};

TEST_F(InitialCheckTest, FullCheckFindsPiecesReportsProgressAndChecksNothingTwice) {
    torrent(content_of(1150, 4), 300);
    // Piece 1 is junk and the last piece has 250 bytes, so 850 of 1150 bytes are good.
    write_file(path(), piece(0) + junk(300) + piece(2) + piece(3));
    StorageWrapper& w = open();
    // The fraction is 1 minus what is left over the total, reported once per place: 850 left after
    // piece 0, still 850 after the junk, 550 after piece 2 and 300 after piece 3.
    EXPECT_EQ(statuses, (std::vector<std::pair<std::string, double>>{{"checking existing file", 0.0},
                                                                     {"-", 1 - 850.0 / 1150},
                                                                     {"-", 1 - 850.0 / 1150},
                                                                     {"-", 1 - 550.0 / 1150},
                                                                     {"-", 1 - 300.0 / 1150}}));
    EXPECT_EQ(w.statistics().stat_numfound, 3);
    EXPECT_EQ(w.get_amount_left(), 300);
    EXPECT_TRUE(w.statistics().stat_dirty.empty());
    EXPECT_EQ(storage->undownloaded().at(path()), 300);
    EXPECT_EQ(storage->unallocated().at(path()), 0);

    // Checked pieces are served without another digest: a later change on
    // disk goes unnoticed.
    std::string changed = read_file(path());
    changed[0] ^= 1;
    write_file(path(), changed);
    EXPECT_EQ(w.get_piece(0, 0, 1), changed.substr(0, 1));
}

TEST_F(InitialCheckTest, PiecesStoredOutOfPlaceAreFoundByDigest) {
    // Pieces of 100, the last of 50; only the first 200 bytes are on disk.
    torrent(content_of(350, 5), 100);
    // The last piece is only 50 bytes long, so the check has to compare the first 50 bytes of a
    // place as well as the full 100; the second and third cases depend on this.
    const struct {
        std::string on_disk;
        std::set<std::int64_t> held;
    } cases[] = {
        {piece(2) + junk(100), {2}},
        {piece(3) + junk(50) + piece(1), {1, 3}},
        {junk(100) + piece(3) + junk(50), {3}},
    };
    for (const auto& c : cases) {
        write_file(path(), c.on_disk);
        StorageWrapper& w = open();
        for (std::int64_t i = 0; i < 4; ++i) EXPECT_EQ(w.do_I_have(i), c.held.count(i) == 1) << i;
        for (const std::int64_t i : c.held)
            EXPECT_EQ(w.get_piece(i, 0, static_cast<std::int64_t>(piece(i).size())), piece(i));
        const auto source = std::make_shared<RecordingSource>();
        // For pieces already held nothing is requested and `deliver` gives true, so they too must
        // end up in their own places.
        for (std::int64_t i = 0; i < 4; ++i) EXPECT_TRUE(deliver(i, source));
        EXPECT_EQ(read_file(path()), content);
    }
}

TEST_F(InitialCheckTest, AMovedPieceIsNotHashedAgainButATrustedOneIsCheckedOnUpload) {
    torrent(content_of(350, 5), 100);
    for (const bool trusted : {false, true}) {
        write_file(path(), piece(2));
        StorageWrapper& checked = open();
        ASSERT_TRUE(checked.do_I_have(2));
        // A piece found by the check has been hashed, while one taken over from the resume table
        // is hashed when it is first read for upload.
        StorageWrapper& w = trusted ? reopen_from_fastresume() : checked;
        // Replaces the bytes of piece 2, which lies in place 0, behind the store's back.
        write_file(path(), junk(100));
        // Piece 0 takes its own place and moves piece 2 out without a digest.
        const BlockSpan block = w.new_request(0);
        // A piece of 100 bytes is a single block here, so this completes piece 0. The block has no
        // sender to credit, hence the null source.
        w.piece_came_in(0, block.begin, piece(0).substr(0, 100), nullptr);
        if (trusted) {
            EXPECT_EQ(failure_text([&] { w.get_piece(2, 0, 10); }),
                      "told file complete on start-up, but piece failed hash check");
        } else {
            EXPECT_EQ(w.get_piece(2, 0, 10), junk(100).substr(0, 10));
        }
    }
}

// Blocks arriving in order are hashed from memory as they come; blocks that
// came ahead of a gap are read back from disk as soon as the gap closes.
TEST_F(WrapperTest, PiecesAreHashedAsTheirBlocksArriveAndReadBackOnlyWhenOutOfOrder) {
    torrent(content_of(900, 15), 300);
    // One byte on disk is changed just before the last block arrives, so the result tells whether
    // the store had read that block by then. With order 1, 0, 2, block 1 is read back when block 0
    // arrives and the change comes too late to matter. With 0, 2, 1, block 2 still waits for block
    // 1, is read after the change, and the digest fails.
    const struct {
        const char* name;
        std::vector<std::int64_t> order;  // block numbers as they arrive
        std::int64_t changed_on_disk;     // block whose bytes change before the last one arrives
        bool passes;
    } cases[] = {
        {"in order: the disk is not read", {0, 1, 2}, 0, true},
        {"out of order: read back when the gap closed, before the change", {1, 0, 2}, 1, true},
        {"out of order: bytes hashed in order are kept", {0, 2, 1}, 0, true},
        {"out of order: bytes after the gap are read back", {0, 2, 1}, 2, false},
        {"out of order: both blocks after the gap are read back", {2, 1, 0}, 1, false},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path());
        StorageWrapper& w = open();
        const auto source = std::make_shared<RecordingSource>();
        deliver(0, source);  // piece 1 then goes to place 1 under any placement
        const auto blocks = hand_out_all(1);
        ASSERT_EQ(blocks.size(), 3u);
        for (std::size_t n = 0; n < c.order.size(); ++n) {
            const BlockSpan& b = blocks[static_cast<std::size_t>(c.order[n])];
            if (n + 1 == c.order.size()) {
                std::string on_disk = read_file(path());
                // Piece 1 starts at 300, so a change in block 2 hits byte 500.
                on_disk[static_cast<std::size_t>(300 + c.changed_on_disk * 100)] ^= 1;
                write_file(path(), on_disk);
            }
            const bool answer = w.piece_came_in(
                1, b.begin, piece(1).substr(static_cast<std::size_t>(b.begin), static_cast<std::size_t>(b.length)),
                source);
            if (n + 1 == c.order.size()) {
                EXPECT_EQ(answer, c.passes) << c.name;
            }
        }
        EXPECT_EQ(w.do_I_have(1), c.passes) << c.name;
        // A piece that failed is hashed afresh when its blocks come again.
        if (!c.passes) {
            // Passes only if the digest state of the failed attempt was thrown away and all three
            // blocks are requested again.
            EXPECT_TRUE(deliver(1, source)) << c.name;
        }
    }
}

TEST_F(InitialCheckTest, MarkedPlacesAreRestoredAsPartialPieces) {
    // Ten pieces of 250 bytes in blocks of 100: two full blocks and one of 50,
    // too short for a marker.
    torrent(content_of(2500, 6), 250);
    const std::string marked = marker(100, 7) + std::string(21, '\xFF');
    const std::string written = piece(7).substr(100, 100);
    const std::string tail = piece(7).substr(200, 50);
    // A place counts as a begun piece when its markers agree on one existing piece and on the
    // current block size, and at least one block holds data. Pieces run from 0 to 9, so 10 names
    // none. The tail of 50 bytes cannot show whether it was written and is always requested again.
    const struct {
        const char* name;
        std::string place;
        std::string unrequested;  // blocks still to hand out, or "" when the place is free
    } cases[] = {
        {"marker, data, short tail", marked + written + tail, "(0,100)(200,50)"},
        {"data, marker, short tail", piece(7).substr(0, 100) + marked + tail, "(100,100)(200,50)"},
        {"markers only", marked + marked + tail, ""},
        {"two pieces", marked + marker(100, 6) + std::string(21, '\xFF') + written.substr(0, 50), ""},
        {"no such piece", marker(100, 10) + std::string(21, '\xFF') + written + tail, ""},
        {"another block size", marker(125, 7) + std::string(21, '\xFF') + written + tail, ""},
    };
    for (const auto& c : cases) {
        // The place under test is the fourth, yet its markers name piece 7: the piece is known by
        // the marker and not by where it lies.
        write_file(path(), junk(750) + c.place);
        StorageWrapper& w = open();
        EXPECT_EQ(w.statistics().stat_dirty.count(7), c.unrequested.empty() ? 0u : 1u) << c.name;
        EXPECT_EQ(w.get_amount_left(), 2500) << c.name;
        if (c.unrequested.empty()) continue;
        EXPECT_EQ(w.statistics().amount_left_with_partials, 2500 - 100) << c.name;
        const auto source = std::make_shared<RecordingSource>();
        const auto blocks = hand_out_all(7);
        EXPECT_EQ(spans(blocks), c.unrequested) << c.name;
        for (const auto& b : blocks)
            w.piece_came_in(7, b.begin,
                            piece(7).substr(static_cast<std::size_t>(b.begin), static_cast<std::size_t>(b.length)),
                            source);
        EXPECT_TRUE(w.do_I_have(7)) << c.name;
        EXPECT_EQ(source->goods.size(), blocks.size()) << c.name;  // the block found on disk has no sender
    }
}

TEST_F(InitialCheckTest, StoppingEndsTheCheckAfterThePlaceBeingRead) {
    torrent(content_of(1000, 7), 250);
    write_file(path(), content);
    // Set before the start, so although all four pieces are good, the check counts the first and
    // stops.
    flag.set();
    EXPECT_EQ(open().statistics().stat_numfound, 1);
}

TEST_F(InitialCheckTest, WithoutHashChecksPiecesOnDiskAreTrustedUntilUploaded) {
    torrent(content_of(1000, 8), 250);
    // Set after `torrent`, which builds the configuration anew.
    config["check_hashes"] = Value(0);
    write_file(path(), piece(0) + junk(750));
    StorageWrapper& w = open();
    // No status is reported because nothing is read; a file of full length is enough to count
    // every piece as held.
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(w.get_amount_left(), 0);
    EXPECT_EQ(w.get_piece(0, 10, 5), piece(0).substr(10, 5));
    EXPECT_EQ(failure_text([&] { w.get_piece(1, 0, 5); }),
              "told file complete on start-up, but piece failed hash check");

    // One byte short of the full length, so the claim that all data is there cannot hold and
    // construction fails.
    write_file(path(), content.substr(0, 999));
    EXPECT_EQ(failure_text([&] { open(); }),
              "--check_hashes 0 or fastresume info doesn't match file state (missing data)");
}

TEST_F(InitialCheckTest, GetPieceRefusesSpansPastThePieceAndPiecesNotHeld) {
    torrent(content_of(1000, 9), 250);
    write_file(path(), piece(0));
    StorageWrapper& w = open();
    EXPECT_EQ(w.get_piece(0, 200, 50), piece(0).substr(200, 50));
    // 200 + 50 ends exactly at 250, the end of the piece; one byte more is refused. Index 4 is
    // past the last piece, 3, and is answered like a piece not held.
    EXPECT_FALSE(w.get_piece(0, 200, 51).has_value());
    EXPECT_FALSE(w.get_piece(1, 0, 10).has_value());
    EXPECT_FALSE(w.get_piece(4, 0, 10).has_value());
}

class FastResumeTableTest : public WrapperTest {
protected:
    // Four pieces of 100 bytes; pieces 0 and 1 are on disk.
    void SetUp() override {
        torrent(content_of(400, 10), 100);
        write_file(path(), piece(0) + piece(1));
    }
    StorageWrapper& open_with(const std::vector<std::int64_t>& table, std::string extra = "") {
        // The header has to come from an existing storage. After a construction that failed, the
        // new storage is still there, so later calls in the same test skip this step.
        if (!storage) open();
        // Drops the reports of a full check just made, so that a test can tell whether the resumed
        // start made another.
        statuses.clear();
        std::ostringstream out;
        storage->write_fastresume(out, 200);
        write_place_table(out, table);
        resume = out.str() + extra;
        std::istringstream in(resume);
        // Reads past the storage's header and leaves the stream at the place table for the
        // wrapper.
        storage->check_fastresume(&in);
        return open(&in);
    }
};

TEST_F(FastResumeTableTest, HeldPiecesAreTrustedAndCheckedOnFirstUpload) {
    // Rewritten before the header is made, so the file matches its record and only the digest of
    // piece 1 is wrong.
    write_file(path(), piece(0) + junk(100));
    StorageWrapper& w = open_with({0, 1, -2, -2});
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(w.get_amount_left(), 200);
    EXPECT_EQ(w.get_piece(0, 0, 100), piece(0));
    EXPECT_EQ(failure_text([&] { w.get_piece(1, 0, 1); }),
              "told file complete on start-up, but piece failed hash check");
}

TEST_F(FastResumeTableTest, ContradictionsEndTheConstructionWithTheirText) {
    // The file holds 200 bytes, places 0 and 1. Calling place 1 absent leaves more data than
    // listed, and a piece in place 2 or an incomplete one in place 3 needs data that is not there.
    // The smallest defined value is -3, and piece numbers end at 3.
    const struct {
        std::vector<std::int64_t> table;
        std::string text;
    } cases[] = {
        {{0, -2, -2, -2}, "Bad fastresume info (files contain more data)"},
        {{0, -4, -2, -2}, "Bad fastresume info (illegal value)"},
        {{0, 4, -2, -2}, "Bad fastresume info (piece index out of range)"},
        {{0, 32767, -2, -2}, "Bad fastresume info (piece index out of range)"},
        {{0, 1, 2, -2}, "--check_hashes 0 or fastresume info doesn't match file state (missing data)"},
        {{0, 1, -2, -3}, "--check_hashes 0 or fastresume info doesn't match file state (missing data)"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_text([&] { open_with(c.table); }), c.text) << c.text;
}

TEST_F(FastResumeTableTest, AShortTableWarnsAndFallsBackToTheFullCheck) {
    open();
    std::ostringstream out;
    storage->write_fastresume(out, 200);
    // Five bytes are two entries and half of a third, where four entries need eight. The length is
    // given because the literal contains zeros.
    std::istringstream in(out.str() + std::string("\x00\x00\x01\x00\x00", 5));
    storage->check_fastresume(&in);
    StorageWrapper& w = open(&in);
    EXPECT_EQ(warnings,
              (std::vector<std::string>{"Couldn't read fastresume data: not enough entries in the place table"}));
    EXPECT_EQ(statuses.front().first, "checking existing file");
    EXPECT_EQ(w.get_amount_left(), 200);
}

TEST_F(FastResumeTableTest, APieceListedTwiceKeepsItsOwnPlace) {
    sparse_files = false;
    write_file(path(), piece(2) + piece(1) + piece(2));
    // Piece 2 is listed for places 0 and 2. It stays in place 2, its own, and place 0 becomes
    // free. Place 1 is called free although the bytes of piece 1 lie there, and the store follows
    // the table.
    StorageWrapper& w = open_with({2, -1, 2, -2});
    EXPECT_TRUE(w.do_I_have(2));
    EXPECT_FALSE(w.do_I_have(0));
    EXPECT_EQ(w.get_piece(2, 0, 100), piece(2));
    const BlockSpan block = w.new_request(3);
    w.piece_came_in(3, block.begin, piece(3).substr(0, 100), nullptr);
    EXPECT_EQ(read_file(path()).substr(0, 100), piece(3));  // the freed place 0 is the first free one
}

TEST_F(FastResumeTableTest, WideTablesServeTorrentsOfManyPieces) {
    torrent(content_of(32768, 11), 1);
    // Pieces of one byte could be equal by chance, and then swapping the first two would show
    // nothing.
    ASSERT_NE(piece(0), piece(1));
    write_file(path(), piece(1) + piece(0) + piece(2));
    std::vector<std::int64_t> table(32768, -2);
    table[0] = 1;
    table[1] = 0;
    table[2] = -1;
    StorageWrapper& w = open_with(table);
    // The table starts after the last line end of the header, which the search finds because none
    // of these entries contains the byte 0x0a. At 32768 pieces an entry takes four bytes instead
    // of two.
    EXPECT_EQ(resume.size() - resume.find_last_of('\n') - 1, 4u * 32768);
    EXPECT_TRUE(w.do_I_have(0) && w.do_I_have(1) && !w.do_I_have(2));
    EXPECT_EQ(w.get_piece(0, 0, 1), piece(0));
    EXPECT_EQ(w.get_piece(1, 0, 1), piece(1));
    EXPECT_EQ(failure_text([&] { open_with(std::vector<std::int64_t>(32768, -2)); }),
              "Bad fastresume info (files contain more data)");
}

// Random resume files: whatever they hold, the store either refuses them
// with a failure text or works within its tables.
TEST_F(FastResumeTableTest, HostileResumeFilesNeverBreakTheStore) {
    torrent(content_of(1150, 12), 200);
    // Place 1 claims to be a part of piece 3 while place 3 holds that piece whole, so tables can
    // name one piece in two places.
    write_file(path(),
               piece(0) + marker(100, 3) + std::string(21, '\xFF') + piece(3).substr(0, 100) + piece(2) + piece(3));
    open();
    std::ostringstream header;
    storage->write_fastresume(header, 5);
    // A fixed seed, so that a failing trial can be repeated.
    std::mt19937_64 generator(20261216);
    const auto between = [&](std::int64_t lo, std::int64_t hi) {
        return std::uniform_int_distribution<std::int64_t>(lo, hi)(generator);
    };
    const auto source = std::make_shared<RecordingSource>();
    int accepted = 0;
    int refused = 0;
    for (int trial = 0; trial < 300; ++trial) {
        std::string table;
        // Six entries are needed; 0 to 7 gives tables that are too short, exact or too long.
        const std::int64_t entries = between(0, 7);
        for (std::int64_t i = 0; i < entries; ++i) {
            // Every third trial draws from the whole 16-bit range. The others stay close to the
            // valid values, -3 to 5, because wide draws would nearly always be refused at once.
            // The cast stores -5 as 0xfffb.
            const auto entry = static_cast<std::uint16_t>(trial % 3 == 0 ? between(0, 65535) : between(-5, 7));
            table += {static_cast<char>(entry & 0xFF), static_cast<char>(entry >> 8)};
        }
        std::string file = header.str() + table;
        // Some trials replace the whole file with noise, and others cut header and table at a
        // random length.
        if (trial % 5 == 0)
            file = content_of(static_cast<std::size_t>(between(0, 120)), static_cast<unsigned>(trial));
        else if (trial % 7 == 0)
            file.resize(static_cast<std::size_t>(between(0, static_cast<std::int64_t>(file.size()))));
        std::istringstream in(file);
        // Only a BTFailure counts as a refusal; another exception leaves the loop and fails the
        // test.
        try {
            storage->check_fastresume(&in);
            StorageWrapper& w = open(&in);
            for (std::int64_t i = 0; i < 6; ++i) {
                if (w.do_I_have(i))
                    w.get_piece(i, 0, 10);
                else
                    deliver(i, source);
            }
            ++accepted;
        } catch (const BTFailure&) {
            ++refused;
        }
    }
    // Both outcomes must occur, or the trials would have exercised one path alone.
    EXPECT_GT(accepted, 0);
    EXPECT_GT(refused, 0);
}

TEST_F(WrapperTest, ASingleSenderOfABadPieceIsBumped) {
    torrent(content_of(600, 13), 300);
    StorageWrapper& w = open();
    const auto liar = std::make_shared<RecordingSource>();
    EXPECT_FALSE(deliver(1, liar, content_of(300, 77)));
    // All blocks came from one source, so there is no doubt who sent the bad data and it is bumped
    // at once.
    EXPECT_EQ(liar->bads, (Bads{{1, true}}));
    EXPECT_EQ(flunked, (std::vector<std::pair<std::int64_t, std::int64_t>>{{300, 1}}));
    EXPECT_EQ(w.statistics().stat_numflunked, 1);
    EXPECT_FALSE(w.do_I_have(1));

    const auto honest = std::make_shared<RecordingSource>();
    EXPECT_TRUE(deliver(1, honest));
    // One entry per block. The piece that now passes adds no second verdict on the earlier sender,
    // who has been dealt with.
    EXPECT_EQ(honest->goods, (std::vector<std::int64_t>{1, 1, 1}));
    EXPECT_EQ(liar->bads.size(), 1u);
    EXPECT_TRUE(liar->goods.empty());
}

TEST_F(WrapperTest, OfTwoSendersTheOneWhoseBlockChangesIsBlamedOnceThePiecePasses) {
    torrent(content_of(600, 14), 300);
    StorageWrapper& w = open();
    const auto first = std::make_shared<RecordingSource>();
    const auto second = std::make_shared<RecordingSource>();
    std::string bad = piece(0);
    // Byte 150 lies in the block from 100 to 199, the one the second source sends.
    bad[150] ^= 0x55;
    const auto blocks = hand_out_all(0);
    ASSERT_EQ(blocks.size(), 3u);
    w.piece_came_in(0, 0, bad.substr(0, 100), first);
    w.piece_came_in(0, 100, bad.substr(100, 100), second);
    EXPECT_FALSE(w.piece_came_in(0, 200, bad.substr(200, 100), first));
    // With two senders the failure alone does not tell whose block was bad, so the verdict waits
    // for good data to compare with.
    EXPECT_TRUE(first->bads.empty() && second->bads.empty());

    const auto third = std::make_shared<RecordingSource>();
    EXPECT_TRUE(deliver(0, third));
    EXPECT_TRUE(first->bads.empty());
    // The block at 100 differs from what this source sent, so it alone is blamed, and without a
    // bump.
    EXPECT_EQ(second->bads, (Bads{{0, false}}));
    EXPECT_EQ(third->goods, (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_TRUE(w.do_I_have(0));
}

TEST_F(PlacementTest, AWholePieceWithItsDigestIsWrittenInOneGoAndHeldLikeADeliveredOne) {
    for (const bool compact : {false, true}) {
        std::filesystem::remove(path());
        if (compact)
            use_compact_placement();
        else
            open();
        // A fresh source per round, so that the list of good blocks starts empty.
        source = std::make_shared<RecordingSource>();
        StorageWrapper& w = *wrapper;
        const std::vector<BlockSpan> blocks = hand_out_all(5);
        EXPECT_TRUE(w.whole_piece_came_in(5, blocks, piece(5), platform::sha1(piece(5)), source)) << compact;
        EXPECT_TRUE(w.do_I_have(5));
        EXPECT_EQ(w.get_amount_left(), 2350 - 300);
        EXPECT_EQ(w.statistics().stat_numdownloaded, 1);
        EXPECT_TRUE(w.statistics().stat_active.empty() && w.statistics().stat_dirty.empty());
        EXPECT_EQ(source->goods, (std::vector<std::int64_t>{5, 5, 5}));
        // Its own place on sparse files, the front otherwise; no block markers.
        EXPECT_EQ(read_file(path()), compact ? piece(5) : std::string(1500, '\0') + piece(5)) << compact;
        EXPECT_EQ(w.get_piece(5, 0, 300), piece(5));

        for (const std::int64_t i : {0, 1, 2, 3, 4, 6, 7}) EXPECT_TRUE(deliver(i, source)) << i;
        // The counter runs on from the first round, which uses sparse files, into the compact one.
        EXPECT_EQ(finished, compact ? 2 : 1);
        EXPECT_EQ(read_file(path()), content);
    }
}

TEST_F(PlacementTest, AWholePieceFailingItsDigestIsNeverWrittenAndItsSenderIsBumped) {
    const std::string bad = junk(300);
    // The digest given does fit the data, so the refusal comes from comparing it with the
    // torrent's own digest for piece 2.
    EXPECT_FALSE(wrapper->whole_piece_came_in(2, hand_out_all(2), bad, platform::sha1(bad), source));
    EXPECT_FALSE(wrapper->do_I_have(2));
    EXPECT_EQ(source->bads, (Bads{{2, true}}));
    EXPECT_EQ(flunked, (std::vector<std::pair<std::int64_t, std::int64_t>>{{300, 2}}));
    EXPECT_EQ(wrapper->statistics().stat_numflunked, 1);
    // Opening may or may not create the file; either way no data has reached it.
    EXPECT_TRUE(!std::filesystem::exists(path()) || std::filesystem::file_size(path()) == 0);
    EXPECT_EQ(wrapper->get_amount_left(), 2350);

    // Handed out afresh, whole.
    const std::vector<BlockSpan> again = hand_out_all(2);
    EXPECT_EQ(spans(again), "(0,100)(100,100)(200,100)");
    EXPECT_TRUE(wrapper->whole_piece_came_in(2, again, piece(2), platform::sha1(piece(2)), source));
    EXPECT_EQ(on_disk(600, 300), piece(2));
}

TEST_F(PlacementTest, AWholePieceOthersHaveBlocksOfGoesInBlockByBlockAndIsCheckedByTheStore) {
    const auto peer = std::make_shared<RecordingSource>();
    const struct {
        std::int64_t index;
        bool honest;
    } cases[] = {{3, true}, {4, false}};
    for (const auto& c : cases) {
        const BlockSpan first = wrapper->new_request(c.index);
        // With a block from another source already in the store, the piece is no longer the work
        // of one sender, and only the two missing blocks are taken from the data given below.
        wrapper->piece_came_in(c.index, first.begin, piece(c.index).substr(0, 100), peer);
        const std::string data = c.honest ? piece(c.index) : piece(c.index).substr(0, 100) + junk(200);
        // The digest given is the right one either way: the store hashes what it wrote.
        EXPECT_EQ(wrapper->whole_piece_came_in(c.index, hand_out_all(c.index), data,
                                               hashes[static_cast<std::size_t>(c.index)], source),
                  c.honest);
        EXPECT_EQ(wrapper->do_I_have(c.index), c.honest);
    }
    // Piece 3 credits each source for its own blocks, one and two. Piece 4 fails, so neither gets
    // credit for it.
    EXPECT_EQ(peer->goods, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(source->goods, (std::vector<std::int64_t>{3, 3}));
}

TEST_F(WrapperTest, AfterAFailureTheSenderAWholeGoodPieceContradictsIsBlamed) {
    torrent(content_of(600, 15), 300);
    StorageWrapper& w = open();
    const auto first = std::make_shared<RecordingSource>();
    const auto second = std::make_shared<RecordingSource>();
    std::string bad = piece(1);
    // Byte 250 lies in the third block, which the second source sends.
    bad[250] ^= 0x55;
    hand_out_all(1);
    w.piece_came_in(1, 0, bad.substr(0, 100), first);
    w.piece_came_in(1, 100, bad.substr(100, 100), first);
    EXPECT_FALSE(w.piece_came_in(1, 200, bad.substr(200, 100), second));

    const auto server = std::make_shared<RecordingSource>();
    // The good piece arrives whole this time, and its blocks must still be compared with those
    // remembered from the failure.
    EXPECT_TRUE(w.whole_piece_came_in(1, hand_out_all(1), piece(1), platform::sha1(piece(1)), server));
    EXPECT_TRUE(first->bads.empty());
    EXPECT_EQ(second->bads, (Bads{{1, false}}));
    EXPECT_EQ(server->goods, (std::vector<std::int64_t>{1, 1, 1}));
    EXPECT_EQ(read_file(path()).substr(300), piece(1));
}

}  // namespace
}  // namespace qfdl
