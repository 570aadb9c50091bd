// Runs the built qfdl-maketorrent and checks its metainfo with independent
// readers (libtorrent, aria2, mktorrent's digests) and with qfdl-metainfo.

#include "tool_test_support.h"

#include "engine/metainfo/MakeTorrent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace tool_test;

const std::string kMaker = kBinDir + "/qfdl-maketorrent";
const std::string kInspector = kBinDir + "/qfdl-metainfo";
const std::string kAnnounce = "http://127.0.0.1:6969/announce";

// A v1 infohash as libtorrent reads it from a .torrent file.
std::string libtorrent_infohash(const fs::path& torrent) {
    // Python's print ends the hash with a newline, so callers compare against the hash plus "\n".
    return run(kPython + "-c 'import libtorrent as lt,sys; print(lt.torrent_info(sys.argv[1]).info_hashes().v1)' " +
               quoted(torrent.string()))
        .out;
}

// A top-level field of the JSON object in `json_path`, printed by Python.
std::string json_field(const fs::path& json_path, const std::string& key) {
    return run(kPython + "-c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' " +
               quoted(json_path.string()) + " " + quoted(key))
        .out;
}

// Runs the tool as a separate process inside the test's own folder and collects its exit status
// and both output streams.
class QfdlMaketorrentTool : public ToolTest {
protected:
    struct Made {
        int status = -1;
        std::string out;
        std::string errors;
    };

    // Changes into dir_ first, so relative names in arguments and in the tool's messages refer to
    // the test folder. The arguments reach the shell as they are, so callers must quote paths
    // themselves. Standard error goes to a file, overwritten on each call, which keeps progress
    // and error text out of the captured standard output.
    Made make(const std::string& arguments) {
        const fs::path errors = dir_ / "stderr.txt";
        Made made;
        const Result result = run("cd " + quoted(dir_.string()) + " && " + quoted(kMaker) + " " + arguments + " 2> " +
                                  quoted(errors.string()));
        made.status = result.status;
        made.out = result.out;
        made.errors = read_file(errors);
        return made;
    }
};

