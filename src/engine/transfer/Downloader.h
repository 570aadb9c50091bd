#pragma once
// The download side of a torrent: which blocks to ask each peer for, how many
// to keep in flight (enough for its round trip, never more than it keeps
// queued), taking back requests a quiet peer holds, the endgame that
// duplicates the last requests across peers, and tracing bad data back to its
// senders. Toward a peer that came complete (a seed) it asks for pieces no
// leech holds yet, sharing them out among the leeches (see PiecePicker), and
// leaves pieces a leech holds to that leech while it serves as fast as the
// seed. Other peers leave to peers on the LAN the pieces these hold while they
// serve us at least half as fast: LAN bytes cost the player's link nothing, and
// a LAN peer held back by its upload cap must not slow the download. Runs on
// the loop thread.

#include "engine/common/Scheduler.h"
#include "engine/common/value.h"
#include "engine/transfer/BandwidthDelay.h"
#include "engine/transfer/Bitfield.h"
#include "engine/transfer/Measure.h"
#include "engine/transfer/PeerInterfaces.h"
#include "engine/transfer/PieceStore.h"
#include "engine/transfer/PiecePicker.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qfdl {

class Downloader;
class SingleDownload;

// A block request: `length` bytes at `begin` within piece `index`.
struct Request {
    std::int64_t index;
    std::int64_t begin;
    std::int64_t length;
    bool operator==(const Request&) const = default;
};

// For sets and maps of requests.
struct RequestHash {
    std::size_t operator()(const Request& r) const;
};

// How many requests to keep outstanding at a peer that delivers `rate` bytes
// per second: two more than it delivers in four seconds, growing only as
// 7.5 % of that once past 50.
std::int64_t request_backlog(double rate, std::int64_t chunksize);

// What one peer address has sent over the torrent's life.
struct PerIPStats {
    std::int64_t numgood = 0;
    std::map<std::int64_t, std::int64_t> bad;  // piece → failures with data from here
    std::int64_t numconnections = 0;
    SingleDownload* lastdownload = nullptr;  // the newest open connection, if any
    std::string peerid;
};

// An address that sent data of a failed piece; `stats` points into the
// Downloader's per-address table.
struct BadPeer {
    bool banned = false;
    const PerIPStats* stats = nullptr;
};

// The sender of one connection's blocks, as the store remembers it. Outlives
// the connection; the store may call it only while the Downloader lives.
class BadDataGuard : public BlockSource {
public:
    BadDataGuard(SingleDownload& download, Downloader& downloader, PerIPStats& stats);

    void good(std::int64_t index) override;
    void bad(std::int64_t index, bool bump = false) override;

private:
    friend class SingleDownload;
    SingleDownload* download_;  // absent once the connection closed or was kicked
    std::string ip_;
    Downloader& downloader_;
    PerIPStats& stats_;
    std::optional<std::int64_t> lastindex_;
};

// The download state of one connection. The connection must call
// disconnected() before destroying it while the Downloader still runs.
class SingleDownload : public DownloadState {
public:
    SingleDownload(Downloader& downloader, PeerConnection& connection);
    ~SingleDownload() override;
    SingleDownload(const SingleDownload&) = delete;
    SingleDownload& operator=(const SingleDownload&) = delete;

    void got_choke() override;
    void got_unchoke() override;
    void got_have(std::int64_t index) override;
    void got_have_bitfield(Bitfield have) override;
    bool got_piece(std::int64_t index, std::int64_t begin, std::string_view block) override;
    void disconnected() override;

    // The peer has sent nothing for longer than `snub_time`.
    bool is_snubbed() const;
    // The most requests to keep outstanding at the peer, a piece's burst
    // included: what it says it keeps queued, or a default all common peers
    // keep; halved each time it lets requests time out.
    std::int64_t request_cap() const;
    // How long the peer may hold our requests without sending a block
    // before they go back to the pool: four block times at its rate, within bounds.
    double request_timeout();
    // Its requests timed out and no block came since: it gets one at a time.
    bool stalled() const { return stalled_; }
    const BandwidthDelay& bandwidth_delay() const { return bandwidth_delay_; }
    double get_rate() { return measure.get_rate(); }

