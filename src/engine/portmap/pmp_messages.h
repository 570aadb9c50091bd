#pragma once
// NAT-PMP (RFC 6886) and PCP (RFC 6887) messages for one TCP port mapping, as
// pure functions. Both speak to the default gateway's port 5351; the answer
// parsers take untrusted datagrams and answer nothing for malformed ones or
// answers to another request.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qfdl::portmap {

inline constexpr int kPmpPort = 5351;

// A dotted IPv4 address (four decimal octets, nothing else) as a number in
// host order; nothing when `dotted` is not one.
std::optional<std::uint32_t> ipv4_value(const std::string& dotted);

// The answer to a mapping request of either protocol.
struct PmpAnswer {
    int result = 0;                    // 0 = success; otherwise the protocol's code
    bool unsupported_version = false;  // the server speaks an older protocol
    int internal_port = 0;
    int external_port = 0;         // what the router assigned
    std::uint32_t lifetime = 0;    // seconds the mapping lasts
    std::string external_address;  // PCP names it; NAT-PMP asks separately
};

// NAT-PMP: map TCP `internal_port`, asking for `external_port`, for
// `lifetime` seconds (0 = delete).
std::string natpmp_map_request(int internal_port, int external_port, std::uint32_t lifetime);
std::optional<PmpAnswer> parse_natpmp_map_answer(std::string_view datagram);
// NAT-PMP: ask for the external address; its answer's address, dotted.
std::string natpmp_address_request();
std::optional<std::string> parse_natpmp_address_answer(std::string_view datagram);

using PcpNonce = std::array<unsigned char, 12>;
// PCP: a MAP request for TCP from `client_address` (dotted IPv4).
std::string pcp_map_request(const PcpNonce& nonce, const std::string& client_address, int internal_port,
                            int external_port, std::uint32_t lifetime);
// The answer to our MAP request with `nonce`; a NAT-PMP server's "unsupported
// version" answer comes back with `unsupported_version` set.
std::optional<PmpAnswer> parse_pcp_map_answer(std::string_view datagram, const PcpNonce& nonce);

}  // namespace qfdl::portmap
