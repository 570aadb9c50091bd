/*
 * Tests the dialog by calling its handlers directly, with a fake window that records boxes,
 * questions, waits, pushed fields and installer starts. The callbacks only post messages, and the
 * dialog sees them when a test takes them from the window and hands them over, so each test
 * decides when news arrives. HostValues is shared by callbacks, dialog and worker and carries the
 * folder and the cancel and finish flags between them. OnInitDialog starts a worker that calls the
 * fixture's engine function, so a test that needs a special engine must set it before that call.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "FakeFrontEnd.h"
#include "host/DownloadDialog.h"
#include "host/EngineThreadProc.h"
#include "host/HostCallbacks.h"
#include "host/HostText.h"

namespace qfdl {
namespace {

const char kTitle[] = "《青锋录》快速下载工具";

const char kPin[] = "0123456789abcdef0123456789abcdef01234567";

// One record for each call of the fake entry, so tests can check how often the engine was started
// as well as with what.
struct EntryCall {
    std::string url, file, option, pin;
};

// A registered set of callbacks and a running runtime around a fake entry.
class DownloadDialogTest : public ::testing::Test {
protected:
    DownloadDialogTest() {
        values.baseUrl = "http://127.0.0.1:8000";
        values.installerName = "QF_setup.exe";
        // A runtime that was never started makes the worker fail with a message box, so this has
        // to come before any test starts a worker.
        runtime.Start(callbacks);
        // Without a window set here the callbacks would drop their messages.
        mainWindow.Set(window);
    }
    // The worker writes into members declared after the window.
    ~DownloadDialogTest() override {
        // This body runs before any member is destroyed, so calls and engine still exist while the
        // worker finishes. The check is needed because some tests start no worker or have joined
        // it already.
        if (window.worker.joinable()) window.worker.join();
    }

    // Hands the dialog what the callbacks posted, as the window's loop would.
    void Deliver() {
        for (HostMessage& message : window.TakePosted()) dialog.HandleMessage(std::move(message));
    }

    test::FakeFrontEnd window;
    HostValues values;
    MainWindow mainWindow;
    HostCallbacks callbacks{values, mainWindow};
    std::vector<EntryCall> calls;
    // By default the engine returns at once without a finish. The entry looks it up when it is
    // called, so a test can replace it after the runtime has been built.
    std::function<void()> engine = [] {};
    EngineRuntime runtime{
        [this](const std::string& url, const std::string& file, const std::string& option, const std::string& pin) {
            calls.push_back({url, file, option, pin});
            engine();
        },
        "extra", kPin};
    DownloadDialog dialog{values, runtime, window, kTitle};
};

TEST_F(DownloadDialogTest, InitialisationShowsNoticeAsksFolderAndStartsTheEngine) {
    dialog.OnInitDialog();
    // The worker appends to calls, so the test has to wait for it before reading them.
    window.worker.join();

    EXPECT_EQ(window.title, kTitle);
    const std::vector<test::Box> boxes = window.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, kNoticeText);
    EXPECT_EQ(boxes[0].caption, kTitle);
    EXPECT_EQ(window.folderTitle, "请选游戏下载目录");
    ASSERT_FALSE(window.pushed.empty());
    EXPECT_EQ(window.pushed.back().m_strFileInfo, "QF_setup.exe");
    EXPECT_EQ(window.pushed.back().m_strStatus, "连接中...");
    // The fake window answers with its folder, and the dialog stores it with one separator at the
    // end. The worker builds the target path from this value.
    EXPECT_EQ(values.downloadFolder, "/games/");
    EXPECT_EQ(dialog.Fields().m_strFolder, "/games/");
    EXPECT_FALSE(window.ended);

    ASSERT_EQ(calls.size(), 1u);
    // The torrent address is made of the base URL, a slash, the installer name and ".torrent".
    EXPECT_EQ(calls[0].url, "http://127.0.0.1:8000/QF_setup.exe.torrent");
    EXPECT_EQ(calls[0].file, "/games/QF_setup.exe");
    EXPECT_EQ(calls[0].option, "extra");
    EXPECT_EQ(calls[0].pin, kPin);
}

TEST_F(DownloadDialogTest, NoFolderOrNoWorkerEndsTheDialogWithoutEngine) {
    // An empty answer means that no folder was chosen.
    window.folder = "";
    dialog.OnInitDialog();
    EXPECT_TRUE(window.ended);
    EXPECT_EQ(window.result, DialogResult::Cancel);
    EXPECT_FALSE(dialog.WorkerStarted());

    // Here the folder is there but the window cannot start a worker. The dialog must end in the
    // same way, as no engine would ever report to it.
    test::FakeFrontEnd noThreads;
    noThreads.canStartWorker = false;
    DownloadDialog second(values, runtime, noThreads, kTitle);
    second.OnInitDialog();
    EXPECT_TRUE(noThreads.ended);
    EXPECT_EQ(noThreads.result, DialogResult::Cancel);
    EXPECT_TRUE(calls.empty());
}

TEST_F(DownloadDialogTest, MessagesFromTheCallbacksFillTheFields) {
    callbacks.active(5368709120);
    callbacks.display(0, {{"fractionDone", 0.5}});
    callbacks.error("[10:00:00] problem connecting to tracker");
    Deliver();
    EXPECT_EQ(dialog.Fields().m_strFileInfo, "QF_setup.exe 大小：5368709120");
    // The progress report and the error write to the same status field, so the error, handled
    // last, is what stays.
    EXPECT_EQ(dialog.Fields().m_strStatus, "[10:00:00] problem connecting to tracker");
    // The fraction 0.5 moves the bar to 50. The error moves nothing, so there is a single entry.
    EXPECT_EQ(window.progress, std::vector<int>{50});

    // A status message without a text moves the bar and keeps the text.
    const std::size_t pushes = window.pushed.size();
    // The number is the bar position. The fields are still pushed once, with the old text.
    dialog.HandleMessage({WM_STATUS_UPDATE, 70, std::nullopt});
    EXPECT_EQ(window.progress.back(), 70);
    EXPECT_EQ(window.pushed.size(), pushes + 1);
    EXPECT_EQ(window.pushed.back().m_strStatus, "[10:00:00] problem connecting to tracker");

    // The finish message changes the button but pushes nothing.
    callbacks.finish();
    Deliver();
    EXPECT_TRUE(values.downloadFinished.is_set());
    EXPECT_EQ(window.buttonText, "完成");
    EXPECT_EQ(window.pushed.size(), pushes + 1);
}

TEST_F(DownloadDialogTest, CancelAnsweredNoChangesNothing) {
    dialog.OnInitDialog();
    // The window calls this function when the question is asked, so a test can also let things
    // happen while the question is open.
    window.answer = [] { return false; };
    dialog.OnActionButton();

    ASSERT_EQ(window.questions.size(), 1u);
    EXPECT_EQ(window.questions[0].text, kCancelConfirmText);
    EXPECT_EQ(window.questions[0].caption, "取消确认");
    EXPECT_FALSE(values.cancelRequested.is_set());
    EXPECT_FALSE(window.ended);
}

TEST_F(DownloadDialogTest, CancelAnsweredYesStopsTheEngineAndClosesWithoutInstaller) {
    // The engine reports until the host answers that it should stop.
    engine = [this] {
        while (!callbacks.display(0, {})) std::this_thread::yield();
    };
    dialog.OnInitDialog();
    window.answer = [] { return true; };
    dialog.OnActionButton();

    EXPECT_TRUE(values.cancelRequested.is_set());
    ASSERT_EQ(window.waits.size(), 1u);
    // The dialog first sets the cancel flag and then gives the engine up to five seconds to stop.
    EXPECT_EQ(window.waits[0], std::chrono::milliseconds(5000));
    EXPECT_TRUE(window.ended);
    // A confirmed cancel closes with Ok, just as a finish does. FinishActionTaken is what tells
    // the two apart.
    EXPECT_EQ(window.result, DialogResult::Ok);
    EXPECT_TRUE(window.started.empty());
    EXPECT_FALSE(dialog.FinishActionTaken());
}

TEST_F(DownloadDialogTest, FinishButtonStartsTheInstallerInTheFolderWithoutAsking) {
    dialog.OnInitDialog();
    callbacks.finish();
    Deliver();
    dialog.OnActionButton();

    EXPECT_TRUE(window.questions.empty());
    // The finish action sets the cancel flag too: an engine goes on reporting after the finish,
    // and display is the way to tell it to stop.
    EXPECT_TRUE(values.cancelRequested.is_set());
    EXPECT_EQ(window.waits.size(), 1u);
    EXPECT_EQ(window.started, std::vector<std::string>{"/games/QF_setup.exe|/games/"});
    EXPECT_EQ(window.result, DialogResult::Ok);
    EXPECT_TRUE(dialog.FinishActionTaken());
}

TEST_F(DownloadDialogTest, FinishArrivingWhileTheQuestionIsOpen) {
    for (const bool yes : {true, false}) {
        // Each round needs its own window, values and dialog, because the finish and cancel flags
        // of the first would decide the second.
        test::FakeFrontEnd window2;
        HostValues values2;
        values2.installerName = "QF_setup.exe";
        MainWindow main2;
        main2.Set(window2);
        HostCallbacks callbacks2(values2, main2);
        DownloadDialog dialog2(values2, runtime, window2, kTitle);
        dialog2.OnInitDialog();
        // Plays a message box that keeps handling messages while it is open: the finish reaches
        // the dialog before the answer is returned.
        window2.answer = [&] {
            callbacks2.finish();
            for (HostMessage& message : window2.TakePosted()) dialog2.HandleMessage(std::move(message));
            return yes;
        };
        dialog2.OnActionButton();

        EXPECT_EQ(window2.buttonText, "完成");
        // After the finish a yes is taken as the finish action and starts the installer. A no
        // still changes nothing, so the dialog stays open with its button reading 完成.
        if (yes) {
            EXPECT_EQ(window2.started, std::vector<std::string>{"/games/QF_setup.exe|/games/"});
            EXPECT_TRUE(dialog2.FinishActionTaken());
        } else {
            EXPECT_TRUE(window2.started.empty());
            EXPECT_FALSE(window2.ended);
            EXPECT_FALSE(values2.cancelRequested.is_set());
        }
    }
}

TEST_F(DownloadDialogTest, FinishActionCanSkipTheInstaller) {
    DownloadDialog noLaunch(values, runtime, window, kTitle, false);
    // The flag is set by hand and no worker was started, so the button goes straight to the finish
    // action. It counts as taken although the installer is skipped.
    values.downloadFinished.set();
    noLaunch.OnActionButton();
    EXPECT_TRUE(window.started.empty());
    EXPECT_TRUE(noLaunch.FinishActionTaken());
    EXPECT_EQ(window.result, DialogResult::Ok);
}

TEST_F(DownloadDialogTest, WorkerEndsQuietlyWhateverTheEngineDoes) {
    // OnInitDialog does not run here, so the folder it would store is set by hand.
    values.downloadFolder = "/games/";
    // The worker function is called on the test's own thread, so its result and its effects can be
    // checked at once.
    EXPECT_EQ(EngineThreadProc(&window, runtime, values), 0);

    // An exception that left the thread function would end the whole program, so it has to be
    // caught there and turned into the result 1.
    engine = [] { throw std::runtime_error("not a BTFailure"); };
    EXPECT_EQ(EngineThreadProc(&window, runtime, values), 1);
    EXPECT_EQ(EngineThreadProc(nullptr, runtime, values), 1);
    EXPECT_TRUE(window.Boxes().empty());
    // The normal and the throwing run reached the engine. The call without a window did not.
    EXPECT_EQ(calls.size(), 2u);

    // A runtime that is started but has no entry also gives 1 without a box, unlike the start-up
    // failures in the next test.
    EngineRuntime noEntry(nullptr, "");
    noEntry.Start(callbacks);
    EXPECT_EQ(EngineThreadProc(&window, noEntry, values), 1);
    EXPECT_TRUE(window.Boxes().empty());
}

TEST_F(DownloadDialogTest, StartUpFailuresShowExactlyOneBoxAndNoStatus) {
    values.downloadFolder = "/games/";
    // Besides the one box there must be no posted message and no engine call: a failed start may
    // not look like a running download.
    const auto onlyBox = [this](const char* text, const std::string& caption, BoxStyle style) {
        const std::vector<test::Box> boxes = window.Boxes();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, text);
        EXPECT_EQ(boxes[0].caption, caption);
        EXPECT_EQ(boxes[0].style, style);
        EXPECT_TRUE(window.TakePosted().empty());
        EXPECT_TRUE(calls.empty());
    };

    // The entry binds the callbacks when it loads.
    C_debugRegistry::withdraw();
    EXPECT_EQ(EngineThreadProc(&window, runtime, values), 1);
    onlyBox("初始化下载模downloadlibrary块失败", "错误", BoxStyle::IconError);

    test::FakeFrontEnd other;
    // This runtime has an entry but was never started, which leads to a different text and caption
    // than the missing callbacks.
    EngineRuntime stopped([](const std::string&, const std::string&, const std::string&, const std::string&) {}, "");
    EXPECT_EQ(EngineThreadProc(&other, stopped, values), 1);
    ASSERT_EQ(other.Boxes().size(), 1u);
    EXPECT_EQ(other.Boxes()[0].text, "下载启动出错");
    EXPECT_EQ(other.Boxes()[0].caption, "qfdl-test");
}

TEST_F(DownloadDialogTest, TheFinishNoteTellsOnceWhatTheWebSeedsDeliveredWithTheFinalFigures) {
    // Both reports give a share of 25%, so it is the amount, 1.00 or 2.00 MiB, that shows which
    // one the note was made from.
    const Dict running{{"fractionDone", 0.5}, {"downTotal", 4 << 20}, {"webSeedDownTotal", 1 << 20}};
    const Dict final{{"fractionDone", 1}, {"downTotal", 8 << 20}, {"webSeedDownTotal", 2 << 20}};
    // Holds no totals, as reports sent during the shutdown may not. It must neither add a second
    // note nor spoil the first.
    const Dict shuttingDown{{"activity", "shutting down"}, {"fractionDone", 0}};

    // On the first report after the finish, which holds the final figures.
    dialog.OnInitDialog();
    callbacks.display(0, running);
    callbacks.finish();
    Deliver();
    // The finish message alone writes no note, since the figures known so far are from before the
    // finish.
    EXPECT_TRUE(window.finishNotes.empty());
    callbacks.display(1, final);
    callbacks.display(1, shuttingDown);
    Deliver();
    EXPECT_EQ(window.finishNotes, std::vector<std::string>{"来自 HTTP 服务器: 2.00 MiB (本次下载的 25.0%)"});
    // Its engine call is over before the second dialog's starts: both record into `calls`.
    window.worker.join();

    // Or, when the finish action comes first, once the engine has stopped.
    test::FakeFrontEnd window2;
    HostValues values2;
    MainWindow main2;
    main2.Set(window2);
    HostCallbacks callbacks2(values2, main2);
    DownloadDialog dialog2(values2, runtime, window2, kTitle);
    // The first worker calls through this same function object, so it may be replaced only after
    // that worker has been joined.
    engine = [&] {
        callbacks2.finish();
        while (!callbacks2.display(1, final)) std::this_thread::yield();
        callbacks2.display(1, shuttingDown);
    };
    dialog2.OnInitDialog();
    while (!values2.downloadFinished.is_set()) {
        for (HostMessage& message : window2.TakePosted()) {
            // Status updates are thrown away here, so the dialog has not handled any final figures
            // when the button is pressed. The note then has to come after the wait for the engine.
            if (message.id != WM_STATUS_UPDATE) dialog2.HandleMessage(std::move(message));
        }
    }
    dialog2.OnActionButton();
    EXPECT_EQ(window2.finishNotes, std::vector<std::string>{"来自 HTTP 服务器: 2.00 MiB (本次下载的 25.0%)"});
    EXPECT_TRUE(dialog2.FinishActionTaken());
}

TEST_F(DownloadDialogTest, NoFinishNoteWhenNothingCameFromWebSeeds) {
    dialog.OnInitDialog();
    callbacks.finish();
    // A web seed total of zero and a report without that entry both mean that there is nothing to
    // tell.
    callbacks.display(1, {{"downTotal", 8 << 20}, {"webSeedDownTotal", 0}});
    callbacks.display(1, {{"downTotal", 8 << 20}});
    Deliver();
    dialog.OnActionButton();
    EXPECT_TRUE(window.finishNotes.empty());
    // The missing note does not hold back the installer.
    EXPECT_EQ(window.started, std::vector<std::string>{"/games/QF_setup.exe|/games/"});
}

}  // namespace
}  // namespace qfdl
