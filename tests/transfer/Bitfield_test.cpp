/*
 * Checks that the count of missing pieces, the single bits and the packed bytes sent to peers
 * agree, whether a field is filled by set() or built from received bytes.
 */
#include "engine/transfer/Bitfield.h"

#include <gtest/gtest.h>

namespace qfdl {
namespace {

TEST(Bitfield, NewFieldIsEmptyAndPacked) {
    Bitfield b(12);
    EXPECT_EQ(b.numfalse, 12);
    EXPECT_EQ(b.tostring(), std::string(2, '\0'));
    b.set(0);
    // The highest bit of a byte comes first: index 9 is bit 1 of byte 1, hence 0x40.
    b.set(9);
    EXPECT_TRUE(b[0]);
    EXPECT_TRUE(b[9]);
    EXPECT_FALSE(b[1]);
    EXPECT_EQ(b.tostring(), std::string("\x80\x40", 2));
}

TEST(Bitfield, SettingTwiceCountsOnce) {
    Bitfield b(3);
    b.set(1);
    b.set(1);
    EXPECT_EQ(b.numfalse, 2);
}

TEST(Bitfield, LastSetMakesItComplete) {
    Bitfield b(10);
    for (int i = 0; i < 10; ++i) b.set(i);
    EXPECT_EQ(b.numfalse, 0);
    EXPECT_TRUE(b.complete());
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(b[i]);
    EXPECT_EQ(b.tostring(), std::string("\xFF\xC0", 2));
}

TEST(Bitfield, FromWireForm) {
    Bitfield partial(10, std::string("\xF0\xC0", 2));
    // F0 holds pieces 0 to 3 and C0 pieces 8 and 9, leaving 4 of 10 missing.
    EXPECT_EQ(partial.numfalse, 4);
    EXPECT_TRUE(partial[8]);
    EXPECT_FALSE(partial[4]);

    Bitfield full(16, std::string("\xFF\xFF", 2));
    EXPECT_EQ(full.numfalse, 0);
    EXPECT_TRUE(full.complete());
    EXPECT_EQ(full.tostring(), std::string("\xFF\xFF", 2));

    Bitfield empty(0, "");
    EXPECT_TRUE(empty.complete());
    EXPECT_EQ(empty.tostring(), "");
}

// Ten pieces need exactly two bytes with the low six bits of the last one clear; 0x20 would be
// piece 10.
TEST(Bitfield, MalformedWireForms) {
    const struct {
        std::int64_t length;
        std::string bits;
    } cases[] = {
        {10, std::string("\xFF\xC1", 2)},  // spare bit set
        {10, std::string("\x00\x20", 2)},  // spare bit set
        {10, std::string("\xFF", 1)},      // too short
        {10, std::string("\xFF\xC0\x00", 3)}, {16, std::string("\xFF", 1)}, {0, std::string("\x00", 1)},
    };
    for (const auto& c : cases) EXPECT_THROW(Bitfield(c.length, c.bits), MalformedBitfield) << c.length;
}

}  // namespace
}  // namespace qfdl
