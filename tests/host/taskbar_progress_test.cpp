/*
 * Tests how engine messages become taskbar button calls. Each test feeds status, error and finish
 * messages to TaskbarProgress and compares the exact list of calls the fake button recorded, so a
 * redundant call fails as surely as a missing one. The outcome depends on order: an engine stop
 * after a finish changes nothing, while a stop without one turns the bar to the error state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/TaskbarProgress.h"

namespace qfdl {
namespace {

// Records the calls as "state:...", "progress:N" and "flash".
class FakeTaskbarButton : public TaskbarButton {
public:
    void SetState(TaskbarState state) override {
        // Indexed by the enum's numeric value, so the order here must follow the TaskbarState
        // declaration.
        const char* names[] = {"indeterminate", "normal", "error"};
        calls.push_back(std::string("state:") + names[static_cast<int>(state)]);
    }
    void SetProgress(int percent) override { calls.push_back("progress:" + std::to_string(percent)); }
    bool IsForeground() const override { return foreground; }
    void Flash() override { calls.push_back("flash"); }

    bool foreground = true;
    std::vector<std::string> calls;
};

HostMessage Status(int percent, EngineActivity activity = EngineActivity::Transferring) {
    return {WM_STATUS_UPDATE, percent, "status", activity};
}

const HostMessage kFinished{WM_DOWNLOAD_FINISHED, 0, std::nullopt};

class TaskbarProgressTest : public ::testing::Test {
protected:
    // Returns the calls so far and empties the list, so the next comparison sees only what
    // happened since.
    std::vector<std::string> Take() { return std::exchange(button.calls, {}); }

    // Declared before taskbar, which is built from a reference to it.
    FakeTaskbarButton button;
    TaskbarProgress taskbar{button};
};

TEST_F(TaskbarProgressTest, BusyWhilePreparingThenTheBarFollowsTheDownload) {
    taskbar.Start();
    taskbar.OnMessage(Status(40, EngineActivity::Preparing));  // the check's own fraction is not shown
    EXPECT_EQ(Take(), (std::vector<std::string>{"state:indeterminate"}));

    // The first transferring report ends the busy state, so "state:normal" comes once, before the
    // first percentage.
    taskbar.OnMessage(Status(40));
    taskbar.OnMessage(Status(40));  // unchanged: no call
    taskbar.OnMessage(Status(41));
    taskbar.OnMessage(Status(250));  // kept in range
    EXPECT_EQ(Take(), (std::vector<std::string>{"state:normal", "progress:40", "progress:41", "progress:100"}));
}

TEST_F(TaskbarProgressTest, FinishFillsTheBarAndFlashesOnlyBehindOtherWindows) {
    for (const bool foreground : {true, false}) {
        FakeTaskbarButton fake;
        fake.foreground = foreground;
        TaskbarProgress progress(fake);
        progress.OnMessage(Status(97));
        progress.OnMessage(kFinished);
        progress.OnMessage(kFinished);  // a repeated finish flashes no more
        progress.OnMessage(Status(0, EngineActivity::Stopping));
        progress.OnEngineStopped();  // the engine's normal end after the finish
        std::vector<std::string> expected = {"state:normal", "progress:97", "progress:100"};
        // The flash is the only difference between the two runs, and it comes after the bar is
        // full.
        if (!foreground) expected.push_back("flash");
        EXPECT_EQ(fake.calls, expected) << "foreground " << foreground;
    }
}

TEST_F(TaskbarProgressTest, EngineStoppingWithoutFinishTurnsTheBarRed) {
    taskbar.OnMessage(Status(30));
    taskbar.OnMessage({WM_DOWNLOAD_ERROR, 0, "[12:00:00] tracker did not answer"});  // the engine goes on
    taskbar.OnMessage(Status(0, EngineActivity::Stopping));                          // the shutdown report
    taskbar.OnEngineStopped();
    // Neither the error message nor the stopping report's 0 percent causes a call. Only the
    // engine's stop does, and it sends the last shown 30 again after the state change.
    EXPECT_EQ(Take(), (std::vector<std::string>{"state:normal", "progress:30", "state:error", "progress:30"}));
}

TEST_F(TaskbarProgressTest, FailureBeforeAnyProgressShowsAFullRedBar) {
    taskbar.Start();
    taskbar.OnMessage({WM_DOWNLOAD_ERROR, 0, "metainfo could not be fetched"});
    taskbar.OnEngineStopped();
    // With no percentage shown yet there is none to repeat, so 100 is used to give the error
    // colour a bar to fill.
    EXPECT_EQ(Take(), (std::vector<std::string>{"state:indeterminate", "state:error", "progress:100"}));
}

TEST_F(TaskbarProgressTest, ReportsAfterTheFinishKeepTheFullBar) {
    taskbar.OnMessage(kFinished);
    // Drops the calls made by the finish itself; only the later reports are under test.
    Take();
    taskbar.OnMessage(Status(0, EngineActivity::Preparing));
    taskbar.OnMessage(Status(99));
    EXPECT_EQ(Take(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qfdl
