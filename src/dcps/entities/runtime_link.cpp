/*
 * Defines the runtime_link calls so that each registration or write returns an Unsupported error
 * with one fixed text, and each query reports nothing: no matched handles and zero counts.
 */
#include "dcps/entities/runtime_link.hpp"

#include "dcps/runtime/runtime.hpp"

namespace kaldrin::dcps::runtime_link {

namespace {
// A literal, so the string_view that DdsError keeps by reference stays valid for the whole
// program.
constexpr std::string_view kNotYet = "user endpoints not available";
}

DdsResult<rtps::EntityId> register_writer(DcpsRuntime&, const TopicInner&, const qos::DataWriterQos&, bool,
                                          std::shared_ptr<DurabilityBackend>) {
    // The parameters are unnamed because none of them is read.
    return std::unexpected(DdsError::unsupported(kNotYet));
}
DdsResult<std::pair<rtps::EntityId, UserSampleReceiver>> register_reader(DcpsRuntime&, const TopicInner&,
                                                                         const qos::DataReaderQos&, bool) {
    return std::unexpected(DdsError::unsupported(kNotYet));
}
DdsResult<void> write(DcpsRuntime&, const rtps::EntityId&, std::span<const std::uint8_t>) {
    return std::unexpected(DdsError::unsupported(kNotYet));
}
DdsResult<void> write_lifecycle(DcpsRuntime&, const rtps::EntityId&, const cdr::KeyHash&, std::uint32_t) {
    return std::unexpected(DdsError::unsupported(kNotYet));
}
// An empty list, so callers see no matched endpoints for any entity id.
std::vector<InstanceHandle> writer_matched(DcpsRuntime&, const rtps::EntityId&) { return {}; }
std::vector<InstanceHandle> reader_matched(DcpsRuntime&, const rtps::EntityId&) { return {}; }
// Each counter query returns 0 whatever the entity id.
std::uint64_t writer_offered_deadline_missed(DcpsRuntime&, const rtps::EntityId&) { return 0; }
std::uint64_t writer_liveliness_lost(DcpsRuntime&, const rtps::EntityId&) { return 0; }
std::uint64_t reader_requested_deadline_missed(DcpsRuntime&, const rtps::EntityId&) { return 0; }
std::uint64_t reader_sample_lost(DcpsRuntime&, const rtps::EntityId&) { return 0; }

}  // namespace kaldrin::dcps::runtime_link
