#pragma once
// The option text of the engine entry: extra engine arguments packed into one
// printable text. The arguments are bencoded as a list of strings, written in
// MIME base64 without its trailing "=", and reversed.

#include <optional>
#include <string>
#include <vector>

namespace qfdl {

std::string encode_args(const std::vector<std::string>& args);

// The arguments packed in `text`; nothing when it is malformed, which
// includes the empty text.
std::optional<std::vector<std::string>> decode_args(const std::string& text);

}  // namespace qfdl