TEST_F(QfdlMaketorrentTool, IndependentReadersAgreeOnWhatItMakes) {
    const fs::path single = write_sample_file();
    const fs::path folder = write_sample_folder();
    write_file(folder / "b.dat", random_bytes(5, 4));  // sorts before the others

    // Piece sizes are given as powers of two: 15 is 32768 bytes, 18 is 262144 and 22 is 4194304.
    // Each web_seeds text starts with a space because it is appended straight after the number.
    const struct {
        const char* label;
        fs::path source;
        int piece_size_log2;
        const char* web_seeds;
    } cases[] = {
        {"file, 32 KiB pieces", single, 15, ""},
        {"file, one piece longer than the file, a web seed", single, 18, " --web-seed http://127.0.0.1:8080/setup.exe"},
        {"folder, 32 KiB pieces", folder, 15, ""},
        {"folder, 4 MiB pieces, two web seeds", folder, 22,
         " --web-seed http://127.0.0.1:8080/ --web-seed https://mirror.example.com/pub/"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path ours = dir_ / ("ours" + std::to_string(++n) + ".torrent");
        const fs::path json = dir_ / ("ours" + std::to_string(n) + ".json");
        const Made made = make("--piece-size-log2 " + std::to_string(c.piece_size_log2) + c.web_seeds + " --output " +
                               quoted(ours.string()) + " " + kAnnounce + " " + quoted(c.source.string()));
        // Stops the whole test on failure, since the later checks need the .torrent file this run
        // should have written.
        ASSERT_EQ(made.status, 0) << made.errors;
        EXPECT_NE(made.errors.find("hashing: 100%"), std::string::npos) << made.errors;
        // The output line starts with the infohash, a SHA-1 digest written as 40 hex digits.
        const std::string infohash = made.out.substr(0, 40);

        // libtorrent reads the same names, sizes, pieces, web seeds and infohash as our engine.
        ASSERT_EQ(
            run("LC_ALL=C.UTF-8 " + quoted(kInspector) + " " + quoted(ours.string()) + " > " + quoted(json.string()))
                .status,
            0);
        EXPECT_EQ(json_field(json, "infohash"), infohash + "\n");
        EXPECT_EQ(
            run(kPython + quoted(kScripts + "/compare.py") + " " + quoted(ours.string()) + " " + quoted(json.string()))
                .out,
            "same\n");
        EXPECT_NE(run("aria2c --show-files=true " + quoted(ours.string())).out.find("Info Hash: " + infohash),
                  std::string::npos);

        // mktorrent hashes the same bytes in the same order: the same infohash.
        const fs::path theirs = dir_ / ("theirs" + std::to_string(n) + ".torrent");
        // The web seeds are left out here even for cases that have them. The infohash covers only
        // the info dictionary, and web seeds and the announce URL lie outside it, so the hashes
        // still have to match. Piece size and source must be the same, as both shape that
        // dictionary.
        ASSERT_EQ(run("mktorrent -a " + kAnnounce + " -l " + std::to_string(c.piece_size_log2) + " -o " +
                      quoted(theirs.string()) + " " + quoted(c.source.string()) + " > /dev/null")
                      .status,
                  0);
        EXPECT_EQ(libtorrent_infohash(theirs), infohash + "\n");
    }
}

TEST_F(QfdlMaketorrentTool, DefaultOutputAndPieceSizeAndSkippedNames) {
    const fs::path folder = dir_ / "game";
    write_file(folder / "setup.exe", random_bytes(1000, 5));
    write_file(folder / ".DS_Store", "x");
    write_file(folder / "~lock", "y");
    // The trailing slash must not affect the derived name: the output is still game.torrent,
    // placed in the working folder.
    const Made made = make(kAnnounce + " game/");
    ASSERT_EQ(made.status, 0) << made.errors;
    // The names are expected back to back in byte order, with '.' before '~'.
    EXPECT_NE(made.errors.find("skipped .DS_Store\nskipped ~lock\n"), std::string::npos) << made.errors;
    const fs::path torrent = dir_ / "game.torrent";
    // The first 40 characters are compared with themselves, so this line checks only the text
    // after the hash; the hash itself is checked by libtorrent below. The size of 1000 bytes shows
    // that the two skipped files weren't counted, and that much data fits in one piece of the
    // default 256 KiB.
    EXPECT_EQ(made.out, made.out.substr(0, 40) + "  game.torrent  (1000 bytes, 1 pieces of 262144 bytes)\n");
    EXPECT_EQ(libtorrent_infohash(torrent), made.out.substr(0, 40) + "\n");
}

TEST_F(QfdlMaketorrentTool, BadInputAndUsageFailWithoutLeavingAnOutput) {
    write_file(dir_ / "setup.exe", "data");
    // The folder's only entry is a hidden file, which the tool skips, so the folder counts as
    // having nothing to share.
    write_file(dir_ / "empty" / ".hidden", "x");
    write_file(dir_ / "zero.bin", "");
    const fs::path out = dir_ / "out.torrent";
    const std::string to_out = "--output " + quoted(out.string()) + " ";
    // Status 1 marks well-formed commands that can't be carried out, and status 2 marks a command
    // line that can't be understood. So --piece-size 20000 gives 1, being a number but no power of
    // two, while 1k gives 2. For the upper limit, 27 means 134217728 bytes, twice the allowed
    // 67108864.
    const struct {
        const char* label;
        std::string arguments;
        int status;
        std::string errors;  // the first line
    } cases[] = {
        {"missing path", to_out + kAnnounce + " missing", 1, "qfdl-maketorrent: no such file or folder: missing"},
        {"folder without files", to_out + kAnnounce + " empty", 1,
         "qfdl-maketorrent: the folder empty holds no files to share"},
        {"no data", to_out + kAnnounce + " zero.bin", 1, "qfdl-maketorrent: nothing to share: zero.bin holds no data"},
        {"not http", to_out + "ftp://host/announce setup.exe", 1,
         "qfdl-maketorrent: not a tracker URL (http://HOST[:PORT]/PATH expected): ftp://host/announce"},
        {"no host", to_out + "http:///announce setup.exe", 1,
         "qfdl-maketorrent: not a tracker URL (http://HOST[:PORT]/PATH expected): http:///announce"},
        {"web seed not http", to_out + "--web-seed file:///srv/setup.exe " + kAnnounce + " setup.exe", 1,
         "qfdl-maketorrent: not a web seed URL (http://HOST[:PORT]/PATH expected): file:///srv/setup.exe"},
        {"piece size not a power of two", to_out + "--piece-size 20000 " + kAnnounce + " setup.exe", 1,
         "qfdl-maketorrent: piece size must be a power of two from 16384 to 67108864 bytes, not 20000"},
        {"piece size too large", to_out + "--piece-size-log2 27 " + kAnnounce + " setup.exe", 1,
         "qfdl-maketorrent: piece size must be a power of two from 16384 to 67108864 bytes, not 134217728"},
        {"unwritable output", "--output no/such/dir/x.torrent " + kAnnounce + " setup.exe", 1,
         "qfdl-maketorrent: no/such/dir/x.torrent: No such file or directory"},
        {"output inside the folder", "--output empty/sub/out.torrent " + kAnnounce + " empty", 1,
         "qfdl-maketorrent: the output empty/sub/out.torrent must not lie inside the folder empty; choose another "
         "with --output"},
        {"no arguments", "", 2, "qfdl-maketorrent: an announce URL and a path are needed"},
        {"three arguments", kAnnounce + " setup.exe more", 2,
         "qfdl-maketorrent: an announce URL and a path are needed"},
        {"unknown option", "--private " + kAnnounce + " setup.exe", 2, "qfdl-maketorrent: unknown option --private"},
        {"option without value", kAnnounce + " setup.exe --output", 2, "qfdl-maketorrent: --output needs a value"},
        {"piece size not a number", "--piece-size 1k " + kAnnounce + " setup.exe", 2,
         "qfdl-maketorrent: --piece-size needs a whole number, not 1k"},
    };
    // The inputs are created once and shared by the cases, so the order of the cases doesn't
    // matter as long as each failure leaves the folder's inputs alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const Made made = make(c.arguments);
        EXPECT_EQ(made.status, c.status);
        // Compares only the first line, so further text may follow the message. Without a newline
        // the whole text is compared.
        EXPECT_EQ(made.errors.substr(0, made.errors.find('\n')), c.errors);
        EXPECT_EQ(made.out, "");
        EXPECT_FALSE(fs::exists(out));
    }
}

