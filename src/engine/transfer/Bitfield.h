#pragma once
// Which pieces someone has, packed eight to a byte (element 0 is the high bit
// of the first byte). Elements are only ever set; a complete field drops its
// array and answers true for every element.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qfdl {

// A wire-form bit string that does not fit the field's length.
class MalformedBitfield : public std::runtime_error {
public:
    MalformedBitfield() : std::runtime_error("malformed bitfield") {}
};

class Bitfield {
public:
    explicit Bitfield(std::int64_t length);
    // From a peer's bitfield payload; throws MalformedBitfield when the byte
    // count is wrong or a spare bit is set.
    Bitfield(std::int64_t length, std::string_view bitstring);

    // `i` must be in [0, length).
    bool operator[](std::int64_t i) const {
        return complete_ || (static_cast<unsigned char>(bits_[static_cast<std::size_t>(i >> 3)]) & (0x80u >> (i & 7)));
    }
    void set(std::int64_t i);
    std::int64_t size() const { return length; }
    bool complete() const { return complete_; }
    // The wire form: length / 8 bytes rounded up, spare bits zero.
    std::string tostring() const;

    const std::int64_t length;
    std::int64_t numfalse;

private:
    std::string bits_;  // empty once complete
    bool complete_ = false;
};

}  // namespace qfdl
