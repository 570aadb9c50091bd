/*
 * Checks how a decoded torrent dictionary becomes a ConvertedMetainfo: what input is refused and
 * with which text, how names are repaired for UTF-8, Windows and the filesystem charset, and which
 * repair gets reported. Small builders make a plain info dictionary that a case then changes, and
 * message() wraps it with an announce URL. The constructor does the conversion and throws
 * BTFailure on refusal; show_encoding_errors is called afterwards to turn the flags it left into
 * reports. The filesystem encoding lives outside the converted objects and is shared between
 * tests, so the fixture resets it and a test that needs another one sets it before constructing.
 */
#include "engine/metainfo/ConvertedMetainfo.h"

#include "engine/metainfo/bencode.h"
#include "platform/sha1.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qfdl {
namespace {

using Strings = std::vector<std::string>;
// Expected batch paths are joined with this, so the comparisons hold on platforms with either
// separator.
const char kSep = platform::kPathSeparator;

// A torrent path is a list of components, not a joined string. No components gives an empty list,
// which is what the "empty path" case needs.
Value path_of(const Strings& components) {
    List path;
    for (const auto& c : components) path.emplace_back(c);
    return Value(std::move(path));
}

// The length goes in unchecked, so cases can pass negative or huge ones.
Value file_entry(const Strings& components, std::int64_t length) {
    return Value(Dict{{"length", Value(length)}, {"path", path_of(components)}});
}

// The defaults agree with each other: 100 bytes in pieces of 64 make two pieces, and 40 bytes of
// hashes are two SHA-1 digests of 20.
Dict single_info(const std::string& name = "setup.exe", std::int64_t length = 100) {
    return Dict{{"name", Value(name)},
                {"piece length", Value(64)},
                {"pieces", Value(std::string(40, 'h'))},
                {"length", Value(length)}};
}

// One 20-byte hash covers up to 64 bytes of files. Cases with larger totals still convert, because
// the number of hashes is not compared with the total size.
Dict batch_info(List files, const std::string& name = "game") {
    return Dict{{"name", Value(name)},
                {"piece length", Value(64)},
                {"pieces", Value(std::string(20, 'h'))},
                {"files", Value(std::move(files))}};
}

// The info is taken by value, so a test can go on using its own copy to work out the expected
// infohash.
Value message(Dict info) {
    return Value(Dict{{"announce", Value("http://127.0.0.1:6969/announce")}, {"info", Value(std::move(info))}});
}

// The BTFailure text that converting `metainfo` ends with, or "" on success.
std::string failure_of(const Value& metainfo, bool windows_names = false) {
    // Only BTFailure is caught; another exception escapes to gtest and fails the test instead of
    // passing for a refusal.
    try {
        ConvertedMetainfo converted(metainfo, windows_names);
        return "";
    } catch (const BTFailure& e) {
        return e.what();
    }
}

struct Report {
    Severity level;
    std::string text;
};

// The callback fills the local vector while show_encoding_errors is still running, so capturing it
// by reference is enough. The order of the vector is the order of the reports.
std::vector<Report> reports_of(ConvertedMetainfo& converted) {
    std::vector<Report> reports;
    converted.show_encoding_errors([&](Severity level, const std::string& text) { reports.push_back({level, text}); });
    return reports;
}

// For tests where the report about a charset is beside the point; those that depend on the charset
// check filesystem_encoding() instead.
const ErrorFunc kIgnoreErrors = [](Severity, const std::string&) {};

class MetainfoTest : public ::testing::Test {
protected:
    // Without a fixed charset name_fs would depend on the default of the machine running the
    // tests.
    void SetUp() override { set_filesystem_encoding("UTF-8", kIgnoreErrors); }
    // Runs after a failed assertion too, so a charset such as ascii left by one test cannot change
    // the names in a later one.
    void TearDown() override { set_filesystem_encoding("UTF-8", kIgnoreErrors); }
};

TEST_F(MetainfoTest, ConvertsSingleFileForm) {
    // Written out by hand, so the infohash below is compared with a digest of known bytes and not
    // with the output of the encoder under test. The length is 5 GiB, beyond 32 bits.
    const std::string info =
        "d6:lengthi5368709120e4:name9:setup.exe12:piece lengthi4194304e6:pieces40:" + std::string(20, 'a') +
        std::string(20, 'b') + "e";
    const std::string file = "d8:announce30:http://127.0.0.1:6969/announce4:info" + info + "e";
    ConvertedMetainfo m(bdecode(file));
    EXPECT_FALSE(m.is_batch);
    // Only the multi-file form fills files_fs. The sizes list is filled in both forms, here with a
    // single entry equal to the total.
    EXPECT_FALSE(m.files_fs.has_value());
    EXPECT_EQ(m.total_bytes, 5368709120);
    EXPECT_EQ(m.sizes, std::vector<std::int64_t>{5368709120});
    EXPECT_EQ(m.name, "setup.exe");
    EXPECT_EQ(m.name_fs, "setup.exe");
    EXPECT_EQ(m.piece_length, 4194304);
    EXPECT_EQ(m.announce, "http://127.0.0.1:6969/announce");
    EXPECT_EQ(m.hashes, (Strings{std::string(20, 'a'), std::string(20, 'b')}));
    // Holds only if the info dictionary is hashed in exactly the bytes it had in the file, keys in
    // the same order.
    EXPECT_EQ(m.infohash, platform::sha1(info));
    EXPECT_TRUE(reports_of(m).empty());
    // True after the call although there was nothing to report, so the flag does not tell that a
    // report was made.
    EXPECT_TRUE(m.reported_errors);
}

TEST_F(MetainfoTest, ConvertsMultiFileFormAndHashesUnknownInfoKeys) {
    // 3000000000 is above 2147483647, the largest signed 32-bit number, and a zero-length file
    // with an acceptable path must stay in the list.
    Dict info = batch_info(
        {file_entry({"data", "a.pak"}, 3000000000), file_entry({"setup.exe"}, 7), file_entry({"data", "empty"}, 0)});
    // Zero bytes is a multiple of 20, so this passes the check on pieces and gives an empty list
    // of hashes.
    info["pieces"] = Value(std::string());
    // This key has no field checked here, but it must still count in the infohash: leaving it out
    // would give a different torrent identity.
    info["private"] = Value(1);
    ConvertedMetainfo m(message(info));
    EXPECT_TRUE(m.is_batch);
    ASSERT_TRUE(m.files_fs.has_value());
    EXPECT_EQ(*m.files_fs,
              (Strings{std::string("data") + kSep + "a.pak", "setup.exe", std::string("data") + kSep + "empty"}));
    EXPECT_EQ(m.sizes, (std::vector<std::int64_t>{3000000000, 7, 0}));
    EXPECT_EQ(m.total_bytes, 3000000007);
    EXPECT_TRUE(m.hashes.empty());
    EXPECT_EQ(m.infohash, platform::sha1(bencode(Value(info))));
    // A batch without files is accepted. Its files_fs is present but empty, unlike the single-file
    // form, where it is absent.
    EXPECT_TRUE(ConvertedMetainfo(message(batch_info({}))).files_fs->empty());
}

// The key sits beside info, not inside it, so it cannot affect the hash. Values of the wrong type
// are skipped and do not make the torrent fail: from a list holding a number, a URL and a list,
// just the URL is left.
TEST_F(MetainfoTest, UrlListIsOneUrlOrAListAndNeverChangesTheInfohash) {
    const struct {
        const char* label;
        std::optional<Value> url_list;
        Strings expected;
    } cases[] = {
        {"absent", std::nullopt, {}},
        {"one string", Value("http://h/setup.exe"), {"http://h/setup.exe"}},
        {"list", Value(List{Value("http://a/"), Value("https://b/x")}), {"http://a/", "https://b/x"}},
        {"list with other types", Value(List{Value(5), Value("http://a/"), Value(List{}), Value("")}), {"http://a/"}},
        {"wrong type", Value(7), {}},
        {"empty string", Value(""), {}},
    };
    const Dict info = batch_info({file_entry({"data", "a b.pak"}, 3), file_entry({"setup.exe"}, 7)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Value metainfo = message(info);
        // The key is added only when the case has a value, so "absent" really tests a dictionary
        // without it.
        if (c.url_list) metainfo.as_dict()["url-list"] = *c.url_list;
        const ConvertedMetainfo m(metainfo);
        EXPECT_EQ(m.url_list, c.expected);
        EXPECT_EQ(m.infohash, platform::sha1(bencode(Value(info))));
        EXPECT_EQ(m.raw_name, "game");
        // The raw paths keep their components apart and unrepaired, unlike files_fs, which holds
        // joined names made for the filesystem.
        EXPECT_EQ(m.raw_paths, (std::vector<Strings>{{"data", "a b.pak"}, {"setup.exe"}}));
    }
}

TEST_F(MetainfoTest, ValidationNamesTheFirstFault) {
    // Adds or replaces one key of an otherwise valid dictionary, so the expected text can come
    // only from that change. The dictionary is a copy, and message() takes it over.
    const auto with = [](Dict info, const std::string& key, Value value) {
        info[key] = std::move(value);
        return message(std::move(info));
    };
    const auto without = [](Dict info, const std::string& key) {
        info.erase(key);
        return message(std::move(info));
    };
    const auto files = [](List entries) { return message(batch_info(std::move(entries))); };
    // Already has a length, so adding files makes both forms present. That is refused even though
    // the list is empty.
    Dict both = single_info();
    both["files"] = Value(List{});
    // Several cases have two faults and fix the order of the checks. A bad info is named before a
    // missing announce, and a bad third entry is named before the first two are found to be
    // duplicates, so each entry is checked before paths are compared with one another.
    const struct {
        const char* label;
        // In "file and dir, apart", a-b sorts between a and a/b when joined paths are compared,
        // since '-' is 0x2D and '/' is 0x2F; a check of sorted neighbours alone would miss that
        // clash. In "total beyond 64 bits" each length is valid by itself, but INT64_MAX + 1 does
        // not fit, so the sum has to be checked before it is made.
        Value metainfo;
        // Compared in full, so rewording a failure in the converter breaks its case. The .utf-8
        // variants fail with the same texts as the plain fields, which shows they pass through
        // equal checks.
        std::string text;
    } cases[] = {
        {"list at top", Value(List{}), "bad metainfo - wrong object type"},
        {"no info", Value(Dict{{"announce", Value("x")}}), "bad metainfo - not a dictionary"},
        {"info a string", Value(Dict{{"announce", Value("x")}, {"info", Value("x")}}),
         "bad metainfo - not a dictionary"},
        {"no pieces", without(single_info(), "pieces"), "bad metainfo - bad pieces key"},
        {"30-byte pieces", with(single_info(), "pieces", Value(std::string(30, 'h'))), "bad metainfo - bad pieces key"},
        {"pieces a number", with(single_info(), "pieces", Value(20)), "bad metainfo - bad pieces key"},
        {"piece length 0", with(single_info(), "piece length", Value(0)), "bad metainfo - illegal piece length"},
        {"piece length < 0", with(single_info(), "piece length", Value(-1)), "bad metainfo - illegal piece length"},
        {"piece length text", with(single_info(), "piece length", Value("64")), "bad metainfo - illegal piece length"},
        {"no name", without(single_info(), "name"), "bad metainfo - bad name"},
        {"name a list", with(single_info(), "name", Value(List{})), "bad metainfo - bad name"},
        {"name ..", message(single_info("..")), "name .. disallowed for security reasons"},
        {"name .profile", message(single_info(".profile")), "name .profile disallowed for security reasons"},
        {"name ~tmp", message(single_info("~tmp")), "name ~tmp disallowed for security reasons"},
        {"name a/b", message(single_info("a/b")), "name a/b disallowed for security reasons"},
        {"name a\\b", message(single_info("a\\b")), "name a\\b disallowed for security reasons"},
        {"name empty", message(single_info("")), "name  disallowed for security reasons"},
        {"both forms", message(both), "single/multiple file mix"},
        {"neither form", without(single_info(), "length"), "single/multiple file mix"},
        {"length < 0", message(single_info("a", -1)), "bad metainfo - bad length"},
        {"length text", with(single_info(), "length", Value("5")), "bad metainfo - bad length"},
        {"files a dict", with(batch_info({}), "files", Value(Dict{})),
         "bad metainfo - \"files\" is not a list of files"},
        {"entry a list", files({Value(List{})}), "bad metainfo - bad file value"},
        {"entry length < 0", files({file_entry({"a"}, -5)}), "bad metainfo - bad length"},
        {"entry without length", files({Value(Dict{{"path", path_of({"a"})}})}), "bad metainfo - bad length"},
        {"empty path", files({file_entry({}, 1)}), "bad metainfo - bad path"},
        {"path a string", files({Value(Dict{{"length", Value(1)}, {"path", Value("a")}})}), "bad metainfo - bad path"},
        {"path element a number", files({Value(Dict{{"length", Value(1)}, {"path", Value(List{Value(1)})}})}),
         "bad metainfo - bad path dir"},
        {"duplicate", files({file_entry({"a", "b"}, 1), file_entry({"a", "b"}, 1)}), "bad metainfo - duplicate path"},
        {"file and dir", files({file_entry({"a"}, 1), file_entry({"a", "b"}, 1)}),
         "bad metainfo - name used as both file and subdirectory name"},
        {"file and dir, apart", files({file_entry({"a", "b"}, 1), file_entry({"a-b"}, 1), file_entry({"a"}, 1)}),
         "bad metainfo - name used as both file and subdirectory name"},
        {"no announce", Value(Dict{{"info", Value(single_info())}}), "bad metainfo - no announce URL string"},
        {"announce a number", Value(Dict{{"announce", Value(1)}, {"info", Value(single_info())}}),
         "bad metainfo - no announce URL string"},
        {"info fault before announce", Value(Dict{{"info", Value(single_info(".."))}}),
         "name .. disallowed for security reasons"},
        {"entry fault before duplicates", files({file_entry({"a"}, 1), file_entry({"a"}, 1), Value(1)}),
         "bad metainfo - bad file value"},
        {"bad component, length > 0", files({file_entry({"..", "x"}, 5)}), "Bad file path component: .."},
        {"total beyond 64 bits", files({file_entry({"a"}, INT64_MAX), file_entry({"b"}, 1)}),
         "bad metainfo - bad length"},
        {"name.utf-8 a number", with(single_info(), "name.utf-8", Value(1)), "bad metainfo - bad name"},
        {"name.utf-8 refused", with(single_info(), "name.utf-8", Value("../x")),
         "name ../x disallowed for security reasons"},
        {"path.utf-8 empty",
         files({Value(Dict{{"length", Value(1)}, {"path", path_of({"a"})}, {"path.utf-8", Value(List{})}})}),
         "bad metainfo - bad path"},
        {"path.utf-8 a number",
         files({Value(Dict{{"length", Value(1)}, {"path", path_of({"a"})}, {"path.utf-8", Value(7)}})}),
         "bad metainfo - bad path"},
        {"path.utf-8 element a list",
         files(
             {Value(Dict{{"length", Value(1)}, {"path", path_of({"a"})}, {"path.utf-8", Value(List{Value(List{})})}})}),
         "bad metainfo - bad path dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Metainfo that is wrongly accepted gives no failure text and so fails its case as well.
        EXPECT_EQ(failure_of(c.metainfo), c.text);
    }
}

// The refused component is forgiven only because the file is empty: the validation table has the
// same path with length 5, and there it fails the whole torrent. Nothing is lost by dropping a
// file without bytes, as it takes no place in the pieces.
TEST_F(MetainfoTest, ZeroLengthFileWithRefusedComponentIsDropped) {
    ConvertedMetainfo m(message(batch_info({file_entry({"a"}, 1), file_entry({"..", "x"}, 0), file_entry({"b"}, 2)})));
    EXPECT_TRUE(m.bad_path);
    EXPECT_EQ(*m.files_fs, (Strings{"a", "b"}));
    // The sizes must lose the same entry as files_fs, or the two lists would no longer match by
    // index and b would get length 0.
    EXPECT_EQ(m.sizes, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(m.total_bytes, 3);
    const auto reports = reports_of(m);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, Severity::WARNING);
    EXPECT_EQ(reports[0].text,
              "This .torrent file has been created with a broken tool and has at least 1 file with an invalid file or "
              "directory name. However since all such files were marked as having length 0 those files are just "
              "ignored.");
}

// When a field has a .utf-8 twin the twin supplies the name, and a difference between the two
// marks the torrent as wrongly encoded.
TEST_F(MetainfoTest, Utf8VariantFieldsArePreferred) {
    // The first entry has differing paths, x and y, and the second has z in both, so the result
    // must be y and z.
    Dict info =
        batch_info({Value(Dict{{"length", Value(1)}, {"path", path_of({"x"})}, {"path.utf-8", path_of({"y"})}}),
                    Value(Dict{{"length", Value(1)}, {"path", path_of({"z"})}, {"path.utf-8", path_of({"z"})}})});
    info["name.utf-8"] = Value("\xE6\xB8\xB8\xE6\x88\x8F");
    ConvertedMetainfo m(message(info));
    EXPECT_EQ(m.name, "\xE6\xB8\xB8\xE6\x88\x8F");
    EXPECT_EQ(*m.files_fs, (Strings{"y", "z"}));
    EXPECT_TRUE(m.bad_torrent_wrongfield);
    // With at(0) a missing report throws and fails the test, where an index would read past the
    // end.
    EXPECT_EQ(reports_of(m).at(0).text,
              "This .torrent file has been created with a broken tool and has incorrectly encoded filenames. The names "
              "used may still be correct.");

    // Having the twin is not a fault in itself: with equal values the flag stays false.
    Dict same = single_info("a");
    same["name.utf-8"] = Value("a");
    EXPECT_FALSE(ConvertedMetainfo(message(same)).bad_torrent_wrongfield);
}

// Two kinds of repair with a flag each. Bytes that are not valid UTF-8 become U+FFFD
// (\xEF\xBF\xBD) and set unsolvable; three-byte forms that stand for no real character become '-'
// and set noncharacter. The last case has both and sets both flags.
TEST_F(MetainfoTest, NamesAreMadeValidUtf8) {
    const struct {
        // A sequence cut short counts as one fault: \xE6\xB8 before z gives one U+FFFD and z
        // survives. \xC0 can never start a sequence, so \xC0\xAF gives two, one for each byte.
        std::string raw;
        std::string name;
        bool unsolvable;
        bool noncharacter;
    } cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9", false, false},  {"clef\xF0\x9D\x84\x9E", "clef\xF0\x9D\x84\x9E", false, false},
        {"caf\xE9", "caf\xEF\xBF\xBD", true, false},   {"a\xC3", "a\xEF\xBF\xBD", true, false},
        {"a\xE6\xB8z", "a\xEF\xBF\xBDz", true, false}, {"a\xC0\xAF", "a\xEF\xBF\xBD\xEF\xBF\xBD", true, false},
        {"a\xEF\xB7\x90", "a-", false, true},          {"a\xEF\xBF\xBE\xEF\xBF\xBF", "a--", false, true},
        {"a\xED\xA0\x80", "a-", false, true},          {"\xFF\xEF\xB7\xAF", "\xEF\xBF\xBD-", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        ConvertedMetainfo m(message(single_info(c.raw)));
        EXPECT_EQ(m.name, c.name);
        // The fixture's charset is UTF-8, which can hold the repaired name, so no second change is
        // made for the filesystem.
        EXPECT_EQ(m.name_fs, c.name);
        EXPECT_EQ(m.bad_torrent_unsolvable, c.unsolvable);
        EXPECT_EQ(m.bad_torrent_noncharacter, c.noncharacter);
    }
}

TEST_F(MetainfoTest, ReportsOnlyTheMostSeriousRepair) {
    using Flag = bool ConvertedMetainfo::*;
    // The order of this list is the ranking under test, most serious first: three errors, then two
    // warnings. A new flag has to go in at its rank.
    const std::vector<std::pair<Flag, Report>> ranked = {
        {&ConvertedMetainfo::bad_torrent_unsolvable,
         {Severity::ERROR,
          "This .torrent file has been created with a broken tool and has incorrectly encoded filenames. Some or all "
          "of the filenames may appear different from what the creator of the .torrent file intended."}},
        {&ConvertedMetainfo::bad_torrent_noncharacter,
         {Severity::ERROR,
          "This .torrent file has been created with a broken tool and has bad character values that do not "
          "correspond to any real character. Some or all of the filenames may appear different from what the "
          "creator of the .torrent file intended."}},
        {&ConvertedMetainfo::bad_torrent_wrongfield,
         {Severity::ERROR,
          "This .torrent file has been created with a broken tool and has incorrectly encoded filenames. The names "
          "used may still be correct."}},
        {&ConvertedMetainfo::bad_conversion,
         {Severity::WARNING,
          "The character set used on the local filesystem (\"UTF-8\") cannot represent all characters used in the "
          "filename(s) of this torrent. Filenames have been changed from the original."}},
        {&ConvertedMetainfo::bad_windows,
         {Severity::WARNING,
          "The Windows filesystem cannot handle some characters used in the filename(s) of this torrent. Filenames "
          "have been changed from the original."}},
    };
    // Each flag, set together with every flag ranked below it, wins.
    for (std::size_t first = 0; first < ranked.size(); ++first) {
        // A fresh object for each round starts from a torrent that needs no repair, so the flags
        // that matter are those set by hand below.
        ConvertedMetainfo m(message(single_info()));
        // With first at 3, for example, bad_conversion and bad_windows are set and bad_conversion
        // must be the one reported.
        for (std::size_t i = first; i < ranked.size(); ++i) m.*(ranked[i].first) = true;
        // Ranks below the five in the list, so it is set in every round and must never win. Its
        // own text is checked with the dropped zero-length file.
        m.bad_path = true;
        const auto reports = reports_of(m);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].level, ranked[first].second.level);
        EXPECT_EQ(reports[0].text, ranked[first].second.text);
    }
}

TEST_F(MetainfoTest, WindowsAdjustmentRenamesAndKeepsNamesUnique) {
    // The second argument turns the Windows rules on whatever platform the test runs on.
    const auto convert = [](List files) { return ConvertedMetainfo(message(batch_info(std::move(files))), true); };
    ConvertedMetainfo plain = convert({file_entry({"what?.txt"}, 1), file_entry({"con."}, 1), file_entry({"ok"}, 1)});
    // A refused character is replaced in place, while "con." gets a '-' added at its end. A name
    // that is already fine stays as it is.
    EXPECT_EQ(*plain.files_fs, (Strings{"what-.txt", "con.-", "ok"}));
    EXPECT_TRUE(plain.bad_windows);
    EXPECT_EQ(reports_of(plain).at(0).level, Severity::WARNING);

    // Both names turn into "a-", so one needs a number. The plain form goes to a*, which sorts
    // before a? ('*' is 0x2A, '?' is 0x3F), even though it comes second in the list.
    EXPECT_EQ(*convert({file_entry({"a?"}, 1), file_entry({"a*"}, 1)}).files_fs, (Strings{"a-.0", "a-"}));
    // The file really named "a-" keeps its name, and the renamed ones have to give way: a* takes
    // .0 and a? takes .1.
    EXPECT_EQ(*convert({file_entry({"a?"}, 1), file_entry({"a*"}, 1), file_entry({"a-"}, 1)}).files_fs,
              (Strings{"a-.1", "a-.0", "a-"}));
    // Renamed directories stay renamed for every file below them.
    EXPECT_EQ(
        *convert({file_entry({"d?", "x"}, 1), file_entry({"d*", "y"}, 1), file_entry({"d?", "z"}, 1)}).files_fs,
        (Strings{std::string("d-.0") + kSep + "x", std::string("d-") + kSep + "y", std::string("d-.0") + kSep + "z"}));

    ConvertedMetainfo single(message(single_info("setup:1.exe")), true);
    // Only name_fs is adjusted; name keeps the colon, so it can still be shown as the torrent has
    // it.
    EXPECT_EQ(single.name, "setup:1.exe");
    EXPECT_EQ(single.name_fs, "setup-1.exe");
    EXPECT_FALSE(ConvertedMetainfo(message(single_info("setup:1.exe")), false).bad_windows);
}

// The plain paths p and q differ, so the check for duplicates lets them through, but their UTF-8
// twins clash. The clash must be solved by renaming, or two files would be written to one place.
TEST_F(MetainfoTest, Utf8PathsThatCollideStillGetDistinctFiles) {
    // The plain path has one component, while the UTF-8 one is a whole path and may be deeper.
    const auto entry = [](const std::string& plain, const Strings& utf8, std::int64_t length) {
        return Value(Dict{{"length", Value(length)}, {"path", path_of({plain})}, {"path.utf-8", path_of(utf8)}});
    };
    ConvertedMetainfo twins(message(batch_info({entry("p", {"same.txt"}, 1), entry("q", {"same.txt"}, 2)})));
    EXPECT_EQ(*twins.files_fs, (Strings{"same.txt", "same.0.txt"}));

    // The same clash between a file and a directory: the file keeps "a" and the directory becomes
    // "a.0", with b inside it.
    ConvertedMetainfo file_and_dir(message(batch_info({entry("p", {"a"}, 1), entry("q", {"a", "b"}, 2)})));
    EXPECT_EQ(*file_and_dir.files_fs, (Strings{"a", std::string("a.0") + kSep + "b"}));
}

TEST_F(MetainfoTest, GeneratedNames) {
    const struct {
        std::string name;
        bool is_dir;
        Strings expected;
    } cases[] = {
        {"readme.txt", false, {"readme.0.txt", "readme.1.txt", "readme.2.txt"}},
        {"readme", false, {"readme.0", "readme.1"}},
        {"docs.old", true, {"docs.old.0", "docs.old.1"}},
        {"a.tar.gz", false, {"a.tar.0.gz"}},
    };
    for (const auto& c : cases) {
        NameGenerator names = generate_names(c.name, c.is_dir);
        // The generator keeps its count between calls, so the expected names must be asked for in
        // order from a single object.
        for (const auto& expected : c.expected) EXPECT_EQ(names.next(), expected);
    }
}

TEST_F(MetainfoTest, FilesystemEncodingSetting) {
    std::vector<Report> reports;
    const ErrorFunc record = [&](Severity level, const std::string& text) { reports.push_back({level, text}); };
    set_filesystem_encoding("no-such-charset", record);
    // A real charset, yet refused like an unknown one. It writes ASCII letters with a zero byte
    // each, and a zero byte ends a path.
    set_filesystem_encoding("UTF-16", record);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].level, Severity::ERROR);
    EXPECT_EQ(reports[0].text, "Filesystem encoding 'no-such-charset' is not supported. Using 'ascii' instead.");
    EXPECT_EQ(reports[1].text, "Filesystem encoding 'UTF-16' is not supported. Using 'ascii' instead.");
    // The fallback named in the report is really in force afterwards, and the conversion below
    // relies on it.
    EXPECT_EQ(filesystem_encoding(), "ascii");

    ConvertedMetainfo m(message(single_info("caf\xC3\xA9.exe")));
    EXPECT_EQ(m.name, "caf\xC3\xA9.exe");
    // The two bytes \xC3\xA9 are one character, so they become one '?', not two. The UTF-8 name
    // above is untouched.
    EXPECT_EQ(m.name_fs, "caf?.exe");
    EXPECT_TRUE(m.bad_conversion);
    EXPECT_EQ(reports_of(m).at(0).text,
              "The character set used on the local filesystem (\"ascii\") cannot represent all characters used in the "
              "filename(s) of this torrent. Filenames have been changed from the original.");

    // The recording callback refers to this same vector, so it must be emptied before the last
    // call is checked.
    reports.clear();
    set_filesystem_encoding("", record);
    EXPECT_TRUE(reports.empty());
    // The platform's default has replaced the ascii fallback that the earlier calls left behind.
    EXPECT_EQ(filesystem_encoding(), platform::default_filesystem_encoding());
}

