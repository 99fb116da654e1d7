// Deterministic mutation test of the filter lexer and parser: valid filter
// texts are truncated, bit-flipped, overwritten with significant characters,
// given inserted tokens, spliced with each other, nested far too deep and
// given oversized numbers, and every result is tokenized and parsed. Nothing
// may crash (the sanitized build watches memory and undefined behaviour), every
// fault must be one of the known messages, tokens must print back to text that
// gives the same tokens, and no call may allocate more than its input
// justifies: every allocation is counted.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sql_filter/lexer.hpp"
#include "sql_filter/parser.hpp"
#include "support/counting_allocator.hpp"

namespace kaldrin::sql_filter {
namespace {

struct Usage {
    std::size_t total = 0;
    std::size_t largest = 0;
};

template <typename F>
Usage measure(F&& f) {
    test::AllocationScope scope;
    f();
    return {scope.bytes(), scope.largest()};
}

// What a text of n bytes justifies. Tokenizing: at most one token per byte,
// in a vector that grows by doubling (at most 4 token slots per token over its
// life), texts that together hold at most the input's bytes (twice, for a
// growing string literal), and an error text of a fixed part and at most the
// input. Parsing adds at most one tree node per token (AND, OR and NOT consume
// one each, a comparison three) and an error text quoting one token, escaped
// (at most 8 bytes per input byte, \u{1f}).
std::size_t lexer_budget(std::size_t n) { return 1024 + (4 * sizeof(Token) + 4) * n; }
std::size_t parser_budget(std::size_t n) { return lexer_budget(n) + 1024 + (sizeof(Expr) + 16 + 8) * n; }

// Every message the lexer and the parser give begins with one of these.
bool known_fault(const std::string& e) {
    static const char* const prefixes[] = {
        "unterminiertes String-Literal",
        "leerer Parameter-Index an Position ",
        "Parameter-Index '",
        "not a float: '",
        "not an integer: '",
        "unerwartetes Zeichen '",
        "unexpected end",
        "expected operand, got ",
        "expected comparison op, got ",
        "expected AND after BETWEEN lower bound",
        "expected ')'",
        "unexpected trailing token at position ",
        parser::NESTING_TOO_DEEP,
    };
    for (const char* p : prefixes) {
        if (e.rfind(p, 0) == 0) return true;
    }
    return false;
}

// Text that tokenizes to exactly `tokens` again.
std::string render(const std::vector<Token>& tokens) {
    std::string out;
    for (const Token& t : tokens) {
        switch (t.kind()) {
            case Token::Kind::Ident: out += t.text(); break;
            case Token::Kind::StrLit:
                out += '\'';
                for (char c : t.text()) {
                    out += c;
                    if (c == '\'') out += '\'';
                }
                out += '\'';
                break;
            case Token::Kind::IntLit: out += std::to_string(t.int_value()); break;
            case Token::Kind::FloatLit: {
                const double v = t.float_value();
                if (v == std::numeric_limits<double>::infinity()) {
                    out += "1e999";
                } else if (v == -std::numeric_limits<double>::infinity()) {
                    out += "-1e999";
                } else {
                    out += shortest_double_text(v);
                }
                break;
            }
            case Token::Kind::BoolLit: out += t.bool_value() ? "TRUE" : "FALSE"; break;
            case Token::Kind::Param: out += "%" + std::to_string(t.param_index()); break;
            case Token::Kind::Eq: out += "="; break;
            case Token::Kind::Neq: out += "<>"; break;
            case Token::Kind::Lt: out += "<"; break;
            case Token::Kind::Le: out += "<="; break;
            case Token::Kind::Gt: out += ">"; break;
            case Token::Kind::Ge: out += ">="; break;
            case Token::Kind::And: out += "AND"; break;
            case Token::Kind::Or: out += "OR"; break;
            case Token::Kind::Not: out += "NOT"; break;
            case Token::Kind::Like: out += "LIKE"; break;
            case Token::Kind::Between: out += "BETWEEN"; break;
            case Token::Kind::LParen: out += "("; break;
            case Token::Kind::RParen: out += ")"; break;
        }
        out += ' ';
    }
    return out;
}

struct Stats {
    std::size_t runs = 0;
    std::size_t tokenized = 0;
    std::size_t parsed = 0;
};

void check(const std::string& text, Stats& stats) {
    ++stats.runs;
    std::expected<std::vector<Token>, std::string> tokens;
    const Usage lex = measure([&] { tokens = lexer::tokenize(text); });
    ASSERT_LE(lex.total, lexer_budget(text.size())) << "tokenize allocated " << lex.total << " for '" << text << "'";
    if (tokens) {
        ++stats.tokenized;
        const std::string again_text = render(*tokens);
        auto again = lexer::tokenize(again_text);
        ASSERT_TRUE(again.has_value()) << "'" << text << "' rendered as '" << again_text << "': " << again.error();
        ASSERT_EQ(again->size(), tokens->size()) << "'" << text << "' rendered as '" << again_text << "'";
        for (std::size_t i = 0; i < tokens->size(); ++i) {
            ASSERT_EQ((*again)[i], (*tokens)[i]) << "'" << text << "' token " << i << " " << (*tokens)[i].to_string();
        }
    } else {
        ASSERT_TRUE(known_fault(tokens.error())) << "'" << text << "': " << tokens.error();
    }

    std::expected<Expr, std::string> tree = std::unexpected(std::string());
    const Usage parse = measure([&] { tree = parser::parse(text); });
    ASSERT_LE(parse.total, parser_budget(text.size())) << "parse allocated " << parse.total << " for '" << text << "'";
    if (!tokens) {
        ASSERT_FALSE(tree.has_value()) << "'" << text << "'";
        ASSERT_EQ(tree.error(), tokens.error()) << "'" << text << "'";
        return;
    }
    if (tree) {
        ++stats.parsed;
        auto second = parser::parse(text);
        ASSERT_TRUE(second.has_value());
        ASSERT_TRUE(*second == *tree) << "'" << text << "'";
        // A parsed text needs a comparison, so it has at least three tokens.
        ASSERT_GE(tokens->size(), 3u) << "'" << text << "'";
        (void)tree->to_string();
    } else {
        ASSERT_TRUE(known_fault(tree.error())) << "'" << text << "': " << tree.error();
    }
}

const std::vector<std::string>& seeds() {
    static const std::vector<std::string> s = {
        "a = 1",
        "a = 1 AND b = 2 OR c = 3",
        "NOT a = 1 AND b = 2",
        "x BETWEEN 1 AND 5 AND y = 2",
        "x NOT BETWEEN 'a' AND 'm'",
        "a <> %0 AND name LIKE 'abc%'",
        "pos.x >= -1.5e3 OR pos.y < 2.5E-7",
        "(a = 1 OR b != 'it''s') AND NOT (c <= %12 OR d > TRUE)",
        "color = 'RED' AND (x BETWEEN %0 AND %1) AND shapesize >= 30",
        "((((a = b))))",
        "flag = false or name like '%é%' or n = -9223372036854775808",
        "v = 1. OR w = 1.e5 OR z = 1e5e3",
    };
    return s;
}

// Fragments inserted or written over the text.
const std::vector<std::string>& fragments() {
    static const std::vector<std::string> f = {
        "(",
        ")",
        "NOT ",
        " AND ",
        " OR ",
        "BETWEEN",
        "'",
        "''",
        "%",
        "%4294967296",
        "%007",
        "1e",
        "1.e",
        "-",
        "- 1",
        "1.5.3",
        "é",
        "\x80",
        "\xF0\x9F",
        "\v",
        "!",
        "!=",
        "<>",
        "<=",
        ">=",
        "==",
        "LIKE",
        "TRUE",
        "9223372036854775808",
        "1e999",
        "1e-999",
        "a.b.c",
        "_",
        "\t\n\f\r",
        "%0",
        "\"",
        ";",
        "\0",
    };
    return f;
}

TEST(FilterMutation, NoCrashKnownFaultsBoundedAllocation) {
    std::mt19937_64 rng(0x6b616c6472696eull);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    Stats stats;
    const auto& s = seeds();
    const auto& f = fragments();

    for (const std::string& seed : s) {
        // Every truncation.
        for (std::size_t len = 0; len <= seed.size(); ++len) {
            check(seed.substr(0, len), stats);
            if (HasFatalFailure()) return;
        }
        // Every single-bit flip.
        for (std::size_t i = 0; i < seed.size(); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                std::string t = seed;
                t[i] = static_cast<char>(t[i] ^ (1 << bit));
                check(t, stats);
                if (HasFatalFailure()) return;
            }
        }
    }

