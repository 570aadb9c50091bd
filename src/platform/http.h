#pragma once
// One HTTP exchange over the platform's HTTP client: a single GET, no
// automatic redirections, no proxy unless one is given (environment and system
// proxy settings are ignored), http and https only. Safe to call from several
// threads at once; every call blocks its own thread, bounded by time-outs.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qfdl::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string url;
    Headers headers;            // sent in this order, besides the client's own
    std::string proxy;          // "host:port" or "http://host:port"; empty = direct
    std::size_t max_body = 0;   // an answer body above this many bytes fails; 0 = no limit
};

struct Response {
    int status = 0;
    std::string reason;         // the status line's reason phrase
    Headers headers;            // of the final answer, names as the server wrote them
    std::string body;           // exactly as received (no content decoding)
};

// The exchange did not complete: connection, name resolution, time-out, an
// over-long body, or a scheme other than http/https. The text says which.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Performs the request; any HTTP status is a completed exchange.
Response perform(const Request& request);

// Resolves a host name (or a dotted address) to a dotted IPv4 address, with a
// blocking lookup; throws TransportError with the resolver's text on failure.
std::string resolve_ipv4(const std::string& host);

}  // namespace qfdl::http
