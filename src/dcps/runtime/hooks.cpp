/*
 * Defines the layered user transport factory, which ignores its transports and always returns an
 * unsupported error.
 */
#include "dcps/runtime/hooks.hpp"

#include "dcps/runtime/runtime.hpp"

namespace kaldrin::dcps {

DdsResult<std::shared_ptr<transport::Transport>> make_layered_user_transport(
    std::vector<std::shared_ptr<transport::Transport>>) {
    // The transports passed in are dropped unused, so callers get this error and never a
    // transport.
    return std::unexpected(DdsError::unsupported("layered user transport"));
}

}  // namespace kaldrin::dcps
