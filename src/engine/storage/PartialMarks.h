#pragma once
// How a partly written piece is told apart on disk. A piece put in a place
// not yet written as its own has each block start with a marker (a fixed
// text, the infohash, the block size, then the piece's index) until the block
// arrives; on files with holes a piece in its own never-written place has no
// markers, and its missing blocks read as zeros. Reading a place back finds
// the piece it holds part of and its missing blocks. Immutable once made, so
// the check's hashing threads share it.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qfdl {

// A piece partly written in a place, and the begins of its blocks not yet written.
struct PartialPiece {
    std::int64_t piece = 0;
    std::set<std::int64_t> unwritten;
};

class PartialMarks {
public:
    // `sparse`: the data files keep holes, so unwritten blocks read as zeros.
    PartialMarks(const std::string& infohash, std::int64_t slice_size, std::int64_t numpieces, bool sparse);

    // A block too small to hold the marker and the piece index gets none, so
    // partly downloaded pieces are then downloaded again after a restart.
    bool enabled() const;
    // What starts each block of `piece` until it arrives; empty when disabled.
    std::string marker(std::int64_t piece) const;
    // The piece `data`, read from `place`, holds part of; absent when it
    // holds none (or a whole piece, or bytes that tell nothing).
    std::optional<PartialPiece> detect(std::string_view data, std::int64_t place) const;

private:
    std::optional<PartialPiece> detect_marked(std::string_view data) const;
    std::optional<PartialPiece> detect_unwritten_holes(std::string_view data, std::int64_t place) const;

    std::string text_;  // the marker without the piece index
    std::int64_t slice_size_;
    std::int64_t numpieces_;
    bool sparse_;
};

}  // namespace qfdl
