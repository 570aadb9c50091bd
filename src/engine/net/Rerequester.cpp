/*
 * Announces a torrent to its tracker over HTTP and works out when to announce again. Apart from
 * announce_stop, which sends at once, decisions go through _check, reached from begin's repeating
 * task, the other notifications, a scheduled wake-up and each accepted answer; one call starts at
 * most one announce. _announce builds the query on the loop thread and starts a detached thread in
 * _rerequest, whose result returns through externalsched to _postrequest. That method stores the
 * tracker's intervals and ids and passes on its peers, or lets _fail lengthen the retry delay.
 * Both threads share just the Link, which cleanup cuts.
 */
#include "engine/net/Rerequester.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/common/bttime.h"
#include "engine/common/option_values.h"
#include "engine/common/random.h"
#include "engine/common/text_codes.h"
#include "engine/common/version.h"
#include "engine/metainfo/bencode.h"
#include "engine/net/urlopen.h"

namespace qfdl {

// What request threads and queued tasks may still reach after the tracker
// client is cleaned up or destroyed. `owner` is read and written on the loop
// thread only; `externalsched` is guarded because request threads call it.
struct Rerequester::Link {
    std::mutex mutex;
    Scheduler::AddTask externalsched;
    Rerequester* owner = nullptr;
};

namespace {

constexpr double check_period = 60;
// Kept just under check_period, so that an announce started by one periodic check is reported by
// the next one, about 60 seconds later, even if the timer runs slightly early.
constexpr double still_running_warning_after = 58;
constexpr double first_retry_delay = 50;
// The spacing of announces while no peer is connected, when the tracker sets no minimum.
constexpr double starving_interval_without_minimum = 60;

std::string quote(std::string_view bytes) { return percent_encode(bytes, "_.-/"); }

bool is_positive_int(const Value* v) { return v && v->is_int() && v->as_int() > 0; }

// An optional integer entry that must not be negative when present.
bool bad_count(const Value& message, const char* key) {
    const Value* v = message.find(key);
    return v && !(v->is_int() && v->as_int() >= 0);
}

// Reads the entry without testing its type, so check_peers must have accepted the message first.
std::int64_t int_or(const Value& message, const char* key, std::int64_t fallback) {
    const Value* v = message.find(key);
    return v ? v->as_int() : fallback;
}

using Peer = TrackerAnswer::Peer;

std::vector<Peer> peers_of(const Value& peers) {
    std::vector<Peer> found;
    if (peers.is_string()) {
        const std::string& compact = peers.as_string();
        for (std::size_t i = 0; i + 6 <= compact.size(); i += 6) {
            // Without the cast, bytes above 127 would come out negative where char is signed.
            const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(compact[i + k]); };
            const std::string ip = std::to_string(byte(0)) + "." + std::to_string(byte(1)) + "." +
                                   std::to_string(byte(2)) + "." + std::to_string(byte(3));
            found.push_back({{ip, byte(4) * 256 + byte(5)}, std::nullopt});
        }
        return found;
    }
    // The address and port are used without a null test because check_peers demands both in every
    // entry; only the peer id may be absent.
    for (const Value& entry : peers.as_list()) {
        const Value* id = entry.find("peer id");
        found.push_back({{entry.find("ip")->as_string(), entry.find("port")->as_int()},
                         id ? std::optional<std::string>(id->as_string()) : std::nullopt});
    }
    return found;
}

}  // namespace

