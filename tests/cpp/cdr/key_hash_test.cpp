/*
 * Checks how a string key is laid out in a big-endian key holder and digested into a 16-byte key
 * hash. A parameterized suite runs colour strings through both the step-by-step path
 * (write_string, bytes, key_hash) and the one-call string_key_hash_and_holder, and both must give
 * the same holder and hash. Further tests pin the four-byte alignment of a second string, the
 * verbatim copying of text bytes, and the all-zero unkeyed hash.
 */
#include "cdr/key_hash.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/hash.hpp"

namespace kaldrin::cdr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One colour key: the holder is a four-byte big-endian length that counts the terminating zero,
// then the text, then that zero, so "RED" gives 0,0,0,4,'R','E','D',0.
struct ColourCase {
    const char* colour;
    Bytes holder;
    const char* hash_hex;
};

class ShapeColourKeyHash : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ShapeColourKeyHash, HolderIsBigEndianStringAndHashIsItsMd5) {
    const ColourCase& c = GetParam();
    PlainCdr2BeKeyHolder h;
    h.write_string(c.colour);
    EXPECT_EQ(h.bytes(), c.holder);
    EXPECT_EQ(foundation::to_hex(key_hash(h.bytes())), c.hash_hex);

    // The one-call helper must agree byte for byte with the manual holder-then-hash path above.
    auto both = string_key_hash_and_holder(c.colour);
    EXPECT_EQ(both.holder, c.holder);
    EXPECT_EQ(foundation::to_hex(both.hash), c.hash_hex);
}

INSTANTIATE_TEST_SUITE_P(
    KeyHash, ShapeColourKeyHash,
    ::testing::Values(ColourCase{"RED", {0, 0, 0, 4, 'R', 'E', 'D', 0}, "d36de865fac295155f18df7157b217e6"},
                      // A holder shorter than 16 bytes is still hashed, never used as is.
                      ColourCase{"", {0, 0, 0, 1, 0}, "113b7f2f33d9035e4d9c5f52fc8b54d6"},
                      ColourCase{"BLUE", {0, 0, 0, 5, 'B', 'L', 'U', 'E', 0}, "cac217c318363f8ef1160eeedef9e886"},
                      ColourCase{"GREEN", {0, 0, 0, 6, 'G', 'R', 'E', 'E', 'N', 0}, "30219b4293ba6b3fee6a4fe029813882"},
                      ColourCase{
                          "PURPLE", {0, 0, 0, 7, 'P', 'U', 'R', 'P', 'L', 'E', 0}, "76ccd5cd1341d7749828d43ec1432aca"}),
    [](const auto& info) {
        // Names each case after its colour; the empty colour gets a substitute because a test name
        // cannot be empty.
        std::string n = info.param.colour;
        return n.empty() ? std::string("empty") : n;
    });

TEST(PlainCdr2BeKeyHolder, SecondStringIsAlignedToFourFromTheHolderStart) {
    struct Case {
        const char* first;
        std::size_t pad;
    };
    // First holder lengths 5, 6, 7, 8: padding 3, 2, 1, 0.
    const Case cases[] = {{"", 3}, {"a", 2}, {"ab", 1}, {"abc", 0}};
    for (const auto& c : cases) {
        PlainCdr2BeKeyHolder h;
        h.write_string(c.first);
        const std::size_t before = h.bytes().size();
        h.write_string("Z");
        // Expected keeps the first string's bytes exactly as written, so only padding and the
        // second string may follow them.
        Bytes expected(h.bytes().begin(), h.bytes().begin() + static_cast<std::ptrdiff_t>(before));
        expected.insert(expected.end(), c.pad, 0);
        expected.insert(expected.end(), {0, 0, 0, 2, 'Z', 0});
        EXPECT_EQ(h.bytes(), expected) << "after \"" << c.first << "\"";
    }
}

TEST(PlainCdr2BeKeyHolder, TextBytesAreCopiedAsTheyAre) {
    PlainCdr2BeKeyHolder h;
    // The embedded zero does not end the text: all three bytes are copied, and the length 4 counts
    // them plus the terminator.
    h.write_string(std::string("a\0\xFF", 3));
    EXPECT_EQ(h.bytes(), (Bytes{0, 0, 0, 4, 'a', 0, 0xFF, 0}));
}

TEST(KeyHash, UnkeyedIsSixteenZeros) {
    EXPECT_EQ(UNKEYED_KEY_HASH.size(), 16u);
    for (auto b : UNKEYED_KEY_HASH) EXPECT_EQ(b, 0);
    // An empty holder is not the unkeyed hash: unkeyed samples skip the digest.
    EXPECT_NE(key_hash({}), UNKEYED_KEY_HASH);
}

}  // namespace
}  // namespace kaldrin::cdr
