// Datagrams over loopback only: nothing here leaves the machine.
#include "platform/udp.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace qfdl::platform {
namespace {

Socket bound_loopback_socket() {
    Socket socket = open_udp_socket();
    // Port 0 lets the system choose a free port, so tests running side by side do not collide;
    // local_port tells which one it was.
    bind_socket(socket, "127.0.0.1", 0);
    return socket;
}

TEST(Udp, DatagramArrivesWithItsSender) {
    const Socket receiver = bound_loopback_socket();
    const Socket sender = bound_loopback_socket();
    send_datagram(sender, "127.0.0.1", local_port(receiver), "hello");
    const auto got = receive_datagram(receiver, 1500, 5.0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, "hello");
    EXPECT_EQ(got->address, "127.0.0.1");
    EXPECT_EQ(got->port, local_port(sender));
}

TEST(Udp, LongDatagramIsCutToTheLimit) {
    const Socket receiver = bound_loopback_socket();
    const Socket sender = bound_loopback_socket();
    send_datagram(sender, "127.0.0.1", local_port(receiver), std::string(100, 'x'));
    // Of the 100 bytes sent, the first 10 come back and the call still succeeds: the limit cuts,
    // it does not refuse.
    const auto got = receive_datagram(receiver, 10, 5.0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, std::string(10, 'x'));
}

TEST(Udp, NothingArrivesWithinTheTimeout) {
    const Socket receiver = bound_loopback_socket();
    // With a timeout of zero the call must return empty at once instead of blocking or throwing.
    EXPECT_FALSE(receive_datagram(receiver, 1500, 0.0).has_value());
}

TEST(Udp, IcmpAnswerToAnEarlierSendIsNotADatagram) {
    const Socket sender = bound_loopback_socket();
    int closed_port = 0;
    {
        // Binding and then closing a socket yields a port number that was free a moment ago, so
        // most likely nobody listens on it.
        const Socket gone = bound_loopback_socket();
        closed_port = local_port(gone);
    }
    send_datagram(sender, "127.0.0.1", closed_port, "anyone?");
    // The system may report the unreachable port as an error on the sender's next receive; that
    // must read as no datagram, not as an exception.
    EXPECT_FALSE(receive_datagram(sender, 1500, 0.2).has_value());
}

TEST(Udp, BadAddressIsRefused) {
    const Socket sender = open_udp_socket();
    EXPECT_THROW(send_datagram(sender, "not-an-address", 9, "x"), std::system_error);
    // Ports end at 65535. Cut to 16 bits, 70000 would quietly become 4464.
    EXPECT_THROW(send_datagram(sender, "127.0.0.1", 70000, "x"), std::system_error);
    EXPECT_THROW(set_multicast_interface(sender, "300.1.1.1"), std::system_error);
}

TEST(Udp, MulticastSettingsAreAccepted) {
    const Socket sender = open_udp_socket();
    EXPECT_NO_THROW(set_multicast_ttl(sender, 2));
    EXPECT_NO_THROW(set_multicast_interface(sender, "127.0.0.1"));
}

TEST(Udp, LoopbackIsReachedFromLoopback) {
    EXPECT_EQ(local_address_towards("127.0.0.1"), std::optional<std::string>("127.0.0.1"));
}

}  // namespace
}  // namespace qfdl::platform
