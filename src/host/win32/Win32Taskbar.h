#pragma once
// The program's taskbar button through the shell's ITaskbarList3 (Windows 7
// and later). Where the shell offers no such interface (older systems, Wine),
// every call does nothing and the dialog works as before.

#include <windows.h>
#include <shobjidl.h>

#include <optional>

#include "host/TaskbarProgress.h"

namespace qfdl::win32 {

class Win32Taskbar final : public TaskbarButton {
public:
    Win32Taskbar();
    ~Win32Taskbar() override;
    Win32Taskbar(const Win32Taskbar&) = delete;
    Win32Taskbar& operator=(const Win32Taskbar&) = delete;

    // The window whose button shows the progress; COM must be up on its thread.
    void Attach(HWND window);
    // The message the shell sends when it has (re)created the button.
    UINT ButtonCreatedMessage() const { return buttonCreated_; }
    // Shows the current state on the new button.
    void OnButtonCreated();

    void SetState(TaskbarState state) override;
    void SetProgress(int percent) override;
    bool IsForeground() const override;
    void Flash() override;

private:
    void Apply();

    const UINT buttonCreated_;
    HWND window_ = nullptr;
    ITaskbarList3* list_ = nullptr;
    std::optional<TaskbarState> state_;
    std::optional<int> percent_;
};

}  // namespace qfdl::win32
