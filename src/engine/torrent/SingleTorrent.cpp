/*
 * Drives one torrent through a chain of loop tasks. start_download queues phase 1, which registers
 * the files and starts a thread that checks the data already on disk; that thread queues phase 2,
 * which joins it, builds the transfer, network and status objects and begins announcing.
 * Completion arrives through _finished, an orderly stop through shutdown and a failure through
 * got_exception, and both kinds of stop tear down in _close. The flags announced_, listening_,
 * files_registered_ and started_ record how far start-up got, so that a stop at any stage undoes
 * only what was done. The activity pair is shared with the check thread under its own mutex.
 */
#include "engine/torrent/SingleTorrent.h"

#include "engine/common/bttime.h"
#include "engine/common/random.h"
#include "engine/common/text_codes.h"
#include "engine/lpd/LocalDiscoveryService.h"
#include "engine/lpd/MulticastChannel.h"
#include "engine/net/Connection.h"
#include "engine/net/Encoder.h"
#include "engine/net/RateLimiter.h"
#include "engine/net/Rerequester.h"
#include "engine/net/SingleportListener.h"
#include "engine/storage/Storage.h"
#include "engine/storage/StorageWrapper.h"
#include "engine/torrent/DownloaderFeedback.h"
#include "engine/torrent/Multitorrent.h"
#include "engine/torrent/TransferStatus.h"
#include "engine/torrent/whole_file.h"
#include "engine/transfer/Choker.h"
#include "engine/transfer/Downloader.h"
#include "engine/transfer/Measure.h"
#include "engine/transfer/PiecePicker.h"
#include "engine/transfer/RateMeasure.h"
#include "engine/transfer/Upload.h"
#include "engine/webseed/WebSeeds.h"
#include "platform/durable_file.h"
#include "platform/file_io.h"
#include "platform/remove_file.h"
#include "platform/sha1.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace qfdl {

namespace {

// Seconds since the Unix epoch with a fraction, used to stamp error records. It follows the system
// clock, so it can jump when that clock is set; don't measure intervals with it.
double wall_clock() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A deterministic seed for the engine's random source from the peer id.
std::uint64_t seed_from(const std::string& peer_id) {
    const std::string digest = platform::sha1(peer_id);
    std::uint64_t seed = 0;
    // Packs the first eight digest characters, the first one ending up highest: 01 02 ... 08 gives
    // 0x0102030405060708. Without the cast to unsigned char, a value of 0x80 or more could be
    // sign-extended and the OR would set all the bits above it.
    for (int i = 0; i < 8; ++i) seed = (seed << 8) | static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]);
    return seed;
}

// How a failure that stopped the torrent is reported.
struct FailureReport {
    Severity level = Severity::CRITICAL;
    std::string text;
    std::optional<std::string> activity;  // absent: unchanged
    // Makes got_exception keep the fast-resume file and pass true to Feedback::failed.
    bool external = false;
    // Sends the text to Feedback::exception, which gets no severity, instead of Feedback::error.
    bool as_exception = false;
};

// Rethrows the stored exception so that the catch clauses can sort it by type. Their order
// matters: filesystem_error derives from system_error, so its clause must come first or folder and
// rename failures would be reported as IO errors.
FailureReport classify(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const BTShutdown& e) {
        // No activity text is given, so the status keeps showing what the torrent was last doing.
        return {Severity::ERROR, e.what(), std::nullopt, true, false};
    } catch (const BTFailure& e) {
        return {Severity::CRITICAL, e.what(), std::string("download failed: ") + e.what(), false, false};
    } catch (const std::filesystem::filesystem_error& e) {
        // Failures of file-system operations (folders, renames) rather than of reads and writes.
        return {Severity::CRITICAL, std::string("OS Error ") + e.what(), std::string("killed by OS error: ") + e.what(),
                false, false};
    } catch (const std::system_error& e) {
        // Reads, writes and sockets keep their errno; std::ios_base::failure is one of these.
        const std::string text = e.what();
        // Comparing with std::errc goes through the portable error condition, so a platform's own
        // code for a full disk matches as well as the POSIX one.
        const bool disk_full = e.code() == std::errc::no_space_on_device;
        return {Severity::CRITICAL,
                disk_full ? "IO Error: No space left on disk, or cannot create a file that large:" + text
                          : "IO Error " + text,
                "killed by IO error: " + text, false, false};
    } catch (...) {
        const std::string text = describe_failure(failure);
        return {Severity::CRITICAL, text, "killed by internal exception: " + text, false, true};
    }
}

}  // namespace

