#pragma once
// Turns an argument list and preset values into the configuration map.
// Every failure is a BTFailure whose text is meant for the user.

#include "engine/common/value.h"
#include "engine/config/OptionTable.h"

#include <optional>
#include <string>
#include <vector>

namespace qfdl {

struct ParsedArgs {
    Config config;                  // one value for every option of the table
    std::vector<std::string> args;  // the positional arguments, in order
};

// An option name as written on an argument list: "-x" for one character,
// "--name" for anything else.
std::string format_key(const std::string& key);

// `given` converted to the type of `default_value`; `name` only names the
// option in the failure text.
Value convert_option(const std::string& name, const Value& default_value, const Value& given);

// Converts every entry of `newvalues` in place to the type of the default of
// the same name; fails on a name `defaults` lacks.
void parse_options(const Config& defaults, Config& newvalues);

// Parses `argv` (texts; values may already be integers) against `options`,
// starting from `presets`. An absent limit does not bound the number of
// positional arguments. Items where an option name is expected must be text.
ParsedArgs parseargs(const List& argv, const OptionTable& options, std::optional<int> minargs = std::nullopt,
                     std::optional<int> maxargs = std::nullopt, const Config& presets = {});

}  // namespace qfdl
