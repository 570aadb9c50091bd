// Runs the built qfdl-metainfo on .torrent files that independent tools make
// in the test, and checks it reads them as libtorrent does.

#include "tool_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace tool_test;

// Runs a built command-line tool as a separate process and judges it by its exit status, its JSON
// and its error text. Good torrents come from outside makers, and a Python script compares the
// tool's JSON with each of them; damaged and odd ones are bencoded strings written by hand. The
// fixture's inspect() sends the tool's two output streams to files in the scratch folder and reads
// them back for the tests to check.
const std::string kTool = kBinDir + "/qfdl-metainfo";

class QfdlMetainfoTool : public ToolTest {
protected:
    struct Inspection {
        int status = -1;
        std::string json;
        std::string errors;
    };

    // Runs the tool in a UTF-8 locale; its JSON is also left in `json_path`.
    Inspection inspect(const fs::path& torrent, const fs::path& json_path) {
        // The shell truncates both files before the tool starts, so repeated calls in one test do
        // not see text left by an earlier one.
        const fs::path errors = dir_ / "stderr.txt";
        Inspection result;
        // Standard output goes to the file, so just the status of run() is of use here. LC_ALL
        // outranks the other locale variables, which keeps the caller's language out of the system
        // error text compared below.
        result.status = run("LC_ALL=C.UTF-8 " + quoted(kTool) + " " + quoted(torrent.string()) + " > " +
                            quoted(json_path.string()) + " 2> " + quoted(errors.string()))
                            .status;
        result.json = read_file(json_path);
        result.errors = read_file(errors);
        return result;
    }
};

enum class Maker { mktorrent, libtorrent, libtorrent_zero_data };

// The makers take the piece size differently: mktorrent wants the exponent, the script wants
// bytes. A `piece_size_log2` of 15 becomes `-l 15` for one and 32768 for the other.
std::string make_torrent_command(Maker maker, const fs::path& source, int piece_size_log2, const fs::path& torrent) {
    if (maker == Maker::mktorrent) {
        return "mktorrent -a http://127.0.0.1:6969/announce -l " + std::to_string(piece_size_log2) + " -o " +
               quoted(torrent.string()) + " " + quoted(source.string());
    }
    return kPython + quoted(kScripts + "/make_torrent.py") + " " + quoted(source.string()) + " " +
           std::to_string(1LL << piece_size_log2) + " " + quoted(torrent.string()) +
           (maker == Maker::libtorrent_zero_data ? " --zero-data" : "");
}

TEST_F(QfdlMetainfoTool, ReadsTorrentsAsLibtorrentDoes) {
    const fs::path single = write_sample_file();
    const fs::path folder = write_sample_folder();
    // Sparse, so it costs no disk; its digests are those of zero bytes.
    const fs::path sparse = dir_ / "sparse" / "installer.bin";
    write_file(sparse, "");
    // 5 GiB is 5368709120 bytes, more than 32 bits can hold, and makes 1280 pieces of 4 MiB.
    fs::resize_file(sparse, 5LL << 30);

    const struct {
        const char* label;
        Maker maker;
        fs::path source;
        // The 100000-byte file ends in a short piece: at 15, three full pieces take 98304 bytes
        // and the fourth holds 1696. At 22 the whole folder is smaller than one piece.
        int piece_size_log2;
    } cases[] = {
        {"mktorrent, file, 32 KiB pieces", Maker::mktorrent, single, 15},
        {"mktorrent, folder, 256 KiB pieces", Maker::mktorrent, folder, 18},
        {"mktorrent, folder, 4 MiB pieces", Maker::mktorrent, folder, 22},
        {"libtorrent, file, 16 KiB pieces", Maker::libtorrent, single, 14},
        {"libtorrent, folder, 16 KiB pieces", Maker::libtorrent, folder, 14},
        {"libtorrent, folder, 4 MiB pieces", Maker::libtorrent, folder, 22},
        {"libtorrent, 5 GiB sparse file, 4 MiB pieces", Maker::libtorrent_zero_data, sparse, 22},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path torrent = dir_ / ("t" + std::to_string(++n) + ".torrent");
        const fs::path json = dir_ / ("t" + std::to_string(n) + ".json");
        ASSERT_EQ(run(make_torrent_command(c.maker, c.source, c.piece_size_log2, torrent) + " > /dev/null").status, 0);
        const Inspection inspection = inspect(torrent, json);
        EXPECT_EQ(inspection.status, 0) << inspection.errors;
        EXPECT_EQ(inspection.errors, "");
        // A script that crashes prints its traceback to standard error, which run() does not
        // capture, so it fails this comparison just as a difference does.
        EXPECT_EQ(run(kPython + quoted(kScripts + "/compare.py") + " " + quoted(torrent.string()) + " " +
                      quoted(json.string()))
                      .out,
                  "same\n");
    }
}

