/*
 * Reduces a dialog to a layout at 96 DPI and shows it from there at the DPI its window has. Attach
 * measures the controls and the font as the dialog manager made them, converts them through dialog
 * base units and stores the result. LayOut scales the stored values, and both Attach and
 * OnDpiChanged end in it, so Attach has to come first. Newer user32 functions are looked up by
 * name, with an older call or no action in their place when they are absent.
 */
#include "host/win32/DialogDpi.h"

#include <cmath>
#include <optional>

namespace qfdl::win32 {
namespace {

constexpr UINT kBaseDpi = USER_DEFAULT_SCREEN_DPI;

// Functions of Windows 10 1607 and later, looked up at run time so that the
// program still starts on Windows 7.
template <typename Function>
Function UserFunction(const char* name) {
    // Null when this Windows lacks the function, so callers test the pointer. The step through
    // void* avoids compiler warnings about casting between unrelated function types.
    const HMODULE user = GetModuleHandleW(L"user32.dll");
    return user ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user, name))) : nullptr;
}

UINT SystemDpi() {
    const HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
    if (screen) ReleaseDC(nullptr, screen);
    // Without a screen device context the display counts as unscaled.
    return dpi > 0 ? static_cast<UINT>(dpi) : kBaseDpi;
}

// The target DPI comes before the source. MulDiv rounds to the nearest whole number and keeps the
// sign: 13 from 96 to 144 DPI is 19.5 and becomes 20, and a font height of -12 becomes -18.
int Scale(LONG value, UINT to, UINT from) { return MulDiv(value, static_cast<int>(to), static_cast<int>(from)); }

// The dialog base units of `font` as the dialog manager computes them: the
// average width of the Latin letters and the character height.
std::optional<SIZE> BaseUnitsOf(const LOGFONTW& font) {
    const HFONT handle = CreateFontIndirectW(&font);
    const HDC screen = GetDC(nullptr);
    std::optional<SIZE> units;
    if (handle && screen) {
        const HGDIOBJ previous = SelectObject(screen, handle);
        static const wchar_t kLetters[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
        SIZE letters{};
        TEXTMETRICW metrics{};
        // The 52 letters divided by 26 give twice the average width, and adding 1 before halving
        // rounds it: 338 pixels give 13, then (13 + 1) / 2 = 7.
        if (GetTextExtentPoint32W(screen, kLetters, 52, &letters) && GetTextMetricsW(screen, &metrics))
            units = SIZE{(letters.cx / 26 + 1) / 2, metrics.tmHeight};
        // A font must not be deleted while a device context has it selected, so the old one goes
        // back first.
        SelectObject(screen, previous);
    }
    if (screen) ReleaseDC(nullptr, screen);
    if (handle) DeleteObject(handle);
    return units;
}

// Pixels of one set of base units in another: back to dialog units (exact,
// since a unit is at least a pixel) and out again.
LONG Convert(LONG pixels, LONG from, LONG to, int perUnit) {
    // With base widths of 12 and 7 and 4 units to each, 150 pixels are 150 * 4 / 12 = 50 units,
    // which come out as 50 * 7 / 4 = 87.5, rounded to 88. `from` must not be zero; the callers in
    // Attach see to that.
    const auto units = std::lround(static_cast<double>(pixels) * perUnit / from);
    return MulDiv(static_cast<int>(units), to, perUnit);
}

RECT WindowRectFor(HWND window, SIZE client, UINT dpi) {
    using AdjustForDpiFunction = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    // The lookup runs once and its result is kept. The client area starts at 0,0, so the returned
    // left and top are usually negative, and the caller uses just the width and height.
    static const auto adjustForDpi = UserFunction<AdjustForDpiFunction>("AdjustWindowRectExForDpi");
    RECT rect{0, 0, client.cx, client.cy};
    const auto style = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE));
    const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE));
    if (!adjustForDpi || !adjustForDpi(&rect, style, FALSE, exStyle, dpi))
        AdjustWindowRectEx(&rect, style, FALSE, exStyle);
    return rect;
}

// Windows 10 1703 and later re-lay out per-monitor dialogs and their
// controls' fonts themselves; this class does it, from the 96-DPI layout.
void TakeOverDpiChanges(HWND dialog) {
    using DialogFunction = BOOL(WINAPI*)(HWND, DIALOG_DPI_CHANGE_BEHAVIORS, DIALOG_DPI_CHANGE_BEHAVIORS);
    using ControlFunction =
        BOOL(WINAPI*)(HWND, DIALOG_CONTROL_DPI_CHANGE_BEHAVIORS, DIALOG_CONTROL_DPI_CHANGE_BEHAVIORS);
    static const auto forDialog = UserFunction<DialogFunction>("SetDialogDpiChangeBehavior");
    static const auto forControl = UserFunction<ControlFunction>("SetDialogControlDpiChangeBehavior");
    if (forDialog) forDialog(dialog, DDC_DISABLE_ALL, DDC_DISABLE_ALL);
    if (!forControl) return;
    // Passed both as mask and as values, so these two bits are set and the control's other
    // behaviours stay as they are.
    const auto both =
        static_cast<DIALOG_CONTROL_DPI_CHANGE_BEHAVIORS>(DCDC_DISABLE_FONT_UPDATE | DCDC_DISABLE_RELAYOUT);
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        forControl(child, both, both);
}

}  // namespace

