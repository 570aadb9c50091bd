/*
 * Checks the functions that turn raw values into the host's text: addresses, times, status lines,
 * sizes, folders and the web seed note. Most tests are tables of input and expected output, with
 * the limits and odd inputs next to the normal ones. None of them needs a window or an engine, so
 * each case stands for itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/DownloadDialog.h"
#include "host/HostText.h"
#include "host/SourceUrl.h"

namespace qfdl {
namespace {

struct SplitCase {
    const char* url;
    const char* baseUrl;
    const char* installerName;
};

TEST(SplitSourceUrl, SplitsAtTheLastSlashAndTheLastDot) {
    // The last "/" ends the base URL, and the name runs from there to the last ".", so
    // "QF_setup.exe.data" loses only ".data". A name without a dot after the slash comes out
    // empty, even when the host part has dots.
    const SplitCase cases[] = {
        {"http://127.0.0.1:8000/QF_setup.exe.data", "http://127.0.0.1:8000", "QF_setup.exe"},
        {"http://dl.example.com/games/qf/QF_setup.exe.data", "http://dl.example.com/games/qf", "QF_setup.exe"},
        {"QF_setup.exe.data", "", "QF_setup.exe"},  // no "/": everything before the last "."
        {"http://dl.example.com/games/setup", "http://dl.example.com/games", ""},  // last "." before last "/"
        {"http://dl.example.com/games/", "http://dl.example.com/games", ""},
        {"http://host/setup", "http://host", ""},  // no "." after the "/"
        {"/a.b", "", "a"},                         // "/" at byte 0
        {"", "", ""},                              // string missing
        {"http://host/青锋录.exe.data", "http://host", "青锋录.exe"},
    };
    for (const SplitCase& c : cases) {
        const SourceSplit split = SplitSourceUrl(c.url);
        EXPECT_EQ(split.baseUrl, c.baseUrl) << c.url;
        EXPECT_EQ(split.installerName, c.installerName) << c.url;
    }
}

TEST(FormatTimeLeft, WordsAndClockForms) {
    const double hour = 3600;
    // Parts of a second are cut, not rounded: 59.99 gives 0:59. Only an exact 0 reads as finished,
    // while 0.4 is still 0:00. Hours appear when there are any, as in 2:05:09. Negative, undefined
    // and infinite values, and those beyond the last minutes of hour 1000000, are shown as
    // unknown.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {-1, "不确定"},
        {std::nan(""), "不确定"},
        {0, "完成"},
        {0.4, "0:00"},
        {75, "1:15"},
        {59.99, "0:59"},
        {2 * hour + 5 * 60 + 9, "2:05:09"},
        {1000000 * hour, "1000000:00:00"},
        {1000000 * hour + 3599.9, "1000000:59:59"},
        {1000001 * hour, "不确定"},
        {1e300, "不确定"},
        {std::numeric_limits<double>::infinity(), "不确定"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatTimeLeft(c.seconds), c.text) << c.seconds;
}

TEST(MakeStatusReport, FormatsEachCaseOfTheStatusMap) {
    // Rates are divided by 1024, so 1536 becomes 1.50. The bar position is cut to a whole number:
    // 0.9999 gives 99 while the text says 99.99%. An integer timeEst counts as absent, although
    // integers are accepted for the fraction and the rates. With done set the text says 100%
    // whatever the fraction is, but the bar still follows the fraction.
    const struct {
        bool done;
        Dict statistics;
        int percent;
        const char* text;
    } cases[] = {
        {false, {}, 0, "下: 0.00kB/s    上: 0.00kB/s    估计剩余时间: 不确定 (0.00%)"},
        {true,
         {{"fractionDone", 1.0}, {"downRate", 2048.0}, {"upRate", 512.0}},
         100,
         "下: 2.00kB/s    上: 0.50kB/s    已完成 (100%)"},
        {false, {{"timeEst", 60}}, 0, "下: 0.00kB/s    上: 0.00kB/s    估计剩余时间: 不确定 (0.00%)"},
        {false, {{"timeEst", 60.0}}, 0, "下: 0.00kB/s    上: 0.00kB/s    估计剩余时间: 1:00 (0.00%)"},
        {false, {{"fractionDone", 0.9999}}, 99, "下: 0.00kB/s    上: 0.00kB/s    估计剩余时间: 不确定 (99.99%)"},
        // An integer fraction and integer rates are read as numbers.
        {false,
         {{"fractionDone", 1}, {"downRate", 1536}, {"upRate", 0}, {"timeEst", 0.0}},
         100,
         "下: 1.50kB/s    上: 0.00kB/s    估计剩余时间: 完成 (100.00%)"},
        // The runner's last report after a finish: finished text, bar back to 0.
        {true,
         {{"activity", "shutting down"}, {"fractionDone", 0}},
         0,
         "下: 0.00kB/s    上: 0.00kB/s    已完成 (100%)"},
        // Entries of a kind that is no number count as absent.
        {false,
         {{"fractionDone", "half"}, {"downRate", List{}}, {"timeEst", Value()}},
         0,
         "下: 0.00kB/s    上: 0.00kB/s    估计剩余时间: 不确定 (0.00%)"},
    };
    for (const auto& c : cases) {
        const StatusReport report = MakeStatusReport(c.done, c.statistics);
        EXPECT_EQ(report.text, c.text);
        EXPECT_EQ(report.percent, c.percent) << c.text;
    }
}

TEST(MakeStatusReport, SaysWhomWeAreConnectedToAndWhetherOthersCanReachUs) {
    // The part that is the same in each case. The peer and seed counts are added to the map in the
    // loop, so only the tail depends on reachability.
    const char* const base =
        "下: 0.00kB/s    上: 0.00kB/s    估计剩余时间: 不确定 (0.00%)    已连接: 3 个玩家, 1 个种子";
    // The port is named only for a mapped one. A reachability that is missing or is not text adds
    // nothing to the line.
    const struct {
        Dict reach;
        std::string tail;
    } cases[] = {
        {{}, ""},
        {{{"reachability", "mapped"}, {"mappedPort", 51000}}, "    端口 51000 已映射，其他玩家可以连接到你"},
        {{{"reachability", "public"}}, "    其他玩家可以连接到你"},
        {{{"reachability", "unreachable"}}, "    其他玩家无法连接到你；下载仍可进行"},
        {{{"reachability", 7}}, ""},
    };
    for (const auto& c : cases) {
        Dict statistics = c.reach;
        statistics["numPeers"] = 3;
        statistics["numSeeds"] = 1;
        EXPECT_EQ(MakeStatusReport(false, statistics).text, base + c.tail);
    }
}

TEST(MakeStatusReport, BarPositionStaysInItsRangeForAnyFraction) {
    // The bar takes 0 to 100. Converting a double that does not fit into an int is undefined in
    // C++, so such fractions have to be limited before the conversion.
    EXPECT_EQ(MakeStatusReport(false, {{"fractionDone", std::nan("")}}).percent, 0);
    EXPECT_EQ(MakeStatusReport(false, {{"fractionDone", -0.5}}).percent, 0);
    EXPECT_EQ(MakeStatusReport(false, {{"fractionDone", 1e300}}).percent, 100);
}

TEST(MakeStatusReport, TellsPreparingTransferringAndStopping) {
    using A = EngineActivity;
    // The activity text decides, not the rates: a download standing at 0.0 is still transferring.
    // Without an activity the engine counts as preparing.
    const struct {
        Dict statistics;
        EngineActivity expected;
    } cases[] = {
        {{{"activity", "checking existing file"}, {"fractionDone", 0.5}}, A::Preparing},
        {{{"activity", "Initial startup"}, {"fractionDone", 0}}, A::Preparing},
        {{}, A::Preparing},
        {{{"activity", "downloading"}, {"fractionDone", 0.5}, {"downRate", 0.0}}, A::Transferring},
        {{{"activity", "seeding"}, {"fractionDone", 1.0}, {"downRate", 0.0}, {"upRate", 10.0}}, A::Transferring},
        {{{"activity", "shutting down"}, {"fractionDone", 0}}, A::Stopping},
        {{{"activity", "shut down"}, {"fractionDone", 0}}, A::Stopping},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeStatusReport(false, c.statistics).activity, c.expected) << c.statistics.size() << " keys";
}

TEST(FileInfoText, WritesAllSixtyFourBitsOfTheSize) {
    // The size is 5 * 2^30 and does not fit into 32 bits. Cut to 32 bits it would be shown as
    // 1073741824.
    EXPECT_EQ(FileInfoText("QF_setup.exe", 5368709120), "QF_setup.exe 大小：5368709120");
    EXPECT_EQ(FileInfoText("QF_setup.exe", 0), "QF_setup.exe 大小：0");
}

TEST(DownloadFolderFrom, AddsOneSeparatorUnlessThereIsOne) {
    // The separator is a parameter, so Windows paths can be tested on any platform. An empty path
    // stays empty, because an added separator would turn "no folder chosen" into the root folder.
    const struct {
        const char* path;
        char separator;
        const char* folder;
    } cases[] = {
        {"", '\\', ""},
        {"C:\\", '\\', "C:\\"},
        {"D", '\\', "D\\"},
        {"\\", '\\', "\\"},
        {"C:\\Games\\青锋录", '\\', "C:\\Games\\青锋录\\"},
        {"/home/player/games", '/', "/home/player/games/"},
        {"/", '/', "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(DownloadFolderFrom(c.path, c.separator), c.folder) << c.path;
}

TEST(WebSeedShareText, SaysHowMuchCameFromHttpOnlyWhenAnyDid) {
    // 3 MiB of 12 MiB is 25.0%. Zero or a negative count gives no text, but a small amount such as
    // 5000 bytes still does, even though both figures round to zero. Amounts stay in MiB at any
    // size, so 1 GiB reads 1024.00.
    const struct {
        std::int64_t webSeed, downloaded;
        const char* text;
    } cases[] = {
        {0, 1 << 20, ""},
        {-5, 1 << 20, ""},
        {3 << 20, 12 << 20, "来自 HTTP 服务器: 3.00 MiB (本次下载的 25.0%)"},
        {1 << 30, 1 << 30, "来自 HTTP 服务器: 1024.00 MiB (本次下载的 100.0%)"},
        {5000, 1 << 30, "来自 HTTP 服务器: 0.00 MiB (本次下载的 0.0%)"},
        // A total that cannot hold the share (not reported yet) gives none.
        {1 << 20, 0, "来自 HTTP 服务器: 1.00 MiB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WebSeedShareText(c.webSeed, c.downloaded), c.text) << c.webSeed << " " << c.downloaded;
}

}  // namespace
}  // namespace qfdl