// A character the charset has is rewritten in its bytes without a flag, and one it lacks becomes
// '?' and sets bad_conversion. A zero byte is replaced even under UTF-8. UTF-7 writes other
// characters in base64, whose alphabet includes '/', so a character can be refused there although
// the charset has it.
TEST_F(MetainfoTest, ConvertsIntoTheFilesystemEncoding) {
    const struct {
        std::string encoding;
        std::string name;
        std::string name_fs;
        bool bad_conversion;
    } cases[] = {
        {"ISO-8859-1", "caf\xC3\xA9", "caf\xE9", false},
        {"GBK", "\xE4\xB8\xAD.exe", "\xD6\xD0.exe", false},
        {"ISO-8859-1", "\xE4\xB8\xAD.exe", "?.exe", true},
        // Names must not gain bytes that end or split a path.
        {"UTF-8", std::string("a\0b", 3), "a?b", true},
        {"UTF-7", "x\xEF\xB0\x80", "x?", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding + " " + c.name_fs);
        // Must come before the constructor, which is where name_fs is made.
        set_filesystem_encoding(c.encoding, kIgnoreErrors);
        // An unsupported charset would silently leave ascii in force here, as reports are ignored;
        // stopping at this line shows the true cause.
        ASSERT_EQ(filesystem_encoding(), c.encoding);
        ConvertedMetainfo m(message(single_info(c.name)));
        EXPECT_EQ(m.name_fs, c.name_fs);
        EXPECT_EQ(m.bad_conversion, c.bad_conversion);
    }
}

