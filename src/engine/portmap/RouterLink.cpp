/*
 * Carries datagrams over one long-lived UDP socket and runs each HTTP exchange on a TCP socket of
 * its own. The TCP side is non-blocking and driven by a poller: connect, write the request, then
 * gather the answer until it is whole. System errors in sending, receiving, probing and exchanging
 * become plain return values, so a router that fails looks like one that stayed silent.
 */
#include "engine/portmap/RouterLink.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/socket.h"

namespace qfdl::portmap {
namespace {

constexpr double kPollSlice = 0.1;  // how often a waiting exchange looks at `cancelled`

// One UDP socket serves both send() and receive(), so answers come back to the port the questions
// left from.
class SystemRouterLink final : public RouterLink {
public:
    SystemRouterLink() : socket_(platform::open_udp_socket()) {
        // Port 0 lets the system pick a free port.
        platform::bind_socket(socket_, "", 0);
        platform::set_multicast_ttl(socket_, 2);
    }

    std::optional<std::string> default_gateway() override { return platform::default_gateway(); }

    std::optional<std::string> local_address_towards(const std::string& address) override {
        try {
            return platform::local_address_towards(address);
        } catch (const std::system_error&) {
            return std::nullopt;
        }
    }

    bool send(const std::string& address, int port, std::string_view data, const std::string& local_address) override {
        try {
            // Set before each datagram because the socket is shared, and the local address may
            // differ from the last call. A failure here also returns false, with nothing sent.
            platform::set_multicast_interface(socket_, local_address);
            platform::send_datagram(socket_, address, port, data);
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

    std::optional<platform::Datagram> receive(double timeout) override {
        try {
            return platform::receive_datagram(socket_, 2048, timeout);
        } catch (const std::system_error&) {
            return std::nullopt;
        }
    }

    bool port_in_use(int port) override {
        try {
            const platform::Socket probe = platform::open_tcp_socket();
            // Lets the probe bind beside closed connections, but not beside a listener.
            platform::set_reuse_address(probe);
            platform::bind_socket(probe, "", port);
            return false;
        } catch (const std::system_error&) {
            // Any failure counts as in use, even when the probe socket could not be opened.
            return true;
        }
    }

    std::optional<std::string> http(const std::string& host, int port, std::string_view request, std::size_t max_bytes,
                                    double timeout, const std::function<bool(std::string_view)>& complete,
                                    const std::function<bool()>& cancelled) override {
        try {
            return exchange(host, port, request, max_bytes, timeout, complete, cancelled);
        } catch (const std::system_error&) {
            return std::nullopt;
        }
    }

private:
    using Clock = std::chrono::steady_clock;

    static std::optional<std::string> exchange(const std::string& host, int port, std::string_view request,
                                               std::size_t max_bytes, double timeout,
                                               const std::function<bool(std::string_view)>& complete,
                                               const std::function<bool()>& cancelled) {
        // One deadline covers connecting, sending and receiving together, so a slow router cannot
        // stretch the exchange by trickling bytes.
        const auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
        platform::Socket socket = platform::open_tcp_socket();
        platform::set_nonblocking(socket);
        platform::start_connect(socket, host, port);
        platform::Poller poller;
        std::string answer;
        std::string_view unsent = request;
        char buffer[4096];
        while (true) {
            if (cancelled()) return std::nullopt;
            const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            // Asked anew each round: writable while part of the request is left, which also
            // signals the finished connect, then readable.
            poller.watch(socket.handle(), unsent.empty() ? platform::kReadable : platform::kWritable);
            // With 2 s left this waits at most 0.1 s, with 0.03 s left only 0.03 s, so neither
            // `cancelled` nor the deadline is noticed late.
            const auto events = poller.wait(std::min(left, kPollSlice));
            if (events.empty()) continue;
            if (!unsent.empty()) {
                if (events.front().bits & (platform::kError | platform::kHangup)) return std::nullopt;
                const std::string_view part[] = {unsent};
                const auto sent = platform::send_parts(socket, part);
                if (sent.status == platform::IoResult::Status::failed) return std::nullopt;
                // A partial send drops just the bytes taken; when the socket would block, `unsent`
                // stays whole and the loop waits again.
                if (sent.status == platform::IoResult::Status::done) unsent.remove_prefix(sent.count);
                continue;
            }
            const auto got = platform::receive(socket, buffer, sizeof buffer);
            if (got.status == platform::IoResult::Status::failed) return std::nullopt;
            if (got.status == platform::IoResult::Status::would_block) continue;
            // The peer closed: whatever arrived is returned, possibly empty or cut short, without
            // `complete` having agreed.
            if (got.count == 0) return answer;
            // Checked before appending: with a limit of 10000 and 8192 held, 1808 more bytes pass
            // and 1809 end the exchange.
            if (answer.size() + got.count > max_bytes) return std::nullopt;
            answer.append(buffer, got.count);
            if (complete(answer)) return answer;
        }
    }

    platform::Socket socket_;
};

}  // namespace

std::unique_ptr<RouterLink> make_system_router_link() { return std::make_unique<SystemRouterLink>(); }

}  // namespace qfdl::portmap
