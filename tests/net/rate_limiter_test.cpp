/*
 * Checks the upload scheduler's arithmetic and ring order without sockets or a loop. Members
 * queued on the limiter are asked for bytes through send_partial and write what they sent to one
 * shared list, so that list shows both sizes and turns. Wake-ups the limiter asks for are only
 * stored. A test either fires one on time with run_scheduled, or drops it, moves the clock further
 * and calls try_send to play a late one.
 */
#include "engine/common/bttime.h"
#include "engine/net/RateLimiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace qfdl {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;

// A ring member with `left` bytes to upload; records each unit it sends.
class FakeMember : public UploadRingMember {
public:
    FakeMember(std::string name, std::vector<std::string>& served, std::int64_t left)
        : name_(std::move(name)), served_(served), left_(left) {}

    // A failing member throws before its byte count changes. Otherwise the result is the smaller
    // of the request and what is left: asked for 17000 with 6000 left, it sends 6000. A send of
    // zero leaves no entry in served.
    std::int64_t send_partial(std::int64_t bytes) override {
        if (fails) {
            throw std::runtime_error(name_ + " failed");
        }
        const std::int64_t sent = closed_ ? 0 : std::min(bytes, left_);
        left_ -= sent;
        if (sent > 0) {
            served_.push_back(name_ + ":" + std::to_string(sent));
        }
        return sent;
    }
    bool closed() const override { return closed_; }
    bool is_flushed() const override { return flushed; }
    void report_upload_failure(std::exception_ptr) override { ++failures; }
    bool exempt_from_limit() const override { return exempt; }

    bool closed_ = false;
    bool exempt = false;
    // False plays a socket whose buffer is full after a send.
    bool flushed = true;
    bool fails = false;
    int failures = 0;

private:
    std::string name_;
    std::vector<std::string>& served_;
    std::int64_t left_;
};

class RateLimiterTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeMember> member(const std::string& name, std::int64_t bytes = 1'000'000) {
        return std::make_shared<FakeMember>(name, served, bytes);
    }
    // Runs the pending wake-up once its time has come.
    void run_scheduled() {
        ASSERT_EQ(scheduled.size(), 1u);
        auto [func, delay] = std::move(scheduled.front());
        // Emptied before the call, because func may schedule the next wake-up and tests count what
        // is pending afterwards.
        scheduled.clear();
        clock.advance(delay);
        func();
    }

    ManualClock clock{500.0};
    std::vector<std::string> served;
    std::vector<std::pair<std::function<void()>, double>> scheduled;
    RateLimiter limiter{[this](std::function<void()> f, double delay) { scheduled.emplace_back(std::move(f), delay); }};
};

// A rate of 20 means 20 * 1024 = 20480 bytes per second, so a unit of 1380 bytes is paid off after
// about 0.067 s.
TEST_F(RateLimiterTest, DefaultRateWaitsOneUnitsWorthAfterEachUnit) {
    limiter.set_parameters(20, 1380);
    EXPECT_EQ(limiter.upload_rate(), 20480.0);
    limiter.queue(member("a"));
    EXPECT_THAT(served, ElementsAre("a:1380"));
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_THAT(scheduled[0].second, DoubleNear(1380.0 / 20480.0, 1e-9));
    run_scheduled();
    EXPECT_THAT(served, ElementsAre("a:1380", "a:1380"));
}

TEST_F(RateLimiterTest, UnitSizeIsCappedAndNoLimitMeansFullUnits) {
    struct Case {
        std::int64_t rate;
        std::int64_t unit;
        std::int64_t expected_unit;
    };
    // Rate 0 ignores the given unit and uses 17000; with a limit, 20000 is cut to 17000 and 500 is
    // kept.
    for (const Case c : {Case{0, 1380, 17000}, Case{10, 20000, 17000}, Case{10, 500, 500}}) {
        limiter.set_parameters(c.rate, c.unit);
        EXPECT_EQ(limiter.unitsize(), c.expected_unit);
    }
    limiter.set_parameters(0, 1380);
    auto a = member("a", 40000);
    limiter.queue(a);
    clock.advance(0.001);  // ages of credit at an unlimited rate
    run_scheduled();
    // Sends until there is nothing left, then leaves the ring with nothing pending.
    EXPECT_THAT(served, ElementsAre("a:17000", "a:17000", "a:6000"));
    EXPECT_TRUE(scheduled.empty());
    // A null next_upload is how these tests see that a member is out of the ring.
    EXPECT_EQ(a->next_upload, nullptr);
}