// Keeps its own copy of the configuration, which set_option edits later without touching the
// caller's. settings_ is derived from that copy, so config_ must stay declared before it. Tasks
// queued through schedfunc_ carry this object as their context, which is how remove_context finds
// them.
SingleTorrent::SingleTorrent(RawServer& rawserver, SingleportListener& singleport_listener, RateLimiter& ratelimiter,
                             FilePool& filepool, const Config& config)
    : rawserver_(rawserver),
      singleport_listener_(singleport_listener),
      ratelimiter_(ratelimiter),
      filepool_(filepool),
      config_(config),
      settings_(TorrentSettings::from(config_)),
      schedfunc_([this](Task func, double delay) { rawserver_.add_task(std::move(func), delay, this); }) {
    follow_automatic_rate();
}

// The stop flag goes up before the join, so that the hash check can see it and the wait is short.
// The join must happen at all because destroying a joinable std::thread ends the process. The
// context is removed after it, which also covers the task the check thread queues as its last act;
// those tasks capture this object.
SingleTorrent::~SingleTorrent() {
    doneflag_.set();
    if (hashcheck_thread_.joinable()) hashcheck_thread_.join();
    rawserver_.remove_context(this);
    if (files_registered_) filepool_.remove_files(myfiles_);
}

// Returns a copy taken under the lock, because the check thread may replace the pair at any
// moment.
SingleTorrent::Activity SingleTorrent::activity() const {
    std::lock_guard lock(activity_mutex_);
    return activity_;
}

// Text and fraction change together under the lock, so a reader never sees the new text with the
// old fraction.
void SingleTorrent::set_activity(std::string text, double fraction) {
    std::lock_guard lock(activity_mutex_);
    activity_ = Activity{std::move(text), fraction};
}

// The way onto the loop for code that may run on another thread, such as the hash check. Like
// schedfunc_ it passes this object as context, so closing the torrent covers these tasks too.
void SingleTorrent::externalsched(std::function<void()> func, double delay) {
    rawserver_.external_add_task(std::move(func), delay, this);
}

// Only stores its arguments and queues phase 1, so it returns before any file is touched. Failures
// in the later phases therefore reach the caller through Feedback, not from this call.
void SingleTorrent::start_download(ConvertedMetainfo metainfo, Feedback& feedback, const std::string& save_path) {
    metainfo_.emplace(std::move(metainfo));
    feedback_ = &feedback;
    myfiles_ = torrent_file_paths(*metainfo_, save_path);
    // Each call hands the next phase to the loop; the check thread makes the
    // second call, so phase 2 runs on the loop thread as well.
    contfunc_ = [this] {
        externalsched(
            [this] {
                // The counter is read and raised inside the task, on the loop thread, so it needs
                // no lock though the check thread calls contfunc_ too. The first task sees 1 and
                // runs phase 1; the second sees 2 and runs phase 2.
                if (next_phase_++ == 1) {
                    phase1();
                } else {
                    phase2();
                }
            },
            0);
    };
    contfunc_();
}

// Prepares all that the check thread reads (metainfo, infohash, storage, resume stream) before
// starting it, since these members have no lock of their own.
void SingleTorrent::phase1() {
    infohash_ = metainfo_->infohash;
    total_bytes_ = metainfo_->total_bytes;
    if (!metainfo_->reported_errors) {
        metainfo_->show_encoding_errors([this](Severity level, const std::string& text) { _error(level, text); });
    }
    peer_id_ = make_peer_id();
    Random::engine().seed(seed_from(peer_id_));

    filepool_.add_files(myfiles_, this);
    // Set only once add_files has returned, so that if it throws, closing does not remove files
    // that were not registered.
    files_registered_ = true;
    FileList files;
    // The paths and sizes are matched by index; at() throws if there are fewer sizes than paths.
    for (std::size_t i = 0; i < myfiles_.size(); ++i) files.emplace_back(myfiles_[i], metainfo_->sizes.at(i));
    storage_ = std::make_unique<Storage>(settings_.storage, filepool_, files);

    // Null means a full hash check. It points into resumefile_ only after the storage has accepted
    // the saved data.
    std::istream* resumefile = nullptr;
    const std::string resume_file_path = resume_path();
    if (!resume_file_path.empty() && platform::stat_path(resume_file_path).exists) {
        try {
            resumefile_ = std::make_unique<std::istringstream>(read_whole_file(resume_file_path));
            // Reads the storage part from the front of the stream. The same stream then goes to
            // StorageWrapper for its own part, matching the order in which save_fastresume writes
            // the two.
            if (storage_->check_fastresume(resumefile_.get()) != 0) resumefile = resumefile_.get();
        } catch (const std::exception& e) {
            _error(Severity::WARNING,
                   std::string("Could not load fastresume data: ") + e.what() + ". Will perform full hash check.");
        }
        // A stream that was rejected or failed to load is dropped here. An accepted one must live
        // until phase 2 has joined the check thread, which reads it through the raw pointer.
        if (resumefile == nullptr) resumefile_.reset();
    }
    // A copy: the loop may rebuild settings_ while the check runs.
    hashcheck_thread_ =
        std::thread([this, resumefile, settings = settings_.storage] { check_existing_data(settings, resumefile); });
}

