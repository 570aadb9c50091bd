/*
 * Runs one torrent from its metainfo bytes until the event loop stops, passing progress and errors
 * to the host. run() starts the torrent and the repeating status report, then blocks in the loop;
 * torrent callbacks arrive meanwhile and go through the displayer. The stop flag is shared: a host
 * answer to a status report or a failed torrent sets it, and the shutdown steps follow once the
 * loop returns.
 */
#include "entry/DL.h"

#include "engine/config/ConfigFile.h"
#include "engine/config/OptionTable.h"
#include "engine/metainfo/bencode.h"
#include "engine/common/option_values.h"
#include "engine/torrent/SingleTorrent.h"
#include "platform/configdir.h"
#include "platform/local_time.h"

#include <filesystem>
#include <utility>

namespace qfdl {

namespace {

// For display only: the path as given when it cannot be made absolute.
std::string absolute_path(const std::string& path) {
    try {
        // The error code covers a failed lookup, but building the path or converting it to a
        // string can still throw, hence the catch as well.
        std::error_code failed;
        std::filesystem::path absolute = std::filesystem::absolute(path, failed);
        return failed ? path : absolute.string();
    } catch (const std::exception&) {
        return path;
    }
}

}  // namespace

void OutputWindow::writelines(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) write(line);
}

void HeadlessDisplayer::set_torrent_values(const std::string&, const std::string&, std::int64_t size, std::int64_t) {
    host_.active(size);
}

void HeadlessDisplayer::finished() {
    // Set before the host is called, so every later status report passes 1 as its done value.
    done_ = true;
    host_.finish();
}

void HeadlessDisplayer::error(const std::string& errormsg) {
    host_.error(platform::local_time_text("[%H:%M:%S] ") + errormsg);
}

void HeadlessDisplayer::display(const Dict& statistics) {
    if (host_.display(done_ ? 1 : 0, statistics)) doneflag_.set();
}

DownloadSettings DownloadSettings::from(const Config& config) {
    const auto spew = config.find("spew");
    return {option_text(config, "save_as"), option_text(config, "save_in"), option_text(config, "responsefile"),
            option_number(config, "display_interval"),
            spew != config.end() && spew->second.is_int() && spew->second.as_int() != 0};
}

// The settings are built from the member config_, since the parameter has already been moved from;
// this relies on config_ being declared before settings_.
DL::DL(std::string metainfo, Config config, C_debug& host)
    : metainfo_(std::move(metainfo)),
      config_(std::move(config)),
      settings_(DownloadSettings::from(config_)),
      host_(host) {}

DL::~DL() = default;

std::string DL::save_path(const ConvertedMetainfo& metainfo) const {
    const std::string& save_as = settings_.save_as;
    const std::string& save_in = settings_.save_in;
    if (!save_as.empty() && !save_in.empty()) throw BTFailure("You cannot specify both --save_as and --save_in");
    if (!save_as.empty()) return save_as;
    if (!save_in.empty()) return platform::join_path(save_in, metainfo.name_fs);
    return metainfo.name_fs;
}

void DL::run() {
    // Must exist before the Multitorrent, whose error callback reports through it.
    d_.emplace(host_, doneflag_);
    try {
        multitorrent_ = std::make_unique<Multitorrent>(
            config_, doneflag_, [this](Severity level, const std::string& text) { global_error(level, text); });
        ConvertedMetainfo metainfo(bdecode(metainfo_));
        const std::string path = save_path(metainfo);
        // The name, size and piece count are read here because the next statement moves the
        // metainfo away.
        d_->set_torrent_values(metainfo.name, absolute_path(path), metainfo.total_bytes,
                               static_cast<std::int64_t>(metainfo.hashes.size()));
        torrent_ = &multitorrent_->start_torrent(std::move(metainfo), config_, *this, path);
    } catch (const BTFailure& e) {
        host_.error(e.what());
        return;
    }
    get_status();
    multitorrent_->rawserver().listen_forever();
    d_->display(Dict{{"activity", "shutting down"}, {"fractionDone", 0}});
    torrent_->shutdown();
}

void DL::get_status() {
    // The interval is read anew on each round, so a reread setting takes effect when the next
    // report is queued.
    multitorrent_->rawserver().add_task([this] { get_status(); }, settings_.display_interval);
    report_status();
}

void DL::report_status() { d_->display(torrent_->get_status(settings_.spew)); }

void DL::reread_config() {
    Config newvalues;
    try {
        newvalues = get_config(defaults_map(get_defaults("btdownloadcurses")), "btdownloadcurses");
    } catch (const std::exception& e) {
        d_->error(std::string("设置错误: ") + e.what());
        return;
    }
    // Options missing from the new values keep their old ones in config_, so the typed settings
    // are rebuilt only after the whole merge. A failed read returns earlier and changes nothing.
    for (const auto& [option, value] : newvalues) {
        config_[option] = value;
        multitorrent_->set_option(option, value);
        torrent_->set_option(option, value);
    }
    settings_ = DownloadSettings::from(config_);
}

void DL::global_error(Severity, const std::string& text) { d_->error(text); }

void DL::error(SingleTorrent&, Severity, const std::string& text) { d_->error(text); }

void DL::failed(SingleTorrent&, bool) { doneflag_.set(); }

void DL::finished(SingleTorrent&) {
    // Comes first so that the queued report already carries the done state.
    d_->finished();
    // The host sees the completed state at once rather than up to a whole
    // display interval later; queued, so that the figures include the work
    // that completed the download.
    multitorrent_->rawserver().add_task([this] { report_status(); }, 0);
}

}  // namespace qfdl