TEST_F(RateLimiterTest, MembersAreServedInTurn) {
    limiter.set_parameters(20, 1380);
    limiter.queue(member("a"));
    limiter.queue(member("b"));  // waits for the pending wake-up
    EXPECT_THAT(served, ElementsAre("a:1380"));
    scheduled.clear();
    // Two units' worth of time lets two units out in one pass, so a and b get one each and the
    // turn is back at a.
    clock.advance(2 * 1380.0 / 20480.0);
    limiter.try_send();
    scheduled.clear();
    clock.advance(2 * 1380.0 / 20480.0);
    limiter.try_send();
    EXPECT_THAT(served, ElementsAre("a:1380", "a:1380", "b:1380", "a:1380", "b:1380"));
}

TEST_F(RateLimiterTest, LateWakeUpSendsABurstButIdleTimeEarnsNoCredit) {
    limiter.set_parameters(20, 1380);
    auto a = member("a");
    // If idle time counted, 100 s at 20480 bytes per second would release over a thousand units at
    // once; only one goes out.
    clock.advance(100.0);  // idle: no credit
    limiter.queue(a);
    EXPECT_EQ(served.size(), 1u);
    scheduled.clear();
    // Here a unit has already been sent, so the time since then does count: five units' worth of
    // waiting releases five units.
    clock.advance(5 * 1380.0 / 20480.0);
    limiter.try_send();  // late: the credit of the whole wait is spent at once
    EXPECT_EQ(served.size(), 1u + 5u);
    EXPECT_EQ(scheduled.size(), 1u);
}

TEST_F(RateLimiterTest, MemberWithFullSocketOrNothingToSendLeavesTheRing) {
    limiter.set_parameters(0, 1380);
    auto a = member("a");
    // The first unit is still sent; only afterwards does the full socket take the member out, with
    // no wake-up left behind.
    a->flushed = false;
    limiter.queue(a);
    EXPECT_THAT(served, ElementsAre("a:17000"));
    EXPECT_EQ(a->next_upload, nullptr);
    EXPECT_TRUE(scheduled.empty());

    auto empty = member("empty", 0);
    clock.advance(1.0);  // the unit above has been paid off
    limiter.queue(empty);
    EXPECT_EQ(empty->next_upload, nullptr);
    EXPECT_TRUE(scheduled.empty());
}

