#pragma once
// Turns the user's typing and Ctrl-C into console events, on a thread of its
// own. Only one may be started at a time: it owns the process's SIGINT and
// SIGTERM handling while started.

#include <functional>
#include <thread>

#include "host/console/ConsoleFrontEnd.h"

namespace qfdl {

class TerminalInput {
public:
    using Sink = std::function<void(ConsoleEvent)>;

    // Reads lines from `inputFd` (not closed here). Returns false, with errno
    // set, when the signals or the reading thread cannot be set up.
    bool Start(int inputFd, Sink sink);
    // Puts the signals back to their default actions and ends the thread; a
    // further Ctrl-C then ends the process at once.
    void Stop();
    ~TerminalInput() { Stop(); }

private:
    void Run(int inputFd);

    Sink sink_;
    std::thread thread_;
    int stopPipe_[2] = {-1, -1};
};

}  // namespace qfdl
