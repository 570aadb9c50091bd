#include "host/TaskbarProgress.h"

#include <algorithm>
#include <utility>

namespace qfdl {

void TaskbarProgress::Start() { Show(TaskbarState::Indeterminate); }

void TaskbarProgress::OnMessage(const HostMessage& message) {
    switch (message.id) {
    case WM_STATUS_UPDATE:
        // The shutdown report's 0 % says nothing about the download.
        if (message.activity == EngineActivity::Stopping) return;
        if (message.activity == EngineActivity::Preparing && !finished_)
            Show(TaskbarState::Indeterminate);
        else
            Show(TaskbarState::Normal, finished_ ? 100 : std::clamp(message.wParam, 0, 100));
        return;
    case WM_DOWNLOAD_FINISHED:
        if (std::exchange(finished_, true)) return;
        Show(TaskbarState::Normal, 100);
        if (!button_.IsForeground()) button_.Flash();
        return;
    default:
        // Error reports alone are not a failure: the engine goes on after
        // most of them (a tracker that does not answer, a piece that failed
        // its check).
        return;
    }
}

void TaskbarProgress::OnEngineStopped() {
    if (finished_) return;
    // A red bar needs some length to be seen; before any progress it is full.
    Show(TaskbarState::Error, percent_.value_or(0) > 0 ? *percent_ : 100);
}

void TaskbarProgress::Show(TaskbarState state, std::optional<int> percent) {
    if (state != state_) {
        state_ = state;
        button_.SetState(state);
        // A new state shows its bar again.
        if (percent) percent_.reset();
    }
    if (percent && percent != percent_) {
        percent_ = percent;
        button_.SetProgress(*percent);
    }
}

}  // namespace qfdl
