/*
 * Runs the download dialog in a terminal: typed input, posted messages and the worker's end become
 * events in one queue, filled through Deliver. RunModal takes them out with Next and passes them
 * to the dialog, which shows its state through PushFields, SetProgress and the other output
 * methods. A question asked meanwhile reads the same queue with a narrower filter, so the events
 * it does not want stay queued. Printed text and the status line share the terminal under
 * outputMutex_, and holdStatus_ keeps the status line away while a question is open.
 */
#include "host/console/ConsoleFrontEnd.h"

#include "host/CommandLine.h"

#include <algorithm>

namespace qfdl {
namespace {

constexpr int kBarWidth = 20;
// Clears the terminal line the cursor is on.
constexpr char kClearLine[] = "\r\033[K";

bool IsYes(const std::string& answer) { return answer == "y" || answer == "Y" || answer == "yes" || answer == "是"; }

// An empty line counts as no, as the capital N in the prompt says. The comparison is exact, so
// "Yes" is neither yes nor no and the question is put again.
bool IsNo(const std::string& answer) {
    return answer.empty() || answer == "n" || answer == "N" || answer == "no" || answer == "否";
}

}  // namespace

ConsoleFrontEnd::ConsoleFrontEnd(std::ostream& out, std::ostream& err, ConsoleSettings settings,
                                 ProcessStarter startProcess)
    : out_(out), err_(err), settings_(std::move(settings)), startProcess_(std::move(startProcess)) {}

ConsoleFrontEnd::~ConsoleFrontEnd() {
    // Destroying a std::thread that is still joinable ends the program, and the worker uses this
    // object's queue until its last step.
    if (worker_.joinable()) worker_.join();
}

void ConsoleFrontEnd::Deliver(ConsoleEvent event) {
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(std::move(event));
    }
    queueChanged_.notify_one();
}

void ConsoleFrontEnd::DeliverTyped(platform::TerminalEvent event) {
    using Typed = platform::TerminalEvent::Kind;
    using Kind = ConsoleEvent::Kind;
    switch (event.kind) {
    case Typed::Line:
        Deliver({Kind::Line, {}, std::move(event.line)});
        return;
    case Typed::Interrupt:
        Deliver({Kind::Interrupt, {}, {}});
        return;
    case Typed::Terminate:
        Deliver({Kind::Terminate, {}, {}});
        return;
    case Typed::InputClosed:
        Deliver({Kind::InputClosed, {}, {}});
        return;
    }
}

void ConsoleFrontEnd::Post(HostMessage message) { Deliver({ConsoleEvent::Kind::Message, std::move(message), {}}); }

// Takes the oldest event of a wanted kind and leaves the others in their order for a later call.
// Each wake-up scans the queue from the start, so a wake-up without a matching event only leads to
// another wait.
ConsoleEvent ConsoleFrontEnd::Next(const std::function<bool(ConsoleEvent::Kind)>& wanted) {
    std::unique_lock lock(queueMutex_);
    for (;;) {
        for (auto it = queue_.begin(); it != queue_.end(); ++it) {
            if (wanted(it->kind)) {
                ConsoleEvent event = std::move(*it);
                queue_.erase(it);
                return event;
            }
        }
        queueChanged_.wait(lock);
    }
}

DialogResult ConsoleFrontEnd::RunModal(DownloadDialog& dialog) {
    using Kind = ConsoleEvent::Kind;
    dialog_ = &dialog;
    dialog.OnInitDialog();
    // EndDialog only sets ended_, so the handler that called it runs to its end before the loop
    // stops; events still queued then are not handled here.
    while (!ended_) {
        ConsoleEvent event = Next([](Kind) { return true; });
        switch (event.kind) {
        case Kind::Message:
            HandleMessage(std::move(event.message));
            break;
        case Kind::Line:
        case Kind::Click:
            dialog.OnActionButton();
            break;
        case Kind::Interrupt:
            // Before the finish Ctrl-C is the cancel button; after it, it
            // leaves without starting the installer, as Escape does.
            if (finished_)
                EndDialog(DialogResult::Cancel);
            else
                dialog.OnActionButton();
            break;
        case Kind::Terminate:
            EndDialog(DialogResult::Cancel);
            break;
        case Kind::WorkerEnded:
            // A dialog would wait for its button; a terminal program whose
            // engine has stopped short of the finish has nothing left to do.
            if (!finished_) EndDialog(DialogResult::Cancel);
            break;
        case Kind::InputClosed:
            break;
        }
    }
    dialog_ = nullptr;
    EndStatusLine();
    if (dialogEnded_) dialogEnded_();
    return result_;
}