    for (int round = 0; round < 40000; ++round) {
        std::string t = s[pick(s.size())];
        const int edits = 1 + static_cast<int>(pick(4));
        for (int e = 0; e < edits; ++e) {
            switch (pick(7)) {
                case 0: t.insert(pick(t.size() + 1), f[pick(f.size())]); break;
                case 1:
                    if (!t.empty()) {
                        const std::string& frag = f[pick(f.size())];
                        const std::size_t at = pick(t.size());
                        t.replace(at, std::min(frag.size(), t.size() - at), frag);
                    }
                    break;
                case 2:
                    if (!t.empty()) t.erase(pick(t.size()), 1 + pick(4));
                    break;
                case 3: {  // splice with another seed
                    const std::string& other = s[pick(s.size())];
                    t = t.substr(0, pick(t.size() + 1)) + other.substr(pick(other.size() + 1));
                    break;
                }
                case 4:
                    if (!t.empty()) t[pick(t.size())] = static_cast<char>(rng());
                    break;
                case 5: {  // an oversized number: a long digit run or exponent
                    std::string digits(1 + pick(400), '9');
                    const char* heads[] = {"%", "", "-", "1e", "1e-", "0.", "1.5e+"};
                    t.insert(pick(t.size() + 1), " " + std::string(heads[pick(7)]) + digits + " ");
                    break;
                }
                default: {  // nesting around the text, near and past the bound
                    const std::size_t depth = 250 + pick(20);
                    std::string open;
                    std::string close(depth, ')');
                    for (std::size_t d = 0; d < depth; ++d) open += pick(2) ? "(" : "NOT ";
                    t = open + t + close;
                    break;
                }
            }
        }
        check(t, stats);
        if (HasFatalFailure()) return;
    }

    // The runs must exercise both outcomes of both stages.
    EXPECT_GT(stats.runs, 40000u);
    EXPECT_GT(stats.tokenized, stats.runs / 4);
    EXPECT_LT(stats.tokenized, stats.runs);
    EXPECT_GT(stats.parsed, stats.runs / 50);
    EXPECT_LT(stats.parsed, stats.tokenized);
    std::printf("runs %zu, tokenized %zu, parsed %zu\n", stats.runs, stats.tokenized, stats.parsed);
}

}  // namespace
}  // namespace kaldrin::sql_filter
