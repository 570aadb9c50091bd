#pragma once

namespace qfdl {

// Sent in the peer id and the tracker's User-Agent.
inline constexpr const char* version = "4.0.1";

}  // namespace qfdl
