// qfdl.exe: the download dialog for Windows.

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shellapi.h>

#include <exception>

#include "entry/download.h"
#include "entry/option_text.h"
#include "host/DownloadApp.h"
#include "host/win32/CommandLine.h"
#include "host/win32/Win32FrontEnd.h"
#include "host/win32/resource.h"
#include "platform/file_io.h"
#include "platform/win32_text.h"

namespace {

using qfdl::platform::narrow;
using qfdl::platform::widen;

constexpr int kExitFinished = 0;
constexpr int kExitNotFinished = 1;
constexpr int kExitUsage = 2;

// A string resource of this program; empty when it is missing.
std::string LoadText(HINSTANCE instance, UINT id)
{
    const wchar_t* text = nullptr;
    const int length = LoadStringW(instance, id, reinterpret_cast<wchar_t*>(&text), 0);
    return length > 0 ? narrow(std::wstring_view(text, static_cast<std::size_t>(length))) : std::string();
}

std::vector<std::string> Arguments()
{
    int count = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; argv && i < count; ++i)
        args.push_back(narrow(argv[i]));
    LocalFree(argv);
    return args;
}

// The folder made absolute and created when missing; empty after a failure,
// which `error` then describes.
std::string PrepareFolder(const std::string& folder, std::string& error)
{
    const std::wstring given = widen(folder);
    const DWORD needed = GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    std::wstring full(needed, L'\0');
    const DWORD length = needed ? GetFullPathNameW(given.c_str(), needed, full.data(), nullptr) : 0;
    if (length == 0 || length >= needed) {
        error = "cannot use the folder " + folder;
        return {};
    }
    full.resize(length);
    const std::string path = narrow(full);
    try {
        qfdl::platform::make_dirs(path);
    } catch (const std::exception& e) {
        error = std::string("cannot create the folder ") + e.what();
        return {};
    }
    return path;
}

void ShowUsageError(const std::string& error)
{
    MessageBoxW(nullptr, widen(error + "\n\n" + qfdl::win32::kGuiUsage).c_str(), L"qfdl", MB_OK | MB_ICONERROR);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int)
{
    using namespace qfdl;
    const win32::ParsedGuiCommandLine parsed = win32::ParseGuiCommandLine(Arguments());
    if (!parsed.error.empty()) {
        ShowUsageError(parsed.error);
        return kExitUsage;
    }
    std::optional<std::string> folder;
    if (parsed.options.folder) {
        std::string error;
        folder = PrepareFolder(*parsed.options.folder, error);
        if (folder->empty()) {
            ShowUsageError(error);
            return kExitUsage;
        }
    }

    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    // The shell's folder dialog needs COM on this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    HostSetup setup = HostSetup::BuiltIn(download);
    setup.sourceUrl = parsed.options.sourceUrl ? *parsed.options.sourceUrl : LoadText(instance, IDS_SOURCE_URL);
    setup.windowTitle = LoadText(instance, IDS_WINDOW_TITLE);
    if (!parsed.options.engineOptions.empty())
        setup.optionText = encode_args(parsed.options.engineOptions);
    HostOutcome outcome;
    {
        win32::Win32FrontEnd window(instance, std::move(folder));
        outcome = DownloadApp(std::move(setup), window).Run();
    }
    if (SUCCEEDED(com))
        CoUninitialize();
    return outcome == HostOutcome::Finished ? kExitFinished : kExitNotFinished;
}
