/*
 * Writes and reads the HTTP-like text of a local discovery announce. Writing joins a fixed first
 * line with headers for host, port, infohashes and an optional cookie. Reading checks the size and
 * first line, then takes the headers one by one and refuses the whole datagram at the first bad
 * one. Infohashes are raw bytes in memory and hex digits on the wire.
 */
#include "engine/lpd/LpdAnnounce.h"

#include "engine/common/text_codes.h"

#include <algorithm>
#include <cctype>

namespace qfdl {
namespace {

constexpr std::string_view kFirstLine = "BT-SEARCH * HTTP/1.1";

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: tolower is undefined for negative char values, which bytes
               // above 127 can be.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Forty hex digits make 20 bytes, two digits each: "a1" gives 10 * 16 + 1 = 161.
std::optional<std::string> infohash_from_hex(std::string_view hex) {
    if (hex.size() != 40) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hex_value(hex[i]);
        const int low = hex_value(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(high * 16 + low));
    }
    return bytes;
}

std::optional<int> port_from_text(std::string_view text) {
    // Five digits at most keep the sum at 99999 or less, so it cannot overflow. Leading zeros
    // count towards the five: "00080" is 80.
    if (text.empty() || text.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

// The next line of `rest` without its CRLF or LF; `rest` moves past it.
std::string_view next_line(std::string_view& rest) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

}  // namespace

std::string make_lpd_announce(const LpdAnnounce& announce, const LpdGroup& group) {
    std::string text =
        std::string(kFirstLine) + "\r\nHost: " + group.host + "\r\nPort: " + std::to_string(announce.port) + "\r\n";
    for (const std::string& infohash : announce.infohashes) text += "Infohash: " + lowercase_hex(infohash) + "\r\n";
    if (!announce.cookie.empty()) text += "cookie: " + announce.cookie + "\r\n";
    // Two blank lines end it, as the clients of the field send it.
    return text + "\r\n\r\n";
}

std::optional<LpdAnnounce> parse_lpd_announce(std::string_view datagram) {
    if (datagram.size() > kLpdMaxDatagram) return std::nullopt;
    std::string_view rest = datagram;
    // This line must match exactly, case included, unlike the header names below.
    if (next_line(rest) != kFirstLine) return std::nullopt;
    LpdAnnounce announce;
    bool has_cookie = false;
    // Running out of text ends the headers as well as a blank line does. Names not tested below,
    // Host among them, are skipped.
    while (!rest.empty()) {
        const std::string_view line = next_line(rest);
        if (line.empty()) break;  // the end of the headers
        if (line.size() > kLpdMaxLine) return std::nullopt;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const std::string_view name = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (same_name(name, "Port")) {
            const std::optional<int> port = port_from_text(value);
            // port_from_text never yields 0, so 0 stands for no port seen yet and a second Port
            // header is refused.
            if (!port || announce.port != 0) return std::nullopt;
            announce.port = *port;
        } else if (same_name(name, "Infohash")) {
            std::optional<std::string> infohash = infohash_from_hex(value);
            // The count is checked before the search for duplicates, so once the list is full even
            // a repeated infohash refuses the datagram. Below the limit a repeat is simply
            // dropped.
            if (!infohash || announce.infohashes.size() == kLpdMaxInfohashes) return std::nullopt;
            if (std::find(announce.infohashes.begin(), announce.infohashes.end(), *infohash) ==
                announce.infohashes.end()) {
                announce.infohashes.push_back(std::move(*infohash));
            }
        } else if (same_name(name, "cookie")) {
            // The flag, not the text, marks a cookie as seen, since its value may be empty.
            if (has_cookie) return std::nullopt;
            has_cookie = true;
            announce.cookie = std::string(value);
        }
    }
    // Port and infohash are required; a missing cookie is accepted and leaves the field as it was.
    if (announce.port == 0 || announce.infohashes.empty()) return std::nullopt;
    return announce;
}

}  // namespace qfdl
