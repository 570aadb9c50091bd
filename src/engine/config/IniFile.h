#pragma once
// An INI-style settings file: "[section]" lines opening sections of
// "name = value" or "name: value" lines. Names are kept in lower case, values
// as written; lines starting with '#' or ';' are comments.

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qfdl {

// A settings file that is not in the INI form. Not a BTFailure: it is not a
// bad option value but a file the user has to mend.
class ConfigFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class IniFile {
public:
    // Throws ConfigFileError naming `origin` and the line that fits no form.
    static IniFile parse(std::string_view text, const std::string& origin);
    // A file that is missing or cannot be read counts as empty.
    static IniFile read(const std::string& path);

    // The options of section `name`, with the values of section "DEFAULT"
    // for names it does not set; empty when there is no such section.
    std::map<std::string, std::string> section(const std::string& name) const;

    void remove_section(const std::string& name);
    // Adds an empty section `name` at the end unless there is one.
    void add_section(const std::string& name);
    // Sets `option` (lower case) in section `name`, adding the section at the end if needed.
    void set(const std::string& name, const std::string& option, const std::string& value);

    std::string to_text() const;

private:
    struct Section {
        std::string name;
        std::vector<std::pair<std::string, std::string>> options;
    };
    Section* find(const std::string& name);
    const Section* find(const std::string& name) const;

    std::vector<Section> sections_;
};

}  // namespace qfdl
