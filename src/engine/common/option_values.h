#pragma once
// Typed reads of options from the configuration map; a missing option or one
// of the wrong kind throws, which the loop reports as a failure.

#include "engine/common/value.h"

#include <cstdint>
#include <string>

namespace qfdl {

inline double option_number(const Config& config, const std::string& name) { return config.at(name).as_number(); }

inline std::int64_t option_int(const Config& config, const std::string& name) { return config.at(name).as_int(); }

inline const std::string& option_text(const Config& config, const std::string& name) {
    return config.at(name).as_string();
}

}  // namespace qfdl
