// The download dialog laid out again when its window moves to a monitor with
// another scaling: the real template 102 of qfdl.exe, moved between DPIs.

#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "host/win32/DialogDpi.h"
#include "resource.h"

namespace qfdl::win32 {
namespace {

// Handles no message itself, so the dialog manager's defaults apply and the layout changes under
// test come from DialogDpi.
INT_PTR CALLBACK PlainDialog(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

RECT ClientRectOf(HWND dialog, int control) {
    RECT r{};
    GetWindowRect(GetDlgItem(dialog, control), &r);
    // GetWindowRect answers in screen coordinates. A RECT is two POINTs in a row, hence the 2.
    // Client coordinates stay comparable after the window has moved.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

LONG FontHeightOf(HWND dialog, int control) {
    LOGFONTW font{};
    const auto handle = reinterpret_cast<HFONT>(SendDlgItemMessageW(dialog, control, WM_GETFONT, 0, 0));
    // lfHeight is negative when it gives the character height instead of the cell height, so only
    // its size counts. 0 stands for no font, which the test rules out before it doubles the value.
    return handle && GetObjectW(handle, sizeof font, &font) ? std::labs(font.lfHeight) : 0;
}

// Creates the dialog in the test process from the template inside qfdl.exe, which has to stand in
// the same folder as the test program.
class DownloadDialogDpi : public ::testing::Test {
protected:
    void SetUp() override {
        // The template contains a progress bar. Its window class has to be registered first, or
        // creating the dialog fails.
        INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
        InitCommonControlsEx(&controls);
        wchar_t self[MAX_PATH] = {};
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        const std::wstring program = std::filesystem::path(self).parent_path() / L"qfdl.exe";
        // Loaded as data, the program's resources can be read without any of its code running.
        module_ = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr);
        const HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(IDD_DOWNLOAD), RT_DIALOG);
        ASSERT_NE(found, nullptr);
        const auto* dialogTemplate = static_cast<const DLGTEMPLATE*>(LockResource(LoadResource(module_, found)));
        dialog_ = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), dialogTemplate, nullptr, PlainDialog, 0);
        ASSERT_NE(dialog_, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed assertion in SetUp, so either handle may still be
        // null.
        if (dialog_) DestroyWindow(dialog_);
        if (module_) FreeLibrary(module_);
    }

    HMODULE module_ = nullptr;
    HWND dialog_ = nullptr;
};

TEST_F(DownloadDialogDpi, DoublingTheDpiDoublesControlsAndFontAndGoingBackRestoresThem) {
    DialogDpi dpi;
    dpi.Attach(dialog_);
    // All expectations are multiples of the values measured at this DPI, so the test holds
    // whatever scaling the monitor has.
    const UINT base = dpi.Dpi();
    RECT window{};
    GetWindowRect(dialog_, &window);
    const RECT bar = ClientRectOf(dialog_, IDC_PROGRESS);
    const RECT button = ClientRectOf(dialog_, IDOK);
    const LONG font = FontHeightOf(dialog_, IDC_STATUS_TEXT);
    ASSERT_GT(font, 0);

    // The same corner with twice the width and height, as a WM_DPICHANGED message would suggest
    // it.
    const RECT suggested{window.left, window.top, window.left + 2 * (window.right - window.left),
                         window.top + 2 * (window.bottom - window.top)};
    dpi.OnDpiChanged(2 * base, suggested);
    EXPECT_EQ(dpi.Dpi(), 2 * base);
    RECT moved{};
    GetWindowRect(dialog_, &moved);
    EXPECT_TRUE(EqualRect(&moved, &suggested));
    const RECT bigBar = ClientRectOf(dialog_, IDC_PROGRESS);
    // The factor is a whole number, so the positions and sizes must double exactly, with no
    // allowance for rounding.
    EXPECT_EQ(bigBar.left, 2 * bar.left);
    EXPECT_EQ(bigBar.top, 2 * bar.top);
    EXPECT_EQ(bigBar.right - bigBar.left, 2 * (bar.right - bar.left));
    EXPECT_EQ(bigBar.bottom - bigBar.top, 2 * (bar.bottom - bar.top));
    const RECT bigButton = ClientRectOf(dialog_, IDOK);
    EXPECT_EQ(bigButton.right - bigButton.left, 2 * (button.right - button.left));
    // Every control takes the new font, the button too.
    EXPECT_EQ(FontHeightOf(dialog_, IDC_STATUS_TEXT), 2 * font);
    EXPECT_EQ(FontHeightOf(dialog_, IDOK), 2 * font);

    // Back on the first monitor: exactly the first layout, nothing drifted.
    dpi.OnDpiChanged(base, window);
    const RECT again = ClientRectOf(dialog_, IDC_PROGRESS);
    EXPECT_TRUE(EqualRect(&again, &bar));
    EXPECT_EQ(FontHeightOf(dialog_, IDC_STATUS_TEXT), font);
}

TEST(SystemMetricForDpi, IconSizesFollowTheDpi) {
    // 96 DPI is 100 % scaling. At 192 the large icon grows from 32 to 64 pixels and the small one
    // from 16 to 32.
    EXPECT_EQ(SystemMetricForDpi(SM_CXICON, 96), 32);
    EXPECT_EQ(SystemMetricForDpi(SM_CXICON, 192), 64);
    EXPECT_EQ(SystemMetricForDpi(SM_CXSMICON, 192), 32);
}

}  // namespace
}  // namespace qfdl::win32
