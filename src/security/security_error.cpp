/*
 * Prints an error as its text followed by its kind, which is cast to unsigned so a uint8_t prints
 * as a number.
 */
#include "security/security_error.hpp"

#include <ostream>

namespace kaldrin::security {

std::ostream& operator<<(std::ostream& os, const SecurityError& e) {
    return os << e.message() << " (kind " << static_cast<unsigned>(e.kind()) << ")";
}

}  // namespace kaldrin::security
