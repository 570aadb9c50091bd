#pragma once
// Byte strings written as text: hex digits for names and keys, percent
// escapes for URLs.

#include <string>
#include <string_view>

namespace qfdl {

// Two lowercase hex digits per byte.
std::string lowercase_hex(std::string_view bytes);

// `bytes` with letters and digits kept, the marks in `kept_marks` kept, and
// every other byte written as %XX (uppercase).
std::string percent_encode(std::string_view bytes, std::string_view kept_marks);

}  // namespace qfdl