void check_peers(const Value& message) {
    if (!message.is_dict()) throw BTFailure("");
    // A refusal is accepted whatever else the message holds, so a caller must look at the failure
    // reason before relying on any other entry.
    if (const Value* reason = message.find("failure reason")) {
        if (!reason->is_string()) throw BTFailure("non-text failure reason");
        return;
    }
    if (const Value* warning = message.find("warning message"); warning && !warning->is_string())
        throw BTFailure("non-text warning message");
    const Value* peers = message.find("peers");
    if (peers && peers->is_list()) {
        for (const Value& entry : peers->as_list()) {
            const Value* ip = entry.find("ip");
            const Value* id = entry.find("peer id");
            if (!entry.is_dict() || !ip || !ip->is_string() || !is_positive_int(entry.find("port")) ||
                (id && !(id->is_string() && id->as_string().size() == 20)))
                throw BTFailure("invalid entry in peer list");
        }
    } else if (!peers || !peers->is_string() || peers->as_string().size() % 6 != 0) {
        // Reached when the entry is missing, has another type or ends in a partial six-byte
        // record. An empty string passes and means no peers.
        throw BTFailure("invalid peer list");
    }
    if (const Value* v = message.find("interval"); v && !is_positive_int(v))
        throw BTFailure("invalid announce interval");
    if (const Value* v = message.find("min interval"); v && !is_positive_int(v))
        throw BTFailure("invalid min announce interval");
    if (const Value* v = message.find("tracker id"); v && !v->is_string()) throw BTFailure("invalid tracker id");
    if (bad_count(message, "num peers")) throw BTFailure("invalid peer count");
    if (bad_count(message, "done peers")) throw BTFailure("invalid seed count");
    if (bad_count(message, "last")) throw BTFailure("invalid \"last\" entry");
}

TrackerAnswer parse_tracker_answer(std::string_view data) {
    const Value r = bdecode(data);
    check_peers(r);
    TrackerAnswer answer;
    if (const Value* reason = r.find("failure reason")) {
        answer.failure_reason = reason->as_string();
        return answer;
    }
    if (const Value* warning = r.find("warning message")) answer.warning_message = warning->as_string();
    if (const Value* interval = r.find("interval")) answer.interval = interval->as_int();
    if (const Value* min_interval = r.find("min interval")) answer.min_interval = min_interval->as_int();
    if (const Value* id = r.find("tracker id")) answer.tracker_id = id->as_string();
    if (const Value* marker = r.find("last")) answer.last = marker->as_int();
    // Counts the tracker leaves out keep the struct's defaults, 1000 peers and 0 done, and
    // _postrequest calculates with those.
    answer.num_peers = int_or(r, "num peers", answer.num_peers);
    answer.done_peers = int_or(r, "done peers", answer.done_peers);
    answer.peers = peers_of(*r.find("peers"));
    return answer;
}

RerequesterSettings RerequesterSettings::from(const Config& config) {
    // The values are matched by position, so their order must follow the field order in
    // RerequesterSettings.
    return {option_number(config, "rerequest_interval"),
            option_int(config, "min_peers"),
            option_int(config, "max_initiate"),
            option_number(config, "max_announce_retry_interval"),
            option_text(config, "ip"),
            option_text(config, "tracker_proxy")};
}

Rerequester::Rerequester(std::string url, const RerequesterSettings& settings, Scheduler sched,
                         Scheduler::AddTask externalsched, int port, std::string myid, std::string infohash,
                         const Flag& doneflag, Callbacks callbacks)
    : baseurl_(std::move(url)),
      infohash_(std::move(infohash)),
      wanted_peerid_(std::move(myid)),
      port_(port),
      settings_(settings),
      sched_(std::move(sched)),
      howmany_(std::move(callbacks.howmany)),
      connect_(std::move(callbacks.connect)),
      amount_left_(std::move(callbacks.amount_left)),
      up_(std::move(callbacks.up)),
      down_(std::move(callbacks.down)),
      errorfunc_(std::move(callbacks.errorfunc)),
      doneflag_(doneflag),
      upratefunc_(std::move(callbacks.upratefunc)),
      downratefunc_(std::move(callbacks.downratefunc)),
      ever_got_incoming_(std::move(callbacks.ever_got_incoming)),
      diefunc_(std::move(callbacks.diefunc)),
      successfunc_(std::move(callbacks.sfunc)),
      link_(std::make_shared<Link>()) {
    link_->externalsched = std::move(externalsched);
    link_->owner = this;
}

Rerequester::~Rerequester() { cleanup(); }

