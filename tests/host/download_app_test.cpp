/*
 * Runs the whole app against a fake front end and a scripted engine, to check the order in which
 * sockets, dialog, worker and installer take their turns. The engine runs on a worker and the
 * afterInit hook plays the user on the dialog's side. What the engine writes is therefore either
 * atomic or read after Run has returned.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "FakeFrontEnd.h"
#include "host/DownloadApp.h"

namespace qfdl {
namespace {

// The socket layer is replaced by a function that returns the wanted result, so its failure can be
// tested without touching the network.
HostSetup TestSetup(DownloadEntry entry, bool socketsWork = true) {
    HostSetup setup;
    setup.sourceUrl = "http://127.0.0.1:8000/QF_setup.exe.data";
    setup.windowTitle = "《青锋录》快速下载工具";
    setup.entry = std::move(entry);
    setup.startSocketLayer = [socketsWork] { return socketsWork; };
    return setup;
}

TEST(DownloadApp, SocketFailureShowsOnlyItsBox) {
    test::FakeFrontEnd window;
    bool engineCalled = false;
    DownloadApp app(TestSetup([&](auto&, auto&, auto&, auto&) { engineCalled = true; }, false), window);

    EXPECT_EQ(app.Run(), HostOutcome::SocketLayerFailed);
    const std::vector<test::Box> boxes = window.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Windows 套接字初始化失败。");
    EXPECT_EQ(boxes[0].caption, "qfdl-test");
    // An empty title shows that the folder was never asked for: the socket check comes before the
    // dialog.
    EXPECT_TRUE(window.folderTitle.empty());
    EXPECT_FALSE(engineCalled);
}

// The dialog ends at once (as with Escape) while the engine is still running:
// the engine must be asked to stop and waited for before it is stopped.
TEST(DownloadApp, EngineStopsOnlyAfterTheWorkerHasEnded) {
    test::FakeFrontEnd window;
    std::atomic<bool> registeredAtEngineEnd{false};
    std::atomic<bool> engineEnded{false};
    std::string file;
    DownloadApp app(
        TestSetup([&](const std::string&, const std::string& target, const std::string&, const std::string&) {
            file = target;
            C_debug* callbacks = C_debugRegistry::find();
            while (!callbacks->display(0, {})) std::this_thread::yield();
            // Read after the host's request to stop but before the entry returns. The callbacks
            // must still be registered at this point, because an engine may use them up to its
            // last moment.
            registeredAtEngineEnd = C_debugRegistry::find() == callbacks;
            engineEnded = true;
        }),
        window);
    window.afterInit = [&](DownloadDialog&) { window.EndDialog(DialogResult::Cancel); };

    EXPECT_EQ(app.Run(), HostOutcome::EndedWithoutFinish);
    EXPECT_TRUE(engineEnded);
    EXPECT_TRUE(registeredAtEngineEnd);
    // Once Run is over the registry is empty again, so a later app can register its own callbacks.
    EXPECT_EQ(C_debugRegistry::find(), nullptr);
    ASSERT_FALSE(window.waits.empty());
    // The last wait has no time limit, unlike the 5000 ms wait after the action button, so a slow
    // engine is not cut off.
    EXPECT_EQ(window.waits.back(), std::nullopt);
    EXPECT_EQ(file, "/games/QF_setup.exe");
}

TEST(DownloadApp, FinishedRunEndsThroughTheFinishAction) {
    test::FakeFrontEnd window;
    DownloadApp app(TestSetup([](auto&, auto&, auto&, auto&) {
                        C_debug* callbacks = C_debugRegistry::find();
                        callbacks->active(5368709120);
                        callbacks->finish();
                        while (!callbacks->display(1, {{"fractionDone", 1.0}})) std::this_thread::yield();
                    }),
                    window);
    window.afterInit = [&](DownloadDialog& dialog) {
        // Pumps messages until both engine reports have reached the dialog: active changes the
        // file text from the bare name to name and size, and finish sets the button text. Pressing
        // the button earlier would open the cancel question.
        while (!dialog.WorkerStarted() || dialog.Fields().m_strFileInfo == "QF_setup.exe" ||
               window.buttonText.empty()) {
            for (HostMessage& message : window.TakePosted()) dialog.HandleMessage(std::move(message));
            std::this_thread::yield();
        }
        dialog.OnActionButton();
    };

    EXPECT_EQ(app.Run(), HostOutcome::Finished);
    EXPECT_EQ(window.started, std::vector<std::string>{"/games/QF_setup.exe|/games/"});
    EXPECT_TRUE(window.questions.empty());
}

}  // namespace
}  // namespace qfdl
