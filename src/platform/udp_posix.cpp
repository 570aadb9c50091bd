/*
 * Sends and receives single datagrams with sendto, poll and recvfrom, and reads the routing facts
 * from Linux's /proc table and from a connected probe socket. Text addresses pass through the
 * shared detail helpers, with invalid_argument handed over to turn a bad literal into an EINVAL
 * exception. System failures become std::system_error through throw_errno, while outcomes normal
 * for UDP, such as a full queue or a time-out, end quietly. Nothing is kept between calls except
 * what the socket itself holds.
 */
#include "platform/udp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/ip_address.h"

namespace qfdl::platform {
namespace {

// The default argument reads errno at the point of the call, so no other call that could change
// errno may come between the failure and this one.
[[noreturn]] void throw_errno(const char* what, int error = errno) {
    throw std::system_error(error, std::generic_category(), what);
}

int fd_of(const Socket& socket) { return static_cast<int>(socket.handle()); }

// A malformed address or port is the caller's error, as the system would report it.
void invalid_argument(const char* what) { throw_errno(what, EINVAL); }

in_addr dotted_address(const std::string& address) { return detail::dotted_ipv4(address, invalid_argument); }

sockaddr_in endpoint(const std::string& address, int port) {
    return detail::dotted_endpoint(address, port, invalid_argument);
}

// Where a datagram of `socket` goes: a literal of the socket's own family.
detail::SocketAddress destination(const Socket& socket, const std::string& address, int port) {
    return detail::literal_endpoint(detail::family_code(address_family(socket)), address, port, invalid_argument);
}

std::string dotted(in_addr address) { return detail::dotted_text(address); }

// Errors that a datagram socket reports for an earlier send's ICMP answer.
bool is_icmp_echo(int error) { return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH; }

}  // namespace

Socket open_udp_socket(AddressFamily family) {
    // SOCK_CLOEXEC sets the flag as the socket is created, leaving no moment in which another
    // thread's fork and exec could inherit it.
    const int fd = ::socket(detail::family_code(family), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("socket(UDP)");
    return Socket(fd);
}

void send_datagram(const Socket& socket, const std::string& address, int port, std::string_view data) {
    const detail::SocketAddress where = destination(socket, address, port);
    const ssize_t sent = ::sendto(fd_of(socket), data.data(), data.size(), MSG_NOSIGNAL, where.get(), where.size);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw_errno("sendto");
}

std::optional<Datagram> receive_datagram(const Socket& socket, std::size_t max_size, double timeout_seconds) {
    // Rounds up so that a short wait does not become a mere look: 0.0004 s is 0.4 ms and waits 1
    // ms. Negative times count as 0, and long ones stop at INT_MAX because converting a larger
    // double to int is undefined.
    const double millis = std::ceil(std::max(timeout_seconds, 0.0) * 1000.0);
    const int timeout = millis >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(millis);
    pollfd watched{fd_of(socket), POLLIN, 0};
    const int ready = ::poll(&watched, 1, timeout);
    if (ready < 0) {
        // A signal ends the wait early, and the caller sees the same empty result as after a
        // time-out.
        if (errno == EINTR) return std::nullopt;
        throw_errno("poll");
    }
    if (ready == 0) return std::nullopt;
    // Holds at least one byte so that data() points at real storage even for max_size 0; recvfrom
    // is still given the caller's limit.
    std::vector<char> buffer(max_size == 0 ? 1 : max_size);
    detail::SocketAddress from;
    // MSG_DONTWAIT matters on a blocking socket: the datagram that poll announced may be gone by
    // now, for example dropped for a bad checksum, and a plain receive would then wait past the
    // time-out.
    const ssize_t got = ::recvfrom(fd_of(socket), buffer.data(), max_size, MSG_DONTWAIT, from.get(), &from.size);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || is_icmp_echo(errno)) return std::nullopt;
        throw_errno("recvfrom");
    }
    Datagram datagram;
    datagram.data.assign(buffer.data(), static_cast<std::size_t>(got));
    if (from.family() == AF_INET || from.family() == AF_INET6) {
        datagram.address = detail::address_text(from);
        datagram.port = detail::port_of(from);
    }
    return datagram;
}

void set_multicast_ttl(const Socket& socket, int ttl) {
    if (address_family(socket) == AddressFamily::ipv6) {
        // The IPv6 option takes an int, while the IPv4 one below is given a single byte. Both are
        // clamped first, so 300 becomes 255 instead of wrapping to 44 in the byte.
        const int hops = std::clamp(ttl, 0, 255);
        if (setsockopt(fd_of(socket), IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) < 0)
            throw_errno("setsockopt(IPV6_MULTICAST_HOPS)");
        return;
    }
    const unsigned char value = static_cast<unsigned char>(std::clamp(ttl, 0, 255));
    if (setsockopt(fd_of(socket), IPPROTO_IP, IP_MULTICAST_TTL, &value, sizeof value) < 0)
        throw_errno("setsockopt(IP_MULTICAST_TTL)");
}

void set_multicast_interface(const Socket& socket, const std::string& local_address) {
    const in_addr local = dotted_address(local_address);
    if (setsockopt(fd_of(socket), IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) < 0)
        throw_errno("setsockopt(IP_MULTICAST_IF)");
}

// /proc/net/route lists addresses as hexadecimal numbers in the kernel's
// byte order: the default route has destination and mask 0 and the
// gateway flag.
std::optional<std::string> default_gateway() {
    constexpr unsigned kRouteUp = 0x1, kRouteGateway = 0x2;
    std::ifstream table("/proc/net/route");
    std::string line;
    if (!std::getline(table, line)) return std::nullopt;  // the heading
    std::optional<std::string> best;
    unsigned long best_metric = ULONG_MAX;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name;
        unsigned long destination = 0, gateway = 0, flags = 0, refs = 0, use = 0, metric = 0, mask = 0;
        // std::hex and std::dec stay in force until changed, so the switches must follow the
        // table's columns: addresses, flags and mask are hexadecimal, the three counters between
        // them decimal.
        fields >> name >> std::hex >> destination >> gateway >> flags >> std::dec >> refs >> use >> metric >>
            std::hex >> mask;
        if (!fields || destination != 0 || mask != 0 || gateway == 0) continue;
        // Both flags must be set. On equal metrics the earlier row stays, because only a strictly
        // lower metric replaces it.
        if ((flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway) || metric >= best_metric) continue;
        in_addr address{};
        // The parsed number goes in without htonl as it is already in memory order: on a
        // little-endian machine 0102A8C0 is stored as C0 A8 02 01, which is 192.168.2.1.
        address.s_addr = static_cast<in_addr_t>(gateway);
        best = dotted(address);
        best_metric = metric;
    }
    return best;
}

std::optional<std::string> local_address_towards(const std::string& address) {
    const Socket probe = open_udp_socket();
    // A datagram socket's connect only picks the route; nothing is sent.
    const sockaddr_in where = endpoint(address, 9);
    // Connecting makes the system choose a source address, which getsockname then reads back. A
    // refused connect gives nothing, whereas a failure to open the probe socket throws.
    if (::connect(fd_of(probe), reinterpret_cast<const sockaddr*>(&where), sizeof where) < 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (getsockname(fd_of(probe), reinterpret_cast<sockaddr*>(&local), &size) < 0) return std::nullopt;
    if (local.sin_addr.s_addr == htonl(INADDR_ANY)) return std::nullopt;
    return dotted(local.sin_addr);
}

}  // namespace qfdl::platform
