#include "engine/webseed/RangeFetch.h"

#include "engine/net/urlopen.h"

#include "platform/sha1.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace qfdl {

using Kind = RangeVerdict::Kind;

bool is_http_url(const std::string& url) { return url.starts_with("http://") || url.starts_with("https://"); }

FetchEnd fetch_run(const FetchPlan& plan, const HttpTransport& transport, const Throttle& throttle,
                   const std::atomic<bool>& cancel, PieceBuffers& buffers, const PieceSink& sink) {
    std::int64_t index = plan.first_piece;
    std::size_t k = 0;
    // The piece being gathered, hashed as its bytes arrive while they are
    // still in the cache.
    std::optional<PieceBuffers::Lease> piece;
    std::optional<platform::Sha1> sha;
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
                while (!data.empty()) {
                    if (!piece) {
                        piece = buffers.take(cancel);
                        if (!piece) return false;
                        piece->bytes().reserve(static_cast<std::size_t>(plan.piece_lengths[k]));
                        sha.emplace();
                    }
                    std::string& bytes = piece->bytes();
                    const std::int64_t room = plan.piece_lengths[k] - static_cast<std::int64_t>(bytes.size());
                    const std::string_view part = data.substr(0, std::min(data.size(), static_cast<std::size_t>(room)));
                    bytes.append(part);
                    sha->update(part);
                    data.remove_prefix(part.size());
                    if (static_cast<std::int64_t>(bytes.size()) == plan.piece_lengths[k]) {
                        sink(index, std::move(*piece), sha->digest());
                        piece.reset();
                        ++index;
                        ++k;
                    }
                }
                return true;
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
