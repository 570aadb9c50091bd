/*
 * Converts between a vector of place entries and their packed bytes in a stream. Both directions
 * derive the entry width from the number of entries alone, and neither the width nor the count is
 * stored, so the reader must be given the same count the writer had.
 */
#include "engine/storage/fastresume.h"

#include <string>

namespace qfdl {

namespace {

constexpr std::int64_t wide_table_from = 32768;

int entry_width(std::int64_t numpieces) { return numpieces < wide_table_from ? 2 : 4; }

}  // namespace

std::vector<std::int64_t> read_place_table(std::istream& in, std::int64_t numpieces) {
    const int width = entry_width(numpieces);
    std::vector<std::int64_t> table;
    table.reserve(static_cast<std::size_t>(numpieces));
    char entry[4];
    for (std::int64_t i = 0; i < numpieces; ++i) {
        if (!in.read(entry, width)) {
            if (in.bad()) throw PlaceTableError("read error");
            throw PlaceTableError("not enough entries in the place table");
        }
        std::uint32_t raw = 0;
        for (int b = width - 1; b >= 0; --b) raw = (raw << 8) | static_cast<unsigned char>(entry[b]);
        // The cast to the signed type of the entry's width brings negative markers back: bytes FE
        // FF give raw 65534, which becomes -2.
        table.push_back(width == 2 ? static_cast<std::int16_t>(raw) : static_cast<std::int32_t>(raw));
    }
    return table;
}

void write_place_table(std::ostream& out, const std::vector<std::int64_t>& rplaces) {
    const int width = entry_width(static_cast<std::int64_t>(rplaces.size()));
    std::string bytes;
    bytes.reserve(rplaces.size() * static_cast<std::size_t>(width));
    for (const std::int64_t entry : rplaces) {
        // Going through unsigned keeps the low bits, so -3 leaves as FD FF.
        auto raw = static_cast<std::uint32_t>(entry);
        for (int b = 0; b < width; ++b, raw >>= 8) bytes.push_back(static_cast<char>(raw & 0xFF));
    }
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw std::ios_base::failure("Could not write the place table");
}

}  // namespace qfdl
