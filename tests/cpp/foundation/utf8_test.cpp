/*
 * Checks the UTF-8 helpers against fixed byte sequences: is_valid_utf8 for whole buffers and
 * strings, next_code_point for step-by-step decoding with replacement, and append_utf8 for
 * encoding. The valid rows sit on the edges of each encoded length and around the surrogate gap.
 * Each invalid row breaks the one rule named beside it, so loosening any single range check fails
 * a row.
 */
#include "foundation/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kaldrin::foundation {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Utf8, AcceptsWellFormedRejectsMalformed) {
    struct Case {
        Bytes bytes;
        bool valid;
    };
    // Empty input counts as valid. The rows have no names, so PrintToString in the loop below
    // identifies a failing row by its bytes.
    const Case cases[] = {
        {{}, true},
        {{'a', 'b'}, true},
        {{0xC2, 0x80}, true},               // U+0080
        {{0xDF, 0xBF}, true},               // U+07FF
        {{0xE0, 0xA0, 0x80}, true},         // U+0800
        {{0xED, 0x9F, 0xBF}, true},         // U+D7FF
        {{0xEE, 0x80, 0x80}, true},         // U+E000
        {{0xF0, 0x90, 0x80, 0x80}, true},   // U+10000
        {{0xF4, 0x8F, 0xBF, 0xBF}, true},   // U+10FFFF
        {{0x80}, false},                    // lone continuation
        {{0xC1, 0xBF}, false},              // overlong
        {{0xE0, 0x9F, 0xBF}, false},        // overlong
        {{0xF0, 0x8F, 0xBF, 0xBF}, false},  // overlong
        {{0xED, 0xBF, 0xBF}, false},        // surrogate
        {{0xF5, 0x80, 0x80, 0x80}, false},  // beyond U+10FFFF
        {{0xE2, 0x82}, false},              // truncated
        {{0xE2, 0x28, 0xA1}, false},        // bad continuation
        {{0xF0, 0x90, 0x80, 0x41}, false},  // bad last continuation
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
    }
}

TEST(Utf8, ValidityOfText) {
    EXPECT_TRUE(is_valid_utf8(""));
    // This string holds one character of each encoded length, from one to four bytes.
    EXPECT_TRUE(is_valid_utf8("abc \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    EXPECT_FALSE(is_valid_utf8("\xc3"));              // truncated
    EXPECT_FALSE(is_valid_utf8("\xc0\x80"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
}

TEST(Utf8, NextCodePointDecodesAndReplacesBadSequences) {
    struct Case {
        std::string text;
        std::vector<char32_t> points;
    };
    const Case cases[] = {
        {"a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {U'a', 0xE9, 0x20AC, 0x1F600}},
        {"\xc0\x80", {0xFFFD, 0xFFFD}},              // overlong: each byte replaced
        {"\xed\xa0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},  // surrogate
        {"\xe2\x82", {0xFFFD, 0xFFFD}},              // truncated at the end
        {"\xff"
         "b",
         {0xFFFD, U'b'}},
    };
    for (const auto& c : cases) {
        std::vector<char32_t> got;
        // next_code_point moves i past what it consumed, and always by at least one byte;
        // otherwise this loop would never end. The rows show that a rejected sequence gives one
        // U+FFFD per byte, so the three surrogate bytes give three replacements.
        for (std::size_t i = 0; i < c.text.size();) got.push_back(next_code_point(c.text, i));
        EXPECT_EQ(got, c.points) << c.text;
    }
}

TEST(Utf8, AppendRoundTripsEveryLength) {
    // 0x7FF, 0xFFFF and 0x10FFFF are the largest code points that encode in two, three and four
    // bytes, so an encoding length chosen one step too short fails here.
    for (const char32_t cp : {char32_t{0x41}, char32_t{0x7FF}, char32_t{0xFFFF}, char32_t{0x10FFFF}}) {
        std::string out;
        append_utf8(out, cp);
        ASSERT_TRUE(is_valid_utf8(out));
        std::size_t i = 0;
        EXPECT_EQ(next_code_point(out, i), cp);
        // Decoding must consume exactly the bytes that append_utf8 wrote.
        EXPECT_EQ(i, out.size());
    }
}

}  // namespace
}  // namespace kaldrin::foundation
