/*
 * Renders tokens as text for the parser's error messages: the kind name, followed by the payload
 * in parentheses for kinds that carry one. Strings are quoted with escapes by append_quoted and
 * floats are written by shortest_double_text; both can also be used on their own.
 */
#include "sql_filter/token.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "foundation/utf8.hpp"

namespace kaldrin::sql_filter {

const char* token_kind_name(Token::Kind k) noexcept {
    switch (k) {
        case Token::Kind::Ident: return "Ident";
        case Token::Kind::StrLit: return "StrLit";
        case Token::Kind::IntLit: return "IntLit";
        case Token::Kind::FloatLit: return "FloatLit";
        case Token::Kind::BoolLit: return "BoolLit";
        case Token::Kind::Param: return "Param";
        case Token::Kind::Eq: return "Eq";
        case Token::Kind::Neq: return "Neq";
        case Token::Kind::Lt: return "Lt";
        case Token::Kind::Le: return "Le";
        case Token::Kind::Gt: return "Gt";
        case Token::Kind::Ge: return "Ge";
        case Token::Kind::And: return "And";
        case Token::Kind::Or: return "Or";
        case Token::Kind::Not: return "Not";
        case Token::Kind::Like: return "Like";
        case Token::Kind::Between: return "Between";
        case Token::Kind::LParen: return "LParen";
        case Token::Kind::RParen: return "RParen";
    }
    // Reached only for a value outside the listed kinds.
    return "?";
}

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        // Works per code point, so a multi-byte character is copied or escaped as a whole.
        const char32_t cp = foundation::next_code_point(text, i);
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            char buf[16];
            const int n = std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out.append(buf, static_cast<std::size_t>(n));
        } else if (cp == 0xFFFD && i - start == 1) {
            foundation::append_utf8(out, cp);  // an invalid byte shows as U+FFFD
        } else {
            out.append(text.substr(start, i - start));
        }
    }
    out.push_back('"');
}

std::string shortest_double_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    std::string out;
    if (std::signbit(v)) out.push_back('-');
    const double a = std::fabs(v);
    // Zero keeps its sign, so -0.0 prints as "-0.0".
    if (a == 0.0) return out + "0.0";

    // Shortest round-trip digits in scientific form, e.g. "1.5e-07".
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    // Mantissa digits without the dot: "1.5e+03" gives digits "15", and the lines below give exp10
    // 3.
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);

    // The exponent is printed from the parsed integer, so "1.5e-07" becomes "1.5e-7".
    if (a >= 1e16 || a < 1e-4) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(exp10);
        return out;
    }
    if (exp10 >= 0) {
        const auto int_len = static_cast<std::size_t>(exp10) + 1;
        // Example 1500.0: digits "15" and int_len 4, so two zeros are padded, giving "1500.0".
        // 123.45 has five digits and splits as "123.45".
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, int_len);
            out.push_back('.');
            out.append(digits, int_len);
        }
    } else {
        // Example 0.25: digits "25" and exp10 -1, so no zeros follow "0.". 0.0025 has exp10 -3 and
        // gets two zeros: "0.0025".
        out += "0.";
        out.append(static_cast<std::size_t>(-exp10 - 1), '0');
        out += digits;
    }
    return out;
}

std::string Token::to_string() const {
    std::string out = token_kind_name(kind_);
    switch (kind_) {
        case Kind::Ident:
        case Kind::StrLit:
            out.push_back('(');
            append_quoted(out, text());
            out.push_back(')');
            break;
        case Kind::IntLit: out += "(" + std::to_string(int_value()) + ")"; break;
        case Kind::FloatLit: out += "(" + shortest_double_text(float_value()) + ")"; break;
        case Kind::BoolLit: out += bool_value() ? "(true)" : "(false)"; break;
        case Kind::Param: out += "(" + std::to_string(param_index()) + ")"; break;
        default: break;
    }
    return out;
}

std::string optional_token_text(const Token* token) {
    if (token == nullptr) return "None";
    return "Some(" + token->to_string() + ")";
}

}  // namespace kaldrin::sql_filter
