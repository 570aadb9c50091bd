#pragma once
// The torrent's store of pieces on top of Storage: takes what the initial
// check (InitialCheck) found on disk, held pieces and partly written ones;
// hands out block requests, places and verifies arriving pieces, blames the
// senders of bad data and serves held pieces for upload. The constructor
// (which runs the check) may run on its own thread; every other call comes
// from the event-loop thread after it has returned.

#include "engine/common/failure.h"
#include "engine/common/flag.h"
#include "engine/common/value.h"
#include "engine/storage/InitialCheck.h"
#include "engine/storage/PartialMarks.h"
#include "engine/storage/Storage.h"
#include "engine/transfer/Bitfield.h"
#include "engine/transfer/PieceStore.h"
#include "platform/sha1.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qfdl {

using SourcePtr = std::shared_ptr<BlockSource>;

class StorageWrapper : public PieceStore {
public:
    using FinishedFunc = std::function<void()>;
    using StatusFunc = InitialCheck::StatusFunc;
    using DataFlunkedFunc = std::function<void(std::int64_t length, std::int64_t index)>;
    struct Callbacks {
        FinishedFunc finished;  // the last piece was verified
        StatusFunc statusfunc;  // during the initial check only, on its thread
        DataFlunkedFunc data_flunked;
        ErrorFunc errorfunc;
    };

    // Runs the initial check. `resumefile` (may be null) is positioned after a
    // header that Storage::check_fastresume accepted. When `flag` is set during
    // the check the constructor returns early and the object must be dropped.
    StorageWrapper(Storage& storage, const StorageSettings& settings, std::vector<std::string> hashes,
                   std::int64_t piece_size, Callbacks callbacks, const Flag& flag, const std::string& infohash,
                   std::istream* resumefile);

    std::int64_t get_amount_left() const { return amount_left_; }
    bool do_I_have_anything() const override { return amount_left_ < total_length_; }
    std::string get_have_list() const override { return have_.tostring(); }
    bool do_I_have(std::int64_t index) const override { return have_[index]; }
    bool do_I_have_requests(std::int64_t index) const override;
    // Only while do_I_have_requests(index) holds.
    BlockSpan new_request(std::int64_t index) override;
    // Only for a block new_request handed out that is still outstanding.
    // Returns false when it completed the piece and the piece failed its digest.
    bool piece_came_in(std::int64_t index, std::int64_t begin, std::string_view piece,
                       const SourcePtr& source) override;
    // When `blocks` are every block of the piece, all outstanding, the piece
    // is written in one go if `digest` is its own and held as if its last
    // block had arrived; otherwise nothing is written, the piece is handed
    // out afresh and `source` blamed as its only sender. Else block by block.
    bool whole_piece_came_in(std::int64_t index, const std::vector<BlockSpan>& blocks, std::string_view data,
                             std::string_view digest, const SourcePtr& source) override;
    void request_lost(std::int64_t index, std::int64_t begin, std::int64_t length) override;
    std::optional<std::string> get_piece(std::int64_t index, std::int64_t begin, std::int64_t length) override;
    // Appends the place table after the header Storage wrote.
    void write_fastresume(std::ostream& resumefile) const;

    bool endgame() const override { return endgame_; }
    std::int64_t piece_size() const override { return piece_size_; }
    std::int64_t total_length() const override { return total_length_; }
    std::int64_t get_numpieces() const { return numpieces_; }

    // What the status collector and the torrent read of the store.
    struct Statistics {
        std::int64_t amount_left_with_partials = 0;  // bytes still missing, less those of partial pieces
        std::int64_t stat_numfound = 0;              // pieces the initial check found
        std::int64_t stat_numflunked = 0;            // pieces that failed their digest
        std::int64_t stat_numdownloaded = 0;         // pieces downloaded and verified
        std::set<std::int64_t> stat_active;          // pieces with blocks outstanding
        std::set<std::int64_t> stat_new;             // active pieces that held no data before
        std::set<std::int64_t> stat_dirty;           // pieces with some blocks written
    };
    const Statistics& statistics() const { return stats_; }

private:
    // The blocks of a piece not yet handed out.
    struct Inactive {
        enum class State { not_split, split, held } state = State::not_split;
        std::vector<std::pair<std::int64_t, std::int64_t>> blocks;  // (begin, length) while split
    };

    // The digest of a piece's leading bytes, fed by its blocks as they arrive
    // in order. Blocks that come ahead of a gap wait on disk and are read back
    // and fed as soon as the gap closes, while they are still in the cache.
    struct RunningDigest {
        platform::Sha1 sha;
        std::int64_t hashed = 0;                     // bytes fed from the piece's start
        std::map<std::int64_t, std::int64_t> ahead;  // written past a gap: begin -> length
        bool spoiled = false;                        // a block already fed was written again
    };

    void take_check_result(CheckResult found);
    void restore_partial(std::int64_t index, const std::set<std::int64_t>& unwritten);
    std::int64_t piecelen(std::int64_t piece) const;
    std::int64_t placepos(std::int64_t place) const { return place * piece_size_; }
    void place_first_block(std::int64_t index);
    void initalloc(std::int64_t place, std::int64_t piece);
    void move_piece(std::int64_t old_place, std::int64_t new_place);
    std::int64_t get_free_place();
    void make_inactive(std::int64_t index);
    void hash_arrived(std::int64_t index, std::int64_t begin, std::string_view data);
    // Feeds `amount` bytes of the piece at `index` from disk, from `from` on.
    void hash_from_disk(RunningDigest& running, std::int64_t index, std::int64_t from, std::int64_t amount);
    std::string complete_digest(std::int64_t index);
    bool verify_complete_piece(std::int64_t index);
    void piece_verified(std::int64_t index);
    // The bookkeeping after a piece failed its digest; the caller blames the senders.
    void piece_failed(std::int64_t index, std::int64_t length);

    Storage& storage_;
    std::vector<std::string> hashes_;
    std::int64_t numpieces_;
    std::int64_t piece_size_;
    std::int64_t slice_size_;  // download_slice_size
    FinishedFunc finished_;
    DataFlunkedFunc data_flunked_;
    ErrorFunc errorfunc_;

    std::int64_t total_length_;
    std::int64_t amount_left_;
    std::int64_t amount_inactive_;
    bool endgame_ = false;
    PartialMarks partial_marks_;
    std::vector<std::int32_t> numactive_;
    std::vector<Inactive> inactive_requests_;
    Bitfield have_;
    Bitfield waschecked_;
    std::vector<std::int64_t> places_;   // per piece: its place, or NO_PLACE
    std::vector<std::int64_t> rplaces_;  // per place: its piece, ALLOCATED or UNALLOCATED
    std::int64_t holepos_ = 0;
    std::map<std::int64_t, std::map<std::int64_t, SourcePtr>> download_history_;
    std::map<std::int64_t, std::set<SourcePtr>> failed_pieces_;
    std::map<std::int64_t, std::unique_ptr<RunningDigest>> running_digests_;
    std::string read_back_buffer_;  // reused by every read-back of arrived bytes
    Statistics stats_;
};

}  // namespace qfdl
