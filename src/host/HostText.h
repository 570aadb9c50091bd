#pragma once
// The host's own texts (UTF-8; each front end shows them in its platform's
// way) and the texts it computes from the engine's reports.

#include <cstdint>
#include <string>

#include "engine/common/value.h"
#include "host/MainWindow.h"

namespace qfdl {

inline constexpr char IDS_SOCKET_INIT_FAILED[] = "Windows 套接字初始化失败。";

inline constexpr char kInitialStatus[] = "连接中...";
inline constexpr char kNoticeText[] =
    "【本工具特点】\n\n * 大大加快下载速度\n * 具有断点续传功能\n\n【使用说明】\n\n"
    "    只需要选择下载到那个目录，游戏就会自动下载，安装程序会在下载后自动运行。\n"
    "若中途取消或意外中断，只需要再次运行本工具，选择与上次同一下载目录，\n本工具会自动断点续传。\n\n"
    "【补充说明】\n\n    下载刚开始时速度会比较慢，有时候要等待比较长的时间才会开始下载，\n"
    "但只要下载开始后速度会慢慢加快，请耐心等待。";
inline constexpr char kFolderDialogTitle[] = "请选游戏下载目录";
inline constexpr char kCancelConfirmText[] =
    "    取消后如果需要继续下载，请重新运行本工具，选择同一下载目录，\n下载会自动续传。\n\n是否真的希望取消？\n";
inline constexpr char kCancelConfirmCaption[] = "取消确认";
inline constexpr char kFinishButtonText[] = "完成";
inline constexpr char kCancelButtonText[] = "取消";

// Boxes of the worker thread when the engine cannot be started.
inline constexpr char kEngineUnreachableText[] = "下载启动出错";
inline constexpr char kEntryLoadFailedText[] = "初始化下载模downloadlibrary块失败";
inline constexpr char kEntryStartFailedText[] = "下载启动失败";
inline constexpr char kErrorCaption[] = "错误";

// "不确定" when the time cannot be told (negative, not a number, or more than
// a million hours), "完成" for zero, else h:mm:ss or m:ss of whole seconds.
std::string FormatTimeLeft(double seconds);

// What one status report shows: the bar position and the status line.
struct StatusReport {
    int percent = 0;
    std::string text;
    EngineActivity activity = EngineActivity::Transferring;
};

// Reads "fractionDone", "timeEst" (only a real counts), "downRate" and
// "upRate" from the status map; entries of another kind count as absent.
// A running torrent's map adds the peers and seeds connected ("numPeers",
// "numSeeds") and whether other players can connect ("reachability").
StatusReport MakeStatusReport(bool done, const Dict& statistics);

// How much of this run's download the web servers delivered, or nothing
// when they delivered none.
std::string WebSeedShareText(std::int64_t webSeedBytes, std::int64_t downloadedBytes);

// Why the downloaded installer was not started: it is not the publisher's.
// `reason` is the English detail.
std::string InstallerRefusedText(const std::string& path, const std::string& reason);

// The file-information line: the installer's name, a blank, "大小：" and the
// size in bytes.
std::string FileInfoText(const std::string& installerName, std::int64_t fileSize);

}  // namespace qfdl
