#pragma once
// The program's command line and console as UTF-8 text, whatever the
// system's code page.

#include <string>
#include <vector>

namespace qfdl::platform {

// The arguments after the program's name. On Windows they are read from the
// wide-character command line (argv holds code-page bytes there); elsewhere
// they are argv as given.
std::vector<std::string> program_arguments(int argc, char** argv);

// Makes the console show UTF-8 output and ANSI escape sequences (a Windows
// console otherwise reads output in its own code page and prints escapes
// as they are); nothing to do elsewhere.
void prepare_console();

// Whether standard output is a terminal that can redraw a line in place
// (not a pipe or a file).
bool output_is_terminal();

}  // namespace qfdl::platform
