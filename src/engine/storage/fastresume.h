#pragma once
// The place table at the end of a fast-resume file: one signed little-endian
// entry per place, 16 bits wide below 32768 places, 32 bits from there on.

#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace qfdl {

// What the table holds for a place without a piece of its own; a place that
// holds a piece holds the piece's index.
inline constexpr std::int64_t ALLOCATED = -1;           // on disk, free for any piece
inline constexpr std::int64_t UNALLOCATED = -2;         // never written
inline constexpr std::int64_t FASTRESUME_PARTIAL = -3;  // holds part of a piece, found again from its markers

// The place table could not be read in full; what() says why.
class PlaceTableError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads `numpieces` entries; throws PlaceTableError on a short or failed read.
std::vector<std::int64_t> read_place_table(std::istream& in, std::int64_t numpieces);

// Writes one entry per place; a failed write throws std::ios_base::failure.
void write_place_table(std::ostream& out, const std::vector<std::int64_t>& rplaces);

}  // namespace qfdl
