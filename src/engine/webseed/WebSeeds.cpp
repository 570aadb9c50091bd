#include "engine/webseed/WebSeeds.h"

#include "engine/common/bttime.h"
#include "engine/common/option_values.h"
#include "engine/common/piece_length.h"
#include "engine/net/urlopen.h"
#include "engine/webseed/RangeAnswer.h"
#include "engine/webseed/PieceBuffers.h"
#include "engine/webseed/RangeFetch.h"
#include "engine/webseed/WebSeedUrl.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace qfdl {
namespace {

// Peers found through the tracker need a moment to connect and say what
// they have; the servers wait that long before they fill in, or this long
// after the tracker's first answer.
constexpr double kSwarmGrace = 2.0;
constexpr double kGraceAfterAnswer = 0.5;
constexpr double kTickInterval = 1.0;
// The peers' rate that the threshold applies to: over this many seconds, so
// that it follows the swarm within moments, unlike a long average.
constexpr double kPeerRateWindow = 5.0;
// One request covers about this many seconds of transfer at the measured
// HTTP rate, within these bounds: few requests, yet little claimed ahead.
constexpr double kRunSeconds = 2.0;
constexpr std::int64_t kMinRunBytes = std::int64_t{4} << 20;
constexpr std::int64_t kMaxRunBytes = std::int64_t{32} << 20;
// A server is given up after this many pieces failing their hash, or this
// many unusable answers in a row.
constexpr int kMaxHashFailures = 3;
// Received pieces a request may have waiting for the loop thread: enough to
// ride out a busy moment of the loop, few enough to keep memory flat.
constexpr std::int64_t kBufferedBytesPerRequest = std::int64_t{4} << 20;
constexpr std::int64_t kMinBuffersPerRequest = 2;
constexpr int kMaxRefusals = 3;
constexpr double kFirstBackoff = 2.0;
constexpr double kMaxBackoff = 120.0;

using Kind = RangeVerdict::Kind;

}  // namespace

// Keeps the fetch threads together under the HTTP rate cap.
class RateGate {
public:
    explicit RateGate(double rate) : rate_(rate) {}

    // Waits until `bytes` more fit under the cap; false when cancelled meanwhile.
    bool pass(std::size_t bytes, const std::atomic<bool>& cancel) {
        if (rate_ <= 0) return true;
        using Clock = std::chrono::steady_clock;
        Clock::time_point until;
        {
            std::lock_guard lock(mutex_);
            const Clock::time_point now = Clock::now();
            // Time not used does not pile up beyond a short burst.
            next_ = std::max(next_, now - std::chrono::milliseconds(250));
            next_ += std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(static_cast<double>(bytes) / rate_));
            until = next_;
        }
        while (Clock::now() < until) {
            if (cancel.load()) return false;
            std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
        }
        return true;
    }

private:
    double rate_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point next_{};
};

struct WebSeeds::Source final : BlockSource {
    std::string url;  // as the metainfo names it
    std::vector<std::string> file_urls;
    std::shared_ptr<http::ConnectionPool> connections = std::make_shared<http::ConnectionPool>();
    bool dropped = false;
    int jobs = 0;      // requests, and fetched runs the loop has not stored yet
    int failures = 0;  // requests failed in a row
    int refusals = 0;  // unusable answers in a row
    int hash_failures = 0;
    double retry_at = 0;
    std::optional<std::int64_t> last_good;

    // The store reports once per block; nothing here needs more than a count.
    void good(std::int64_t index) override { last_good = index; }
    void bad(std::int64_t, bool) override { ++hash_failures; }
};

struct WebSeeds::Job {
    std::shared_ptr<Source> source;
    std::map<std::int64_t, std::vector<BlockSpan>> claimed;  // blocks not yet stored, by piece
    std::set<std::int64_t> duplicates;                       // endgame pieces whose blocks the peers were asked for
    std::int64_t stored = 0;                                 // bytes stored so far
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> transferred = std::make_shared<std::atomic<bool>>(false);  // the HTTP part ended
    std::shared_ptr<PieceBuffers> buffers;
    std::thread thread;
};

WebSeedSettings WebSeedSettings::from(const Config& config) {
    WebSeedSettings settings;
    settings.min_peer_rate = option_number(config, "web_seed_min_peer_rate") * 1000;
    settings.max_rate = option_number(config, "max_web_seed_rate") * 1000;
    settings.max_requests = static_cast<int>(std::max<std::int64_t>(1, option_int(config, "max_web_seed_requests")));
    settings.slice_size = option_int(config, "download_slice_size");
    return settings;
}

