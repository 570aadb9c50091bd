#pragma once
// The IPv4-or-IPv6 address building the POSIX and Windows socket layers
// share. Internal to them: include after the system's socket headers
// (sockaddr_storage, getaddrinfo, getnameinfo, inet_ntop).

#include <cstring>
#include <string>

#include "platform/ipv4_address.h"
#include "platform/socket.h"

namespace qfdl::platform::detail {

// The system's code of an address family.
inline int family_code(AddressFamily family) { return family == AddressFamily::ipv6 ? AF_INET6 : AF_INET; }

// A socket address of either family, as the system's calls take it.
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t size = sizeof(sockaddr_storage);

    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
    int family() const { return storage.ss_family; }
};

// The first address the system gives for `host` in `family` (AF_INET,
// AF_INET6, or AF_UNSPEC for the system's preference) with `port`; empty
// `host` means any local address. A literal (an IPv6 one with its %zone)
// never reaches the resolver; a name does unless `numeric_only`, and then
// gives IPv6 only where the host has an IPv6 address of its own. Returns
// getaddrinfo's code (0 when `into` holds the address).
inline int resolve_address(const std::string& host, int port, int family, bool numeric_only, SocketAddress& into) {
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (host.empty() ? AI_PASSIVE : AI_NUMERICHOST);
    addrinfo* found = nullptr;
    const char* node = host.empty() ? nullptr : host.c_str();
    int rc = getaddrinfo(node, service.c_str(), &hints, &found);
    if (rc == EAI_NONAME && !host.empty() && !numeric_only) {
        hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
        rc = getaddrinfo(node, service.c_str(), &hints, &found);
    }
    if (rc != 0) return rc;
    if (found == nullptr || found->ai_addrlen > sizeof into.storage) {
        if (found != nullptr) freeaddrinfo(found);
        return EAI_FAIL;
    }
    into = SocketAddress{};
    std::memcpy(&into.storage, found->ai_addr, found->ai_addrlen);
    into.size = static_cast<socklen_t>(found->ai_addrlen);
    freeaddrinfo(found);
    return 0;
}

// The address a datagram goes to: a literal of `family`, never a name
// (dotted for AF_INET, as before IPv6 came; AF_INET6 with an optional
// %zone). `fail(what)` must throw.
template <class Fail>
SocketAddress literal_endpoint(int family, const std::string& address, int port, Fail fail) {
    SocketAddress where;
    if (family == AF_INET) {
        const sockaddr_in ipv4 = dotted_endpoint(address, port, fail);
        std::memcpy(&where.storage, &ipv4, sizeof ipv4);
        where.size = sizeof ipv4;
        return where;
    }
    if (port < 0 || port > 65535) fail("port out of range");
    if (address.empty() || resolve_address(address, port, AF_INET6, true, where) != 0) fail("not an IPv6 address");
    return where;
}

// The port of an address of either family.
inline int port_of(const SocketAddress& address) {
    if (address.family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in*>(address.get())->sin_port);
}

// The text of an address: dotted for IPv4 and for IPv4 that an IPv6 socket
// carries (::ffff:a.b.c.d), so that one host has one name whichever socket
// met it; the system's numeric form for IPv6, a link-local one with its
// %zone. Empty when the system cannot write it.
inline std::string address_text(const SocketAddress& address) {
    if (address.family() == AF_INET) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address.get());
        if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text) == nullptr) return {};
        return text;
    }
    if (address.family() != AF_INET6) return {};
    const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address.get());
    if (IN6_IS_ADDR_V4MAPPED(&ipv6->sin6_addr)) {
        in_addr embedded{};
        std::memcpy(&embedded, ipv6->sin6_addr.s6_addr + 12, sizeof embedded);
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &embedded, text, sizeof text) == nullptr) return {};
        return text;
    }
    char text[NI_MAXHOST] = {};
    if (getnameinfo(address.get(), address.size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return text;
}

}  // namespace qfdl::platform::detail
