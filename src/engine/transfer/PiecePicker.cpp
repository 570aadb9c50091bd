/*
 * Tracks how many peers hold each piece and picks the next piece to fetch from that. Peer
 * announcements and withdrawals move an incomplete piece between adjacent buckets, while
 * completing a piece takes it out of the buckets for good. The bucket lists, the position table
 * and the availability counts describe the same state and must change together, since removal
 * trusts the stored position without searching. Both selection paths try started pieces first and
 * change nothing, so the caller must report its choice through requested().
 */
#include "engine/transfer/PiecePicker.h"

#include "engine/common/random.h"
#include "engine/common/option_values.h"

#include <algorithm>
#include <numeric>

namespace qfdl {
namespace {

// Larger than any availability count.
constexpr std::int64_t no_count = std::int64_t{1} << 30;

// Erases the first match only, which is enough because requested() never adds a piece twice; an
// absent value is ignored.
void erase_value(std::vector<std::int64_t>& items, std::int64_t value) {
    auto it = std::find(items.begin(), items.end(), value);
    if (it != items.end()) items.erase(it);
}

bool contains(const std::vector<std::int64_t>& items, std::int64_t value) {
    return std::find(items.begin(), items.end(), value) != items.end();
}

}  // namespace

PiecePickerSettings PiecePickerSettings::from(const Config& config) {
    return {option_int(config, "rarest_first_cutoff")};
}

PiecePicker::PiecePicker(std::int64_t numpieces, PiecePickerSettings settings)
    : numpieces_(numpieces),
      settings_(settings),
      interests_(1),
      pos_in_interests_(index(numpieces)),
      numinterests_(index(numpieces), 0),
      have_(index(numpieces), false),
      crosscount_{numpieces} {
    // With no peers known, each piece has availability 0, so bucket 0 holds them all and piece i
    // sits at position i.
    std::iota(pos_in_interests_.begin(), pos_in_interests_.end(), 0);
    interests_[0] = pos_in_interests_;
    scrambled_ = pos_in_interests_;
    Random::engine().shuffle(scrambled_);
}

// Counts move by one copy at a time, so `to` can be at most one past the end and a single new
// entry is enough.
void PiecePicker::move_crosscount(std::int64_t from, std::int64_t to) {
    crosscount_[index(from)] -= 1;
    if (index(to) == crosscount_.size()) crosscount_.push_back(0);
    crosscount_[index(to)] += 1;
}

// Fills the gap with the bucket's last piece instead of shifting the rest, which keeps removal
// constant-time. If the piece is itself the last, it is written over itself and then popped. Its
// own stored position is stale afterwards, until _shift_over() sets it again.
void PiecePicker::remove(std::int64_t piece, std::vector<std::int64_t>& bucket) {
    const std::int64_t pos = pos_in_interests_[index(piece)];
    const std::int64_t moved = bucket.back();
    bucket[index(pos)] = moved;
    pos_in_interests_[index(moved)] = pos;
    bucket.pop_back();
}

void PiecePicker::_shift_over(std::int64_t piece, std::vector<std::int64_t>& from, std::vector<std::int64_t>& to) {
    remove(piece, from);
    // A random slot in the target keeps every bucket in random order without
    // ever shuffling one.
    const auto length = static_cast<std::int64_t>(to.size());
    const std::int64_t p = Random::engine().between(0, length);
    if (p == length) {
        to.push_back(piece);
        pos_in_interests_[index(piece)] = length;
        return;
    }
    // The piece that held the slot moves to the end: with `to` as [7, 9] and p = 0, the result is
    // [piece, 9, 7].
    const std::int64_t displaced = to[index(p)];
    to.push_back(displaced);
    pos_in_interests_[index(displaced)] = length;
    to[index(p)] = piece;
    pos_in_interests_[index(piece)] = p;
}

void PiecePicker::got_have(std::int64_t piece) {
    const std::int64_t k = numinterests_[index(piece)];
    // A local copy counts in crosscount_ but not in numinterests_, hence the extra one for a held
    // piece.
    const std::int64_t c = k + (have_[index(piece)] ? 1 : 0);
    move_crosscount(c, c + 1);
    numinterests_[index(piece)] = k + 1;
    if (have_[index(piece)]) return;
    // The new bucket must exist before references to two buckets are passed on, because growing
    // interests_ may move them all.
    if (index(k + 1) == interests_.size()) interests_.emplace_back();
    _shift_over(piece, interests_[index(k)], interests_[index(k + 1)]);
}

void PiecePicker::lost_have(std::int64_t piece) {
    const std::int64_t k = numinterests_[index(piece)];
    const std::int64_t c = k + (have_[index(piece)] ? 1 : 0);
    move_crosscount(c, c - 1);
    numinterests_[index(piece)] = k - 1;
    // A held piece is in no bucket, so only its counts change.
    if (have_[index(piece)]) return;
    _shift_over(piece, interests_[index(k)], interests_[index(k - 1)]);
}

void PiecePicker::requested(std::int64_t piece, bool seed) {
    if (!contains(started_, piece)) started_.push_back(piece);
    if (seed && !contains(seedstarted_, piece)) seedstarted_.push_back(piece);
}

void PiecePicker::complete(std::int64_t piece) {
    have_[index(piece)] = true;
    const std::int64_t k = numinterests_[index(piece)];
    // The local copy raises the known copies from k to k + 1, but numinterests_ stays at k because
    // it counts peers alone.
    move_crosscount(k, k + 1);
    numgot_ += 1;
    remove(piece, interests_[index(k)]);
    forget_started(piece);
}

void PiecePicker::forget_started(std::int64_t piece) {
    erase_value(started_, piece);
    erase_value(seedstarted_, piece);
}

std::optional<std::int64_t> PiecePicker::next_started(const HaveFunc& havefunc, bool seed) const {
    // Finishing started pieces first keeps partial pieces few; a seed only
    // finishes what was started from seeds.
    std::int64_t best = no_count;
    // Collects the candidates tied for the lowest availability; a rarer one restarts the list, and
    // the final draw among them is random.
    std::vector<std::int64_t> bests;
    for (const std::int64_t piece : seed ? seedstarted_ : started_) {
        if (!havefunc(piece)) continue;
        const std::int64_t count = numinterests_[index(piece)];
        if (count < best) {
            best = count;
            bests.assign(1, piece);
        } else if (count == best) {
            bests.push_back(piece);
        }
    }
    if (bests.empty()) return std::nullopt;
    return bests[index(Random::engine().between(0, static_cast<std::int64_t>(bests.size()) - 1))];
}

std::optional<std::int64_t> PiecePicker::next(const HaveFunc& havefunc, bool seed) const {
    if (const auto started = next_started(havefunc, seed)) return started;
    // Early on, any complete piece is worth more than a rare one: it can be
    // traded at once.
    if (numgot_ < settings_.rarest_first_cutoff) {
        // scrambled_ keeps completed pieces too, so havefunc has to turn those down.
        for (const std::int64_t piece : scrambled_) {
            if (havefunc(piece)) return piece;
        }
        return std::nullopt;
    }
    // Bucket 0 is skipped because no peer is known to have its pieces. Going up from 1 visits the
    // rarest first, and the random order inside a bucket breaks ties.
    for (std::size_t k = 1; k < interests_.size(); ++k) {
        for (const std::int64_t piece : interests_[k]) {
            if (havefunc(piece)) return piece;
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> PiecePicker::next_new(const HaveFunc& havefunc, const SwarmShare& share) const {
    if (const auto started = next_started(havefunc, true)) return started;
    const auto wanted_new = [&](std::int64_t piece) { return is_new(piece, share) && havefunc(piece); };
    const std::int64_t n = std::max<std::int64_t>(share.leeches, 1);
    // Integer division makes the shares meet without gaps or overlap even when they are uneven: 10
    // pieces among 3 leeches start at 0, 3 and 6, and the last share ends at 10.
    const auto share_begin = [&](std::int64_t s) { return s * numpieces_ / n; };
    const std::int64_t own = share.rank % n;
    for (std::int64_t p = share_begin(own); p < share_begin(own + 1); ++p) {
        if (wanted_new(p)) return p;
    }
    // This leech is the d-th helper of the share d places after its own, so
    // every share has one first helper.
    for (std::int64_t d = 1; d < n; ++d) {
        const std::int64_t s = (own + d) % n;
        if (std::find(share.left_to_owner.begin(), share.left_to_owner.end(), s) != share.left_to_owner.end()) continue;
        const std::int64_t begin = share_begin(s);
        std::int64_t past_window = begin;
        // Steps past the first `window` new pieces of the share; pieces that are no longer new are
        // passed over without counting.
        for (std::int64_t seen = 0; past_window < share_begin(s + 1) && seen < share.window; ++past_window) {
            if (is_new(past_window, share)) seen += 1;
        }
        for (std::int64_t p = share_begin(s + 1) - 1; p >= past_window; --p) {
            // With n = 3 and a share of pieces 6 to 9, the helper with d = 1 may take 8 or 6 and
            // the one with d = 2 may take 9 or 7, less whatever lies in the window. The divisor is
            // never zero, as this loop runs only when n is at least 2.
            if ((p - begin) % (n - 1) == d - 1 && wanted_new(p)) return p;
        }
    }
    return std::nullopt;
}

void PiecePicker::bump(std::int64_t piece) {
    auto& bucket = interests_[index(numinterests_[index(piece)])];
    const std::int64_t pos = pos_in_interests_[index(piece)];
    // Moves the piece to the end and keeps the others in order: bumping 7 in [4, 7, 9] gives [4,
    // 9, 7]. Each piece from the old position onward has shifted, so those positions are rewritten
    // below.
    std::rotate(bucket.begin() + pos, bucket.begin() + pos + 1, bucket.end());
    for (std::size_t i = index(pos); i < bucket.size(); ++i)
        pos_in_interests_[index(bucket[i])] = static_cast<std::int64_t>(i);
    forget_started(piece);
}

}  // namespace qfdl
