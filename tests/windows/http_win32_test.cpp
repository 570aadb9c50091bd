/*
 * Runs the HTTP client against a small server in the same process, so that both the parsed answer
 * and the request as sent can be checked. A test creates a OneShotServer, sends a request to its
 * address and may then call Request, which waits for the server's thread to finish. The cases
 * cover headers and bodies, redirects and error statuses, a proxy, transport failures, and
 * cancelling while the server is silent.
 */
#include "platform/http.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/win32_text.h"

namespace qfdl {
namespace {

// Answers one connection on 127.0.0.1 with a canned answer and keeps the
// request it read. A stalling server then sends nothing more and holds the
// connection open until it is destroyed.
class OneShotServer {
public:
    enum class After { Close, Stall };

    explicit OneShotServer(std::string answer, After after = After::Close) : answer_(std::move(answer)), after_(after) {
        EXPECT_EQ(platform::start_winsock(), 0);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof where;
        EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
        EXPECT_EQ(listen(listener_, 4), 0);
        // The port was left at 0, so bind chose a free one; this reads back which.
        EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&where), &size), 0);
        port_ = ntohs(where.sin_port);
        // The socket is already listening, so a client may connect as soon as the constructor
        // returns, even before the thread reaches accept.
        thread_ = std::thread([this] { Serve(); });
    }
    // The order matters. Setting released_ wakes a stalled Serve, and closing the listener ends an
    // accept that no client has answered. Without these two steps the join could wait for ever.
    ~OneShotServer() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        released_changed_.notify_all();
        closesocket(listener_);
        if (thread_.joinable()) thread_.join();
    }

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int Port() const { return port_; }
    // The request, once the exchange is over.
    std::string Request() {
        // Joining also makes it right to read request_ without a lock, since its writer has ended.
        // Needs a client that has connected and a server that does not stall: a stalling one waits
        // for the destructor, so this call would never return. Later calls find the thread already
        // joined and return the same text.
        if (thread_.joinable()) thread_.join();
        return request_;
    }

private:
    void Serve() {
        const SOCKET client = accept(listener_, nullptr, nullptr);
        // The listener was closed before any client came, as happens when a test only wants a port
        // number.
        if (client == INVALID_SOCKET) return;
        char buffer[4096];
        // A request may arrive in several parts, so the search covers all that has been received.
        // The blank line ends the head; a body would not be waited for.
        while (request_.find("\r\n\r\n") == std::string::npos) {
            const int got = recv(client, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request_.append(buffer, static_cast<std::size_t>(got));
        }
        send(client, answer_.data(), static_cast<int>(answer_.size()), 0);
        if (after_ == After::Stall) {
            std::unique_lock lock(mutex_);
            // The condition is tested under the lock before sleeping, so a release that came
            // earlier is not missed.
            released_changed_.wait(lock, [this] { return released_; });
        }
        shutdown(client, SD_SEND);
        closesocket(client);
    }

    std::string answer_;
    const After after_;
    std::mutex mutex_;
    std::condition_variable released_changed_;
    // Guarded by mutex_; the destructor sets it and a stalling Serve waits for it.
    bool released_ = false;
    std::string request_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    std::thread thread_;
};

// Finds the first header whose name matches exactly, upper and lower case included. "<absent>"
// tells a missing header from an empty value.
std::string HeaderOf(const http::Response& response, const std::string& name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return "<absent>";
}

TEST(HttpWin32, AnswerComesBackAsSentAndRequestCarriesOnlyOurHeaders) {
    // The length is given because the fourth byte is zero and would otherwise end the string after
    // three.
    const std::string gzipped("\x1f\x8b\x08\x00\x01\x02", 6);
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nX-Test:  a b \r\nContent-Length: 6\r\n\r\n" +
                         gzipped);
    http::Request request;
    request.url = server.Url("/announce?info_hash=%AB%00x&port=1");
    request.headers = {{"User-Agent", "qfdl-test/1"}, {"Accept-Encoding", "gzip"}};
    const http::Response response = http::perform(request);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, "OK");
    EXPECT_EQ(response.body, gzipped);  // never decoded here
    // The spaces around the value are gone, while the one inside it stays.
    EXPECT_EQ(HeaderOf(response, "X-Test"), "a b");
    EXPECT_EQ(HeaderOf(response, "Content-Encoding"), "gzip");

    const std::string sent = server.Request();
    // The escapes must arrive unchanged: decoding or escaping them again would alter the
    // info_hash.
    EXPECT_TRUE(sent.starts_with("GET /announce?info_hash=%AB%00x&port=1 HTTP/1.1\r\n")) << sent;
    EXPECT_NE(sent.find("User-Agent: qfdl-test/1\r\n"), std::string::npos) << sent;
    // Searches again from one character past the first hit, so a second User-Agent, such as a
    // default one beside ours, would be found.
    EXPECT_EQ(sent.find("User-Agent", sent.find("User-Agent") + 1), std::string::npos) << sent;
    EXPECT_NE(sent.find("Accept-Encoding: gzip\r\n"), std::string::npos) << sent;
}

