/*
 * Does the datagram work over Winsock and reads the IPv4 gateway from the IP Helper routing table.
 * open_udp_socket starts Winsock and turns off reset reports; sends and receives then work on the
 * socket it returns, with select providing the time-out. Error codes come from WSAGetLastError and
 * are thrown as std::system_error in the system category, except for those that mean a lost
 * datagram or nothing to receive. An over-long datagram, which Winsock reports as an error, is
 * delivered cut.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>

#include "platform/udp.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

#include "platform/ip_address.h"
#include "platform/win32_text.h"

namespace qfdl::platform {
namespace {

// The default argument fetches the code at the point of the call. Callers that have already
// examined the error pass it in, so that it is not fetched a second time.
[[noreturn]] void throw_wsa(const char* what, int code = WSAGetLastError()) {
    throw std::system_error(code, std::system_category(), what);
}

SOCKET sock_of(const Socket& socket) { return static_cast<SOCKET>(socket.handle()); }

// A malformed address or port is the caller's error, as the system would report it.
void invalid_argument(const char* what) { throw_wsa(what, WSAEINVAL); }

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
bool is_icmp_echo(int error) {
    return error == WSAECONNRESET || error == WSAENETRESET || error == WSAEHOSTUNREACH || error == WSAENETUNREACH;
}

}  // namespace

Socket open_udp_socket(AddressFamily family) {
    // Winsock must be running before any socket is created. The start-up call returns its error
    // directly, so the code is passed on instead of being read from WSAGetLastError.
    if (const int code = start_winsock(); code != 0) throw_wsa("WSAStartup", code);
    const SOCKET handle =
        WSASocketW(detail::family_code(family), SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (handle == INVALID_SOCKET) throw_wsa("socket(UDP)");
    // The owner takes the handle before any further step, so the socket has one holder from here
    // on.
    Socket socket(static_cast<SocketHandle>(handle));
    // Without this, an ICMP "port unreachable" for one send fails the next
    // receive on the socket; the error is useless to a datagram service.
    BOOL report = FALSE;
    DWORD returned = 0;
    // The result is ignored on purpose: if the option is refused the socket still works, and
    // receive_datagram treats WSAECONNRESET as no datagram.
    WSAIoctl(handle, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    return socket;
}

void send_datagram(const Socket& socket, const std::string& address, int port, std::string_view data) {
    const detail::SocketAddress where = destination(socket, address, port);
    // sendto takes an int length, and an unchecked cast of a huge size could turn negative. A
    // length of INT_MAX is far beyond what a UDP datagram can hold, so the system refuses it and
    // the caller gets an exception.
    const int length = data.size() > INT_MAX ? INT_MAX : static_cast<int>(data.size());
    if (::sendto(sock_of(socket), data.data(), length, 0, where.get(), where.size) == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK) throw_wsa("sendto", error);
    }
}

std::optional<Datagram> receive_datagram(const Socket& socket, std::size_t max_size, double timeout_seconds) {
    // Rounded up to whole microseconds and then split for timeval: 2.5 s gives 2500000, which is 2
    // s and 500000 us. The cap of 1e15 keeps the conversion to long long in range and amounts to
    // 1000000000 s, which fits the 32-bit long of Windows.
    const double micros = std::ceil(std::max(timeout_seconds, 0.0) * 1e6);
    const long long total = micros >= 1e15 ? 1000000000000000LL : static_cast<long long>(micros);
    timeval timeout{static_cast<long>(std::min<long long>(total / 1000000, LONG_MAX)),
                    static_cast<long>(total % 1000000)};
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(sock_of(socket), &readable);
    // Winsock ignores the first argument, so 0 is fine here. A zero timeout makes select return at
    // once, which gives the look without waiting.
    const int ready = ::select(0, &readable, nullptr, nullptr, &timeout);
    if (ready == SOCKET_ERROR) throw_wsa("select");
    if (ready == 0) return std::nullopt;
    const int limit = max_size > INT_MAX ? INT_MAX : static_cast<int>(max_size);
    // At least one byte, so that data() points at real storage when the limit is 0.
    std::vector<char> buffer(limit == 0 ? 1 : static_cast<std::size_t>(limit));
    detail::SocketAddress from;
    const int got = ::recvfrom(sock_of(socket), buffer.data(), limit, 0, from.get(), &from.size);
    Datagram datagram;
    if (got == SOCKET_ERROR) {
        const int error = WSAGetLastError();
        // The call returned SOCKET_ERROR and not a length, so the size of the cut data is taken
        // from the limit. The sender's address is still filled in below.
        if (error == WSAEMSGSIZE) {
            // Windows fails an over-long datagram but still fills the buffer.
            datagram.data.assign(buffer.data(), static_cast<std::size_t>(limit));
        } else if (error == WSAEWOULDBLOCK || error == WSAEINTR || is_icmp_echo(error)) {
            return std::nullopt;
        } else {
            throw_wsa("recvfrom", error);
        }
    } else {
        datagram.data.assign(buffer.data(), static_cast<std::size_t>(got));
    }
    if (from.family() == AF_INET || from.family() == AF_INET6) {
        datagram.address = detail::address_text(from);
        datagram.port = detail::port_of(from);
    }
    return datagram;
}

void set_multicast_ttl(const Socket& socket, int ttl) {
    // Winsock takes a DWORD for both options, so one clamped value serves either family and only
    // the level and option name differ. A ttl of -1 becomes 0, and 300 becomes 255.
    const DWORD value = static_cast<DWORD>(std::clamp(ttl, 0, 255));
    const bool ipv6 = address_family(socket) == AddressFamily::ipv6;
    if (setsockopt(sock_of(socket), ipv6 ? IPPROTO_IPV6 : IPPROTO_IP, ipv6 ? IPV6_MULTICAST_HOPS : IP_MULTICAST_TTL,
                   reinterpret_cast<const char*>(&value), sizeof value) != 0)
        throw_wsa(ipv6 ? "setsockopt(IPV6_MULTICAST_HOPS)" : "setsockopt(IP_MULTICAST_TTL)");
}

void set_multicast_interface(const Socket& socket, const std::string& local_address) {
    const in_addr local = dotted_address(local_address);
    if (setsockopt(sock_of(socket), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&local), sizeof local) !=
        0)
        throw_wsa("setsockopt(IP_MULTICAST_IF)");
}

std::optional<std::string> default_gateway() {
    ULONG size = 0;
    // The first call passes no buffer and only asks for the size, so "insufficient buffer" is the
    // expected answer; anything else means there is no table to read.
    if (GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::vector<unsigned char> storage(size);
    auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(storage.data());
    // If the table outgrows the buffer between the two calls, this one fails and the result is no
    // gateway.
    if (GetIpForwardTable(table, &size, FALSE) != NO_ERROR) return std::nullopt;
    std::optional<std::string> best;
    DWORD best_metric = MAXDWORD;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_IPFORWARDROW& row = table->table[i];
        if (row.dwForwardDest != 0 || row.dwForwardMask != 0 || row.dwForwardNextHop == 0) continue;
        // Only a strictly lower metric replaces the best so far: with metrics 25, 10 and 10 the
        // second row wins.
        if (row.dwForwardMetric1 >= best_metric) continue;
        in_addr address{};
        // The next hop is already in network byte order, as s_addr expects, so it is copied
        // unconverted.
        address.s_addr = row.dwForwardNextHop;
        best = dotted(address);
        best_metric = row.dwForwardMetric1;
    }
    return best;
}

std::optional<std::string> local_address_towards(const std::string& address) {
    const Socket probe = open_udp_socket();
    // A datagram socket's connect only picks the route; nothing is sent.
    const sockaddr_in where = endpoint(address, 9);
    // The connect fixes the source address that getsockname reads back below. Its failure gives an
    // empty result, while a failure to open the probe socket throws.
    if (::connect(sock_of(probe), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) return std::nullopt;
    sockaddr_in local{};
    int size = sizeof local;
    if (getsockname(sock_of(probe), reinterpret_cast<sockaddr*>(&local), &size) != 0) return std::nullopt;
    if (local.sin_addr.s_addr == htonl(INADDR_ANY)) return std::nullopt;
    return dotted(local.sin_addr);
}

}  // namespace qfdl::platform