// Runs on the check thread: touches only the new StorageWrapper, the activity
// pair and the stop flag; everything else goes through the loop.
void SingleTorrent::check_existing_data(const StorageSettings& settings, std::istream* resumefile) {
    // A report without text keeps the previous text and moves only the fraction. It takes the lock
    // itself instead of calling set_activity, because the old text must be read under the same
    // lock and std::mutex can't be locked twice by one thread.
    auto statusfunc = [this](const std::optional<std::string>& activity, double fraction) {
        std::lock_guard lock(activity_mutex_);
        activity_ = Activity{activity ? *activity : activity_.text, fraction};
    };
    auto data_flunked = [this](std::int64_t amount, std::int64_t index) {
        // The callback is handed over before phase 2 creates ratemeasure_, hence the test.
        if (ratemeasure_) ratemeasure_->data_rejected(amount);
        _error(Severity::INFO, "piece " + std::to_string(index) + " failed hash check, re-downloading it");
    };
    // _error changes errors_ and calls feedback_ without a lock, so the report is moved to the
    // loop. The text is captured by value because the reference may be gone when the task runs.
    auto errorfunc = [this](Severity level, const std::string& text) {
        externalsched([this, level, text] { _error(level, text); }, 0);
    };
    try {
        storagewrapper_ =
            std::make_unique<StorageWrapper>(*storage_, settings, metainfo_->hashes, metainfo_->piece_length,
                                             StorageWrapper::Callbacks{.finished = [this] { _finished(); },
                                                                       .statusfunc = statusfunc,
                                                                       .data_flunked = data_flunked,
                                                                       .errorfunc = errorfunc},
                                             doneflag_, infohash_, resumefile);
    } catch (...) {
        // An exception leaving a thread's function would end the process. It is kept instead, and
        // phase 2 rethrows it on the loop thread.
        check_failure_ = std::current_exception();
    }
    // Called after success and failure alike; without it phase 2 would not run and a failed check
    // would go unreported.
    contfunc_();
}

