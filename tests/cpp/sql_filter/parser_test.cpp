/*
 * Checks that parser::parse turns filter text into the expected expression tree or the exact error
 * string. Trees are compared mostly through Expr::to_string, which prints comparisons inline and
 * AND, OR and NOT as And(...), Or(...) and Not(...). One test builds trees from Expr and Operand
 * factories to show that operand kinds survive parsing. Further tests bound the combined depth of
 * parentheses and NOT, and show that very long AND and OR chains parse, compare and print.
 */
#include "sql_filter/parser.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kaldrin::sql_filter {
namespace {

struct TreeCase {
    std::string text;
    std::string tree;  // Expr::to_string()
};

class ParserTrees : public ::testing::TestWithParam<TreeCase> {};

// Success is asserted first, so a parse error is printed instead of a tree compared against
// nothing.
TEST_P(ParserTrees, GivesTree) {
    const auto& c = GetParam();
    auto got = parser::parse(c.text);
    ASSERT_TRUE(got.has_value()) << "'" << c.text << "': " << got.error();
    EXPECT_EQ(got->to_string(), c.tree) << "'" << c.text << "'";
}

// Rows fix precedence and grouping. NOT binds tighter than AND, AND binds tighter than OR, and
// both chains group to the left, so "a = 1 OR b = 2 OR c = 3" gives Or(Or(..), ..). The AND after
// a BETWEEN lower bound belongs to the BETWEEN. Parentheses leave no node, "!=" prints as "<>",
// and numbers print in normalised form, so -1.5e3 prints as -1500.0.
INSTANTIATE_TEST_SUITE_P(
    Table, ParserTrees,
    ::testing::Values(
        TreeCase{"a = 1", "a = 1"}, TreeCase{"a = 1 AND b = 2 OR c = 3", "Or(And(a = 1, b = 2), c = 3)"},
        TreeCase{"a = 1 OR b = 2 AND c = 3", "Or(a = 1, And(b = 2, c = 3))"},
        TreeCase{"a = 1 OR b = 2 OR c = 3", "Or(Or(a = 1, b = 2), c = 3)"},
        TreeCase{"a = 1 AND b = 2 AND c = 3", "And(And(a = 1, b = 2), c = 3)"},
        TreeCase{"NOT a = 1 AND b = 2", "And(Not(a = 1), b = 2)"}, TreeCase{"NOT NOT x = 1", "Not(Not(x = 1))"},
        TreeCase{"NOT (a = 1 OR b LIKE 'x')", "Not(Or(a = 1, b LIKE 'x'))"},
        TreeCase{"(a = 1 OR b = 2) AND c = 3", "And(Or(a = 1, b = 2), c = 3)"}, TreeCase{"((((a = b))))", "a = b"},
        TreeCase{"x BETWEEN 1 AND 5 AND y = 2", "And(x BETWEEN 1 AND 5, y = 2)"},
        TreeCase{"x NOT BETWEEN 'a' AND 'm'", "x NOT BETWEEN 'a' AND 'm'"},
        TreeCase{"x between %0 and %1 or NOT y not between 1.5 and TRUE",
                 "Or(x BETWEEN %0 AND %1, Not(y NOT BETWEEN 1.5 AND TRUE))"},
        TreeCase{"a <> %0 AND name LIKE 'abc%'", "And(a <> %0, name LIKE 'abc%')"}, TreeCase{"a != b", "a <> b"},
        TreeCase{"1 < a OR %1 <= %2 OR FALSE >= 'q' OR a > 1.0", "Or(Or(Or(1 < a, %1 <= %2), FALSE >= 'q'), a > 1.0)"},
        TreeCase{"pos.x >= -1.5e3", "pos.x >= -1500.0"}, TreeCase{"a = 'it''s'", "a = 'it''s'"}));

// Compares whole trees with operator== against trees built from factories, so field, parameter and
// literal kinds must match, not only the printed text.
TEST(Parser, OperandsKeepTheirKinds) {
    auto got = parser::parse("a <> %0 AND name LIKE 'abc%' OR pos.x >= -1.5e3");
    ASSERT_TRUE(got.has_value()) << got.error();
    // The OR node's left child is the AND of the first two comparisons, since AND binds tighter.
    const Expr want = Expr::or_(
        Expr::and_(Expr::compare(Operand::field("a"), CompareOp::Neq, Operand::param(0)),
                   Expr::compare(Operand::field("name"), CompareOp::Like, Operand::literal(LiteralValue::str("abc%")))),
        Expr::compare(Operand::field("pos.x"), CompareOp::Ge, Operand::literal(LiteralValue::floating(-1500.0))));
    EXPECT_TRUE(*got == want) << got->to_string();

    // 1 and 1.0, 'a' and a, TRUE and 'TRUE' are different operands.
    auto ints = parser::parse("x = 1");
    auto floats = parser::parse("x = 1.0");
    auto field = parser::parse("x = a");
    auto str = parser::parse("x = 'a'");
    ASSERT_TRUE(ints && floats && field && str);
    EXPECT_FALSE(*ints == *floats);
    EXPECT_FALSE(*field == *str);
    // get_if gives the root as a Compare node; the assertion stops the test before right is read
    // if nothing came back.
    const auto* c = ints->get_if<Expr::Compare>();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->right, Operand::literal(LiteralValue::integer(1)));
    // NOT before BETWEEN sets negated on the Between node instead of wrapping it in a Not node.
    auto between = parser::parse("x NOT BETWEEN TRUE AND %3");
    ASSERT_TRUE(between.has_value());
    const auto* b = between->get_if<Expr::Between>();
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->negated);
    EXPECT_EQ(b->lower, Operand::literal(LiteralValue::boolean(true)));
    EXPECT_EQ(b->upper, Operand::param(3));
}

