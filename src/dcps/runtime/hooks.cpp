#include "dcps/runtime/hooks.hpp"

#include "dcps/runtime/runtime.hpp"

namespace kaldrin::dcps {

// Nothing to supervise yet.

std::optional<std::uint64_t> tick_housekeep(DcpsRuntime&, foundation::Duration) { return std::nullopt; }

}  // namespace kaldrin::dcps
