/*
 * Serves canned HTTP answers from a background thread inside the test process. The constructor
 * returns with the socket already listening, so a test may connect at once. The thread then takes
 * one connection after another: it reads up to the blank line, parses and records the request,
 * calls the handler and writes out its reply. The recorded requests are shared with the test's
 * thread under a mutex. Since the handler runs on the server thread, whatever it captures by
 * reference must outlive the stub.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: answers each request with
// whatever the test's handler returns and records what it received. One
// connection at a time, "Connection: close" on every answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qfdl::test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct StubRequest {
    std::string method;
    std::string target;  // as on the request line: path and query, or an absolute URL via a proxy
    HttpHeaders headers;

    // Names match without regard to case and the first match wins. An absent header and an empty
    // one both give "".
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers)
            if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
        return {};
    }
};

struct StubReply {
    int status = 200;
    std::string reason = "OK";
    HttpHeaders headers;
    std::string body;
};

class HttpStub {
public:
    using Handler = std::function<StubReply(const StubRequest&)>;

    explicit HttpStub(Handler handler) : handler_(std::move(handler)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        if (listener_ < 0) throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port was left at zero, so the kernel picks a free one and getsockname() reads it
        // back.
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // A throwing constructor gets no destructor call, so the socket is closed here.
            close(listener_);
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~HttpStub() {
        // The order matters: the flag ends the loop, and the descriptor is closed only after the
        // join, because serve() may still be polling it.
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }

    HttpStub(const HttpStub&) = delete;
    HttpStub& operator=(const HttpStub&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::vector<StubRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            // The 100 ms timeout bounds how long an idle thread takes to notice stopping_.
            if (poll(&waiting, 1, 100) <= 0) continue;
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) continue;
            // A client that goes silent for five seconds is dropped, so it can't hold up later
            // connections or the join.
            timeval limit{5, 0};
            setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            answer(client);
            close(client);
        }
    }

    void answer(int client) {
        std::string raw;
        char buffer[4096];
        while (raw.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            raw.append(buffer, static_cast<std::size_t>(n));
        }
        const StubRequest request = parse(raw.substr(0, raw.find("\r\n\r\n")));
        {
            // Recording comes before replying, so a client that has its answer finds its request
            // in requests(). The lock ends before the handler runs.
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        const StubReply reply = handler_(request);
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
        out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
        out += reply.body;
        for (std::size_t sent = 0; sent < out.size();) {
            // MSG_NOSIGNAL turns a closed connection into an error return instead of a SIGPIPE
            // that would end the test process.
            const ssize_t n = send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;  // the client gave up; that is its business
            sent += static_cast<std::size_t>(n);
        }
    }

    static StubRequest parse(const std::string& head) {
        StubRequest request;
        std::size_t line_end = head.find("\r\n");
        const std::string first = head.substr(0, line_end);
        const auto space1 = first.find(' ');
        const auto space2 = first.find(' ', space1 + 1);
        request.method = first.substr(0, space1);
        // For "GET /x?a=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // from 4.
        request.target = first.substr(space1 + 1, space2 - space1 - 1);
        while (line_end != std::string::npos) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            // On the last line line_end is npos, and substr() then takes everything that is left.
            const std::string line = head.substr(start, line_end - start);
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        return request;
    }

    Handler handler_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<StubRequest> requests_;
    std::thread thread_;
};

}  // namespace qfdl::test