WebSeeds::WebSeeds(const ConvertedMetainfo& metainfo, WebSeedSettings settings, PieceStore& store, PiecePicker& picker,
                   Hooks hooks, HttpTransport transport)
    : store_(store),
      picker_(picker),
      hooks_(std::move(hooks)),
      transport_(std::move(transport)),
      settings_(settings),
      numpieces_(static_cast<std::int64_t>(metainfo.hashes.size())),
      piece_size_(store.piece_size()),
      sizes_(metainfo.sizes),
      gate_(std::make_shared<RateGate>(settings.max_rate)),
      measure_(20.0) {
    for (const std::string& url : metainfo.url_list) {
        if (!is_http_url(url)) {
            hooks_.error(Severity::WARNING, "web seed " + url + " ignored: only http and https are supported");
            continue;
        }
        auto source = std::make_shared<Source>();
        source->url = url;
        source->file_urls = web_seed_file_urls(url, metainfo);
        sources_.push_back(std::move(source));
    }
}

WebSeeds::~WebSeeds() {
    for (auto& [id, job] : jobs_) job->cancel->store(true);
    for (auto& [id, job] : jobs_) {
        if (job->thread.joinable()) job->thread.join();
    }
}

std::size_t WebSeeds::live_sources() const {
    return static_cast<std::size_t>(
        std::count_if(sources_.begin(), sources_.end(), [](const auto& s) { return !s->dropped; }));
}

void WebSeeds::start() {
    grace_until_ = bttime() + kSwarmGrace;
    tick();
}

void WebSeeds::tracker_answered(bool reached) {
    const double wait = reached ? kGraceAfterAnswer : 0.0;
    if (bttime() + wait >= grace_until_) return;
    grace_until_ = bttime() + wait;
    hooks_.scheduler.schedule([this] { fill(); }, wait, tasks_);
}

void WebSeeds::sample_peer_rate() {
    const double now = bttime();
    peer_samples_.emplace_back(now, hooks_.down_total() - downloaded_);
    while (peer_samples_.size() > 2 && now - peer_samples_[1].first >= kPeerRateWindow) peer_samples_.pop_front();
    const auto& [first_time, first_total] = peer_samples_.front();
    const double span = now - first_time;
    peer_rate_ = span > 0 ? static_cast<double>(peer_samples_.back().second - first_total) / span : 0.0;
}

void WebSeeds::tick() {
    sample_peer_rate();
    fill();
    if (picker_.am_I_complete() || live_sources() == 0) {
        idle_buffers_.clear();
        return;
    }
    hooks_.scheduler.schedule([this] { tick(); }, kTickInterval, tasks_);
}

void WebSeeds::fill() {
    if (picker_.am_I_complete()) return;
    const double now = bttime();
    if (now < grace_until_) return;
    const double peer_rate = peer_rate_;
    for (const auto& source : sources_) {
        while (!source->dropped && can_ask(*source) && source->retry_at <= now) {
            if (!start_job(source, peer_rate)) return;
        }
    }
}

std::int64_t WebSeeds::piece_length(std::int64_t index) const {
    return qfdl::piece_length(index, piece_size_, store_.total_length());
}

std::int64_t share_of_what_is_left(std::int64_t open, std::int64_t lanes, std::int64_t least) {
    lanes = std::max<std::int64_t>(1, lanes);
    return std::max((open + lanes - 1) / lanes, least);
}

std::int64_t WebSeeds::run_target() {
    const auto wanted = static_cast<std::int64_t>(measure_.get_rate() * kRunSeconds);
    return std::clamp(wanted, kMinRunBytes, kMaxRunBytes);
}

