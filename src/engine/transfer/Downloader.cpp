#include "engine/transfer/Downloader.h"

#include "engine/common/bttime.h"
#include "engine/common/piece_length.h"
#include "engine/common/random.h"
#include "engine/common/option_values.h"

#include <algorithm>
#include <unordered_set>

namespace qfdl {
namespace {

bool erase_request(std::vector<Request>& requests, const Request& r) {
    auto it = std::find(requests.begin(), requests.end(), r);
    if (it == requests.end()) return false;
    requests.erase(it);
    return true;
}

}  // namespace

std::size_t RequestHash::operator()(const Request& r) const {
    const auto h = std::hash<std::int64_t>{};
    return h(r.index) ^ (h(r.begin) * 0x9e3779b97f4a7c15ULL) ^ (h(r.length) << 1);
}

std::int64_t request_backlog(double rate, std::int64_t chunksize) {
    std::int64_t backlog = 2 + static_cast<std::int64_t>(4.0 * rate / static_cast<double>(chunksize));
    if (backlog > 50)
        backlog = std::max<std::int64_t>(50, static_cast<std::int64_t>(0.075 * static_cast<double>(backlog)));
    return backlog;
}

// ---- BadDataGuard ----

BadDataGuard::BadDataGuard(SingleDownload& download, Downloader& downloader, PerIPStats& stats)
    : download_(&download), ip_(download.connection.ip()), downloader_(downloader), stats_(stats) {}

void BadDataGuard::good(std::int64_t index) {
    // The store reports once per contributed block; count each piece once.
    if (lastindex_ == index) return;
    stats_.numgood += 1;
    lastindex_ = index;
}

void BadDataGuard::bad(std::int64_t index, bool bump) {
    stats_.bad[index] += 1;
    downloader_.bad_peers_.try_emplace(ip_, BadPeer{false, &stats_});
    if (download_ != nullptr) {
        SingleDownload* sender = download_;
        download_ = nullptr;
        downloader_.kick(*sender);
    } else if (stats_.bad.size() > 1 && stats_.numconnections == 1 && stats_.lastdownload != nullptr) {
        downloader_.kick(*stats_.lastdownload);
    }
    const auto badpieces = static_cast<std::int64_t>(stats_.bad.size());
    if (badpieces >= 3 && badpieces > stats_.numgood / 30) {
        downloader_.ban(ip_);
    } else if (bump) {
        downloader_.picker_.bump(index);
    }
}

// ---- SingleDownload ----

SingleDownload::SingleDownload(Downloader& downloader, PeerConnection& connection)
    : connection(connection),
      measure(downloader.settings_.max_rate_period),
      peermeasure(static_cast<double>(std::max<std::int64_t>(downloader.storage_.piece_size() / 10000, 20))),
      downloader_(downloader),
      have_(std::in_place, downloader.numpieces_),
      guard_(std::make_shared<BadDataGuard>(*this, downloader, downloader.perip_[connection.ip()])) {}

SingleDownload::~SingleDownload() {
    // The store may keep the guard long after this connection is gone.
    guard_->download_ = nullptr;
}

bool SingleDownload::wants(std::int64_t piece) const {
    return (*have_)[piece] && downloader_.storage_.do_I_have_requests(piece);
}

void SingleDownload::set_interested() {
    if (interested_) return;
    interested_ = true;
    interested_since_ = bttime();
    connection.send_interested();
}

void SingleDownload::set_not_interested() {
    if (!interested_) return;
    interested_ = false;
    connection.send_not_interested();
}

void SingleDownload::send(const Request& r) {
    const double now = bttime();
    if (active_requests_.empty()) waiting_since_ = now;
    active_requests_.push_back(r);
    sent_.push_back(Sent{now, delivered_});
    connection.send_request(r.index, r.begin, r.length);
}

std::optional<SingleDownload::Sent> SingleDownload::take_request(const Request& r) {
    auto it = std::find(active_requests_.begin(), active_requests_.end(), r);
    if (it == active_requests_.end()) return std::nullopt;
    const auto sent = sent_.begin() + (it - active_requests_.begin());
    const Sent taken = *sent;
    sent_.erase(sent);
    active_requests_.erase(it);
    return taken;
}

void SingleDownload::forget_requests() {
    active_requests_.clear();
    sent_.clear();
}

std::int64_t SingleDownload::request_cap() const {
    std::int64_t cap = Downloader::default_request_queue;
    if (const auto said = connection.request_queue())
        cap = std::clamp<std::int64_t>(*said, 1, Downloader::max_request_queue);
    return timeout_cap_ ? std::min(cap, *timeout_cap_) : cap;
}

double SingleDownload::request_timeout() {
    const double rate = measure.get_rate();
    if (!(rate > 0.0)) return Downloader::max_request_timeout;
    return std::clamp(4.0 * static_cast<double>(downloader_.chunksize_) / rate, Downloader::min_request_timeout,
                      Downloader::max_request_timeout);
}

std::int64_t SingleDownload::_backlog() {
    if (stalled_) return backlog_ = 1;
    const std::int64_t by_rate = request_backlog(measure.get_rate(), downloader_.chunksize_);
    backlog_ = std::min(request_cap(), std::max(by_rate, bandwidth_delay_.requests(downloader_.chunksize_)));
    return backlog_;
}

void SingleDownload::_request_more(const std::vector<std::int64_t>* indices) {
    PieceStore& storage = downloader_.storage_;
    if (static_cast<std::int64_t>(active_requests_.size()) >= _backlog()) return;
    if (storage.endgame()) {
        fix_download_endgame();
        return;
    }
    const bool seed = is_seed();
    std::optional<SwarmShare> share = came_complete_ ? downloader_.swarm_share(*this) : std::nullopt;
    if (share) {
        std::unordered_set<std::int64_t> in_flight;
        for (const Request& r : active_requests_) in_flight.insert(r.index);
        share->window = static_cast<std::int64_t>(in_flight.size()) + 1;
    }
    std::vector<std::int64_t> used_up;
    // One piece choice may put more than `backlog` requests in flight, so
    // that a fast peer is kept busy with whole pieces; never past the cap.
    const std::int64_t per_piece_limit = std::min(request_cap(), std::max(backlog_, (backlog_ - 2) * 5 + 2));
    while (static_cast<std::int64_t>(active_requests_.size()) < backlog_) {
        const std::optional<std::int64_t> piece = choose(indices, share);
        if (!piece) break;
        set_interested();
        example_interest_ = piece;
        downloader_.picker_.requested(*piece, seed);
        while (static_cast<std::int64_t>(active_requests_.size()) < per_piece_limit) {
            const BlockSpan block = storage.new_request(*piece);
            send(Request{*piece, block.begin, block.length});
            if (!storage.do_I_have_requests(*piece)) {
                used_up.push_back(*piece);
                break;
            }
        }
    }
    left_to_lan_ = false;
    if (active_requests_.empty()) {
        const auto want = [this](std::int64_t piece) { return wants(piece); };
        if (share && downloader_.picker_.next(want, true)) {
            // A seed keeps our interest while we leave its pieces to leeches.
            set_interested();
            if (!left_to_leeches_since_) left_to_leeches_since_ = bttime();
        } else if (!downloader_.lan_peers_serving(*this).empty() && downloader_.picker_.next(want, seed)) {
            // So does any peer while we leave its pieces to LAN peers.
            set_interested();
            left_to_lan_ = true;
            if (!left_to_lan_since_) left_to_lan_since_ = bttime();
        } else {
            set_not_interested();
            left_to_leeches_since_.reset();
            left_to_lan_since_.reset();
        }
    }
    if (!used_up.empty()) {
        // Peers that were interested only for the pieces just used up may
        // have nothing left to offer.
        for (SingleDownload* d : downloader_.downloads_) {
            if (!d->active_requests_.empty() || !d->interested_) continue;
            if (d->example_interest_ && storage.do_I_have_requests(*d->example_interest_)) continue;
            const bool affected =
                std::any_of(used_up.begin(), used_up.end(), [d](std::int64_t p) { return (*d->have_)[p]; });
            if (!affected) continue;
            const auto other = downloader_.picker_.next([d](std::int64_t p) { return d->wants(p); }, d->is_seed());
            if (other) {
                d->example_interest_ = other;
            } else {
                d->set_not_interested();
            }
        }
    }
    if (storage.endgame()) downloader_.start_endgame();
}

std::optional<std::int64_t> SingleDownload::choose(const std::vector<std::int64_t>* indices,
                                                   const std::optional<SwarmShare>& share) {
    PiecePicker& picker = downloader_.picker_;
    // What a LAN peer holds and serves is left to it, unless this peer has
    // waited past the patience for regular work (the LAN peers' pace can sink
    // with ours: their rate is measured against this peer's, which falls idle).
    const bool lan_patience_over = left_to_lan_since_ && bttime() - *left_to_lan_since_ >= Downloader::seed_patience;
    const std::vector<const SingleDownload*> lan =
        lan_patience_over ? std::vector<const SingleDownload*>{} : downloader_.lan_peers_serving(*this);
    const auto want = [this, &lan](std::int64_t piece) {
        return wants(piece) &&
               std::none_of(lan.begin(), lan.end(), [piece](const SingleDownload* d) { return (*d->have_)[piece]; });
    };
    // A seed's bandwidth is the swarm's scarcest: what a leech serves as
    // fast is left to it.
    const auto want_here = [this, &want](std::int64_t piece) {
        return want(piece) && !downloader_.served_by_a_leech(piece, *this);
    };
    if (indices != nullptr) {
        auto it = share ? std::find_if(indices->begin(), indices->end(), want_here)
                        : std::find_if(indices->begin(), indices->end(), want);
        if (it == indices->end()) return std::nullopt;
        return *it;
    }
    if (!share) {
        auto piece = picker.next(want, is_seed());
        if (piece && !lan.empty()) left_to_lan_since_.reset();
        return piece;
    }
    auto piece = picker.next_new(want_here, *share);
    // Pieces that leeches hold but do not serve us well.
    if (!piece) piece = picker.next([&](std::int64_t p) { return want_here(p) && !picker.is_new(p, *share); }, true);
    if (piece) {
        left_to_leeches_since_.reset();
        return piece;
    }
    // The leeches (or LAN peers) are slow to fetch what was left to them:
    // until this seed has regular work again, it takes the rest too.
    if (left_to_leeches_since_ && bttime() - *left_to_leeches_since_ >= Downloader::seed_patience) {
        return picker.next([this](std::int64_t p) { return wants(p) && !downloader_.served_by_a_leech(p, *this); },
                           true);
    }
    return std::nullopt;
}

void SingleDownload::fix_download_endgame() {
    // Runs for every peer on every endgame block: skip the scan of all
    // outstanding requests when it could change nothing (still interested,
    // still waiting for blocks, and no room for more).
    if (interested_ && !active_requests_.empty() &&
        (choked_ || static_cast<std::int64_t>(active_requests_.size()) >= _backlog())) {
        return;
    }
    std::unordered_set<Request, RequestHash> mine(active_requests_.begin(), active_requests_.end());
    std::vector<Request> want;
    // Blocks left to leeches: a seed should not send them too.
    bool left = false;
    // Blocks a LAN peer holds come over the LAN: the player's line carries no copy.
    const std::vector<const SingleDownload*> lan = downloader_.lan_peers_serving(*this);
    const auto on_lan = [&lan](std::int64_t piece) {
        return std::any_of(lan.begin(), lan.end(), [piece](const SingleDownload* d) { return (*d->have_)[piece]; });
    };
    for (const Request& r : downloader_.all_requests_) {
        if (!(*have_)[r.index] || mine.contains(r)) continue;
        if ((came_complete_ && downloader_.served_by_a_leech(r.index, *this)) || on_lan(r.index)) {
            left = true;
        } else {
            want.push_back(r);
        }
    }
    if (interested_ && active_requests_.empty() && want.empty() && !left) {
        set_not_interested();
        return;
    }
    if (!want.empty()) set_interested();
    if (choked_ || static_cast<std::int64_t>(active_requests_.size()) >= _backlog()) return;
    Random::engine().shuffle(want);
    const auto room = static_cast<std::size_t>(backlog_) - active_requests_.size();
    if (want.size() > room) want.resize(room);
    for (const Request& r : want) send(r);
}

bool SingleDownload::got_piece(std::int64_t index, std::int64_t begin, std::string_view block) {
    Downloader& dl = downloader_;
    PieceStore& storage = dl.storage_;
    const auto length = static_cast<std::int64_t>(block.size());
    const Request r{index, begin, length};
    // Even a block asked for too long ago shows the peer is serving again.
    stalled_ = false;
    const std::optional<Sent> sent = take_request(r);
    if (!sent) {
        dl.discarded_bytes_ += length;
        return false;
    }
    if (storage.endgame()) erase_request(dl.all_requests_, r);
    last_ = bttime();
    waiting_since_ = last_;
    delivered_ += length;
    delivered_since_timeout_ = true;
    bandwidth_delay_.sample(last_, last_ - sent->at, delivered_ - sent->delivered);
    measure.update_rate(length);
    dl.callbacks_.measurefunc(length);
    dl.downmeasure_.update_rate(length);
    if (!storage.piece_came_in(index, begin, block, guard_)) {
        if (storage.endgame()) {
            dl.share_out_in_endgame(index);
            return false;
        }
        // Ask for the failed piece again at once, spread over whoever can give it.
        std::vector<SingleDownload*> unchoked;
        for (SingleDownload* d : dl.downloads_) {
            if (!d->choked_) unchoked.push_back(d);
        }
        Random::engine().shuffle(unchoked);
        const std::vector<std::int64_t> failed{index};
        for (SingleDownload* d : unchoked) d->_request_more(&failed);
        return false;
    }
    const bool completed = storage.do_I_have(index);
    if (completed) dl.picker_.complete(index);
    if (storage.endgame()) {
        for (SingleDownload* d : dl.downloads_) {
            if (d == this || !d->interested_) continue;
            if (d->choked_) {
                d->fix_download_endgame();
            } else if (d->take_request(r)) {
                d->connection.send_cancel(r.index, r.begin, r.length);
                d->fix_download_endgame();
            }
        }
    }
    _request_more();
    // Closing may destroy this object: nothing below touches it.
    if (dl.picker_.am_I_complete()) dl.close_seeds();
    return completed;
}

void SingleDownload::got_choke() {
    if (choked_) return;
    choked_ = true;
    _letgo();
}

void SingleDownload::got_unchoke() {
    if (!choked_) return;
    choked_ = false;
    unchoked_at_ = bttime();
    if (interested_) _request_more();
}

void SingleDownload::_letgo(bool cancel) {
    if (active_requests_.empty()) return;
    if (cancel) {
        for (const Request& r : active_requests_) connection.send_cancel(r.index, r.begin, r.length);
    }
    PieceStore& storage = downloader_.storage_;
    if (storage.endgame()) {
        // The requests stay in all_requests for the other peers.
        forget_requests();
        for (SingleDownload* d : downloader_.downloads_) {
            if (d != this) d->fix_download_endgame();
        }
        return;
    }
    std::vector<std::int64_t> lost;
    std::unordered_set<std::int64_t> seen;
    for (const Request& r : active_requests_) {
        storage.request_lost(r.index, r.begin, r.length);
        if (seen.insert(r.index).second) lost.push_back(r.index);
    }
    forget_requests();
    downloader_.offer_lost(lost, this);
}

void SingleDownload::got_have(std::int64_t index) {
    if ((*have_)[index]) return;
    peermeasure.update_rate(downloader_.piece_length(index));
    have_->set(index);
    downloader_.picker_.got_have(index);
    if (downloader_.picker_.am_I_complete() && is_seed()) {
        connection.close();
        return;
    }
    PieceStore& storage = downloader_.storage_;
    if (storage.endgame()) {
        fix_download_endgame();
    } else if (storage.do_I_have_requests(index)) {
        if (!choked_) {
            const std::vector<std::int64_t> piece{index};
            _request_more(&piece);
        } else {
            set_interested();
        }
    }
}

void SingleDownload::got_have_bitfield(Bitfield have) {
    if (downloader_.picker_.am_I_complete() && have.numfalse == 0) {
        connection.close();
        return;
    }
    came_complete_ = have.numfalse == 0;
    have_.emplace(std::move(have));
    const std::int64_t n = have_->size();
    for (std::int64_t i = 0; i < n; ++i) {
        if ((*have_)[i]) downloader_.picker_.got_have(i);
    }
    if (downloader_.storage_.endgame()) {
        const auto& all = downloader_.all_requests_;
        if (std::any_of(all.begin(), all.end(), [this](const Request& r) { return (*have_)[r.index]; })) {
            set_interested();
            return;
        }
    }
    for (std::int64_t i = 0; i < n; ++i) {
        if (wants(i)) {
            set_interested();
            return;
        }
    }
}

void SingleDownload::disconnected() {
    downloader_.lost_peer(*this);
    const std::int64_t n = have_->size();
    for (std::int64_t i = 0; i < n; ++i) {
        if ((*have_)[i]) downloader_.picker_.lost_have(i);
    }
    _letgo();
    guard_->download_ = nullptr;
}

bool SingleDownload::is_snubbed() const { return bttime() - last_ > downloader_.snub_time_; }

void SingleDownload::time_out() {
    // A peer that served and then went quiet with requests outstanding most
    // likely dropped those past its queue: ask it for fewer from now on.
    if (delivered_since_timeout_) timeout_cap_ = std::max<std::int64_t>(2, request_cap() / 2);
    delivered_since_timeout_ = false;
    stalled_ = true;
    _letgo(true);
}

// ---- Downloader ----

DownloaderSettings DownloaderSettings::from(const Config& config) {
    return {option_int(config, "download_slice_size"), option_number(config, "snub_time"),
            option_number(config, "max_rate_period"), option_int(config, "retaliate_to_garbled_data") != 0};
}

Downloader::Downloader(const DownloaderSettings& settings, const std::string& my_id, PieceStore& storage,
                       PiecePicker& picker, std::int64_t numpieces, Measure& downmeasure, Callbacks callbacks,
                       Scheduler scheduler)
    : settings_(settings),
      my_id_(my_id),
      storage_(storage),
      picker_(picker),
      chunksize_(settings.download_slice_size),
      downmeasure_(downmeasure),
      numpieces_(numpieces),
      snub_time_(settings.snub_time),
      callbacks_(std::move(callbacks)),
      scheduler_(std::move(scheduler)) {
    schedule_scan();
}

void Downloader::schedule_scan() {
    next_scan_ = scheduler_.schedule(
        [this] {
            scan_requests();
            schedule_scan();
        },
        scan_interval);
}

void Downloader::scan_requests() {
    const double now = bttime();
    // A peer timed out in this scan waits for the next one before it is
    // asked again, so that the others take its blocks first.
    // Neither step closes a connection, so downloads_ stays as it is.
    for (SingleDownload* d : downloads_) {
        // A seed may also wait for pieces left to leeches that stopped serving.
        // So may a peer whose pieces were left to LAN peers.
        if ((d->stalled_ || d->came_complete_ || d->left_to_lan_) && !d->choked_ && d->interested_ &&
            d->active_requests_.empty()) {
            d->_request_more();
        }
    }
    for (SingleDownload* d : downloads_) {
        if (d->choked_ || d->active_requests_.empty()) continue;
        if (now - d->waiting_since_ > d->request_timeout()) d->time_out();
    }
}

std::unique_ptr<SingleDownload> Downloader::make_download(PeerConnection& connection) {
    PerIPStats& stats = perip_[connection.ip()];
    stats.numconnections += 1;
    auto download = std::make_unique<SingleDownload>(*this, connection);
    stats.lastdownload = download.get();
    stats.peerid = connection.id();
    downloads_.push_back(download.get());
    return download;
}

void Downloader::lost_peer(SingleDownload& download) {
    std::erase(downloads_, &download);
    PerIPStats& stats = perip_[download.connection.ip()];
    stats.numconnections -= 1;
    if (stats.lastdownload == &download) stats.lastdownload = nullptr;
}

bool Downloader::retaliates() const { return settings_.retaliate_to_garbled_data; }

void Downloader::kick(SingleDownload& download) {
    if (retaliates()) callbacks_.kickfunc(download.connection);
}

void Downloader::ban(const std::string& ip) {
    if (!retaliates()) return;
    callbacks_.banfunc(ip);
    bad_peers_[ip] = BadPeer{true, &perip_[ip]};
}

std::int64_t Downloader::piece_length(std::int64_t index) const {
    return qfdl::piece_length(index, storage_.piece_size(), storage_.total_length());
}

void Downloader::share_out_in_endgame(std::int64_t index) {
    // Past the start of the endgame peers ask only for what all_requests holds.
    while (storage_.do_I_have_requests(index)) {
        const BlockSpan again = storage_.new_request(index);
        all_requests_.push_back(Request{index, again.begin, again.length});
    }
    for (SingleDownload* d : downloads_) d->fix_download_endgame();
}

void Downloader::start_endgame() {
    all_requests_.clear();
    for (SingleDownload* d : downloads_)
        all_requests_.insert(all_requests_.end(), d->active_requests_.begin(), d->active_requests_.end());
    for (SingleDownload* d : downloads_) d->fix_download_endgame();
}

void Downloader::offer_lost(const std::vector<std::int64_t>& lost, const SingleDownload* except) {
    std::vector<SingleDownload*> unchoked;
    for (SingleDownload* d : downloads_) {
        if (!d->choked_ && d != except) unchoked.push_back(d);
    }
    Random::engine().shuffle(unchoked);
    for (SingleDownload* d : unchoked) d->_request_more(&lost);
    for (SingleDownload* d : downloads_) {
        if (!d->choked_ || d->interested_) continue;
        if (std::any_of(lost.begin(), lost.end(), [d](std::int64_t p) { return d->wants(p); })) d->set_interested();
    }
}

void Downloader::blocks_returned(std::int64_t index) {
    if (storage_.endgame()) {
        share_out_in_endgame(index);
    } else {
        offer_lost({index});
    }
}

void Downloader::endgame_began() { start_endgame(); }

bool Downloader::endgame_block_came_in(std::int64_t index, std::int64_t begin, std::string_view block,
                                       const std::shared_ptr<BlockSource>& source) {
    const Request r{index, begin, static_cast<std::int64_t>(block.size())};
    if (!storage_.endgame() || !erase_request(all_requests_, r)) return false;
    for (SingleDownload* d : downloads_) {
        if (d->take_request(r)) d->connection.send_cancel(r.index, r.begin, r.length);
    }
    if (!storage_.piece_came_in(index, begin, block, source)) {
        share_out_in_endgame(index);
        return true;
    }
    for (SingleDownload* d : downloads_) d->fix_download_endgame();
    return true;
}

void Downloader::completed_elsewhere(std::int64_t index) {
    picker_.complete(index);
    if (picker_.am_I_complete()) close_seeds();
}

std::optional<SwarmShare> Downloader::swarm_share(SingleDownload& seed) const {
    SwarmShare share;
    // Leeches of other clients (or versions) pick their own way.
    const auto our_kind = [this](const std::string& id) {
        const std::size_t client = peer_id_client_length;
        return id.size() >= client && id.compare(0, client, my_id_, 0, client) == 0;
    };
    const auto is_leech = [&our_kind](const SingleDownload* d) {
        return !d->came_complete_ && our_kind(d->connection.id());
    };
    // A leech's place among the leeches (this one included) ordered by peer id.
    const auto rank_of = [&](const std::string& id) {
        std::int64_t rank = my_id_ < id ? 1 : 0;
        for (const SingleDownload* d : downloads_) {
            if (is_leech(d) && d->connection.id() < id) rank += 1;
        }
        return rank;
    };
    for (const SingleDownload* d : downloads_) {
        if (d->came_complete_) share.seeds += 1;
        if (!is_leech(d)) continue;
        share.leeches += 1;
        if (d->connection.id() < my_id_) share.rank += 1;
    }
    if (share.leeches == 1) return std::nullopt;
    // A LAN peer fetches its own share through the line we share with it:
    // helping it there would bring those pieces in twice.
    for (const SingleDownload* d : lan_peers_serving(seed)) {
        if (is_leech(d)) share.left_to_owner.push_back(rank_of(d->connection.id()));
    }
    return share;
}

std::vector<const SingleDownload*> Downloader::lan_peers_serving(SingleDownload& asking) const {
    std::vector<const SingleDownload*> serving;
    if (!is_local_ || is_local_(asking.connection.ip())) return serving;
    const double asking_rate = asking.measure.get_rate();
    const double now = bttime();
    for (SingleDownload* d : downloads_) {
        if (d == &asking || d->stalled_ || !is_local_(d->connection.ip())) continue;
        // A peer chokes those that want nothing of it, and unchokes one soon
        // after it has something that one wants (its choke may even cross
        // our interest on the way). It does not serve us when it choked us
        // after serving this interest, or leaves it unanswered past the grace.
        if (d->choked_ && d->interested_ &&
            (d->unchoked_at_ >= d->interested_since_ || now - d->interested_since_ >= lan_start_grace)) {
            continue;
        }
        // Its rate shows only what we ask of it: one we ask nothing, or whose
        // first blocks are still on their way, is ready to serve.
        const bool idle = d->active_requests_.empty();
        const bool starting = now - d->waiting_since_ < lan_start_grace;
        const double rate = d->measure.get_rate();
        if (idle || starting || 2.0 * rate >= asking_rate) serving.push_back(d);
    }
    return serving;
}

bool Downloader::served_by_a_leech(std::int64_t piece, SingleDownload& seed) const {
    const double seed_rate = seed.measure.get_rate();
    for (SingleDownload* d : downloads_) {
        if (d == &seed || d->came_complete_ || !(*d->have_)[piece] || d->choked_ || d->stalled_) continue;
        const double rate = d->measure.get_rate();
        if (rate > 0.0 && 2.0 * rate >= seed_rate) return true;
    }
    return false;
}

void Downloader::close_seeds() {
    // Closing removes from downloads_ and may destroy the download, so walk a
    // copy and skip any that an earlier close took with it.
    const std::vector<SingleDownload*> snapshot = downloads_;
    for (SingleDownload* d : snapshot) {
        if (std::find(downloads_.begin(), downloads_.end(), d) == downloads_.end()) continue;
        if (d->is_seed()) d->connection.close();
    }
}

}  // namespace qfdl
