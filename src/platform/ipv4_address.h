#pragma once
// The IPv4 address building the POSIX and Windows socket layers share.
// Internal to them: include after the system's socket headers (sockaddr_in,
// inet_pton, htons).

#include <cstdint>
#include <string>

namespace qfdl::platform::detail {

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