bool WebSeeds::start_job(const std::shared_ptr<Source>& source, double peer_rate) {
    const std::int64_t run_pieces = std::max<std::int64_t>(1, run_target() / piece_size_);
    std::int64_t missing = 0;
    for (std::int64_t p = 0; p < numpieces_; ++p) {
        if (!store_.do_I_have(p)) ++missing;
    }
    // Swarm first: with enough from peers, only pieces no peer has, and the
    // last few, which a server delivers without an endgame's wait.
    const bool fill_any = peer_rate < settings_.min_peer_rate || missing <= run_pieces;
    const auto allowed = [&](std::int64_t p) { return fill_any || picker_.numinterests(p) == 0; };
    std::int64_t open = 0;
    for (std::int64_t p = 0; p < numpieces_; ++p) {
        if (store_.do_I_have_requests(p) && allowed(p)) ++open;
    }
    const std::int64_t run_length = std::min(
        run_pieces, share_of_what_is_left(open, settings_.max_requests * static_cast<std::int64_t>(live_sources()),
                                          std::max<std::int64_t>(1, kMinRunBytes / piece_size_)));
    const auto run = [&](const auto& wanted) -> std::pair<std::int64_t, std::int64_t> {
        std::int64_t first = 0;
        while (first < numpieces_ && !wanted(first)) ++first;
        std::int64_t end = first;
        while (end < numpieces_ && end - first < run_length && wanted(end)) ++end;
        return {first, end};
    };

    auto job = std::make_unique<Job>();
    job->source = source;
    std::pair<std::int64_t, std::int64_t> span =
        run([&](std::int64_t p) { return store_.do_I_have_requests(p) && allowed(p); });
    if (span.first < span.second) {
        const bool endgame_before = store_.endgame();
        for (std::int64_t p = span.first; p < span.second; ++p) {
            picker_.requested(p);
            std::vector<BlockSpan>& blocks = job->claimed[p];
            while (store_.do_I_have_requests(p)) blocks.push_back(store_.new_request(p));
        }
        if (!endgame_before && store_.endgame()) hooks_.endgame_began();
    } else if (store_.endgame()) {
        // Every missing block is out at a peer (or came back from a server
        // that failed): fetch whole pieces beside the peers, as they do.
        std::set<std::int64_t> busy;
        for (const auto& [id, other] : jobs_) {
            for (const auto& entry : other->claimed) busy.insert(entry.first);
            busy.insert(other->duplicates.begin(), other->duplicates.end());
        }
        span = run([&](std::int64_t p) {
            return !store_.do_I_have(p) && !store_.do_I_have_requests(p) && !busy.contains(p) && allowed(p);
        });
        if (span.first == span.second) return false;
        for (std::int64_t p = span.first; p < span.second; ++p) job->duplicates.insert(p);
    } else {
        return false;
    }
    launch(source, std::move(job), span.first, span.second);
    return true;
}

void WebSeeds::launch(const std::shared_ptr<Source>& source, std::unique_ptr<Job> job, std::int64_t first,
                      std::int64_t end) {
    FetchPlan plan;
    plan.file_urls = source->file_urls;
    plan.connections = source->connections;
    plan.first_piece = first;
    for (std::int64_t p = first; p < end; ++p) plan.piece_lengths.push_back(piece_length(p));
    const std::int64_t start = first * piece_size_;
    plan.spans = file_spans(sizes_, start, (end == numpieces_ ? store_.total_length() : end * piece_size_) - start);

    const std::uint64_t id = next_job_id_++;
    source->jobs += 1;
    // A pool that an ended request gave back has its memory in place already.
    if (idle_buffers_.empty()) {
        job->buffers = PieceBuffers::create(static_cast<std::size_t>(
            std::max<std::int64_t>(kMinBuffersPerRequest, kBufferedBytesPerRequest / piece_size_)));
    } else {
        job->buffers = std::move(idle_buffers_.back());
        idle_buffers_.pop_back();
    }
    job->thread = std::thread([plan = std::move(plan), transport = transport_, gate = gate_, cancel = job->cancel,
                               transferred = job->transferred, buffers = job->buffers, post = hooks_.post,
                               alive = tasks_.watch(), this, id] {
        const auto throttle = [&](std::size_t bytes) { return gate->pass(bytes, *cancel); };
        const auto sink = [&](std::int64_t index, PieceBuffers::Lease piece, std::string digest) {
            // A task must be copyable; the lease goes back with the last copy.
            auto held = std::make_shared<PieceBuffers::Lease>(std::move(piece));
            post(alive.guard([this, id, index, held = std::move(held), digest = std::move(digest)] {
                piece_arrived(id, index, held->bytes(), digest);
            }));
        };
        const FetchEnd end = fetch_run(plan, transport, throttle, *cancel, *buffers, sink);
        transferred->store(true);
        post(alive.guard([this, id, end] { job_ended(id, static_cast<int>(end.kind), end.text); }));
    });
    jobs_.emplace(id, std::move(job));
}

bool WebSeeds::can_ask(const Source& source) const {
    // While the loop still stores the last pieces of an ended transfer, the
    // next request may already run, one such request at a time.
    int requests = 0;
    for (const auto& [id, job] : jobs_) {
        if (job->source.get() == &source && !job->transferred->load()) ++requests;
    }
    return requests < settings_.max_requests && source.jobs <= settings_.max_requests;
}

