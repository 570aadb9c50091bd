#pragma once
// The engine's one HTTP GET: asks for gzip and undoes it, follows redirections
// by its own rule, uses a proxy only when the request names one. Keeps no state
// between calls, so any number of threads may call it at once.

#include <cstddef>
#include <stdexcept>
#include <string>

#include "platform/http.h"

namespace qfdl {

// Largest answer accepted, before and after decompression; far above any
// metainfo or tracker reply, low enough that a hostile server cannot exhaust
// memory.
inline constexpr std::size_t max_answer_size = std::size_t{64} << 20;

// The fetch did not give a usable answer; the text is meant for the user.
class UrlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct UrlRequest {
    std::string url;
    http::Headers headers;                   // besides "Accept-Encoding", which urlopen sets
    std::string proxy;                       // empty = direct
    std::size_t max_size = max_answer_size;  // bound on the body, raw and decompressed
};

// An answer with status 200 or 206; its body can be read once.
class UrlResponse {
public:
    UrlResponse(std::string url, http::Response answer, std::string body, bool compressed);

    // The whole body, decompressed where the server sent gzip; later reads
    // return nothing, as at the end of a stream.
    std::string read();
    void close();

    const std::string& url() const { return url_; }  // after redirections
    int status() const { return status_; }
    const http::Headers& headers() const { return headers_; }
    bool compressed() const { return compressed_; }

private:
    std::string url_;
    int status_;
    http::Headers headers_;
    std::string body_;
    bool compressed_;
    bool consumed_ = false;
};

// Throws UrlError for a failed connection, a final status other than 200 or
// 206, a redirection without target or beyond the limits, and bad gzip data.
UrlResponse urlopen(const std::string& url);
UrlResponse urlopen(const UrlRequest& request);

// `reference` (a Location value) resolved against the absolute URL `base`,
// without its fragment.
std::string resolve_url(const std::string& base, const std::string& reference);

}  // namespace qfdl
