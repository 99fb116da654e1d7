#pragma once
// Token: one lexical unit of a filter expression, as the lexer produces it
// and the parser reads it.
//
//   Token::ident("speed"), Token::int_lit(-5), Token::of(Token::Kind::Between)
//   tok.to_string()                   // Ident("speed"), IntLit(-5), Between
//   optional_token_text(nullptr)      // None;  optional_token_text(&tok) -> Some(Ident("speed"))
//
// A token carries no position. The text forms appear in the parser's error
// messages.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kaldrin::sql_filter {

class Token {
public:
    enum class Kind : std::uint8_t {
        Ident,     // identifier that is no keyword (text as written)
        StrLit,    // quoted string (text between the quotes, '' undoubled)
        IntLit,    // number without fraction and exponent
        FloatLit,  // number with a fraction or an exponent
        BoolLit,   // TRUE or FALSE
        Param,     // % and decimal digits
        Eq,        // =
        Neq,       // != or <>
        Lt,        // <
        Le,        // <=
        Gt,        // >
        Ge,        // >=
        And,
        Or,
        Not,
        Like,
        Between,
        LParen,
        RParen,
    };

    static Token ident(std::string text) { return Token(Kind::Ident, std::move(text)); }
    static Token str_lit(std::string text) { return Token(Kind::StrLit, std::move(text)); }
    static Token int_lit(std::int64_t v) { return Token(Kind::IntLit, v); }
    static Token float_lit(double v) { return Token(Kind::FloatLit, v); }
    static Token bool_lit(bool v) { return Token(Kind::BoolLit, v); }
    static Token param(std::uint32_t index) { return Token(Kind::Param, index); }
    // A token without payload (Eq to RParen).
    static Token of(Kind k) { return Token(k); }

    Kind kind() const noexcept { return kind_; }
    bool is(Kind k) const noexcept { return kind_ == k; }

    // Payload accessors; each is valid only for its own kind.
    const std::string& text() const { return std::get<std::string>(value_); }  // Ident, StrLit
    std::string&& take_text() { return std::move(std::get<std::string>(value_)); }
    std::int64_t int_value() const { return std::get<std::int64_t>(value_); }
    double float_value() const { return std::get<double>(value_); }
    bool bool_value() const { return std::get<bool>(value_); }
    std::uint32_t param_index() const { return std::get<std::uint32_t>(value_); }

    // Ident("speed"), StrLit("it's"), IntLit(-5), FloatLit(1.0), BoolLit(true),
    // Param(2), RParen, ...
    std::string to_string() const;

    friend bool operator==(const Token&, const Token&) = default;

private:
    using Value = std::variant<std::monostate, std::string, std::int64_t, double, bool, std::uint32_t>;
    explicit Token(Kind k) noexcept : kind_(k) {}
    template <class T>
    Token(Kind k, T v) : kind_(k), value_(std::in_place_type<T>, std::move(v)) {}

    Kind kind_;
    Value value_;
};

// "Ident", "StrLit", ..., "RParen".
const char* token_kind_name(Token::Kind k) noexcept;

// "None" for no token (end of input), else "Some(" + its text form + ")".
std::string optional_token_text(const Token* token);

// The shortest decimal form of a double that reads back to the same value:
// "1.0", "0.25", "-1500.0"; exponent form when the magnitude is at least 1e16
// or non-zero and below 1e-4 ("1e16", "1.5e-7"); "inf" / "-inf"; "NaN".
std::string shortest_double_text(double v);

// Appends `text` between double quotes: a backslash before '"' and '\',
// \n \r \t \0 for those characters and \u{hex} for other control
// characters; everything else, the single quote included, unchanged.
void append_quoted(std::string& out, std::string_view text);

}  // namespace kaldrin::sql_filter
