/*
 * Runs the socket layer and its Poller against real loopback connections, with both ends in one
 * thread. A listener takes a free port, a client starts a nonblocking connect to it, and the
 * poller tells when the connection can be accepted, written or read. Waits are bounded, so a lost
 * event fails a test instead of hanging it. The last test covers names and ports that must be
 * refused.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "platform/http.h"

namespace qfdl {
namespace {

using platform::Poller;
using platform::Socket;

Socket Listener() {
    Socket listener = platform::open_tcp_socket();
    // Port 0 lets the system choose a free port; callers read it back with local_port.
    platform::bind_socket(listener, "127.0.0.1", 0);
    platform::listen_socket(listener, 256);
    platform::set_nonblocking(listener);
    return listener;
}

Socket Dial(int port) {
    Socket client = platform::open_tcp_socket();
    // Must come before the connect, which then returns without waiting. The outcome shows later in
    // the poller as writable or as an error.
    platform::set_nonblocking(client);
    platform::start_connect(client, "127.0.0.1", port);
    return client;
}

// Waits (bounded) until `poller` reports something for `handle`; its bits.
unsigned WaitFor(Poller& poller, platform::SocketHandle handle, double seconds = 10) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Short slices let the deadline be checked again even when nothing happens. Events for
        // other handles are dropped, and a timeout returns 0, which fails a caller's bit test.
        for (const auto& event : poller.wait(0.2))
            if (event.handle == handle) return event.bits;
    }
    return 0;
}

Socket Accept(Poller& poller, const Socket& listener) {
    // A listener turns readable when a connection is waiting. It is unwatched again below so that
    // the next call can watch it afresh.
    poller.watch(listener.handle(), platform::kReadable);
    EXPECT_TRUE(WaitFor(poller, listener.handle()) & platform::kReadable);
    poller.unwatch(listener.handle());
    auto accepted = platform::accept_connection(listener);
    EXPECT_TRUE(accepted.has_value());
    return accepted ? std::move(*accepted) : Socket();
}

TEST(SocketWin32, BytesOfAnyValueCrossLoopbackAndCloseEndsTheStream) {
    Poller poller;
    Socket listener = Listener();
    Socket client = Dial(platform::local_port(listener));
    Socket server = Accept(poller, listener);
    poller.watch(client.handle(), platform::kWritable);
    ASSERT_TRUE(WaitFor(poller, client.handle()) & platform::kWritable);
    EXPECT_EQ(platform::peer_address(server), "127.0.0.1");

    std::string garbage;
    // 256 * 64 is 16384 bytes. As 7 is odd, each run of 256 steps yields every byte value once,
    // zero included.
    for (int i = 0; i < 256 * 64; ++i) garbage += static_cast<char>(i * 7 + 3);
    // Sizes 5, 0 and 16379: the empty part in the middle must not end the send early.
    const std::string_view parts[] = {std::string_view(garbage).substr(0, 5), "", std::string_view(garbage).substr(5)};
    // A loopback socket takes 16 KiB at once.
    const auto sent = platform::send_parts(client, parts);
    ASSERT_EQ(sent.status, platform::IoResult::Status::done);
    ASSERT_EQ(sent.count, garbage.size());

    poller.unwatch(client.handle());
    poller.watch(server.handle(), platform::kReadable);
    std::string received;
    char buffer[4096];
    // TCP keeps no message boundaries, so the data may arrive in pieces of any size. A timeout
    // ends the loop and the comparison below fails.
    while (received.size() < garbage.size() && (WaitFor(poller, server.handle()) & platform::kReadable)) {
        const auto result = platform::receive(server, buffer, sizeof buffer);
        ASSERT_EQ(result.status, platform::IoResult::Status::done);
        received.append(buffer, result.count);
    }
    EXPECT_EQ(received, garbage);

    client.close();
    // A closed peer makes the socket readable, and a read that is done with 0 bytes marks the end
    // of the stream.
    ASSERT_TRUE(WaitFor(poller, server.handle()) & platform::kReadable);
    const auto end = platform::receive(server, buffer, sizeof buffer);
    EXPECT_EQ(end.status, platform::IoResult::Status::done);
    EXPECT_EQ(end.count, 0u);
}

TEST(SocketWin32, RefusedConnectIsReportedAsAnErrorAtOnce) {
    int port = 0;
    {
        // Closes at the end of this block, which leaves a port number where nothing listens.
        Socket taken = Listener();
        port = platform::local_port(taken);
    }
    Poller poller;
    Socket client = Dial(port);
    poller.watch(client.handle(), platform::kWritable);
    const unsigned bits = WaitFor(poller, client.handle());
    EXPECT_TRUE(bits & platform::kError) << bits;
    EXPECT_FALSE(bits & platform::kWritable) << bits;
}

// Winsock's select takes 64 sockets by default. Here 150 are watched together, and only the last
// one gets data.
TEST(SocketWin32, WatchesFarMoreThanSixtyFourSockets) {
    Poller poller;
    Socket listener = Listener();
    std::vector<Socket> clients;
    std::vector<Socket> servers;
    for (int i = 0; i < 150; ++i) {
        clients.push_back(Dial(platform::local_port(listener)));
        servers.push_back(Accept(poller, listener));
    }
    for (const Socket& server : servers) poller.watch(server.handle(), platform::kReadable);
    const std::string_view one[] = {"x"};
    ASSERT_EQ(platform::send_parts(clients.back(), one).status, platform::IoResult::Status::done);
    EXPECT_TRUE(WaitFor(poller, servers.back().handle()) & platform::kReadable);
}

TEST(SocketWin32, UnknownHostsFailToResolve) {
    EXPECT_EQ(http::resolve_ipv4("127.0.0.1"), "127.0.0.1");
    // The .invalid domain is reserved and does not resolve.
    EXPECT_THROW(http::resolve_ipv4("no-such-host.invalid"), http::TransportError);
    Socket socket = platform::open_tcp_socket();
    EXPECT_THROW(platform::start_connect(socket, "no-such-host.invalid", 80), std::system_error);
    // Port numbers end at 65535.
    EXPECT_THROW(platform::bind_socket(socket, "127.0.0.1", 70000), std::system_error);
}

}  // namespace
}  // namespace qfdl
