#pragma once
// Bencoding, the serialisation of metainfo files and tracker replies.
// bdecode is strict about structure so that canonically written input
// re-encodes to exactly the bytes read (the infohash depends on it).

#include "engine/common/value.h"

#include <string>
#include <string_view>

namespace qfdl {

// Decodes exactly one value that spans all of `x`. Integers beyond 64 bits
// and nesting deeper than kMaxBencodeDepth are refused. Throws BTFailure
// with "not a valid bencoded string" or, when a value is followed by more
// bytes, "invalid bencoded value (data after valid prefix)".
Value bdecode(std::string_view x);

// Encodes integers, byte strings, lists, dictionaries (keys in ascending
// byte order) and Bencached values. Reals and the empty value have no
// encoding: passing one is a caller bug and throws std::invalid_argument.
std::string bencode(const Value& x);

// Lists and dictionaries nested deeper than this are refused by bdecode, so
// that hostile input cannot exhaust the stack (real data nests 3 or 4 deep).
inline constexpr int kMaxBencodeDepth = 200;

}  // namespace qfdl
