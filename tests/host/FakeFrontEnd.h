/*
 * Stands in for the window side of the download dialog in tests. Calls from the dialog are stored
 * in public records, and answers come from fields that a test sets beforehand. The worker body
 * runs on a real thread, so boxes and posted messages, which may arrive from it, sit behind a
 * mutex and are read through methods. Posted messages are only queued; a test takes them out and
 * passes them on itself.
 */
#pragma once
// A front end that records every window-bound call, answers questions from a
// script and runs the worker on a real thread.

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/DownloadDialog.h"
#include "host/FrontEnd.h"

namespace qfdl::test {

struct Box {
    std::string text;
    std::string caption;
    BoxStyle style;
};

class FakeFrontEnd : public FrontEnd {
public:
    ~FakeFrontEnd() override {
        // A joinable std::thread must not be destroyed, and the worker may still use the mutex and
        // queues, so it has to end before the members go.
        if (worker.joinable()) worker.join();
    }

    std::string ApplicationName() const override { return "qfdl-test"; }
    char FolderSeparator() const override { return '/'; }

    DialogResult RunModal(DownloadDialog& dialog) override {
        dialog.OnInitDialog();
        // Skipped when OnInitDialog has already ended the dialog. There is no message loop: the
        // call returns right after the script, with Cancel if nobody called EndDialog.
        if (!ended && afterInit) afterInit(dialog);
        return result;
    }
    void EndDialog(DialogResult r) override {
        ended = true;
        result = r;
    }

    void SetTitle(const std::string& text) override { title = text; }
    void PushFields(const DialogFields& fields) override { pushed.push_back(fields); }
    void SetButtonText(const std::string& text) override { buttonText = text; }
    void SetProgress(int percent) override { progress.push_back(percent); }
    void ShowFinishNote(const std::string& text) override { finishNotes.push_back(text); }

    void ShowBox(const std::string& text, const std::string& caption, BoxStyle style) override {
        std::lock_guard lock(mutex);
        boxes.push_back({text, caption, style});
    }
    bool AskYesNo(const std::string& text, const std::string& caption) override {
        // Box needs a style, so Ok is only a filler here. Without a scripted answer the reply is
        // no.
        questions.push_back({text, caption, BoxStyle::Ok});
        return answer ? answer() : false;
    }
    std::string BrowseForFolder(const std::string& title) override {
        folderTitle = title;
        return folder;
    }

    bool StartWorker(std::function<void()> body) override {
        if (!canStartWorker) return false;
        // An earlier worker must have been joined by now, since assigning over a joinable thread
        // terminates the program.
        worker = std::thread(std::move(body));
        return true;
    }
    void WaitForWorker(std::optional<std::chrono::milliseconds> limit) override {
        // The limit is recorded but not applied: the join below waits as long as the worker takes.
        waits.push_back(limit);
        // The fake engines used with a bounded wait return on their own.
        if (worker.joinable()) worker.join();
    }
    void StartProcess(const std::string& application, const std::string& directory) override {
        started.push_back(application + "|" + directory);
    }

    void Post(HostMessage message) override {
        std::lock_guard lock(mutex);
        posted.push_back(std::move(message));
    }
    std::vector<HostMessage> TakePosted() {
        std::lock_guard lock(mutex);
        std::vector<HostMessage> out(std::make_move_iterator(posted.begin()), std::make_move_iterator(posted.end()));
        // Moving the elements out leaves emptied messages in the queue; clearing them makes the
        // next call return only what was posted since.
        posted.clear();
        return out;
    }
    std::vector<Box> Boxes() {
        std::lock_guard lock(mutex);
        // Returns a copy made under the lock, so a test can walk through it while the worker adds
        // boxes.
        return boxes;
    }

    // Script and settings.
    std::string folder = "/games";
    bool canStartWorker = true;
    std::function<bool()> answer;
    std::function<void(DownloadDialog&)> afterInit;

    // Record.
    std::string title;
    std::string folderTitle;
    std::string buttonText;
    std::vector<DialogFields> pushed;
    std::vector<int> progress;
    std::vector<std::string> finishNotes;
    std::vector<Box> questions;
    std::vector<std::optional<std::chrono::milliseconds>> waits;
    std::vector<std::string> started;
    bool ended = false;
    DialogResult result = DialogResult::Cancel;
    std::thread worker;

private:
    std::mutex mutex;
    std::deque<HostMessage> posted;
    std::vector<Box> boxes;
};

}  // namespace qfdl::test
