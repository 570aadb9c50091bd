#include "platform/http.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/win32_text.h"

namespace qfdl::http {
namespace {

// A dead or stalled server must not hold a request thread for ever.
constexpr int kResolveTimeoutMs = 30000;
constexpr int kConnectTimeoutMs = 30000;
constexpr int kSendTimeoutMs = 60000;
constexpr int kReceiveTimeoutMs = 60000;

struct InternetHandle {
    HINTERNET handle;
    explicit InternetHandle(HINTERNET h) : handle(h) {}
    ~InternetHandle() {
        if (handle) WinHttpCloseHandle(handle);
    }
    InternetHandle(const InternetHandle&) = delete;
    InternetHandle& operator=(const InternetHandle&) = delete;
};

// WinHTTP's own failures, which not every system has texts for.
const char* winhttp_text(DWORD code) {
    switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
        return "the operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        return "the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
        return "connection refused";
    case ERROR_WINHTTP_CONNECTION_ERROR:
        return "the connection was reset";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        return "the server's answer is not HTTP";
    case ERROR_WINHTTP_SECURE_FAILURE:
        return "the secure connection failed";
    case ERROR_WINHTTP_INVALID_URL:
        return "the URL is not valid";
    default:
        return nullptr;
    }
}

std::string system_text(DWORD code) {
    if (const char* known = winhttp_text(code)) return known;
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = length > 0 && text ? std::wstring(text, length) : std::wstring();
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    if (message.empty()) return "HTTP client error " + std::to_string(code);
    return qfdl::platform::narrow(message);
}

[[noreturn]] void fail(const char* what) {
    const DWORD code = GetLastError();
    throw TransportError(std::string(what) + ": " + system_text(code));
}

// As fail, but a refused certificate names the server that showed it (the
// request's own: redirections are the caller's to follow).
[[noreturn]] void fail_exchange(const char* what, const std::string& url) {
    if (GetLastError() != ERROR_WINHTTP_SECURE_FAILURE) fail(what);
    const std::size_t scheme = url.find("://");
    const std::size_t begin = scheme == std::string::npos ? 0 : scheme + 3;
    throw TransportError("the certificate of " + url.substr(begin, url.find('/', begin) - begin) +
                         " was refused: " + system_text(ERROR_WINHTTP_SECURE_FAILURE));
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

std::wstring query_text(HINTERNET request, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return {};
    text.resize(size / sizeof(wchar_t));
    return text;
}

// The raw header block, one "Name: value" per line after the status line.
Headers parse_headers(const std::string& block) {
    Headers headers;
    std::size_t start = block.find('\n');
    while (start != std::string::npos && start + 1 < block.size()) {
        const std::size_t end = block.find('\n', start + 1);
        const std::string_view line(block.data() + start + 1,
                                    (end == std::string::npos ? block.size() : end) - start - 1);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && colon > 0)
            headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        start = end;
    }
    return headers;
}

}  // namespace

namespace {

// The handles of one exchange, closed in reverse order.
struct Handles {
    std::shared_ptr<InternetHandle> session;
    std::unique_ptr<InternetHandle> connection;
    std::unique_ptr<InternetHandle> request;
};

struct PreparedRequest {
    Handles handles;
    std::wstring header_lines;
};

std::shared_ptr<InternetHandle> open_session(const std::wstring& agent, const std::wstring& proxy, DWORD flags) {
    // Environment and system proxy settings are never used; only the request's.
    const DWORD access = proxy.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    auto session = std::make_shared<InternetHandle>(WinHttpOpen(agent.empty() ? nullptr : agent.c_str(), access,
                                                                proxy.empty() ? WINHTTP_NO_PROXY_NAME : proxy.c_str(),
                                                                WINHTTP_NO_PROXY_BYPASS, flags));
    if (!session->handle) fail("the HTTP client could not start");
    WinHttpSetTimeouts(session->handle, kResolveTimeoutMs, kConnectTimeoutMs, kSendTimeoutMs, kReceiveTimeoutMs);
    return session;
}

}  // namespace

// Asynchronous sessions by User-Agent and proxy: WinHTTP keeps a session's
// connections open for its next requests.
struct ConnectionPool::State {
    std::mutex mutex;
    std::map<std::pair<std::wstring, std::wstring>, std::shared_ptr<InternetHandle>> sessions;
};

