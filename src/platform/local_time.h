#pragma once
// The local time of day as text, for time stamps the user reads.

#include <string>

namespace qfdl::platform {

// The current local time formatted by strftime with `format`.
std::string local_time_text(const char* format);

}  // namespace qfdl::platform
