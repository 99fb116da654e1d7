#include "dcps/runtime/hooks.hpp"

#include "dcps/runtime/runtime.hpp"

namespace kaldrin::dcps {

// Nothing to supervise yet.

bool serve_type_lookup(const std::shared_ptr<DcpsRuntime>&, const transport::ReceivedDatagram&) { return false; }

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
