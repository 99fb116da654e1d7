#include "foundation/env.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

TEST(EnvParsers, TrimWhiteSpace) {
    using kaldrin::foundation::trim_white_space;
    EXPECT_EQ(trim_white_space("  a b \t\n"), "a b");
    EXPECT_EQ(trim_white_space("\xc2\xa0x\xe2\x80\x83"), "x");      // U+00A0, U+2003
    EXPECT_EQ(trim_white_space("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // U+200B is not white space
    EXPECT_EQ(trim_white_space("x\xc3\xa9"), "x\xc3\xa9");
    EXPECT_EQ(trim_white_space(" \t "), "");
    // Malformed sequences are never taken for white space: C2 05 and the
    // overlong C0 A0 would otherwise read as U+0085 and U+0020.
    EXPECT_EQ(trim_white_space("\xc2\x05x"), "\xc2\x05x");
    EXPECT_EQ(trim_white_space("x\xc0\xa0"), "x\xc0\xa0");
    EXPECT_EQ(trim_white_space("\xc0\xa0x"), "\xc0\xa0x");
    EXPECT_EQ(trim_white_space("x\x85"), "x\x85");  // a lone continuation byte
    EXPECT_EQ(trim_white_space("\x85x"), "\x85x");
    EXPECT_EQ(trim_white_space("\xc2\x85x\xc2\x85"), "x");  // U+0085 itself is white space
}

TEST(EnvParsers, NarrowIntegers) {
    EXPECT_EQ(kaldrin::foundation::parse_env_u16("65535"), std::optional<std::uint16_t>(65535));
    EXPECT_EQ(kaldrin::foundation::parse_env_u16("65536"), std::nullopt);
    EXPECT_EQ(kaldrin::foundation::parse_env_u16("+0"), std::optional<std::uint16_t>(0));
    EXPECT_EQ(kaldrin::foundation::parse_env_u32("4294967295"), std::optional<std::uint32_t>(4294967295u));
    EXPECT_EQ(kaldrin::foundation::parse_env_u32("4294967296"), std::nullopt);
    EXPECT_EQ(kaldrin::foundation::parse_env_u64("000000000000000000000001"), std::optional<std::uint64_t>(1));
}

}  // namespace
