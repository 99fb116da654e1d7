#pragma once
// SecurityError: the failure of the generic-message and token codecs and of
// the secure built-in stack.
//
//   SecurityError::codec("token: truncated u32")        // fixed text, kind 4
//   SecurityError::owned("plugin said no", kind)          // text from a plugin
//
// Callers in this system drop these errors; the text and kind are there for
// diagnostics and tests.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kaldrin::security {

class SecurityError {
public:
    // Kind codes. An authentication plugin may report other small codes.
    static constexpr std::uint8_t CODEC = 4;         // a codec fault (bad or over-cap input)
    static constexpr std::uint8_t LOCK_POISONED = 6;  // a lock left inconsistent by a failed holder

    // `text` must live as long as the program (a string literal).
    static SecurityError fixed(std::string_view text, std::uint8_t kind) noexcept { return {text, kind}; }
    static SecurityError codec(std::string_view text) noexcept { return {text, CODEC}; }
    static SecurityError owned(std::string text, std::uint8_t kind) { return {std::move(text), kind}; }

    std::string_view message() const noexcept {
        if (const auto* s = std::get_if<std::string>(&message_)) return *s;
        return std::get<std::string_view>(message_);
    }
    std::uint8_t kind() const noexcept { return kind_; }

    friend bool operator==(const SecurityError& a, const SecurityError& b) noexcept {
        return a.kind_ == b.kind_ && a.message() == b.message();
    }

private:
    SecurityError(std::string_view text, std::uint8_t kind) noexcept : message_(text), kind_(kind) {}
    SecurityError(std::string text, std::uint8_t kind) : message_(std::move(text)), kind_(kind) {}

    std::variant<std::string_view, std::string> message_;
    std::uint8_t kind_;
};

// "<message> (kind N)", for diagnostics.
std::ostream& operator<<(std::ostream& os, const SecurityError& e);

}  // namespace kaldrin::security
