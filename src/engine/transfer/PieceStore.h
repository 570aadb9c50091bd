#pragma once
// What the download and upload sides need from the torrent's piece store:
// handing out block requests, taking received blocks, serving held blocks.
// The store keeps the BlockSource of every block it took, so that it can
// blame or credit the sender once the piece is verified.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qfdl {

// The sender of stored blocks, told how the pieces it contributed to fared.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    // A piece with blocks from this sender passed its hash check (called once
    // per contributed block).
    virtual void good(std::int64_t index) = 0;
    // A piece with data from this sender failed; `bump` when it was the only sender.
    virtual void bad(std::int64_t index, bool bump = false) = 0;
};

// One block of a piece: `length` bytes at offset `begin`.
struct BlockSpan {
    std::int64_t begin;
    std::int64_t length;
};

class PieceStore {
public:
    virtual ~PieceStore() = default;

    // True once every missing block has been handed out at least once; never cleared.
    virtual bool endgame() const = 0;
    virtual bool do_I_have(std::int64_t index) const = 0;
    // The piece is not held and still has blocks to hand out.
    virtual bool do_I_have_requests(std::int64_t index) const = 0;
    // Only when do_I_have_requests(index); may turn on endgame().
    virtual BlockSpan new_request(std::int64_t index) = 0;
    // A handed-out block will not arrive; it becomes available again.
    virtual void request_lost(std::int64_t index, std::int64_t begin, std::int64_t length) = 0;
    // Stores a handed-out, outstanding block. False only when it completed
    // the piece and the piece failed its hash check.
    virtual bool piece_came_in(std::int64_t index, std::int64_t begin, std::string_view data,
                               const std::shared_ptr<BlockSource>& source) = 0;
    // Stores a piece that arrived whole: `data` is all of it, `blocks` the
    // handed-out requests for it that the caller holds, `digest` the SHA-1
    // the caller computed of `data`. Answers as piece_came_in does for the
    // block that completes a piece. This stores the caller's blocks one by
    // one; a store that can take the piece in one go overrides it.
    virtual bool whole_piece_came_in(std::int64_t index, const std::vector<BlockSpan>& blocks, std::string_view data,
                                     std::string_view /*digest*/, const std::shared_ptr<BlockSource>& source) {
        bool passed = true;
        for (const BlockSpan& block : blocks) {
            const std::string_view bytes =
                data.substr(static_cast<std::size_t>(block.begin), static_cast<std::size_t>(block.length));
            if (!piece_came_in(index, block.begin, bytes, source)) passed = false;
        }
        return passed;
    }
    // `length` bytes of a held piece, or absent when the piece is not held or
    // the span runs past its end.
    virtual std::optional<std::string> get_piece(std::int64_t index, std::int64_t begin, std::int64_t length) = 0;
    virtual bool do_I_have_anything() const = 0;
    // The held pieces in bitfield wire form.
    virtual std::string get_have_list() const = 0;
    virtual std::int64_t piece_size() const = 0;
    virtual std::int64_t total_length() const = 0;
};

}  // namespace qfdl
