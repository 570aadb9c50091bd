#include "host/DownloadDialog.h"

#include "host/EngineThreadProc.h"
#include "host/HostText.h"

namespace qfdl {
namespace {

// How long the dialog waits for the engine to stop after cancel or finish.
constexpr std::chrono::milliseconds kWorkerWait{5000};

}  // namespace

std::string DownloadFolderFrom(std::string path, char separator) {
    if (!path.empty() && path.back() != separator) path += separator;
    return path;
}

DownloadDialog::DownloadDialog(HostValues& values, const EngineRuntime& runtime, FrontEnd& window, std::string title,
                               bool launchOnFinish, InstallerTrust trust)
    : values_(values),
      runtime_(runtime),
      window_(window),
      title_(std::move(title)),
      launchOnFinish_(launchOnFinish),
      trust_(std::move(trust)) {}

void DownloadDialog::OnInitDialog() {
    window_.PushFields(fields_);
    fields_.m_strFileInfo = values_.installerName;
    fields_.m_strStatus = kInitialStatus;
    window_.SetTitle(title_);
    window_.PushFields(fields_);
    window_.ShowBox(kNoticeText, title_, BoxStyle::Ok);

    values_.downloadFolder = BrowseForDownloadFolder();
    // Shown with the next push, on the first status message.
    fields_.m_strFolder = values_.downloadFolder;
    if (values_.downloadFolder.empty()) {
        window_.EndDialog(DialogResult::Cancel);
        return;
    }
    workerStarted_ = window_.StartWorker([this] { EngineThreadProc(&window_, runtime_, values_); });
    if (!workerStarted_) window_.EndDialog(DialogResult::Cancel);
}

std::string DownloadDialog::BrowseForDownloadFolder() {
    return DownloadFolderFrom(window_.BrowseForFolder(kFolderDialogTitle), window_.FolderSeparator());
}

void DownloadDialog::OnActionButton() {
    if (!values_.downloadFinished.is_set() && !window_.AskYesNo(kCancelConfirmText, kCancelConfirmCaption)) return;
    // Also on the finish path: the engine stops at its next status report.
    values_.cancelRequested.set();
    // Read again: the finish message may have arrived while the question was open.
    if (values_.downloadFinished.is_set()) {
        LaunchInstallerAndClose(launchOnFinish_);
        return;
    }
    WaitForWorker();
    window_.EndDialog(DialogResult::Ok);
}

void DownloadDialog::LaunchInstallerAndClose(bool launch) {
    WaitForWorker();
    // The engine's last report has been stored by now.
    ShowFinishNote();
    if (launch) StartInstaller();
    finishActionTaken_ = true;
    window_.EndDialog(DialogResult::Ok);
}

void DownloadDialog::StartInstaller() {
    const std::string installer = values_.downloadFolder + values_.installerName;
    const std::string refusal = trust_.RefusalFor(installer);
    if (!refusal.empty()) {
        launchRefused_ = true;
        window_.ShowBox(refusal, title_, BoxStyle::IconError);
        return;
    }
    window_.StartProcess(installer, values_.downloadFolder);
}

void DownloadDialog::WaitForWorker() {
    if (workerStarted_) window_.WaitForWorker(kWorkerWait);
}

void DownloadDialog::HandleMessage(HostMessage message) {
    switch (message.id) {
    case WM_FILE_INFO:
        OnFileInfo();
        break;
    case WM_DOWNLOAD_FINISHED:
        OnDownloadFinished();
        break;
    case WM_STATUS_UPDATE:
        OnStatusUpdate(message.wParam, std::move(message.text));
        break;
    case WM_DOWNLOAD_ERROR:
        OnDownloadError(std::move(message.text));
        break;
    default:
        break;
    }
}

void DownloadDialog::OnFileInfo() {
    fields_.m_strFileInfo = FileInfoText(values_.installerName, values_.fileSize.load());
    window_.PushFields(fields_);
}

void DownloadDialog::OnDownloadFinished() {
    if (!values_.downloadFinished.is_set())
        trust_.MarkDownloaded(values_.downloadFolder + values_.installerName, values_.sourceUrl);
    values_.downloadFinished.set();
    window_.SetButtonText(kFinishButtonText);
}

void DownloadDialog::OnStatusUpdate(int percent, std::optional<std::string> text) {
    if (text) fields_.m_strStatus = std::move(*text);
    window_.SetProgress(percent);
    window_.PushFields(fields_);
    // Reports come in the order they were made: one handled after the finish
    // message was made after the finish and holds the final figures.
    ShowFinishNote();
}

void DownloadDialog::ShowFinishNote() {
    if (finishNoteShown_ || !values_.downloadFinished.is_set()) return;
    finishNoteShown_ = true;
    const std::string note = WebSeedShareText(values_.webSeedBytes.load(), values_.downloadedBytes.load());
    if (!note.empty()) window_.ShowFinishNote(note);
}

void DownloadDialog::OnDownloadError(std::optional<std::string> text) {
    if (text) fields_.m_strStatus = std::move(*text);
    window_.PushFields(fields_);
}

}  // namespace qfdl