UINT WindowDpi(HWND window) {
    using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = UserFunction<GetDpiForWindowFunction>("GetDpiForWindow");
    // Zero stands for a missing function, a null window or a failed call; all three lead to the
    // system's DPI.
    const UINT dpi = getDpiForWindow && window ? getDpiForWindow(window) : 0;
    return dpi ? dpi : SystemDpi();
}

int SystemMetricForDpi(int index, UINT dpi) {
    using GetSystemMetricsForDpiFunction = int(WINAPI*)(int, UINT);
    static const auto forDpi = UserFunction<GetSystemMetricsForDpiFunction>("GetSystemMetricsForDpi");
    if (forDpi) return forDpi(index, dpi);
    // The plain metric is in pixels at the system's DPI, so that is the source: an icon of 32 at
    // 96 DPI becomes 48 for 144.
    return Scale(GetSystemMetrics(index), dpi, SystemDpi());
}

DialogDpi::~DialogDpi() {
    if (font_) DeleteObject(font_);
}

void DialogDpi::Attach(HWND dialog) {
    dialog_ = dialog;
    dpi_ = WindowDpi(dialog);
    TakeOverDpiChanges(dialog);
    // The units the dialog manager used, and those of the same font at 96 DPI.
    RECT used{0, 0, 4, 8};
    // A dialog unit is a quarter of the base width and an eighth of the base height, so a
    // rectangle of 4 by 8 units maps to exactly one base unit each way.
    MapDialogRect(dialog, &used);
    const auto font = reinterpret_cast<HFONT>(SendMessageW(dialog, WM_GETFONT, 0, 0));
    // A dialog in the system font may answer with null. Then `haveFont_` stays false and LayOut
    // leaves the fonts alone.
    haveFont_ = font && GetObjectW(font, sizeof font96_, &font96_) == sizeof font96_;
    if (haveFont_) {
        font96_.lfHeight = Scale(font96_.lfHeight, kBaseDpi, dpi_);
        font96_.lfWidth = Scale(font96_.lfWidth, kBaseDpi, dpi_);
    }
    const SIZE from{used.right, used.bottom};
    std::optional<SIZE> units96;
    if (dpi_ == kBaseDpi)
        units96 = from;
    else if (haveFont_)
        units96 = BaseUnitsOf(font96_);
    // Without a font to measure, the layout stays as made, scaled by DPI only.
    const SIZE to = units96 ? *units96 : SIZE{Scale(from.cx, kBaseDpi, dpi_), Scale(from.cy, kBaseDpi, dpi_)};
    // The tests for zero keep Convert from dividing by zero if the mapping above failed; the
    // pixels are then taken unchanged.
    const auto x = [&](LONG pixels) { return from.cx > 0 ? Convert(pixels, from.cx, to.cx, 4) : pixels; };
    const auto y = [&](LONG pixels) { return from.cy > 0 ? Convert(pixels, from.cy, to.cy, 8) : pixels; };

    RECT client{};
    GetClientRect(dialog, &client);
    client_ = SIZE{x(client.right), y(client.bottom)};
    controls_.clear();
    for (HWND child = GetWindow(dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT r{};
        GetWindowRect(child, &r);
        // GetWindowRect answers in screen coordinates; taking the rectangle as two points moves
        // both corners into the dialog's client area.
        MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
        controls_.push_back({child, RECT{x(r.left), y(r.top), x(r.right), y(r.bottom)}});
    }

    // The stored client size is scaled back up before the frame is added, since the frame has its
    // own size at each DPI.
    const RECT frame =
        WindowRectFor(dialog, SIZE{Scale(client_.cx, dpi_, kBaseDpi), Scale(client_.cy, dpi_, kBaseDpi)}, dpi_);
    SetWindowPos(dialog, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    LayOut(dpi_);
}

void DialogDpi::OnDpiChanged(UINT dpi, const RECT& suggested) {
    // Before Attach there is no stored layout to show.
    if (!dialog_ || dpi == 0) return;
    dpi_ = dpi;
    SetWindowPos(dialog_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    LayOut(dpi);
}

void DialogDpi::LayOut(UINT dpi) {
    HFONT font = nullptr;
    if (haveFont_) {
        LOGFONTW scaled = font96_;
        scaled.lfHeight = Scale(font96_.lfHeight, dpi, kBaseDpi);
        scaled.lfWidth = Scale(font96_.lfWidth, dpi, kBaseDpi);
        font = CreateFontIndirectW(&scaled);
    }
    for (const Control& control : controls_) {
        const RECT& r = control.rect;
        // Edges are scaled, not widths, so controls that touch at 96 DPI still touch. At 144 DPI
        // the edges 7 and 20 become 11 and 30, a width of 19; the width 13 scaled by itself would
        // be 20 and reach one pixel into the neighbour.
        const int left = Scale(r.left, dpi, kBaseDpi);
        const int top = Scale(r.top, dpi, kBaseDpi);
        SetWindowPos(control.window, nullptr, left, top, Scale(r.right, dpi, kBaseDpi) - left,
                     Scale(r.bottom, dpi, kBaseDpi) - top, SWP_NOZORDER | SWP_NOACTIVATE);
        // FALSE holds back the repaint; the InvalidateRect at the end redraws the dialog once for
        // all the changes.
        if (font) SendMessageW(control.window, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    if (font) {
        SendMessageW(dialog_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        // The controls no longer use the previous one.
        if (font_) DeleteObject(font_);
        font_ = font;
    }
    InvalidateRect(dialog_, nullptr, TRUE);
}

}  // namespace qfdl::win32
