#pragma once
// The engine options a host hands to the entry: the build's own (the CMake
// setting QFDL_ENGINE_OPTIONS, words separated by white space) followed by
// those of the command line. The engine keeps the last value given for an
// option, so the command line overrides the build.

#include <string>
#include <vector>

namespace qfdl {

// The option text (option_text.h) of both lists together; empty when neither
// holds a word, as the engine's empty text means "nothing to add".
std::string EngineOptionText(const std::string& builtIn, const std::vector<std::string>& commandLine);

}  // namespace qfdl