ConnectionPool::ConnectionPool() : state_(std::make_unique<State>()) {}
ConnectionPool::~ConnectionPool() = default;

namespace {

std::shared_ptr<InternetHandle> pooled_session(ConnectionPool& pool, const std::wstring& agent,
                                               const std::wstring& proxy) {
    ConnectionPool::State& state = pool.state();
    std::lock_guard lock(state.mutex);
    std::shared_ptr<InternetHandle>& session = state.sessions[{agent, proxy}];
    if (!session) session = open_session(agent, proxy, WINHTTP_FLAG_ASYNC);
    return session;
}

// A GET for `request` ready to be sent; `session_flags` chooses between
// WinHTTP's blocking and asynchronous modes; with `pool` (asynchronous only)
// the request goes out in the pool's session.
PreparedRequest prepare(const Request& request, DWORD session_flags, ConnectionPool* pool = nullptr) {
    const std::wstring url = platform::widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
        throw TransportError("malformed URL " + request.url);
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        throw TransportError("unsupported URL scheme in " + request.url);
    const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    // The caller's User-Agent names the session; WinHTTP would send its own
    // besides one given as an extra header.
    std::wstring agent;
    PreparedRequest prepared;
    for (const auto& [name, value] : request.headers) {
        if (_stricmp(name.c_str(), "User-Agent") == 0)
            agent = platform::widen(value);
        else
            prepared.header_lines += platform::widen(name + ": " + value + "\r\n");
    }

    Handles& open = prepared.handles;
    const std::wstring proxy = platform::widen(request.proxy);
    open.session = pool ? pooled_session(*pool, agent, proxy) : open_session(agent, proxy, session_flags);

    open.connection =
        std::make_unique<InternetHandle>(WinHttpConnect(open.session->handle, host.c_str(), parts.nPort, 0));
    if (!open.connection->handle) fail("cannot connect");
    // The URL is sent as given: the engine escapes its own query texts.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (parts.nScheme == INTERNET_SCHEME_HTTPS) flags |= WINHTTP_FLAG_SECURE;
    open.request =
        std::make_unique<InternetHandle>(WinHttpOpenRequest(open.connection->handle, L"GET", target.c_str(), nullptr,
                                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
    HINTERNET exchange = open.request->handle;
    if (!exchange) fail("cannot start the request");
    // Redirections are the caller's to follow, by its own rule.
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(exchange, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
        fail("cannot switch off redirections");
    return prepared;
}

bool send(HINTERNET exchange, const std::wstring& header_lines, DWORD_PTR context) {
    const wchar_t* extra_headers = header_lines.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : header_lines.c_str();
    return WinHttpSendRequest(exchange, extra_headers, header_lines.empty() ? 0 : static_cast<DWORD>(-1L),
                              WINHTTP_NO_REQUEST_DATA, 0, 0, context);
}

// The status line and headers of an answer that has arrived.
Response read_head(HINTERNET exchange) {
    Response head;
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(exchange, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        fail("no status in the answer");
    head.status = static_cast<int>(status);
    head.reason = trim(platform::narrow(query_text(exchange, WINHTTP_QUERY_STATUS_TEXT)));
    head.headers = parse_headers(platform::narrow(query_text(exchange, WINHTTP_QUERY_RAW_HEADERS_CRLF)));
    return head;
}

// How often a waiting stream looks at its cancel flag.
constexpr auto kCancelPoll = std::chrono::milliseconds(50);
constexpr DWORD kStreamBuffer = 512 * 1024;

// What WinHTTP's callbacks share with the thread that waits for them. It
// lives until WinHTTP lets go of the request handle, which may be after a
// cancelled stream has returned: a read may still be under way into its
// buffer.
struct AsyncState {
    std::mutex mutex;
    std::condition_variable changed;
    bool completed = false;
    DWORD error = 0;  // of the completed call
    DWORD bytes = 0;  // read by it
    std::string buffer = std::string(kStreamBuffer, '\0');
    std::shared_ptr<AsyncState> self;  // released when the handle closes

    void complete(DWORD failure, DWORD count) {
        {
            std::lock_guard lock(mutex);
            completed = true;
            error = failure;
            bytes = count;
        }
        changed.notify_all();
    }
};

void CALLBACK on_async_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
    auto* state = reinterpret_cast<AsyncState*>(context);
    if (state == nullptr) return;
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        state->complete(0, 0);
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        state->complete(0, *static_cast<const DWORD*>(info));
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        state->complete(0, length);
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        state->complete(static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError, 0);
        break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
        // The last notification for the handle: the state may go.
        const std::shared_ptr<AsyncState> last = std::move(state->self);
        break;
    }
    default:
        break;
    }
}

}  // namespace

Response perform(const Request& request) {
    PreparedRequest prepared = prepare(request, 0);
    const HINTERNET exchange = prepared.handles.request->handle;
    if (!send(exchange, prepared.header_lines, 0)) fail_exchange("no connection", request.url);
    if (!WinHttpReceiveResponse(exchange, nullptr)) fail_exchange("no answer", request.url);
    Response response = read_head(exchange);
    for (;;) {
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(exchange, &available)) fail("the answer broke off");
        if (available == 0) break;
        if (request.max_body != 0 && available > request.max_body - response.body.size())
            throw TransportError("answer larger than " + std::to_string(request.max_body) + " bytes");
        const std::size_t old_size = response.body.size();
        response.body.resize(old_size + available);
        DWORD read = 0;
        if (!WinHttpReadData(exchange, response.body.data() + old_size, available, &read)) fail("the answer broke off");
        response.body.resize(old_size + read);
    }
    return response;
}

