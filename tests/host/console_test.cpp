/*
 * Drives the console download from start to outcome. A test adjusts the settings, gives Run a fake
 * engine and the events a user would type, and then checks the outcome, the printed text and the
 * recorded installer starts. Typed events are queued on the front end before the app runs, while
 * the fake engine can deliver more during the run, which lets a test place a key press exactly
 * before or after the finish. The streams and records belong to the fixture and keep their content
 * from one Run to the next within a test. The command line parser is tested on its own at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "entry/option_text.h"
#include "host/CommandLine.h"
#include "host/DownloadApp.h"
#include "host/console/ConsoleFrontEnd.h"

#include "temp_folder.h"

namespace qfdl {
namespace {

namespace fs = std::filesystem;
using Kind = ConsoleEvent::Kind;

// The middle member stays empty, as the tests need just the kind and the typed line.
ConsoleEvent Event(Kind kind, std::string line = {}) { return {kind, {}, std::move(line)}; }

// The search goes on one byte after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

using test::TempFolder;

// The whole console flow: the host core, the console front end, a fake engine
// that gets the callbacks the real one would, and a recorded installer start.
class ConsoleFlowTest : public ::testing::Test {
protected:
    // The front end is replaced at the start of each run and kept afterwards, so a test can still
    // ask it for its last status once Run has returned. Settings must be changed before the call,
    // because both the front end and the setup are built from them here.
    HostOutcome Run(std::function<void(C_debug&)> engine, std::vector<ConsoleEvent> typed = {}) {
        window = std::make_unique<ConsoleFrontEnd>(
            out, err, settings,
            [this](const std::string& app, const std::string& dir) { started.push_back(app + "|" + dir); });
        // These events are in the queue before the app exists, so the first of them can already
        // open the cancel question while the engine is starting.
        for (ConsoleEvent& event : typed) window->Deliver(std::move(event));
        HostSetup setup;
        setup.sourceUrl = "http://127.0.0.1:8000/QF_setup.exe.data";
        setup.windowTitle = "《青锋录》快速下载工具";
        setup.optionText = optionText;
        setup.launchOnFinish = settings.launchOnFinish;
        setup.startSocketLayer = [] { return true; };
        // The engine is captured by value, so the entry owns its own copy when the setup is moved
        // into the app.
        setup.entry = [this, engine](const std::string&, const std::string& file, const std::string& option,
                                     const std::string&) {
            engineFile = file;
            engineOption = option;
            // The entry gets no callbacks as an argument. It finds them in the registry, so the
            // host has to register them before the engine is called.
            engine(*C_debugRegistry::find());
        };
        return DownloadApp(std::move(setup), *window).Run();
    }

    // Reports until the host says stop, as the engine's runner does.
    static void ReportUntilStopped(C_debug& host, std::int64_t done) {
        while (!host.display(done, {{"fractionDone", done ? 1.0 : 0.5}})) std::this_thread::yield();
    }

    // Must stay above settings, whose initialiser reads temp.path: members are initialised in the
    // order of declaration.
    TempFolder temp{"qfdl-host"};
    ConsoleSettings settings{"qfdl-cli", temp.path.string(), false, true, false};
    std::string optionText;
    std::ostringstream out;
    std::ostringstream err;
    // A member rather than a local of Run, because the fake engines type through it while the run
    // is going on.
    std::unique_ptr<ConsoleFrontEnd> window;
    // One "program|folder" entry for each installer start. Run does not clear it, so it adds up
    // over several runs.
    std::vector<std::string> started;
    std::string engineFile;
    std::string engineOption;
};

TEST_F(ConsoleFlowTest, FinishWhenDoneStartsTheInstallerByItself) {
    settings.finishWhenDone = true;
    optionText = encode_args({"--max_upload_rate", "20"});
    // Nobody types in this run, so the reporting loop ends only because the host itself asks the
    // engine to stop after the finish.
    const HostOutcome outcome = Run([](C_debug& host) {
        host.active(5368709120);
        host.display(0, {{"fractionDone", 0.5}, {"timeEst", 75.0}, {"downRate", 2048.0}});
        host.finish();
        ReportUntilStopped(host, 1);
    });

    EXPECT_EQ(outcome, HostOutcome::Finished);
    // The host adds the separator to the folder it was given, so the expected paths carry one "/"
    // at the join.
    const std::string folder = temp.path.string() + "/";
    EXPECT_EQ(engineFile, folder + "QF_setup.exe");
    EXPECT_EQ(decode_args(engineOption), (std::vector<std::string>{"--max_upload_rate", "20"}));
    EXPECT_EQ(started, std::vector<std::string>{folder + "QF_setup.exe|" + folder});
    const std::string shown = out.str();
    EXPECT_NE(shown.find("《青锋录》快速下载工具\n"), std::string::npos);
    EXPECT_NE(shown.find("【本工具特点】"), std::string::npos);
    EXPECT_NE(shown.find("文件信息：QF_setup.exe 大小：5368709120\n"), std::string::npos);
    EXPECT_NE(shown.find("下载目录：" + folder + "\n"), std::string::npos);
    // The bar has 20 cells, so a fraction of 0.5 fills 10 of them. 2048 bytes a second are
    // 2.00kB/s, the missing upload rate is shown as 0.00, and 75 seconds become 1:15.
    EXPECT_NE(shown.find("[##########..........] 下: 2.00kB/s    上: 0.00kB/s    估计剩余时间: 1:15 (50.00%)\n"),
              std::string::npos);
    // A finished download ends without the cancel question, and without web seed figures in the
    // reports there is no HTTP line either.
    EXPECT_EQ(shown.find("是否真的希望取消"), std::string::npos);
    EXPECT_EQ(shown.find("来自 HTTP"), std::string::npos);
}

TEST_F(ConsoleFlowTest, TheFinishSaysHowMuchCameFromWebSeeds) {
    for (const bool finishWhenDone : {true, false}) {
        settings.finishWhenDone = finishWhenDone;
        // The stream is shared by both rounds, so the text of the first must go before the second
        // is counted.
        out.str("");
        // Without --finish-when-done the user presses Enter after the finish.
        const HostOutcome outcome = Run([this, finishWhenDone](C_debug& host) {
            host.active(8 << 20);
            host.display(0, {{"fractionDone", 0.5}, {"downTotal", 4 << 20}, {"webSeedDownTotal", 1 << 20}});
            host.finish();
            // The Enter has to follow the finish. Before it, an empty line would open the cancel
            // question instead.
            if (!finishWhenDone) window->Deliver(Event(Kind::Line));
            while (!host.display(1, {{"fractionDone", 1}, {"downTotal", 8 << 20}, {"webSeedDownTotal", 6 << 20}}))
                std::this_thread::yield();
        });
        EXPECT_EQ(outcome, HostOutcome::Finished);
        // The note uses the report after the finish: 6 MiB of 8 MiB is 75.0%. The 1 MiB reported
        // while the download was running must not show up, and the line must appear once even
        // though the last report is repeated.
        EXPECT_EQ(Count(out.str(), "来自 HTTP 服务器: 6.00 MiB (本次下载的 75.0%)\n"), 1u) << out.str();
        EXPECT_EQ(out.str().find("1.00 MiB"), std::string::npos);
    }
}

TEST_F(ConsoleFlowTest, CancelNeedsAYesOrASecondCtrlC) {
    // The first Ctrl-C or Enter opens the question, and a second Ctrl-C counts as a yes. In the
    // third case "n" closes the question and the download goes on, so the next Ctrl-C asks again
    // and two questions are printed.
    const struct {
        std::vector<ConsoleEvent> typed;
        std::size_t questions;
    } cases[] = {
        {{Event(Kind::Interrupt), Event(Kind::Interrupt)}, 1},
        {{Event(Kind::Line), Event(Kind::Line, "y")}, 1},
        {{Event(Kind::Interrupt), Event(Kind::Line, "n"), Event(Kind::Interrupt), Event(Kind::Line, "是")}, 2},
        {{Event(Kind::Terminate)}, 0},  // SIGTERM stops the engine without asking
    };
    for (const auto& c : cases) {
        out.str("");
        // The fake engine reports until display returns true, so Run comes back only if the typed
        // events really lead to a cancel.
        EXPECT_EQ(Run([](C_debug& host) { ReportUntilStopped(host, 0); }, c.typed), HostOutcome::EndedWithoutFinish);
        EXPECT_EQ(Count(out.str(), "是否真的希望取消？"), c.questions);
        EXPECT_TRUE(started.empty());
    }
}

TEST_F(ConsoleFlowTest, FinishDuringTheQuestionTurnsYesIntoTheFinishAction) {
    // The Ctrl-C is queued before the engine starts, so the question is open
    // when the finish and the answer arrive.
    const HostOutcome outcome = Run(
        [this](C_debug& host) {
            host.finish();
            // The answer must come after the finish. In the other order the yes would cancel the
            // download and the outcome would be EndedWithoutFinish.
            window->Deliver(Event(Kind::Line, "y"));
            ReportUntilStopped(host, 1);
        },
        {Event(Kind::Interrupt)});
    EXPECT_EQ(outcome, HostOutcome::Finished);
    // The yes was typed to a cancel question, yet it starts the installer, because the download
    // had finished by the time it was handled.
    EXPECT_EQ(started.size(), 1u);
}

TEST_F(ConsoleFlowTest, EngineStoppingShortOfTheFinishEndsWithItsLastText) {
    // The engine returns right after its error without reporting a finish, and the run must then
    // end without any key press.
    EXPECT_EQ(Run([](C_debug& host) { host.error("获取种子文件失败, 请稍候再试。(HTTP Error 404: Not Found)"); }),
              HostOutcome::EndedWithoutFinish);
    EXPECT_EQ(window->LastStatus(), "获取种子文件失败, 请稍候再试。(HTTP Error 404: Not Found)");
    EXPECT_TRUE(started.empty());
}

TEST_F(ConsoleFlowTest, AfterTheFinishEnterEndsAndCtrlCLeavesWithoutInstaller) {
    // With launching switched off, the outcome alone tells the two keys apart.
    settings.launchOnFinish = false;
    // The engine types for the user once it has reported the finish.
    const auto finishThen = [this](Kind key) {
        return [this, key](C_debug& host) {
            host.finish();
            window->Deliver(Event(key));
            ReportUntilStopped(host, 1);
        };
    };
    // Enter takes the finish action, which counts as Finished even when no installer is started.
    EXPECT_EQ(Run(finishThen(Kind::Line)), HostOutcome::Finished);
    EXPECT_TRUE(started.empty());
    // Ctrl-C after the finish gives EndedWithoutFinish although the download is complete: the
    // outcome tells how the user left, not whether the file is there.
    EXPECT_EQ(Run(finishThen(Kind::Interrupt)), HostOutcome::EndedWithoutFinish);
    EXPECT_TRUE(started.empty());
}

TEST_F(ConsoleFlowTest, FolderPromptCreatesTheFolderAndAsksAgainAfterABadOne) {
    // Without a preset folder the host has to ask for one.
    settings.folder.reset();
    std::ofstream(temp.path / "a-file") << "x";
    // Neither "games" nor "qf" exists yet, so the host has to create both levels.
    const std::string wanted = (temp.path / "games" / "qf").string();
    EXPECT_EQ(Run([](C_debug&) {}, {Event(Kind::Line, (temp.path / "a-file").string()), Event(Kind::Line, wanted)}),
              HostOutcome::EndedWithoutFinish);
    EXPECT_TRUE(fs::is_directory(wanted));
    EXPECT_EQ(engineFile, wanted + "/QF_setup.exe");
    // The path of the plain file is refused and asked for again, the second answer is accepted:
    // two prompts in all.
    EXPECT_EQ(Count(out.str(), "请选游戏下载目录: "), 2u);
    EXPECT_NE(out.str().find("is not a folder"), std::string::npos);

    // The first run left a path here. Clearing it makes the later check show that an empty answer
    // ends the run before the engine is called.
    engineFile.clear();
    EXPECT_EQ(Run([](C_debug&) {}, {Event(Kind::Line, "")}), HostOutcome::EndedWithoutFinish);
    EXPECT_TRUE(engineFile.empty());
}

TEST(CommandLine, ParsesTheCommandLine) {
    // The "--" ends the program's own options. What follows goes to the engine word by word, even
    // "-x", which is not looked at here.
    const ParsedCommandLine full = ParseCommandLine({"--source-url", "http://h/x.exe.data", "--finish-when-done",
                                                     "--no-launch", "/games", "--", "--minport", "7000", "-x"});
    // Stops the test on a parse error, since the options checked below mean something only after a
    // successful parse.
    ASSERT_EQ(full.error, "");
    EXPECT_EQ(full.options.sourceUrl, "http://h/x.exe.data");
    EXPECT_TRUE(full.options.finishWhenDone);
    EXPECT_TRUE(full.options.noLaunch);
    EXPECT_EQ(full.options.folder, "/games");
    EXPECT_EQ(full.options.engineOptions, (std::vector<std::string>{"--minport", "7000", "-x"}));

    const ParsedCommandLine none = ParseCommandLine({});
    EXPECT_EQ(none.error, "");
    EXPECT_FALSE(none.options.folder);
    EXPECT_TRUE(none.options.engineOptions.empty());

    // The pin is taken in either case and kept in lower case.
    const ParsedCommandLine pinned = ParseCommandLine({"--infohash", "0123456789ABCDEF0123456789abcdef01234567"});
    ASSERT_EQ(pinned.error, "");
    EXPECT_EQ(pinned.options.infohash, "0123456789abcdef0123456789abcdef01234567");
    EXPECT_FALSE(none.options.infohash);

    // In order: an option without its value, an unknown option, a second folder, a pin without its
    // value, a pin of 39 digits, and one of 40 characters whose last is no hex digit. A pin needs
    // exactly 40 hex digits.
    const std::vector<std::string> bad[] = {{"--source-url"},
                                            {"--verbose"},
                                            {"/a", "/b"},
                                            {"--infohash"},
                                            {"--infohash", "0123456789abcdef0123456789abcdef0123456"},
                                            {"--infohash", "0123456789abcdef0123456789abcdef0123456g"}};
    for (const auto& args : bad) EXPECT_NE(ParseCommandLine(args).error, "") << args[0];
}

}  // namespace
}  // namespace qfdl
