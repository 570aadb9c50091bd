#include "engine/webseed/RangeFetch.h"

#include "engine/net/urlopen.h"

#include "platform/sha1.h"
#include "platform/sha1_pair.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace qfdl {

using Kind = RangeVerdict::Kind;

namespace {

// Gathers the run's pieces in buffers and hashes each as its bytes arrive,
// while they are still in the cache. Where the CPU hashes two messages
// interleaved faster than one, a piece followed by one of the same length is
// held back and hashed beside the next as that arrives; both go out together.
class PieceHasher {
public:
    PieceHasher(const FetchPlan& plan, PieceBuffers& buffers, const PieceSink& sink)
        : plan_(plan),
          buffers_(buffers),
          sink_(sink),
          // Holding one back needs a buffer beyond the two in use, or the
          // transfer would wait on every write of the loop.
          pairs_(platform::Sha1Pair::interleaves() && buffers.count() >= 3) {}

    // A run that ends early still hands over the complete piece held back.
    ~PieceHasher() {
        if (!held_) return;
        std::string digest = platform::sha1(held_->bytes());
        sink_(held_index_, std::move(*held_), std::move(digest));
    }

    // Takes the run's next bytes; false when cancelled waiting for a buffer.
    bool take_in(std::string_view data, const std::atomic<bool>& cancel) {
        while (!data.empty()) {
            if (!piece_ && !start_piece(cancel)) return false;
            std::string& bytes = piece_->bytes();
            const std::int64_t room = length() - static_cast<std::int64_t>(bytes.size());
            const std::string_view part = data.substr(0, std::min(data.size(), static_cast<std::size_t>(room)));
            bytes.append(part);
            data.remove_prefix(part.size());
            if (sha_) {
                sha_->update(part);
            } else if (pair_) {
                // Whole blocks of both, from the start of what is not yet hashed.
                const std::size_t upto =
                    static_cast<std::int64_t>(bytes.size()) == length() ? bytes.size() : bytes.size() / 64 * 64;
                pair_->update(std::string_view(held_->bytes()).substr(paired_, upto - paired_),
                              std::string_view(bytes).substr(paired_, upto - paired_));
                paired_ = upto;
            }
            if (static_cast<std::int64_t>(bytes.size()) == length()) finish_piece();
        }
        return true;
    }

private:
    std::int64_t length() const { return plan_.piece_lengths[k_]; }

    bool start_piece(const std::atomic<bool>& cancel) {
        piece_ = buffers_.take(cancel);
        if (!piece_) return false;
        piece_->bytes().reserve(static_cast<std::size_t>(length()));
        if (held_) {
            pair_.emplace();
            paired_ = 0;
        } else if (!(pairs_ && k_ + 1 < plan_.piece_lengths.size() && plan_.piece_lengths[k_ + 1] == length())) {
            sha_.emplace();
        }
        return true;
    }

    void finish_piece() {
        const std::int64_t index = plan_.first_piece + static_cast<std::int64_t>(k_);
        if (sha_) {
            sink_(index, std::move(*piece_), sha_->digest());
            sha_.reset();
        } else if (pair_) {
            auto [first, second] = pair_->digests();
            pair_.reset();
            sink_(held_index_, std::move(*held_), std::move(first));
            held_.reset();
            sink_(index, std::move(*piece_), std::move(second));
        } else {
            held_ = std::move(piece_);
            held_index_ = index;
        }
        piece_.reset();
        ++k_;
    }

    const FetchPlan& plan_;
    PieceBuffers& buffers_;
    const PieceSink& sink_;
    const bool pairs_;
    std::size_t k_ = 0;  // the piece being gathered, in the run
    std::optional<PieceBuffers::Lease> piece_;
    std::optional<platform::Sha1> sha_;        // hashing it alone
    std::optional<PieceBuffers::Lease> held_;  // complete, waiting for its partner
    std::int64_t held_index_ = 0;
    std::optional<platform::Sha1Pair> pair_;  // hashing it beside the held one
    std::size_t paired_ = 0;                  // bytes of both hashed so far
};

}  // namespace

bool is_http_url(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

FetchEnd fetch_run(const FetchPlan& plan, const HttpTransport& transport, const Throttle& throttle,
                   const std::atomic<bool>& cancel, PieceBuffers& buffers, const PieceSink& sink) {
    PieceHasher hasher(plan, buffers, sink);
    for (const FileSpan& span : plan.spans) {
        std::string url = plan.file_urls.at(span.file);
        for (int redirects = 0;; ++redirects) {
            RangeVerdict verdict{Kind::take, {}, {}};
            std::int64_t received = 0;
            bool overflow = false;
            http::Request request;
            request.url = url;
            request.connections = plan.connections;
            request.headers = {{"Range", "bytes=" + std::to_string(span.offset) + "-" +
                                             std::to_string(span.offset + span.length - 1)}};
            http::StreamHandlers handlers;
            handlers.cancel = &cancel;
            handlers.on_head = [&](const http::Response& head) {
                verdict = judge_range_answer(head, span.offset, span.length);
                return verdict.kind == Kind::take;
            };
            handlers.on_body = [&](std::string_view data) {
                if (static_cast<std::int64_t>(data.size()) > span.length - received) {
                    overflow = true;
                    return false;
                }
                if (!throttle(data.size())) return false;
                received += static_cast<std::int64_t>(data.size());
                return hasher.take_in(data, cancel);
            };
            try {
                transport(request, handlers);
            } catch (const http::TransportError& e) {
                return {Kind::retry, e.what()};
            }
            if (cancel.load()) return {Kind::retry, "cancelled"};
            if (verdict.kind == Kind::redirect) {
                if (redirects == kMaxRedirects) return {Kind::refused, "too many redirections"};
                url = resolve_url(url, verdict.location);
                if (!is_http_url(url)) return {Kind::refused, "redirected away from HTTP to " + url};
                continue;
            }
            if (verdict.kind != Kind::take) return {verdict.kind, verdict.text};
            if (overflow) return {Kind::refused, "the server sent more than the range asked for"};
            if (received < span.length) {
                return {Kind::retry, "the answer ended after " + std::to_string(received) + " of " +
                                         std::to_string(span.length) + " bytes"};
            }
            break;
        }
    }
    return {Kind::take, {}};
}

}  // namespace qfdl
