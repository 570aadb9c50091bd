/*
 * Calls the host's callbacks as an engine would and looks at what they leave behind: messages
 * posted to the window and values shared with the dialog. Nothing is handled here, so the messages
 * stay in the order in which they were posted.
 */
#include <gtest/gtest.h>

#include "FakeFrontEnd.h"
#include "host/HostCallbacks.h"

namespace qfdl {
namespace {

class HostCallbacksTest : public ::testing::Test {
protected:
    HostCallbacksTest() { mainWindow.Set(window); }

    test::FakeFrontEnd window;
    HostValues values;
    MainWindow mainWindow;
    HostCallbacks callbacks{values, mainWindow};
};

TEST_F(HostCallbacksTest, EachOperationPostsItsMessage) {
    callbacks.output("ignored");
    callbacks.active(5368709120);
    callbacks.finish();
    callbacks.error("[12:00:00] tracker unreachable");
    EXPECT_FALSE(callbacks.display(0, {{"fractionDone", 0.25}}));

    EXPECT_EQ(values.fileSize.load(), 5368709120);
    const std::vector<HostMessage> posted = window.TakePosted();
    // Five calls give four messages, because output posts nothing.
    ASSERT_EQ(posted.size(), 4u);
    EXPECT_EQ(posted[0].id, WM_FILE_INFO);
    // The message carries no size. The receiver reads it from the shared values, where it is
    // stored in full.
    EXPECT_FALSE(posted[0].text.has_value());
    EXPECT_EQ(posted[1].id, WM_DOWNLOAD_FINISHED);
    EXPECT_EQ(posted[2].id, WM_DOWNLOAD_ERROR);
    EXPECT_EQ(posted[2].text, "[12:00:00] tracker unreachable");
    EXPECT_EQ(posted[3].id, WM_STATUS_UPDATE);
    EXPECT_EQ(posted[3].wParam, 25);
    EXPECT_EQ(posted[3].text, "下: 0.00kB/s    上: 0.00kB/s    估计剩余时间: 不确定 (25.00%)");
}

TEST_F(HostCallbacksTest, DisplayAnswersTheCancelRequest) {
    EXPECT_FALSE(callbacks.display(1, {}));
    values.cancelRequested.set();
    // The answer depends on the cancel flag alone, not on whether the download is done.
    EXPECT_TRUE(callbacks.display(1, {}));
    EXPECT_TRUE(callbacks.display(0, {}));
}

TEST_F(HostCallbacksTest, WithoutAWindowNothingIsPostedButStateStillFlows) {
    // Engine calls may come when no window is set. The messages are lost then, but the size and
    // the cancel answer must still work.
    mainWindow.Clear();
    values.cancelRequested.set();

    callbacks.active(42);
    callbacks.finish();
    callbacks.error("lost");
    EXPECT_TRUE(callbacks.display(0, {}));

    EXPECT_EQ(values.fileSize.load(), 42);
    EXPECT_TRUE(window.TakePosted().empty());
}

}  // namespace
}  // namespace qfdl
