/*
 * Assembles the settings of a run and saves those of an interface. parse_configuration_and_args
 * answers help and version requests first, then parses the arguments over what get_config read
 * from the settings file. That first parse tells where data_dir is; for two of the interfaces,
 * ui_config is then read from there and the arguments are parsed again over the combined presets.
 * save_ui_config writes the file that this second parse reads.
 */
#include "engine/config/ConfigFile.h"

#include "engine/common/version.h"
#include "engine/config/HelpText.h"
#include "engine/config/IniFile.h"
#include "engine/config/ValueText.h"
#include "platform/configdir.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace qfdl {
namespace {

const char* const config_folder_name = ".bittorrent";
const char* const ui_config_name = "ui_config";

// The options of `section` that `defaults` knows, in text form.
Config known_options(const IniFile& file, const std::string& section, const Config& defaults) {
    Config values;
    // Names missing from `defaults` are dropped here because parse_options would throw on them.
    for (const auto& [name, value] : file.section(section))
        if (defaults.contains(name)) values[name] = value;
    return values;
}

std::string data_dir_of(const Config& config) {
    // A missing or non-text data_dir reads as empty, which parse_configuration_and_args takes to
    // mean that there is no data folder.
    auto found = config.find("data_dir");
    return found != config.end() && found->second.is_string() ? found->second.as_string() : std::string();
}

// Creation stops at the first folder that cannot be made: the ones inside it
// could not be made either.
void make_data_folders(const std::string& data_dir) {
    for (const std::string& folder :
         {data_dir, platform::join_path(data_dir, "metainfo"), platform::join_path(data_dir, "resume")}) {
        if (!platform::is_directory(folder) && !platform::make_private_directory(folder)) return;
    }
}

// The system's text of what went wrong; absent when all of `text` was written.
std::optional<std::string> write_file(const std::string& path, const std::string& text) {
    // Binary mode keeps line ends as they are in `text` on every platform.
    std::FILE* stream = std::fopen(path.c_str(), "wb");
    if (!stream) return std::strerror(errno);
    std::optional<std::string> fault;
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) fault = std::strerror(errno);
    // Buffered bytes may reach the disk only on closing, so a full disk can show up here first. An
    // earlier fault is kept because it came first.
    if (std::fclose(stream) != 0 && !fault) fault = std::strerror(errno);
    return fault;
}

}  // namespace

std::optional<std::string> get_config_dir() {
    for (const char* variable : {"APPDATA", "HOME", "USERPROFILE"}) {
        // A variable that is set but does not name a directory is passed over, and the search goes
        // on.
        auto value = platform::environment_variable(variable);
        if (value && platform::is_directory(*value)) return value;
    }
    auto home = platform::user_home_folder();
    if (home && platform::is_directory(*home)) return home;
    auto registered = platform::registered_app_data_folder();
    if (registered && platform::is_readable_and_writable(*registered)) return registered;
    return std::nullopt;
}

Config get_config(const Config& defaults, const std::string& section) {
    auto root = get_config_dir();
    if (!root) root = platform::program_folder_fallback();
    if (!root) return {};

    const std::string folder = platform::join_path(*root, config_folder_name);
    if (!platform::is_directory(folder)) platform::make_private_directory(folder);

    const IniFile file = IniFile::read(platform::join_path(folder, "config"));
    Config values = known_options(file, section, defaults);
    values.merge(known_options(file, "common", defaults));  // keeps what `section` set

    // The folder is tested again because creating it above may have failed; data_dir then stays
    // unset instead of pointing inside a folder that does not exist.
    if (data_dir_of(defaults).empty() && defaults.contains("data_dir") && !values.contains("data_dir") &&
        platform::is_directory(folder))
        values["data_dir"] = platform::join_path(folder, "data");

    // The file yields only text, so the values get their types here; a bad one throws.
    parse_options(defaults, values);
    return values;
}

void save_ui_config(const Config& defaults, const std::string& section, const std::vector<std::string>& save_options,
                    const ErrorFunc& error_callback) {
    const std::string path = platform::join_path(data_dir_of(defaults), ui_config_name);
    IniFile file = IniFile::read(path);
    // Removing the section first drops options saved earlier that are no longer in save_options.
    file.remove_section(section);
    file.add_section(section);
    for (const auto& name : save_options) {
        // The values saved are those held in `defaults` itself; a name it lacks makes at() throw.
        const std::string value = value_text(defaults.at(name));
        // The file has no way to continue a value on the next line; writing one
        // would corrupt the sections after it.
        if (value.find_first_of("\r\n") != std::string::npos) {
            error_callback(Severity::ERROR,
                           "Could not permanently save options: the value of " + format_key(name) + " spans lines");
            // Nothing has been written yet, so the file on disk keeps its former content.
            return;
        }
        file.set(section, name, value);
    }
    if (auto fault = write_file(path, file.to_text()))
        error_callback(Severity::ERROR, "Could not permanently save options: " + *fault);
}

std::optional<std::string> info_request_output(const OptionTable& defaults, const std::string& uiname,
                                               const List& arglist) {
    // The request must stand alone: next to other arguments, "--help" is parsed as an ordinary
    // option name.
    if (arglist.size() != 1 || !arglist[0].is_string()) return std::nullopt;
    const std::string& only = arglist[0].as_string();
    if (only == "--version") return std::string(version) + "\n";
    if (only == "--help" || only == "-h" || only == "--usage" || only == "-?") return makeHelp(uiname, defaults);
    return std::nullopt;
}

ParsedArgs parse_configuration_and_args(const OptionTable& defaults, const std::string& uiname, const List& arglist,
                                        int minargs, int maxargs) {
    const Config defaults_by_name = defaults_map(defaults);
    // Comes before any settings are read, so a damaged settings file cannot keep help from being
    // shown.
    if (auto output = info_request_output(defaults, uiname, arglist)) {
        std::cout << *output << std::flush;
        std::exit(0);
    }

    Config presets = get_config(defaults_by_name, uiname);
    ParsedArgs parsed = parseargs(arglist, defaults, minargs, maxargs, presets);

    // Without a data_dir there is no place to look for ui_config and no folder to create.
    if (data_dir_of(parsed.config).empty()) return parsed;
    if (uiname == "btdownloadgui" || uiname == "btmaketorrentgui") {
        const std::string ui_config = platform::join_path(data_dir_of(parsed.config), ui_config_name);
        Config saved = known_options(IniFile::read(ui_config), uiname, defaults_by_name);
        parse_options(defaults_by_name, saved);
        saved.merge(presets);  // what the interface saved overrides the settings file
        // The argument list is applied again and still wins: with 5 in the settings file, 7 in
        // ui_config and 9 as an argument, the result is 9, or 7 without the argument.
        parsed = parseargs(arglist, defaults, minargs, maxargs, saved);
    }
    // data_dir is read afresh because the second parse may have taken a different one from
    // ui_config.
    if (!data_dir_of(parsed.config).empty()) make_data_folders(data_dir_of(parsed.config));
    return parsed;
}

}  // namespace qfdl
