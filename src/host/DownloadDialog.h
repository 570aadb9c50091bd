#pragma once
// What the download dialog decides, apart from the window itself: its fields,
// its initialisation (notice, folder, worker), its message handlers and its
// one button. A front end owns the window and calls in on the dialog thread.

#include <string>

#include "host/EngineRuntime.h"
#include "host/FrontEnd.h"
#include "host/HostValues.h"
#include "host/InstallerTrust.h"
#include "host/MainWindow.h"

namespace qfdl {

// The folder rule: a non-empty path gets one trailing `separator` unless it
// already ends in one (so a drive root stays as it is).
std::string DownloadFolderFrom(std::string path, char separator);

class DownloadDialog {
public:
    // `launchOnFinish` false makes the finish action skip starting the
    // installer; `trust` marks the finished download and may refuse its start.
    DownloadDialog(HostValues& values, const EngineRuntime& runtime, FrontEnd& window, std::string title,
                   bool launchOnFinish = true, InstallerTrust trust = {});

    void OnInitDialog();
    void OnActionButton();
    // The handlers of the four messages C_debug posts; other messages are ignored.
    void HandleMessage(HostMessage message);

    std::string BrowseForDownloadFolder();
    void LaunchInstallerAndClose(bool launch);

    const DialogFields& Fields() const { return fields_; }
    bool WorkerStarted() const { return workerStarted_; }
    // Whether the dialog ended through the finish action.
    bool FinishActionTaken() const { return finishActionTaken_; }
    // Whether the finish action refused to start the installer.
    bool LaunchRefused() const { return launchRefused_; }

private:
    void OnFileInfo();
    void OnDownloadFinished();
    void OnStatusUpdate(int percent, std::optional<std::string> text);
    void OnDownloadError(std::optional<std::string> text);
    // Once, after the finish, when the figures are final.
    void ShowFinishNote();
    // Starts the installer unless `trust_` refuses it, which is then shown.
    void StartInstaller();
    void WaitForWorker();

    HostValues& values_;
    const EngineRuntime& runtime_;
    FrontEnd& window_;
    const std::string title_;
    const bool launchOnFinish_;
    const InstallerTrust trust_;
    DialogFields fields_;
    bool workerStarted_ = false;
    bool finishActionTaken_ = false;
    bool launchRefused_ = false;
    bool finishNoteShown_ = false;
};

}  // namespace qfdl
