#pragma once
// 32-bit unsigned integers in network byte order, as the peer wire protocol
// and the resume data store them.

#include <cstdint>
#include <string>
#include <string_view>

namespace qfdl {

inline void append_be32(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value >> 24));
    out.push_back(static_cast<char>(value >> 16));
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value));
}

inline std::string be32(std::uint32_t value) {
    std::string out;
    append_be32(out, value);
    return out;
}

// Reads the first four bytes of `bytes`, which must hold at least four.
inline std::uint32_t read_be32(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}

}  // namespace qfdl
