// libcurl's set-up and the process exit (WinHTTP needs no set-up of ours).
#ifndef _WIN32

#include "platform/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace qfdl {
namespace {

// A tracker's last announce runs on a thread of its own and may make the
// process's first request while the process exits: the HTTP client's set-up
// must neither run then nor be torn down under it. Before the set-up moved
// to the program's start, about one exit in ten crashed or hung here.
TEST(HttpClient, AFirstRequestRacingTheExitEndsCleanly) {
    std::mt19937 random(11);
    for (int run = 0; run < 40; ++run) {
        const int delay_us = std::uniform_int_distribution<int>(0, 3000)(random);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(20);  // a hang ends as a failure
            std::thread([] {
                try {
                    http::Request request;
                    request.url = "http://127.0.0.1:9/announce";  // nothing listens there
                    http::perform(request);
                } catch (...) {
                }
            }).detach();
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            std::exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "exit " << run << " after " << delay_us << " us: status " << status;
    }
}

}  // namespace
}  // namespace qfdl

#endif  // _WIN32
