#pragma once
// The parser of filter expressions: text -> syntax tree, or one error text.
//
//   auto tree = parser::parse("a = 1 AND (b LIKE 'x%' OR c NOT BETWEEN %0 AND %1)");
//   if (!tree) show(tree.error());   // e.g. "expected ')'"
//
// The whole text is tokenized first (a lexical fault is returned unchanged),
// then parsed by recursive descent:
//   or-expr  := and-expr { OR and-expr }          left-associative
//   and-expr := not-expr { AND not-expr }         left-associative
//   not-expr := NOT not-expr | '(' or-expr ')' | operand comparison
//   comparison := op operand | [NOT] BETWEEN operand AND operand
//   operand  := identifier | literal | %n
// NOT and parentheses nest at most MAX_NESTING levels; deeper text fails with
// NESTING_TOO_DEEP instead of exhausting the stack. The tree is not evaluated
// anywhere. No state survives a call; any thread may parse.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sql_filter/ast.hpp"
#include "sql_filter/token.hpp"

namespace kaldrin::sql_filter::parser {

inline constexpr std::size_t MAX_NESTING = 256;
inline constexpr const char* NESTING_TOO_DEEP = "expression nested deeper than 256 levels (parentheses or NOT)";

template <class T>
using ParseResult = std::expected<T, std::string>;

// Recursive descent over one token list; reading a token advances `pos`.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

    ParseResult<Expr> parse_or();
    ParseResult<Expr> parse_and();
    ParseResult<Expr> parse_not();
    ParseResult<Operand> parse_operand();

    // Index of the next token to read.
    std::size_t pos() const noexcept { return pos_; }
    std::size_t size() const noexcept { return tokens_.size(); }

private:
    const Token* peek(std::size_t ahead = 0) const noexcept {
        return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
    }
    ParseResult<Expr> parse_comparison();
    ParseResult<Expr> parse_between_bounds(Operand tested, bool negated);

    std::vector<Token> tokens_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;  // NOT and parenthesis levels currently open
};

// The tree of `text`, or the text of its first fault (lexical or syntactic).
ParseResult<Expr> parse(std::string_view text);

}  // namespace kaldrin::sql_filter::parser
