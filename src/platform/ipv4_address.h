#pragma once
// The IPv4 address building the POSIX and Windows socket layers share.
// Internal to them: include after the system's socket headers (sockaddr_in,
// inet_pton, getaddrinfo, htons).

#include <cstdint>
#include <string>

namespace qfdl::platform::detail {

enum class AddressFailure { port_out_of_range, unresolved };

// The socket address of `host` (dotted, or a name resolved by the system,
// blocking; empty means any address) and `port`. On failure calls
// `fail(failure, resolver_code, host)`, which must throw.
template <class Fail>
sockaddr_in ipv4_socket_address(const std::string& host, int port, Fail fail) {
    if (port < 0 || port > 65535) fail(AddressFailure::port_out_of_range, 0, host);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (host.empty()) return address;
    // Dotted addresses skip the resolver.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1) return address;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) fail(AddressFailure::unresolved, rc, host);
    address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return address;
}

// A dotted IPv4 address, without the resolver. `fail(what)` must throw.
template <class Fail>
in_addr dotted_ipv4(const std::string& address, Fail fail) {
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) fail("not an IPv4 address");
    return parsed;
}

// The socket address of a dotted IPv4 address and a port, without the
// resolver. `fail(what)` must throw.
template <class Fail>
sockaddr_in dotted_endpoint(const std::string& address, int port, Fail fail) {
    if (port < 0 || port > 65535) fail("port out of range");
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<std::uint16_t>(port));
    where.sin_addr = dotted_ipv4(address, fail);
    return where;
}

// The dotted text of an address; empty when the system cannot write it.
inline std::string dotted_text(in_addr address) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
    return text;
}

}  // namespace qfdl::platform::detail