// Joins first, so that storagewrapper_ and check_failure_ can be read without a lock. The objects
// are then built in dependency order, as each constructor takes references to earlier ones.
void SingleTorrent::phase2() {
    if (hashcheck_thread_.joinable()) hashcheck_thread_.join();
    resumefile_.reset();
    if (check_failure_) std::rethrow_exception(std::exchange(check_failure_, nullptr));
    // The data was already complete on disk. Finishing before the rest is built means that the
    // choker sees the seed state from the start, web seeds are not started and the "seeding"
    // activity is not overwritten below. Feedback::finished then comes before Feedback::started.
    if (storagewrapper_->get_amount_left() == 0) _finished();

    const std::int64_t numpieces = static_cast<std::int64_t>(metainfo_->hashes.size());
    choker_ = std::make_unique<Choker>(settings_.choker, schedfunc_, [this] { return finflag_.is_set(); });
    upmeasure_ = std::make_unique<Measure>(settings_.max_rate_period);
    upmeasure_seed_ = std::make_unique<Measure>(settings_.max_rate_period_seedtime);
    downmeasure_ = std::make_unique<Measure>(settings_.max_rate_period);
    ratemeasure_ = std::make_unique<RateMeasure>(storagewrapper_->statistics().amount_left_with_partials);
    picker_ = std::make_unique<PiecePicker>(numpieces, settings_.picker);
    // Brings the fresh picker in line with the disk: pieces already held are marked complete, and
    // those listed in stat_dirty are marked as requested.
    for (std::int64_t i = 0; i < numpieces; ++i) {
        if (storagewrapper_->do_I_have(i)) picker_->complete(i);
    }
    for (std::int64_t i : storagewrapper_->statistics().stat_dirty) picker_->requested(i);
    // The callbacks name encoder_, which is built further down. They reach it through this object
    // when called, not when created, so they must not fire before phase 2 has got that far.
    downloader_ = std::make_unique<Downloader>(
        settings_.downloader, peer_id_, *storagewrapper_, *picker_, numpieces, *downmeasure_,
        Downloader::Callbacks{.measurefunc = [this](std::int64_t amount) { ratemeasure_->data_came_in(amount); },
                              .kickfunc = [this](PeerConnection& peer) { encoder_->close_later(peer); },
                              .banfunc = [this](const std::string& ip) { encoder_->ban(ip); }},
        schedfunc_);
    downloader_->set_local_peers([this](const std::string& ip) { return is_lan_peer(ip); });

    auto connection_made = [this](const std::shared_ptr<Connection>& connection) {
        // The queue callback does not keep the connection alive; once the connection is gone,
        // queueing does nothing.
        std::weak_ptr<Connection> weak = connection;
        auto queue = [this, weak](PeerConnection&) {
            if (auto c = weak.lock()) ratelimiter_.queue(c);
        };
        auto upload = std::make_unique<Upload>(*connection, queue, *upmeasure_, *upmeasure_seed_, *choker_,
                                               *storagewrapper_, settings_.max_slice_length, settings_.max_rate_period);
        auto download = downloader_->make_download(*connection);
        // The choker is given references before the two pointers are moved out. Moving a
        // unique_ptr leaves its object where it is, so those references stay valid.
        choker_->connection_made(*connection, *upload, *download);
        return Encoder::TransferStates{.upload = std::move(upload), .download = std::move(download)};
    };
    encoder_ = std::make_unique<Encoder>(
        settings_.encoder,
        Encoder::Callbacks{.connection_made = connection_made,
                           .connection_lost =
                               [this](const std::shared_ptr<Connection>& c) {
                                   choker_->connection_lost(*c);
                                   // Tells the tracker client when the last connection has gone.
                                   // rerequest_ is tested because the encoder is built before it.
                                   if (rerequest_ && encoder_->how_many_connections() == 0) rerequest_->peers_gone();
                               },
                           .on_lan = [this](const std::string& ip) { return is_lan_peer(ip); }},
        numpieces, ratelimiter_, rawserver_, peer_id_, schedfunc_, infohash_, this);

    // A forwarded port is reported as it stands and nothing is reserved. With 0, a port is taken
    // from the shared listener and noted in reserved_ports_, so that it is released later.
    const std::int64_t forwarded_port = settings_.forwarded_port;
    reported_port_ = static_cast<int>(forwarded_port);
    if (forwarded_port == 0) {
        reported_port_ = singleport_listener_.get_port();
        reserved_ports_.push_back(*reported_port_);
    }
    singleport_listener_.add_torrent(infohash_, *encoder_);
    listening_ = true;

    // Remembered so that set_port_mapping can tell whether a router's answer changes what the
    // tracker was told.
    announced_port_ = announced_port(*reported_port_);
    rerequest_ = std::make_unique<Rerequester>(
        metainfo_->announce, settings_.tracker, schedfunc_,
        [this](std::function<void()> func, double delay) { externalsched(std::move(func), delay); },
        announced_port(*reported_port_), peer_id_, infohash_, finflag_,
        Rerequester::Callbacks{
            .howmany = [this] { return static_cast<std::int64_t>(encoder_->how_many_connections()); },
            .connect =
                [this](const Rerequester::PeerAddress& peer, const std::optional<std::string>& id) {
                    // A port outside the TCP range would wrap when narrowed.
                    if (peer.second < 1 || peer.second > 65535) return;
                    encoder_->start_connection(Dns{peer.first, static_cast<int>(peer.second)}, id);
                },
            .amount_left = [this] { return storagewrapper_->get_amount_left(); },
            .up = [this] { return upmeasure_->get_total(); },
            .down = [this] { return downmeasure_->get_total(); },
            .errorfunc =
                [this](Severity level, const std::string& text) {
                    _error(level, text);
                    // Failures to reach or read the tracker come this way (and its rare warnings).
                    if (web_seeds_) web_seeds_->tracker_answered(false);
                },
            .upratefunc = [this] { return upmeasure_->get_rate(); },
            .downratefunc = [this] { return downmeasure_->get_rate(); },
            .ever_got_incoming = [this] { return encoder_->ever_got_incoming(); },
            .diefunc = [this](Severity level, const std::string& text) { internal_shutdown(level, text); },
            .sfunc = [this] { _announce_done(); }});

    status_source_ =
        std::make_unique<TransferStatus>(*downloader_, *picker_, *choker_, *storagewrapper_, *storage_, myfiles_);
    DownloaderFeedback::Callbacks callbacks{.upfunc = [this] { return upmeasure_->get_rate(); },
                                            .upfunc2 = [this] { return upmeasure_seed_->get_rate(); },
                                            .downfunc = [this] { return downmeasure_->get_rate(); },
                                            .uptotal = [this] { return upmeasure_->get_total(); },
                                            .downtotal = [this] { return downmeasure_->get_total(); },
                                            .remainingfunc = [this] { return ratemeasure_->get_time_left(); },
                                            .leftfunc = [this] { return ratemeasure_->get_size_left(); }};
    statuscollecter_ = std::make_unique<DownloaderFeedback>(*status_source_, callbacks, total_bytes_, finflag_);

    // From here on _finished and _close may use rerequest_. They test this flag instead of the
    // pointer, so it must not be set before the object exists.
    announced_ = true;
    rerequest_->begin();
    start_web_seeds();
    start_local_discovery();
    started_ = true;
    // A torrent found complete above keeps its "seeding" activity.
    if (!finflag_.is_set()) set_activity("downloading", 0);
    // The task now running is a separate function object that captured only this, so clearing
    // contfunc_ does not destroy code in use.
    contfunc_ = nullptr;
    feedback_->started(*this);
}

