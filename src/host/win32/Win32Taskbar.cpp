#include "host/win32/Win32Taskbar.h"

namespace qfdl::win32 {

Win32Taskbar::Win32Taskbar() : buttonCreated_(RegisterWindowMessageW(L"TaskbarButtonCreated")) {}

Win32Taskbar::~Win32Taskbar() {
    if (list_) list_->Release();
}

void Win32Taskbar::Attach(HWND window) {
    window_ = window;
    OnButtonCreated();
}

void Win32Taskbar::OnButtonCreated() {
    if (!list_) {
        ITaskbarList3* list = nullptr;
        if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                    reinterpret_cast<void**>(&list))))
            return;
        if (FAILED(list->HrInit())) {
            list->Release();
            return;
        }
        list_ = list;
    }
    Apply();
}

void Win32Taskbar::SetState(TaskbarState state) {
    state_ = state;
    Apply();
}

void Win32Taskbar::SetProgress(int percent) {
    percent_ = percent;
    Apply();
}

// The shell's own failures (no button yet, a shell without progress) are
// left alone: the button is shown again when the shell creates it.
void Win32Taskbar::Apply() {
    if (!list_ || !window_ || !state_) return;
    switch (*state_) {
    case TaskbarState::Indeterminate:
        list_->SetProgressState(window_, TBPF_INDETERMINATE);
        return;
    case TaskbarState::Normal:
    case TaskbarState::Error:
        // The value first: it would turn an indeterminate bar back to normal.
        if (percent_) list_->SetProgressValue(window_, static_cast<ULONGLONG>(*percent_), 100);
        list_->SetProgressState(window_, *state_ == TaskbarState::Error ? TBPF_ERROR : TBPF_NORMAL);
        return;
    }
}

bool Win32Taskbar::IsForeground() const {
    const HWND foreground = GetForegroundWindow();
    // A box the dialog owns counts as the dialog.
    return foreground && window_ && (foreground == window_ || GetAncestor(foreground, GA_ROOTOWNER) == window_);
}

void Win32Taskbar::Flash() {
    if (!window_) return;
    FLASHWINFO flash{};
    flash.cbSize = sizeof flash;
    flash.hwnd = window_;
    flash.dwFlags = FLASHW_TRAY | FLASHW_TIMERNOFG;
    FlashWindowEx(&flash);
}

}  // namespace qfdl::win32
