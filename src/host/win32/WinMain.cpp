// qfdl.exe: the download dialog for Windows.

#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "entry/download.h"
#include "host/DownloadApp.h"
#include "host/CommandLine.h"
#include "host/win32/Win32FrontEnd.h"
#include "host/win32/resource.h"
#include "platform/command_line.h"
#include "platform/win32_text.h"

namespace {

using qfdl::platform::narrow;
using qfdl::platform::widen;

// Help that was asked for also ends with 0. A bad command line or a folder that cannot be prepared
// gives 2, and any outcome of the run other than Finished gives 1.
constexpr int kExitFinished = 0;
constexpr int kExitNotFinished = 1;
constexpr int kExitUsage = 2;

// A string resource of this program; empty when it is missing.
std::string LoadText(HINSTANCE instance, UINT id) {
    // With a buffer size of 0, LoadStringW copies nothing and stores a pointer to the read-only
    // resource text in `text`. That text need not end in a NUL, so the returned length must bound
    // the view.
    const wchar_t* text = nullptr;
    const int length = LoadStringW(instance, id, reinterpret_cast<wchar_t*>(&text), 0);
    return length > 0 ? narrow(std::wstring_view(text, static_cast<std::size_t>(length))) : std::string();
}

const char kUsage[] =
    "qfdl [--source-url URL] [--infohash HEX] [--finish-when-done] [--no-launch] [FOLDER] [-- ENGINE-OPTION...]\n\n"
    "FOLDER: download into this folder without asking (created when missing).\n"
    "--source-url URL: the installer's published address instead of the built-in one.\n"
    "--infohash HEX: take only the metainfo with this info-hash instead of the built-in one.\n"
    "--finish-when-done: start the installer and close as soon as the download is verified.\n"
    "--no-launch: close without starting the installer.\n"
    "ENGINE-OPTION: engine options such as --max_upload_rate 100.";

void ShowUsage(const std::string& error) {
    const std::string text = error.empty() ? kUsage : error + "\n\n" + kUsage;
    MessageBoxW(nullptr, widen(text).c_str(), L"qfdl", error.empty() ? MB_OK : MB_OK | MB_ICONERROR);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    using namespace qfdl;
    const ParsedCommandLine parsed = ParseCommandLine(platform::program_arguments(0, nullptr));
    const CommandLineOptions& options = parsed.options;
    if (!parsed.error.empty() || options.help) {
        ShowUsage(parsed.error);
        return parsed.error.empty() ? kExitFinished : kExitUsage;
    }
    // Stays empty when no folder was named, and the front end then asks with its folder dialog. A
    // named folder is prepared here, before any window or COM exists, so a failure can simply
    // return.
    std::optional<std::string> folder;
    if (options.folder) {
        std::string error;
        folder = PrepareDownloadFolder(*options.folder, error);
        if (!folder) {
            ShowUsage(error);
            return kExitUsage;
        }
    }

    // Registers the progress bar's window class; a dialog template that uses an unregistered class
    // cannot be created.
    INITCOMMONCONTROLSEX controls{sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    // The shell's folder dialog needs COM on this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);

    HostSetup setup = HostSetup::BuiltIn(download, options.engineOptions);
    setup.sourceUrl = options.sourceUrl ? *options.sourceUrl : LoadText(instance, IDS_SOURCE_URL);
    if (options.infohash) setup.pinnedInfohash = *options.infohash;
    setup.windowTitle = LoadText(instance, IDS_WINDOW_TITLE);
    setup.launchOnFinish = !options.noLaunch;
    HostOutcome outcome;
    {
        // The inner scope destroys the window before CoUninitialize below, because its taskbar
        // member releases a COM interface in its destructor.
        win32::Win32FrontEnd window(instance, std::move(folder), options.finishWhenDone);
        outcome = DownloadApp(std::move(setup), window).Run();
    }
    // S_FALSE (COM already up on this thread) counts as success and needs its own CoUninitialize;
    // a failed start must not be balanced.
    if (SUCCEEDED(com)) CoUninitialize();
    return outcome == HostOutcome::Finished ? kExitFinished : kExitNotFinished;
}
