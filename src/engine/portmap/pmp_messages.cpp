/*
 * Builds and parses the byte layouts of NAT-PMP and PCP mapping messages, without any I/O or
 * state. Requests are appended field by field in network byte order, so the order of the appends
 * is the wire format. Parsers check length, version and opcode before reading fields at fixed
 * offsets, and return nothing for a datagram that is not the expected answer. A router's refusal
 * is still an answer, with a non-zero result, which lets the caller tell it from noise.
 */
#include "engine/portmap/pmp_messages.h"

#include <algorithm>

#include "engine/common/big_endian.h"

namespace qfdl::portmap {
namespace {

constexpr unsigned char kNatPmpVersion = 0;
constexpr unsigned char kPcpVersion = 2;
constexpr unsigned char kOpMapTcp = 2;  // NAT-PMP
constexpr unsigned char kOpPcpMap = 1;  // PCP
// Set on the opcode in answers: a NAT-PMP TCP mapping comes back as 0x82, a PCP one as 0x81.
constexpr unsigned char kAnswerBit = 0x80;
constexpr unsigned char kProtocolTcp = 6;
constexpr int kUnsupportedVersion = 1;  // the same code in both protocols

// High byte first; only the low 16 bits of `value` are kept. 8080 becomes 0x1f 0x90.
void put16(std::string& out, unsigned value) {
    out += static_cast<char>((value >> 8) & 0xff);
    out += static_cast<char>(value & 0xff);
}

// The cast keeps bytes from 0x80 up from turning negative where char is signed. There is no bounds
// check here or in the readers below, so callers check the size first.
unsigned byte_at(std::string_view data, std::size_t at) { return static_cast<unsigned char>(data[at]); }
unsigned get16(std::string_view data, std::size_t at) { return (byte_at(data, at) << 8) | byte_at(data, at + 1); }
std::uint32_t get32(std::string_view data, std::size_t at) { return read_be32(data.substr(at)); }

std::string dotted_at(std::string_view data, std::size_t at) {
    return std::to_string(byte_at(data, at)) + "." + std::to_string(byte_at(data, at + 1)) + "." +
           std::to_string(byte_at(data, at + 2)) + "." + std::to_string(byte_at(data, at + 3));
}

// An IPv4 address as PCP writes it: the IPv4-mapped IPv6 form.
std::optional<std::string> mapped_ipv6(const std::string& dotted) {
    const std::optional<std::uint32_t> address = ipv4_value(dotted);
    if (!address) return std::nullopt;
    std::string out(10, '\0');
    out += "\xff\xff";
    append_be32(out, *address);
    return out;
}

// A NAT-PMP server's answer to a request of a version it does not speak.
bool is_version_refusal(std::string_view datagram) {
    // The opcode byte is not looked at; 00 xx 00 01 is enough.
    return datagram.size() >= 4 && byte_at(datagram, 0) == kNatPmpVersion && get16(datagram, 2) == kUnsupportedVersion;
}

}  // namespace

std::optional<std::uint32_t> ipv4_value(const std::string& dotted) {
    std::uint32_t value = 0;
    std::size_t from = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t dot = dotted.find('.', from);
        const std::string text = dotted.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        if (text.empty() || text.size() > 3 ||
            !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        // At most three digits get here, so stoi can neither throw nor overflow.
        const int octet = std::stoi(text);
        // The first three parts must end in a dot and the fourth must not, which rejects both
        // "1.2.3" and "1.2.3.4.5".
        if (octet > 255 || (part < 3) != (dot != std::string::npos)) return std::nullopt;
        value = (value << 8) | static_cast<std::uint32_t>(octet);
        from = dot + 1;
    }
    return value;
}

std::string natpmp_map_request(int internal_port, int external_port, std::uint32_t lifetime) {
    std::string out;
    out += static_cast<char>(kNatPmpVersion);
    out += static_cast<char>(kOpMapTcp);
    put16(out, 0);
    put16(out, static_cast<unsigned>(internal_port));
    put16(out, static_cast<unsigned>(external_port));
    append_be32(out, lifetime);
    return out;
}

std::optional<PmpAnswer> parse_natpmp_map_answer(std::string_view datagram) {
    if (datagram.size() < 4 || byte_at(datagram, 0) != kNatPmpVersion ||
        byte_at(datagram, 1) != (kAnswerBit | kOpMapTcp))
        return std::nullopt;
    PmpAnswer answer;
    answer.result = static_cast<int>(get16(datagram, 2));
    // A refusal may be shorter than a full answer, so it returns before the 16-byte check, with
    // ports and lifetime left unset.
    if (answer.result != 0) return answer;
    if (datagram.size() < 16) return std::nullopt;
    answer.internal_port = static_cast<int>(get16(datagram, 8));
    answer.external_port = static_cast<int>(get16(datagram, 10));
    answer.lifetime = get32(datagram, 12);
    // External port 0 is acceptable only with lifetime 0, the answer to a deletion; a live mapping
    // needs a real port.
    if (answer.external_port == 0 && answer.lifetime != 0) return std::nullopt;
    return answer;
}

// The explicit length matters: without it the string would end at the first zero byte and be
// empty.
std::string natpmp_address_request() { return std::string("\0\0", 2); }

std::optional<std::string> parse_natpmp_address_answer(std::string_view datagram) {
    if (datagram.size() < 12 || byte_at(datagram, 0) != kNatPmpVersion || byte_at(datagram, 1) != kAnswerBit ||
        get16(datagram, 2) != 0)
        return std::nullopt;
    return dotted_at(datagram, 8);
}

// The layout is a 24-byte header followed by the mapping part: nonce at 24, protocol at 36, ports
// at 40 and 42, external address at 44, 60 bytes in all. The answer parser relies on the same
// offsets.
std::string pcp_map_request(const PcpNonce& nonce, const std::string& client_address, int internal_port,
                            int external_port, std::uint32_t lifetime) {
    std::string out;
    out += static_cast<char>(kPcpVersion);
    out += static_cast<char>(kOpPcpMap);
    put16(out, 0);
    append_be32(out, lifetime);
    // An address that does not parse becomes 16 zero bytes, so the later fields keep their
    // offsets.
    out += mapped_ipv6(client_address).value_or(std::string(16, '\0'));
    out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    out += static_cast<char>(kProtocolTcp);
    out.append(3, '\0');
    put16(out, static_cast<unsigned>(internal_port));
    put16(out, static_cast<unsigned>(external_port));
    out += *mapped_ipv6("0.0.0.0");  // no preference for the external address
    return out;
}

std::optional<PmpAnswer> parse_pcp_map_answer(std::string_view datagram, const PcpNonce& nonce) {
    // Must come before the length check: a router that speaks only NAT-PMP answers in its own
    // short format, which the 60-byte test would discard.
    if (is_version_refusal(datagram)) {
        PmpAnswer refusal;
        refusal.result = kUnsupportedVersion;
        refusal.unsupported_version = true;
        return refusal;
    }
    if (datagram.size() < 60 || byte_at(datagram, 0) != kPcpVersion || byte_at(datagram, 1) != (kAnswerBit | kOpPcpMap))
        return std::nullopt;
    // The echoed nonce ties the answer to our request; one meant for another request is ignored.
    if (!std::equal(nonce.begin(), nonce.end(), datagram.begin() + 24,
                    [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }))
        return std::nullopt;
    PmpAnswer answer;
    // PCP keeps its result in the single byte 3, where NAT-PMP uses two bytes from 2.
    answer.result = static_cast<int>(byte_at(datagram, 3));
    answer.unsupported_version = answer.result == kUnsupportedVersion;
    answer.lifetime = get32(datagram, 4);
    if (byte_at(datagram, 36) != kProtocolTcp) return std::nullopt;
    answer.internal_port = static_cast<int>(get16(datagram, 40));
    answer.external_port = static_cast<int>(get16(datagram, 42));
    // Unlike the NAT-PMP parser, a refusal here carries lifetime and ports, but no external
    // address.
    if (answer.result != 0) return answer;
    const std::string_view address = datagram.substr(44, 16);
    // Only an IPv4-mapped address can be written in dotted form; a successful answer with any
    // other address is dropped.
    if (address.substr(0, 12) != std::string_view("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12)) return std::nullopt;
    answer.external_address = dotted_at(address, 12);
    if (answer.external_port == 0 && answer.lifetime != 0) return std::nullopt;
    return answer;
}

}  // namespace qfdl::portmap
