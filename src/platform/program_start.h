#pragma once
// Starts the downloaded installer, detached from this program, which may end
// at once afterwards.

#include <string>

namespace qfdl::platform {

struct StartedProgram {
    long pid = -1;      // the new process's id; -1 when it was not started
    std::string error;  // why not, naming the file; empty when started
};

// Runs `application` with no arguments, the caller's environment and
// `folder` as its working directory, in a session of its own, without
// waiting for it. On POSIX it is first made executable by its owner; on
// Windows a program that asks for administrator rights goes through the
// shell's elevation prompt.
StartedProgram start_program(const std::string& application, const std::string& folder);

}  // namespace qfdl::platform
