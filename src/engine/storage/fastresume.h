#pragma once
// The place table at the end of a fast-resume file: one signed little-endian
// entry per place, 16 bits wide below 32768 places, 32 bits from there on.

#include <cstdint>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <vector>

namespace qfdl {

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
