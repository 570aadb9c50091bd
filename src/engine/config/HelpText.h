#pragma once
// The help text of an option table, as printed for "--help".

#include "engine/config/OptionTable.h"

#include <iostream>
#include <string>

namespace qfdl {

// The usage line for interface `uiname`, then the listing of `defaults`.
std::string makeHelp(const std::string& uiname, const OptionTable& defaults);
void printHelp(const std::string& uiname, const OptionTable& defaults, std::ostream& out = std::cout);

// The options with a help line, each as "--name <arg>" and its help (with
// the default) filled to `COLS` columns under a 10-blank indent.
std::string formatDefinitions(const OptionTable& options, int COLS);

}  // namespace qfdl
