/*
 * Tests the way from a host's download call to its callbacks: building the argument list, turning
 * options into settings, and running a torrent while reporting to the host. A recording host
 * stands in for the real one and keeps the callbacks as short strings in order, so most tests
 * compare whole sequences. The host's answer to display is what ends a run. Tests on the EntryTest
 * fixture use a scratch home folder and a registered host, while the earlier ones need neither.
 */
#include "entry/DL.h"
#include "entry/download.h"
#include "entry/download_args.h"
#include "entry/option_text.h"

#include "engine/config/OptionTable.h"
#include "engine/metainfo/bencode.h"
#include "torrent/torrent_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace qfdl {
namespace {

using test::TempDir;

// Records every callback; answers "stop" once `stop_when` says so.
class RecordingHost final : public C_debug {
public:
    std::vector<std::string> calls;
    std::vector<Dict> reports;
    // Answers false by default, so a run continues until a test installs its own condition.
    std::function<bool(std::int64_t done, const Dict&)> stop_when = [](std::int64_t, const Dict&) { return false; };

    void output(const std::string&) override { ++outputs; }
    void active(std::int64_t size) override { calls.push_back("active " + std::to_string(size)); }
    void finish() override { calls.push_back("finish"); }
    void error(const std::string& text) override { calls.push_back("error " + text); }
    bool display(std::int64_t done, const Dict& statistics) override {
        // Only the done value goes into the call string; the statistics are kept in reports, whose
        // entries match the display calls in order.
        calls.push_back("display " + std::to_string(done));
        reports.push_back(statistics);
        return stop_when(done, statistics);
    }

