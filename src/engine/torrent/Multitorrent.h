#pragma once
// The services all torrents of one engine share (event loop, listening port,
// upload limiter, file pool), the torrents started on them, and Feedback, the
// receiver of a torrent's reports. Loop thread only, except where noted.

#include "engine/common/failure.h"
#include "engine/common/flag.h"
#include "engine/common/value.h"
#include "engine/metainfo/ConvertedMetainfo.h"
#include "engine/net/RateLimiter.h"
#include "engine/net/RawServer.h"
#include "engine/net/SingleportListener.h"
#include "engine/portmap/PortMapper.h"
#include "engine/net/SocketDelaySource.h"
#include "engine/net/UploadRateController.h"
#include "engine/storage/FilePool.h"
#include "engine/torrent/EngineSettings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qfdl {

class SingleTorrent;

// Receives one torrent's reports; every default does nothing, except that an
// exception report becomes a CRITICAL error report.
class Feedback {
public:
    virtual ~Feedback() = default;
    virtual void finished(SingleTorrent& torrent);
    virtual void failed(SingleTorrent& torrent, bool is_external);
    virtual void error(SingleTorrent& torrent, Severity level, const std::string& text);
    virtual void exception(SingleTorrent& torrent, const std::string& text);
    virtual void started(SingleTorrent& torrent);
};

// What get_completion finds in a fast-resume file, per file when asked.
struct Completion {
    double fraction = 0;
    std::vector<std::int64_t> files_left;
    std::vector<bool> files_allocated;
};

class Multitorrent {
public:
    // Opens a listening port in minport..maxport; without one it throws
    // BTFailure, or with `listen_fail_ok` reports CRITICAL and goes on.
    // `doneflag` stops the event loop and must outlive this object.
    Multitorrent(const Config& config, Flag& doneflag, ErrorFunc errorfunc, bool listen_fail_ok = false);
    ~Multitorrent();
    Multitorrent(const Multitorrent&) = delete;
    Multitorrent& operator=(const Multitorrent&) = delete;

    // The torrent starts in the loop's next pass. `feedback` must outlive the
    // torrent; the torrent lives as long as this object.
    SingleTorrent& start_torrent(ConvertedMetainfo metainfo, const Config& config, Feedback& feedback,
                                 const std::string& filename);
    void set_option(const std::string& option, const Value& value);
    void close_listening_socket();
    // How much of a torrent its fast-resume file says is on disk, without
    // checking hashes; absent when unknown.
    std::optional<Completion> get_completion(const Config& config, const ConvertedMetainfo& metainfo,
                                             const std::string& save_path, bool filelist = false) const;

    RawServer& rawserver() { return rawserver_; }
    SingleportListener& singleport_listener() { return singleport_listener_; }
    RateLimiter& ratelimiter() { return ratelimiter_; }
    FilePool& filepool() { return filepool_; }
    const Config& config() const { return config_; }
    const EngineSettings& settings() const { return settings_; }
    // What the router said about our listening port so far.
    const portmap::PortMapping& port_mapping() const { return port_mapping_; }

private:
    void _find_port(bool listen_fail_ok = true);
    void start_port_mapping();
    void port_mapped(const portmap::PortMapping& mapping, int internal_port);
    // The one place that acts on max_upload_rate (and upload_unit_size): a
    // fixed cap goes to the limiter, a negative value to the controller.
    void set_upload_rate();
    void limit_upload(std::int64_t rate);
    void tick_upload_rate();

    Config config_;
    EngineSettings settings_;  // from config_; the loop reads it afresh
    ErrorFunc errorfunc_;
    RawServer rawserver_;
    SingleportListener singleport_listener_;
    FilePool filepool_;
    RateLimiter ratelimiter_;
    SocketDelaySource delay_source_{rawserver_};
    std::unique_ptr<UploadRateController> upload_rate_controller_;  // while the rate is automatic
    bool upload_rate_ticking_ = false;
    std::vector<std::unique_ptr<SingleTorrent>> torrents_;
    portmap::PortMapping port_mapping_;
    int mapped_internal_port_ = 0;
    // Last: stopped (its mapping deleted) before the loop it reports to goes.
    std::unique_ptr<portmap::PortMapper> port_mapper_;
};

// The paths of a torrent's files under `save_path`, in metainfo order.
std::vector<std::string> torrent_file_paths(const ConvertedMetainfo& metainfo, const std::string& save_path);

// The fast-resume file of a torrent: data_dir/resume/<infohash in hex>.
std::string fastresume_path(const std::string& data_dir, const std::string& infohash);

// The engine's peer id: "M4-0-1--" and 12 hex digits that differ between runs.
std::string make_peer_id();

}  // namespace qfdl
