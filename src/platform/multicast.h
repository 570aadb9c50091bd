#pragma once
// IPv4 and IPv6 multicast membership for a UDP socket of udp.h, so that a
// LAN service (local peer discovery) hears a group on a port that several
// programs of this host share. Failures throw std::system_error with the
// system's code.

#include "platform/socket.h"

#include <string>

namespace qfdl::platform {

// Lets other programs of this host bind the same UDP port, each hearing the
// group's datagrams. Call before bind_socket.
void share_udp_port(const Socket& socket);
// Joins `group` (dotted IPv4, or IPv6 on an IPv6 socket) on the interface
// the system routes the group to: the one our own datagrams to the group
// leave by, so we hear the link we announce on. Throws where the host has
// no multicast-capable route (no LAN, no IPv6).
void join_multicast_group(const Socket& socket, const std::string& group);
// Whether our multicast datagrams also reach this host's own sockets, so that
// players on one host hear each other (for the socket's family).
void set_multicast_loop(const Socket& socket, bool on);

}  // namespace qfdl::platform
