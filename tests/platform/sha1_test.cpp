#include "platform/sha1.h"
#include "platform/sha1_pair.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace qfdl {
namespace {

TEST(Sha1, KnownDigests) {
    EXPECT_EQ(platform::sha1("abc"),
              std::string("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d", 20));
    platform::Sha1 parts;
    parts.update("a");
    parts.update("bc");
    EXPECT_EQ(parts.digest(), platform::sha1("abc"));
}

// Each length around the block and padding edges, and a piece-sized one, fed
// in step in parts of uneven sizes: both ways of hashing a pair give each
// message its own digest.
TEST(Sha1Pair, GivesEachMessageItsOwnDigestWhateverTheLengthAndParts) {
    std::mt19937 random(7);
    const auto bytes = [&](std::size_t n) {
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(random());
        return s;
    };
    for (const auto method : {platform::Sha1Pair::Method::fastest, platform::Sha1Pair::Method::portable}) {
        for (const std::size_t length : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 1000, (1 << 20) + 13}) {
            SCOPED_TRACE(testing::Message()
                         << "length " << length << (method == platform::Sha1Pair::Method::portable ? " portable" : ""));
            const std::string first = bytes(length), second = bytes(length);
            platform::Sha1Pair pair(method);
            for (std::size_t at = 0, step = 1; at < length; at += step, step = step * 3 % 1000 + 1)
                pair.update(std::string_view(first).substr(at, step), std::string_view(second).substr(at, step));
            const auto [a, b] = pair.digests();
            EXPECT_EQ(a, platform::sha1(first));
            EXPECT_EQ(b, platform::sha1(second));
        }
    }
    platform::Sha1Pair pair;
    EXPECT_THROW(pair.update("ab", "c"), std::invalid_argument);
}

}  // namespace
}  // namespace qfdl
