/*
 * Validates, decodes and encodes UTF-8. sequence_length checks one sequence against the strict
 * rules. valid walks a buffer with it, sequence by sequence, and next_code_point uses it to choose
 * between decoding and yielding U+FFFD. append_utf8 goes the other way and checks nothing itself.
 */
#include "foundation/utf8.hpp"

namespace kaldrin::foundation {

namespace {

// Length of the well-formed sequence at bytes[i], or 0 when it is not one.
std::size_t sequence_length(const unsigned char* bytes, std::size_t n, std::size_t i) noexcept {
    const unsigned char b0 = bytes[i];
    if (b0 < 0x80) return 1;
    std::size_t need;
    // Narrowing the second byte's range for each lead byte lets one comparison reject overlong,
    // surrogate and too-large forms; later bytes need only be continuation bytes.
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0)
            lo = 0xA0;  // overlong
        else if (b0 == 0xED)
            hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0)
            lo = 0x90;  // overlong
        else if (b0 == 0xF4)
            hi = 0x8F;  // above U+10FFFF
    } else {
        // Continuation bytes, the overlong leads C0 and C1, and F5 through FF never begin a
        // sequence.
        return 0;
    }
    // Counts the bytes left after the lead by subtraction so nothing overflows. E.g. n = 3, i = 1
    // with lead E2 needs 2 but only 1 remains, so the result is 0.
    if (n - i - 1 < need) return 0;
    const unsigned char b1 = bytes[i + 1];
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k <= need; ++k) {
        if (!is_utf8_continuation(bytes[i + k])) return 0;
    }
    return need + 1;
}

bool valid(const unsigned char* bytes, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        const std::size_t len = sequence_length(bytes, n, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept { return valid(bytes.data(), bytes.size()); }

bool is_valid_utf8(std::string_view text) noexcept {
    return valid(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

char32_t next_code_point(std::string_view text, std::size_t& i) noexcept {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t len = sequence_length(bytes, text.size(), i);
    // Skipping a single bad byte lets the next call resynchronise, so a run of bad bytes gives one
    // U+FFFD each.
    if (len == 0) {
        ++i;
        return 0xFFFD;
    }
    char32_t cp;
    switch (len) {
        case 1: cp = bytes[i]; break;
        // The lead keeps 5, 4 or 3 payload bits, and each continuation adds 6. E.g. C3 A9 gives
        // (0x03 << 6) | 0x29 = 0xE9.
        case 2: cp = bytes[i] & 0x1F; break;
        case 3: cp = bytes[i] & 0x0F; break;
        default: cp = bytes[i] & 0x07; break;
    }
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
    i += len;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace kaldrin::foundation
