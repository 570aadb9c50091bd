#include "platform/program_start.h"

#include <spawn.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>

extern char** environ;

namespace qfdl::platform {
namespace {

StartedProgram Failed(const std::string& application, const char* step, int error) {
    return {-1, std::string("cannot ") + step + ' ' + application + ": " + std::strerror(error)};
}

}  // namespace

StartedProgram start_program(const std::string& application, const std::string& folder) {
    struct stat info {};
    if (stat(application.c_str(), &info) != 0) return Failed(application, "find", errno);
    if ((info.st_mode & S_IXUSR) == 0 && chmod(application.c_str(), (info.st_mode & 07777) | S_IXUSR) != 0)
        return Failed(application, "make executable", errno);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (const int error = posix_spawn_file_actions_init(&actions); error != 0)
        return Failed(application, "start", error);
    if (const int error = posix_spawnattr_init(&attributes); error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return Failed(application, "start", error);
    }
    // The installer gets the signal actions a fresh program expects, not the
    // ones this program set for itself, and a session of its own: it must
    // outlive this program, also when the terminal goes away with it.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    int error = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &defaults);
    if (error == 0) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    char* const argv[] = {const_cast<char*>(application.c_str()), nullptr};
    if (error == 0) error = posix_spawn(&pid, application.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return Failed(application, "start", error);
    return {pid, {}};
}

}  // namespace qfdl::platform