// The task holds a bare pointer to this object. That works because it is tied to tasks_, which
// cleanup cancels, and the destructor runs cleanup.
void Rerequester::later(std::function<void(Rerequester&)> work, double delay) {
    sched_.schedule([this, work = std::move(work)] { work(*this); }, delay, tasks_);
}

void Rerequester::begin() {
    if (!link_->owner) return;
    // The next round is queued before checking, so the chain goes on whatever _check decides. Each
    // outside call to begin starts another such chain, so one call is enough.
    later([](Rerequester& self) { self.begin(); }, check_period);
    _check();
}

void Rerequester::announce_finish() {
    if (!link_->owner) return;
    // The flag outlives this call because _check may return early, for example while another
    // announce is running; a later check then sends the event.
    finish_ = true;
    _check();
}

// Bypasses _check, so the event goes out even while another announce is running. Without a url_ no
// session was ever started and there is nothing to stop.
void Rerequester::announce_stop() {
    if (!link_->owner || !url_) return;
    _announce(Event::stopped);
}

// Only records the wish. _check compares the new id with the one in use, stops the old session
// under its old URL, and opens the new one on a later check.
void Rerequester::change_port(std::string new_peerid, int new_port) {
    if (!link_->owner) return;
    wanted_peerid_ = std::move(new_peerid);
    port_ = new_port;
    // Both values came from answers to the old session, so they are not sent along with the new
    // identity.
    last_.reset();
    trackerid_.reset();
    _check();
}

void Rerequester::peers_gone() {
    if (!link_->owner || doneflag_.is_set()) return;
    // Remembered rather than acted on directly, since a running announce or a retry delay can hold
    // _check back for now.
    peers_lost_ = true;
    _check();
}

// A null owner makes the public operations return early and makes queued answers do nothing.
// Calling this twice is harmless, as happens when the destructor follows an explicit call.
void Rerequester::cleanup() {
    {
        // Request threads call externalsched under the same lock, so none can be inside it while
        // it is replaced. Threads finishing later reach the empty function.
        std::lock_guard lock(link_->mutex);
        link_->externalsched = [](Task, double) {};
    }
    link_->owner = nullptr;
    tasks_.cancel();
    sched_ = {};
    howmany_ = nullptr;
    connect_ = nullptr;
    amount_left_ = nullptr;
    up_ = nullptr;
    down_ = nullptr;
    errorfunc_ = nullptr;
    upratefunc_ = nullptr;
    downratefunc_ = nullptr;
    ever_got_incoming_ = nullptr;
    diefunc_ = nullptr;
    successfunc_ = nullptr;
}

// The order of the cases is their priority: a running announce blocks everything, then come
// session changes, completion, retry after failure, loss of all peers, and last the ordinary wish
// for more peers.
void Rerequester::_check() {
    const double now = bttime();
    if (current_started_) {
        const double elapsed = now - *current_started_;
        if (elapsed >= still_running_warning_after) {
            char text[96];
            std::snprintf(text, sizeof text, "Tracker announce still not complete %d seconds after starting it",
                          static_cast<int>(elapsed));
            errorfunc_(Severity::WARNING, text);
        }
        return;
    }
    // Opens a session. The URL is built once here and reused, so the port and random key stay the
    // same until the id changes.
    if (!peerid_) {
        peerid_ = wanted_peerid_;
        url_ = makeurl(*peerid_, port_);
        _announce(Event::started);
        return;
    }
    // The stop must be sent before peerid_ is cleared, because _announce copies the id. Clearing
    // it makes the next check start the new session, and the saved totals let that session count
    // its traffic from zero.
    if (*peerid_ != wanted_peerid_) {
        _announce(Event::stopped);
        peerid_.reset();
        previous_up_ = up_();
        previous_down_ = down_();
        return;
    }
    if (finish_) {
        finish_ = false;
        _announce(Event::completed);
        return;
    }
    // While a retry delay is set, nothing below is considered. last_time_ has a value here, since
    // _postrequest sets it before calling _fail.
    if (fail_wait_) {
        if (*last_time_ + *fail_wait_ <= now) _announce(std::nullopt);
        return;
    }
    if (peers_lost_ && howmany_() == 0) {
        // Nobody left to download from: the tracker's minimum interval is the only wait.
        const double spacing = tracker_min_interval_.value_or(starving_interval_without_minimum);
        // With a minimum of 120 seconds and the last answer at 1000, a loss at 1030 waits until
        // 1120. The flag stays set so that the wake-up comes back to this case.
        if (last_time_ && *last_time_ + spacing > now) {
            wake_at(*last_time_ + spacing);
            return;
        }
        peers_lost_ = false;
        _announce(std::nullopt);
        return;
    }
    peers_lost_ = false;
    if (last_time_ && *last_time_ > now - rerequest_interval()) return;
    const auto min_peers = settings_.min_peers;
    // With min_peers at 20, a torrent that has had incoming connections asks again at 6 peers or
    // fewer (20 / 3 rounded down), any other below 20.
    const bool want_more = ever_got_incoming_() ? howmany_() <= min_peers / 3 : howmany_() < min_peers;
    if (want_more || !last_time_ || now - *last_time_ > announce_interval_) _announce(std::nullopt);
}

