#pragma once
// The torrent's web seeds: HTTP servers that publish the same files
// ("url-list"). They fill in where the swarm cannot deliver: pieces no
// connected peer has, peers slower than a threshold, and the last pieces.
// Each request covers a run of whole pieces (several MiB) with Range; the
// fetch runs on a thread of its own and hands every complete piece to the
// loop thread, which alone touches the store and the picker. The fetch
// thread hashes each piece as it arrives; the store writes a piece whose
// digest is its own in one go and holds it as verified, exactly like a
// peer's, and never writes one that is not.
// Loop thread only, apart from the fetch threads it owns.

#include "engine/common/Scheduler.h"
#include "engine/common/failure.h"
#include "engine/common/value.h"
#include "engine/metainfo/ConvertedMetainfo.h"
#include "engine/transfer/Measure.h"
#include "engine/transfer/PiecePicker.h"
#include "engine/transfer/PieceStore.h"
#include "engine/webseed/PieceBuffers.h"
#include "engine/webseed/RangeFetch.h"
#include "platform/http.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qfdl {

struct WebSeedSettings {
    double min_peer_rate = 0;           // bytes/s: below it the servers fill in
    double max_rate = 0;                // bytes/s over all servers; 0 = no limit
    int max_requests = 2;               // requests at once per server
    std::int64_t slice_size = 1 << 14;  // the store's block size

    static WebSeedSettings from(const Config& config);
};

class RateGate;

// Pieces for the next request near the end of a download: an equal share of
// the `open` pieces nobody was asked for yet over the `lanes` requests that
// run at once, so that they end together rather than one running on alone;
// never fewer than `least`, which keeps requests few.
std::int64_t share_of_what_is_left(std::int64_t open, std::int64_t lanes, std::int64_t least);

class WebSeeds {
public:
    struct Hooks {
        Scheduler scheduler;                                      // on the loop thread
        std::function<void(std::function<void()>)> post;          // from any thread, runs on the loop
        std::function<std::int64_t()> down_total;                 // bytes received, peers and servers
        std::function<void(std::int64_t bytes)> data_came_in;     // verified-path bytes taken from HTTP
        std::function<void(std::int64_t index)> piece_completed;  // HTTP data completed the piece
        std::function<void(std::int64_t index)> blocks_returned;  // claimed blocks are free again
        std::function<void()> endgame_began;                      // our claims turned the store's endgame on
        // In the endgame: a block the peers were asked for; returns whether it was stored.
        std::function<bool(std::int64_t index, std::int64_t begin, std::string_view block,
                           const std::shared_ptr<BlockSource>& source)>
            endgame_block;
        ErrorFunc error;
    };

    // `store` and `picker` must outlive this object; `metainfo` is read only here.
    WebSeeds(const ConvertedMetainfo& metainfo, WebSeedSettings settings, PieceStore& store, PiecePicker& picker,
             Hooks hooks, HttpTransport transport = http::perform_streaming);
    // Cancels the fetches and waits for their threads.
    ~WebSeeds();
    WebSeeds(const WebSeeds&) = delete;
    WebSeeds& operator=(const WebSeeds&) = delete;

    void start();
    // The tracker answered: the peers it named are about to connect, so the
    // servers need not wait out the whole start-up grace; when it could not
    // be reached no peer is coming from it, and they need not wait at all.
    void tracker_answered(bool reached);
    // Bytes from HTTP stored so far, and their rate.
    std::int64_t downloaded() const { return downloaded_; }
    double rate() { return measure_.get_rate(); }
    // Servers still in use.
    std::size_t live_sources() const;

    struct Source;
    struct Job;

private:
    void tick();
    void fill();
    void sample_peer_rate();
    bool can_ask(const Source& source) const;
    bool start_job(const std::shared_ptr<Source>& source, double peer_rate);
    void launch(const std::shared_ptr<Source>& source, std::unique_ptr<Job> job, std::int64_t first, std::int64_t end);
    std::int64_t store_claimed(Job& job, std::int64_t index, std::string_view piece, std::string_view digest);
    std::int64_t store_duplicate(Job& job, std::int64_t index, std::string_view piece);
    void piece_arrived(std::uint64_t job_id, std::int64_t index, std::string_view data, std::string_view digest);
    void job_ended(std::uint64_t job_id, int kind, std::string text);
    void drop(Source& source, const std::string& why);
    void release(Job& job);
    std::int64_t piece_length(std::int64_t index) const;
    std::int64_t run_target();

    PieceStore& store_;
    PiecePicker& picker_;
    Hooks hooks_;
    HttpTransport transport_;
    WebSeedSettings settings_;
    std::int64_t numpieces_;
    std::int64_t piece_size_;
    std::vector<std::int64_t> sizes_;
    std::vector<std::shared_ptr<Source>> sources_;
    std::map<std::uint64_t, std::unique_ptr<Job>> jobs_;
    std::vector<std::shared_ptr<PieceBuffers>> idle_buffers_;  // of ended requests, for the next ones
    std::uint64_t next_job_id_ = 1;
    std::shared_ptr<RateGate> gate_;
    Measure measure_;
    std::int64_t downloaded_ = 0;
    double grace_until_ = 0;
    std::deque<std::pair<double, std::int64_t>> peer_samples_;  // (time, bytes from peers), the last few seconds
    double peer_rate_ = 0;
    // Guards the timers and the tasks posted by fetch threads.
    TaskHandle tasks_ = TaskHandle::open();
};

}  // namespace qfdl