// The missing source makes the run fail although the output path is usable, and the earlier file
// must keep its contents. Opening the output for writing before the source had been checked would
// empty it.
TEST_F(QfdlMaketorrentTool, FailureKeepsAnOutputThatWasThere) {
    write_file(dir_ / "old.torrent", "previous");
    EXPECT_EQ(make("--output old.torrent " + kAnnounce + " missing").status, 1);
    EXPECT_EQ(read_file(dir_ / "old.torrent"), "previous");
}

TEST(DefaultPieceLength, AimsAtNoMoreThan2000PiecesBetween256KiBAnd4MiB) {
    // 64-bit constants are needed because the larger totals, such as 5 GiB, don't fit in 32 bits.
    constexpr std::int64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;
    // The length doubles from 256 KiB until at most 2000 pieces are needed, but stops at 4 MiB.
    // One byte over 500 MiB moves to 512 KiB and 1001 pieces. For 5 GiB, 2 MiB would still give
    // 2560 pieces, so 4 MiB is chosen. At 100 GiB the cap wins over the piece limit.
    const struct {
        std::int64_t total;
        std::int64_t piece_length;
    } cases[] = {
        {1, 256 * KiB},
        {500 * MiB, 256 * KiB},      // 2000 pieces
        {500 * MiB + 1, 512 * KiB},  // 2001 would be too many
        {5 * GiB, 4 * MiB},          // 1280 pieces
        {100 * GiB, 4 * MiB},        // capped: 25600 pieces
    };
    for (const auto& c : cases) EXPECT_EQ(qfdl::default_piece_length(c.total), c.piece_length) << c.total;
}

}  // namespace
