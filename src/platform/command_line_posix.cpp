#include "platform/command_line.h"

namespace qfdl::platform {

std::vector<std::string> program_arguments(int argc, char** argv)
{
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

void prepare_console() {}

}  // namespace qfdl::platform