void WebSeeds::piece_arrived(std::uint64_t job_id, std::int64_t index, std::string_view data, std::string_view digest) {
    const auto found = jobs_.find(job_id);
    if (found == jobs_.end()) return;
    Job& job = *found->second;
    const std::int64_t stored =
        job.duplicates.erase(index) != 0 ? store_duplicate(job, index, data) : store_claimed(job, index, data, digest);
    if (stored == 0) return;
    job.stored += stored;
    measure_.update_rate(stored);
    downloaded_ += stored;
    hooks_.data_came_in(stored);
    if (store_.do_I_have(index)) hooks_.piece_completed(index);
    Source& source = *job.source;
    if (source.hash_failures >= kMaxHashFailures) {
        drop(source, std::to_string(source.hash_failures) + " pieces from it failed their hash check");
    }
    fill();
}

std::int64_t WebSeeds::store_claimed(Job& job, std::int64_t index, std::string_view piece, std::string_view digest) {
    auto claim = job.claimed.extract(index);
    if (claim.empty()) return 0;
    const std::vector<BlockSpan>& blocks = claim.mapped();
    if (job.source->dropped) {
        for (const BlockSpan& block : blocks) store_.request_lost(index, block.begin, block.length);
        hooks_.blocks_returned(index);
        return 0;
    }
    if (!store_.whole_piece_came_in(index, blocks, piece, digest, job.source)) hooks_.blocks_returned(index);
    std::int64_t stored = 0;
    for (const BlockSpan& block : blocks) stored += block.length;
    return stored;
}

std::int64_t WebSeeds::store_duplicate(Job& job, std::int64_t index, std::string_view piece) {
    if (job.source->dropped) return 0;
    std::int64_t stored = 0;
    const auto length = static_cast<std::int64_t>(piece.size());
    for (std::int64_t begin = 0; begin < length && !store_.do_I_have(index); begin += settings_.slice_size) {
        const std::string_view block = piece.substr(
            static_cast<std::size_t>(begin), static_cast<std::size_t>(std::min(settings_.slice_size, length - begin)));
        if (hooks_.endgame_block(index, begin, block, job.source)) stored += static_cast<std::int64_t>(block.size());
    }
    return stored;
}

void WebSeeds::job_ended(std::uint64_t job_id, int kind_value, std::string text) {
    auto node = jobs_.extract(job_id);
    if (node.empty()) return;
    Job& job = *node.mapped();
    // The thread's last act was to post this task: it ends at once.
    if (job.thread.joinable()) job.thread.join();
    // The next request takes the pool over; none comes once all is here.
    if (picker_.am_I_complete()) {
        idle_buffers_.clear();
    } else {
        idle_buffers_.push_back(std::move(job.buffers));
    }
    release(job);
    Source& source = *job.source;
    source.jobs -= 1;
    // An endgame fetch that found every block delivered meanwhile: wait for
    // the next tick rather than fetch again at once.
    if (job.stored == 0 && !source.dropped && static_cast<Kind>(kind_value) == Kind::take) {
        source.retry_at = bttime() + kTickInterval;
    }
    if (!source.dropped) {
        switch (static_cast<Kind>(kind_value)) {
        case Kind::take:
        case Kind::redirect:
            source.failures = 0;
            source.refusals = 0;
            break;
        case Kind::gone:
            drop(source, text);
            break;
        case Kind::refused:
        case Kind::retry: {
            if (static_cast<Kind>(kind_value) == Kind::refused && ++source.refusals >= kMaxRefusals) {
                drop(source, text);
                break;
            }
            source.failures += 1;
            const double delay = std::min(kMaxBackoff, kFirstBackoff * std::pow(2.0, source.failures - 1));
            source.retry_at = bttime() + delay;
            hooks_.error(Severity::INFO, "web seed " + source.url + ": " + text + "; trying again in " +
                                             std::to_string(static_cast<int>(delay)) + " s");
            break;
        }
        }
    }
    fill();
}

void WebSeeds::release(Job& job) {
    for (const auto& [index, blocks] : job.claimed) {
        for (const BlockSpan& block : blocks) store_.request_lost(index, block.begin, block.length);
        hooks_.blocks_returned(index);
    }
    job.claimed.clear();
}

void WebSeeds::drop(Source& source, const std::string& why) {
    if (source.dropped) return;
    source.dropped = true;
    source.connections.reset();  // its open connections close once its requests end
    hooks_.error(Severity::WARNING, "web seed " + source.url + " dropped: " + why);
    for (auto& [id, job] : jobs_) {
        if (job->source.get() == &source) job->cancel->store(true);
    }
}

}  // namespace qfdl
