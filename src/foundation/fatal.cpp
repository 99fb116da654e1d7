/*
 * Throws FatalError with the caller's message; fatal never returns normally.
 */
#include "foundation/fatal.hpp"

namespace kaldrin {

void fatal(std::string message) { throw FatalError(std::move(message)); }

}  // namespace kaldrin