// Does nothing for a complete torrent, one without web seed addresses, or when the setting is off.
// web_seeds_ then stays null, which is why its users test it.
void SingleTorrent::start_web_seeds() {
    if (finflag_.is_set() || metainfo_->url_list.empty() || !settings_.use_web_seeds) return;
    WebSeeds::Hooks hooks{.scheduler = schedfunc_,
                          .post = [this](std::function<void()> func) { externalsched(std::move(func), 0); },
                          .down_total = [this] { return downmeasure_->get_total(); },
                          .data_came_in =
                              [this](std::int64_t bytes) {
                                  // Web seed bytes are entered in the same two meters as peer
                                  // data, so rates, totals, the tracker's figures and the time
                                  // left include them.
                                  downmeasure_->update_rate(bytes);
                                  ratemeasure_->data_came_in(bytes);
                              },
                          .piece_completed =
                              [this](std::int64_t index) {
                                  // The downloader learns of the piece first, then the connected
                                  // peers are told that it can be had here.
                                  downloader_->completed_elsewhere(index);
                                  encoder_->send_have_to_complete(index);
                              },
                          .blocks_returned = [this](std::int64_t index) { downloader_->blocks_returned(index); },
                          .endgame_began = [this] { downloader_->endgame_began(); },
                          .endgame_block =
                              [this](std::int64_t index, std::int64_t begin, std::string_view block,
                                     const std::shared_ptr<BlockSource>& source) {
                                  return downloader_->endgame_block_came_in(index, begin, block, source);
                              },
                          .error = [this](Severity level, const std::string& text) { _error(level, text); }};
    web_seeds_ =
        std::make_unique<WebSeeds>(*metainfo_, settings_.web_seeds, *storagewrapper_, *picker_, std::move(hooks));
    web_seeds_->start();
}

// Starts anew on each call: services from an earlier run are dropped first. Nothing is started
// when discovery is disabled or the tracker is on this machine.
void SingleTorrent::start_local_discovery() {
    if (!LocalDiscoverySettings::from(config_).enabled || tracked_on_loopback(metainfo_->announce)) return;
    // Both families under one cookie; where one has no group (no IPv6, no
    // multicast route) its service ends quietly and the other goes on.
    local_discovery_.clear();
    // Eight random bytes become sixteen hex digits. The cookie lets a client recognise its own
    // multicast announcements when they come back to it.
    const std::string cookie = lowercase_hex(Random::engine().bytes(8));
    const auto found = [this](LanPeer peer) { externalsched([this, peer] { lan_peer_found(peer); }, 0); };
    for (const LpdGroup& group : {kLpdGroupIpv4, kLpdGroupIpv6}) {
        LocalDiscovery discovery(infohash_, singleport_listener_.port(), cookie, LpdLimits{}, group);
        // The group is captured by value, because the list the loop walks is gone by the time a
        // service may open its channel. Finds are posted to the loop, where lan_addresses_ and
        // encoder_ may be used.
        local_discovery_.push_back(std::make_unique<LocalDiscoveryService>(
            std::move(discovery), [group] { return MulticastChannel::open(group); }, found, bttime));
    }
}

