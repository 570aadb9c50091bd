#pragma once
// The window-bound calls of the host: everything that needs a screen, a
// thread handle or a process. Each front end implements it for its platform
// (the console now, a Win32 dialog later); the host core decides when.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "host/MainWindow.h"

namespace qfdl {

class DownloadDialog;

enum class BoxStyle { Ok, IconError };
enum class DialogResult { Ok, Cancel };

// The dialog's three text fields, shown together whenever they are pushed.
struct DialogFields {
    std::string m_strFileInfo;
    std::string m_strStatus;
    std::string m_strFolder;
};

class FrontEnd : public MessageTarget {
public:
    // The program file's name without its extension, the caption of some boxes.
    virtual std::string ApplicationName() const = 0;
    // Separator that ends a download folder ("\\" on Windows).
    virtual char FolderSeparator() const = 0;

    // Runs the dialog until EndDialog: calls its OnInitDialog, then hands it
    // posted messages and button clicks on this thread.
    virtual DialogResult RunModal(DownloadDialog& dialog) = 0;
    virtual void EndDialog(DialogResult result) = 0;

    virtual void SetTitle(const std::string& title) = 0;
    virtual void PushFields(const DialogFields& fields) = 0;
    virtual void SetButtonText(const std::string& text) = 0;
    virtual void SetProgress(int percent) = 0;
    // A remark on the finished download, for a front end with room for one.
    virtual void ShowFinishNote(const std::string& text) = 0;

    // A box owned by the dialog; blocks its caller until closed. The worker
    // thread calls it too.
    virtual void ShowBox(const std::string& text, const std::string& caption, BoxStyle style) = 0;
    // A yes/no question owned by the dialog. Messages posted while it is open
    // still reach the dialog; button clicks wait until it has been answered.
    virtual bool AskYesNo(const std::string& text, const std::string& caption) = 0;
    // The folder the user picks, or empty when the choice was cancelled.
    virtual std::string BrowseForFolder(const std::string& title) = 0;

    // Starts the worker thread at once; false when it cannot be created.
    virtual bool StartWorker(std::function<void()> body) = 0;
    // Waits for the worker to end, at most `limit` (without one, for as long
    // as it takes). Messages are not handled meanwhile.
    virtual void WaitForWorker(std::optional<std::chrono::milliseconds> limit) = 0;
    // Starts `application` with `folder` as its working directory and no
    // arguments. Failures are the front end's to report, if at all.
    virtual void StartProcess(const std::string& application, const std::string& folder) = 0;
};

}  // namespace qfdl
