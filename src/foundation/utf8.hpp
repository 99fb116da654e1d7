#pragma once
// UTF-8 helpers shared by every layer that checks or walks text.
//
//   if (!foundation::is_valid_utf8(bytes)) ...        // strict: no overlongs, surrogates, > U+10FFFF
//   std::size_t i = 0; char32_t cp = foundation::next_code_point(text, i);  // U+FFFD on a bad sequence
//   foundation::append_utf8(out, cp);
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kaldrin::foundation {

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;
bool is_valid_utf8(std::string_view text) noexcept;

// A continuation byte (10xxxxxx): never the first byte of a character.
constexpr bool is_utf8_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// Decodes the sequence at text[i] and advances i past it; an invalid sequence
// yields U+FFFD and advances by one byte. `i` must be below text.size().
char32_t next_code_point(std::string_view text, std::size_t& i) noexcept;

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

}  // namespace kaldrin::foundation
