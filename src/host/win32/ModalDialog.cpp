/*
 * Runs a template dialog and routes its messages to bound handlers. Run passes the object itself
 * as the creation parameter, Procedure stores it in the window at WM_INITDIALOG and finds it there
 * for later messages, and Dispatch picks the handler.
 */
#include "host/win32/ModalDialog.h"

namespace qfdl::win32 {
namespace {

// Messages whose result a dialog procedure returns directly instead of
// through DWLP_MSGRESULT.
bool ReturnsDirectly(UINT message) {
    switch (message) {
    case WM_INITDIALOG:
    case WM_QUERYDRAGICON:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
        return true;
    default:
        return false;
    }
}

}  // namespace

INT_PTR ModalDialog::Run(HWND owner) {
    return DialogBoxParamW(instance_, MAKEINTRESOURCEW(templateId_), owner, Procedure, reinterpret_cast<LPARAM>(this));
}

void ModalDialog::End(INT_PTR result) {
    if (const HWND window = window_.load()) ::EndDialog(window, result);
}

INT_PTR CALLBACK ModalDialog::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<ModalDialog*>(GetWindowLongPtrW(window, DWLP_USER));
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<ModalDialog*>(lParam);
        SetWindowLongPtrW(window, DWLP_USER, lParam);
        self->window_ = window;
    }
    // Some messages, such as WM_SETFONT, come before WM_INITDIALOG, when no object is stored yet;
    // they get the default processing.
    if (!self) return FALSE;
    const INT_PTR result = self->Dispatch(message, wParam, lParam);
    if (message == WM_NCDESTROY) self->window_ = nullptr;
    return result;
}

INT_PTR ModalDialog::Dispatch(UINT message, WPARAM wParam, LPARAM lParam) {
    // Enter and Escape arrive the same way, as IDOK and IDCANCEL with a zero high word, which
    // equals BN_CLICKED.
    if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
        const auto click = clicks_.find(LOWORD(wParam));
        if (click != clicks_.end()) {
            click->second();
            return TRUE;
        }
        return FALSE;
    }
    const auto handler = messages_.find(message);
    if (handler == messages_.end()) return FALSE;
    const std::optional<INT_PTR> result = handler->second(wParam, lParam);
    if (!result) return FALSE;
    if (ReturnsDirectly(message)) return *result;
    // Set after the handler has run, because messages handled in the meantime could overwrite the
    // slot.
    SetWindowLongPtrW(window_.load(), DWLP_MSGRESULT, *result);
    return TRUE;
}

}  // namespace qfdl::win32
