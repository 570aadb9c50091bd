#pragma once
// Keeps a dialog sharp at any display scaling. The dialog manager turns the
// template's dialog units into pixels through the font's average character
// size, which does not grow in step with the DPI: at 200 % the labels would
// come out narrower than their doubled text. So this lays the dialog out as
// at 100 % (96 DPI) and scales that layout and the font by DPI / 96: when the
// window opens, and again when it moves to a monitor with another scaling
// (WM_DPICHANGED, per-monitor awareness). Nothing drifts after many moves.

#include <windows.h>

#include <optional>
#include <vector>

namespace qfdl::win32 {

// The DPI `window` is shown at: its monitor's on Windows 10 1607 and later,
// else the system's.
UINT WindowDpi(HWND window);
// A size from GetSystemMetrics (SM_CXICON, SM_CXSMICON, ...) at `dpi`.
int SystemMetricForDpi(int index, UINT dpi);

class DialogDpi {
public:
    DialogDpi() = default;
    ~DialogDpi();
    DialogDpi(const DialogDpi&) = delete;
    DialogDpi& operator=(const DialogDpi&) = delete;

    // Takes the layout of `dialog` and its controls and shows it for the
    // window's DPI; call at WM_INITDIALOG.
    void Attach(HWND dialog);
    // WM_DPICHANGED: lays the dialog out for `dpi` and moves it to the
    // system's `suggested` window rectangle.
    void OnDpiChanged(UINT dpi, const RECT& suggested);
    UINT Dpi() const { return dpi_; }

private:
    struct Control {
        HWND window;
        RECT rect;  // in the dialog's client area, at 96 DPI
    };

    // Places the controls and sets the font for `dpi`.
    void LayOut(UINT dpi);

    HWND dialog_ = nullptr;
    UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
    SIZE client_{};      // at 96 DPI
    LOGFONTW font96_{};  // the dialog's font at 96 DPI
    bool haveFont_ = false;
    HFONT font_ = nullptr;  // ours
    std::vector<Control> controls_;
};

}  // namespace qfdl::win32
