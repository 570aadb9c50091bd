#pragma once
// The Windows program's command line, for unattended installs:
//   qfdl.exe [--source-url URL] [FOLDER] [-- ENGINE-OPTION...]
// FOLDER skips the folder dialog; --source-url replaces string 104; the words
// after "--" go to the engine as its option text.

#include <optional>
#include <string>
#include <vector>

namespace qfdl::win32 {

struct GuiOptions {
    std::optional<std::string> sourceUrl;
    std::optional<std::string> folder;
    std::vector<std::string> engineOptions;
};

struct ParsedGuiCommandLine {
    GuiOptions options;
    std::string error;  // empty when the command line is usable
};

// `args` excludes the program name.
ParsedGuiCommandLine ParseGuiCommandLine(const std::vector<std::string>& args);

extern const char kGuiUsage[];

}  // namespace qfdl::win32