// Both three-byte names become "?" in ascii, and a third file is really named that. It keeps its
// name and the others get .0 and .1, so no two files share a path.
TEST_F(MetainfoTest, NamesThatCannotBeRepresentedStayDistinct) {
    set_filesystem_encoding("ascii", kIgnoreErrors);
    ConvertedMetainfo m(
        message(batch_info({file_entry({"\xE4\xB8\xAD"}, 1), file_entry({"\xE6\x96\x87"}, 1), file_entry({"?"}, 1)})));
    EXPECT_EQ(*m.files_fs, (Strings{"?.0", "?.1", "?"}));
}

TEST_F(MetainfoTest, HostileMetainfoOnlyEverFailsCleanly) {
    Dict info = batch_info({file_entry({"dir", "a.bin"}, 70000), file_entry({"b"}, 0)});
    // Adds a .utf-8 field to the seed, so that the damage also reaches the code that chooses
    // between the two names.
    info["name.utf-8"] = Value("g\xC3\xA9");
    const std::string seed = bencode(message(info));
    // A fixed seed gives the same sequence in every run, so a failing round can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 5000; ++round) {
        std::string mutated = seed;
        // One to three bytes are overwritten. The length never changes, so length prefixes and
        // contents drift apart only through changed digits.
        for (int changes = 1 + random() % 3; changes > 0; --changes) {
            mutated[random() % mutated.size()] = static_cast<char>(random() % 256);
        }
        try {
            // Even rounds use the Windows rules and odd ones do not, so both ways of renaming meet
            // damaged names.
            ConvertedMetainfo m(bdecode(mutated), round % 2 == 0);
            // Called for torrents that survive the damage, to run the reporting on whatever flags
            // they ended up with.
            reports_of(m);
        } catch (const BTFailure&) {
        }
    }
}

}  // namespace
}  // namespace qfdl
