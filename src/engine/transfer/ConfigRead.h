#pragma once
// Reading one option from the torrent's configuration map. Every option the
// transfer components read is present in a map built from the option table;
// a missing key is a wiring fault and throws std::out_of_range.

#include "engine/common/value.h"

#include <cstdint>
#include <string>

namespace qfdl {

inline std::int64_t int_option(const Config& config, const std::string& name) { return config.at(name).as_int(); }

inline double real_option(const Config& config, const std::string& name) { return config.at(name).as_number(); }

}  // namespace qfdl
