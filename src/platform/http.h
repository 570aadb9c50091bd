#pragma once
// One HTTP exchange over the platform's HTTP client: a single GET, no
// automatic redirections, no proxy unless one is given (environment and system
// proxy settings are ignored), http and https only. Safe to call from several
// threads at once; every call blocks its own thread, bounded by time-outs.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace qfdl::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Connections kept open from one streamed exchange to the next. Exchanges
// that carry the same pool take up a connection an earlier one left open to
// the same server, so that a client asking one server over and over pays
// for the TCP and TLS handshakes, and for TCP's slow start, once rather than
// per request. Safe to share between threads.
class ConnectionPool {
public:
    ConnectionPool();
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    struct State;
    State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

struct Request {
    std::string url;
    Headers headers;           // sent in this order, besides the client's own
    std::string proxy;         // "host:port" or "http://host:port"; empty = direct
    std::size_t max_body = 0;  // an answer body above this many bytes fails; 0 = no limit
    // perform_streaming: where to find and leave an open connection; none = a fresh one, closed after.
    std::shared_ptr<ConnectionPool> connections;
};

struct Response {
    int status = 0;
    std::string reason;  // the status line's reason phrase
    Headers headers;     // of the final answer, names as the server wrote them
    std::string body;    // exactly as received (no content decoding)
};

// The exchange did not complete: connection, name resolution, time-out, an
// over-long body, or a scheme other than http/https. The text says which.
class TransportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Performs the request; any HTTP status is a completed exchange.
Response perform(const Request& request);

// How a streamed answer is taken: `on_head` sees the status and headers
// before any body byte and returns false to end the exchange there;
// `on_body` takes each piece of the body as it arrives and returns false to
// end it. Ending early is not a failure. `cancel`, set from another thread,
// ends a waiting or running exchange within about a second with a
// TransportError.
struct StreamHandlers {
    std::function<bool(const Response& head)> on_head;
    std::function<bool(std::string_view data)> on_body;
    const std::atomic<bool>* cancel = nullptr;
};

// Performs the request handing the body over as it arrives (Request::max_body
// does not apply); returns the head. Bounded by the connect and stall
// time-outs only, so that long transfers can finish.
Response perform_streaming(const Request& request, const StreamHandlers& handlers);

// Resolves a host name (or a dotted address) to a dotted IPv4 address, with a
// blocking lookup; throws TransportError with the resolver's text on failure.
std::string resolve_ipv4(const std::string& host);

}  // namespace qfdl::http
