#pragma once
// Chooses the piece to ask a peer for next: started pieces first, then a fixed
// random order until `rarest_first_cutoff` pieces are complete, then rarest
// first. Keeps every incomplete piece in the bucket of its availability, in
// random order, with constant-time moves. Callers keep piece indices in range,
// call complete() once per piece, lost_have() only after got_have(), and
// bump() only for incomplete pieces.
//
// Toward a peer that came complete (a seed, typically the publisher's) the
// leeches of a swarm share the work: each asks the seed first for pieces no
// leech holds yet, from a share of its own, so that the seed sends each piece
// once and the leeches pass it on among themselves. Every leech of this
// client derives the same shares from what it sees (its peers' ids and
// have-sets) without any message of its own.

#include "engine/common/value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qfdl {

// Where this leech stands among the leeches it sees.
struct SwarmShare {
    std::int64_t rank = 0;     // its place among the leeches ordered by peer id
    std::int64_t leeches = 1;  // the leeches sharing the work, this one included
    std::int64_t seeds = 0;    // connected peers that came complete
    // How many pieces a leech keeps in flight at a seed: the front of each
    // other leech's share that it is likely fetching already.
    std::int64_t window = 1;
    // The ranks whose shares this leech does not help with (their owners
    // share its line to the seed).
    std::vector<std::int64_t> left_to_owner;
};

struct PiecePickerSettings {
    // Below this many complete pieces any piece will do; from there on the rarest first.
    std::int64_t rarest_first_cutoff = 4;

    static PiecePickerSettings from(const Config& config);
};

class PiecePicker {
public:
    // Whether the peer asked has the piece and the store still has blocks of it.
    using HaveFunc = std::function<bool(std::int64_t)>;

    // Draws the random-first order from Random::engine(), which the torrent
    // seeds beforehand.
    PiecePicker(std::int64_t numpieces, PiecePickerSettings settings);

    void got_have(std::int64_t piece);
    void lost_have(std::int64_t piece);
    void requested(std::int64_t piece, bool seed = false);
    void complete(std::int64_t piece);
    std::optional<std::int64_t> next(const HaveFunc& havefunc, bool seed = false) const;
    // For a seed: the pieces started at seeds first, then a piece no leech
    // holds yet. Of those, this leech's share (a run of pieces) from its
    // start; then, helping, the other shares from their ends, where their
    // owners come last, the next share first. Each helper of a share takes
    // only every (leeches - 1)th piece of it, so that helpers do not meet,
    // and none takes the owner's window. None when nothing is left for this
    // leech: the rest is held, fetched by others, or refused by `havefunc`.
    std::optional<std::int64_t> next_new(const HaveFunc& havefunc, const SwarmShare& share) const;
    // Whether no leech holds the piece yet (nor this one).
    bool is_new(std::int64_t piece, const SwarmShare& share) const {
        return !have_[index(piece)] && numinterests_[index(piece)] <= share.seeds;
    }
    bool am_I_complete() const { return numgot_ == numpieces_; }
    // The piece failed with data from one peer: it goes to the back of its
    // bucket and is no longer started.
    void bump(std::int64_t piece);

    // Entry c counts the pieces of which c copies are known, the local one included.
    const std::vector<std::int64_t>& crosscount() const { return crosscount_; }
    std::int64_t numinterests(std::int64_t piece) const { return numinterests_[index(piece)]; }
    const std::vector<std::int64_t>& bucket(std::int64_t count) const { return interests_[index(count)]; }
    std::int64_t bucket_count() const { return static_cast<std::int64_t>(interests_.size()); }
    const std::vector<std::int64_t>& started() const { return started_; }
    const std::vector<std::int64_t>& seedstarted() const { return seedstarted_; }
    const std::vector<std::int64_t>& scrambled() const { return scrambled_; }

private:
    static std::size_t index(std::int64_t i) { return static_cast<std::size_t>(i); }
    void remove(std::int64_t piece, std::vector<std::int64_t>& bucket);
    void _shift_over(std::int64_t piece, std::vector<std::int64_t>& from, std::vector<std::int64_t>& to);
    void move_crosscount(std::int64_t from, std::int64_t to);
    void forget_started(std::int64_t piece);
    std::optional<std::int64_t> next_started(const HaveFunc& havefunc, bool seed) const;

    std::int64_t numpieces_;
    PiecePickerSettings settings_;
    std::vector<std::vector<std::int64_t>> interests_;
    std::vector<std::int64_t> pos_in_interests_;
    std::vector<std::int64_t> numinterests_;
    std::vector<bool> have_;
    std::vector<std::int64_t> crosscount_;
    std::vector<std::int64_t> started_;
    std::vector<std::int64_t> seedstarted_;
    std::int64_t numgot_ = 0;
    std::vector<std::int64_t> scrambled_;
};

}  // namespace qfdl
