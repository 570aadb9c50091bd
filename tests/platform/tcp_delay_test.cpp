/*
 * Pushes data both ways over a loopback connection so that the system has round trips to measure,
 * then checks that the reported values are positive, short and in order. Sockets without a
 * connection must give no value at all.
 */
#include "platform/socket.h"
#include "platform/tcp_delay.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qfdl::platform {
namespace {

// Sends `bytes` from `from` and reads them all at `to` (both blocking).
void pass(const Socket& from, const Socket& to, const std::string& bytes) {
    std::string_view part = bytes;
    // All bytes are sent before any is read, on one thread, so they must fit the socket buffers or
    // the blocking send would never return.
    while (!part.empty()) {
        const IoResult sent = send_parts(from, std::span(&part, 1));
        ASSERT_EQ(sent.status, IoResult::Status::done);
        part.remove_prefix(sent.count);
    }
    std::string into(bytes.size(), '\0');
    // TCP keeps no message borders, so one receive may bring just a part; got marks where the next
    // part goes.
    for (std::size_t got = 0; got < bytes.size();) {
        const IoResult received = receive(to, into.data() + got, into.size() - got);
        ASSERT_EQ(received.status, IoResult::Status::done);
        // A count of zero would repeat this loop for ever. The assertion leaves pass, not the
        // calling test.
        ASSERT_GT(received.count, 0u);
        got += received.count;
    }
}

TEST(TcpDelay, ALoopbackConnectionHasAShortRoundTrip) {
    const Socket listener = open_tcp_socket();
    bind_socket(listener, "127.0.0.1", 0);
    listen_socket(listener, 1);
    const Socket client = open_tcp_socket();
    start_connect(client, "127.0.0.1", local_port(listener));
    const std::optional<Socket> server = accept_connection(listener);
    ASSERT_TRUE(server);
    for (int i = 0; i < 20; ++i) {
        pass(client, *server, std::string(16384, 'x'));
        pass(*server, client, "ack");
    }

    const std::optional<TcpRoundTrip> round_trip = tcp_round_trip(client.handle());
#ifdef _WIN32
    // Windows before 10 version 1703 (and Wine) cannot tell.
    if (!round_trip) GTEST_SKIP() << "this system does not report round trips";
#endif
    ASSERT_TRUE(round_trip);
    EXPECT_GT(round_trip->smoothed, 0.0);
    EXPECT_LT(round_trip->smoothed, 0.2);
    EXPECT_GT(round_trip->minimum, 0.0);
    EXPECT_LE(round_trip->minimum, round_trip->smoothed);
}

TEST(TcpDelay, AnUnconnectedOrInvalidSocketHasNone) {
    const Socket unconnected = open_tcp_socket();
    EXPECT_FALSE(tcp_round_trip(unconnected.handle()));
    EXPECT_FALSE(tcp_round_trip(kInvalidSocket));
}

}  // namespace
}  // namespace qfdl::platform
