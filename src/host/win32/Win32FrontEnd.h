#pragma once
// The download dialog as a Win32 window: template 102 run modally, its
// controls, message boxes, the shell's folder dialog, the worker thread and
// the installer's start. The host core decides; this only shows and waits.

#include <windows.h>

#include <deque>
#include <mutex>
#include <optional>

#include "host/FrontEnd.h"
#include "host/TaskbarProgress.h"
#include "host/win32/DialogDpi.h"
#include "host/win32/ModalDialog.h"
#include "host/win32/Win32Taskbar.h"

namespace qfdl::win32 {

class Win32FrontEnd final : public FrontEnd {
public:
    // `presetFolder`, when given, is taken instead of asking with the folder
    // dialog (unattended installs); it must be an existing absolute folder.
    // `finishWhenDone` takes the finish action as soon as the download is.
    Win32FrontEnd(HINSTANCE instance, std::optional<std::string> presetFolder, bool finishWhenDone = false);
    ~Win32FrontEnd() override;

    std::string ApplicationName() const override;
    char FolderSeparator() const override { return '\\'; }
    DialogResult RunModal(DownloadDialog& dialog) override;
    void EndDialog(DialogResult result) override;
    void SetTitle(const std::string& title) override;
    void PushFields(const DialogFields& fields) override;
    void SetButtonText(const std::string& text) override;
    void SetProgress(int percent) override;
    void ShowFinishNote(const std::string& text) override;
    void ShowBox(const std::string& text, const std::string& caption, BoxStyle style) override;
    bool AskYesNo(const std::string& text, const std::string& caption) override;
    std::string BrowseForFolder(const std::string& title) override;
    bool StartWorker(std::function<void()> body) override;
    void WaitForWorker(std::optional<std::chrono::milliseconds> limit) override;
    void StartProcess(const std::string& application, const std::string& folder) override;
    void Post(HostMessage message) override;

private:
    void BindMessages();
    std::optional<INT_PTR> OnPaint();
    std::optional<INT_PTR> OnHostMessage();
    // The window's icons in the sizes of `dpi`.
    void SetIcons(UINT dpi);

    const HINSTANCE instance_;
    std::optional<std::string> presetFolder_;
    const bool finishWhenDone_;
    HICON m_hIcon;               // the program's icon from its resources, shared by the system
    HICON bigIcon_ = nullptr;    // ours, in the size of the window's DPI
    HICON smallIcon_ = nullptr;  // ours, likewise
    ModalDialog window_;
    DialogDpi dpi_;
    Win32Taskbar taskbarButton_;
    TaskbarProgress taskbar_{taskbarButton_};
    DownloadDialog* dialog_ = nullptr;

    // Posted messages wait here; the window message only rings for the next
    // one, so nothing is lost or leaked when the window is already gone.
    std::mutex postedMutex_;
    std::deque<HostMessage> posted_;

    HANDLE m_hWorker = nullptr;
};

}  // namespace qfdl::win32
