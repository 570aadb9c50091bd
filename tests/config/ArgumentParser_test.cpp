/*
 * Checks how an argument list becomes a typed option map plus the loose arguments, mostly with the
 * headless interface's option table. Each option's default decides what its values are converted
 * to, and presets lie between the defaults and the arguments. Wrong input has to surface as a
 * BTFailure, whose exact text the tests compare through failure_text and failure_of. The last test
 * feeds random lists to the parser to check the same promise at large.
 */
#include "engine/config/ArgumentParser.h"

#include "engine/common/failure.h"

#include <gtest/gtest.h>

#include <random>

namespace qfdl {
namespace {

// Built on the first call and shared by the tests, which only read it.
const OptionTable& headless() {
    static const OptionTable table = get_defaults("btdownloadheadless");
    return table;
}

// Only a BTFailure is turned into text; an exception of another type passes through and fails the
// test that made the call.
template <typename Call>
std::string failure_text(Call call) {
    try {
        call();
    } catch (const BTFailure& failure) {
        return failure.what();
    }
    // Returned when nothing was thrown, so that a missing failure shows up as a readable mismatch.
    return "(no failure)";
}

std::string failure_of(const List& argv, std::optional<int> minargs = std::nullopt,
                       std::optional<int> maxargs = std::nullopt, const Config& presets = {}) {
    return failure_text([&] { parseargs(argv, headless(), minargs, maxargs, presets); });
}

TEST(FormatKey, OneCharacterNamesTakeOneDash) {
    EXPECT_EQ(format_key("x"), "-x");
    EXPECT_EQ(format_key("ip"), "--ip");
    // An empty name is not one character long, so it gets two dashes and nothing after them, which
    // is also how the parser reports a lone dash followed by a value.
    EXPECT_EQ(format_key(""), "--");
}

TEST(Parseargs, EngineEntryListSetsItsFourOptions) {
    const List argv = {"--url",     "http://127.0.0.1:8000/QF_setup.exe.torrent",
                       "--save_as", "/tmp/dl/QF_setup.exe",
                       "--minport", 7123,
                       "--maxport", 7323};
    const ParsedArgs parsed = parseargs(argv, headless(), 0, 1, {{"max_upload_rate", 8}});

    // Starting from the defaults makes the comparison cover the whole map: the preset and the four
    // arguments may change it, and nothing else.
    Config expected = defaults_map(headless());
    expected["url"] = "http://127.0.0.1:8000/QF_setup.exe.torrent";
    expected["save_as"] = "/tmp/dl/QF_setup.exe";
    expected["minport"] = 7123;
    expected["maxport"] = 7323;
    expected["max_upload_rate"] = 8;
    EXPECT_EQ(parsed.config, expected);
    EXPECT_TRUE(parsed.args.empty());
}

TEST(Parseargs, ConvertsToTheOptionsType) {
    // The kind of the default decides. "2" becomes 2.0 for an interval, "False" becomes 0 for
    // check_hashes but stays text for ip, and the number 5 becomes "5" there. The item after a key
    // is its value even when it starts with a dash, as with "-5" and "--url", and of a repeated
    // key the later value counts.
    const struct {
        List argv;
        const char* name;
        Value expected;
    } cases[] = {
        {{"--display_interval", "2"}, "display_interval", 2.0},
        {{"--display_interval", "1e-1"}, "display_interval", 0.1},
        {{"--socket_timeout", 30}, "socket_timeout", 30.0},
        {{"--check_hashes", "False"}, "check_hashes", 0},
        {{"--check_hashes", "True"}, "check_hashes", 1},
        {{"--max_uploads", "-1"}, "max_uploads", -1},
        {{"--max_uploads", "+7"}, "max_uploads", 7},
        {{"--max_files_open", " 12 "}, "max_files_open", 12},
        {{"--ip", "False"}, "ip", "False"},
        {{"--ip", "-5"}, "ip", "-5"},
        {{"--ip", 5}, "ip", "5"},
        {{"--save_as", ""}, "save_as", ""},
        {{"--save_as", "--url"}, "save_as", "--url"},
        {{"--minport", "1", "--minport", "2"}, "minport", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseargs(c.argv, headless()).config.at(c.name), c.expected);
    }
}

TEST(Parseargs, FailureTexts) {
    // A key at the end of the list fails for want of a value before its name is looked up, so
    // "--spew" is not called unknown. With one dash just the next character is the name: "-x5" is
    // reported as -x. Two loose arguments break a maximum of 1, and the position in "argument 3 is
    // not text" counts from 1.
    const struct {
        List argv;
        std::optional<int> minargs, maxargs;
        const char* text;
    } cases[] = {
        {{"--spew"}, {}, {}, "parameter passed in at end with no value"},
        {{"--url", "x", "-y"}, {}, {}, "parameter passed in at end with no value"},
        {{"-"}, {}, {}, "parameter passed in at end with no value"},
        {{"-x5"}, {}, {}, "unknown key -x"},
        {{"-x", "5"}, {}, {}, "unknown key -x"},
        {{"-", "5"}, {}, {}, "unknown key --"},
        {{"--", "5"}, {}, {}, "unknown key --"},
        {{"--url", "x", "--help", "y"}, {}, {}, "unknown key --help"},
        {{"--URL", "x"}, {}, {}, "unknown key --URL"},
        {{"--max_upload_rate", "12.5"}, {}, {}, "wrong format of --max_upload_rate - '12.5' is not an integer"},
        {{"--rerequest_interval", "abc"}, {}, {}, "wrong format of --rerequest_interval - 'abc' is not an integer"},
        {{"--max_announce_retry_interval", ""},
         {},
         {},
         "wrong format of --max_announce_retry_interval - '' is not an integer"},
        {{"--minport", "99999999999999999999"},
         {},
         {},
         "wrong format of --minport - '99999999999999999999' is out of range"},
        {{"--display_interval", "soon"}, {}, {}, "wrong format of --display_interval - 'soon' is not a number"},
        {{"--snub_time", "nan"}, {}, {}, "wrong format of --snub_time - 'nan' is not a number"},
        {{"--snub_time", "1e999"}, {}, {}, "wrong format of --snub_time - '1e999' is out of range"},
        {{"--check_hashes", "true"}, {}, {}, "wrong format of --check_hashes - 'true' is not an integer"},
        {{"a", "b"}, 0, 1, "Too many args - 1 max."},
        {{}, 2, {}, "Must supply at least 2 args."},
        {{"--ip", "1.2.3.4", 7}, {}, {}, "argument 3 is not text"},
        // The first bad entry in the order given is the one reported.
        {{"--minport", "x", "--bogus", "1"}, {}, {}, "wrong format of --minport - 'x' is not an integer"},
        {{"--bogus", "1", "--minport", "x"}, {}, {}, "unknown key --bogus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(failure_of(c.argv, c.minargs, c.maxargs), c.text);
    }
}

TEST(Parseargs, PositionalArgumentsAreReturnedInOrder) {
    const ParsedArgs parsed = parseargs({"first.torrent", "--ip", "1.2.3.4", "second"}, headless(), 0, 2);
    EXPECT_EQ(parsed.args, (std::vector<std::string>{"first.torrent", "second"}));
    EXPECT_EQ(parsed.config.at("ip"), Value("1.2.3.4"));
}

TEST(Parseargs, PresetsAreOverriddenByArgumentsAndLeftUnchanged) {
    const Config presets = {{"max_upload_rate", "5"}, {"display_interval", 1.5}};
    const Config before = presets;
    const ParsedArgs parsed = parseargs({"--max_upload_rate", "3"}, headless(), {}, {}, presets);
    EXPECT_EQ(parsed.config.at("max_upload_rate"), Value(3));
    EXPECT_EQ(parsed.config.at("display_interval"), Value(1.5));
    EXPECT_EQ(presets, before);
    // A preset with an unknown name fails just as an argument would, even when the list is empty.
    EXPECT_EQ(failure_of({}, {}, {}, {{"nosuch", 1}}), "unknown key --nosuch");
}

TEST(Parseargs, AnOptionWithoutDefaultIsRequired) {
    // A Value() default stands for no default at all, so the first call below, which gives only
    // --n, must fail.
    const OptionTable table = {{"target", Value(), "where to"}, {"n", 1, "count"}};
    EXPECT_EQ(failure_text([&] { parseargs({"--n", "2"}, table); }), "Option --target is required.");
    EXPECT_EQ(parseargs({"--target", "x"}, table).config.at("target"), Value("x"));
}

TEST(ParseOptions, ConvertsInPlaceAndRejectsUnknownNames) {
    const Config defaults = defaults_map(headless());
    Config values = {{"minport", "7000"}, {"display_interval", "3"}, {"ip", "h"}};
    parse_options(defaults, values);
    // Text becomes a number where the default is one, and no other defaults are filled in: the map
    // keeps its three entries.
    EXPECT_EQ(values, (Config{{"minport", 7000}, {"display_interval", 3.0}, {"ip", "h"}}));

    Config unknown = {{"z", "1"}};
    EXPECT_EQ(failure_text([&] { parse_options(defaults, unknown); }), "unknown key -z");
}

// Whatever the list holds, the parser either fails with a BTFailure or
// returns a map with every option of its default's kind.
TEST(Parseargs, HostileListsNeverEscapeAsOtherFailures) {
    // The fixed seed produces the same lists on a repeated run, so a failure can be reproduced.
    std::mt19937 random(20261216);
    const std::vector<std::string> pieces = {"-",
                                             "--",
                                             "-x",
                                             "--ip",
                                             "--minport",
                                             "--display_interval",
                                             "True",
                                             "1e9",
                                             "-1",
                                             "",
                                             " ",
                                             "\xff\xfe",
                                             "--max_uploads",
                                             "0.5",
                                             "=",
                                             "x",
                                             std::string("a\0b", 3),
                                             "99999999999999999999999"};
    const Config defaults = defaults_map(headless());
    int successes = 0;
    for (int round = 0; round < 3000; ++round) {
        List argv;
        const int length = std::uniform_int_distribution<int>(0, 6)(random);
        for (int i = 0; i < length; ++i) {
            std::string item = pieces[random() % pieces.size()];
            // About a third of the items are two pieces joined, which gives keys such as "--ip="
            // that no single piece would.
            if (random() % 3 == 0) item += pieces[random() % pieces.size()];
            argv.emplace_back(item);
        }
        try {
            const ParsedArgs parsed = parseargs(argv, headless(), 0, 3);
            ++successes;
            ASSERT_EQ(parsed.config.size(), defaults.size());
            // Compares kinds, not values: a number option that held text would have another
            // storage index.
            for (const auto& [name, value] : defaults)
                ASSERT_EQ(parsed.config.at(name).storage().index(), value.storage().index()) << name;
        } catch (const BTFailure&) {
        }
    }
    // Without this a parser that refused every list would pass.
    EXPECT_GT(successes, 0);
}

}  // namespace
}  // namespace qfdl
