#pragma once
// The configuration of one run: option defaults, then the user's settings
// file ".bittorrent/config", then the argument list, later layers winning.

#include "engine/common/failure.h"
#include "engine/common/value.h"
#include "engine/config/ArgumentParser.h"
#include "engine/config/OptionTable.h"

#include <optional>
#include <string>
#include <vector>

namespace qfdl {

// The folder under which ".bittorrent" lives: the first of $APPDATA, $HOME
// and $USERPROFILE that names a directory, else the user's home folder, else
// the platform's record of the application-data folder; absent if none.
std::optional<std::string> get_config_dir();

// The values that the settings file sets for `section` (or, failing that,
// for section "common") among the names `defaults` knows, converted to their
// types; plus the default data folder when `defaults` has an empty `data_dir`.
// Empty when there is no configuration folder. A file not in the INI form
// throws ConfigFileError; a bad value throws BTFailure.
Config get_config(const Config& defaults, const std::string& section);

// Saves the options `save_options` (names `defaults` must hold) into section
// `section` of the file "ui_config" in `data_dir`, replacing that section.
// A failure to write is reported to `error_callback` at ERROR.
void save_ui_config(const Config& defaults, const std::string& section, const std::vector<std::string>& save_options,
                    const ErrorFunc& error_callback);

// What to print instead of running when `arglist` is exactly "--version" or
// a request for help ("--help", "-h", "--usage", "-?"); absent otherwise.
std::optional<std::string> info_request_output(const OptionTable& defaults, const std::string& uiname,
                                               const List& arglist);

// Parses the arguments of a run against `defaults` for interface `uiname`
// and creates the data folders under `data_dir`. Ends the program with status
// 0 after printing when info_request_output has something to print.
ParsedArgs parse_configuration_and_args(const OptionTable& defaults, const std::string& uiname,
                                        const List& arglist = {}, int minargs = 0, int maxargs = 0);

}  // namespace qfdl