void Rerequester::wake_at(double when) {
    // The earliest wake-up wins. When an earlier one replaces it, the old task still runs but
    // finds a different time in wakeup_at_ and does nothing.
    if (wakeup_at_ && *wakeup_at_ <= when) return;
    wakeup_at_ = when;
    later(
        [when](Rerequester& self) {
            if (self.wakeup_at_ != when) return;
            self.wakeup_at_.reset();
            self._check();
        },
        when - bttime());
}

std::string Rerequester::makeurl(const std::string& session_peerid, int session_port) const {
    const std::string key = lowercase_hex(Random::engine().bytes(4));
    return baseurl_ + "?info_hash=" + quote(infohash_) + "&peer_id=" + quote(session_peerid) +
           "&port=" + std::to_string(session_port) + "&key=" + key;
}

// Needs url_ to be set. Marks the announce as running, which holds back _check until _postrequest
// clears the mark.
void Rerequester::_announce(std::optional<Event> event) {
    current_started_ = bttime();
    std::string request = *url_ + "&uploaded=" + std::to_string(up_() - previous_up_) +
                          "&downloaded=" + std::to_string(down_() - previous_down_) +
                          "&left=" + std::to_string(amount_left_());
    if (last_) request += "&last=" + quote(std::to_string(*last_));
    if (trackerid_) request += "&trackerid=" + quote(*trackerid_);
    // With enough connections the tracker is asked for no peers; the announce then only reports
    // the totals.
    if (howmany_() >= settings_.max_initiate)
        request += "&numwant=0";
    else
        request += "&compact=1";
    if (event) {
        // Indexed by the enum's value, so the names must stay in the order of Event.
        static constexpr const char* names[] = {"started", "completed", "stopped"};
        request += std::string("&event=") + names[static_cast<int>(*event)];
    }
    // The thread gets copies: it must not read anything the loop may change.
    const std::string session_peerid = peerid_.value_or("");
    try {
        std::thread(_rerequest, link_, std::move(request), session_peerid, settings_.ip, settings_.tracker_proxy)
            .detach();
    } catch (const std::system_error& e) {
        // Handled as a failed request, from a later task: answering at once
        // could re-enter _check while it is still deciding.
        later([text = std::string("Problem connecting to tracker - ") + e.what(),
               session_peerid](Rerequester& self) { self._postrequest("", text, session_peerid); },
              0);
    }
}

// Runs on the request thread and is static, so it works from its arguments alone. An exception
// leaving a thread would end the process, so failures become text for _postrequest.
void Rerequester::_rerequest(std::shared_ptr<Link> link, std::string url, std::string peerid, std::string ip,
                             std::string proxy) {
    std::optional<std::string> data;
    std::optional<std::string> errormsg;
    try {
        if (!ip.empty()) url += "&ip=" + http::resolve_ipv4(ip);
        UrlRequest request{url, {{"User-Agent", std::string("BitTorrent/") + version}}, proxy};
        UrlResponse response = urlopen(request);
        data = response.read();
        response.close();
    } catch (const std::exception& e) {
        errormsg = std::string("Problem connecting to tracker - ") + e.what();
    }
    Task deliver = [link, data = std::move(data), errormsg = std::move(errormsg), peerid = std::move(peerid)] {
        // Runs on the loop thread, where owner may be read without the lock; after cleanup it is
        // null and the answer is dropped.
        if (link->owner) link->owner->_postrequest(data.value_or(""), errormsg, peerid);
    };
    std::lock_guard lock(link->mutex);
    link->externalsched(std::move(deliver), 0);
}

