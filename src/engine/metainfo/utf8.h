#pragma once
// UTF-8 decoding that never fails: names in metainfo files are arbitrary
// bytes, and every consumer needs valid text out of them.

#include <string>
#include <string_view>

namespace qfdl {

struct DecodedUtf8 {
    std::u32string code_points;
    bool malformed = false;  // some sequence was replaced by U+FFFD
};

enum class Surrogates { refuse, accept };

// Decodes `bytes`, replacing each maximal ill-formed subsequence by U+FFFD.
// With Surrogates::accept, encoded surrogates (U+D800..U+DFFF) decode as the
// code points they spell instead of counting as ill-formed.
DecodedUtf8 decode_utf8(std::string_view bytes, Surrogates surrogates = Surrogates::refuse);

// Valid UTF-8 for `bytes`: ill-formed sequences (surrogates included)
// become U+FFFD.
std::string repair_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace qfdl
