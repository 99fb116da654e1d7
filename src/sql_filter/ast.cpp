/*
 * Prints and compares filter expression trees and tears them down without recursion. Expr nodes
 * own their children through unique_ptr. Destruction and move assignment first detach every
 * descendant onto an explicit stack, and equality and printing walk the tree with their own work
 * lists, so a deeply nested chain of And, Or or Not does not deepen the call stack. Operands print
 * as field paths, %-numbered parameters or literals.
 */
#include "sql_filter/ast.hpp"

#include <vector>

#include "sql_filter/token.hpp"

namespace kaldrin::sql_filter {

const char* compare_op_text(CompareOp op) noexcept {
    switch (op) {
        case CompareOp::Eq: return "=";
        case CompareOp::Neq: return "<>";
        case CompareOp::Lt: return "<";
        case CompareOp::Le: return "<=";
        case CompareOp::Gt: return ">";
        case CompareOp::Ge: return ">=";
        case CompareOp::Like: return "LIKE";
    }
    // This is reached only for a CompareOp value outside the listed enumerators.
    return "?";
}

std::string Operand::to_string() const {
    if (const auto* f = std::get_if<Field>(&value)) return f->path;
    // For example, a parameter with index 2 prints as %2.
    if (const auto* p = std::get_if<Param>(&value)) return "%" + std::to_string(p->index);
    const LiteralValue& lit = std::get<Literal>(value).value;
    switch (lit.value.index()) {
        case 0: {
            std::string out = "'";
            for (char c : std::get<0>(lit.value)) {
                out.push_back(c);
                // An embedded quote is doubled, so the text O'Brien prints as 'O''Brien'.
                if (c == '\'') out.push_back('\'');
            }
            out.push_back('\'');
            return out;
        }
        case 1: return std::to_string(std::get<1>(lit.value));
        case 2: return shortest_double_text(std::get<2>(lit.value));
        default: return std::get<3>(lit.value) ? "TRUE" : "FALSE";
    }
}

namespace {

// The owned children of a node (none for Compare and Between).
void take_children(Expr::Node& n, std::vector<std::unique_ptr<Expr>>& out) {
    // Each child is moved out, which leaves the node's pointer null.
    if (auto* a = std::get_if<Expr::And>(&n)) {
        if (a->left) out.push_back(std::move(a->left));
        if (a->right) out.push_back(std::move(a->right));
    } else if (auto* o = std::get_if<Expr::Or>(&n)) {
        if (o->left) out.push_back(std::move(o->left));
        if (o->right) out.push_back(std::move(o->right));
    } else if (auto* t = std::get_if<Expr::Not>(&n)) {
        if (t->inner) out.push_back(std::move(t->inner));
    }
}

}  // namespace

// Each popped node's children are moved onto the stack before it is destroyed, so it dies holding
// no children. Tearing down a chain of any depth therefore uses constant stack depth, and the
// vector holds the pending nodes instead.
void Expr::release_children() noexcept {
    std::vector<std::unique_ptr<Expr>> pending;
    take_children(node_, pending);
    while (!pending.empty()) {
        std::unique_ptr<Expr> e = std::move(pending.back());
        pending.pop_back();
        take_children(e->node_, pending);
        // e now owns no children: its destructor does not recurse.
    }
}

Expr::~Expr() { release_children(); }

Expr& Expr::operator=(Expr&& o) noexcept {
    if (this != &o) {
        // The children of the old tree are released before node_ is overwritten, since that
        // overwrite would destroy them recursively.
        release_children();
        node_ = std::move(o.node_);
    }
    return *this;
}

bool operator==(const Expr& a, const Expr& b) {
    // The two trees are walked in lockstep with an explicit stack of node pairs, which avoids
    // recursion on deep trees.
    std::vector<std::pair<const Expr*, const Expr*>> todo{{&a, &b}};
    while (!todo.empty()) {
        auto [x, y] = todo.back();
        todo.pop_back();
        // A null child equals only another null child, such as one left empty by a move.
        if (x == nullptr || y == nullptr) {
            if (x != y) return false;
            continue;
        }
        // Nodes of different kinds are unequal, and a matching index guarantees the std::get calls
        // below succeed.
        if (x->node_.index() != y->node_.index()) return false;
        if (const auto* c = std::get_if<Expr::Compare>(&x->node_)) {
            const auto& d = std::get<Expr::Compare>(y->node_);
            // Leaves are compared operand by operand, in the same positions. A = B and B = A are
            // therefore unequal.
            if (!(c->left == d.left && c->op == d.op && c->right == d.right)) return false;
        } else if (const auto* c = std::get_if<Expr::Between>(&x->node_)) {
            const auto& d = std::get<Expr::Between>(y->node_);
            if (!(c->tested == d.tested && c->lower == d.lower && c->upper == d.upper && c->negated == d.negated)) {
                return false;
            }
        } else if (const auto* c = std::get_if<Expr::And>(&x->node_)) {
            const auto& d = std::get<Expr::And>(y->node_);
            todo.emplace_back(c->left.get(), d.left.get());
            todo.emplace_back(c->right.get(), d.right.get());
        } else if (const auto* c = std::get_if<Expr::Or>(&x->node_)) {
            const auto& d = std::get<Expr::Or>(y->node_);
            todo.emplace_back(c->left.get(), d.left.get());
            todo.emplace_back(c->right.get(), d.right.get());
        } else {
            todo.emplace_back(std::get<Expr::Not>(x->node_).inner.get(), std::get<Expr::Not>(y->node_).inner.get());
        }
    }
    return true;
}

std::string Expr::to_string() const {
    // Work items: a node to print, or (expr null) a fixed piece of text. A
    // child left empty by a move prints as "?".
    struct Item {
        const Expr* expr;
        const char* text;
    };
    std::string out;
    std::vector<Item> todo{{this, nullptr}};
    while (!todo.empty()) {
        const Item it = todo.back();
        todo.pop_back();
        if (it.expr == nullptr) {
            out += it.text != nullptr ? it.text : "?";
            continue;
        }
        const Node& n = it.expr->node_;
        if (const auto* c = std::get_if<Compare>(&n)) {
            out += c->left.to_string();
            out += ' ';
            out += compare_op_text(c->op);
            out += ' ';
            out += c->right.to_string();
        } else if (const auto* b = std::get_if<Between>(&n)) {
            out += b->tested.to_string();
            out += b->negated ? " NOT BETWEEN " : " BETWEEN ";
            out += b->lower.to_string();
            out += " AND ";
            out += b->upper.to_string();
        } else if (const auto* a = std::get_if<And>(&n)) {
            out += "And(";
            // The pieces are pushed in reverse so that they pop as left, ", ", right, ")". For
            // example, And of x = 1 and Not of y = 2 prints as And(x = 1, Not(y = 2)).
            todo.push_back({nullptr, ")"});
            todo.push_back({a->right.get(), nullptr});
            todo.push_back({nullptr, ", "});
            todo.push_back({a->left.get(), nullptr});
        } else if (const auto* o = std::get_if<Or>(&n)) {
            out += "Or(";
            todo.push_back({nullptr, ")"});
            todo.push_back({o->right.get(), nullptr});
            todo.push_back({nullptr, ", "});
            todo.push_back({o->left.get(), nullptr});
        } else {
            out += "Not(";
            todo.push_back({nullptr, ")"});
            // A Not has a single child, so only the closing parenthesis and the inner node are
            // queued.
            todo.push_back({std::get<Not>(n).inner.get(), nullptr});
        }
    }
    return out;
}

}  // namespace kaldrin::sql_filter