void Rerequester::_postrequest(const std::string& data, const std::optional<std::string>& errormsg,
                               const std::string& request_peerid) {
    current_started_.reset();
    // Set for failures too, because retry delays are counted from the end of the last attempt.
    last_time_ = bttime();
    if (errormsg) {
        errorfunc_(Severity::WARNING, *errormsg);
        _fail();
        return;
    }
    TrackerAnswer answer;
    try {
        answer = parse_tracker_answer(data);
    } catch (const BTFailure& e) {
        // An unusable body counts as a failed announce either way; an empty one just raises no
        // message.
        if (!data.empty()) errorfunc_(Severity::ERROR, std::string("bad data from tracker - ") + e.what());
        _fail();
        return;
    }
    if (answer.failure_reason) {
        if (howmany_() > 0) {
            errorfunc_(Severity::ERROR, "rejected by tracker - " + *answer.failure_reason);
        } else {
            // The task runs after this method has returned, so diefunc_ can tear things down
            // without _postrequest still using the members.
            later(
                [text = *answer.failure_reason](Rerequester& self) {
                    self.diefunc_(Severity::CRITICAL,
                                  "Aborting the torrent as it was rejected by the tracker while not connected to "
                                  "any peers. Message from the tracker:     " +
                                      text);
                },
                0);
        }
        _fail();
        return;
    }
    fail_wait_.reset();
    if (answer.warning_message) errorfunc_(Severity::ERROR, "warning from tracker - " + *answer.warning_message);
    if (answer.interval) announce_interval_ = static_cast<double>(*answer.interval);
    if (answer.min_interval) {
        tracker_min_interval_ = static_cast<double>(*answer.min_interval);
    }
    if (answer.tracker_id) trackerid_ = answer.tracker_id;
    // Overwritten even when the answer has no such entry, unlike the tracker id and intervals,
    // which keep their earlier values.
    last_ = answer.last;

    const std::vector<Peer>& peers = answer.peers;
    const auto ps = static_cast<double>(peers.size()) + static_cast<double>(howmany_());
    if (ps < static_cast<double>(settings_.max_initiate)) {
        const auto num_peers = static_cast<double>(answer.num_peers);
        const auto done_peers = static_cast<double>(answer.done_peers);
        const double missing = doneflag_.is_set() ? num_peers - done_peers : num_peers;
        // Forgetting the marker leaves "last" out of the next announce. With 10 peers returned and
        // 5 connected, ps is 15 and the limit 18, so a tracker that counts 30 peers causes the
        // reset and one that counts 17 does not.
        if (missing > ps * 1.2) last_.reset();
    }
    for (const Peer& peer : peers) connect_(peer.address, peer.peer_id);
    // An answer for an id since replaced, such as the stop of an old session, is not reported as
    // success.
    if (request_peerid == wanted_peerid_) successfunc_();
    // Picks up at once what waited for this announce, such as starting the new session after a
    // stop or sending a pending completion.
    _check();
}

// The first failure waits 50 seconds and each further one multiplies the wait by 1.4 plus a fifth
// of a random draw. With draws of 0.5 that gives 50, 75, 112.5, up to the configured maximum,
// which also limits the first wait.
void Rerequester::_fail() {
    if (!fail_wait_)
        fail_wait_ = first_retry_delay;
    else
        *fail_wait_ *= 1.4 + 0.2 * Random::engine().real();
    fail_wait_ = std::min(*fail_wait_, settings_.max_announce_retry_interval);
}

}  // namespace qfdl
