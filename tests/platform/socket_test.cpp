// IPv6 beside IPv4 over loopback only (::1 and 127.0.0.1): nothing here leaves the machine.
#include "platform/socket.h"
#include "platform/udp.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace qfdl::platform {
namespace {

// Whether this host can bind ::1 at all (IPv6 may be off in the kernel).
bool loopback_ipv6_works() {
    try {
        const Socket probe = open_tcp_socket(AddressFamily::ipv6);
        bind_socket(probe, "::1", 0);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

class SocketIpv6Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!loopback_ipv6_works()) GTEST_SKIP() << "no IPv6 on this host's loopback";
    }
};

// A listener on every address of both families, as the engine opens it.
Socket dual_stack_listener() {
    Socket listener = open_tcp_socket(AddressFamily::ipv6);
    set_ipv6_only(listener, false);
    bind_socket(listener, "", 0);
    listen_socket(listener, 4);
    return listener;
}

TEST_F(SocketIpv6Test, DualStackListenerNamesEachCallerInItsOwnFamily) {
    const Socket listener = dual_stack_listener();
    EXPECT_EQ(address_family(listener), AddressFamily::ipv6);
    const struct {
        const char* dialled;
        AddressFamily family;
        const char* seen;  // IPv4 arrives as ::ffff:127.0.0.1 and must read as before
    } cases[] = {{"127.0.0.1", AddressFamily::ipv4, "127.0.0.1"}, {"::1", AddressFamily::ipv6, "::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialled);
        ASSERT_EQ(connect_family(c.dialled), c.family);
        const Socket client = open_tcp_socket(c.family);
        start_connect(client, c.dialled, local_port(listener));
        const std::optional<Socket> accepted = accept_connection(listener);
        ASSERT_TRUE(accepted);
        EXPECT_EQ(peer_address(*accepted), c.seen);
        EXPECT_EQ(peer_address(client), c.seen);
        std::string_view hello = "hello";
        ASSERT_EQ(send_parts(client, std::span(&hello, 1)).count, hello.size());
        char got[8] = {};
        const IoResult received = receive(*accepted, got, sizeof got);
        ASSERT_EQ(received.status, IoResult::Status::done);
        EXPECT_EQ(std::string(got, received.count), "hello");
    }
}

TEST_F(SocketIpv6Test, AddressesPickTheirFamilyAndKeepTheirZone) {
    EXPECT_EQ(connect_family("fe80::1%1"), AddressFamily::ipv6);
    EXPECT_EQ(connect_family("10.1.2.3"), AddressFamily::ipv4);
    EXPECT_THROW(connect_family("no-such-host.invalid"), std::system_error);
    // A link-local peer is dialled on the interface its zone names (1: the
    // first interface, numbered as every system takes it); an IPv4
    // socket takes no IPv6 address.
    const Socket ipv6 = open_tcp_socket(AddressFamily::ipv6);
    set_nonblocking(ipv6);
    EXPECT_NO_THROW(start_connect(ipv6, "fe80::1%1", 9));
    const Socket ipv4 = open_tcp_socket();
    EXPECT_THROW(start_connect(ipv4, "::1", 9), std::system_error);
}

TEST_F(SocketIpv6Test, DatagramArrivesWithItsIpv6Sender) {
    const Socket receiver = open_udp_socket(AddressFamily::ipv6);
    bind_socket(receiver, "::1", 0);
    const Socket sender = open_udp_socket(AddressFamily::ipv6);
    bind_socket(sender, "::1", 0);
    send_datagram(sender, "::1", local_port(receiver), "hello");
    const auto got = receive_datagram(receiver, 1500, 5.0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "hello");
    EXPECT_EQ(got->address, "::1");
    EXPECT_EQ(got->port, local_port(sender));
    EXPECT_THROW(send_datagram(sender, "127.0.0.1", 9, "x"), std::system_error);
    EXPECT_THROW(send_datagram(sender, "not-an-address", 9, "x"), std::system_error);
}

}  // namespace
}  // namespace qfdl::platform
