#pragma once
// UDP datagrams, IPv4 or IPv6, over the `Socket` owner of socket.h (bind it
// with bind_socket): send to a unicast address or a multicast group, receive
// one datagram with a time-out, the multicast TTL (hop limit) and, for IPv4,
// the outgoing interface, and the two IPv4 routing facts a LAN service needs:
// the default gateway and the local address the system would use towards an
// address. Failures that the caller must see are std::system_error carrying
// the system's error code.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace qfdl::platform {

// A new datagram socket of `family`, not inherited by started programs;
// throws (also where the host has no IPv6).
Socket open_udp_socket(AddressFamily family = AddressFamily::ipv4);

// Sends `data` as one datagram to `address` (a literal of the socket's
// family: dotted IPv4, or IPv6 with an optional %zone) and `port`. Throws
// on a bad address or when the system refuses; a datagram that the system
// cannot queue right now (would block) counts as lost, as UDP allows.
void send_datagram(const Socket& socket, const std::string& address, int port, std::string_view data);

struct Datagram {
    std::string data;     // cut to the receiver's limit
    std::string address;  // the sender, as peer_address writes it
    int port = 0;         // the sender's port
};

// Waits up to `timeout_seconds` (0 = only looks) for one datagram of at most
// `max_size` bytes (longer ones are cut). Nothing when none came in time,
// and nothing for an ICMP error that a previous send provoked. Throws when
// the wait or the receive fails otherwise. Works on blocking and
// non-blocking sockets alike.
std::optional<Datagram> receive_datagram(const Socket& socket, std::size_t max_size, double timeout_seconds);

// How many routers a multicast datagram may cross (1 = this link only); the
// hop limit on an IPv6 socket.
void set_multicast_ttl(const Socket& socket, int ttl);
// The local address (dotted) whose interface sends multicast datagrams.
void set_multicast_interface(const Socket& socket, const std::string& local_address);

// The IPv4 default gateway (dotted) of the route with the lowest metric, or
// nothing when there is no default route or the table cannot be read.
std::optional<std::string> default_gateway();

// The local address (dotted) the system would send from towards `address`,
// or nothing when there is no route. Sends no packet.
std::optional<std::string> local_address_towards(const std::string& address);

}  // namespace qfdl::platform