// Asynchronous, so that a cancel ends the wait for a quiet server at once:
// the handle is closed and WinHTTP finishes with it on its own time.
Response perform_streaming(const Request& request, const StreamHandlers& handlers) {
    const auto cancelled = [&] { return handlers.cancel != nullptr && handlers.cancel->load(); };
    if (cancelled()) throw TransportError("cancelled");
    PreparedRequest prepared = prepare(request, WINHTTP_FLAG_ASYNC, request.connections.get());
    const HINTERNET exchange = prepared.handles.request->handle;

    auto state = std::make_shared<AsyncState>();
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(state.get());
    if (!WinHttpSetOption(exchange, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context))
        fail("cannot start the request");
    if (WinHttpSetStatusCallback(exchange, on_async_status,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK)
        fail("cannot start the request");
    state->self = state;

    // Waits for the call just made; a failure of it throws with `what`.
    const auto await = [&](const char* what) {
        std::unique_lock lock(state->mutex);
        while (!state->completed) {
            if (cancelled()) throw TransportError("cancelled");
            state->changed.wait_for(lock, kCancelPoll);
        }
        state->completed = false;
        if (state->error != 0) {
            SetLastError(state->error);
            lock.unlock();
            fail_exchange(what, request.url);
        }
        return state->bytes;
    };

    if (!send(exchange, prepared.header_lines, context)) fail_exchange("no connection", request.url);
    await("no connection");
    if (!WinHttpReceiveResponse(exchange, nullptr)) fail_exchange("no answer", request.url);
    await("no answer");
    Response head = read_head(exchange);
    if (!handlers.on_head(head)) return head;
    // What has arrived is read at once; only the wait for more can be long.
    for (;;) {
        if (cancelled()) throw TransportError("cancelled");
        if (!WinHttpQueryDataAvailable(exchange, nullptr)) fail("the answer broke off");
        const DWORD available = await("the answer broke off");
        if (available == 0) break;
        if (!WinHttpReadData(exchange, state->buffer.data(), std::min(available, kStreamBuffer), nullptr))
            fail("the answer broke off");
        const DWORD read = await("the answer broke off");
        if (read == 0) break;
        if (!handlers.on_body(std::string_view(state->buffer.data(), read))) break;
    }
    return head;
}

std::string resolve_ipv4(const std::string& host) {
    if (const int code = platform::start_winsock(); code != 0)
        throw TransportError("sockets are not available: " + std::system_category().message(code));
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0) throw TransportError("cannot resolve " + host + ": " + std::system_category().message(rc));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
    if (!found || !found->ai_addr) throw TransportError("no IPv4 address for " + host);
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) throw TransportError("no IPv4 address for " + host);
    return text;
}

}  // namespace qfdl::http