void ConsoleFrontEnd::HandleMessage(HostMessage message) {
    // Read before the message is moved away in the next call.
    const bool finishMessage = message.id == WM_DOWNLOAD_FINISHED;
    dialog_->HandleMessage(std::move(message));
    // The click is queued instead of calling the dialog directly: if the finish arrives while
    // AskYesNo is waiting, the click stays in the queue until the question is answered.
    if (finishMessage && settings_.finishWhenDone) Deliver({ConsoleEvent::Kind::Click, {}, {}});
}

void ConsoleFrontEnd::EndDialog(DialogResult result) {
    ended_ = true;
    result_ = result;
}

void ConsoleFrontEnd::SetTitle(const std::string& title) { Print(title + "\n"); }

void ConsoleFrontEnd::PushFields(const DialogFields& fields) {
    // Kept even while the status is held, so AskYesNo can push the latest fields again afterwards.
    // The lock below ends with its block because Print and DrawStatus take the same mutex
    // themselves.
    fields_ = fields;
    {
        std::lock_guard lock(outputMutex_);
        if (holdStatus_) return;
    }
    if (!fields_.m_strFileInfo.empty() && fields_.m_strFileInfo != shownFileInfo_) {
        shownFileInfo_ = fields_.m_strFileInfo;
        Print("文件信息：" + shownFileInfo_ + "\n");
    }
    if (!fields_.m_strFolder.empty() && fields_.m_strFolder != shownFolder_) {
        shownFolder_ = fields_.m_strFolder;
        Print("下载目录：" + shownFolder_ + "\n");
    }
    DrawStatus();
}

void ConsoleFrontEnd::SetButtonText(const std::string& text) {
    // The new button text is taken as the sign of the finish. From here on Ctrl-C ends the dialog
    // without asking it, and the worker's end no longer closes it.
    finished_ = true;
    if (!settings_.finishWhenDone) {
        Print("[" + text + "] " +
              (settings_.launchOnFinish ? "Enter starts the installer; Ctrl-C ends without it.\n" : "Enter ends.\n"));
    }
}

void ConsoleFrontEnd::SetProgress(int percent) { progress_ = percent; }

void ConsoleFrontEnd::ShowFinishNote(const std::string& text) { Print(text + "\n"); }

std::string ConsoleFrontEnd::StatusLine() const {
    // Whole cells only, rounded down: 37 percent gives 37 * 20 / 100 = 7 marks and 13 dots, and
    // the bar is full only at 100.
    const int filled = std::clamp(progress_, 0, 100) * kBarWidth / 100;
    return "[" + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] " + fields_.m_strStatus;
}

void ConsoleFrontEnd::DrawStatus() {
    if (fields_.m_strStatus.empty()) return;
    const std::string line = StatusLine();
    std::lock_guard lock(outputMutex_);
    if (holdStatus_) return;
    // A live status overwrites its own line. Otherwise each status takes a new line, and one equal
    // to the last shown is left out so that repeated pushes do not fill the output.
    if (settings_.liveStatus) {
        out_ << kClearLine << line << std::flush;
        statusDrawn_ = true;
    } else if (line != shownStatus_) {
        out_ << line << '\n' << std::flush;
    }
    shownStatus_ = line;
}

// Printed above the live status line, which is drawn again below it unless a
// question is waiting for its answer on that line.
void ConsoleFrontEnd::Print(const std::string& text) {
    std::lock_guard lock(outputMutex_);
    if (statusDrawn_) out_ << kClearLine;
    out_ << text;
    // While a question is held the line is not redrawn and statusDrawn_ becomes false, so later
    // prints do not clear the line on which the question stands.
    if (statusDrawn_ && !holdStatus_)
        out_ << shownStatus_;
    else
        statusDrawn_ = false;
    out_ << std::flush;
}

void ConsoleFrontEnd::HoldStatus(bool hold) {
    std::lock_guard lock(outputMutex_);
    holdStatus_ = hold;
}

