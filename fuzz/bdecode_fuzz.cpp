// bdecode of arbitrary bytes: only BTFailure may escape, and a decoded value
// re-encodes to a canonical form that decodes back to the same value. Input
// without the number parser's leniency (blanks, '+') re-encodes byte for
// byte: the infohash relies on it.
#include "engine/common/failure.h"
#include "engine/metainfo/bencode.h"
#include "fuzz_support.h"

#include <string>

using namespace qfdl;

namespace {

bool uses_number_leniency(std::string_view input) {
    return input.find_first_of(std::string_view(" \t\n\r+")) != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::bytes_of(data, size);
    Value decoded;
    try {
        decoded = bdecode(input);
    } catch (const BTFailure&) {
        return 0;
    }
    const std::string encoded = bencode(decoded);
    fuzz::require(bdecode(encoded) == decoded, "bdecode(bencode(v)) == v");
    if (!uses_number_leniency(input)) fuzz::require(encoded == input, "bencode(bdecode(x)) == x for canonical x");
    return 0;
}
