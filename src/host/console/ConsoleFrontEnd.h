#pragma once
// The dialog in a terminal: boxes and questions as text, the folder from the
// command line or a prompt, a live status line, and Enter / Ctrl-C as the
// dialog's one button. Input sources and the worker feed one event queue that
// the dialog thread drains.

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

#include "engine/common/flag.h"
#include "platform/terminal_input.h"
#include "host/DownloadDialog.h"
#include "host/FrontEnd.h"

namespace qfdl {

struct ConsoleEvent {
    enum class Kind {
        Message,      // posted by the callbacks
        Line,         // a line typed by the user
        Interrupt,    // Ctrl-C
        Terminate,    // a request to end at once, without the question
        InputClosed,  // no more lines will come
        WorkerEnded,
        Click,  // the button, pressed by the program itself
    };
    Kind kind;
    HostMessage message;
    std::string line;
};

struct ConsoleSettings {
    std::string applicationName = "qfdl-cli";
    // Used instead of a prompt; must already have passed PrepareDownloadFolder.
    std::optional<std::string> folder;
    bool finishWhenDone = false;
    bool launchOnFinish = true;
    // Redraw the status line in place (a terminal) instead of printing lines.
    bool liveStatus = false;
};

class ConsoleFrontEnd final : public FrontEnd {
public:
    using ProcessStarter = std::function<void(const std::string& application, const std::string& folder)>;

    ConsoleFrontEnd(std::ostream& out, std::ostream& err, ConsoleSettings settings, ProcessStarter startProcess);
    ~ConsoleFrontEnd() override;

    // Safe from any thread and from no thread in particular.
    void Deliver(ConsoleEvent event);
    // What the terminal reports: typed lines, Ctrl-C, the end of the input.
    void DeliverTyped(platform::TerminalEvent event);
    // Called once the dialog has ended, before the engine is waited for.
    void OnDialogEnded(std::function<void()> callback) { dialogEnded_ = std::move(callback); }
    // The status line the dialog showed last.
    std::string LastStatus() const { return fields_.m_strStatus; }

    std::string ApplicationName() const override { return settings_.applicationName; }
    char FolderSeparator() const override { return static_cast<char>(std::filesystem::path::preferred_separator); }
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
    // The first queued event `wanted` accepts; the others stay queued.
    ConsoleEvent Next(const std::function<bool(ConsoleEvent::Kind)>& wanted);
    void HandleMessage(HostMessage message);
    void Print(const std::string& text);
    void EndStatusLine();
    void HoldStatus(bool hold);
    void DrawStatus();
    std::string StatusLine() const;

    std::ostream& out_;
    std::ostream& err_;
    const ConsoleSettings settings_;
    const ProcessStarter startProcess_;
    std::function<void()> dialogEnded_;

    std::mutex queueMutex_;
    std::condition_variable queueChanged_;
    std::deque<ConsoleEvent> queue_;

    // Dialog-thread state.
    DownloadDialog* dialog_ = nullptr;
    bool ended_ = false;
    DialogResult result_ = DialogResult::Cancel;
    bool finished_ = false;
    DialogFields fields_;
    std::string shownFileInfo_;
    std::string shownFolder_;
    int progress_ = 0;

    // Output comes from both threads (the worker shows boxes).
    std::mutex outputMutex_;
    std::string shownStatus_;
    bool statusDrawn_ = false;
    bool holdStatus_ = false;  // while a question waits on the status line

    std::thread worker_;
    Flag workerEnded_;
};

}  // namespace qfdl
