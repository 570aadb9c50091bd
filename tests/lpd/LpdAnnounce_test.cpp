/*
 * Tests the text format of local discovery announces in both directions. Announces made here are
 * compared byte for byte and then parsed back to an equal value, for the IPv4 and the IPv6 group.
 * Reading is more lenient than writing: it takes several spellings that the maker does not
 * produce, but a table of malformed datagrams must each be rejected as a whole.
 */
#include "engine/lpd/LpdAnnounce.h"

#include <gtest/gtest.h>

namespace qfdl {
namespace {

// The same hash in both forms: the struct carries 20 raw bytes, the datagram 40 hex digits.
const std::string kHash(20, '\xab');
const std::string kHex = "abababababababababababababababababababab";
// Mixes lower and upper case digits, since the reader has to take both.
const std::string kOtherHex = "0123456789abcdef0123456789ABCDEF01234567";

TEST(LpdAnnounce, MadeAsTheFieldSendsItAndReadBack) {
    const LpdAnnounce announce{6881, {kHash}, "c00k1e"};
    const std::string text = make_lpd_announce(announce);
    // The text ends with two empty lines after the cookie, and the comparison covers them too.
    EXPECT_EQ(text, "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: 6881\r\nInfohash: " + kHex +
                        "\r\ncookie: c00k1e\r\n\r\n\r\n");
    EXPECT_EQ(parse_lpd_announce(text), announce);
}

TEST(LpdAnnounce, TheIpv6GroupIsNamedInBracketsAndReadsBackTheSame) {
    const LpdAnnounce announce{6881, {kHash}, "c00k1e"};
    const std::string text = make_lpd_announce(announce, kLpdGroupIpv6);
    EXPECT_EQ(text, "BT-SEARCH * HTTP/1.1\r\nHost: [ff15::efc0:988f]:6771\r\nPort: 6881\r\nInfohash: " + kHex +
                        "\r\ncookie: c00k1e\r\n\r\n\r\n");
    // The group is not part of LpdAnnounce, so the result equals the IPv4 one although the Host
    // line differs.
    EXPECT_EQ(parse_lpd_announce(text), announce);
}

TEST(LpdAnnounce, ReadsTheFormsOtherClientsSend) {
    // Without a cookie, several hashes, LF-only lines, names in other cases, blanks around values.
    const auto plain = parse_lpd_announce(
        "BT-SEARCH * HTTP/1.1\r\nHost: 239.192.152.143:6771\r\nPort: 51413\r\n"
        "Infohash: " +
        kHex + "\r\n\r\n\r\n");
    // A missing cookie reads as the empty text and is no error.
    EXPECT_EQ(plain, (LpdAnnounce{51413, {kHash}, ""}));
    // The port has blanks on both sides, the first infohash has none, and the unknown X-Other
    // header is skipped. There is no closing blank line either.
    const auto loose = parse_lpd_announce("BT-SEARCH * HTTP/1.1\nport:  7000 \ninfohash:" + kOtherHex +
                                          "\nINFOHASH: " + kHex + "\nX-Other: whatever\nCookie: 9f\n");
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->port, 7000);
    // Repeated Infohash headers add up in the order of the datagram, whereas a repeated port or
    // cookie is rejected below.
    ASSERT_EQ(loose->infohashes.size(), 2u);
    EXPECT_EQ(loose->infohashes[0],
              std::string("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67", 20));
    EXPECT_EQ(loose->infohashes[1], kHash);
    EXPECT_EQ(loose->cookie, "9f");
}

TEST(LpdAnnounce, MalformedOrOversizedDatagramsAreRejected) {
    const std::string head = "BT-SEARCH * HTTP/1.1\r\n";
    const std::string hash_line = "Infohash: " + kHex + "\r\n";
    std::string many_hashes = head + "Port: 1\r\n";
    // Runs to the limit inclusive, which makes one hash too many. The first two digits encode i,
    // low digit first, so the hashes all differ: i = 17 gives "11" and i = 18 gives "21". Merging
    // duplicates could therefore not bring the count back under the limit.
    for (int i = 0; i <= static_cast<int>(kLpdMaxInfohashes); ++i) {
        std::string hex = kHex;
        hex[0] = "0123456789abcdef"[i % 16];
        hex[1] = "0123456789abcdef"[i / 16];
        many_hashes += "Infohash: " + hex + "\r\n";
    }
    // Each entry is meant to break one rule and be well formed otherwise, so a failure points at
    // that rule. The infohash ending in "g" keeps its 40 characters, for example, so only the
    // digit is wrong. The NUL case passes the length 8 explicitly, because a plain C string would
    // end before the NUL.
    const struct {
        const char* what;
        std::string datagram;
    } cases[] = {
        {"empty", ""},
        {"another method", "M-SEARCH * HTTP/1.1\r\nPort: 1\r\n" + hash_line},
        {"first line only", head},
        {"no port", head + hash_line},
        {"no infohash", head + "Port: 6881\r\n"},
        {"port zero", head + "Port: 0\r\n" + hash_line},
        {"port too big", head + "Port: 65536\r\n" + hash_line},
        {"port with a sign", head + "Port: +80\r\n" + hash_line},
        {"port not a number", head + "Port: 68a1\r\n" + hash_line},
        {"port twice", head + "Port: 1\r\nPort: 2\r\n" + hash_line},
        {"short infohash", head + "Port: 1\r\nInfohash: " + kHex.substr(1) + "\r\n"},
        {"infohash not hex", head + "Port: 1\r\nInfohash: " + kHex.substr(1) + "g\r\n"},
        {"one bad infohash among good", head + "Port: 1\r\n" + hash_line + "Infohash: zz\r\n"},
        {"cookie twice", head + "Port: 1\r\n" + hash_line + "cookie: a\r\ncookie: b\r\n"},
        {"header without colon", head + "Port: 1\r\n" + hash_line + "garbage\r\n"},
        {"overlong line", head + "Port: 1\r\n" + hash_line + "X: " + std::string(kLpdMaxLine, 'x') + "\r\n"},
        {"too many infohashes", many_hashes},
        {"oversized datagram", head + "Port: 1\r\n" + hash_line + std::string(kLpdMaxDatagram, '\n')},
        {"port after the blank line", head + hash_line + "\r\nPort: 1\r\n"},
        {"nul in the port", head + std::string("Port: 1\0", 8) + "\r\n" + hash_line},
    };
    // One bad header costs the whole datagram: nothing is returned for the good lines around it.
    for (const auto& c : cases) EXPECT_FALSE(parse_lpd_announce(c.datagram)) << c.what;
}

}  // namespace
}  // namespace qfdl