    // Output texts are counted and not added to calls, so tests can demand an exact number of
    // calls regardless of the engine's output.
    int outputs = 0;
};

TEST(DownloadArgs, HostCallGetsARandomPortRangeAsIntegers) {
    // The port is random, so the bounds are checked over several draws.
    for (int i = 0; i < 20; ++i) {
        const List args = build_download_args("http://h/x.torrent", "/d/x.exe", "");
        ASSERT_EQ(args.size(), 8u);
        EXPECT_EQ(List(args.begin(), args.begin() + 5),
                  (List{"--url", "http://h/x.torrent", "--save_as", "/d/x.exe", "--minport"}));
        ASSERT_TRUE(args[5].is_int());
        const std::int64_t minport = args[5].as_int();
        EXPECT_GE(minport, 7000);
        EXPECT_LE(minport, 30000);
        EXPECT_EQ(args[6], Value("--maxport"));
        // The range spans 200 ports above the drawn one: a minport of 7000 gives a maxport of
        // 7200.
        EXPECT_EQ(args[7], Value(minport + 200));
    }
}

TEST(DownloadArgs, OptionTextAddsArguments) {
    struct Case {
        const char* what;
        std::string option;
        List expected_tail;
    };
    // A --minport in the option text replaces the random range, which is why the first two cases
    // expect just their own arguments after the head.
    const Case cases[] = {
        {"own port range", encode_args({"--minport", "9000", "--maxport", "9010"}),
         List{"--minport", "9000", "--maxport", "9010"}},
        {"older name of socket_timeout", encode_args({"--minport", "1", "--timeout", "5"}),
         List{"--minport", "1", "--socket_timeout", "5"}},
        {"malformed text adds nothing", "%%%", List{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const List args = build_download_args("u", "f", c.option);
        const List head{"--url", "u", "--save_as", "f"};
        // Guards the iterator arithmetic below, which would run past the end of a shorter list.
        ASSERT_GE(args.size(), head.size());
        EXPECT_EQ(List(args.begin(), args.begin() + 4), head);
        if (c.expected_tail.empty()) {
            // Four head arguments plus --minport, --maxport and their two values make 8.
            EXPECT_EQ(args.size(), 8u);  // only the random range follows
        } else {
            EXPECT_EQ(List(args.begin() + 4, args.end()), c.expected_tail);
        }
    }
}

// A misspelt or mistyped option name fails here rather than in a running download.
TEST(DownloadSettings, BuildFromTheRunnersOptionTableAndFollowItsValues) {
    Config config = defaults_map(get_defaults("btdownloadheadless"));
    const DownloadSettings defaults = DownloadSettings::from(config);
    EXPECT_FALSE(defaults.spew);
    EXPECT_EQ(defaults.display_interval, config.at("display_interval").as_number());
    config["spew"] = 1;
    config["save_in"] = "/games";
    config["display_interval"] = 2.0;
    const DownloadSettings changed = DownloadSettings::from(config);
    EXPECT_TRUE(changed.spew);
    EXPECT_EQ(changed.save_in, "/games");
    EXPECT_EQ(changed.display_interval, 2.0);
    // An absent spew reads as false even though it was 1 a moment before: the settings are built
    // anew from the map and a missing entry does not throw.
    config.erase("spew");
    EXPECT_FALSE(DownloadSettings::from(config).spew);
}

TEST(HeadlessDisplayer, StampsErrorsWithTheLocalTime) {
    RecordingHost host;
    Flag doneflag;
    HeadlessDisplayer d(host, doneflag);
    d.error("tracker said no");
    ASSERT_EQ(host.calls.size(), 1u);
    // The clock time differs on each run, so only its digit pattern is matched; regex_match also
    // requires that nothing precedes or follows the expected text.
    EXPECT_TRUE(std::regex_match(host.calls[0], std::regex(R"(error \[\d\d:\d\d:\d\d\] tracker said no)")))
        << host.calls[0];
}

TEST(HeadlessDisplayer, PassesDoneAndTurnsTheHostsAnswerIntoTheStopFlag) {
    RecordingHost host;
    Flag doneflag;
    HeadlessDisplayer d(host, doneflag);
    d.set_torrent_values("n", "/p", 1234, 2);
    d.display({});
    EXPECT_FALSE(doneflag.is_set());
    d.finished();
    // The stop condition is installed only after the first display, which shows that the flag
    // stays clear while the host answers false.
    host.stop_when = [](std::int64_t, const Dict&) { return true; };
    d.display({});
    EXPECT_TRUE(doneflag.is_set());
    // The done value goes from 0 to 1 through finished, and not through anything passed to
    // display.
    EXPECT_EQ(host.calls, (std::vector<std::string>{"active 1234", "display 0", "finish", "display 1"}));
}

// The engine reads the user's settings folder: keep it in a scratch folder.
class EntryTest : public ::testing::Test {
protected:
    EntryTest() {
        ::setenv("HOME", home.path.c_str(), 1);
        ::unsetenv("APPDATA");
        ::unsetenv("USERPROFILE");
        config = defaults_map(get_defaults("btdownloadheadless"));
        // Equal bounds leave the engine a single port, picked beforehand as free.
        config["minport"] = config["maxport"] = test::free_port();
        config["data_dir"] = home.file("data");
        C_debugRegistry::register_callbacks(host);
    }
    // The destructor body runs before the members are destroyed, so the host is withdrawn while it
    // still exists.
    ~EntryTest() override { C_debugRegistry::withdraw(); }

    TempDir home;
    RecordingHost host;
    Config config;
};

TEST_F(EntryTest, RunnerReportsSetUpFailuresOnceWithoutTimeStamp) {
    struct Case {
        const char* what;
        std::string metainfo;
        std::function<void(Config&)> adjust;
        std::string error;
    };
    // Well-formed metainfo: 10 bytes fit into one piece of 16384, and one piece needs one 20-byte
    // hash. The second case can therefore fail only on its options.
    const std::string good = bencode(
        Dict{{"announce", "http://127.0.0.1:1/announce"},
             {"info", Dict{{"name", "a"}, {"piece length", 16384}, {"pieces", std::string(20, 'x')}, {"length", 10}}}});
    const Case cases[] = {
        {"not bencoded", "d3:foo", [](Config&) {}, ""},
        {"save_as and save_in", good,
         [&](Config& c) {
             c["save_as"] = home.file("a");
             c["save_in"] = home.path;
         },
         "error You cannot specify both --save_as and --save_in"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.calls.clear();
        // Each case adjusts a copy, so save_as and save_in do not carry over to other cases.
        Config run_config = config;
        c.adjust(run_config);
        DL(c.metainfo, run_config, host).run();
        ASSERT_EQ(host.calls.size(), 1u);
        EXPECT_EQ(host.calls[0].rfind("error ", 0), 0u);
        // HeadlessDisplayer puts a bracketed time after the word error; its absence shows that
        // set-up failures reach the host without that stamp.
        EXPECT_EQ(host.calls[0].find("error ["), std::string::npos);
        if (!c.error.empty()) {
            EXPECT_EQ(host.calls[0], c.error);
        }
    }
}

TEST_F(EntryTest, RunnerDrivesACompleteTorrentUntilTheHostStopsIt) {
    const std::string data = test::payload_bytes(100000);
    const std::string raw = test::metainfo_bytes(data, 32768, test::free_port());
    // The temporary stream closes at the end of this statement, so the whole payload is on disk
    // before the run looks for it at save_as.
    std::ofstream(home.file("setup.bin"), std::ios::binary) << data;
    config["display_interval"] = 0.01;
    config["save_as"] = home.file("setup.bin");
    // Stops at the first display that reports done. The initial report carries 0 and so lets the
    // run go on.
    host.stop_when = [](std::int64_t done, const Dict&) { return done != 0; };

    DL(raw, config, host).run();

    ASSERT_GE(host.calls.size(), 4u);
    EXPECT_EQ(host.calls[0], "active 100000");
    EXPECT_EQ(host.calls[1], "display 0");
    EXPECT_EQ(host.reports[0], (Dict{{"activity", "Initial startup"}, {"fractionDone", 0.0}}));
    EXPECT_NE(std::find(host.calls.begin(), host.calls.end(), "finish"), host.calls.end());
    // The fraction is the integer 0 here but 0.0 in the first report; Value equality tells the two
    // kinds apart.
    EXPECT_EQ(host.reports.back(), (Dict{{"activity", "shutting down"}, {"fractionDone", 0}}));
    EXPECT_EQ(host.calls.back(), "display 1");
}

TEST_F(EntryTest, FetchFailuresAreReportedInOneSentence) {
    struct Case {
        const char* what;
        std::string url;
        std::string option;
        std::string reason;  // empty: only the surrounding sentence is fixed
    };
    const Case cases[] = {
        {"no url and no response file", "", "", "you need to specify a .torrent file"},
        {"positional argument and response file", "", encode_args({"x.torrent", "--responsefile", "y.torrent"}),
         "must have responsefile as arg or parameter, not both"},
        {"missing local file", "", encode_args({"--responsefile", "/nonexistent/q.torrent"}), ""},
        {"bad option value", "", encode_args({"--max_uploads", "many"}), ""},
        {"unreachable server", "http://127.0.0.1:" + std::to_string(test::free_port()) + "/x.torrent", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.calls.clear();
        download(c.url, home.file("x.exe"), c.option);
        ASSERT_EQ(host.calls.size(), 1u);
        // The fixed opening says that fetching the torrent file failed and to try again later; the
        // reason follows in parentheses.
        const std::string head = "error 获取种子文件失败, 请稍候再试。(";
        EXPECT_EQ(host.calls[0].rfind(head, 0), 0u) << host.calls[0];
        EXPECT_EQ(host.calls[0].back(), ')');
        if (!c.reason.empty()) {
            EXPECT_EQ(host.calls[0], head + c.reason + ")");
        }
        // With an empty reason the text would be exactly the head plus the closing parenthesis, so
        // a greater size proves that some reason was given.
        EXPECT_GT(host.calls[0].size(), head.size() + 1);
    }
    EXPECT_GT(host.outputs, 0);  // the parsed options went to the engine's output
}

TEST_F(EntryTest, WithoutRegisteredHostTheEntryFails) {
    // The fixture withdraws once more when it is destroyed, so withdraw has to accept being called
    // with no host registered.
    C_debugRegistry::withdraw();
    EXPECT_THROW(download("", "x", ""), std::logic_error);
}

}  // namespace
}  // namespace qfdl
