/*
 * Builds a status map from what the source and the callbacks report at the moment of the call.
 * get_statistics fills in the common figures first, adds the peer and file lists on request, and
 * leaves early with fixed progress values once the finish flag is set. The state kept between
 * calls is the id order of the last peer list: rotate reads it to choose where the next list
 * starts, and collect_spew then replaces it.
 */
#include "engine/torrent/DownloaderFeedback.h"

#include <algorithm>
#include <utility>

namespace qfdl {

namespace {

// Truth values travel as the integers 0 and 1, as in bencoding.
Value truth(bool b) { return Value(b ? 1 : 0); }

Value to_int(double rate) { return Value(static_cast<std::int64_t>(rate)); }

}  // namespace

DownloaderFeedback::DownloaderFeedback(const StatusSource& source, Callbacks callbacks, std::int64_t file_length,
                                       const Flag& finflag)
    : source_(source), callbacks_(std::move(callbacks)), file_length_(file_length), finflag_(finflag) {}

Dict DownloaderFeedback::get_statistics(bool spewflag, bool fileflag) {
    Dict s;
    std::int64_t seeds = 0;
    std::int64_t peers = 0;
    for (std::int64_t lacking : source_.download_pieces_lacking()) {
        (lacking == 0 ? seeds : peers) += 1;
    }
    s["numSeeds"] = seeds;
    s["numPeers"] = peers;
    s["upRate"] = callbacks_.upfunc();
    s["upRate2"] = callbacks_.upfunc2();
    s["upTotal"] = callbacks_.uptotal();

    // Distributed copies: whole levels every piece reaches, then the fraction
    // of pieces reaching each of the next (at most three) levels.
    const std::int64_t numpieces = source_.numpieces();
    // Running sum of the pieces that stop short of the next level. With 10 pieces and a histogram
    // of 0, 0, 3, 2, 5, the two leading zeros give copies = 2, then the sums 3, 5 and 10 give the
    // fractions 0.7, 0.5 and 0.0.
    std::int64_t missing = 0;
    std::int64_t copies = 0;
    List copy_list;
    for (std::int64_t count : source_.crosscount()) {
        missing += count;
        if (missing == 0) {
            ++copies;
            continue;
        }
        const double fraction = 1.0 - static_cast<double>(missing) / static_cast<double>(numpieces);
        copy_list.emplace_back(fraction);
        // The sum never shrinks, so once a fraction is zero the higher levels would be zero too.
        if (fraction == 0.0 || copy_list.size() == 3) break;
    }
    // Whole copies held by connected seeds, and our own once complete, are taken out: 4 full
    // levels with 3 seeds leave 1 while we are still downloading.
    copies -= seeds;
    if (source_.complete()) --copies;
    s["numCopies"] = copies;
    s["numCopyList"] = std::move(copy_list);

    s["discarded"] = source_.discarded_bytes();
    const StorageCounters counters = source_.storage_counters();
    s["storage_numcomplete"] = counters.numfound + counters.numdownloaded;
    s["storage_dirty"] = counters.dirty;
    s["storage_active"] = counters.active;
    s["storage_new"] = counters.fresh;
    s["storage_numflunked"] = counters.numflunked;

    if (spewflag) {
        s["spew"] = collect_spew();
        s["bad_peers"] = source_.bad_peers();
    }
    if (fileflag) {
        List left;
        List allocated;
        for (const FileStatus& file : source_.files()) {
            left.emplace_back(file.left);
            allocated.push_back(truth(file.allocated));
        }
        s["files_left"] = std::move(left);
        s["files_allocated"] = std::move(allocated);
    }
    // After the finish neither the time estimate nor the bytes left are asked for, and timeEst is
    // absent from the map.
    if (finflag_.is_set()) {
        s["downRate"] = 0;
        s["downTotal"] = callbacks_.downtotal();
        s["fractionDone"] = 1;
        return s;
    }
    if (std::optional<double> remaining = callbacks_.remainingfunc()) s["timeEst"] = *remaining;
    // An empty torrent counts as done, which also avoids dividing by zero.
    if (file_length_ > 0) {
        s["fractionDone"] = 1.0 - static_cast<double>(callbacks_.leftfunc()) / static_cast<double>(file_length_);
    } else {
        s["fractionDone"] = 1;
    }
    s["downRate"] = callbacks_.downfunc();
    s["downTotal"] = callbacks_.downtotal();
    return s;
}

// Tries the previous ids in their old order, so if the first peer has left, the second takes its
// place at the top. Returns 0 on the first call or when none of them remain.
std::size_t DownloaderFeedback::rotate(const std::vector<PeerStatus>& connections) const {
    for (const std::string& id : lastids_) {
        auto it = std::find_if(connections.begin(), connections.end(), [&](const PeerStatus& c) { return c.id == id; });
        if (it != connections.end()) return static_cast<std::size_t>(it - connections.begin());
    }
    return 0;
}

List DownloaderFeedback::collect_spew() {
    const std::vector<PeerStatus> connections = source_.choker_connections();
    const std::size_t start = rotate(connections);
    const double numpieces = static_cast<double>(source_.numpieces());

    // Must come after rotate, which still needs the old order.
    lastids_.clear();
    List spew;
    for (std::size_t n = 0; n < connections.size(); ++n) {
        // Wraps round the choker's order: 4 connections with start 2 are listed as 2, 3, 0, 1. The
        // optimistic unchoke is therefore recognised by its choker position, not by its place in
        // this list.
        const std::size_t position = (start + n) % connections.size();
        const PeerStatus& c = connections[position];
        lastids_.push_back(c.id);
        Dict rec;
        rec["id"] = c.id;
        rec["ip"] = c.ip;
        rec["is_optimistic_unchoke"] = truth(position == 0);
        rec["initiation"] = c.locally_initiated ? "L" : "R";
        rec["upload"] = List{c.uploaded, to_int(c.upload_rate), truth(c.peer_interested), truth(c.peer_choked)};
        rec["download"] =
            List{c.downloaded, to_int(c.download_rate), truth(c.interested), truth(c.choked), truth(c.snubbed)};
        rec["completed"] = numpieces > 0 ? 1.0 - static_cast<double>(c.pieces_lacking) / numpieces : 1.0;
        rec["speed"] = c.peer_speed;
        spew.emplace_back(std::move(rec));
    }
    return spew;
}

}  // namespace qfdl
