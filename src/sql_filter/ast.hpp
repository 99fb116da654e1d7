#pragma once
// The syntax tree of a filter expression.
//
//   Expr e = Expr::and_(Expr::compare(Operand::field("a"), CompareOp::Eq, Operand::literal(LiteralValue::integer(1))),
//                       Expr::not_(...));
//   e.to_string()   // And(a = 1, Not(...))
//
// The children of And, Or and Not are owned, each in its own allocation.
// Parentheses leave no node of their own. Trees can be arbitrarily deep
// through AND / OR chains, so destruction, comparison and printing walk them
// without recursion.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace kaldrin::sql_filter {

enum class CompareOp : std::uint8_t { Eq, Neq, Lt, Le, Gt, Ge, Like };

// "=", "<>", "<", "<=", ">", ">=", "LIKE".
const char* compare_op_text(CompareOp op) noexcept;

struct LiteralValue {
    using Value = std::variant<std::string, std::int64_t, double, bool>;  // Str, Int, Float, Bool
    Value value;

    static LiteralValue str(std::string s) { return {Value(std::in_place_index<0>, std::move(s))}; }
    static LiteralValue integer(std::int64_t v) { return {Value(std::in_place_index<1>, v)}; }
    static LiteralValue floating(double v) { return {Value(std::in_place_index<2>, v)}; }
    static LiteralValue boolean(bool v) { return {Value(std::in_place_index<3>, v)}; }

    bool is_str() const noexcept { return value.index() == 0; }
    bool is_int() const noexcept { return value.index() == 1; }
    bool is_float() const noexcept { return value.index() == 2; }
    bool is_bool() const noexcept { return value.index() == 3; }

    friend bool operator==(const LiteralValue&, const LiteralValue&) = default;
};

struct Operand {
    struct Literal {
        LiteralValue value;
        friend bool operator==(const Literal&, const Literal&) = default;
    };
    struct Field {
        std::string path;  // identifier as written; may be dotted (a.b.c)
        friend bool operator==(const Field&, const Field&) = default;
    };
    struct Param {
        std::uint32_t index;
        friend bool operator==(const Param&, const Param&) = default;
    };
    std::variant<Literal, Field, Param> value;

    static Operand literal(LiteralValue v) { return {Literal{std::move(v)}}; }
    static Operand field(std::string path) { return {Field{std::move(path)}}; }
    static Operand param(std::uint32_t index) { return {Param{index}}; }

    // Field as its path, Param as %n, Str as 'text' (quotes doubled), Int in
    // decimal, Float in its shortest form ("1.0"), Bool as TRUE / FALSE.
    std::string to_string() const;

    friend bool operator==(const Operand&, const Operand&) = default;
};

class Expr {
public:
    struct Compare {
        Operand left;
        CompareOp op;
        Operand right;
    };
    struct Between {
        Operand tested;
        Operand lower;
        Operand upper;
        bool negated;  // NOT BETWEEN
    };
    struct And {
        std::unique_ptr<Expr> left;
        std::unique_ptr<Expr> right;
    };
    struct Or {
        std::unique_ptr<Expr> left;
        std::unique_ptr<Expr> right;
    };
    struct Not {
        std::unique_ptr<Expr> inner;
    };
    using Node = std::variant<Compare, Between, And, Or, Not>;

    static Expr compare(Operand left, CompareOp op, Operand right) {
        return Expr(Compare{std::move(left), op, std::move(right)});
    }
    static Expr between(Operand tested, Operand lower, Operand upper, bool negated) {
        return Expr(Between{std::move(tested), std::move(lower), std::move(upper), negated});
    }
    static Expr and_(Expr left, Expr right) {
        return Expr(And{std::make_unique<Expr>(std::move(left)), std::make_unique<Expr>(std::move(right))});
    }
    static Expr or_(Expr left, Expr right) {
        return Expr(Or{std::make_unique<Expr>(std::move(left)), std::make_unique<Expr>(std::move(right))});
    }
    static Expr not_(Expr inner) { return Expr(Not{std::make_unique<Expr>(std::move(inner))}); }

    Expr(Expr&&) noexcept = default;
    Expr& operator=(Expr&& o) noexcept;
    Expr(const Expr&) = delete;
    Expr& operator=(const Expr&) = delete;
    ~Expr();

    const Node& node() const noexcept { return node_; }
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&node_);
    }

    // Compact form for diagnostics and tests:
    //   Or(And(a = 1, b = 'x'), Not(c BETWEEN 1 AND %0))   x NOT BETWEEN 'a' AND 'm'
    std::string to_string() const;

    // Structural equality (floats compared by value).
    friend bool operator==(const Expr& a, const Expr& b);

private:
    explicit Expr(Node n) : node_(std::move(n)) {}
    // Moves every child out of this node's subtree and destroys the subtree
    // level by level, so no destructor recurses.
    void release_children() noexcept;

    Node node_;
};

}  // namespace kaldrin::sql_filter
