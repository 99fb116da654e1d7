/*
 * Checks the lexer's token stream and error text against tables of inputs, then checks how tokens
 * print as text. Each table row runs through lexer::tokenize, which returns either the whole token
 * vector or one error string. Success rows compare every token in order, and error rows compare
 * the string exactly. The printing tests cover Token::to_string, optional_token_text and
 * shortest_double_text. The last test feeds printed floats back into the lexer, so the printed
 * form and the lexer's float reading must stay in step.
 */
#include "sql_filter/lexer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "sql_filter/token.hpp"

namespace kaldrin::sql_filter {
namespace {

using K = Token::Kind;

// Builds a token that carries only its kind, for operators, parentheses and keywords.
Token op(K k) { return Token::of(k); }

// One table row: the input text and the exact tokens, in order, that it must yield.
struct TokensCase {
    std::string text;
    std::vector<Token> tokens;
};

class LexerTokens : public ::testing::TestWithParam<TokensCase> {};

// The size assertion stops the test before the loop, so the loop never indexes past either vector.
// Each mismatch prints both tokens through to_string.
TEST_P(LexerTokens, GivesTokens) {
    const auto& c = GetParam();
    auto got = lexer::tokenize(c.text);
    ASSERT_TRUE(got.has_value()) << "'" << c.text << "': " << got.error();
    ASSERT_EQ(got->size(), c.tokens.size()) << "'" << c.text << "'";
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
        EXPECT_EQ((*got)[i], c.tokens[i])
            << "'" << c.text << "' token " << i << ": " << (*got)[i].to_string() << " vs " << c.tokens[i].to_string();
    }
}

// Overflowing float literals lex to infinity rather than failing, so the rows for 1e400 and -1e400
// need this value.
const double kInf = std::numeric_limits<double>::infinity();

// Rows pin down rules that are easy to break. "==" gives two Eq tokens. A '-' directly before a
// digit is the sign of the number, so "a-5" is an identifier then -5, and the int64 minimum fits.
// "1e5e3" ends the float after 1e5. Floats overflow to infinity and underflow to zero. Inside
// quotes '' is one quote and backslashes stay as written. Keywords and TRUE/FALSE match in any
// case but only as whole words. Dots join identifier parts.
INSTANTIATE_TEST_SUITE_P(
    Table, LexerTokens,
    ::testing::Values(
        TokensCase{"", {}}, TokensCase{" \t\n\f\r ", {}},
        TokensCase{"a <> b", {Token::ident("a"), op(K::Neq), Token::ident("b")}},
        TokensCase{"a != b", {Token::ident("a"), op(K::Neq), Token::ident("b")}},
        TokensCase{"a == 1", {Token::ident("a"), op(K::Eq), op(K::Eq), Token::int_lit(1)}},
        TokensCase{"<=>=<>< >()",
                   {op(K::Le), op(K::Ge), op(K::Neq), op(K::Lt), op(K::Gt), op(K::LParen), op(K::RParen)}},
        TokensCase{"a<", {Token::ident("a"), op(K::Lt)}},
        TokensCase{"x=-5", {Token::ident("x"), op(K::Eq), Token::int_lit(-5)}},
        TokensCase{"a-5", {Token::ident("a"), Token::int_lit(-5)}},
        TokensCase{"007 -0", {Token::int_lit(7), Token::int_lit(0)}},
        TokensCase{"-9223372036854775808", {Token::int_lit(std::numeric_limits<std::int64_t>::min())}},
        TokensCase{"9223372036854775807", {Token::int_lit(std::numeric_limits<std::int64_t>::max())}},
        TokensCase{"1e5e3", {Token::float_lit(100000.0), Token::ident("e3")}},
        TokensCase{"1. 1.e5 1.5 2.5E+3 -1.5e-3",
                   {Token::float_lit(1.0), Token::float_lit(100000.0), Token::float_lit(1.5), Token::float_lit(2500.0),
                    Token::float_lit(-0.0015)}},
        TokensCase{"1e400 -1e400 1e-400 0.0e99999999999999999999",
                   {Token::float_lit(kInf), Token::float_lit(-kInf), Token::float_lit(0.0), Token::float_lit(0.0)}},
        TokensCase{"%0 %4294967295 %007", {Token::param(0), Token::param(4294967295u), Token::param(7)}},
        TokensCase{"%1abc", {Token::param(1), Token::ident("abc")}},
        TokensCase{"'it''s' '' ''''", {Token::str_lit("it's"), Token::str_lit(""), Token::str_lit("'")}},
        TokensCase{"'é' 'a\nb\"c\\'", {Token::str_lit("é"), Token::str_lit("a\nb\"c\\")}},
        TokensCase{"'a%' LIKE", {Token::str_lit("a%"), op(K::Like)}},
        TokensCase{"Between between BETWEEN", {op(K::Between), op(K::Between), op(K::Between)}},
        TokensCase{"and Or nOT like", {op(K::And), op(K::Or), op(K::Not), op(K::Like)}},
        TokensCase{"true FALSE fAlSe Truex",
                   {Token::bool_lit(true), Token::bool_lit(false), Token::bool_lit(false), Token::ident("Truex")}},
        TokensCase{"and.x ANDY a.b.c _x1 pos.x",
                   {Token::ident("and.x"), Token::ident("ANDY"), Token::ident("a.b.c"), Token::ident("_x1"),
                    Token::ident("pos.x")}},
        TokensCase{"x\tBETWEEN\n1\fAND\r5",
                   {Token::ident("x"), op(K::Between), Token::int_lit(1), op(K::And), Token::int_lit(5)}},
        TokensCase{"(a>=%2)", {op(K::LParen), Token::ident("a"), op(K::Ge), Token::param(2), op(K::RParen)}}));

// One row: the input text and the exact error string tokenize must return.
struct ErrorCase {
    std::string text;
    std::string error;
};

class LexerErrors : public ::testing::TestWithParam<ErrorCase> {};

// The message on the first assertion reads got->size() only when that assertion fails, which is
// exactly when a value is present.
TEST_P(LexerErrors, GivesExactError) {
    const auto& c = GetParam();
    auto got = lexer::tokenize(c.text);
    ASSERT_FALSE(got.has_value()) << "'" << c.text << "' gave " << got->size() << " tokens";
    EXPECT_EQ(got.error(), c.error) << "'" << c.text << "'";
}

// Positions count from 0, so in "a ! b" the '!' is at 2. A '-' with a space before its digit and a
// '.' with no digit before it are errors. \v is not whitespace, though \f is. An exponent with no
// digits is reported as not a float. Integers outside int64 and parameter indexes above 4294967295
// fail, and leading zeros do not bring %000099999999999 into range.
INSTANTIATE_TEST_SUITE_P(
    Table, LexerErrors,
    ::testing::Values(ErrorCase{"x = - 5", "unerwartetes Zeichen '-' an Position 4"},
                      ErrorCase{"1.5.3", "unerwartetes Zeichen '.' an Position 3"},
                      ErrorCase{"a ! b", "unerwartetes Zeichen '!' an Position 2"},
                      ErrorCase{"a; b", "unerwartetes Zeichen ';' an Position 1"},
                      ErrorCase{"a \v b", "unerwartetes Zeichen '\v' an Position 2"},
                      ErrorCase{"é = 1", "unerwartetes Zeichen 'é' an Position 0"},
                      ErrorCase{"x = 1 é", "unerwartetes Zeichen 'é' an Position 6"},
                      ErrorCase{"x = \xF0\x9F\x99\x82", "unerwartetes Zeichen '\xF0\x9F\x99\x82' an Position 4"},
                      ErrorCase{"x = \x80", "unerwartetes Zeichen '\xEF\xBF\xBD' an Position 4"},
                      ErrorCase{"x = .5", "unerwartetes Zeichen '.' an Position 4"},
                      ErrorCase{"1.5e3.5", "unerwartetes Zeichen '.' an Position 5"},
                      ErrorCase{"1e", "not a float: '1e'"}, ErrorCase{"1e-", "not a float: '1e-'"},
                      ErrorCase{"x = 1.e", "not a float: '1.e'"}, ErrorCase{"-1E+ = x", "not a float: '-1E+'"},
                      ErrorCase{"9223372036854775808", "not an integer: '9223372036854775808'"},
                      ErrorCase{"-9223372036854775809", "not an integer: '-9223372036854775809'"},
                      ErrorCase{"abc = %", "leerer Parameter-Index an Position 6"},
                      ErrorCase{"%x", "leerer Parameter-Index an Position 0"},
                      ErrorCase{"%4294967296", "Parameter-Index '4294967296' > u32::MAX"},
                      ErrorCase{"a = %000099999999999", "Parameter-Index '000099999999999' > u32::MAX"},
                      ErrorCase{"'abc", "unterminiertes String-Literal"},
                      ErrorCase{"'it''", "unterminiertes String-Literal"},
                      // Tokenizing ends before parsing starts.
                      ErrorCase{"a = 'x", "unterminiertes String-Literal"},
                      ErrorCase{"(( = 'x", "unterminiertes String-Literal"},
                      // The first fault in the text is reported.
                      ErrorCase{"a = 1e OR b = 'x", "not a float: '1e'"}));

// Each row pairs a token with the exact text to_string must give. Strings print in double quotes
// with '"' and '\' escaped and control characters written as escapes. Whole floats keep ".0".
// Floats print in plain decimals from 0.0001 up to 9999999999999998.0 and in exponent form outside
// that range, so 0.00009 gives 9e-5 and 1e16 gives 1e16.
TEST(LexerTokenText, FormsOfEveryKind) {
    const std::pair<Token, std::string> cases[] = {
        {Token::ident("speed"), "Ident(\"speed\")"},
        {Token::str_lit("it's"), "StrLit(\"it's\")"},
        {Token::str_lit("a\"b\\c"), "StrLit(\"a\\\"b\\\\c\")"},
        {Token::str_lit(std::string("\n\r\t\0\x01\x7f\xc2\x85", 8)), "StrLit(\"\\n\\r\\t\\0\\u{1}\\u{7f}\\u{85}\")"},
        {Token::str_lit("é€"), "StrLit(\"é€\")"},
        {Token::int_lit(-5), "IntLit(-5)"},
        {Token::param(2), "Param(2)"},
        {Token::param(4294967295u), "Param(4294967295)"},
        {Token::bool_lit(true), "BoolLit(true)"},
        {Token::bool_lit(false), "BoolLit(false)"},
        {Token::float_lit(1.0), "FloatLit(1.0)"},
        {Token::float_lit(0.25), "FloatLit(0.25)"},
        {Token::float_lit(-1500.0), "FloatLit(-1500.0)"},
        {Token::float_lit(100000.0), "FloatLit(100000.0)"},
        {Token::float_lit(0.1), "FloatLit(0.1)"},
        {Token::float_lit(123456.789), "FloatLit(123456.789)"},
        {Token::float_lit(0.0001), "FloatLit(0.0001)"},
        {Token::float_lit(0.00009), "FloatLit(9e-5)"},
        {Token::float_lit(9999999999999998.0), "FloatLit(9999999999999998.0)"},
        {Token::float_lit(1e16), "FloatLit(1e16)"},
        {Token::float_lit(1.2345e20), "FloatLit(1.2345e20)"},
        {Token::float_lit(1.5e-7), "FloatLit(1.5e-7)"},
        {Token::float_lit(5e-324), "FloatLit(5e-324)"},
        {Token::float_lit(0.0), "FloatLit(0.0)"},
        {Token::float_lit(-0.0), "FloatLit(-0.0)"},
        {Token::float_lit(kInf), "FloatLit(inf)"},
        {Token::float_lit(-kInf), "FloatLit(-inf)"},
        {Token::of(K::RParen), "RParen"},
        {Token::of(K::Between), "Between"},
        {Token::of(K::Neq), "Neq"},
    };
    // Structured bindings split each pair into the token and its wanted text.
    for (const auto& [token, text] : cases) EXPECT_EQ(token.to_string(), text);
    // optional_token_text prints a present token as Some(...) and a null pointer as None, the same
    // form the parser's "expected comparison op" errors show.
    const Token not_token = Token::of(K::Not);
    EXPECT_EQ(optional_token_text(&not_token), "Some(Not)");
    EXPECT_EQ(optional_token_text(nullptr), "None");
}

// Every float the lexer reads prints in a form it reads back to the same value.
TEST(LexerTokenText, FloatFormsReadBack) {
    // The values include the largest finite double, the smallest subnormal and 0.1 + 0.2, whose
    // shortest form needs 17 significant digits.
    const double values[] = {
        1.0, 0.25, 1e16, 1.5e-7, 5e-324, 1.7976931348623157e308, 0.1 + 0.2, 123.456e-10, 9.999999999999999e15};
    for (double v : values) {
        // Each printed text must lex to exactly one float token equal to the value. A form that
        // lost digits, or that printed 1.0 as "1" and so lexed as an integer, would fail here.
        const std::string text = shortest_double_text(v);
        auto back = lexer::tokenize(text);
        ASSERT_TRUE(back.has_value()) << text;
        ASSERT_EQ(back->size(), 1u) << text;
        EXPECT_EQ((*back)[0], Token::float_lit(v)) << text;
    }
}

}  // namespace
}  // namespace kaldrin::sql_filter
