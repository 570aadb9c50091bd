#pragma once
// The engine's tunable options: name, default and help line. The kind of the
// default (integer, real or text) is the option's type; a value given later is
// converted to it.

#include "engine/common/value.h"

#include <string>
#include <vector>

namespace qfdl {

struct OptionDef {
    std::string name;
    Value default_value;
    std::string help;  // empty hides the option from the help listing
};

using OptionTable = std::vector<OptionDef>;

// The option table for the user interface `ui` ("btdownloadheadless" for the
// engine entry). Each call returns a fresh table the caller may change.
OptionTable get_defaults(const std::string& ui);

// Name to default, for lookups by name.
Config defaults_map(const OptionTable& options);

}  // namespace qfdl
