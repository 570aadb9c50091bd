/*
 * Shows the download dialog as a Windows dialog and carries worker messages to the dialog's
 * thread. RunModal lends the DownloadDialog to the handlers that BindMessages set up, and they
 * forward the window's opening, button clicks and host messages to it. Post puts a message's
 * contents in `posted_`, guarded by a mutex, and sends a bare window message as the signal to
 * fetch them. StartWorker runs the engine on its own thread, whose end is announced by one more
 * window message.
 */
#include "host/win32/Win32FrontEnd.h"

#include <commctrl.h>
#include <shlobj.h>

#include <memory>
#include <utility>

#include "host/DownloadDialog.h"
#include "host/win32/resource.h"
#include "platform/program_start.h"
#include "platform/win32_text.h"

namespace qfdl::win32 {

using platform::narrow;
using platform::widen;

namespace {

// Posted by the worker thread as its last act.
constexpr UINT WM_WORKER_ENDED = WM_APP + 1;

// Null is allowed: the first SetIcons call has no earlier icons to replace, and loading can fail.
void DestroyIconOf(HICON icon) {
    if (icon) DestroyIcon(icon);
}

}  // namespace

Win32FrontEnd::Win32FrontEnd(HINSTANCE instance, std::optional<std::string> presetFolder, bool finishWhenDone)
    : instance_(instance),
      presetFolder_(std::move(presetFolder)),
      finishWhenDone_(finishWhenDone),
      m_hIcon(LoadIconW(instance, MAKEINTRESOURCEW(IDI_MAIN))),
      window_(instance, IDD_DOWNLOAD) {
    // The handlers capture `this` and have to be in place before Run creates the window, which
    // sends WM_INITDIALOG straight away.
    BindMessages();
}

Win32FrontEnd::~Win32FrontEnd() {
    // Closing the handle does not end or wait for the thread; WaitForWorker does the waiting.
    // `m_hIcon` is not destroyed below because LoadIconW returns a shared icon.
    if (m_hWorker) CloseHandle(m_hWorker);
    DestroyIconOf(bigIcon_);
    DestroyIconOf(smallIcon_);
}

void Win32FrontEnd::SetIcons(UINT dpi) {
    // Loaded without LR_SHARED, these icons belong to this object and need DestroyIcon.
    const auto load = [this, dpi](int width, int height) {
        return static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(IDI_MAIN), IMAGE_ICON,
                                             SystemMetricForDpi(width, dpi), SystemMetricForDpi(height, dpi),
                                             LR_DEFAULTCOLOR));
    };
    const HICON big = load(SM_CXICON, SM_CYICON);
    const HICON small = load(SM_CXSMICON, SM_CYSMICON);
    const HWND window = window_.Window();
    // If loading at this size failed, the shared icon stands in, while null is kept as the owned
    // one, so the shared icon is not destroyed later.
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big ? big : m_hIcon));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small ? small : m_hIcon));
    // The window no longer shows the previous ones.
    DestroyIconOf(std::exchange(bigIcon_, big));
    DestroyIconOf(std::exchange(smallIcon_, small));
}

