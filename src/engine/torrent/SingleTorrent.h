#pragma once
// One torrent from start to close: builds and wires its storage, transfer and
// network objects, checks the data on disk on a thread of its own while the
// loop runs, notices the end of the download, keeps fast-resume data, turns
// failures into reports and shuts down in a fixed order.
// Loop thread only. Call shutdown() before destroying a started torrent.

#include "engine/common/Scheduler.h"
#include "engine/common/failure.h"
#include "engine/common/flag.h"
#include "engine/common/value.h"
#include "engine/metainfo/ConvertedMetainfo.h"
#include "engine/net/RawServer.h"
#include "engine/portmap/PortMapper.h"
#include "engine/net/UploadRateController.h"
#include "engine/storage/FilePool.h"
#include "engine/torrent/TorrentSettings.h"

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace qfdl {

class Choker;
class Downloader;
class DownloaderFeedback;
class Encoder;
class Feedback;
class LocalDiscoveryService;
struct LanPeer;
class Measure;
class PiecePicker;
class RateLimiter;
class RateMeasure;
class Rerequester;
class SingleportListener;
class Storage;
class StorageWrapper;
class TransferStatus;
class WebSeeds;

class SingleTorrent final : public Context, public FileOwner {
public:
    struct Activity {
        std::string text;
        double fraction = 0;
    };
    struct ErrorRecord {
        double time;  // wall clock, seconds since 1970
        Severity level;
        std::string text;
    };

    SingleTorrent(RawServer& rawserver, SingleportListener& singleport_listener, RateLimiter& ratelimiter,
                  FilePool& filepool, const Config& config);
    ~SingleTorrent() override;
    SingleTorrent(const SingleTorrent&) = delete;
    SingleTorrent& operator=(const SingleTorrent&) = delete;

    // Runs as a loop task; the rest of the start-up follows in later passes.
    // `feedback` must outlive the torrent.
    void start_download(ConvertedMetainfo metainfo, Feedback& feedback, const std::string& save_path);
    void shutdown();
    // The tracker gave up: no stop announce, close, report a failure.
    void internal_shutdown(Severity level, const std::string& text);
    void got_exception(std::exception_ptr failure) override;
    Dict get_status(bool spew = false, bool fileinfo = false);
    std::pair<std::int64_t, std::int64_t> get_total_transfer() const;
    void set_option(const std::string& option, const Value& value);
    // The rate (kB/s) the automatic upload rate chose; the upload slots
    // follow it while max_upload_rate asks for the automatic rate.
    void set_automatic_upload_rate(std::int64_t rate);
    // Whether local discovery heard a peer announce itself from `ip`.
    bool is_lan_peer(const std::string& ip) const { return lan_addresses_.contains(ip); }
    void change_port();
    // The router's answer about listening port `internal_port`: a mapped
    // port is what the tracker gets, unless forwarded_port is set.
    void set_port_mapping(const portmap::PortMapping& mapping, int internal_port);

    bool started() const { return started_; }
    bool closed() const { return closed_; }
    bool is_seed() const { return is_seed_; }
    const Config& config() const { return config_; }
    const TorrentSettings& settings() const { return settings_; }
    const std::string& infohash() const { return infohash_; }
    const std::string& peer_id() const { return peer_id_; }
    std::optional<int> reported_port() const { return reported_port_; }
    const std::vector<int>& reserved_ports() const { return reserved_ports_; }
    const std::vector<ErrorRecord>& errors() const { return errors_; }
    // Safe from any thread.
    Activity activity() const;

private:
    int announced_port(int port) const;
    void announce_port(int port);
    void phase1();
    void phase2();
    void check_existing_data(const StorageSettings& settings, std::istream* resumefile);
    void _finished();
    void save_fastresume(bool on_finish = false);
    // Pushes the data files to the disk; throws std::system_error.
    void sync_data_files() const;
    void _close();
    void _error(Severity level, const std::string& text, bool exception = false);
    void _announce_done();
    void start_web_seeds();
    void follow_automatic_rate();
    void start_local_discovery();
    void lan_peer_found(const LanPeer& peer);
    void set_activity(std::string text, double fraction);
    void externalsched(std::function<void()> func, double delay);
    std::string resume_path() const;

    RawServer& rawserver_;
    SingleportListener& singleport_listener_;
    RateLimiter& ratelimiter_;
    FilePool& filepool_;
    Config config_;
    TorrentSettings settings_;
    // The loop's tasks on this torrent's behalf; remove_context drops them at close.
    Scheduler schedfunc_;

    std::optional<ConvertedMetainfo> metainfo_;
    Feedback* feedback_ = nullptr;
    std::string infohash_;
    std::int64_t total_bytes_ = 0;
    std::string peer_id_;
    std::vector<std::string> myfiles_;
    bool files_registered_ = false;

    // Declared in construction order, so that each is destroyed before what it uses.
    std::unique_ptr<Storage> storage_;
    std::unique_ptr<std::istringstream> resumefile_;
    std::unique_ptr<StorageWrapper> storagewrapper_;
    std::unique_ptr<Choker> choker_;
    std::unique_ptr<Measure> upmeasure_;
    std::unique_ptr<Measure> upmeasure_seed_;
    std::unique_ptr<Measure> downmeasure_;
    std::unique_ptr<RateMeasure> ratemeasure_;
    std::unique_ptr<PiecePicker> picker_;
    std::unique_ptr<Downloader> downloader_;
    std::unique_ptr<Encoder> encoder_;
    std::unique_ptr<Rerequester> rerequest_;
    std::unique_ptr<WebSeeds> web_seeds_;
    std::vector<std::unique_ptr<LocalDiscoveryService>> local_discovery_;  // one per address family
    std::unordered_set<std::string> lan_addresses_;                        // peers heard on the LAN
    std::unique_ptr<TransferStatus> status_source_;
    std::unique_ptr<DownloaderFeedback> statuscollecter_;

    bool announced_ = false;
    bool listening_ = false;
    std::vector<int> reserved_ports_;
    std::optional<int> reported_port_;
    portmap::PortMapping port_mapping_;
    int mapped_internal_port_ = 0;
    int announced_port_ = 0;  // reported_port_ as the router forwards it
    bool started_ = false;
    bool is_seed_ = false;
    bool closed_ = false;
    std::int64_t automatic_upload_rate_ = UploadRateController::fallback_rate;
    Flag doneflag_;
    Flag finflag_;
    std::thread hashcheck_thread_;
    std::exception_ptr check_failure_;  // kept by the check thread for phase 2
    std::function<void()> contfunc_;
    int next_phase_ = 1;

    mutable std::mutex activity_mutex_;
    Activity activity_{"Initial startup", 0};
    std::vector<ErrorRecord> errors_;
};

}  // namespace qfdl
