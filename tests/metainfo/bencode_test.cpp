/*
 * Checks bdecode and bencode against tables of exact inputs and results, then feeds bdecode
 * damaged data. Decoding may end in a value or in BTFailure; failure_of turns the second into its
 * text and lets other exceptions through, so they fail the test. The last tests join the two
 * directions: canonical input must come back byte for byte, which the infohash depends on.
 */
#include "engine/metainfo/bencode.h"

#include "engine/common/failure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

namespace qfdl {
namespace {

// For a fault inside the value itself, such as a bad number, keys out of order or a missing end.
const std::string kInvalid = "not a valid bencoded string";
// For input whose end does not match the end of its first value, as in "i1ex", where i1e is
// complete and x is left over.
const std::string kTrailing = "invalid bencoded value (data after valid prefix)";

// The failure text bdecode reports for `input`, or "" when it decodes.
std::string failure_of(std::string_view input) {
    try {
        bdecode(input);
        return "";
    } catch (const BTFailure& e) {
        return e.what();
    }
}

struct DecodeCase {
    // A std::string and not a char pointer, so that an input can contain zero bytes; those cases
    // give their length explicitly.
    std::string input;
    Value expected;
};

TEST(Bdecode, DecodesEveryKind) {
    const std::int64_t above_32_bits = 5368709120;  // 5 GiB
    // Keys must rise in byte order, whatever their length: "ab" comes before "b", and \x7f before
    // \x80, which a signed char comparison would reverse. The lowest integer is listed because its
    // magnitude, 9223372036854775808, is one more than the highest, so reading the digits first
    // and negating afterwards would overflow.
    const DecodeCase cases[] = {
        {"0:", Value("")},
        {"4:spam", Value("spam")},
        {std::string("3:a\0b", 5), Value(std::string("a\0b", 3))},
        {"i0e", Value(0)},
        {"i-3e", Value(-3)},
        {"i5368709120e", Value(above_32_bits)},
        {"i9223372036854775807e", Value(std::numeric_limits<std::int64_t>::max())},
        {"i-9223372036854775808e", Value(std::numeric_limits<std::int64_t>::min())},
        {"le", Value(List{})},
        {"de", Value(Dict{})},
        {"li1e3:abclee", Value(List{Value(1), Value("abc"), Value(List{})})},
        {"d1:a0:1:b0:e", Value(Dict{{"a", Value("")}, {"b", Value("")}})},
        {"d2:ab0:1:b0:e", Value(Dict{{"ab", Value("")}, {"b", Value("")}})},
        {"d1:\x7f"
         "i1e1:\x80i2ee",
         Value(Dict{{"\x7f", Value(1)}, {"\x80", Value(2)}})},
        // The number parse is lenient about blanks and a plus sign.
        {"i+5e", Value(5)},
        {"i 5e", Value(5)},
        {"i5 e", Value(5)},
        {"i- 3e", Value(-3)},
        {"5 :abcde", Value("abcde")},
        {"d +1:ai1ee", Value(Dict{{"a", Value(1)}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(bdecode(c.input), c.expected);
    }
}

TEST(Bdecode, RefusesMalformedInputWithItsText) {
    const struct {
        // Blanks are allowed around a number or after its sign, but not between digits, so "i5 e"
        // decodes and "i1 2e" does not. Leading zeros and -0 are refused, and so is a repeated
        // key.
        std::string input;
        // Refers to one of the two constants above. A string cut short gets a text that depends on
        // its place: "5:abc" at the top level reports trailing data, while the same string inside
        // a list is simply invalid.
        const std::string& text;
    } cases[] = {
        {"", kInvalid},
        {"x", kInvalid},
        {"e", kInvalid},
        {"00:", kInvalid},
        {"01:a", kInvalid},
        {"1a", kInvalid},
        {"-1:a", kInvalid},
        {"i-0e", kInvalid},
        {"i00e", kInvalid},
        {"i03e", kInvalid},
        {"i-03e", kInvalid},
        {"ie", kInvalid},
        {"i-e", kInvalid},
        {"i5xe", kInvalid},
        {"i1", kInvalid},
        {"i1 2e", kInvalid},
        {"i9223372036854775808e", kInvalid},
        {"i-9223372036854775809e", kInvalid},
        {"i123456789012345678901234567890e", kInvalid},
        {"99999999999999999999:a", kInvalid},
        {"d1:b0:1:a0:e", kInvalid},
        {"d1:a0:1:a0:e", kInvalid},
        {"d1:b0:2:ab0:e", kInvalid},
        {"d1:\x80i2e1:\x7fi1ee", kInvalid},
        {"di1e0:e", kInvalid},
        {"d-1:ai1ee", kInvalid},
        {"d1:a", kInvalid},
        {"d1:ai1e", kInvalid},
        {"l", kInvalid},
        {"li1e", kInvalid},
        {"l5:abce", kInvalid},
        {"d1:a5:abce", kInvalid},
        {"i1ex", kTrailing},
        {"0:0:", kTrailing},
        {"lee", kTrailing},
        {"5:abc", kTrailing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(failure_of(c.input), c.text);
    }
}

TEST(Bdecode, BoundsNesting) {
    // Lists inside one another, each opened and closed, so depth is the only thing that can be
    // wrong with the result.
    const auto nested = [](int depth) { return std::string(depth, 'l') + std::string(depth, 'e'); };
    EXPECT_EQ(failure_of(nested(kMaxBencodeDepth)), "");
    // The limit itself is still accepted, and one level more is refused.
    EXPECT_EQ(failure_of(nested(kMaxBencodeDepth + 1)), kInvalid);
    // Unbounded recursion could exhaust the stack here, which no catch could turn into a failure
    // text.
    EXPECT_EQ(failure_of(std::string(1000000, 'l')), kInvalid);
    // Keys must be strings, so a second d is already malformed whatever the depth.
    EXPECT_EQ(failure_of(std::string(500000, 'd') + "e"), kInvalid);
}

TEST(Bdecode, HostileBytesNeverEscapeAsAnythingButBTFailure) {
    std::mt19937 random(20240601);
    // Draws from the shared generator by reference, so successive bytes differ while the whole run
    // stays repeatable.
    const auto any_byte = [&] { return static_cast<char>(random() % 256); };
    const std::string seeds[] = {"d8:announce3:url4:infod6:lengthi5e4:name1:a12:piece lengthi16384e6:pieces0:ee",
                                 "li1e3:abcld1:xi-2eee"};
    for (const std::string& seed : seeds) {
        // Tries every proper prefix, from nothing up to one byte short. The text is ignored here
        // and below, since what matters is that nothing but BTFailure is thrown.
        for (std::size_t cut = 0; cut < seed.size(); ++cut) failure_of(seed.substr(0, cut));
        for (int round = 0; round < 3000; ++round) {
            std::string mutated = seed;
            for (int changes = 1 + random() % 4; changes > 0; --changes)
                mutated[random() % mutated.size()] = any_byte();
            failure_of(mutated);
        }
    }
    for (int round = 0; round < 3000; ++round) {
        // The length is 0 to 63, so empty input can turn up as well.
        std::string noise(random() % 64, '\0');
        for (char& c : noise) c = any_byte();
        failure_of(noise);
    }
}

TEST(Bencode, EncodesEveryKind) {
    const struct {
        // A Bencached value holds text that is already encoded. It is copied out as it is, alone
        // or inside a list, without being encoded again as a string.
        Value value;
        std::string expected;
    } cases[] = {
        {Value(0), "i0e"},
        {Value(-42), "i-42e"},
        {Value(std::numeric_limits<std::int64_t>::min()), "i-9223372036854775808e"},
        {Value(""), "0:"},
        {Value(std::string("a\0b", 3)), std::string("3:a\0b", 5)},
        {Value(List{}), "le"},
        {Value(Dict{}), "de"},
        {Value(List{Value(1), Value(List{Value("x")})}), "li1el1:xee"},
        {Value(Bencached{"i7e"}), "i7e"},
        {Value(List{Value(Bencached{"d1:ai1ee"}), Value(2)}), "ld1:ai1eei2ee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(bencode(c.value), c.expected);
    }
}

// The keys are added in the reverse of the expected order, so the output cannot be right by
// insertion order. As a signed char \x80 would be negative and sort before the letters.
TEST(Bencode, SortsKeysAsUnsignedBytes) {
    Dict dict;
    dict.emplace("\x80", Value(3));
    dict.emplace("b", Value(2));
    dict.emplace("ab", Value(1));
    dict.emplace("", Value(0));
    EXPECT_EQ(bencode(Value(dict)), "d0:i0e2:abi1e1:bi2e1:\x80i3ee");
}

TEST(Bencode, ReproducesCanonicalInputAndNormalisesLenientNumbers) {
    for (const std::string canonical :
         {"d8:announce3:url4:infod5:filesld6:lengthi5e4:pathl1:aeee4:name1:x6:pieces0:ee", "li-1e0:dee"}) {
        EXPECT_EQ(bencode(bdecode(canonical)), canonical);
    }
    // The lenient forms decode to plain numbers, so their blanks and plus signs are gone on the
    // way back: three spellings of 5 all come out as i5e, and "5 :" becomes "5:".
    EXPECT_EQ(bencode(bdecode("li+5ei 5ei5 e5 :abcdee")), "li5ei5ei5e5:abcdee");
}

TEST(Bencode, ValuesWithoutEncodingAreRefused) {
    EXPECT_THROW(bencode(Value(1.5)), std::invalid_argument);
    // The value without an encoding sits inside a list, so the refusal must also reach nested
    // items, not just the outermost value.
    EXPECT_THROW(bencode(Value(List{Value()})), std::invalid_argument);
}

}  // namespace
}  // namespace qfdl
