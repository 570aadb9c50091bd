/*
 * Checks the NAT-PMP and PCP message functions byte by byte: requests are compared with datagrams
 * spelled out in full, while answers, both sound and damaged, go through the parsers in tables of
 * cases. `bytes` turns lists of numbers into datagrams, and `pcp_answer` builds on it so that a
 * case can vary one value while the rest of the answer stays valid.
 */
#include "engine/portmap/pmp_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace qfdl::portmap {
namespace {

// Appends one char per number, so zero bytes stay inside the string; built from a plain literal it
// would end at the first zero.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

TEST(NatPmp, MapRequestLayout) {
    // Ports and lifetime go out high byte first: 6881 is 0x1ae1, 6882 is 0x1ae2 and 3600 is
    // 0x0e10.
    EXPECT_EQ(natpmp_map_request(6881, 6882, 3600), bytes({0, 2, 0, 0, 0x1a, 0xe1, 0x1a, 0xe2, 0, 0, 0x0e, 0x10}));
    EXPECT_EQ(natpmp_address_request(), bytes({0, 0}));
}

TEST(NatPmp, MapAnswers) {
    struct Case {
        std::string datagram;
        bool ok;
        int result;
        int external;
        std::uint32_t lifetime;
    };
    // An answer's code is the request's plus 128, so 130 answers the mapping code 2. 0x9c40 is
    // port 40000 and 0x1c20 is 7200 seconds. A refusal is complete with eight bytes and yields
    // zeros for port and lifetime.
    const Case cases[] = {
        {bytes({0, 130, 0, 0, 0, 0, 0, 9, 0x1a, 0xe1, 0x9c, 0x40, 0, 0, 0x1c, 0x20}), true, 0, 40000, 7200},
        {bytes({0, 130, 0, 2, 0, 0, 0, 9}), true, 2, 0, 0},               // not authorised
        {bytes({0, 130, 0, 0, 0, 0, 0, 9, 0x1a, 0xe1}), false, 0, 0, 0},  // cut short
        {bytes({0, 129, 0, 0, 0, 0, 0, 9, 0x1a, 0xe1, 0x9c, 0x40, 0, 0, 0x1c, 0x20}), false, 0, 0, 0},  // UDP
        {bytes({0, 130, 0, 0, 0, 0, 0, 9, 0x1a, 0xe1, 0, 0, 0, 0, 0x1c, 0x20}), false, 0, 0, 0},        // port 0
        {bytes({2, 130, 0, 0}), false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        const auto answer = parse_natpmp_map_answer(c.datagram);
        ASSERT_EQ(answer.has_value(), c.ok);
        if (!answer) continue;
        EXPECT_EQ(answer->result, c.result);
        EXPECT_EQ(answer->external_port, c.external);
        EXPECT_EQ(answer->lifetime, c.lifetime);
    }
}

TEST(NatPmp, AddressAnswer) {
    EXPECT_EQ(parse_natpmp_address_answer(bytes({0, 128, 0, 0, 0, 0, 0, 1, 203, 0, 113, 5})), "203.0.113.5");
    // Unlike a refused mapping, which is returned with its result code, a refused address request
    // gives no value.
    EXPECT_FALSE(parse_natpmp_address_answer(bytes({0, 128, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0})).has_value());
    EXPECT_FALSE(parse_natpmp_address_answer(bytes({0, 128, 0, 0, 0})).has_value());
}

const PcpNonce kNonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Yields 60 bytes: a 24-byte header, the 12-byte nonce, 8 bytes of protocol and ports, then the
// address in its IPv4-mapped IPv6 form.
std::string pcp_answer(int result, std::uint32_t lifetime, int external, const PcpNonce& nonce = kNonce,
                       int protocol = 6) {
    std::string out = bytes({2, 0x81, 0, result, int(lifetime >> 24), int(lifetime >> 16 & 0xff),
                             int(lifetime >> 8 & 0xff), int(lifetime & 0xff), 0, 0, 0, 1});
    out.append(12, '\0');
    out.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    out += bytes({protocol, 0, 0, 0, 0x1a, 0xe1, external >> 8, external & 0xff});
    out += bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 5});
    return out;
}

TEST(Pcp, MapRequestLayout) {
    const std::string request = pcp_map_request(kNonce, "192.168.1.10", 6881, 6881, 3600);
    // Stops the test on a wrong size, since substr throws when it starts past the end.
    ASSERT_EQ(request.size(), 60u);
    EXPECT_EQ(request.substr(0, 8), bytes({2, 1, 0, 0, 0, 0, 0x0e, 0x10}));
    EXPECT_EQ(request.substr(8, 16), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 10}));
    EXPECT_EQ(request.substr(24, 12), std::string(reinterpret_cast<const char*>(kNonce.data()), 12));
    EXPECT_EQ(request.substr(36, 8), bytes({6, 0, 0, 0, 0x1a, 0xe1, 0x1a, 0xe1}));
    EXPECT_EQ(request.substr(44, 16), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}));
}

TEST(Pcp, MapAnswers) {
    PcpNonce other = kNonce;
    other[0] = 99;
    struct Case {
        std::string datagram;
        bool ok;
        int result;
        bool old_version;
        int external;
    };
    // Port 0 is accepted with a refusal, but together with result 0 it voids the answer. The eight
    // bytes of version 0 are accepted although far shorter than 60, and set the version flag
    // instead.
    const Case cases[] = {
        {pcp_answer(0, 7200, 40000), true, 0, false, 40000},
        {pcp_answer(2, 0, 0), true, 2, false, 0},                 // not authorised
        {bytes({0, 129, 0, 1, 0, 0, 0, 0}), true, 1, true, 0},    // a NAT-PMP server
        {pcp_answer(0, 7200, 40000, other), false, 0, false, 0},  // someone else's answer
        {pcp_answer(0, 7200, 40000, kNonce, 17), false, 0, false, 0},
        {pcp_answer(0, 7200, 40000).substr(0, 59), false, 0, false, 0},
        {pcp_answer(0, 7200, 0), false, 0, false, 0},
        {std::string(60, '\xff'), false, 0, false, 0},
    };
    for (const auto& c : cases) {
        const auto answer = parse_pcp_map_answer(c.datagram, kNonce);
        ASSERT_EQ(answer.has_value(), c.ok);
        if (!answer) continue;
        EXPECT_EQ(answer->result, c.result);
        EXPECT_EQ(answer->unsupported_version, c.old_version);
        EXPECT_EQ(answer->external_port, c.external);
    }
    const auto good = parse_pcp_map_answer(pcp_answer(0, 7200, 40000), kNonce);
    EXPECT_EQ(good->external_address, "203.0.113.5");
    EXPECT_EQ(good->lifetime, 7200u);
    EXPECT_EQ(good->internal_port, 6881);
}

}  // namespace
}  // namespace qfdl::portmap
