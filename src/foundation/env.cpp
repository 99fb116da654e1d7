/*
 * Reads environment text and turns it into typed settings. process_env fetches a variable and
 * rejects text that is not UTF-8. parse_env_u64 parses strict decimals, and the u32 and u16 forms
 * range-check its result. parse_ipv4 scans a dotted quad, and trim_white_space strips Unicode
 * white space from both ends by decoding UTF-8 with seq_len and decode_at. The functions share no
 * state.
 */
#include "foundation/env.hpp"

#include <cstdlib>
#include <limits>

#include "foundation/utf8.hpp"

namespace kaldrin::foundation {

std::optional<std::string> process_env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    // Text that is not valid UTF-8 is treated like an unset variable, so the caller keeps its
    // default.
    if (!is_valid_utf8(text)) return std::nullopt;
    return text;
}

std::optional<std::uint64_t> parse_env_u64(std::string_view text) noexcept {
    // Only one '+' is stripped: "+" alone becomes empty and is rejected below, and "++1" fails on
    // the second '+'.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Overflow check before multiplying: with value 1844674407370955161, digit 5 passes and
        // gives UINT64_MAX exactly, while digit 6 makes (max - 6) / 10 equal ...160 and is
        // rejected.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::uint32_t> parse_env_u32(std::string_view text) noexcept {
    const auto v = parse_env_u64(text);
    // Parsing at full width first means "4294967296" is rejected as out of range instead of
    // wrapping to 0.
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint16_t> parse_env_u16(std::string_view text) noexcept {
    const auto v = parse_env_u64(text);
    if (!v || *v > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::optional<Ipv4Address> parse_ipv4(std::string_view text) noexcept {
    if (text.size() >= 16) return std::nullopt;
    Ipv4Address out{};
    std::size_t pos = 0;
    for (std::size_t octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        unsigned value = 0;
        // At most three digits are taken per octet, so value stays at or below 999 and cannot
        // overflow. A fourth digit is left unread and then fails the dot or end check.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        const std::size_t digits = pos - start;
        if (digits == 0 || value > 255) return std::nullopt;
        // Rejects "01" and "00" but keeps a lone "0".
        if (digits > 1 && text[start] == '0') return std::nullopt;
        out[octet] = static_cast<std::uint8_t>(value);
    }
    // Trailing text such as ".5" in "1.2.3.4.5" or a final blank fails here.
    if (pos != text.size()) return std::nullopt;
    return out;
}

namespace {

bool is_white_space(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Length of the UTF-8 sequence starting with lead byte b (1 for invalid).
std::size_t seq_len(unsigned char b) noexcept {
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 1;
}

// Decodes the sequence at text[i, i+len). A malformed sequence (a stray
// continuation byte, a missing continuation byte, an overlong form) decodes
// to U+FFFD, which is not white space, so it is never trimmed away.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t len) noexcept {
    constexpr char32_t REPLACEMENT = 0xFFFD;
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (len == 1) return b0 < 0x80 ? b0 : REPLACEMENT;
    char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return REPLACEMENT;
        cp = (cp << 6) | (b & 0x3F);
    }
    const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    return cp < min ? REPLACEMENT : cp;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) noexcept {
    // Leading.
    while (!text.empty()) {
        const std::size_t len = seq_len(static_cast<unsigned char>(text.front()));
        // A lead byte whose sequence runs past the end stops trimming, so truncated bytes stay in
        // place.
        if (len > text.size() || !is_white_space(decode_at(text, 0, len))) break;
        text.remove_prefix(len);
    }
    // Trailing: step back over continuation bytes to the start of the last sequence.
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // At most three continuation bytes are stepped over, the most a 4-byte sequence holds. For
        // "a\xC2\xA0", start moves from 2 to 1.
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const std::size_t len = text.size() - start;
        // A lead byte that does not announce exactly this length, such as a lone continuation byte
        // after ASCII, stops trimming, so malformed tails are kept.
        if (seq_len(static_cast<unsigned char>(text[start])) != len) break;
        if (!is_white_space(decode_at(text, start, len))) break;
        text.remove_suffix(len);
    }
    return text;
}

}  // namespace kaldrin::foundation
