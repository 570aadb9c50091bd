#pragma once
// The console program's command line:
//   qfdl-cli [--source-url URL] [--finish-when-done] [--no-launch] [FOLDER] [-- ENGINE-OPTION...]

#include <optional>
#include <string>
#include <vector>

namespace qfdl {

struct ConsoleOptions {
    std::optional<std::string> sourceUrl;
    bool finishWhenDone = false;
    bool noLaunch = false;
    bool help = false;
    std::optional<std::string> folder;
    std::vector<std::string> engineOptions;
};

struct ParsedCommandLine {
    ConsoleOptions options;
    std::string error;  // empty when the command line is usable
};

// `args` excludes the program name.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

extern const char kConsoleUsage[];

}  // namespace qfdl
