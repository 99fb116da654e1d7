#include "dcps/runtime/hooks.hpp"

#include "dcps/runtime/runtime.hpp"

namespace kaldrin::dcps {

// No local user endpoint can exist yet: nothing is addressed by a user
// datagram, nothing to match or unmatch, nothing to supervise.

void handle_user_datagram(const std::shared_ptr<DcpsRuntime>&, std::span<const std::uint8_t>, foundation::Duration) {}

bool serve_type_lookup(const std::shared_ptr<DcpsRuntime>&, const transport::ReceivedDatagram&) { return false; }

void run_matching_pass(const std::shared_ptr<DcpsRuntime>&) {}

void unmatch_removed_endpoints(const std::shared_ptr<DcpsRuntime>&, const discovery::SedpEvents&) {}

std::optional<std::uint64_t> tick_housekeep(DcpsRuntime&, foundation::Duration) { return std::nullopt; }

// No peer records are exchanged in-process: peers of one process learn each
// other over the network like any other.

void inproc_pull_from_peers(const std::shared_ptr<DcpsRuntime>&) {}

void inproc_inject_publication(const std::shared_ptr<DcpsRuntime>&, const discovery::DiscoveredParticipant&,
                               const rtps::records::PublicationBuiltinTopicData&) {}

void inproc_inject_subscription(const std::shared_ptr<DcpsRuntime>&, const discovery::DiscoveredParticipant&,
                                const rtps::records::SubscriptionBuiltinTopicData&) {}

std::unique_ptr<LivelinessEndpoint> make_liveliness_endpoint(const rtps::GuidPrefix&, rtps::VendorId,
                                                             foundation::Duration) {
    return nullptr;
}

}  // namespace kaldrin::dcps
