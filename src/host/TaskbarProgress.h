#pragma once
// The download's progress on the program's taskbar button: a bar while it
// downloads, a busy bar while the engine prepares (connecting, checking the
// data already on disk), a red bar when the engine stopped without finishing,
// and a flashing button when the download finished behind other windows.
// TaskbarProgress decides; a TaskbarButton shows it (ITaskbarList3 on Windows).

#include <optional>

#include "host/MainWindow.h"

namespace qfdl {

enum class TaskbarState { Indeterminate, Normal, Error };

class TaskbarButton {
public:
    virtual ~TaskbarButton() = default;
    virtual void SetState(TaskbarState state) = 0;
    // How much of the bar is filled, 0 to 100.
    virtual void SetProgress(int percent) = 0;
    // Whether the program's window is the one the user works in.
    virtual bool IsForeground() const = 0;
    // Flashes the button until the user brings the window forward.
    virtual void Flash() = 0;
};

class TaskbarProgress {
public:
    explicit TaskbarProgress(TaskbarButton& button) : button_(button) {}

    // The dialog is up and the engine starting: busy until the first report.
    void Start();
    // Every message the dialog receives from the engine's callbacks.
    void OnMessage(const HostMessage& message);
    // The engine's thread has ended while the dialog still runs: without a
    // finish before, the download failed.
    void OnEngineStopped();

private:
    void Show(TaskbarState state, std::optional<int> percent = std::nullopt);

    TaskbarButton& button_;
    std::optional<TaskbarState> state_;
    std::optional<int> percent_;
    bool finished_ = false;
};

}  // namespace qfdl