void SingleTorrent::lan_peer_found(const LanPeer& peer) {
    // The discovery gate bounds how many addresses a LAN can name per minute; this bounds the set for good.
    if (lan_addresses_.size() < 1024) lan_addresses_.insert(peer.ip);
    // Tried even when the set is full: the 1025th address still gets a connection attempt, but
    // is_lan_peer answers false for it.
    encoder_->start_connection(Dns{peer.ip, peer.port}, std::nullopt);
}

// While max_upload_rate asks for the automatic rate, the upload slots follow
// the rate the controller chose.
void SingleTorrent::follow_automatic_rate() {
    // Only settings_ is overwritten; config_ keeps the value that asks for the automatic rate, so
    // the request survives each rebuild.
    if (is_automatic_upload_rate(static_cast<std::int64_t>(settings_.choker.max_upload_rate)))
        settings_.choker.max_upload_rate = static_cast<double>(automatic_upload_rate_);
}

void SingleTorrent::set_automatic_upload_rate(std::int64_t rate) {
    automatic_upload_rate_ = rate;
    // Rebuilding first restores the automatic marker. Otherwise, after a rate of 50 had replaced
    // it, a later call with 80 would find a plain 50 in settings_ and leave it there.
    settings_ = TorrentSettings::from(config_);
    follow_automatic_rate();
}

// Reached from the storage wrapper's callback or straight from phase 2. The storage is closed
// before anything is synced or saved, so that no written data is still held in this process.
void SingleTorrent::_finished() {
    finflag_.set();
    // Its files reopen read-only as peers ask for pieces.
    storage_->close();
    is_seed_ = true;
    // Skipped when phase 2 finds the data complete, since rerequest_ does not exist yet; the
    // tracker is then sent no completion for a download that did not happen in this run.
    if (announced_) rerequest_->announce_finish();
    set_activity("seeding", 1);
    // The installer is offered for launch once this returns: its bytes must be on the disk.
    if (settings_.storage.check_hashes) {
        save_fastresume(true);
    } else {
        try {
            sync_data_files();
        } catch (const std::exception& e) {
            // A failed flush is only a warning, and finished is still reported below.
            _error(Severity::WARNING, std::string("Could not flush the downloaded data to disk: ") + e.what());
        }
    }
    feedback_->finished(*this);
}

// An empty data_dir gives an empty path, which the callers take to mean that no fast-resume file
// is kept.
std::string SingleTorrent::resume_path() const {
    const std::string& data_dir = settings_.data_dir;
    return data_dir.empty() ? std::string() : fastresume_path(data_dir, infohash_);
}

void SingleTorrent::save_fastresume(bool on_finish) {
    // A save at shutdown is skipped when the torrent is complete, as _finished has dealt with that
    // case, and when start-up did not end, as ratemeasure_ may not exist.
    if (!on_finish && (finflag_.is_set() || !started_)) return;
    const std::string path = resume_path();
    if (path.empty()) return;
    // At the finish the total is used directly, because phase 2 can get here before it builds
    // ratemeasure_. Otherwise 1000 bytes in total with 250 left gives 750 done.
    const std::int64_t amount_done = on_finish ? total_bytes_ : total_bytes_ - ratemeasure_->get_size_left();
    try {
        // The data first: after a power cut the resume file must not claim
        // bytes the disk does not hold. The files are closed by now, so
        // nothing waits in this process's buffers.
        sync_data_files();
        std::ostringstream resumefile;
        // Makes a failed write throw, so that a cut-off record is not taken for a whole one.
        resumefile.exceptions(std::ios::failbit | std::ios::badbit);
        storage_->write_fastresume(resumefile, amount_done);
        storagewrapper_->write_fastresume(resumefile);
        platform::make_dirs(platform::parent_dir(path));
        // Both parts are complete in memory before the file on disk is replaced, so a failure
        // while composing them leaves the earlier file as it was.
        platform::replace_file(path, resumefile.str());
    } catch (const std::exception& e) {
        _error(Severity::WARNING, std::string("Could not write fastresume data: ") + e.what());
    }
}

