/*
 * Composes a program's help: a usage line chosen by interface name, then the options with their
 * help wrapped to a column limit. makeHelp joins the two at 80 columns, and printHelp writes the
 * result to a stream.
 */
#include "engine/config/HelpText.h"

#include "engine/config/ValueText.h"

#include <sstream>
#include <vector>

namespace qfdl {
namespace {

std::string usage_line(const std::string& uiname) {
    if (uiname.rfind("btlaunchmany", 0) == 0)
        return "[OPTIONS] [TORRENTDIRECTORY]\n\n"
               "If a non-option argument is present it's taken as the value\n"
               "of the torrent_dir option.";
    // Must come before the "btdownload" prefix test, which this name would also match.
    if (uiname == "btdownloadgui") return "[OPTIONS] [TORRENTFILES]";
    if (uiname.rfind("btdownload", 0) == 0) return "[OPTIONS] [TORRENTFILE]";
    if (uiname == "btmaketorrent") return "[OPTION] TRACKER_URL FILE [FILE]";
    return "";
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> result;
    for (std::string word; stream >> word;) result.push_back(word);
    return result;
}

}  // namespace

std::string makeHelp(const std::string& uiname, const OptionTable& defaults) {
    return "Usage: " + uiname + " " + usage_line(uiname) + "\n" + "arguments are -\n" + formatDefinitions(defaults, 80);
}

void printHelp(const std::string& uiname, const OptionTable& defaults, std::ostream& out) {
    out << makeHelp(uiname, defaults);
    out.flush();
}

std::string formatDefinitions(const OptionTable& options, int COLS) {
    std::size_t width = 0;
    std::string indent;
    // 80 columns give a width of 69 after an indent of 10. Below 26 columns the indent shrinks to
    // one, and the width stops at 0 because it is unsigned.
    if (COLS - 11 >= 15) {
        width = static_cast<std::size_t>(COLS - 11);
        indent.assign(10, ' ');
    } else {
        width = COLS > 2 ? static_cast<std::size_t>(COLS - 2) : 0;
        indent = " ";
    }

    std::string text;
    for (const auto& option : options) {
        // An option without help text is left out of the listing.
        if (option.help.empty()) continue;
        text += "--" + option.name + " <arg>\n";
        std::string help = option.help;
        if (!option.default_value.is_none()) help += " (defaults to " + value_literal(option.default_value) + ")";

        std::string line;
        for (const auto& word : words(help)) {
            if (line.empty()) {
                // A word longer than the width is not split; it gets a line of its own.
                line = word;
            } else if (line.size() + word.size() >= width) {
                // The sum leaves out the joining space, so at width 69 a joined line holds at most
                // 68 characters plus that space.
                text += indent + line + "\n";
                line = word;
            } else {
                line += " " + word;
            }
        }
        // The loop writes a line only when the next word does not fit, so the last one is still
        // pending.
        text += indent + line + "\n\n";
    }
    return text;
}

}  // namespace qfdl
