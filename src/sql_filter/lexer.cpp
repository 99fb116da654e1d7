/*
 * Turns filter text into tokens in one left-to-right pass over its bytes. Whitespace is skipped,
 * and operators and parentheses are matched on their first byte with one byte of lookahead. Quoted
 * strings, parameters, numbers and identifiers are each scanned to their end before the next token
 * starts. Floats go through the standard exact reader, and a text too large or too small for a
 * double becomes infinity or signed zero instead of an error. Keywords are recognised after ASCII
 * upper-casing, so they match in any case, and the first fault stops the scan and returns its
 * message.
 */
#include "sql_filter/lexer.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "foundation/utf8.hpp"

namespace kaldrin::sql_filter::lexer {

namespace {

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ident_start(char c) noexcept { return is_alpha(c) || c == '_'; }
constexpr bool is_ident_part(char c) noexcept { return is_alpha(c) || is_digit(c) || c == '_' || c == '.'; }
constexpr bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Decodes the whole code point at byte offset pos, so a multi-byte UTF-8 character appears entire
// in the message while the reported position stays a byte offset.
std::string unexpected_character(std::string_view text, std::size_t pos) {
    std::size_t i = pos;
    const char32_t cp = foundation::next_code_point(text, i);
    std::string out = "unerwartetes Zeichen '";
    foundation::append_utf8(out, cp);
    out += "' an Position " + std::to_string(pos);
    return out;
}

// Value of a number text that the exact reader found out of range: infinity
// when its magnitude is above the double range, zero when below it. Decided by
// the decimal exponent of its first significant digit.
double out_of_range_value(std::string_view number) {
    const bool negative = !number.empty() && number.front() == '-';
    if (negative) number.remove_prefix(1);
    const std::size_t e_pos = number.find_first_of("eE");
    const std::string_view mantissa = number.substr(0, e_pos);
    const std::size_t dot = mantissa.find('.');
    const std::string_view int_part = mantissa.substr(0, dot);
    const std::string_view frac_part = dot == std::string_view::npos ? std::string_view{} : mantissa.substr(dot + 1);

    long long lead = 0;  // decimal exponent of the first significant digit
    const std::size_t first_int = int_part.find_first_not_of('0');
    if (first_int != std::string_view::npos) {
        // Example: "00120" has its first nonzero digit at index 2 of 5, so lead is 5 - 2 - 1 = 2,
        // the exponent of 1.2e2.
        lead = static_cast<long long>(int_part.size() - first_int) - 1;
    } else {
        const std::size_t first_frac = frac_part.find_first_not_of('0');
        if (first_frac == std::string_view::npos) return negative ? -0.0 : 0.0;
        // Example: "0.00045" has an all-zero integer part and its first nonzero fraction digit at
        // index 3, so lead is -3 - 1 = -4, the exponent of 4.5e-4.
        lead = -static_cast<long long>(first_frac) - 1;
    }
    long long exp10 = 0;
    if (e_pos != std::string_view::npos) {
        std::string_view e = number.substr(e_pos + 1);
        bool e_negative = false;
        if (!e.empty() && (e.front() == '+' || e.front() == '-')) {
            e_negative = e.front() == '-';
            e.remove_prefix(1);
        }
        for (char c : e) {
            // Digits stop accumulating once the exponent reaches a billion, so a long exponent
            // string cannot overflow long long.
            if (exp10 < 1'000'000'000) exp10 = exp10 * 10 + (c - '0');
        }
        if (e_negative) exp10 = -exp10;
    }
    // A positive exponent for the first significant digit means the text overflowed, and otherwise
    // it underflowed. Example: "5e400" gives 0 + 400, so infinity, and "5e-400" gives -400, so
    // zero.
    const double magnitude = lead + exp10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
}

// Reads a scanned number text with a fraction or exponent as the nearest
// double; false when it is no valid decimal number ("1e", "1.e", "1e-").
bool read_float(std::string_view number, double& out) {
    const char* first = number.data();
    const char* last = first + number.size();
    double v = 0.0;
    const auto res = std::from_chars(first, last, v, std::chars_format::general);
    // Text the reader did not consume entirely is rejected: with "1e" the reader stops before the
    // bare e.
    if (res.ptr != last) return false;
    // Tested after the full-consumption check, because the reader still reports the end of the
    // matched pattern when the value does not fit a double.
    if (res.ec == std::errc::result_out_of_range) {
        out = out_of_range_value(number);
        return true;
    }
    if (res.ec != std::errc{}) return false;
    out = v;
    return true;
}

// Appends the keyword token an identifier stands for (compared after ASCII
// upper-casing); false when it is no keyword.
bool push_keyword(std::string_view word, std::vector<Token>& tokens) {
    // BETWEEN, at seven letters, is the longest keyword, so any longer word is an identifier and
    // the eight-byte buffer below cannot overflow.
    if (word.size() > 7) return false;
    char upper[8] = {};
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    const std::string_view u(upper, word.size());
    if (u == "AND") {
        tokens.push_back(Token::of(Token::Kind::And));
    } else if (u == "OR") {
        tokens.push_back(Token::of(Token::Kind::Or));
    } else if (u == "NOT") {
        tokens.push_back(Token::of(Token::Kind::Not));
    } else if (u == "LIKE") {
        tokens.push_back(Token::of(Token::Kind::Like));
    } else if (u == "BETWEEN") {
        tokens.push_back(Token::of(Token::Kind::Between));
    } else if (u == "TRUE") {
        tokens.push_back(Token::bool_lit(true));
    } else if (u == "FALSE") {
        tokens.push_back(Token::bool_lit(false));
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::expected<std::vector<Token>, std::string> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    const std::size_t n = text.size();
    std::size_t i = 0;
    // Yields NUL past the end, so the digit test after a trailing '-' needs no bounds check of its
    // own.
    auto at = [&](std::size_t k) { return k < n ? text[k] : '\0'; };
    while (i < n) {
        const char c = text[i];
        if (is_space(c)) {
            ++i;
            continue;
        }
        switch (c) {
            case '(':
                tokens.push_back(Token::of(Token::Kind::LParen));
                ++i;
                continue;
            case ')':
                tokens.push_back(Token::of(Token::Kind::RParen));
                ++i;
                continue;
            case '=':
                tokens.push_back(Token::of(Token::Kind::Eq));
                ++i;
                continue;
            case '<':
                // The two-byte forms are tested before the one-byte form, so "<=" is not read as
                // "<" followed by "=".
                if (i + 1 < n && text[i + 1] == '>') {
                    tokens.push_back(Token::of(Token::Kind::Neq));
                    i += 2;
                } else if (i + 1 < n && text[i + 1] == '=') {
                    tokens.push_back(Token::of(Token::Kind::Le));
                    i += 2;
                } else {
                    tokens.push_back(Token::of(Token::Kind::Lt));
                    ++i;
                }
                continue;
            case '>':
                if (i + 1 < n && text[i + 1] == '=') {
                    tokens.push_back(Token::of(Token::Kind::Ge));
                    i += 2;
                } else {
                    tokens.push_back(Token::of(Token::Kind::Gt));
                    ++i;
                }
                continue;
            case '!':
                if (i + 1 < n && text[i + 1] == '=') {
                    tokens.push_back(Token::of(Token::Kind::Neq));
                    i += 2;
                    continue;
                }
                return std::unexpected(unexpected_character(text, i));
            case '%': {
                std::size_t end = i + 1;
                while (end < n && is_digit(text[end])) ++end;
                // A '%' with no digit after it, as in "%a", is an error reported at the byte
                // offset of the '%'.
                if (end == i + 1) return std::unexpected("leerer Parameter-Index an Position " + std::to_string(i));
                const std::string_view digits = text.substr(i + 1, end - i - 1);
                std::uint32_t index = 0;
                const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), index);
                // Only digits were taken, so the only failure left is overflow, e.g.
                // "%4294967296".
                if (res.ec != std::errc{}) {
                    return std::unexpected("Parameter-Index '" + std::string(digits) + "' > u32::MAX");
                }
                tokens.push_back(Token::param(index));
                i = end;
                continue;
            }
            // Scans from quote to quote, and a doubled quote adds one quote and continues, so
            // 'it''s' gives it's. Bytes between the quotes are copied unchanged, whatever their
            // encoding.
            case '\'': {
                std::string value;
                std::size_t k = i + 1;
                for (;;) {
                    const std::size_t quote = text.find('\'', k);
                    if (quote == std::string_view::npos) return std::unexpected("unterminiertes String-Literal");
                    value.append(text.substr(k, quote - k));
                    if (quote + 1 < n && text[quote + 1] == '\'') {
                        value.push_back('\'');
                        k = quote + 2;
                        continue;
                    }
                    i = quote + 1;
                    break;
                }
                tokens.push_back(Token::str_lit(std::move(value)));
                continue;
            }
            default: break;
        }

        // A '-' starts a number only when a digit follows it directly; "- 5" or a lone '-' fails
        // as an unexpected character.
        if (is_digit(c) || (c == '-' && is_digit(at(i + 1)))) {
            std::size_t end = i + (c == '-' ? 1 : 0);
            bool dot = false;
            bool exponent = false;
            // Greedy scan: at most one dot, only before any exponent, and at most one exponent
            // with an optional sign. "1.2.3" stops at the second dot, which then fails as an
            // unexpected character.
            while (end < n) {
                const char d = text[end];
                if (is_digit(d)) {
                    ++end;
                } else if (d == '.' && !dot && !exponent) {
                    dot = true;
                    ++end;
                } else if ((d == 'e' || d == 'E') && !exponent) {
                    exponent = true;
                    ++end;
                    if (end < n && (text[end] == '+' || text[end] == '-')) ++end;
                } else {
                    break;
                }
            }
            const std::string_view number = text.substr(i, end - i);
            // A dot or an exponent makes a float even when the value is whole, so "2.0" and "2e0"
            // are FloatLit while "2" is IntLit.
            if (dot || exponent) {
                double v = 0.0;
                if (!read_float(number, v)) return std::unexpected("not a float: '" + std::string(number) + "'");
                tokens.push_back(Token::float_lit(v));
            } else {
                std::int64_t v = 0;
                const auto res = std::from_chars(number.data(), number.data() + number.size(), v);
                // Fails when the value does not fit int64, e.g. "9223372036854775808", while
                // "-9223372036854775808" still fits.
                if (res.ec != std::errc{} || res.ptr != number.data() + number.size()) {
                    return std::unexpected("not an integer: '" + std::string(number) + "'");
                }
                tokens.push_back(Token::int_lit(v));
            }
            i = end;
            continue;
        }

        if (is_ident_start(c)) {
            std::size_t end = i + 1;
            while (end < n && is_ident_part(text[end])) ++end;
            const std::string_view word = text.substr(i, end - i);
            if (!push_keyword(word, tokens)) tokens.push_back(Token::ident(std::string(word)));
            i = end;
            continue;
        }

        // Any other byte, including every non-ASCII byte outside a string, ends tokenizing here.
        return std::unexpected(unexpected_character(text, i));
    }
    return tokens;
}

}  // namespace kaldrin::sql_filter::lexer
