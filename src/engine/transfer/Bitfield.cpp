/*
 * Stores bits with a running count of the unset ones; when that count reaches zero the bytes are
 * dropped and rebuilt on demand by tostring().
 */
#include "engine/transfer/Bitfield.h"

#include <array>

namespace qfdl {
namespace {

constexpr std::array<std::uint8_t, 256> make_counts() {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b)
        for (int v = b; v; v >>= 1) table[b] += v & 1;
    return table;
}
constexpr auto counts = make_counts();

std::size_t byte_count(std::int64_t length) { return static_cast<std::size_t>((length + 7) / 8); }

}  // namespace

Bitfield::Bitfield(std::int64_t length_) : length(length_), numfalse(length_), bits_(byte_count(length_), '\0') {
    if (length < 0) throw std::invalid_argument("negative bitfield length");
    if (numfalse == 0) {
        bits_.clear();
        complete_ = true;
    }
}

Bitfield::Bitfield(std::int64_t length_, std::string_view bitstring) : length(length_), numfalse(0) {
    if (length < 0) throw MalformedBitfield();
    const std::int64_t spare = length % 8;
    if (bitstring.size() != byte_count(length)) throw MalformedBitfield();
    // With length 10, spare is 2: shifting out the two used bits leaves the six low ones, which
    // must be zero. The size check above ensures back() has a byte to read.
    if (spare > 0 && ((static_cast<unsigned char>(bitstring.back()) << spare) & 0xFF) != 0) throw MalformedBitfield();
    std::int64_t set_count = 0;
    for (unsigned char c : bitstring) set_count += counts[c];
    numfalse = length - set_count;
    if (numfalse == 0)
        complete_ = true;
    else
        bits_.assign(bitstring);
}

void Bitfield::set(std::int64_t i) {
    // Setting a bit twice must not lower numfalse twice.
    if ((*this)[i]) return;
    bits_[static_cast<std::size_t>(i >> 3)] |= static_cast<char>(0x80u >> (i & 7));
    if (--numfalse == 0) {
        // Swapping with a temporary releases the memory, which clear() need not do.
        std::string().swap(bits_);
        complete_ = true;
    }
}

std::string Bitfield::tostring() const {
    if (!complete_) return bits_;
    std::string out(static_cast<std::size_t>(length / 8), '\xFF');
    // Length 10 gives one 0xFF byte, then 0xC0.
    if (const auto spare = length % 8) out.push_back(static_cast<char>((0xFF << (8 - spare)) & 0xFF));
    return out;
}

}  // namespace qfdl