    PeerConnection& connection;
    bool choked() const { return choked_; }
    bool interested() const { return interested_; }
    const std::deque<Request>& active_requests() const { return active_requests_; }
    const Bitfield& have() const { return *have_; }
    std::int64_t backlog() const { return backlog_; }
    Measure measure;      // our download rate from this peer
    Measure peermeasure;  // the peer's own download rate, from its have messages

private:
    friend class Downloader;

    bool is_seed() const { return have_->numfalse == 0; }
    // A seed when it came: the publisher's or a finished player's, not a
    // leech of the swarm.
    bool came_complete() const { return came_complete_; }
    bool wants(std::int64_t piece) const;
    void set_interested();
    void set_not_interested();
    std::int64_t _backlog();
    void _request_more(const std::vector<std::int64_t>* indices = nullptr);
    // The next piece to ask for, of `indices` if given; `share` when the
    // peer is a seed that leeches share.
    std::optional<std::int64_t> choose(const std::vector<std::int64_t>* indices,
                                       const std::optional<SwarmShare>& share);
    void fix_download_endgame();
    void _letgo(bool cancel = false);
    void send(const Request& r);
    // When each outstanding request went out and how much the peer had
    // delivered by then, in the order of active_requests_.
    struct Sent {
        double at;
        std::int64_t delivered;
    };
    // Removes `r` from the requests outstanding and tells when it went out;
    // absent if it was not there.
    std::optional<Sent> take_request(const Request& r);
    void forget_requests();
    // Gives back requests held too long; the peer is stalled until it sends a block.
    void time_out();

    Downloader& downloader_;
    bool choked_ = true;
    bool interested_ = false;
    std::deque<Request> active_requests_;
    std::optional<Bitfield> have_;  // replaced as a whole by a bitfield message
    bool came_complete_ = false;
    // Since when this seed has had no regular work from us although it has
    // pieces we lack: we left them to leeches. Past the patience it gets
    // those too, until it has regular work again.
    std::optional<double> left_to_leeches_since_;
    // It has pieces we lack, all left to LAN peers: asked again at each scan,
    // and past the patience it takes those too, until it has regular work again.
    bool left_to_lan_ = false;
    std::optional<double> left_to_lan_since_;
    double last_ = 0.0;
    std::optional<std::int64_t> example_interest_;
    std::int64_t backlog_ = 2;
    std::shared_ptr<BadDataGuard> guard_;

    std::deque<Sent> sent_;  // in the order of active_requests_
    std::int64_t delivered_ = 0;
    BandwidthDelay bandwidth_delay_;
    // Since when the peer has owed us a block: its last block, or the
    // request that found its queue empty.
    double waiting_since_ = 0.0;
    double interested_since_ = 0.0;
    double unchoked_at_ = -1.0;  // its last unchoke; none yet
    bool stalled_ = false;
    bool delivered_since_timeout_ = false;
    std::optional<std::int64_t> timeout_cap_;  // the cap learnt from time-outs
};

// The options the downloader and its peers' download sides read. Its owner
// keeps them and rebuilds them when one changes at run time.
struct DownloaderSettings {
    std::int64_t download_slice_size = 1 << 14;
    double snub_time = 30;
    double max_rate_period = 20;
    bool retaliate_to_garbled_data = true;

    static DownloaderSettings from(const Config& config);
};

class Downloader {
public:
    struct Callbacks {
        std::function<void(std::int64_t bytes)> measurefunc;  // verified-path bytes from peers
        // Closes a connection later, never inside the current call.
        std::function<void(PeerConnection&)> kickfunc;
        std::function<void(const std::string& ip)> banfunc;
    };

    // `settings`, `my_id` (the peer id this client tells its peers), `storage`,
    // `picker` and `downmeasure` must outlive the Downloader. `schedule` runs
    // the scan for requests held too long, every `scan_interval` seconds.
    Downloader(const DownloaderSettings& settings, const std::string& my_id, PieceStore& storage, PiecePicker& picker,
               std::int64_t numpieces, Measure& downmeasure, Callbacks callbacks, Scheduler scheduler);
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    std::unique_ptr<SingleDownload> make_download(PeerConnection& connection);
    // Which peer addresses are on our LAN (heard through local discovery).
    void set_local_peers(std::function<bool(const std::string& ip)> is_local) { is_local_ = std::move(is_local); }
    void lost_peer(SingleDownload& download);
    void kick(SingleDownload& download);
    void ban(const std::string& ip);

