#pragma once
// Turns the user's typing and Ctrl-C into events, on a thread of its own.
// Only one may be started at a time: it owns the process's interrupt handling
// (SIGINT and SIGTERM, or the console's control handler) while started.

#include <functional>
#include <string>
#include <thread>

namespace qfdl::platform {

// The descriptor of the process's standard input.
inline constexpr int kStandardInput = 0;

struct TerminalEvent {
    enum class Kind {
        Line,         // a line typed by the user, without its line end
        Interrupt,    // Ctrl-C
        Terminate,    // a request to end at once (SIGTERM, the console closed)
        InputClosed,  // no more lines will come
    };
    Kind kind;
    std::string line;
};

class TerminalInput {
public:
    // Called on the reading thread (or the console's control thread).
    using Sink = std::function<void(TerminalEvent)>;

    // Reads lines from `input_fd` (not closed here). Returns false, with errno
    // set, when the signals or the reading thread cannot be set up.
    bool start(int input_fd, Sink sink);
    // Puts the interrupt handling back to its default and ends the reading;
    // a further Ctrl-C then ends the process at once.
    void stop();
    ~TerminalInput() { stop(); }

private:
    void run(int input_fd);

    Sink sink_;
    std::thread thread_;
    int stop_pipe_[2] = {-1, -1};
};

}  // namespace qfdl::platform
