#pragma once
// The one exception type of the system. Only configuration errors that can
// come from the program itself are fatal; everything else is a value.
// FatalError deliberately does not derive from std::exception: a catch of
// std::exception must not swallow it. Thread entries and the Python boundary
// catch it by name.
#include <string>
#include <utility>

namespace kaldrin {

class FatalError {
public:
    explicit FatalError(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept { return message_.c_str(); }

private:
    std::string message_;
};

// Throws FatalError with the given text.
[[noreturn]] void fatal(std::string message);

}  // namespace kaldrin
