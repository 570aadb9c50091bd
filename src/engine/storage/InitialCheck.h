#pragma once
// The initial check of a torrent's store: which pieces are on disk and in
// which places, from the fast-resume place table or by hashing every place on
// several threads, and which places hold part of a piece (found from block
// markers or holes). It tells Storage what is allocated and downloaded and
// hands the store its findings. Used once, on the torrent's check thread.

#include "engine/common/failure.h"
#include "engine/common/flag.h"
#include "engine/storage/PartialMarks.h"
#include "engine/storage/Storage.h"
#include "engine/transfer/Bitfield.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qfdl {

// A piece without a place yet.
inline constexpr std::int64_t NO_PLACE = -1;

// What the check found; the store builds its live state from it.
struct CheckResult {
    std::vector<std::int64_t> places;   // per piece: its place, or NO_PLACE
    std::vector<std::int64_t> rplaces;  // per place: its piece, ALLOCATED or UNALLOCATED
    Bitfield have;                      // pieces found whole
    Bitfield waschecked;                // found pieces whose digest was taken, not trusted from fast resume
    // Pieces partly written in their place (already in the tables): the begins
    // of their blocks not yet written.
    std::map<std::int64_t, std::set<std::int64_t>> partials;
    bool stopped = false;  // the walk ended early: the pieces found so far, no partials
};

class InitialCheck {
public:
    // Progress of the check; an absent activity keeps the current one.
    using StatusFunc = std::function<void(const std::optional<std::string>& activity, double fractionDone)>;

    struct Settings {
        bool check_hashes = true;       // false: trust that every piece is in its own place
        std::size_t check_threads = 1;  // hashing threads
    };

    // Keeps references to every argument; they must outlive run().
    InitialCheck(Storage& storage, const std::vector<std::string>& hashes, std::int64_t piece_size,
                 const PartialMarks& partial_marks, Settings settings, const ErrorFunc& errorfunc);

    // Runs the check once. `resumefile` (may be null) is positioned after a
    // header that Storage::check_fastresume accepted. `flag` set during the
    // check stops it after the place being taken. Throws BTFailure on a
    // resume table that contradicts the files.
    CheckResult run(std::istream* resumefile, const StatusFunc& statusfunc, const Flag& flag);

private:
    // A place whose markers name one piece: the piece and its unwritten blocks.
    struct PartialPlace {
        std::int64_t place;
        std::set<std::int64_t> unwritten;
    };

    // What a hashing thread learns about one place.
    struct PlaceFindings {
        std::int64_t found_piece = NO_PLACE;     // a piece whose digest the place matches
        std::optional<std::string> last_digest;  // of the last piece's length, when it may be there
        std::optional<PartialPiece> partial;
        std::exception_ptr failure;
    };

    // Both walks return false when `flag` stopped them.
    bool check_recorded_places(const Flag& flag);
    // Returns whether the place's data was read.
    bool check_recorded_place(std::int64_t place);
    bool check_places_by_digest(const StatusFunc& statusfunc, const Flag& flag);
    PlaceFindings examine_place(Storage::Reader& reader, std::int64_t place) const;
    void take_findings(std::int64_t place, PlaceFindings& findings);
    void keep_restorable_partials();
    bool read_place_table(std::istream& resumefile);
    void markgot(std::int64_t piece, std::int64_t place);
    std::int64_t piecelen(std::int64_t piece) const;
    std::int64_t placepos(std::int64_t place) const { return place * piece_size_; }

    Storage& storage_;
    const std::vector<std::string>& hashes_;
    const PartialMarks& partial_marks_;
    const ErrorFunc& errorfunc_;
    const std::int64_t numpieces_;
    const std::int64_t piece_size_;
    const std::int64_t total_length_;
    const Settings settings_;

    bool fastresume_mode_ = false;
    std::int64_t amount_left_;                               // bytes of the pieces not found, for progress
    std::vector<bool> preexisting_;                          // per place: on disk before this run
    std::map<std::string, std::int64_t> missing_by_digest_;  // pieces whose own place is not on disk
    std::map<std::int64_t, PartialPlace> partials_;          // by piece; a later place replaces an earlier one
    CheckResult result_;
};

}  // namespace qfdl