struct ErrorCase {
    std::string text;
    std::string error;
};

class ParserErrors : public ::testing::TestWithParam<ErrorCase> {};

// On an unexpected success the message prints the tree that came back.
TEST_P(ParserErrors, GivesExactError) {
    const auto& c = GetParam();
    auto got = parser::parse(c.text);
    ASSERT_FALSE(got.has_value()) << "'" << c.text << "' gave " << got->to_string();
    EXPECT_EQ(got.error(), c.error) << "'" << c.text << "'";
}

// Running out of tokens anywhere gives "unexpected end". A missing comparison operator names the
// token found, or None at the end. Operands cannot be parenthesised, so "a = (1)" fails at LParen.
// Trailing positions count tokens, not characters: in "(a = 1) (b = 2)" the tokens ( a = 1 ) take
// 0 to 4, so the second '(' is token 5.
INSTANTIATE_TEST_SUITE_P(
    Table, ParserErrors,
    ::testing::Values(ErrorCase{"", "unexpected end"}, ErrorCase{"   ", "unexpected end"},
                      ErrorCase{"a =", "unexpected end"}, ErrorCase{"a = 1 AND", "unexpected end"},
                      ErrorCase{"NOT", "unexpected end"}, ErrorCase{"a LIKE", "unexpected end"},
                      ErrorCase{"x BETWEEN 1 AND", "unexpected end"},
                      ErrorCase{"x BETWEEN 1 OR 5", "expected AND after BETWEEN lower bound"},
                      ErrorCase{"x BETWEEN 1", "expected AND after BETWEEN lower bound"},
                      ErrorCase{"a = 1 OR x NOT BETWEEN 1 5", "expected AND after BETWEEN lower bound"},
                      ErrorCase{"x NOT = 1", "expected comparison op, got Some(Not)"},
                      ErrorCase{"x NOT", "expected comparison op, got Some(Not)"},
                      ErrorCase{"a 5", "expected comparison op, got Some(IntLit(5))"},
                      ErrorCase{"a", "expected comparison op, got None"},
                      ErrorCase{"a = 'x' AND (b", "expected comparison op, got None"},
                      ErrorCase{"(a) = 1", "expected comparison op, got Some(RParen)"},
                      ErrorCase{"a AND b", "expected comparison op, got Some(And)"},
                      ErrorCase{"'a' 'b\"c'", "expected comparison op, got Some(StrLit(\"b\\\"c\"))"},
                      ErrorCase{"x 1.5e300", "expected comparison op, got Some(FloatLit(1.5e300))"},
                      ErrorCase{"(a = 1", "expected ')'"}, ErrorCase{"((a = 1) OR (b = 2)", "expected ')'"},
                      ErrorCase{"a = )", "expected operand, got RParen"},
                      ErrorCase{"()", "expected operand, got RParen"}, ErrorCase{"= 1", "expected operand, got Eq"},
                      ErrorCase{"x BETWEEN AND 5", "expected operand, got And"},
                      ErrorCase{"a = (1)", "expected operand, got LParen"},
                      ErrorCase{"a = 1 )", "unexpected trailing token at position 3"},
                      ErrorCase{"a = 1 b = 2", "unexpected trailing token at position 3"},
                      ErrorCase{"a = b = c", "unexpected trailing token at position 3"},
                      ErrorCase{"(a = 1) (b = 2)", "unexpected trailing token at position 5"},
                      // A lexical fault wins over an earlier syntax fault.
                      ErrorCase{"a = 1 AND b = 'x", "unterminiertes String-Literal"},
                      ErrorCase{") %", "leerer Parameter-Index an Position 2"}));

