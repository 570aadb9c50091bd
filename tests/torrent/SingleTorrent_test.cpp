/*
 * Takes one torrent through its life inside a real engine: start-up, the check of data on disk,
 * running, option and port changes, failures and shutdown. Each test prepares `config` and the
 * target file, calls start(), and then drives the event loop with run_until() until the torrent
 * reports started, because start-up goes on in later passes of the loop. Results are read from the
 * torrent's status and from the events and errors recorded in `feedback`. The resume file ties
 * runs together: one run writes it, and a later one, or a completion query, reads it.
 */
#include "engine/torrent/SingleTorrent.h"

#include "engine/config/OptionTable.h"

#include "torrent/torrent_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>

namespace qfdl {
namespace {

using test::EngineFixture;
using test::make_metainfo;

class SingleTorrentTest : public EngineFixture {
protected:
    // Four full pieces and one of 1000 bytes, so the short last piece is covered too.
    const std::string data = test::payload_bytes(4 * kPieceLength + 1000);

    // The path depends on the data alone: the tracker port given here differs from the one used
    // elsewhere, but the announce address lies outside the part of the metainfo that the infohash
    // covers.
    std::string resume_file() const {
        return fastresume_path(config.at("data_dir").as_string(), make_metainfo(data, kPieceLength, 1).infohash);
    }
    bool resume_exists() const { return std::filesystem::exists(resume_file()); }
};

TEST_F(SingleTorrentTest, StatusBeforeStartUpHoldsOnlyActivityAndFraction) {
    SingleTorrent& t = start(data);
    // No pass of the event loop has run yet, so the torrent is still in the state start() left it
    // in. Shutting down from there must work as well.
    const Dict status = t.get_status();
    EXPECT_EQ(status, (Dict{{"activity", "Initial startup"}, {"fractionDone", 0.0}}));
    t.shutdown();
}

TEST_F(SingleTorrentTest, CompleteDataFinishesBeforeStartedAndSavesResumeData) {
    write_target(data, data.size());
    SingleTorrent& t = start(data);
    ASSERT_TRUE(run_until([&] { return t.started(); }));

    // The order counts: a torrent that is complete on disk announces that before it says it has
    // started.
    EXPECT_EQ(feedback.events, (std::vector<std::string>{"finished-at-start", "started"}));
    EXPECT_TRUE(t.is_seed());
    const Dict status = t.get_status();
    EXPECT_EQ(status.at("activity"), Value("seeding"));
    EXPECT_EQ(status.at("fractionDone"), Value(1));
    EXPECT_EQ(status.count("timeEst"), 0u);
    EXPECT_TRUE(resume_exists());
    ASSERT_EQ(t.reserved_ports().size(), 1u);
    EXPECT_EQ(t.reported_port(), engine->singleport_listener().port());

    t.shutdown();
    // Shutdown resets the fraction to 0.0 even for a seed, and gives back the reserved port.
    EXPECT_EQ(t.get_status(), (Dict{{"activity", "shut down"}, {"fractionDone", 0.0}}));
    EXPECT_TRUE(t.reserved_ports().empty());
}

TEST_F(SingleTorrentTest, PartialDataStartsDownloadingAndIsResumedFromItsFastResumeFile) {
    write_target(data, 2 * kPieceLength);  // the first two of five pieces
    {
        // The reference stays in an inner scope, so it cannot be used after the engine behind it
        // is reset below.
        SingleTorrent& t = start(data);
        ASSERT_TRUE(run_until([&] { return t.started(); }));
        EXPECT_EQ(feedback.events, (std::vector<std::string>{"started"}));
        const Dict status = t.get_status();
        EXPECT_EQ(status.at("activity"), Value("downloading"));
        // Two full pieces out of four and a bit, so slightly under 0.4; the fraction counts bytes,
        // not pieces.
        EXPECT_DOUBLE_EQ(status.at("fractionDone").as_real(), 2.0 * kPieceLength / static_cast<double>(data.size()));
        t.shutdown();
        EXPECT_TRUE(resume_exists());
    }
    engine.reset();
    // Drops the messages of the first run, so that the loop below judges the second run alone.
    feedback.errors.clear();
    // A new port, so the second engine does not depend on the first one's port being free again
    // already.
    config["maxport"] = config["minport"] = test::free_port();
    SingleTorrent& again = start(data);
    ASSERT_TRUE(run_until([&] { return again.started(); }));
    // A rejected resume file would leave a message that contains `fastresume`; its absence shows
    // that the file was accepted.
    for (const auto& [level, text] : feedback.errors) EXPECT_EQ(text.find("fastresume"), std::string::npos) << text;
    EXPECT_DOUBLE_EQ(again.get_status().at("fractionDone").as_real(),
                     2.0 * kPieceLength / static_cast<double>(data.size()));
    again.shutdown();
}

TEST_F(SingleTorrentTest, UnusableResumeDataIsReportedAndTheDataCheckedInFull) {
    write_target(data, data.size());
    // The engine has not run yet, so the resume folder may not exist, and opening the stream would
    // then fail silently.
    std::filesystem::create_directories(std::filesystem::path(resume_file()).parent_path());
    std::ofstream(resume_file(), std::ios::binary) << "not a resume file";
    SingleTorrent& t = start(data);
    ASSERT_TRUE(run_until([&] { return t.started(); }));
    ASSERT_FALSE(feedback.errors.empty());
    EXPECT_EQ(feedback.errors[0].first, Severity::WARNING);
    // rfind() from position 0 can match at the start only, which makes it a prefix test.
    EXPECT_EQ(feedback.errors[0].second.rfind("Could not load fastresume data: ", 0), 0u) << feedback.errors[0].second;
    EXPECT_TRUE(feedback.errors[0].second.ends_with(". Will perform full hash check."));
    EXPECT_TRUE(t.is_seed());
    t.shutdown();
}

TEST_F(SingleTorrentTest, CloseDuringTheDataCheckNeverReachesTheSecondPhase) {
    write_target(data, data.size());
    SingleTorrent& t = start(data);
    // The pass that runs the first phase starts the check thread; the second
    // phase could only run in a later pass.
    ASSERT_TRUE(run_until([&] { return !t.infohash().empty(); }));
    t.shutdown();
    EXPECT_TRUE(t.closed());
    // The condition is never true, so the loop runs to its limit of 10 and gives a second phase
    // left in the queue its chance to run.
    run_until([] { return false; }, 10);
    EXPECT_FALSE(t.started());
    EXPECT_TRUE(feedback.events.empty());
    EXPECT_EQ(t.activity().text, "shut down");
}

TEST_F(SingleTorrentTest, InternalShutdownReportsAndFailsAsExternal) {
    SingleTorrent& t = start(data);
    ASSERT_TRUE(run_until([&] { return t.started(); }));
    // The torrent stops itself here, yet the host is told `failed-external`, and the given
    // severity and text arrive unchanged.
    t.internal_shutdown(Severity::ERROR, "tracker gave up");
    EXPECT_TRUE(t.closed());
    EXPECT_EQ(feedback.events.back(), "failed-external");
    EXPECT_EQ(feedback.errors.back(), (std::pair<Severity, std::string>{Severity::ERROR, "tracker gave up"}));
    EXPECT_EQ(t.activity().text, "shut down");
}

// A misspelt or mistyped option name fails here rather than in a running torrent.
TEST(TorrentSettings, BuildFromTheOptionTableOfEveryFrontEndThatDownloads) {
    for (const char* ui : {"btdownloadheadless", "btdownloadcurses", "btdownloadgui", "btlaunchmany"}) {
        EXPECT_NO_THROW(TorrentSettings::from(defaults_map(get_defaults(ui)))) << ui;
        EXPECT_NO_THROW(EngineSettings::from(defaults_map(get_defaults(ui)))) << ui;
    }
}

TEST_F(SingleTorrentTest, SetOptionRecomputesUploadSlotsAndIgnoresOtherOptions) {
    SingleTorrent& t = start(data);
    ASSERT_TRUE(run_until([&] { return t.started(); }));
    EXPECT_EQ(t.settings().choker.upload_slots(), 4);  // the defaults: -1 uploads, 20 kB/s
    // -1 uploads means a count derived from the rate: the integer part of the root of 0.6 * 50 is
    // 5. Setting `max_uploads` to 6 then fixes the count whatever the rate is.
    t.set_option("max_upload_rate", 50);
    EXPECT_EQ(t.settings().choker.upload_slots(), 5);
    t.set_option("max_uploads", 6);
    EXPECT_EQ(t.settings().choker.upload_slots(), 6);
    // Not an option of a running torrent, so its config must keep the old value.
    t.set_option("socket_timeout", 1.0);
    EXPECT_EQ(t.config().at("socket_timeout"), config.at("socket_timeout"));
    t.shutdown();
    // After shutdown even an accepted option is ignored, so the 6 from before stays.
    t.set_option("max_uploads", 3);
    EXPECT_EQ(t.config().at("max_uploads"), Value(6));
}

TEST_F(SingleTorrentTest, UploadSlotsFollowTheAutomaticRateOnlyWhileItIsAsked) {
    config["max_upload_rate"] = -1;
    SingleTorrent& t = start(data);
    ASSERT_TRUE(run_until([&] { return t.started(); }));
    EXPECT_EQ(t.settings().choker.upload_slots(), 4);  // from 20 kB/s, where the automatic rate starts
    t.set_automatic_upload_rate(512);
    EXPECT_EQ(t.settings().choker.upload_slots(), 17);  // the integer part of the root of 307.2
    t.set_automatic_upload_rate(8);
    EXPECT_EQ(t.settings().choker.upload_slots(), 2);
    // A rate set by hand ends the automatic mode. The 512 that follows must be ignored, or the
    // slots would go back to 17 instead of staying at 5.
    t.set_option("max_upload_rate", 50);
    t.set_automatic_upload_rate(512);
    EXPECT_EQ(t.settings().choker.upload_slots(), 5);
}

// One way for a running torrent to fail, with what must follow from it: the report, the activity
// text, the closing event and the fate of the resume file.
struct FailureCase {
    const char* what;
    // Builds the exception inside the test that uses it, rather than when the parameters are
    // listed.
    std::function<std::exception_ptr()> make;
    Severity level;
    std::string report;  // exact, or a prefix when `report_is_prefix`
    bool report_is_prefix;
    std::string activity;  // empty: unchanged
    const char* outcome;
    // True for a plain shutdown; in the other cases the resume file must be gone, so the next
    // start cannot rely on it.
    bool resume_kept;
};

class GotExceptionTest : public SingleTorrentTest, public ::testing::WithParamInterface<FailureCase> {};

// Starts from a seeding torrent that has already saved its resume file, so a file missing at the
// end was removed by got_exception().
TEST_P(GotExceptionTest, ReportsClosesAndHandlesTheResumeFile) {
    const FailureCase& c = GetParam();
    write_target(data, data.size());
    SingleTorrent& t = start(data);
    ASSERT_TRUE(run_until([&] { return t.started(); }));
    ASSERT_TRUE(resume_exists());
    // Start-up messages are dropped so that the first error below is the one for the exception.
    feedback.errors.clear();

    t.got_exception(c.make());

    ASSERT_FALSE(feedback.errors.empty());
    EXPECT_EQ(feedback.errors[0].first, c.level);
    if (c.report_is_prefix) {
        EXPECT_EQ(feedback.errors[0].second.rfind(c.report, 0), 0u) << feedback.errors[0].second;
    } else {
        EXPECT_EQ(feedback.errors[0].second, c.report);
    }
    // An empty expectation means the text from before the failure, `seeding`, must still stand.
    // The comparison is by prefix, as some texts end in a system message.
    EXPECT_EQ(t.activity().text.rfind(c.activity.empty() ? "seeding" : c.activity, 0), 0u) << t.activity().text;
    EXPECT_TRUE(t.closed());
    EXPECT_EQ(feedback.events.back(), c.outcome);
    EXPECT_EQ(resume_exists(), c.resume_kept);
}

// Made from the same code, category and prefix as the exception in the disk full case, so the
// expected text follows the platform's own wording.
const std::string kDiskFull = std::system_error(ENOSPC, std::generic_category(), "write").what();

// Disk full has a text of its own, while another system error gets the general `IO Error ` prefix.
// For the internal exception the prefix is empty, so any report passes and the severity is what
// counts.
INSTANTIATE_TEST_SUITE_P(
    Failures, GotExceptionTest,
    ::testing::Values(
        FailureCase{"shutdown", [] { return std::make_exception_ptr(BTShutdown("stopping")); }, Severity::ERROR,
                    "stopping", false, "", "failed-external", true},
        FailureCase{"failure", [] { return std::make_exception_ptr(BTFailure("bad data")); }, Severity::CRITICAL,
                    "bad data", false, "download failed: bad data", "failed", false},
        FailureCase{"disk full",
                    [] { return std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category(), "write")); },
                    Severity::CRITICAL,
                    "IO Error: No space left on disk, or cannot create a file that large:" + kDiskFull, false,
                    "killed by IO error: " + kDiskFull, "failed", false},
        FailureCase{"io error",
                    [] { return std::make_exception_ptr(std::system_error(EIO, std::generic_category(), "read")); },
                    Severity::CRITICAL, "IO Error ", true, "killed by IO error: ", "failed", false},
        FailureCase{"internal", [] { return std::make_exception_ptr(std::logic_error("oops")); }, Severity::CRITICAL,
                    "", true, "killed by internal exception: ", "failed", false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
        // GoogleTest accepts letters, digits and underscores in these names, so the space in `disk
        // full` has to be replaced. The names must also differ from one another.
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

}  // namespace
}  // namespace qfdl

namespace qfdl {
namespace {

// The first run exists to leave a resume file behind; get_completion() is then asked without
// starting a torrent. The single file has 0 bytes left.
TEST_F(SingleTorrentTest, CompletionIsReadFromTheResumeFileWithoutHashing) {
    write_target(data, data.size());
    SingleTorrent& t = start(data);
    ASSERT_TRUE(run_until([&] { return t.started(); }));
    t.shutdown();

    const ConvertedMetainfo metainfo = make_metainfo(data, kPieceLength, tracker_port);
    std::optional<Completion> done = engine->get_completion(config, metainfo, target(), true);
    ASSERT_TRUE(done.has_value());
    EXPECT_DOUBLE_EQ(done->fraction, 1.0);
    EXPECT_EQ(done->files_left, (std::vector<std::int64_t>{0}));

    // With `data_dir` blank there is no answer, although the target itself is complete on disk.
    Config without_data_dir = config;
    without_data_dir["data_dir"] = "";
    EXPECT_FALSE(engine->get_completion(without_data_dir, metainfo, target()).has_value());
}

TEST_F(SingleTorrentTest, ChangePortReservesTheNewPortAndMakesANewPeerId) {
    SingleTorrent& t = start(data);
    ASSERT_TRUE(run_until([&] { return t.started(); }));
    const int old_port = *t.reported_port();
    const std::string old_id = t.peer_id();
    t.change_port();  // the listener has not moved: nothing to do
    EXPECT_EQ(t.peer_id(), old_id);

    const int new_port = test::free_port();
    // The listener moves first; change_port() then picks up the port it finds there.
    engine->singleport_listener().open_port(new_port, RawServerSettings::from(config));
    t.change_port();
    EXPECT_EQ(t.reported_port(), new_port);
    // The old port stays reserved beside the new one until shutdown gives up both.
    EXPECT_EQ(t.reserved_ports(), (std::vector<int>{old_port, new_port}));
    EXPECT_NE(t.peer_id(), old_id);
    EXPECT_EQ(t.peer_id().substr(0, 8), "M4-0-1--");
    t.shutdown();
    EXPECT_FALSE(engine->singleport_listener().is_open(old_port));
}

// The peer id serves as the sign here: a new tracker session comes with a new id, so an unchanged
// id means that nothing was announced again.
TEST_F(SingleTorrentTest, RouterPortGoesToTheTrackerUnlessAPortIsForwardedByHand) {
    SingleTorrent& t = start(data);
    ASSERT_TRUE(run_until([&] { return t.started(); }));
    const int port = *t.reported_port();
    const std::string first_id = t.peer_id();

    // The router forwards our own port: the tracker already has it.
    t.set_port_mapping({portmap::Reachability::mapped, port, "203.0.113.5", "UPnP"}, port);
    EXPECT_EQ(t.peer_id(), first_id);
    EXPECT_EQ(t.get_status().at("reachability"), Value("mapped"));

    // Another external port: a new tracker session announces it.
    t.set_port_mapping({portmap::Reachability::mapped, 51000, "203.0.113.5", "PCP"}, port);
    const std::string mapped_id = t.peer_id();
    EXPECT_NE(mapped_id, first_id);
    EXPECT_EQ(t.get_status().at("mappedPort"), Value(51000));

    // The mapping is lost: back to the listening port.
    t.set_port_mapping({portmap::Reachability::not_reachable, 0, "", "PCP"}, port);
    EXPECT_NE(t.peer_id(), mapped_id);
    EXPECT_EQ(t.get_status().at("reachability"), Value("unreachable"));
    t.shutdown();

    // A user-set forwarded_port wins over the router's port.
    engine.reset();
    // The second engine gets a port of its own, and `forwarded_port` must be set before start()
    // builds that engine from `config`.
    config["maxport"] = config["minport"] = test::free_port();
    config["forwarded_port"] = 40000;
    SingleTorrent& forwarded = start(data);
    ASSERT_TRUE(run_until([&] { return forwarded.started(); }));
    const std::string forwarded_id = forwarded.peer_id();
    // The router offers 51000, but the port set by hand stays in force: same peer id, and 40000 is
    // still the port reported.
    forwarded.set_port_mapping({portmap::Reachability::mapped, 51000, "", "UPnP"},
                               engine->singleport_listener().port());
    EXPECT_EQ(forwarded.peer_id(), forwarded_id);
    EXPECT_EQ(forwarded.reported_port(), 40000);
    forwarded.shutdown();
}

}  // namespace
}  // namespace qfdl
