#include "platform/terminal_input.h"

#include <windows.h>
#include <io.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/win32_text.h"

namespace qfdl::platform {
namespace {

// What the reading thread and the console's control handler share. The
// reader may be blocked in a console read that nothing can interrupt, so it
// owns this state and outlives stop(); after it nothing reaches the sink.
struct InputState {
    std::mutex mutex;
    TerminalInput::Sink sink;
    bool stopped = false;

    void deliver(TerminalEvent event) {
        std::lock_guard lock(mutex);
        if (!stopped) sink(std::move(event));
    }
};

// The state of the one started input, for the control handler.
std::shared_ptr<InputState> activeInput;
std::mutex activeMutex;

BOOL WINAPI OnControl(DWORD control) {
    std::shared_ptr<InputState> input;
    {
        std::lock_guard lock(activeMutex);
        input = activeInput;
    }
    if (!input) return FALSE;
    input->deliver({control == CTRL_C_EVENT ? TerminalEvent::Kind::Interrupt : TerminalEvent::Kind::Terminate, {}});
    return TRUE;
}

// Reads `input` to its end, one event per line: UTF-16 from a console, bytes
// (taken as UTF-8) from a pipe or file.
void ReadLines(HANDLE input, const std::shared_ptr<InputState>& state) {
    using Kind = TerminalEvent::Kind;
    DWORD mode = 0;
    const bool console = GetConsoleMode(input, &mode) != 0;
    std::string pending;
    for (;;) {
        DWORD got = 0;
        bool ok;
        if (console) {
            wchar_t buffer[256];
            ok = ReadConsoleW(input, buffer, 256, &got, nullptr) != 0;
            pending += narrow(std::wstring_view(buffer, got));
        } else {
            char buffer[512];
            ok = ReadFile(input, buffer, sizeof buffer, &got, nullptr) != 0;
            pending.append(buffer, got);
        }
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::string line = pending.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            state->deliver({Kind::Line, std::move(line)});
        }
        if (!ok || got == 0) break;
    }
    if (!pending.empty()) state->deliver({Kind::Line, std::move(pending)});
    state->deliver({Kind::InputClosed, {}});
}

}  // namespace

bool TerminalInput::start(int input_fd, Sink sink) {
    const auto input = reinterpret_cast<HANDLE>(_get_osfhandle(input_fd));
    if (input == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return false;
    }
    auto state = std::make_shared<InputState>();
    state->sink = std::move(sink);
    {
        std::lock_guard lock(activeMutex);
        activeInput = state;
    }
    if (!SetConsoleCtrlHandler(OnControl, TRUE)) {
        stop();
        errno = EINVAL;
        return false;
    }
    try {
        std::thread(ReadLines, input, state).detach();
    } catch (const std::system_error& failure) {
        stop();
        errno = failure.code().value();
        return false;
    }
    return true;
}

void TerminalInput::stop() {
    std::shared_ptr<InputState> state;
    {
        std::lock_guard lock(activeMutex);
        state = std::exchange(activeInput, nullptr);
    }
    if (!state) return;
    SetConsoleCtrlHandler(OnControl, FALSE);
    std::lock_guard lock(state->mutex);
    state->stopped = true;
}

}  // namespace qfdl::platform
