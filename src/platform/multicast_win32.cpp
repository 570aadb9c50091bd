/*
 * Sets the multicast options of a UDP socket through Winsock, choosing the IPv4 or IPv6 form by
 * the family the socket reports. Failures leave as std::system_error in the system category, since
 * Winsock codes are Windows error codes rather than errno values.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/multicast.h"

#include <system_error>

namespace qfdl::platform {
namespace {

// The default argument is evaluated at the call, so the Winsock error is read right after the call
// that failed.
[[noreturn]] void throw_wsa(const char* what, int code = WSAGetLastError()) {
    throw std::system_error(code, std::system_category(), what);
}

SOCKET sock_of(const Socket& socket) { return static_cast<SOCKET>(socket.handle()); }

// Winsock takes option values as const char*, whatever their real type, hence the cast.
void set_dword(const Socket& socket, int level, int name, DWORD value, const char* what) {
    if (setsockopt(sock_of(socket), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
        throw_wsa(what);
    }
}

}  // namespace

void share_udp_port(const Socket& socket) {
    // Windows shares a UDP port among the sockets that all ask for it so.
    set_dword(socket, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt(SO_REUSEADDR)");
}

void join_multicast_group(const Socket& socket, const std::string& group) {
    if (address_family(socket) == AddressFamily::ipv6) {
        ipv6_mreq membership{};
        if (inet_pton(AF_INET6, group.c_str(), &membership.ipv6mr_multiaddr) != 1)
            throw_wsa("not an IPv6 group", WSAEINVAL);
        membership.ipv6mr_interface = 0;  // the interface the group's route names
        if (setsockopt(sock_of(socket), IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&membership),
                       sizeof membership) != 0)
            throw_wsa("setsockopt(IPV6_ADD_MEMBERSHIP)");
        return;
    }
    ip_mreq membership{};
    // Text that does not parse makes inet_pton return 0 and sets no error code, so WSAEINVAL is
    // given explicitly.
    if (inet_pton(AF_INET, group.c_str(), &membership.imr_multiaddr) != 1) throw_wsa("not an IPv4 group", WSAEINVAL);
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(sock_of(socket), IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&membership),
                   sizeof membership) != 0) {
        throw_wsa("setsockopt(IP_ADD_MEMBERSHIP)");
    }
}

void set_multicast_loop(const Socket& socket, bool on) {
    if (address_family(socket) == AddressFamily::ipv6) {
        set_dword(socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0, "setsockopt(IPV6_MULTICAST_LOOP)");
    } else {
        // Here the IPv4 option takes a DWORD like the IPv6 one, so both go through set_dword.
        set_dword(socket, IPPROTO_IP, IP_MULTICAST_LOOP, on ? 1 : 0, "setsockopt(IP_MULTICAST_LOOP)");
    }
}

}  // namespace qfdl::platform
