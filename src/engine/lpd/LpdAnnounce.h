#pragma once
// The local peer discovery announce: an HTTP-like datagram that names the
// listening port and the torrents (info-hashes) a player shares, multicast to
// the LAN. Building and reading it are pure functions; reading accepts only
// datagrams within fixed bounds and says nothing about the sender, whose
// address the caller takes from the socket, never from the text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qfdl {

// The IPv4 group and port every announce goes to and is heard on.
inline constexpr const char* kLpdGroup = "239.192.152.143";
inline constexpr int kLpdPort = 6771;

// One family's group: where its announces go, and the Host line that names
// it as the clients of the field write it.
struct LpdGroup {
    const char* address;
    const char* host;
    bool ipv6;
};
inline constexpr LpdGroup kLpdGroupIpv4{kLpdGroup, "239.192.152.143:6771", false};
inline constexpr LpdGroup kLpdGroupIpv6{"ff15::efc0:988f", "[ff15::efc0:988f]:6771", true};

// Bounds of an announce we read: a longer datagram, a longer line or more
// info-hashes make it malformed.
inline constexpr std::size_t kLpdMaxDatagram = 1400;
inline constexpr std::size_t kLpdMaxLine = 200;
inline constexpr std::size_t kLpdMaxInfohashes = 16;

struct LpdAnnounce {
    int port = 0;                         // the announcer's listening port, 1..65535
    std::vector<std::string> infohashes;  // 20 raw bytes each
    std::string cookie;                   // empty when none was sent
    bool operator==(const LpdAnnounce&) const = default;
};

// The datagram announcing `announce` to `group`.
std::string make_lpd_announce(const LpdAnnounce& announce, const LpdGroup& group = kLpdGroupIpv4);

// The announce a datagram holds, or nothing when it is not a well-formed one
// within the bounds above: the BT-SEARCH first line, one Port, one to
// kLpdMaxInfohashes Infohash lines of 40 hex digits, at most one cookie;
// header names in any case, other headers ignored, lines ended by CRLF or LF.
std::optional<LpdAnnounce> parse_lpd_announce(std::string_view datagram);

}  // namespace qfdl
