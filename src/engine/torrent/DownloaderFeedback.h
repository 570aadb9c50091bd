#pragma once
// The status map of one running torrent: counts, rates, distributed copies
// and, on request, the peer list and per-file figures, made fresh per call.
// It reads the torrent's transfer objects through StatusSource, so it can be
// built and tested without them. Loop thread only.

#include "engine/common/flag.h"
#include "engine/common/value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qfdl {

// One connection as the peer list shows it.
struct PeerStatus {
    std::string id;
    std::string ip;
    bool locally_initiated = false;
    std::int64_t uploaded = 0;
    double upload_rate = 0;
    bool peer_interested = false;
    bool peer_choked = true;  // choked by us
    std::int64_t downloaded = 0;
    double download_rate = 0;
    bool interested = false;  // we are interested
    bool choked = true;       // we are choked
    bool snubbed = false;
    std::int64_t pieces_lacking = 0;
    double peer_speed = 0;  // the peer's own rate, estimated from its haves
};

// The per-file figures of the file storage.
struct FileStatus {
    std::int64_t left = 0;  // bytes not yet downloaded
    bool allocated = false;
};

// The storage's counters the status map reports.
struct StorageCounters {
    std::int64_t numfound = 0;
    std::int64_t numdownloaded = 0;
    std::int64_t numflunked = 0;
    std::int64_t dirty = 0;
    std::int64_t active = 0;
    std::int64_t fresh = 0;
};

// What the status map reads from the torrent's downloader, picker, choker and
// storage.
class StatusSource {
public:
    virtual ~StatusSource() = default;
    // Per downloader connection: how many pieces its peer lacks.
    virtual std::vector<std::int64_t> download_pieces_lacking() const = 0;
    // The picker's histogram: entry k counts pieces with exactly k known copies.
    virtual std::vector<std::int64_t> crosscount() const = 0;
    virtual std::int64_t numpieces() const = 0;
    // Whether we hold every piece.
    virtual bool complete() const = 0;
    virtual std::int64_t discarded_bytes() const = 0;
    virtual Value bad_peers() const = 0;
    virtual StorageCounters storage_counters() const = 0;
    // The choker's connections, in its order (the first is the optimistic unchoke).
    virtual std::vector<PeerStatus> choker_connections() const = 0;
    // Per file of the torrent, in metainfo order.
    virtual std::vector<FileStatus> files() const = 0;
};

class DownloaderFeedback {
public:
    using RateFunc = std::function<double()>;
    using TotalFunc = std::function<std::int64_t()>;

    struct Callbacks {
        RateFunc upfunc;   // upload rate over max_rate_period
        RateFunc upfunc2;  // upload rate over max_rate_period_seedtime
        RateFunc downfunc;
        TotalFunc uptotal;
        TotalFunc downtotal;
        std::function<std::optional<double>()> remainingfunc;  // time left, if known
        TotalFunc leftfunc;                                    // bytes still missing
    };

    // `source` and `finflag` must outlive this object.
    DownloaderFeedback(const StatusSource& source, Callbacks callbacks, std::int64_t file_length, const Flag& finflag);

    Dict get_statistics(bool spewflag = false, bool fileflag = false);
    List collect_spew();

private:
    // Where the peer list starts: the first of the last list's peers still
    // connected, so the list keeps its order while the choker reorders.
    std::size_t rotate(const std::vector<PeerStatus>& connections) const;

    const StatusSource& source_;
    Callbacks callbacks_;
    std::int64_t file_length_;
    const Flag& finflag_;
    std::vector<std::string> lastids_;
};

}  // namespace qfdl
