/*
 * Runs a small shell script through start_program, although its name ends in .exe, and judges the
 * run by what it leaves behind: the exit status, a file naming the working folder and the execute
 * permission. A path with no file behind it must then give pid -1 and an error naming that file.
 */
#include "platform/program_start.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_folder.h"

namespace qfdl {
namespace {

namespace fs = std::filesystem;

using test::TempFolder;

TEST(StartProgram, RunsTheFileInItsFolderAfterMakingItExecutable) {
    TempFolder temp("qfdl-start");
    const fs::path installer = temp.path / "QF_setup.exe";
    std::ofstream(installer) << "#!/bin/sh\npwd > ran-in\n";
    // Without an execute bit the system refuses to run the file, so start_program has to add it
    // first.
    fs::permissions(installer, fs::perms::owner_read | fs::perms::owner_write);

    const platform::StartedProgram started = platform::start_program(installer.string(), temp.path.string() + "/");
    const long pid = started.pid;
    ASSERT_GT(pid, 0) << started.error;
    int status = 0;
    ASSERT_EQ(waitpid(static_cast<pid_t>(pid), &status, 0), pid);
    EXPECT_EQ(status, 0);
    std::string ranIn;
    std::getline(std::ifstream(temp.path / "ran-in"), ranIn);
    // The temporary folder may lie behind a symbolic link, so the expected side is resolved before
    // the comparison.
    EXPECT_EQ(fs::path(ranIn), fs::canonical(temp.path));
    EXPECT_NE(fs::status(installer).permissions() & fs::perms::owner_exec, fs::perms::none);

    const platform::StartedProgram missing =
        platform::start_program((temp.path / "missing.exe").string(), temp.path.string());
    EXPECT_EQ(missing.pid, -1);
    EXPECT_NE(missing.error.find("missing.exe"), std::string::npos);
}

}  // namespace
}  // namespace qfdl
