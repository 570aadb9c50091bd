#include "platform/sha1.h"

#include <gtest/gtest.h>

namespace qfdl {
namespace {

TEST(Sha1, KnownDigests) {
    EXPECT_EQ(platform::sha1("abc"), std::string("\xa9\x99\x3e\x36\x47\x06\x81\x6a\xba\x3e\x25\x71\x78\x50\xc2\x6c\x9c\xd0\xd8\x9d", 20));
    platform::Sha1 parts;
    parts.update("a");
    parts.update("bc");
    EXPECT_EQ(parts.digest(), platform::sha1("abc"));
}

}  // namespace
}  // namespace qfdl