void Win32FrontEnd::BindMessages() {
    window_.On(WM_INITDIALOG, [this](WPARAM, LPARAM) -> std::optional<INT_PTR> {
        // Attach comes first because SetIcons needs the DPI it finds. The dialog's own
        // OnInitDialog comes last, when the layout, icons and taskbar parts have been set up.
        dpi_.Attach(window_.Window());
        SetIcons(dpi_.Dpi());
        taskbarButton_.Attach(window_.Window());
        taskbar_.Start();
        dialog_->OnInitDialog();
        return TRUE;  // focus left to the system
    });
    // Moved to a monitor with another scaling.
    window_.On(WM_DPICHANGED, [this](WPARAM wParam, LPARAM lParam) -> std::optional<INT_PTR> {
        // The low word holds the new DPI and lParam points to the suggested window rectangle. The
        // icons follow, as they read the DPI stored by this call.
        dpi_.OnDpiChanged(LOWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
        SetIcons(dpi_.Dpi());
        return 0;
    });
    // This message's number is known only at run time; zero means there is none to bind.
    if (const UINT created = taskbarButton_.ButtonCreatedMessage())
        window_.On(created, [this](WPARAM, LPARAM) -> std::optional<INT_PTR> {
            taskbarButton_.OnButtonCreated();
            return 0;
        });
    // Posted messages keep their order, so this one arrives after those the worker posted before
    // its end.
    window_.On(WM_WORKER_ENDED, [this](WPARAM, LPARAM) -> std::optional<INT_PTR> {
        taskbar_.OnEngineStopped();
        return 0;
    });
    window_.On(WM_PAINT, [this](WPARAM, LPARAM) { return OnPaint(); });
    window_.On(WM_QUERYDRAGICON,
               [this](WPARAM, LPARAM) -> std::optional<INT_PTR> { return reinterpret_cast<INT_PTR>(m_hIcon); });
    // The parameters are ignored here because the contents wait in `posted_`.
    for (const UINT message : {WM_FILE_INFO, WM_DOWNLOAD_FINISHED, WM_STATUS_UPDATE, WM_DOWNLOAD_ERROR})
        window_.On(message, [this](WPARAM, LPARAM) { return OnHostMessage(); });
    window_.OnClicked(IDOK, [this] { dialog_->OnActionButton(); });
    // Escape (and Alt+F4) end the dialog at once, without the question.
    window_.OnClicked(IDCANCEL, [this] { window_.End(IDCANCEL); });
}

std::optional<INT_PTR> Win32FrontEnd::OnPaint() {
    const HWND window = window_.Window();
    // Only a minimized window is painted here; otherwise the empty result leaves painting to the
    // system.
    if (!IsIconic(window)) return std::nullopt;
    PAINTSTRUCT paint{};
    const HDC dc = BeginPaint(window, &paint);
    SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client{};
    GetClientRect(window, &client);
    // Centres the icon, rounding up: a client width of 37 and an icon of 32 give (37 - 32 + 1) / 2
    // = 3.
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, m_hIcon);
    EndPaint(window, &paint);
    return 0;
}

std::optional<INT_PTR> Win32FrontEnd::OnHostMessage() {
    std::optional<HostMessage> next;
    {
        // The lock covers just the removal. Handling a message may take long or open a box, and
        // other threads must be able to post meanwhile.
        std::lock_guard lock(postedMutex_);
        if (!posted_.empty()) {
            next = std::move(posted_.front());
            posted_.pop_front();
        }
    }
    if (!next || !dialog_) return 1;
    // Noted now because the message is moved away two lines below.
    const bool finished = next->id == WM_DOWNLOAD_FINISHED;
    taskbar_.OnMessage(*next);
    dialog_->HandleMessage(std::move(*next));
    // With `finishWhenDone_` the button is pressed for the user, after the dialog has dealt with
    // the finish.
    if (finished && finishWhenDone_) dialog_->OnActionButton();
    return 1;
}

void Win32FrontEnd::Post(HostMessage message) {
    // Held across both the queue and PostMessageW, so that contents and signals have the same
    // order and each signal finds its own entry at the front. PostMessageW does not wait for the
    // handler, so this cannot block on it.
    std::lock_guard lock(postedMutex_);
    const HWND window = window_.Window();
    // Without a window nobody would fetch the message, so it is dropped.
    if (!window) return;
    const UINT id = message.id;
    const auto percent = static_cast<WPARAM>(message.wParam);
    posted_.push_back(std::move(message));
    // No signal will come for this entry, so it is taken out again; under the lock it is still the
    // last one.
    if (!PostMessageW(window, id, percent, 0)) posted_.pop_back();
}

std::string Win32FrontEnd::ApplicationName() const {
    // The program may lie deeper than MAX_PATH allows.
    std::wstring path(MAX_PATH, L'\0');
    DWORD length = 0;
    // A result equal to the buffer size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and so on. A failure returns 0, which ends the loop with an empty name.
    while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) == path.size())
        path.resize(path.size() * 2);
    std::wstring_view name(path.data(), length);
    if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring_view::npos) name.remove_prefix(slash + 1);
    // Cuts at the last dot only: "qfdl.setup.exe" becomes "qfdl.setup".
    if (const auto dot = name.rfind(L'.'); dot != std::wstring_view::npos) name = name.substr(0, dot);
    return narrow(name);
}

DialogResult Win32FrontEnd::RunModal(DownloadDialog& dialog) {
    dialog_ = &dialog;
    const INT_PTR result = window_.Run();
    // The pointer is valid for the modal run alone; OnHostMessage tests it for null.
    dialog_ = nullptr;
    // A template that could not be shown returns -1 and so counts as Cancel.
    return result == IDOK ? DialogResult::Ok : DialogResult::Cancel;
}

