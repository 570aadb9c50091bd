#pragma once
// The length of one piece of a torrent: every piece has `piece_size` bytes
// except the last, which holds what is left of `total_length`.

#include <algorithm>
#include <cstdint>

namespace qfdl {

inline std::int64_t piece_length(std::int64_t index, std::int64_t piece_size, std::int64_t total_length) {
    return std::min(piece_size, total_length - index * piece_size);
}

}  // namespace qfdl
