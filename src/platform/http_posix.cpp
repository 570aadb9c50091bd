#include "platform/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace qfdl::http {
namespace {

// A dead or stalled server must not hold a request thread for ever.
constexpr long connect_timeout_seconds = 30;
constexpr long stall_timeout_seconds = 60;  // less than 1 byte/s for this long
constexpr long total_timeout_seconds = 600;

// libcurl's global set-up (and OpenSSL's under it) runs while the program
// loads, before any other thread: done lazily, it could fall to a tracker's
// last announce, whose thread may still start while the process exits and
// OpenSSL is being torn down, which crashed in there.
const CURLcode global_init_result = curl_global_init(CURL_GLOBAL_DEFAULT);

void global_init() {
    if (global_init_result != CURLE_OK) throw TransportError("the HTTP client could not be initialised");
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

struct Exchange {
    Response response;
    std::size_t max_body = 0;
    bool body_too_long = false;
};

// Several header blocks can arrive for one request (a proxy's CONNECT answer,
// "100 Continue"); each status line starts afresh so the final one wins.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        Response& r = exchange.response;
        r.headers.clear();
        r.reason.clear();
        r.status = 0;
        const auto code_start = line.find(' ');
        if (code_start != std::string_view::npos) {
            const std::string_view rest = line.substr(code_start + 1);
            const auto code_end = rest.find(' ');
            const std::string code = trim(rest.substr(0, code_end));
            std::from_chars(code.data(), code.data() + code.size(), r.status);
            if (code_end != std::string_view::npos) r.reason = trim(rest.substr(code_end + 1));
        }
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        exchange.response.headers.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& exchange = *static_cast<Exchange*>(user);
    const size_t n = size * count;
    std::string& body = exchange.response.body;
    if (exchange.max_body != 0 && n > exchange.max_body - body.size()) {
        exchange.body_too_long = true;
        return 0;  // any short count makes curl abort the transfer
    }
    body.append(data, n);
    return n;
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void check(CURLcode code) {
    if (code != CURLE_OK) throw TransportError(curl_easy_strerror(code));
}

using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

HeaderList header_list_of(const Headers& headers) {
    HeaderList list;
    for (const auto& [name, value] : headers) {
        const std::string line = name + ": " + value;
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (!grown) throw TransportError("out of memory building the request headers");
        // The list head only changes on the first append; own whatever it is now.
        (void)list.release();
        list.reset(grown);
    }
    return list;
}

// What every exchange sets: a plain GET, our own redirection rule, the
// request's proxy only, and the time-outs.
void configure(CURL* h, const Request& request, curl_slist* header_list) {
    check(curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()));
    check(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
    check(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L));
    check(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L));
    // HTTP/1.1 keeps the reason phrase, which failure texts name.
    check(curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    // An empty proxy string also switches off the *_proxy environment variables.
    check(curl_easy_setopt(h, CURLOPT_PROXY, request.proxy.c_str()));
    if (!request.proxy.empty()) check(curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP)));
    check(curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list));
    check(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
    check(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout_seconds));
    check(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));
    check(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_timeout_seconds));
}

}  // namespace

// Handles of ended exchanges: libcurl keeps a handle's connections open for
// the next exchange made with it, once its options are reset.
struct ConnectionPool::State {
    std::mutex mutex;
    std::vector<std::unique_ptr<CURL, CurlDeleter>> idle;
};

ConnectionPool::ConnectionPool() : state_(std::make_unique<State>()) {}
ConnectionPool::~ConnectionPool() = default;

namespace {

// A handle for one exchange, with the pool's connections when there is one,
// given back to the pool at the end: a pool holds no more handles than
// exchanges ran with it at once.
class PooledHandle {
public:
    explicit PooledHandle(const std::shared_ptr<ConnectionPool>& pool) : pool_(pool) {
        if (pool_) {
            ConnectionPool::State& state = pool_->state();
            std::lock_guard lock(state.mutex);
            if (!state.idle.empty()) {
                handle_ = std::move(state.idle.back());
                state.idle.pop_back();
            }
        }
        if (!handle_) handle_.reset(curl_easy_init());
        if (!handle_) throw TransportError("the HTTP client could not start a request");
    }
    ~PooledHandle() {
        if (!pool_) return;
        // Its options point into the ended exchange; its connections stay.
        curl_easy_reset(handle_.get());
        ConnectionPool::State& state = pool_->state();
        std::lock_guard lock(state.mutex);
        try {
            state.idle.push_back(std::move(handle_));
        } catch (const std::bad_alloc&) {
            // Kept by no one, it closes with its connections.
        }
    }
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;

