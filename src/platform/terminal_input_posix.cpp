/*
 * Signals and stop requests reach one reading thread as bytes in two pipes, so a single poll waits
 * for them and for typed input together. start opens the pipes, installs the handler and starts
 * the thread; run then turns whatever arrives into sink calls on that thread. stop restores the
 * default signal action, ends the thread and closes the pipes. The signal pipe is process-wide
 * because a signal handler has no object to reach it through.
 */
#include "platform/terminal_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace qfdl::platform {
namespace {

// A signal handler may only write to a file descriptor it can reach without
// arguments; this is that descriptor, valid between Start and Stop.
volatile std::sig_atomic_t signalPipeWriteEnd = -1;
int signalPipe[2] = {-1, -1};

// Calls only write, which is async-signal-safe, and restores errno because the interrupted code
// may be about to read it.
void OnSignal(int signal) {
    const int savedErrno = errno;
    const char code = signal == SIGINT ? 'i' : 't';
    if (signalPipeWriteEnd >= 0) {
        // A full pipe already holds enough unread signals; losing this one is harmless.
        [[maybe_unused]] const ssize_t written = write(signalPipeWriteEnd, &code, 1);
    }
    errno = savedErrno;
}

bool SetSignalAction(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

void ClosePipe(int (&fds)[2]) {
    for (int& fd : fds) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

}  // namespace

bool TerminalInput::start(int input_fd, Sink sink) {
    sink_ = std::move(sink);
    if (pipe(signalPipe) != 0) return false;
    if (pipe(stop_pipe_) != 0) {
        ClosePipe(signalPipe);
        return false;
    }
    // Set before the handler is installed, so that the first signal already finds a valid
    // descriptor.
    signalPipeWriteEnd = signalPipe[1];
    if (!SetSignalAction(OnSignal)) {
        stop();
        return false;
    }
    try {
        thread_ = std::thread([this, input_fd] { run(input_fd); });
    } catch (const std::system_error& failure) {
        stop();
        errno = failure.code().value();
        return false;
    }
    return true;
}

// The pipes are closed last, once the thread that polls them has ended. The sink must not call
// this: the reading thread would then join itself.
void TerminalInput::stop() {
    if (signalPipe[0] < 0 && stop_pipe_[0] < 0) return;
    SetSignalAction(SIG_DFL);
    signalPipeWriteEnd = -1;
    if (thread_.joinable()) {
        const char stop = 's';
        [[maybe_unused]] const ssize_t written = write(stop_pipe_[1], &stop, 1);
        thread_.join();
    }
    ClosePipe(signalPipe);
    ClosePipe(stop_pipe_);
}

void TerminalInput::run(int input_fd) {
    using Kind = TerminalEvent::Kind;
    std::string pending;
    bool inputOpen = true;
    for (;;) {
        pollfd fds[3] = {{stop_pipe_[0], POLLIN, 0}, {signalPipe[0], POLLIN, 0}, {input_fd, POLLIN, 0}};
        // Input that has ended is left out of the poll; at end of file it would stay ready and
        // make the loop spin.
        if (poll(fds, inputOpen ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[1].revents & POLLIN) {
            char code = 0;
            if (read(signalPipe[0], &code, 1) == 1) sink_({code == 'i' ? Kind::Interrupt : Kind::Terminate, {}});
        }
        if (inputOpen && fds[2].revents != 0) {
            char buffer[512];
            const ssize_t got = read(input_fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                if (!pending.empty()) sink_({Kind::Line, std::move(pending)});
                pending.clear();
                inputOpen = false;
                sink_({Kind::InputClosed, {}});
                continue;
            }
            pending.append(buffer, static_cast<std::size_t>(got));
            // With "ab\r\ncd" pending, this delivers "ab" and keeps "cd" until its newline or the
            // end of input arrives.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                std::string line = pending.substr(0, end);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                sink_({Kind::Line, std::move(line)});
            }
        }
    }
}

}  // namespace qfdl::platform