    // Hooks for a source beside the peers (a web seed) that takes blocks from
    // the same store. Its blocks of `index` are free again (given back
    // unwritten, or the piece failed): the peers take the piece on.
    void blocks_returned(std::int64_t index);
    // Its claims turned the store's endgame on.
    void endgame_began();
    // Its data completed piece `index`.
    void completed_elsewhere(std::int64_t index);
    // In the endgame it fetched a block the peers were asked for: stores it,
    // as a peer's would be, while it is still wanted, and cancels it at the
    // peers. Returns whether it was stored.
    bool endgame_block_came_in(std::int64_t index, std::int64_t begin, std::string_view block,
                               const std::shared_ptr<BlockSource>& source);

    const std::vector<SingleDownload*>& downloads() const { return downloads_; }
    const std::map<std::string, PerIPStats>& perip() const { return perip_; }
    const std::map<std::string, BadPeer>& bad_peers() const { return bad_peers_; }
    std::int64_t discarded_bytes() const { return discarded_bytes_; }
    std::int64_t numpieces() const { return numpieces_; }

    // Requests kept outstanding at a peer that does not say how many it
    // keeps: below the queues of common clients (libtorrent 1.2 keeps 500).
    static constexpr std::int64_t default_request_queue = 250;
    // The most kept at any peer, whatever it says (libtorrent 2.0 keeps 2,000).
    static constexpr std::int64_t max_request_queue = 2000;
    // A healthy peer under load can pause this long between blocks; a slow
    // peer gets up to the longer bound.
    static constexpr double min_request_timeout = 10.0;
    static constexpr double max_request_timeout = 60.0;
    static constexpr double scan_interval = 1.0;
    // How long a seed waits for the leeches to fetch what it leaves to them
    // before it takes any piece again.
    static constexpr double seed_patience = 4.0;
    // A LAN peer's unchoke after our interest, and its first blocks after
    // a request, arrive within this; until then neither its choke nor its
    // rate can tell how well it serves.
    static constexpr double lan_start_grace = 1.0;

private:
    friend class SingleDownload;
    friend class BadDataGuard;

    bool retaliates() const;
    std::int64_t piece_length(std::int64_t index) const;
    void close_seeds();
    // Where this client stands among the leeches of its own kind (client and
    // version) it is connected to; none while it sees no other.
    // `seed` is the seed it is asked for.
    std::optional<SwarmShare> swarm_share(SingleDownload& seed) const;
    // Whether a leech other than `seed` holds the piece and serves us at
    // least half as fast as `seed` does.
    bool served_by_a_leech(std::int64_t piece, SingleDownload& seed) const;
    // For a peer off the LAN: the LAN peers that serve us now (unchoked, not
    // stalled, and idle, just asked, or at least half as fast as it is);
    // empty for a LAN peer itself.
    std::vector<const SingleDownload*> lan_peers_serving(SingleDownload& asking) const;
    // Hands pieces whose blocks came back to the store to the peers.
    void offer_lost(const std::vector<std::int64_t>& lost, const SingleDownload* except = nullptr);
    void start_endgame();
    void share_out_in_endgame(std::int64_t index);
    void schedule_scan();
    // Times out requests held too long and gives stalled peers a request to answer.
    void scan_requests();

    const DownloaderSettings& settings_;
    const std::string& my_id_;
    PieceStore& storage_;
    PiecePicker& picker_;
    std::int64_t chunksize_;
    Measure& downmeasure_;
    std::int64_t numpieces_;
    double snub_time_;
    Callbacks callbacks_;
    std::vector<SingleDownload*> downloads_;
    std::map<std::string, PerIPStats> perip_;  // entries are never removed
    std::map<std::string, BadPeer> bad_peers_;
    std::int64_t discarded_bytes_ = 0;
    std::vector<Request> all_requests_;  // in endgame: every request still wanted
    Scheduler scheduler_;
    TaskHandle next_scan_;
    std::function<bool(const std::string& ip)> is_local_;
};

}  // namespace qfdl