    CURL* get() const { return handle_.get(); }

private:
    std::shared_ptr<ConnectionPool> pool_;
    std::unique_ptr<CURL, CurlDeleter> handle_;
};

// The failure's text; a refused certificate names the server that showed it,
// since a redirect may have led elsewhere than the URL asked for.
std::string failure_text(CURL* h, CURLcode result, const char* error_text) {
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    if (result != CURLE_PEER_FAILED_VERIFICATION) return text;
    const char* url = nullptr;
    std::string host = "the server";
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
        const std::string_view effective(url);
        const std::size_t start = effective.find("://");
        const std::size_t begin = start == std::string_view::npos ? 0 : start + 3;
        host = std::string(effective.substr(begin, effective.find('/', begin) - begin));
    }
    return "the certificate of " + host + " was refused: " + text;
}

}  // namespace

Response perform(const Request& request) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) throw TransportError("the HTTP client could not start a request");
    CURL* h = handle.get();

    const HeaderList header_list = header_list_of(request.headers);

    Exchange exchange;
    exchange.max_body = request.max_body;
    char error_text[CURL_ERROR_SIZE] = {};

    configure(h, request, header_list.get());
    check(curl_easy_setopt(h, CURLOPT_TIMEOUT, total_timeout_seconds));
    check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text));
    check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
    check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange));
    check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body));
    check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange));

    const CURLcode result = curl_easy_perform(h);
    if (exchange.body_too_long)
        throw TransportError("answer larger than " + std::to_string(request.max_body) + " bytes");
    if (result != CURLE_OK) throw TransportError(failure_text(h, result, error_text));
    return std::move(exchange.response);
}

namespace {

struct Stream {
    Exchange exchange;
    const StreamHandlers* handlers = nullptr;
    bool head_given = false;
    bool ended = false;  // a handler ended the exchange
};

// The head is complete once the first body byte arrives (or the exchange
// ends without a body).
bool give_head(Stream& stream) {
    if (stream.head_given) return true;
    stream.head_given = true;
    if (!stream.handlers->on_head(stream.exchange.response)) stream.ended = true;
    return !stream.ended;
}

size_t on_stream_body(char* data, size_t size, size_t count, void* user) {
    auto& stream = *static_cast<Stream*>(user);
    const size_t n = size * count;
    if (!give_head(stream)) return 0;
    if (!stream.handlers->on_body(std::string_view(data, n))) {
        stream.ended = true;
        return 0;
    }
    return n;
}

int on_stream_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto& stream = *static_cast<Stream*>(user);
    const std::atomic<bool>* cancel = stream.handlers->cancel;
    return cancel != nullptr && cancel->load() ? 1 : 0;
}

}  // namespace

Response perform_streaming(const Request& request, const StreamHandlers& handlers) {
    global_init();
    const PooledHandle handle(request.connections);
    CURL* h = handle.get();

    const HeaderList header_list = header_list_of(request.headers);

    Stream stream;
    stream.handlers = &handlers;
    char error_text[CURL_ERROR_SIZE] = {};
    configure(h, request, header_list.get());
    // Fewer, larger hand-overs for bulk data.
    check(curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024L));
    check(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text));
    check(curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header));
    check(curl_easy_setopt(h, CURLOPT_HEADERDATA, &stream.exchange));
    check(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_stream_body));
    check(curl_easy_setopt(h, CURLOPT_WRITEDATA, &stream));
    check(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L));
    check(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_stream_progress));
    check(curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stream));

    const CURLcode result = curl_easy_perform(h);
    if (stream.ended) return std::move(stream.exchange.response);
    if (result == CURLE_ABORTED_BY_CALLBACK) throw TransportError("cancelled");
    if (result != CURLE_OK) throw TransportError(failure_text(h, result, error_text));
    give_head(stream);
    return std::move(stream.exchange.response);
}

std::string resolve_ipv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) throw TransportError(gai_strerror(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
    if (!found || !found->ai_addr) throw TransportError("no IPv4 address for " + host);
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) throw TransportError("no IPv4 address for " + host);
    return text;
}

}  // namespace qfdl::http