// Builds s repeated n times, reserving once up front so the long inputs below are not regrown.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Nesting is bounded at 256 levels of parentheses and NOT together; deeper
// text fails with a clear error instead of exhausting the stack.
TEST(ParserNesting, BoundedAt256Levels) {
    // 256 opening parentheses is the deepest nesting allowed, and the parentheses vanish from the
    // printed tree.
    const std::string deepest = repeat("(", 256) + "a = 1" + repeat(")", 256);
    auto ok = parser::parse(deepest);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_EQ(ok->to_string(), "a = 1");

    // One more level, 257, must fail with the depth error rather than parse.
    auto parens = parser::parse(repeat("(", 257) + "a = 1" + repeat(")", 257));
    ASSERT_FALSE(parens.has_value());
    EXPECT_EQ(parens.error(), parser::NESTING_TOO_DEEP);

    auto nots = parser::parse(repeat("NOT ", 256) + "a = 1");
    ASSERT_TRUE(nots.has_value()) << nots.error();
    auto too_many_nots = parser::parse(repeat("NOT ", 257) + "a = 1");
    ASSERT_FALSE(too_many_nots.has_value());
    EXPECT_EQ(too_many_nots.error(), parser::NESTING_TOO_DEEP);

    // The levels of both kinds add up.
    auto mixed = parser::parse(repeat("NOT (", 128) + "a = 1" + repeat(")", 128));
    // 128 NOTs and 128 parentheses add up to exactly 256 levels and pass. The NOT added inside on
    // the next line makes 257.
    ASSERT_TRUE(mixed.has_value()) << mixed.error();
    auto mixed_deep = parser::parse(repeat("NOT (", 128) + "NOT a = 1" + repeat(")", 128));
    ASSERT_FALSE(mixed_deep.has_value());
    EXPECT_EQ(mixed_deep.error(), parser::NESTING_TOO_DEEP);

    // Levels that are closed again do not count.
    auto siblings = parser::parse(repeat("(a = 1) AND ", 1000) + "(a = 1)");
    EXPECT_TRUE(siblings.has_value());

    // Far deeper input ends in the same error, quickly and without recursion.
    auto huge = parser::parse(repeat("(", 1'000'000));
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error(), parser::NESTING_TOO_DEEP);
    auto huge_not = parser::parse(repeat("NOT ", 500'000) + "a = 1");
    ASSERT_FALSE(huge_not.has_value());
    EXPECT_EQ(huge_not.error(), parser::NESTING_TOO_DEEP);
}

// AND / OR chains are not nesting: a long chain is a valid expression, and the
// left-deep tree it gives is compared, printed and destroyed without recursion.
TEST(ParserNesting, LongChainsAreValid) {
    // 200000 terms give 199999 nested And nodes.
    const std::size_t n = 200'000;
    const std::string text = "a = 1" + repeat(" AND a = 1", n - 1);
    auto first = parser::parse(text);
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = parser::parse(text);
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(*first == *second);
    const std::string printed = first->to_string();
    // For n = 2 the text is "And(a = 1, a = 1)": 10 characters of terms plus 7 for one node, 17 in
    // all.
    EXPECT_EQ(printed.size(), n * 5 + (n - 1) * 7);  // "a = 1" per term; "And(", ", ", ")" per node
    EXPECT_EQ(printed.substr(0, 12), "And(And(And(");

    // The OR chain differs in operator and has one more term, so operator== must return false on
    // deep trees too.
    auto or_chain = parser::parse(repeat("x = 1 OR ", n) + "x = 2");
    ASSERT_TRUE(or_chain.has_value());
    EXPECT_FALSE(*or_chain == *first);
}

}  // namespace
}  // namespace kaldrin::sql_filter