void SingleTorrent::sync_data_files() const {
    // Stops at the first file that fails; both callers turn the exception into a warning.
    for (const std::string& path : myfiles_) platform::sync_file(path);
}

void SingleTorrent::_close() {
    if (closed_) return;
    // Set before the teardown, so if a step throws, the _close call in got_exception returns at
    // once instead of repeating the steps.
    closed_ = true;
    // Drops the queued tasks first, so that none runs against a half-closed torrent.
    rawserver_.remove_context(this);
    doneflag_.set();
    // internal_shutdown clears this flag beforehand, and so no stop is announced to a tracker that
    // gave up.
    if (announced_) {
        rerequest_->announce_stop();
        rerequest_->cleanup();
    }
    if (hashcheck_thread_.joinable()) hashcheck_thread_.join();
    if (files_registered_) {
        filepool_.remove_files(myfiles_);
        files_registered_ = false;
    }
    local_discovery_.clear();
    // The listener forgets the torrent before the encoder closes its connections, so no new
    // incoming one is handed over meanwhile.
    if (listening_) singleport_listener_.remove_torrent(infohash_);
    // The exchange empties the list, so a port can't be released twice.
    for (int port : std::exchange(reserved_ports_, {})) singleport_listener_.release_port(port);
    if (encoder_) encoder_->close_connections();
    // Ends the HTTP transfers before the files close under them.
    web_seeds_.reset();
    if (storage_) storage_->close();
    // Comes after the encoder has closed its connections, so that the limiter can let go of them.
    ratelimiter_.clean_closed();
}

// Closes before saving, because save_fastresume relies on the files being closed. The storage
// objects outlive _close, so their state can still be written.
void SingleTorrent::shutdown() {
    if (closed_) return;
    try {
        _close();
        save_fastresume();
        set_activity("shut down", 0);
    } catch (...) {
        got_exception(std::current_exception());
    }
}

void SingleTorrent::internal_shutdown(Severity level, const std::string& text) {
    // Must precede shutdown, whose _close would otherwise announce a stop.
    announced_ = false;
    _error(level, text);
    shutdown();
    feedback_->failed(*this, true);
}

// Reports the failure first, then closes, so the cause is on record even if closing fails too. A
// second error from closing is recorded but does not prevent the final failed call.
void SingleTorrent::got_exception(std::exception_ptr failure) {
    const FailureReport report = classify(failure);
    _error(report.level, report.text, report.as_exception);
    if (report.activity) set_activity(*report.activity, 0);
    try {
        _close();
    } catch (const std::exception& e) {
        _error(Severity::ERROR, std::string("Additional error when closing down due to error: ") + e.what());
    }
    // An external stop says nothing against the data, so the resume file stays.
    if (report.external) {
        feedback_->failed(*this, true);
        return;
    }
    const std::string path = resume_path();
    // After other failures the saved state may no longer match the files; with it removed, the
    // next start does a full hash check. If the failure came before the storage was built, the
    // file is left alone.
    if (!path.empty() && storage_) {
        try {
            if (platform::stat_path(path).exists) platform::remove_file(path);
        } catch (const std::exception& e) {
            _error(Severity::WARNING, std::string("Could not remove fastresume file after failure:") + e.what());
        }
    }
    feedback_->failed(*this, false);
}

// Keeps every report in errors_ as well as passing it on. The record holds the level even where
// Feedback::exception is not given it.
void SingleTorrent::_error(Severity level, const std::string& text, bool exception) {
    errors_.push_back(ErrorRecord{wall_clock(), level, text});
    if (exception) {
        feedback_->exception(*this, text);
    } else {
        feedback_->error(*this, level, text);
    }
}

// Before start-up ends and after closing, only the activity and its fraction are returned. In
// between, the full statistics are used, with their activity replaced by the text kept here.
Dict SingleTorrent::get_status(bool spew, bool fileinfo) {
    const Activity now = activity();
    if (started_ && !closed_) {
        Dict status = statuscollecter_->get_statistics(spew, fileinfo);
        status["activity"] = now.text;
        // Of downTotal, the bytes the web seeds delivered.
        if (web_seeds_) status["webSeedDownTotal"] = web_seeds_->downloaded();
        // Whether other players can dial us: "mapped" (with the router's port), "public" or "unreachable".
        switch (port_mapping_.reach) {
        case portmap::Reachability::mapped:
            status["reachability"] = "mapped";
            status["mappedPort"] = port_mapping_.external_port;
            break;
        case portmap::Reachability::public_address:
            status["reachability"] = "public";
            break;
        case portmap::Reachability::not_reachable:
            status["reachability"] = "unreachable";
            break;
        // Nothing is known yet, so the key is left out instead of claiming that the torrent can't
        // be reached.
        case portmap::Reachability::unknown:
            break;
        }
        return status;
    }
    return Dict{{"activity", now.text}, {"fractionDone", now.fraction}};
}