void ConsoleFrontEnd::ShowBox(const std::string& text, const std::string& caption, BoxStyle style) {
    Print((style == BoxStyle::IconError ? "[!] " : "") + ("[" + caption + "]\n") + text + "\n\n");
}

bool ConsoleFrontEnd::AskYesNo(const std::string& text, const std::string& caption) {
    using Kind = ConsoleEvent::Kind;
    // Held before the question is printed, or Print would draw the status line again right behind
    // it.
    HoldStatus(true);
    Print("\n[" + caption + "]\n" + text + "(y/N) ");
    bool yes = false;
    for (bool answered = false; !answered;) {
        // Clicks and the worker's end wait until the question is answered.
        ConsoleEvent event = Next([](Kind kind) { return kind != Kind::Click && kind != Kind::WorkerEnded; });
        switch (event.kind) {
        case Kind::Message:
            // Engine messages are still handled while the question is open; the fields they change
            // are stored and shown once it is answered.
            HandleMessage(std::move(event.message));
            break;
        case Kind::Line:
            if (IsYes(event.line) || IsNo(event.line)) {
                yes = IsYes(event.line);
                answered = true;
            } else {
                Print("(y/N) ");
            }
            break;
        case Kind::Interrupt:
        case Kind::Terminate:
            // Ctrl-C or a request to terminate during a question counts as yes, whereas the end of
            // input leaves the answer at no.
            yes = true;
            answered = true;
            break;
        case Kind::InputClosed:
            answered = true;
            break;
        case Kind::Click:
        case Kind::WorkerEnded:
            break;
        }
    }
    Print("\n");
    // Released before the push, since PushFields returns early while the status is held.
    HoldStatus(false);
    PushFields(fields_);
    return yes;
}

std::string ConsoleFrontEnd::BrowseForFolder(const std::string& title) {
    using Kind = ConsoleEvent::Kind;
    // A folder given in the settings is returned as it is, without a question.
    if (settings_.folder) return *settings_.folder;
    HoldStatus(true);
    std::string folder;
    for (bool answered = false; !answered;) {
        Print(title + ": ");
        const ConsoleEvent event = Next([](Kind kind) {
            return kind == Kind::Line || kind == Kind::Interrupt || kind == Kind::Terminate ||
                   kind == Kind::InputClosed;
        });
        // Anything but a non-empty line ends the question with an empty folder. A typed folder
        // that cannot be prepared prints its error, and the loop asks again.
        answered = event.kind != Kind::Line || event.line.empty();
        if (event.kind != Kind::Line) Print("\n");
        std::string error;
        if (!answered) {
            if (std::optional<std::string> prepared = PrepareDownloadFolder(event.line, error)) {
                folder = *prepared;
                answered = true;
            } else {
                Print(error + "\n");
            }
        }
    }
    HoldStatus(false);
    return folder;
}

bool ConsoleFrontEnd::StartWorker(std::function<void()> body) {
    try {
        worker_ = std::thread([this, body = std::move(body)] {
            body();
            // Set before the event is delivered, so a WaitForWorker with a limit may return to its
            // join while Deliver is still running; the join covers that rest.
            workerEnded_.set();
            Deliver({ConsoleEvent::Kind::WorkerEnded, {}, {}});
        });
    } catch (const std::system_error&) {
        // No thread was created, so the body does not run and no WorkerEnded event will come.
        return false;
    }
    return true;
}

void ConsoleFrontEnd::WaitForWorker(std::optional<std::chrono::milliseconds> limit) {
    if (!worker_.joinable()) return;
    // The limit is converted to seconds, 1500 ms becoming 1.5. When it passes first, the worker
    // stays unjoined and the destructor waits for it without a limit.
    if (limit && !workerEnded_.wait(std::chrono::duration<double>(*limit).count())) return;
    worker_.join();
}

// Ends the live status line so that what follows (the installer's own output,
// the program's last words) starts on a line of its own.
void ConsoleFrontEnd::EndStatusLine() {
    std::lock_guard lock(outputMutex_);
    if (statusDrawn_) out_ << '\n' << std::flush;
    statusDrawn_ = false;
}

void ConsoleFrontEnd::StartProcess(const std::string& application, const std::string& folder) {
    EndStatusLine();
    startProcess_(application, folder);
}

}  // namespace qfdl
