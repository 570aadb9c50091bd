#include "engine/storage/PartialMarks.h"

#include "engine/common/big_endian.h"

#include <algorithm>
#include <utility>

namespace qfdl {

namespace {

constexpr std::size_t ix(std::int64_t i) { return static_cast<std::size_t>(i); }

}  // namespace

PartialMarks::PartialMarks(const std::string& infohash, std::int64_t slice_size, std::int64_t numpieces, bool sparse)
    : text_(std::string("BitTorrent - this part has not been ") + "downloaded yet." + infohash +
            be32(static_cast<std::uint32_t>(slice_size))),
      slice_size_(slice_size),
      numpieces_(numpieces),
      sparse_(sparse) {}

bool PartialMarks::enabled() const { return slice_size_ > static_cast<std::int64_t>(text_.size()) + 4; }

std::string PartialMarks::marker(std::int64_t piece) const {
    if (!enabled()) return {};
    return text_ + be32(static_cast<std::uint32_t>(piece));
}

std::optional<PartialPiece> PartialMarks::detect(std::string_view data, std::int64_t place) const {
    if (auto marked = detect_marked(data)) return marked;
    return detect_unwritten_holes(data, place);
}

std::optional<PartialPiece> PartialMarks::detect_marked(std::string_view data) const {
    if (!enabled()) return std::nullopt;
    const auto marker_length = static_cast<std::int64_t>(text_.size()) + 4;
    const auto length = static_cast<std::int64_t>(data.size());
    std::optional<std::int64_t> index;
    std::set<std::int64_t> unwritten;
    bool written_seen = false;
    std::int64_t next = 0;
    for (std::int64_t b = 0; b < length - marker_length; b += slice_size_) {
        next = b + slice_size_;
        const std::string_view block = data.substr(ix(b));
        if (block.substr(0, text_.size()) != text_) {
            written_seen = true;
            continue;
        }
        const std::int64_t marked = read_be32(block.substr(text_.size(), 4));
        if (marked >= numpieces_ || (index && marked != *index)) return std::nullopt;
        index = marked;
        unwritten.insert(b);
    }
    if (!index || !written_seen) return std::nullopt;
    // The final block is too short to carry a marker: ask for it again.
    if (next < length) unwritten.insert(next);
    return PartialPiece{*index, std::move(unwritten)};
}

// On files with holes a piece put in a place never written before gets no
// markers: the blocks it has not written yet are still holes, which read as
// zeros. Such a place can only hold its own piece. A block of real zeros is
// asked for again, which costs one block; a place with markers is read by
// them alone.
std::optional<PartialPiece> PartialMarks::detect_unwritten_holes(std::string_view data, std::int64_t place) const {
    if (!sparse_) return std::nullopt;
    std::set<std::int64_t> unwritten;
    bool written_seen = false;
    for (std::size_t b = 0; b < data.size(); b += ix(slice_size_)) {
        const std::string_view block = data.substr(b, ix(slice_size_));
        if (block.starts_with(text_)) return std::nullopt;
        if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; }))
            unwritten.insert(static_cast<std::int64_t>(b));
        else
            written_seen = true;
    }
    if (unwritten.empty() || !written_seen) return std::nullopt;
    return PartialPiece{place, std::move(unwritten)};
}

}  // namespace qfdl
