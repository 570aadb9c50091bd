/*
 * Sets the multicast options of a UDP socket through setsockopt, choosing the IPv4 or IPv6 form by
 * the family the socket reports. A refusal by the system leaves as a std::system_error with errno,
 * a group text that does not parse as one with EINVAL.
 */
#include "platform/multicast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

namespace qfdl::platform {
namespace {

// The default argument is evaluated at the call, so errno is read there, right after the failed
// system call.
[[noreturn]] void throw_errno(const char* what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

int fd_of(const Socket& socket) { return static_cast<int>(socket.handle()); }

void set_flag(const Socket& socket, int level, int name, int value, const char* what) {
    if (setsockopt(fd_of(socket), level, name, &value, sizeof value) != 0) throw_errno(what);
}

}  // namespace

void share_udp_port(const Socket& socket) {
    // Other clients of the field share the port with one or the other.
    set_flag(socket, SOL_SOCKET, SO_REUSEADDR, 1, "setsockopt(SO_REUSEADDR)");
#ifdef SO_REUSEPORT
    set_flag(socket, SOL_SOCKET, SO_REUSEPORT, 1, "setsockopt(SO_REUSEPORT)");
#endif
}

void join_multicast_group(const Socket& socket, const std::string& group) {
    if (address_family(socket) == AddressFamily::ipv6) {
        ipv6_mreq membership{};
        // inet_pton returns 0 for malformed text without setting errno, hence the explicit EINVAL.
        if (inet_pton(AF_INET6, group.c_str(), &membership.ipv6mr_multiaddr) != 1) {
            throw_errno("not an IPv6 group", EINVAL);
        }
        membership.ipv6mr_interface = 0;  // the interface the group's route names
        if (setsockopt(fd_of(socket), IPPROTO_IPV6, IPV6_JOIN_GROUP, &membership, sizeof membership) != 0) {
            throw_errno("setsockopt(IPV6_JOIN_GROUP)");
        }
        return;
    }
    ip_mreq membership{};
    if (inet_pton(AF_INET, group.c_str(), &membership.imr_multiaddr) != 1) throw_errno("not an IPv4 group", EINVAL);
    // INADDR_ANY leaves the interface to the system, as index 0 does for IPv6.
    membership.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd_of(socket), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
        throw_errno("setsockopt(IP_ADD_MEMBERSHIP)");
    }
}

void set_multicast_loop(const Socket& socket, bool on) {
    if (address_family(socket) == AddressFamily::ipv6) {
        set_flag(socket, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, on ? 1 : 0, "setsockopt(IPV6_MULTICAST_LOOP)");
        return;
    }
    // The IPv4 option traditionally takes a single byte where the IPv6 one takes an int, so
    // set_flag does not serve here.
    const unsigned char value = on ? 1 : 0;
    if (setsockopt(fd_of(socket), IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof value) != 0) {
        throw_errno("setsockopt(IP_MULTICAST_LOOP)");
    }
}

}  // namespace qfdl::platform
