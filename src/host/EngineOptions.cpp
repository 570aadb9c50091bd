/*
 * Joins the build's words and the command line's into one option text; command-line arguments are
 * not split, so one may contain spaces.
 */
#include "host/EngineOptions.h"

#include <sstream>

#include "entry/option_text.h"

namespace qfdl {

std::string EngineOptionText(const std::string& builtIn, const std::vector<std::string>& commandLine) {
    std::vector<std::string> words;
    std::istringstream split(builtIn);
    for (std::string word; split >> word;) words.push_back(std::move(word));
    words.insert(words.end(), commandLine.begin(), commandLine.end());
    return words.empty() ? std::string() : encode_args(words);
}

}  // namespace qfdl
