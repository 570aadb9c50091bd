#include "host/HostText.h"

#include <cmath>
#include <cstdio>

namespace qfdl {
namespace {

constexpr char kUndetermined[] = "不确定";
constexpr char kDone[] = "完成";
constexpr std::int64_t kMaxHours = 1000000;

// printf into a string, sized by a first pass so no value can overflow it.
template <typename... Args>
std::string Format(const char* format, Args... args) {
    const int size = std::snprintf(nullptr, 0, format, args...);
    if (size <= 0) return {};
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, args...);
    out.resize(static_cast<std::size_t>(size));
    return out;
}

double NumberOr(const Dict& statistics, const char* key, double fallback) {
    const auto it = statistics.find(key);
    if (it == statistics.end() || !(it->second.is_int() || it->second.is_real())) return fallback;
    return it->second.as_number();
}

// The bar shows 0 to 100; anything outside (or not a number) would only be
// clamped by the bar, but must not reach an integer conversion unchecked.
int PercentForBar(double percent) {
    if (!(percent > 0)) return 0;
    if (percent >= 100) return 100;
    return static_cast<int>(percent);
}

// A running torrent reports its rates; before that (start-up, the check of
// the data on disk) and at shutdown the map holds only its activity.
EngineActivity ActivityOf(const Dict& statistics) {
    const auto activity = statistics.find("activity");
    if (activity != statistics.end() && activity->second.is_string() &&
        (activity->second.as_string() == "shutting down" || activity->second.as_string() == "shut down"))
        return EngineActivity::Stopping;
    return statistics.contains("downRate") ? EngineActivity::Transferring : EngineActivity::Preparing;
}

// Whom we are connected to and whether other players can connect to us; empty
// until the torrent runs.
std::string SwarmText(const Dict& statistics) {
    if (!statistics.contains("numPeers")) return {};
    std::string text = Format("    已连接: %d 个玩家, %d 个种子", static_cast<int>(NumberOr(statistics, "numPeers", 0)),
                              static_cast<int>(NumberOr(statistics, "numSeeds", 0)));
    const auto reach = statistics.find("reachability");
    if (reach == statistics.end() || !reach->second.is_string()) return text;
    if (reach->second.as_string() == "mapped")
        text +=
            Format("    端口 %d 已映射，其他玩家可以连接到你", static_cast<int>(NumberOr(statistics, "mappedPort", 0)));
    else if (reach->second.as_string() == "public")
        text += "    其他玩家可以连接到你";
    else if (reach->second.as_string() == "unreachable")
        text += "    其他玩家无法连接到你；下载仍可进行";
    return text;
}

}  // namespace

std::string FormatTimeLeft(double seconds) {
    if (std::isnan(seconds) || seconds < 0) return kUndetermined;
    if (seconds == 0) return kDone;
    // Checked before the conversion, which is undefined beyond int64's range.
    if (seconds >= static_cast<double>((kMaxHours + 1) * 3600)) return kUndetermined;
    const auto t = static_cast<std::int64_t>(seconds);
    const std::int64_t h = t / 3600;
    const std::int64_t r = t % 3600;
    const int m = static_cast<int>(r / 60);
    const int s = static_cast<int>(r % 60);
    if (h > 0) return Format("%d:%02d:%02d", static_cast<int>(h), m, s);
    return Format("%d:%02d", m, s);
}

StatusReport MakeStatusReport(bool done, const Dict& statistics) {
    const double percent = NumberOr(statistics, "fractionDone", 0) * 100;
    const auto timeEst = statistics.find("timeEst");
    const double timeLeft = timeEst != statistics.end() && timeEst->second.is_real() ? timeEst->second.as_real() : -1;
    const double down = NumberOr(statistics, "downRate", 0) / 1024;
    const double up = NumberOr(statistics, "upRate", 0) / 1024;

    StatusReport report;
    report.percent = PercentForBar(percent);
    report.activity = ActivityOf(statistics);
    if (done) {
        report.text = Format("下: %.2fkB/s    上: %.2fkB/s    已完成 (100%%)", down, up);
    } else {
        report.text = Format("下: %.2fkB/s    上: %.2fkB/s    估计剩余时间: %s (%.2f%%)", down, up,
                             FormatTimeLeft(timeLeft).c_str(), percent);
    }
    report.text += SwarmText(statistics);
    return report;
}

std::string WebSeedShareText(std::int64_t webSeedBytes, std::int64_t downloadedBytes) {
    if (webSeedBytes <= 0) return {};
    const double mib = static_cast<double>(webSeedBytes) / (1024.0 * 1024.0);
    if (downloadedBytes < webSeedBytes) return Format("来自 HTTP 服务器: %.2f MiB", mib);
    return Format("来自 HTTP 服务器: %.2f MiB (本次下载的 %.1f%%)", mib,
                  100.0 * static_cast<double>(webSeedBytes) / static_cast<double>(downloadedBytes));
}

std::string InstallerRefusedText(const std::string& path, const std::string& reason) {
    return "下载的文件不是发布者的安装程序, 未启动。文件留在: " + path + "\n(" + reason + ")";
}

std::string FileInfoText(const std::string& installerName, std::int64_t fileSize) {
    return installerName + " 大小：" + std::to_string(fileSize);
}

}  // namespace qfdl
