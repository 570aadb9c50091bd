/*
 * Keeps connections_ as a rotating queue and turns it into choke and unchoke calls on the peers'
 * Upload objects. Timer rounds, and changes to peers holding a slot, lead to a pass that splits on
 * done_(): download rate plus an optimistic turn, or, once complete, how recently peers were
 * unchoked. A pass walks the queue from the front, so rotating it decides who is next for a free
 * slot. count_ is the clock that unchoke times are compared with.
 */
#include "engine/transfer/Choker.h"

#include "engine/common/random.h"
#include "engine/common/option_values.h"
#include "engine/transfer/Downloader.h"
#include "engine/transfer/Upload.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <tuple>

namespace qfdl {

// A positive max_uploads wins outright. Otherwise the rate decides: 20 gives 4 and 100 gives 7,
// the root of 60 rounded down, while a rate of zero or less gives a fixed 7.
std::int64_t auto_uploads(std::int64_t max_uploads, double max_upload_rate) {
    if (max_uploads > 0) return max_uploads;
    const double rate = max_upload_rate;
    if (rate <= 0) return 7;
    if (rate < 9) return 2;
    if (rate < 15) return 3;
    if (rate < 42) return 4;
    return static_cast<std::int64_t>(std::sqrt(rate * 0.6));
}

ChokerSettings ChokerSettings::from(const Config& config) {
    return {option_int(config, "max_uploads"), option_number(config, "max_upload_rate"),
            option_int(config, "min_uploads")};
}

Choker::Choker(const ChokerSettings& settings, Scheduler scheduler, DoneFunc done)
    : settings_(settings), scheduler_(std::move(scheduler)), done_(std::move(done)) {
    schedule_round();
}

void Choker::schedule_round() {
    next_round_ = scheduler_.schedule([this] { _round_robin(); }, round_interval);
}

std::vector<PeerConnection*> Choker::connections() const {
    std::vector<PeerConnection*> order;
    order.reserve(connections_.size());
    for (const Peer& p : connections_) order.push_back(p.connection);
    return order;
}

// The result points into connections_, so an insert, erase or rotate makes it stale. Null means
// the connection is not registered, which callers treat as nothing to do.
Choker::Peer* Choker::find(const PeerConnection& connection) {
    auto it = std::find_if(connections_.begin(), connections_.end(),
                           [&](const Peer& p) { return p.connection == &connection; });
    return it == connections_.end() ? nullptr : &*it;
}

// The modulo lets callers pass one past the last position, which wraps to the front and leaves the
// order unchanged.
void Choker::rotate_to(std::size_t first) {
    if (connections_.empty()) return;
    std::rotate(connections_.begin(), connections_.begin() + static_cast<std::ptrdiff_t>(first % connections_.size()),
                connections_.end());
}

void Choker::connection_made(PeerConnection& connection, Upload& upload, SingleDownload& download) {
    const auto pos = Random::engine().between(0, static_cast<std::int64_t>(connections_.size()));
    connections_.insert(connections_.begin() + pos, Peer{&connection, &upload, &download});
}

void Choker::connection_lost(PeerConnection& connection) {
    Peer* peer = find(connection);
    if (peer == nullptr) return;
    // Read before the erase, which invalidates peer. Only a departing peer that was using a slot
    // frees one worth handing out again.
    const bool held_a_slot = peer->upload->interested() && !peer->upload->choked();
    connections_.erase(connections_.begin() + (peer - connections_.data()));
    if (held_a_slot) _rechoke();
}

void Choker::interested(PeerConnection& connection) {
    const Peer* peer = find(connection);
    if (peer == nullptr) return;
    if (!peer->upload->choked()) {
        _rechoke();
    } else if (peer->upload->interested() && slot_unused(*peer)) {
        // A choked peer's change of interest otherwise waits for the next
        // round, which would unchoke this one anyway: up to 10 s of a new
        // downloader getting nothing from us while a slot stands idle.
        peer->upload->unchoke(count_);
        // Counted only while seeding, so that the next timed round forces correspondingly fewer
        // new unchokes.
        if (done_()) unchokes_since_last_ += 1;
    }
}

bool Choker::slot_unused(const Peer& newcomer) const {
    const std::int64_t slots = settings_.upload_slots();
    if (done_()) {
        const auto holders = std::count_if(connections_.begin(), connections_.end(),
                                           [](const Peer& p) { return !p.upload->choked() && p.upload->interested(); });
        return holders < slots && newcomer.connection->is_flushed();
    }
    // Up to this many candidates, the round prefers every one of them.
    return std::count_if(connections_.begin(), connections_.end(), is_candidate) <= slots - 1;
}

bool Choker::is_candidate(const Peer& p) { return p.upload->interested() && !p.download->is_snubbed(); }

// Both events share one handler because it reads the interest from Upload, which must therefore
// record the change before either call.
void Choker::not_interested(PeerConnection& connection) { interested(connection); }

void Choker::_round_robin() {
    schedule_round();
    count_ += 1;
    if (done_()) {
        rechoke_seed(true);
        return;
    }
    if (count_ % 3 == 0) {
        // Every 30 seconds a new choked, interested peer gets its turn at the
        // optimistic unchoke.
        auto it = std::find_if(connections_.begin(), connections_.end(),
                               [](const Peer& p) { return p.upload->choked() && p.upload->interested(); });
        // Moving this peer to the front makes the walk in _rechoke() reach it first, so it takes
        // the optimistic turn unless its rate already earns it a preferred slot.
        if (it != connections_.end()) rotate_to(static_cast<std::size_t>(it - connections_.begin()));
    }
    _rechoke();
}

void Choker::_rechoke() {
    if (done_()) {
        rechoke_seed();
        return;
    }
    struct Candidate {
        double rate;
        std::size_t pos;
    };
    std::vector<Candidate> candidates;
    for (std::size_t pos = 0; pos < connections_.size(); ++pos) {
        const Peer& p = connections_[pos];
        if (is_candidate(p)) candidates.push_back({p.download->get_rate(), pos});
    }
    // Stable, so peers with equal rates, such as several at zero, keep their rotation order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.rate > b.rate; });
    // One slot always stays for the optimistic unchoke.
    const std::int64_t slots = settings_.upload_slots();
    const std::int64_t prefcount =
        std::max<std::int64_t>(0, std::min(static_cast<std::int64_t>(candidates.size()), slots - 1));
    std::vector<bool> preferred(connections_.size(), false);
    for (std::int64_t i = 0; i < prefcount; ++i) preferred[candidates[static_cast<std::size_t>(i)].pos] = true;
    // Optimistic turns top the total up to min_uploads and never drop below one: with min_uploads
    // 2, no preferred peers gives 2 turns and three preferred peers give 1.
    std::int64_t optimistic = std::max<std::int64_t>(1, settings_.min_uploads - prefcount);
    for (std::size_t pos = 0; pos < connections_.size(); ++pos) {
        Upload& u = *connections_[pos].upload;
        if (preferred[pos]) {
            u.unchoke(count_);
        } else if (optimistic > 0) {
            // Unchoking an uninterested peer costs nothing, so it uses no slot.
            if (u.interested()) optimistic -= 1;
            u.unchoke(count_);
        } else {
            u.choke();
        }
    }
}

void Choker::rechoke_seed(bool force_new_unchokes) {
    const std::int64_t slots = settings_.upload_slots();
    std::int64_t forced = 0;
    if (force_new_unchokes) {
        // Over three rounds the quotients add up to about a third of the slots.
        const std::int64_t i = (slots + 2) / 3;
        // With 10 slots i is 4, and three successive rounds ask for 1, 1 and 2. Unchokes already
        // made since the last timed round are subtracted.
        forced = std::max<std::int64_t>(0, (i + count_ % 3) / 3 - unchokes_since_last_);
    }
    using Key = std::tuple<std::int64_t, double, std::size_t>;
    std::vector<Key> candidates;
    for (std::size_t pos = 0; pos < connections_.size(); ++pos) {
        const Peer& p = connections_[pos];
        Upload& u = *p.upload;
        if (u.choked() || !u.interested()) continue;
        const std::int64_t unchoked_at = u.unchoke_time().value_or(count_);
        const bool recent = unchoked_at > count_ - 3 || (u.has_buffered() && p.connection->is_flushed());
        // Sorts recent unchokes first, newest leading, then the rest by upload rate. At count 10,
        // a peer unchoked in round 9 gets -9, while one from round 5 gets 1 unless it has buffered
        // data on a flushed connection, which makes it -5.
        candidates.emplace_back(recent ? -unchoked_at : 1, -u.get_rate(), pos);
    }
    std::sort(candidates.begin(), candidates.end());
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(0, slots - forced));
    // Peers cut here stay unchoked for now; the walk below lets them keep a slot or chokes them,
    // depending on what is free when it reaches them.
    if (candidates.size() > keep) candidates.resize(keep);
    std::vector<bool> kept(connections_.size(), false);
    for (const Key& k : candidates) kept[std::get<2>(k)] = true;
    std::int64_t free = slots - static_cast<std::int64_t>(candidates.size());
    if (force_new_unchokes) {
        unchokes_since_last_ = 0;
    } else {
        // Between timed rounds, the slots left to the walk count towards the next round's forced
        // quota.
        unchokes_since_last_ += free;
    }
    std::optional<std::size_t> last;
    for (std::size_t pos = 0; pos < connections_.size(); ++pos) {
        if (kept[pos]) continue;
        const Peer& p = connections_[pos];
        Upload& u = *p.upload;
        if (!u.interested()) {
            u.choke();
        } else if (u.choked()) {
            // A connection that is not flushed is passed over without using up the slot, leaving
            // it for a later peer in the walk.
            if (free > 0 && p.connection->is_flushed()) {
                u.unchoke(count_);
                free -= 1;
                if (free == 0) last = pos;
            }
        } else if (free == 0) {
            u.choke();
        } else {
            free -= 1;
            if (free == 0) last = pos;
        }
    }
    // The next walk starts with the peers passed over this time.
    if (last) rotate_to(*last + 1);
}

}  // namespace qfdl
