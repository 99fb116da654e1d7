/*
 * Checks the digest and hash helpers against fixed expected values. MD5 runs as a parameterised
 * suite in which each case is hashed both as a string and as a byte span. FNV-1a is checked at
 * both widths in one-shot, piecewise and resumed forms. to_hex is checked for digit case and for
 * empty input.
 */
#include "foundation/hash.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kaldrin::foundation {
namespace {

// One MD5 case: the input and its expected digest as lower-case hex, compared against to_hex of
// the computed digest.
struct Md5Case {
    std::string input;
    const char* hex;
};

// Byte i is (i * 7 + 3) & 0xFF, so 3, 10, 17 and onward, which gives varied content. MD5 appends
// at least 9 bytes of padding, so 119 bytes still fit in two 64-byte blocks and 120 spill into a
// third.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

class Md5Test : public ::testing::TestWithParam<Md5Case> {};

TEST_P(Md5Test, MatchesReferenceDigest) {
    const Md5Case& c = GetParam();
    EXPECT_EQ(to_hex(md5(c.input)), c.hex) << "length " << c.input.size();
    std::vector<std::uint8_t> bytes(c.input.begin(), c.input.end());
    // For the same bytes, the span overload must give the same digest as the string overload.
    EXPECT_EQ(md5(std::span<const std::uint8_t>(bytes)), md5(c.input));
}

INSTANTIATE_TEST_SUITE_P(
    Rfc1321, Md5Test,
    ::testing::Values(Md5Case{"", "d41d8cd98f00b204e9800998ecf8427e"}, Md5Case{"a", "0cc175b9c0f1b6a831c399e269772661"},
                      Md5Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
                      Md5Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                      Md5Case{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
                      Md5Case{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                              "d174ab98d277d9f5a5611c2c9f419d9f"},
                      Md5Case{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                              "57edf4a22be3c955ac49da2e2107b67a"}));

// Lengths around the padding boundaries: 55 fits the length in the same
// block, 56 needs a second block, 64 is exactly one block of data.
INSTANTIATE_TEST_SUITE_P(PaddingBoundaries, Md5Test,
                         ::testing::Values(Md5Case{pattern(55), "52c0e574e1198de5fe3f8f11440dcb1b"},
                                           Md5Case{pattern(56), "46c9907fc908ee68b1e7b8e71286a518"},
                                           Md5Case{pattern(57), "1c805dd236c35cab25fcb1bc73802c51"},
                                           Md5Case{pattern(63), "a62f6d59e837867693f042f5b8f5a236"},
                                           Md5Case{pattern(64), "7160b8fb5e9e4023d549c3971fbaeead"},
                                           Md5Case{pattern(65), "70bd662e7aefbda85a0f7244167b7897"},
                                           Md5Case{pattern(119), "e84905d4214f4d1ca56c2cdcc152b143"},
                                           Md5Case{pattern(120), "e3eb5a6c8669ea01a8c185b8abc8a5dc"},
                                           Md5Case{pattern(128), "10b2da1a82f16d99a81a7203fe9f02cb"},
                                           Md5Case{std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"}));

// The empty text must come out as the starting offset value, since FNV-1a changes its state only
// per byte; each text is also hashed as a byte span of the same characters.
TEST(Fnv1a, KnownValues) {
    struct Case {
        const char* text;
        std::uint64_t h64;
        std::uint32_t h32;
    };
    const Case cases[] = {
        {"", 0xcbf29ce484222325ull, 0x811c9dc5u},
        {"a", 0xaf63dc4c8601ec8cull, 0xe40c292cu},
        {"Square", 0x6641c258b0b51b26ull, 0xfac98c66u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fnv1a_64(c.text), c.h64) << c.text;
        EXPECT_EQ(fnv1a_32(c.text), c.h32) << c.text;
        std::string s = c.text;
        std::vector<std::uint8_t> b(s.begin(), s.end());
        EXPECT_EQ(fnv1a_64(std::span<const std::uint8_t>(b)), c.h64);
        EXPECT_EQ(fnv1a_32(std::span<const std::uint8_t>(b)), c.h32);
    }
    // Because this is a static_assert, the line compiles only if fnv1a_64 can be evaluated at
    // compile time.
    static_assert(fnv1a_64(std::string_view("a")) == 0xaf63dc4c8601ec8cull);
}

// Feeding one accumulator a string_view, then one byte, then a span must match the one-shot hash.
// Seeding with the hash of the first 9 bytes and adding the rest also matches, because the running
// state is the hash value itself.
TEST(Fnv1a, FedInPartsOrContinuedGivesTheWholeHash) {
    const std::string text = "ShapeType/Square";
    Fnv1a64 parts;
    parts.add(std::string_view(text).substr(0, 5));
    parts.add(static_cast<std::uint8_t>(text[5]));
    parts.add(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()) + 6, text.size() - 6));
    EXPECT_EQ(parts.value(), fnv1a_64(text));
    Fnv1a64 continued(fnv1a_64(std::string_view(text).substr(0, 9)));
    continued.add(std::string_view(text).substr(9));
    EXPECT_EQ(continued.value(), fnv1a_64(text));
    Fnv1a32 narrow;
    narrow.add(text);
    EXPECT_EQ(narrow.value(), fnv1a_32(text));
}

// Each byte gives exactly two lower-case digits with the leading zero kept, so 0x0f becomes 0f; an
// empty input gives an empty string.
TEST(ToHex, LowerCaseTwoDigitsPerByte) {
    const std::vector<std::uint8_t> b = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(to_hex(b), "000fa0ff");
    EXPECT_EQ(to_hex({}), "");
}

}  // namespace
}  // namespace kaldrin::foundation
