#include "dcps/runtime/hooks.hpp"

#include "dcps/runtime/runtime.hpp"

namespace kaldrin::dcps {

// No local user endpoint can exist yet: nothing is addressed by a user
// datagram, nothing to match or unmatch, nothing to supervise.

void handle_user_datagram(const std::shared_ptr<DcpsRuntime>&, std::span<const std::uint8_t>, foundation::Duration) {}

void run_matching_pass(const std::shared_ptr<DcpsRuntime>&) {}

void unmatch_removed_endpoints(const std::shared_ptr<DcpsRuntime>&, const discovery::SedpEvents&) {}

std::optional<std::uint64_t> tick_housekeep(DcpsRuntime&, foundation::Duration) { return std::nullopt; }

DdsResult<std::shared_ptr<transport::Transport>> make_layered_user_transport(
    std::vector<std::shared_ptr<transport::Transport>>) {
    return std::unexpected(DdsError::unsupported("layered user transport"));
}

}  // namespace kaldrin::dcps
