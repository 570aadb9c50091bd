#pragma once
// Decides whom the torrent uploads to. Every 10 seconds, and when an unchoked
// peer changes its interest or leaves: while downloading, the peers we
// download fastest from plus a rotating optimistic unchoke; while seeding,
// the recently unchoked peers, rotating new ones in at a steady pace. A peer
// that becomes interested while an upload slot is unused gets it at once.
// Loop thread only.

#include "engine/common/Scheduler.h"
#include "engine/common/value.h"
#include "engine/transfer/PeerInterfaces.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qfdl {

class SingleDownload;
class Upload;

// How many peers to unchoke when the option max_uploads leaves it to the
// upload rate (kB/s).
std::int64_t auto_uploads(std::int64_t max_uploads, double max_upload_rate);

// The options the choker reads. Its owner keeps them and rebuilds them when
// one changes at run time; the choker reads them afresh every round.
struct ChokerSettings {
    std::int64_t max_uploads = -1;  // not positive: chosen from the upload rate
    double max_upload_rate = 20;    // kB/s
    std::int64_t min_uploads = 2;

    std::int64_t upload_slots() const { return auto_uploads(max_uploads, max_upload_rate); }
    static ChokerSettings from(const Config& config);
};

class Choker {
public:
    // True once the torrent is complete.
    using DoneFunc = std::function<bool()>;

    // Schedules the first round 10 seconds on; `settings` must outlive the Choker.
    Choker(
        const ChokerSettings& settings, Scheduler scheduler, DoneFunc done = [] { return false; });
    Choker(const Choker&) = delete;
    Choker& operator=(const Choker&) = delete;

    // A connection whose handshake completed, with its two transfer states;
    // all three must stay valid until connection_lost.
    void connection_made(PeerConnection& connection, Upload& upload, SingleDownload& download);
    void connection_lost(PeerConnection& connection);
    void interested(PeerConnection& connection);
    void not_interested(PeerConnection& connection);

    // The number of rounds so far, the clock of Upload::unchoke_time.
    std::int64_t count() const { return count_; }
    struct Peer {
        PeerConnection* connection;
        Upload* upload;
        SingleDownload* download;
    };
    // The connections in their current rotating order.
    std::vector<PeerConnection*> connections() const;
    // The same, with their transfer states.
    const std::vector<Peer>& peers() const { return connections_; }

    static constexpr double round_interval = 10.0;

private:
    void _round_robin();
    void _rechoke();
    void rechoke_seed(bool force_new_unchokes = false);
    // Whether unchoking `newcomer`, choked and just interested, now takes
    // nobody's slot and anticipates what the next round would do.
    bool slot_unused(const Peer& newcomer) const;
    // While downloading: whether the peer competes for a preferred slot.
    static bool is_candidate(const Peer& p);
    void schedule_round();
    Peer* find(const PeerConnection& connection);
    void rotate_to(std::size_t first);

    const ChokerSettings& settings_;
    Scheduler scheduler_;
    DoneFunc done_;
    std::vector<Peer> connections_;
    std::int64_t count_ = 0;
    std::int64_t unchokes_since_last_ = 0;
    TaskHandle next_round_;
};

}  // namespace qfdl
