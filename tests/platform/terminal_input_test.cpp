/*
 * Feeds the terminal reader from a pipe and from signals raised in the process itself, and
 * collects its events under a mutex for the test to wait on. Each signal is awaited before the
 * next step, which fixes the order the checks rely on.
 */
#include "platform/terminal_input.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <vector>

namespace qfdl {
namespace {

using Kind = platform::TerminalEvent::Kind;

TEST(TerminalInput, DeliversLinesCtrlCAndTheEndOfInput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<platform::TerminalEvent> events;
    platform::TerminalInput input;
    ASSERT_TRUE(input.start(fds[0], [&](platform::TerminalEvent event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }));
    const auto waitFor = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= count; });
    };

    ASSERT_EQ(raise(SIGINT), 0);
    ASSERT_TRUE(waitFor(1));
    ASSERT_EQ(raise(SIGTERM), 0);
    ASSERT_TRUE(waitFor(2));
    const char typed[] = "/home/p/games\r\ny\nno newline";
    // The minus one keeps the string's closing null byte out of the pipe.
    ASSERT_EQ(write(fds[1], typed, sizeof typed - 1), static_cast<ssize_t>(sizeof typed - 1));
    close(fds[1]);
    // Two signals, three lines and the end of input make six; closing the write end also delivers
    // the unfinished last line.
    ASSERT_TRUE(waitFor(6));
    input.stop();
    close(fds[0]);

    // The events are read without the mutex, which relies on stop() having ended the callbacks.
    EXPECT_EQ(events[0].kind, Kind::Interrupt);
    EXPECT_EQ(events[1].kind, Kind::Terminate);
    EXPECT_EQ(events[2].line, "/home/p/games");
    EXPECT_EQ(events[3].line, "y");
    EXPECT_EQ(events[4].line, "no newline");
    EXPECT_EQ(events[5].kind, Kind::InputClosed);
    for (const int signal : {SIGINT, SIGTERM}) {
        struct sigaction now {};
        sigaction(signal, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << signal;
    }
}

}  // namespace
}  // namespace qfdl