TEST_F(RateLimiterTest, ExemptMemberSendsPastTheBudgetUntilItsSocketIsFull) {
    limiter.set_parameters(1, 1000);
    // Spends the budget first: 1000 bytes at 1024 per second leave the ring waiting, so whatever
    // lan sends next cannot come from it.
    limiter.queue(member("ring"));
    const auto lan = member("lan", 50'000);
    lan->exempt = true;
    limiter.queue(lan);
    // Whole units, none of the ring's budget spent, nothing left to wait for.
    EXPECT_THAT(served, ElementsAre("ring:1000", "lan:17000", "lan:17000", "lan:16000"));
    EXPECT_EQ(scheduled.size(), 1u);  // the ring's own wake-up
    EXPECT_EQ(lan->next_upload, nullptr);

    served.clear();
    const auto slow = member("slow");
    slow->exempt = true;
    slow->flushed = false;  // the socket took the first unit and is full
    limiter.queue(slow);
    EXPECT_THAT(served, ElementsAre("slow:17000"));
}

TEST_F(RateLimiterTest, MemberFoundOnTheLanLeavesTheRingForTheExemptPath) {
    limiter.set_parameters(1, 1000);
    const auto first = member("first", 3000);
    const auto later_lan = member("lan", 20'000);
    limiter.queue(first);
    limiter.queue(later_lan);
    EXPECT_THAT(served, ElementsAre("first:1000"));
    // The member is already waiting in the ring as a limited one; the limiter has to notice the
    // change when its turn comes.
    later_lan->exempt = true;
    // This wake-up still belongs to first, which is ahead in the ring and sends its second 1000
    // bytes.
    run_scheduled();
    // Its turn comes: it leaves the ring, gets all it has outside the budget,
    // and the ring's own member is served as before.
    run_scheduled();
    EXPECT_THAT(served, ElementsAre("first:1000", "first:1000", "lan:17000", "lan:3000", "first:1000"));
    EXPECT_EQ(later_lan->next_upload, nullptr);
}

TEST_F(RateLimiterTest, ExemptMemberYieldsToTheLoopAfterATurnAndStopsWhenClosed) {
    // Far more than one turn can send, so the member can only stop by yielding. The zero delay
    // lets the loop handle other work before the next turn.
    const auto lan = member("lan", 1'000'000'000);
    lan->exempt = true;
    limiter.queue(lan);
    const std::size_t turn = served.size();
    EXPECT_GT(turn, 1u);
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].second, 0.0);
    run_scheduled();
    // A second turn is as long as the first, so the bound applies per turn.
    EXPECT_EQ(served.size(), 2 * turn);
    // Closed while its continuation is pending: the wake-up still runs, but sends nothing and
    // schedules no other.
    lan->closed_ = true;
    run_scheduled();
    EXPECT_EQ(served.size(), 2 * turn);
    EXPECT_TRUE(scheduled.empty());

    const auto failing = member("failing");
    failing->exempt = true;
    failing->fails = true;
    limiter.queue(failing);
    EXPECT_EQ(failing->failures, 1);
    EXPECT_TRUE(scheduled.empty());
}

TEST_F(RateLimiterTest, FailingMemberIsReportedAndTheOthersGoOn) {
    limiter.set_parameters(20, 1380);
    auto a = member("a");
    limiter.queue(a);
    auto bad = member("bad");
    bad->fails = true;
    limiter.queue(bad);
    scheduled.clear();
    clock.advance(2 * 1380.0 / 20480.0);
    limiter.try_send();
    EXPECT_EQ(bad->failures, 1);
    EXPECT_EQ(bad->next_upload, nullptr);
    // The second pass has credit for two units. The throwing member uses none of it, so a receives
    // both, after the one it got when queued.
    EXPECT_THAT(served, ElementsAre("a:1380", "a:1380", "a:1380"));
}

TEST_F(RateLimiterTest, CleanClosedLeavesNoClosedMemberAndPlaceholdersVanish) {
    limiter.set_parameters(20, 1380);
    auto a = member("a");
    auto b = member("b");
    auto c = member("c");
    limiter.queue(a);
    limiter.queue(b);
    // Closing the last member as well as a middle one covers removal at the ring's tail.
    limiter.queue(c);  // c is last
    b->closed_ = true;
    c->closed_ = true;
    limiter.clean_closed();
    EXPECT_EQ(b->next_upload, nullptr);
    EXPECT_EQ(c->next_upload, nullptr);
    EXPECT_NE(a->next_upload, nullptr);
    served.clear();
    scheduled.clear();
    clock.advance(3 * 1380.0 / 20480.0);
    limiter.try_send();
    // Three units' worth of time gives three sends to a, so the removed members cost no credit and
    // no turn.
    EXPECT_THAT(served, ElementsAre("a:1380", "a:1380", "a:1380"));
    a->closed_ = true;
    scheduled.clear();
    clock.advance(1.0);
    limiter.try_send();  // the only member offers nothing: the ring empties
    EXPECT_EQ(a->next_upload, nullptr);
    EXPECT_TRUE(scheduled.empty());
}

}  // namespace
}  // namespace qfdl