std::pair<std::int64_t, std::int64_t> SingleTorrent::get_total_transfer() const {
    // The meters are built in phase 2; until then nothing has been transferred.
    if (!upmeasure_) return {0, 0};
    return {upmeasure_->get_total(), downmeasure_->get_total()};
}

void SingleTorrent::set_option(const std::string& option, const Value& value) {
    static const char* const torrent_options[] = {
        "min_uploads", "max_uploads", "max_initiate",    "max_allow_in",
        "data_dir",    "ip",          "max_upload_rate", "retaliate_to_garbled_data"};
    if (closed_) return;
    auto it = config_.find(option);
    // Only options already in the configuration can change, and an equal value costs no rebuild.
    // Requests for unknown or unlisted options are ignored without an error.
    if (it == config_.end() || it->second == value) return;
    if (std::find(std::begin(torrent_options), std::end(torrent_options), option) == std::end(torrent_options)) return;
    it->second = value;
    settings_ = TorrentSettings::from(config_);
    // The rebuild above brought back the marker for the automatic rate, so the chosen rate must be
    // put in again.
    follow_automatic_rate();
}

// Called when the listening port or the forwarding may have changed. An old reservation is kept
// until the tracker has answered for the new port: going from 6881 to 6882 leaves both in
// reserved_ports_ until _announce_done drops 6881.
void SingleTorrent::change_port() {
    if (!listening_) return;
    int port = 0;
    const std::int64_t forwarded_port = settings_.forwarded_port;
    if (forwarded_port != 0) {
        for (int reserved : std::exchange(reserved_ports_, {})) singleport_listener_.release_port(reserved);
        // The reservations are no longer needed with a forwarded port, but an unchanged port needs
        // no new tracker session.
        if (reported_port_ == forwarded_port) return;
        port = static_cast<int>(forwarded_port);
    } else {
        if (singleport_listener_.port() == reported_port_) return;
        port = singleport_listener_.get_port();
        reserved_ports_.push_back(port);
    }
    reported_port_ = port;
    announce_port(announced_port(port));
}

int SingleTorrent::announced_port(int port) const {
    // A mapping counts only for the port it was made for. If the router maps 6881 to 40000, then
    // 6881 is announced as 40000, while 6882 is announced unchanged.
    const bool mapped = port_mapping_.reach == portmap::Reachability::mapped && mapped_internal_port_ == port;
    if (settings_.forwarded_port != 0 || !mapped) return port;
    return port_mapping_.external_port;
}

// A new port starts a new tracker session, under a new peer id.
void SingleTorrent::announce_port(int port) {
    announced_port_ = port;
    peer_id_ = make_peer_id();
    // The encoder and the tracker client get the same new id, so that the id peers see agrees with
    // the one the tracker hands out.
    encoder_->set_my_id(peer_id_);
    rerequest_->change_port(peer_id_, port);
    // LAN peers dial the port we listen on, forwarded or not.
    for (const auto& service : local_discovery_) service->set_port(singleport_listener_.port());
}

void SingleTorrent::set_port_mapping(const portmap::PortMapping& mapping, int internal_port) {
    // Stored even before the torrent listens, so an early answer is picked up when phase 2 works
    // out the port to announce.
    port_mapping_ = mapping;
    mapped_internal_port_ = internal_port;
    if (!listening_ || closed_ || !rerequest_ || !reported_port_) return;
    const int port = announced_port(*reported_port_);
    // An answer that leaves the announced port as it was must not start a new tracker session.
    if (port != announced_port_) announce_port(port);
}

// Runs when an announce has succeeded. The tracker now knows the latest port, so older
// reservations can go: {6881, 6882, 6883} releases the first two and leaves {6883}.
void SingleTorrent::_announce_done() {
    if (web_seeds_) web_seeds_->tracker_answered(true);
    if (reserved_ports_.size() <= 1) return;
    const int last = reserved_ports_.back();
    reserved_ports_.pop_back();
    for (int port : reserved_ports_) singleport_listener_.release_port(port);
    reserved_ports_ = {last};
}

}  // namespace qfdl
