#pragma once
// A modal dialog from a resource template, with a message map: handlers are
// bound to window messages and to button commands, and every message without
// a handler gets the system's default dialog processing. Runs on the thread
// that calls Run; handlers run there too.

#include <windows.h>

#include <atomic>
#include <functional>
#include <optional>
#include <unordered_map>

namespace qfdl::win32 {

class ModalDialog {
public:
    // A handler's result is the message's result; without one the message
    // gets the default processing after all.
    using Handler = std::function<std::optional<INT_PTR>(WPARAM, LPARAM)>;

    ModalDialog(HINSTANCE instance, int templateId) : instance_(instance), templateId_(templateId) {}
    ModalDialog(const ModalDialog&) = delete;
    ModalDialog& operator=(const ModalDialog&) = delete;

    void On(UINT message, Handler handler) { messages_[message] = std::move(handler); }
    void OnClicked(int controlId, std::function<void()> handler) { clicks_[controlId] = std::move(handler); }

    // Shows the dialog and returns its end result once EndDialog was called;
    // -1 when the template could not be shown.
    INT_PTR Run(HWND owner = nullptr);
    void End(INT_PTR result);
    // The window while the dialog runs, else null; safe to read from any thread.
    HWND Window() const { return window_.load(); }

private:
    static INT_PTR CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);

    HINSTANCE instance_;
    int templateId_;
    std::unordered_map<UINT, Handler> messages_;
    std::unordered_map<int, std::function<void()>> clicks_;
    std::atomic<HWND> window_{nullptr};
};

}  // namespace qfdl::win32
