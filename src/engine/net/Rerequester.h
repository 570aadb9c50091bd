#pragma once
// The torrent's tracker client: announces the torrent, decides when to ask the
// tracker again, and hands the peers it learns to the connection manager.
// Every operation runs on the event-loop thread; each announce performs its
// HTTP exchange on a thread of its own and comes back through `externalsched`.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/Scheduler.h"
#include "engine/common/failure.h"
#include "engine/common/flag.h"
#include "engine/common/value.h"

namespace qfdl {

// Checks a decoded tracker response; throws BTFailure naming what is wrong.
void check_peers(const Value& message);

// What a tracker said, checked and taken apart. When `failure_reason` is
// given the tracker refused and nothing else was read.
struct TrackerAnswer {
    struct Peer {
        // The port is not range-checked here; the connection manager refuses what it cannot use.
        std::pair<std::string, std::int64_t> address;
        std::optional<std::string> peer_id;
    };
    std::optional<std::string> failure_reason;
    std::optional<std::string> warning_message;
    std::optional<std::int64_t> interval;
    std::optional<std::int64_t> min_interval;
    std::optional<std::string> tracker_id;
    std::optional<std::int64_t> last;
    std::int64_t num_peers = 1000;
    std::int64_t done_peers = 0;
    std::vector<Peer> peers;
};

// Decodes and checks a tracker's answer (the bytes of the HTTP body);
// throws BTFailure with the bencoding's or check_peers' text.
TrackerAnswer parse_tracker_answer(std::string_view data);

// The options the tracker client reads. Its owner keeps them and rebuilds
// them when one changes at run time.
struct RerequesterSettings {
    double rerequest_interval = 5 * 60;
    std::int64_t min_peers = 20;
    std::int64_t max_initiate = 40;
    double max_announce_retry_interval = 1800;
    std::string ip;             // reported to the tracker when set
    std::string tracker_proxy;  // empty: none

    static RerequesterSettings from(const Config& config);
};

class Rerequester {
public:
    using Task = qfdl::Task;
    using PeerAddress = std::pair<std::string, std::int64_t>;
    using ConnectFunc = std::function<void(const PeerAddress&, const std::optional<std::string>& peer_id)>;
    using CountFunc = std::function<std::int64_t()>;
    using RateFunc = std::function<double()>;

    // What the tracker client asks of and tells the torrent; all run on the loop thread.
    struct Callbacks {
        CountFunc howmany;  // connected peers
        ConnectFunc connect;
        CountFunc amount_left;
        CountFunc up;    // bytes uploaded in total
        CountFunc down;  // bytes downloaded in total
        ErrorFunc errorfunc;
        RateFunc upratefunc;
        RateFunc downratefunc;
        std::function<bool()> ever_got_incoming;
        ErrorFunc diefunc;            // the tracker refused us while no peer is connected
        std::function<void()> sfunc;  // an announce succeeded
    };

    // `settings` and `doneflag` must outlive this object; the loop must drop the
    // tasks given to `externalsched` once the torrent is closed.
    Rerequester(std::string url, const RerequesterSettings& settings, Scheduler sched, Scheduler::AddTask externalsched,
                int port, std::string myid, std::string infohash, const Flag& doneflag, Callbacks callbacks);
    ~Rerequester();
    Rerequester(const Rerequester&) = delete;
    Rerequester& operator=(const Rerequester&) = delete;

    void begin();
    void announce_finish();
    void announce_stop();
    void change_port(std::string peerid, int port);
    // Told when the last connected peer has gone: while the download is
    // unfinished, the tracker is asked again as soon as its minimum interval allows.
    void peers_gone();
    // Drops every callback; answers that arrive later are discarded.
    void cleanup();
    // The least time between announces made for more peers: the option, or
    // the tracker's "min interval" once it sent one.
    double rerequest_interval() const { return tracker_min_interval_.value_or(settings_.rerequest_interval); }

private:
    enum class Event { started, completed, stopped };
    struct Link;

    void _check();
    void wake_at(double when);
    std::string makeurl(const std::string& peerid, int port) const;
    void _announce(std::optional<Event> event);
    static void _rerequest(std::shared_ptr<Link> link, std::string url, std::string peerid, std::string ip,
                           std::string proxy);
    void _postrequest(const std::string& data, const std::optional<std::string>& errormsg, const std::string& peerid);
    void _fail();
    // Runs `work` on the loop in `delay` seconds unless this object is cleaned up or gone by then.
    void later(std::function<void(Rerequester&)> work, double delay);

    std::string baseurl_;
    std::string infohash_;
    std::optional<std::string> peerid_;
    std::string wanted_peerid_;
    int port_;
    std::optional<std::string> url_;
    const RerequesterSettings& settings_;
    std::optional<std::int64_t> last_;
    std::optional<std::string> trackerid_;
    double announce_interval_ = 30 * 60;
    std::optional<double> tracker_min_interval_;  // the tracker's "min interval", when it sent one
    bool peers_lost_ = false;                     // every peer went while the download was unfinished
    std::optional<double> wakeup_at_;             // a check scheduled for that case's announce
    Scheduler sched_;
    TaskHandle tasks_ = TaskHandle::open();  // what sched runs; cancelled at cleanup
    CountFunc howmany_;
    ConnectFunc connect_;
    CountFunc amount_left_;
    CountFunc up_;
    CountFunc down_;
    ErrorFunc errorfunc_;
    const Flag& doneflag_;
    RateFunc upratefunc_;
    RateFunc downratefunc_;
    std::function<bool()> ever_got_incoming_;
    ErrorFunc diefunc_;
    std::function<void()> successfunc_;
    bool finish_ = false;
    std::optional<double> current_started_;
    std::optional<double> fail_wait_;
    std::optional<double> last_time_;
    std::int64_t previous_up_ = 0;
    std::int64_t previous_down_ = 0;
    // Shared with request threads and pending tasks: carries `externalsched`
    // and whether this object may still be called.
    std::shared_ptr<Link> link_;
};

}  // namespace qfdl
