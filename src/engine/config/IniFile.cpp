/*
 * Turns settings text into an ordered list of sections and back again. A file's bytes are loaded
 * whole and parsed line by line, and each header or assignment is stored through add_section and
 * set, so a repeated section merges into the first one and a repeated name keeps its last value.
 * Lookups scan the list in order and compare section names with their case. Comments and blank
 * lines are dropped while parsing, so to_text does not bring them back.
 */
#include "engine/config/IniFile.h"

#include "engine/config/TrimBlanks.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

namespace qfdl {
namespace {

std::string lower(std::string_view text) {
    std::string result(text);
    // Byte-wise and locale-free: names are ASCII, other bytes stay as they are.
    for (char& c : result)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return result;
}

ConfigFileError malformed(const std::string& origin, std::size_t line_number, const std::string& fault) {
    return ConfigFileError(origin + ", line " + std::to_string(line_number) + ": " + fault);
}

}  // namespace

IniFile IniFile::parse(std::string_view text, const std::string& origin) {
    // Editors on Windows like to start UTF-8 files with a byte-order mark.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);

    IniFile file;
    std::optional<std::string> current;
    std::size_t line_number = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        // On a last line without '\n', `end` is npos and substr takes all that is left. Trimming
        // also removes the '\r' of a CRLF ending.
        std::string_view line = trim_blanks(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++line_number;

        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            // The size check turns away "[" and "[]"; "[ ]" gets past it but trims to an empty
            // name and fails below.
            const bool closed = line.size() > 2 && line.back() == ']';
            const std::string_view name = closed ? trim_blanks(line.substr(1, line.size() - 2)) : "";
            if (name.empty()) throw malformed(origin, line_number, "a section header must read [name]");
            current = std::string(name);
            file.add_section(*current);
            continue;
        }
        auto separator = line.find_first_of("=:");
        if (separator == std::string_view::npos || trim_blanks(line.substr(0, separator)).empty())
            throw malformed(origin, line_number, "expected name = value");
        if (!current) throw malformed(origin, line_number, "name = value before the first [section]");
        file.set(*current, lower(trim_blanks(line.substr(0, separator))),
                 std::string(trim_blanks(line.substr(separator + 1))));
    }
    return file;
}

IniFile IniFile::read(const std::string& path) {
    // The deleter closes the stream on each way out, also when append or parse throws; a null
    // stream is not passed to fclose.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!stream) return {};
    std::string text;
    char buffer[8192];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream.get())) > 0) text.append(buffer, got);
    // A read error drops the partial text, which might end in the middle of a line.
    if (std::ferror(stream.get())) return {};
    return parse(text, path);
}

std::map<std::string, std::string> IniFile::section(const std::string& name) const {
    std::map<std::string, std::string> values;
    const Section* wanted = find(name);
    if (!wanted) return values;
    // The section's own options must go in first: map insert leaves existing keys alone, so
    // DEFAULT fills in only the names still absent.
    values.insert(wanted->options.begin(), wanted->options.end());
    if (const Section* fallback = find("DEFAULT")) values.insert(fallback->options.begin(), fallback->options.end());
    return values;
}

void IniFile::remove_section(const std::string& name) {
    std::erase_if(sections_, [&](const Section& s) { return s.name == name; });
}

void IniFile::add_section(const std::string& name) {
    if (!find(name)) sections_.push_back(Section{name, {}});
}

void IniFile::set(const std::string& name, const std::string& option, const std::string& value) {
    add_section(name);
    // Not null, since add_section has just made sure of the section. The pointer aims into
    // sections_ and holds only until that vector changes.
    Section* target = find(name);
    for (auto& entry : target->options) {
        if (entry.first == option) {
            entry.second = value;
            return;
        }
    }
    target->options.emplace_back(option, value);
}

std::string IniFile::to_text() const {
    std::string text;
    for (const auto& section : sections_) {
        text += "[" + section.name + "]\n";
        for (const auto& [option, value] : section.options) text += option + " = " + value + "\n";
        text += "\n";
    }
    return text;
}

IniFile::Section* IniFile::find(const std::string& name) {
    auto it = std::find_if(sections_.begin(), sections_.end(), [&](const Section& s) { return s.name == name; });
    return it == sections_.end() ? nullptr : &*it;
}

// The cast selects the other overload, which only searches and changes nothing.
const IniFile::Section* IniFile::find(const std::string& name) const { return const_cast<IniFile*>(this)->find(name); }

}  // namespace qfdl
