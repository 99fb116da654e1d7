/*
 * Turns filter text into a syntax tree. The text is tokenized first, then a Parser walks the token
 * list by recursive descent, each precedence level calling the next tighter one down to single
 * operands. All methods share the read position pos_, which only moves forward, and the count of
 * open nesting levels depth_. AND and OR chains are built in loops, so only NOT and parentheses
 * recurse, and only those count against MAX_NESTING. The first failure is passed upward unchanged
 * and ends the parse.
 */
#include "sql_filter/parser.hpp"

#include "sql_filter/lexer.hpp"

namespace kaldrin::sql_filter::parser {

namespace {

// The comparison operator a token stands for, if any.
bool compare_op_of(const Token& t, CompareOp& op) {
    switch (t.kind()) {
        case Token::Kind::Eq: op = CompareOp::Eq; return true;
        case Token::Kind::Neq: op = CompareOp::Neq; return true;
        case Token::Kind::Lt: op = CompareOp::Lt; return true;
        case Token::Kind::Le: op = CompareOp::Le; return true;
        case Token::Kind::Gt: op = CompareOp::Gt; return true;
        case Token::Kind::Ge: op = CompareOp::Ge; return true;
        case Token::Kind::Like: op = CompareOp::Like; return true;
        default: return false;
    }
}

// Counts one open NOT or parenthesis level for the lifetime of the scope.
class NestingLevel {
public:
    // Increments on construction and decrements on destruction, so every early return restores the
    // depth. too_deep is asked after the increment, so 256 nested levels pass and the 257th fails.
    explicit NestingLevel(std::size_t& depth) : depth_(depth) { ++depth_; }
    ~NestingLevel() { --depth_; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;
    bool too_deep() const noexcept { return depth_ > MAX_NESTING; }

private:
    std::size_t& depth_;
};

}  // namespace

ParseResult<Expr> Parser::parse_or() {
    auto left = parse_and();
    if (!left) return left;
    Expr acc = std::move(*left);
    while (const Token* t = peek()) {
        if (!t->is(Token::Kind::Or)) break;
        ++pos_;
        auto right = parse_and();
        if (!right) return right;
        // Left-associative: "a=1 OR b=2 OR c=3" gives Or(Or(a = 1, b = 2), c = 3).
        acc = Expr::or_(std::move(acc), std::move(*right));
    }
    return acc;
}

ParseResult<Expr> Parser::parse_and() {
    auto left = parse_not();
    if (!left) return left;
    Expr acc = std::move(*left);
    while (const Token* t = peek()) {
        if (!t->is(Token::Kind::And)) break;
        ++pos_;
        auto right = parse_not();
        if (!right) return right;
        acc = Expr::and_(std::move(acc), std::move(*right));
    }
    return acc;
}

ParseResult<Expr> Parser::parse_not() {
    const Token* t = peek();
    // NOT binds tighter than AND: "NOT a=1 AND b=2" parses as And(Not(a = 1), b = 2).
    if (t != nullptr && t->is(Token::Kind::Not)) {
        NestingLevel level(depth_);
        if (level.too_deep()) return std::unexpected(NESTING_TOO_DEEP);
        ++pos_;
        auto inner = parse_not();
        if (!inner) return inner;
        return Expr::not_(std::move(*inner));
    }
    if (t != nullptr && t->is(Token::Kind::LParen)) {
        NestingLevel level(depth_);
        if (level.too_deep()) return std::unexpected(NESTING_TOO_DEEP);
        ++pos_;
        auto inner = parse_or();
        if (!inner) return inner;
        const Token* close = peek();
        if (close == nullptr || !close->is(Token::Kind::RParen)) return std::unexpected("expected ')'");
        ++pos_;
        return inner;
    }
    return parse_comparison();
}

ParseResult<Expr> Parser::parse_comparison() {
    auto left = parse_operand();
    if (!left) return std::unexpected(std::move(left.error()));
    const Token* t = peek();
    if (t == nullptr) return std::unexpected("expected comparison op, got " + optional_token_text(nullptr));
    if (t->is(Token::Kind::Between)) {
        ++pos_;
        return parse_between_bounds(std::move(*left), false);
    }
    const Token* next = peek(1);
    // NOT belongs to the comparison only when BETWEEN follows it; "a NOT = 1" fails with "expected
    // comparison op, got Some(Not)".
    if (t->is(Token::Kind::Not) && next != nullptr && next->is(Token::Kind::Between)) {
        pos_ += 2;
        return parse_between_bounds(std::move(*left), true);
    }
    ++pos_;
    CompareOp op{};
    if (!compare_op_of(*t, op)) return std::unexpected("expected comparison op, got " + optional_token_text(t));
    auto right = parse_operand();
    if (!right) return std::unexpected(std::move(right.error()));
    return Expr::compare(std::move(*left), op, std::move(*right));
}

ParseResult<Expr> Parser::parse_between_bounds(Operand tested, bool negated) {
    auto lower = parse_operand();
    if (!lower) return std::unexpected(std::move(lower.error()));
    const Token* t = peek();
    if (t == nullptr) return std::unexpected("expected AND after BETWEEN lower bound");
    ++pos_;
    // The first AND after the lower bound always belongs to BETWEEN: "c BETWEEN 1 AND 5 AND d = 2"
    // gives And(c BETWEEN 1 AND 5, d = 2).
    if (!t->is(Token::Kind::And)) return std::unexpected("expected AND after BETWEEN lower bound");
    auto upper = parse_operand();
    if (!upper) return std::unexpected(std::move(upper.error()));
    return Expr::between(std::move(tested), std::move(*lower), std::move(*upper), negated);
}

ParseResult<Operand> Parser::parse_operand() {
    if (pos_ >= tokens_.size()) return std::unexpected("unexpected end");
    // Text payloads are moved out rather than copied, since the token is now behind pos_ and is
    // not read again.
    Token& t = tokens_[pos_++];
    switch (t.kind()) {
        case Token::Kind::Ident: return Operand::field(t.take_text());
        case Token::Kind::StrLit: return Operand::literal(LiteralValue::str(t.take_text()));
        case Token::Kind::IntLit: return Operand::literal(LiteralValue::integer(t.int_value()));
        case Token::Kind::FloatLit: return Operand::literal(LiteralValue::floating(t.float_value()));
        case Token::Kind::BoolLit: return Operand::literal(LiteralValue::boolean(t.bool_value()));
        case Token::Kind::Param: return Operand::param(t.param_index());
        // Names the non-operand token in the message, e.g. "expected operand, got RParen".
        default: return std::unexpected("expected operand, got " + t.to_string());
    }
}

ParseResult<Expr> parse(std::string_view text) {
    auto tokens = lexer::tokenize(text);
    if (!tokens) return std::unexpected(std::move(tokens.error()));
    Parser p(std::move(*tokens));
    // An empty or blank text yields no tokens and fails in parse_operand with "unexpected end".
    auto tree = p.parse_or();
    if (!tree) return tree;
    // Tokens left after a complete expression are an error. The position reported is a token
    // index, not a byte offset: "a = 1 b" reports position 3.
    if (p.pos() < p.size()) {
        return std::unexpected("unexpected trailing token at position " + std::to_string(p.pos()));
    }
    return tree;
}

}  // namespace kaldrin::sql_filter::parser
