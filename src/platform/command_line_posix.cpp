/*
 * Hands over argv past the program's name and asks isatty about standard output; the console needs
 * no setup.
 */
#include "platform/command_line.h"

#include <unistd.h>

namespace qfdl::platform {

std::vector<std::string> program_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

void prepare_console() {}

bool output_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace qfdl::platform