TEST_F(QfdlMetainfoTool, BadInputEndsWithItsFailureText) {
    // `dei1e` is a whole empty dictionary, `de`, followed by a stray integer. The last entry has
    // an announce string, so the check of the name is what stops it.
    const struct {
        const char* label;
        std::string contents;
        std::string errors;
    } cases[] = {
        {"not bencoded", "hello", "not a valid bencoded string\n"},
        {"trailing data", "dei1e", "invalid bencoded value (data after valid prefix)\n"},
        {"empty", "", "not a valid bencoded string\n"},
        {"no announce", "d4:infod6:lengthi1e4:name1:a12:piece lengthi1e6:pieces0:ee",
         "bad metainfo - no announce URL string\n"},
        {"escaping name", "d8:announce1:x4:infod6:lengthi1e4:name5:../up12:piece lengthi1e6:pieces0:ee",
         "name ../up disallowed for security reasons\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(dir_ / "bad.torrent", c.contents);
        const Inspection inspection = inspect(dir_ / "bad.torrent", dir_ / "out.json");
        EXPECT_EQ(inspection.status, 1);
        EXPECT_EQ(inspection.errors, c.errors);
        EXPECT_EQ(inspection.json, "");
    }
    const fs::path missing = dir_ / "missing.torrent";
    const Inspection inspection = inspect(missing, dir_ / "out.json");
    EXPECT_EQ(inspection.status, 1);
    EXPECT_EQ(inspection.errors, "cannot read " + missing.string() + ": No such file or directory\n");
}

TEST_F(QfdlMetainfoTool, ArbitraryNameBytesStillGiveValidJson) {
    // Seven bytes: 0xFF cannot occur in UTF-8, and 0x01 and the quote need escaping in JSON. The
    // length prefix below comes from size(), as bencoding counts bytes.
    const std::string name = "bad\xFF\x01q\"";
    // 0xC3 opens a two-byte sequence that 0x28, a `(`, cannot continue, so 0xC3 alone is replaced
    // and the `(` survives.
    write_file(dir_ / "odd.torrent", "d8:announce4:\t\xC3\x28z4:infod6:lengthi1e4:name" + std::to_string(name.size()) +
                                         ":" + name + "12:piece lengthi1e6:pieces0:ee");
    const Inspection inspection = inspect(dir_ / "odd.torrent", dir_ / "odd.json");
    ASSERT_EQ(inspection.status, 0) << inspection.errors;
    // json.load refuses raw control characters inside strings, so loading is itself a check.
    // json.dumps escapes non-ASCII again, which keeps the expected text plain ASCII.
    const std::string script =
        "import json,sys; d=json.load(open(sys.argv[1],encoding='utf-8')); "
        "print(json.dumps([d['name'], d['name_fs'], d['announce'], d['encoding_report']]))";
    EXPECT_EQ(run(kPython + "-c " + quoted(script) + " " + quoted((dir_ / "odd.json").string())).out,
              "[\"bad\\ufffd\\u0001q\\\"\", \"bad\\ufffd\\u0001q\\\"\", \"\\t\\ufffd(z\", \"This .torrent file has "
              "been created with a broken tool and has incorrectly encoded filenames. Some or all of the filenames may "
              "appear different from what the creator of the .torrent file intended.\"]\n");
}

}  // namespace