void Win32FrontEnd::EndDialog(DialogResult result) { window_.End(result == DialogResult::Ok ? IDOK : IDCANCEL); }

void Win32FrontEnd::SetTitle(const std::string& title) { SetWindowTextW(window_.Window(), widen(title).c_str()); }

void Win32FrontEnd::PushFields(const DialogFields& fields) {
    const HWND window = window_.Window();
    SetDlgItemTextW(window, IDC_STATUS_TEXT, widen(fields.m_strStatus).c_str());
    SetDlgItemTextW(window, IDC_FOLDER, widen(fields.m_strFolder).c_str());
    SetDlgItemTextW(window, IDC_FILE_INFO, widen(fields.m_strFileInfo).c_str());
}

void Win32FrontEnd::SetButtonText(const std::string& text) {
    SetDlgItemTextW(window_.Window(), IDOK, widen(text).c_str());
}

void Win32FrontEnd::SetProgress(int percent) {
    SendDlgItemMessageW(window_.Window(), IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
}

// The dialog shows only the controls its template defines.
void Win32FrontEnd::ShowFinishNote(const std::string&) {}

void Win32FrontEnd::ShowBox(const std::string& text, const std::string& caption, BoxStyle style) {
    MessageBoxW(window_.Window(), widen(text).c_str(), widen(caption).c_str(),
                style == BoxStyle::IconError ? MB_ICONERROR : MB_OK);
}

bool Win32FrontEnd::AskYesNo(const std::string& text, const std::string& caption) {
    return MessageBoxW(window_.Window(), widen(text).c_str(), widen(caption).c_str(), MB_YESNO) == IDYES;
}

std::string Win32FrontEnd::BrowseForFolder(const std::string& title) {
    // The preset folder answers the first request only; taking it out lets a later request open
    // the picker.
    if (presetFolder_) return *std::exchange(presetFolder_, std::nullopt);
    const std::wstring wideTitle = widen(title);
    BROWSEINFOW browse{};
    // `browse` holds a bare pointer to the title, so the wide text lives in a variable of its own
    // until the call returns.
    browse.hwndOwner = window_.Window();
    browse.lpszTitle = wideTitle.c_str();
    browse.ulFlags = BIF_RETURNONLYFSDIRS;
    PIDLIST_ABSOLUTE chosen = SHBrowseForFolderW(&browse);
    if (!chosen) return {};
    // Long enough for any folder path Windows allows.
    std::wstring path(32768, L'\0');
    const BOOL hasPath = SHGetPathFromIDListEx(chosen, path.data(), static_cast<DWORD>(path.size()), GPFIDL_DEFAULT);
    CoTaskMemFree(chosen);
    // Going through c_str() ends the text at the first null and leaves out the unused rest of the
    // buffer. An empty result means that no folder was chosen or that it has no path.
    return hasPath ? narrow(path.c_str()) : std::string();
}

namespace {

DWORD WINAPI RunWorker(void* parameter) {
    // Takes over the function object from StartWorker and frees it when the thread's work is done.
    const std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(parameter));
    (*body)();
    return 0;
}

}  // namespace

bool Win32FrontEnd::StartWorker(std::function<void()> body) {
    // The dialog hears of the engine's end, which without a finish is a failure.
    auto* parameter = new std::function<void()>([this, body = std::move(body)] {
        body();
        // The window may have closed while the body ran; then there is nobody to tell.
        if (const HWND window = window_.Window()) PostMessageW(window, WM_WORKER_ENDED, 0, 0);
    });
    m_hWorker = CreateThread(nullptr, 0, RunWorker, parameter, 0, nullptr);
    // No thread took the object over, so it is freed here.
    if (!m_hWorker) delete parameter;
    return m_hWorker != nullptr;
}

void Win32FrontEnd::WaitForWorker(std::optional<std::chrono::milliseconds> limit) {
    // Without a limit this waits until the thread ends. Running out of time is not reported, and
    // with no worker started the call returns at once.
    if (m_hWorker) WaitForSingleObject(m_hWorker, limit ? static_cast<DWORD>(limit->count()) : INFINITE);
}

void Win32FrontEnd::StartProcess(const std::string& application, const std::string& folder) {
    // A failed start is not shown: the dialog ends either way.
    platform::start_program(application, folder);
}

}  // namespace qfdl::win32