TEST(HttpWin32, RedirectsAndErrorStatusesAreReturnedNotFollowed) {
    const std::pair<std::string, int> answers[] = {
        {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 302},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone", 404},
    };
    for (const auto& [answer, status] : answers) {
        OneShotServer server(answer);
        // The braces fill the request in order: URL, headers, proxy address, then the limit on the
        // body's size, where 0 sets none, and a null pointer.
        const http::Response response = http::perform({server.Url("/x.torrent"), {}, {}, 0, nullptr});
        EXPECT_EQ(response.status, status);
        if (status == 302)
            EXPECT_EQ(HeaderOf(response, "Location"), "/elsewhere");
        else
            EXPECT_EQ(response.reason, "Not Found");
    }
}

TEST(HttpWin32, ProxyIsUsedOnlyWhenGiven) {
    OneShotServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.Port());
    // Names under .invalid never resolve, so the answer can only have come through the proxy. A
    // proxy is sent the whole URL in the request line, not just the path.
    http::Request request{"http://tracker.invalid:6969/announce?x=1", {}, proxyAddress, 0, nullptr};
    EXPECT_EQ(http::perform(request).body, "ok");
    EXPECT_TRUE(proxy.Request().starts_with("GET http://tracker.invalid:6969/announce?x=1 HTTP/1.1\r\n"))
        << proxy.Request();
}

TEST(HttpWin32, TransportFailuresAreReported) {
    {
        OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'));
        // A body of 100 bytes against a limit of 10 must throw, not come back cut short.
        EXPECT_THROW(http::perform({server.Url("/big"), {}, {}, 10, nullptr}), http::TransportError);
    }
    int closedPort = 0;
    {
        // Serves only to obtain a port that was free. Once the object is gone nothing listens
        // there, and the next connection fails.
        OneShotServer gone("");
        closedPort = gone.Port();
    }
    const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
    EXPECT_THROW(http::perform({refused, {}, {}, 0, nullptr}), http::TransportError);
    EXPECT_THROW(http::perform({"ftp://127.0.0.1/file", {}, {}, 0, nullptr}), http::TransportError);
}

// Cancelling ends an exchange whose server has gone quiet, before the answer's
// head or in the middle of its body, with "cancelled" rather than at WinHTTP's
// receive time-out.
TEST(HttpWin32, CancelEndsAStreamWaitingOnAStalledServer) {
    // sent is what the server delivers before it goes quiet, and body_bytes is how much on_body
    // must have received by then: nothing without a head, 10 of the promised 1000 in the other
    // case.
    const struct {
        const char* label;
        std::string sent;
        std::size_t body_bytes;
    } cases[] = {
        {"before the head", "", 0},
        {"mid-body", "HTTP/1.1 206 Partial Content\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'x'), 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        OneShotServer server(c.sent, OneShotServer::After::Stall);
        // Set by one thread while another is inside the request, hence atomic.
        std::atomic<bool> cancel = false;
        std::size_t received = 0;
        http::StreamHandlers handlers;
        handlers.on_head = [](const http::Response&) { return true; };
        handlers.on_body = [&](std::string_view data) {
            received += data.size();
            return true;
        };
        handlers.cancel = &cancel;
        // The delay lets the request reach the point where it waits for the server, so the flag
        // has to end a wait already under way.
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel = true;
        });
        // Stays empty if the call returns normally, so the comparison below fails in that case
        // too.
        std::string failure;
        try {
            http::perform_streaming({server.Url("/stalled"), {}, {}, 0, nullptr}, handlers);
        } catch (const http::TransportError& e) {
            failure = e.what();
        }
        // The thread refers to cancel and must end before it goes out of scope. Destroying a
        // thread that is not joined would end the program.
        canceller.join();
        EXPECT_EQ(failure, "cancelled");
        EXPECT_EQ(received, c.body_bytes);
    }
}

}  // namespace
}  // namespace qfdl
