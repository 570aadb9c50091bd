#pragma once
// The command line both front ends take, and the folder it may name:
//   [--source-url URL] [--infohash HEX] [--finish-when-done] [--no-launch] [FOLDER] [-- ENGINE-OPTION...]

#include <optional>
#include <string>
#include <vector>

namespace qfdl {

struct CommandLineOptions {
    std::optional<std::string> sourceUrl;
    // The only metainfo to take, as 40 lower-case hex digits; replaces the
    // build's pin.
    std::optional<std::string> infohash;
    bool finishWhenDone = false;
    bool noLaunch = false;
    bool help = false;
    std::optional<std::string> folder;
    std::vector<std::string> engineOptions;
};

struct ParsedCommandLine {
    CommandLineOptions options;
    std::string error;  // empty when the command line is usable
};

// `args` excludes the program name.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

// An absolute, existing folder for `input` ("~/" means the home folder),
// created when missing; nothing, with `error` set, when that fails.
std::optional<std::string> PrepareDownloadFolder(const std::string& input, std::string& error);

}  // namespace qfdl
