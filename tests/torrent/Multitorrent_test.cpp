/*
 * Checks the engine that torrents share, along with the free functions for upload slots, peer ids
 * and resume file paths. The engine tests fill `config` first and then call make_engine(), since
 * the listening port is opened during construction and a failure there surfaces as an exception
 * or, if allowed, as a reported error. Later changes go through set_option(), and the tests read
 * their effect from the rate limiter and the engine's own config.
 */
#include "engine/torrent/Multitorrent.h"

#include "engine/transfer/Choker.h"
#include "torrent/torrent_fixture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

namespace qfdl {
namespace {

using test::EngineFixture;

// A positive `max_uploads` is returned as it is; 0 and -1 ask for a count derived from the rate.
// At 50 it is the integer part of the root of 0.6 * 50 = 30, so 5. Low rates do not follow the
// root, which would give 3 at 20 where 4 is expected, and a rate of 0 or less gives 7.
TEST(AutoUploads, FollowsTheUploadRateWhenNotSet) {
    struct Case {
        std::int64_t max_uploads;
        double rate;
        std::int64_t expected;
    };
    const Case cases[] = {{0, 50, 5}, {-1, 50, 5}, {0, 20, 4}, {0, 8, 2},  {0, 0, 7}, {0, -3, 7},
                          {0, 9, 3},  {0, 15, 4},  {0, 42, 5}, {6, 50, 6}, {6, 0, 6}};
    for (const Case& c : cases) {
        EXPECT_EQ(auto_uploads(c.max_uploads, c.rate), c.expected) << c.max_uploads << " uploads at " << c.rate;
    }
}

// Eight bytes of prefix leave twelve for lowercase hex digits. The last check asks just that three
// ids are not all equal.
TEST(PeerId, IsTwentyBytesWithTheVersionPrefixAndDiffersBetweenCalls) {
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        const std::string id = make_peer_id();
        ASSERT_EQ(id.size(), 20u);
        EXPECT_EQ(id.substr(0, 8), "M4-0-1--");
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 8), std::string::npos) << id;
        ids.insert(id);
    }
    EXPECT_GT(ids.size(), 1u);
}

TEST(FastresumePath, NamesTheInfohashInLowercaseHexUnderResume) {
    // Three bytes and 17 zeros make the 20 raw bytes of an infohash, hence 6 + 34 hex digits. The
    // zeros are appended as a std::string because a C string would end at the first one. Bytes
    // above 0x7f show whether a signed char is widened wrongly.
    EXPECT_EQ(fastresume_path("/d", std::string("\x01\xab\xff") + std::string(17, '\0')),
              "/d/resume/01abff" + std::string(34, '0'));
}

class MultitorrentPorts : public EngineFixture {};

TEST_F(MultitorrentPorts, EmptyRangeFailsWithItsOwnText) {
    config["minport"] = 7001;
    config["maxport"] = 7000;
    try {
        make_engine();
        FAIL() << "no failure";
    } catch (const BTFailure& e) {
        EXPECT_STREQ(e.what(), "Couldn't open a listening port: maxport less than minport - no ports to check");
    }
}

TEST_F(MultitorrentPorts, WithFailureAllowedTheProblemIsReportedAndTheEngineRuns) {
    config["minport"] = 7001;
    config["maxport"] = 7000;
    // Built directly rather than by make_engine(), to pass `true` as the last argument: a port
    // failure is then reported through the callback instead of thrown.
    Multitorrent engine(
        config, doneflag, [this](Severity level, const std::string& text) { global_errors.emplace_back(level, text); },
        true);
    ASSERT_EQ(global_errors.size(), 1u);
    EXPECT_EQ(global_errors[0].first, Severity::CRITICAL);
    EXPECT_EQ(global_errors[0].second,
              "Could not open a listening port: maxport less than minport - no ports to "
              "check. Check your port range settings.");
    // Port 0 stands for no open port.
    EXPECT_EQ(engine.singleport_listener().port(), 0);
}

TEST_F(MultitorrentPorts, ATakenPortIsSkippedAndTheSearchStopsAtMaxport) {
    // Hold a listening socket on the first port of the range.
    const int taken = test::free_port();
    const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address means all local interfaces, so the port is held on each of them.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(taken));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 1), 0);

    // A range of one port, and that one is held: the search has nowhere to go and must throw.
    config["minport"] = taken;
    config["maxport"] = taken;
    EXPECT_THROW(make_engine(), BTFailure);

    // Other programs may hold ports right above it too; the next free one is taken.
    config["maxport"] = taken + 50;
    make_engine();
    EXPECT_GT(engine->singleport_listener().port(), taken);
    EXPECT_LE(engine->singleport_listener().port(), taken + 50);
    ::close(holder);
}

TEST_F(MultitorrentPorts, NonPositiveMinportBecomesOne) {
    // Port 0 would let the system pick any free port; raised to 1, the range 1..0 is empty.
    for (int minport : {0, -5}) {
        config["minport"] = minport;
        config["maxport"] = 0;
        try {
            make_engine();
            // ADD_FAILURE does not leave the test, so -5 is still tried when 0 goes wrong.
            ADD_FAILURE() << "minport " << minport << " opened port " << engine->singleport_listener().port();
        } catch (const BTFailure& e) {
            EXPECT_STREQ(e.what(), "Couldn't open a listening port: maxport less than minport - no ports to check");
        }
    }
}

TEST_F(MultitorrentPorts, SetOptionAppliesSharedOptionsOnly) {
    make_engine();
    engine->set_option("max_upload_rate", 50);
    // The option counts in units of 1024 bytes, the limiter in bytes per second: 50 becomes 51200.
    EXPECT_DOUBLE_EQ(engine->ratelimiter().upload_rate(), 50 * 1024.0);
    EXPECT_EQ(engine->config().at("max_upload_rate"), Value(50));

    engine->set_option("max_uploads", 9);  // a torrent's option, not a shared one
    EXPECT_EQ(engine->config().at("max_uploads"), config.at("max_uploads"));
    engine->set_option("no_such_option", 1);
    EXPECT_EQ(engine->config().count("no_such_option"), 0u);
}

TEST_F(MultitorrentPorts, ANegativeUploadRateIsLeftToTheAutomaticRateNotGivenToTheLimiter) {
    config["max_upload_rate"] = automatic_upload_rate;
    make_engine();
    // The automatic rate starts from the fixed default.
    EXPECT_DOUBLE_EQ(engine->ratelimiter().upload_rate(), 20 * 1024.0);
    engine->set_option("max_upload_rate", 50);
    EXPECT_DOUBLE_EQ(engine->ratelimiter().upload_rate(), 50 * 1024.0);
    engine->set_option("upload_unit_size", 1000);
    EXPECT_EQ(engine->ratelimiter().unitsize(), 1000);
    // Going back to automatic must undo both manual settings: the rate of 50 and the unit size of
    // 1000.
    engine->set_option("max_upload_rate", automatic_upload_rate);
    EXPECT_DOUBLE_EQ(engine->ratelimiter().upload_rate(), 20 * 1024.0);
    EXPECT_EQ(engine->ratelimiter().unitsize(), UploadRateController::unit_size);
    // At rate 0 the unit size is 17000, not the 1000 set as an option above.
    engine->set_option("max_upload_rate", 0);
    EXPECT_EQ(engine->ratelimiter().unitsize(), 17000);
}

}  // namespace
}  // namespace qfdl
