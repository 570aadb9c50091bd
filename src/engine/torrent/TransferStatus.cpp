/*
 * Builds status snapshots by reading live transfer objects through const references and copying
 * their figures into plain values. Nothing is cached, so successive calls can disagree if the
 * torrent moved on between them. Only the list of file paths is owned here; it sets which files
 * are reported and in what order.
 */
#include "engine/torrent/TransferStatus.h"

#include "engine/storage/Storage.h"
#include "engine/storage/StorageWrapper.h"
#include "engine/transfer/Choker.h"
#include "engine/transfer/Downloader.h"
#include "engine/transfer/PiecePicker.h"
#include "engine/transfer/Upload.h"

#include <utility>

namespace qfdl {

namespace {

// Piece numbers become strings because Dict is keyed by text: piece 12 failing twice appears as
// "12": 2.
Value ip_stats(const PerIPStats& stats) {
    Dict bad;
    for (const auto& [piece, count] : stats.bad) bad[std::to_string(piece)] = count;
    return Dict{{"numgood", stats.numgood},
                {"bad", std::move(bad)},
                {"numconnections", stats.numconnections},
                {"peerid", stats.peerid}};
}

// A missing path reads as 0 instead of throwing, so files() can look up every path without knowing
// which ones have an entry.
std::int64_t counter_of(const std::map<std::string, std::int64_t>& counters, const std::string& path) {
    auto it = counters.find(path);
    return it == counters.end() ? 0 : it->second;
}

}  // namespace

TransferStatus::TransferStatus(const Downloader& downloader, const PiecePicker& picker, const Choker& choker,
                               const StorageWrapper& storagewrapper, const Storage& storage,
                               std::vector<std::string> files)
    : downloader_(downloader),
      picker_(picker),
      choker_(choker),
      storagewrapper_(storagewrapper),
      storage_(storage),
      files_(std::move(files)) {}

// One entry per connection in the downloader's order. The choker keeps its own rotating order, so
// these entries must not be paired by index with choker_connections().
std::vector<std::int64_t> TransferStatus::download_pieces_lacking() const {
    std::vector<std::int64_t> lacking;
    for (const SingleDownload* d : downloader_.downloads()) lacking.push_back(d->have().numfalse);
    return lacking;
}

std::vector<std::int64_t> TransferStatus::crosscount() const { return picker_.crosscount(); }

std::int64_t TransferStatus::numpieces() const { return downloader_.numpieces(); }

bool TransferStatus::complete() const { return picker_.am_I_complete(); }

std::int64_t TransferStatus::discarded_bytes() const { return downloader_.discarded_bytes(); }

Value TransferStatus::bad_peers() const {
    Dict peers;
    for (const auto& [ip, peer] : downloader_.bad_peers()) {
        // The value is a pair: a 0 or 1 ban flag, then the address's statistics. A null stats
        // pointer yields an empty dictionary, which keeps the pair's shape the same for readers.
        peers[ip] = List{peer.banned ? 1 : 0, peer.stats ? ip_stats(*peer.stats) : Value(Dict{})};
    }
    return peers;
}

StorageCounters TransferStatus::storage_counters() const {
    const StorageWrapper::Statistics& s = storagewrapper_.statistics();
    return StorageCounters{s.stat_numfound,
                           s.stat_numdownloaded,
                           s.stat_numflunked,
                           static_cast<std::int64_t>(s.stat_dirty.size()),
                           static_cast<std::int64_t>(s.stat_active.size()),
                           static_cast<std::int64_t>(s.stat_new.size())};
}

// Upload holds the peer's side (its interest, our choke of it) and SingleDownload holds ours (our
// interest, its choke of us), hence the peer_ prefix on the upload flags. Swapping the two would
// still compile but report the wrong direction.
std::vector<PeerStatus> TransferStatus::choker_connections() const {
    std::vector<PeerStatus> peers;
    for (const Choker::Peer& peer : choker_.peers()) {
        PeerStatus p;
        p.id = peer.connection->id();
        p.ip = peer.connection->ip();
        p.locally_initiated = peer.connection->locally_initiated();
        Upload& upload = *peer.upload;
        p.uploaded = upload.measure.get_total();
        p.upload_rate = upload.get_rate();
        p.peer_interested = upload.interested();
        p.peer_choked = upload.choked();
        SingleDownload& download = *peer.download;
        p.downloaded = download.measure.get_total();
        p.download_rate = download.get_rate();
        p.interested = download.interested();
        p.choked = download.choked();
        p.snubbed = download.is_snubbed();
        p.pieces_lacking = download.have().numfalse;
        p.peer_speed = download.peermeasure.get_rate();
        peers.push_back(std::move(p));
    }
    return peers;
}

std::vector<FileStatus> TransferStatus::files() const {
    std::vector<FileStatus> figures;
    for (const std::string& path : files_) {
        // A file with no unallocated entry, or one at 0 or below, gets true as its second figure;
        // a count of 1 gives false.
        figures.push_back(
            FileStatus{counter_of(storage_.undownloaded(), path), counter_of(storage_.unallocated(), path) <= 0});
    }
    return figures;
}

}  // namespace qfdl
