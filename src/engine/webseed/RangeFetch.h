#pragma once
// One web-seed request on a fetch thread: a run of whole pieces asked for
// file span by file span with Range, each answer judged before its body is
// used, redirections followed to a bounded depth, and every complete piece
// handed over with its SHA-1 as soon as it is hashed: when its last byte
// arrives, or, where the CPU hashes two pieces side by side faster than one,
// together with the next piece of the run. Touches nothing but its arguments.

#include "engine/webseed/PieceBuffers.h"
#include "engine/webseed/RangeAnswer.h"
#include "engine/webseed/WebSeedUrl.h"
#include "platform/http.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qfdl {

struct FetchPlan {
    std::vector<std::string> file_urls;
    std::vector<FileSpan> spans;  // the run's bytes, in order
    std::int64_t first_piece = 0;
    std::vector<std::int64_t> piece_lengths;            // of the run's pieces, in order; they add up to the spans
    std::shared_ptr<http::ConnectionPool> connections;  // the server's, kept open between requests
};

struct FetchEnd {
    RangeVerdict::Kind kind;  // take: the whole run arrived
    std::string text;         // why not, for the user
};

using HttpTransport = std::function<http::Response(const http::Request&, const http::StreamHandlers&)>;
// Waits until `bytes` more may be taken; false when the fetch is cancelled meanwhile.
using Throttle = std::function<bool(std::size_t bytes)>;
// Takes a complete piece and the SHA-1 of its bytes.
using PieceSink = std::function<void(std::int64_t index, PieceBuffers::Lease piece, std::string digest)>;

inline constexpr int kMaxRedirects = 5;

bool is_http_url(const std::string& url);

// Each piece is gathered in a buffer from `buffers`: the transfer waits
// while none is free. Pieces are held back for a partner only with three
// buffers or more. A run that ends early still hands over every complete piece.
FetchEnd fetch_run(const FetchPlan& plan, const HttpTransport& transport, const Throttle& throttle,
                   const std::atomic<bool>& cancel, PieceBuffers& buffers, const PieceSink& sink);

}  // namespace qfdl
