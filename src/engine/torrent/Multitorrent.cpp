/*
 * Sets up the services that torrents share and connects them through tasks on the event loop. The
 * constructor opens the port before it starts port mapping, which needs the port number, and
 * starts the upload rate control in between. start_torrent registers a torrent and queues its
 * actual start. Later changes go through set_option, which rebuilds the settings and applies the
 * part concerned. Router answers and automatic upload rates are passed on to the torrents already
 * started, and kept for those started later.
 */
#include "engine/torrent/Multitorrent.h"

#include "engine/common/version.h"
#include "engine/common/text_codes.h"
#include "engine/storage/Storage.h"
#include "engine/torrent/SingleTorrent.h"
#include "engine/torrent/TorrentSettings.h"
#include "engine/torrent/whole_file.h"
#include "engine/transfer/PeerInterfaces.h"
#include "platform/configdir.h"
#include "platform/process.h"
#include "platform/sha1.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <system_error>
#include <utility>

namespace qfdl {

void Feedback::finished(SingleTorrent&) {}
void Feedback::failed(SingleTorrent&, bool) {}
void Feedback::error(SingleTorrent&, Severity, const std::string&) {}
// Goes through the virtual error, so a receiver that overrides only error still hears of
// exceptions.
void Feedback::exception(SingleTorrent& torrent, const std::string& text) { error(torrent, Severity::CRITICAL, text); }
void Feedback::started(SingleTorrent&) {}

// For a single file, save_path is the file itself; for a batch it is the directory the names are
// joined to.
std::vector<std::string> torrent_file_paths(const ConvertedMetainfo& metainfo, const std::string& save_path) {
    if (!metainfo.is_batch || !metainfo.files_fs) return {save_path};
    std::vector<std::string> paths;
    for (const std::string& file : *metainfo.files_fs) paths.push_back(platform::join_path(save_path, file));
    return paths;
}

std::string fastresume_path(const std::string& data_dir, const std::string& infohash) {
    return platform::join_path(platform::join_path(data_dir, "resume"), lowercase_hex(infohash));
}

std::string make_peer_id() {
    std::string prefix = std::string("M") + version;
    for (char& c : prefix) {
        if (c == '.') c = '-';
    }
    // Pads with dashes or cuts, so the client part has a fixed length however long the version is.
    prefix.resize(peer_id_client_length, '-');
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char seed[64];
    // The process id separates engines started at the same instant, and 17 significant digits keep
    // the clock value exact.
    std::snprintf(seed, sizeof seed, "%.17g %ld", now, platform::process_id());
    const std::string digest = platform::sha1(seed);
    return prefix + lowercase_hex(std::string_view(digest).substr(digest.size() - 6));
}

namespace {

// How often the automatic upload rate reads the connections' delay: a few
// times per round trip of a loaded home line, seldom enough to cost nothing.
constexpr double upload_rate_tick = 0.2;

}  // namespace

// The settings are built from the member config_, not the parameter, because set_option later
// edits that copy and rebuilds from it.
Multitorrent::Multitorrent(const Config& config, Flag& doneflag, ErrorFunc errorfunc, bool listen_fail_ok)
    : config_(config),
      settings_(EngineSettings::from(config_)),
      errorfunc_(std::move(errorfunc)),
      rawserver_(doneflag, settings_.raw_server, true, errorfunc_),
      singleport_listener_(rawserver_),
      filepool_(settings_.max_files_open),
      ratelimiter_([this](std::function<void()> task, double delay) { rawserver_.add_task(std::move(task), delay); }) {
    _find_port(listen_fail_ok);
    // The list is searched when the question is asked, so torrents started later are covered as
    // well.
    delay_source_.set_lan([this](const std::string& ip) {
        return std::any_of(torrents_.begin(), torrents_.end(), [&ip](const auto& t) { return t->is_lan_peer(ip); });
    });
    set_upload_rate();
    set_filesystem_encoding(settings_.filesystem_encoding, errorfunc_);
    start_port_mapping();
}

// The router is asked beside the download, which never waits for it.
void Multitorrent::start_port_mapping() {
    const int port = singleport_listener_.port();
    if (!settings_.port_mapping.enabled || port == 0) return;
    std::unique_ptr<portmap::RouterLink> link;
    // Failing to reach the router only costs the mapping; a warning is reported and the engine
    // carries on.
    try {
        link = portmap::make_system_router_link();
    } catch (const std::system_error& e) {
        errorfunc_(Severity::WARNING, std::string("Could not ask the router to forward the port: ") + e.what());
        return;
    }
    // The answer is queued as a loop task because port_mapped walks torrents_, which belongs to
    // the loop thread. The port is captured by value, so the answer stays paired with the port it
    // was requested for.
    port_mapper_ =
        std::make_unique<portmap::PortMapper>(port, std::move(link), [this, port](const portmap::PortMapping& m) {
            rawserver_.external_add_task([this, m, port] { port_mapped(m, port); }, 0);
        });
}

void Multitorrent::port_mapped(const portmap::PortMapping& mapping, int internal_port) {
    // Kept for torrents started after the answer; start_torrent hands them these two values.
    port_mapping_ = mapping;
    mapped_internal_port_ = internal_port;
    for (const auto& torrent : torrents_) torrent->set_port_mapping(mapping, internal_port);
}

// Defined here because destroying the torrents needs the full SingleTorrent type, which the header
// only declares.
Multitorrent::~Multitorrent() = default;

void Multitorrent::_find_port(bool listen_fail_ok) {
    // This text survives only if the range is empty, as with minport 6890 and maxport 6880;
    // otherwise the last port's error replaces it.
    std::string last_failure = "maxport less than minport - no ports to check";
    for (std::int64_t port = settings_.minport; port <= settings_.maxport; ++port) {
        try {
            singleport_listener_.open_port(static_cast<int>(port), settings_.raw_server);
            return;
        } catch (const std::system_error& e) {
            last_failure = e.what();
        }
    }
    if (!listen_fail_ok) throw BTFailure("Couldn't open a listening port: " + last_failure);
    errorfunc_(Severity::CRITICAL,
               "Could not open a listening port: " + last_failure + ". Check your port range settings.");
}

SingleTorrent& Multitorrent::start_torrent(ConvertedMetainfo metainfo, const Config& config, Feedback& feedback,
                                           const std::string& filename) {
    auto torrent = std::make_unique<SingleTorrent>(rawserver_, singleport_listener_, ratelimiter_, filepool_, config);
    // The reference stays valid as torrents_ grows, since the vector moves the pointers and not
    // the torrents.
    SingleTorrent& t = *torrent;
    t.set_port_mapping(port_mapping_, mapped_internal_port_);
    torrents_.push_back(std::move(torrent));
    rawserver_.add_context(&t);
    // Without this, a torrent joining under automatic control would not know the rate until the
    // next limit_upload.
    if (upload_rate_controller_) t.set_automatic_upload_rate(upload_rate_controller_->rate());
    // The task owns the metainfo and is mutable so that it can move it on; feedback is held by
    // reference until the task runs.
    rawserver_.add_task([&t, metainfo = std::move(metainfo), &feedback,
                         filename]() mutable { t.start_download(std::move(metainfo), feedback, filename); },
                        0, &t);
    return t;
}

void Multitorrent::set_option(const std::string& option, const Value& value) {
    static const char* const shared_options[] = {"max_upload_rate", "upload_unit_size", "max_files_open", "minport",
                                                 "maxport"};
    auto it = config_.find(option);
    // Unknown options and unchanged values end here, so nothing is rebuilt or reapplied for them.
    if (it == config_.end() || it->second == value) return;
    if (std::find(std::begin(shared_options), std::end(shared_options), option) == std::end(shared_options)) return;
    it->second = value;
    // Assigned in place, because the loop keeps a reference to the settings inside this object.
    settings_ = EngineSettings::from(config_);
    if (option == "max_files_open") {
        filepool_.set_max_files_open(settings_.max_files_open);
    } else if (option == "max_upload_rate" || option == "upload_unit_size") {
        set_upload_rate();
    } else if (option == "maxport") {
        // The open port is kept if it still fits: 6881 stays in 6880..6890, but 6900..6999 starts
        // a new search. A changed minport is stored without this check. A failed search here is
        // reported, not thrown.
        const int port = singleport_listener_.port();
        if (port < settings_.minport || port > settings_.maxport) _find_port();
    }
}

void Multitorrent::set_upload_rate() {
    const std::int64_t rate = settings_.max_upload_rate;
    if (!is_automatic_upload_rate(rate)) {
        // The pending tick finds no controller and ends the chain by itself.
        upload_rate_controller_.reset();
        ratelimiter_.set_parameters(rate, settings_.upload_unit_size);
        return;
    }
    // The running controller keeps what it has learned; its rate is applied again because the unit
    // size may have changed.
    if (upload_rate_controller_) {
        limit_upload(upload_rate_controller_->rate());
        return;
    }
    upload_rate_controller_ = std::make_unique<UploadRateController>(
        delay_source_, [this](std::int64_t chosen) { limit_upload(chosen); }, errorfunc_);
    // If the rate goes from automatic to fixed and back before the pending tick runs, that tick
    // serves the new controller. The flag prevents a second chain, which would double the tick
    // frequency.
    if (!upload_rate_ticking_) {
        upload_rate_ticking_ = true;
        rawserver_.add_task([this] { tick_upload_rate(); }, upload_rate_tick);
    }
}

void Multitorrent::limit_upload(std::int64_t rate) {
    // The configured unit size counts only when it is larger than the controller's own.
    ratelimiter_.set_parameters(rate, std::max(settings_.upload_unit_size, UploadRateController::unit_size));
    for (const auto& torrent : torrents_) torrent->set_automatic_upload_rate(rate);
}

void Multitorrent::tick_upload_rate() {
    if (!upload_rate_controller_) {
        // Cleared so that the next switch to automatic starts a new chain.
        upload_rate_ticking_ = false;
        return;
    }
    upload_rate_controller_->tick();
    rawserver_.add_task([this] { tick_upload_rate(); }, upload_rate_tick);
}

void Multitorrent::close_listening_socket() { singleport_listener_.close_sockets(); }

std::optional<Completion> Multitorrent::get_completion(const Config& config, const ConvertedMetainfo& metainfo,
                                                       const std::string& save_path, bool filelist) const {
    const std::string data_dir = TorrentSettings::from(config).data_dir;
    if (data_dir.empty()) return std::nullopt;
    const std::vector<std::string> paths = torrent_file_paths(metainfo, save_path);
    // Handled apart because the fraction below divides by total_bytes. Nothing to download counts
    // as complete, but no per-file answer is given.
    if (metainfo.total_bytes == 0) {
        if (filelist) return std::nullopt;
        return Completion{1.0, {}, {}};
    }
    try {
        FileList files;
        for (std::size_t i = 0; i < paths.size(); ++i) files.emplace_back(paths[i], metainfo.sizes.at(i));
        Storage storage(CheckOnly{}, files);
        // A resume file that cannot be read counts as none.
        std::optional<std::istringstream> resumefile;
        try {
            resumefile.emplace(read_whole_file(fastresume_path(data_dir, metainfo.infohash)));
        } catch (const std::system_error&) {
        }
        const auto numpieces = static_cast<std::int64_t>(metainfo.hashes.size());
        // Without a resume file the storage gets a null pointer and decides for itself whether
        // anything can be said.
        std::optional<ResumeCompletion> done =
            storage.check_fastresume(resumefile ? &*resumefile : nullptr, metainfo.piece_length, numpieces, paths);
        if (!done) return std::nullopt;
        // For example, 750 of 1000 bytes done gives 0.75.
        const double fraction = static_cast<double>(done->amount_done) / static_cast<double>(metainfo.total_bytes);
        if (!filelist) return Completion{fraction, {}, {}};
        return Completion{fraction, std::move(done->files_left), std::move(done->files_allocated)};
    } catch (const std::exception&) {
        // Failures count as unknown, including the exception from at() when there are fewer sizes
        // than paths.
        return std::nullopt;
    }
}

}  // namespace qfdl
