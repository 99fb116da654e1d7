/*
 * Declares the free functions through which entities reach a DcpsRuntime, keyed by a topic record
 * or an rtps::EntityId. Registration returns the new entity id, and for readers also a
 * UserSampleReceiver. Writes return DdsResult<void>. Matched and counter queries return plain
 * values and have no error path.
 */
#pragma once
// What the data writers and readers ask of their participant's runtime: the
// registration of an endpoint (with the request built from its QoS), the
// write roads, matched handles and status counters.
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "cdr/key_hash.hpp"
#include "dcps/entities/topic.hpp"
#include "dcps/error.hpp"
#include "dcps/runtime/user_sample.hpp"
#include "dcps/services/durability_backend.hpp"
#include "dcps/services/instance_handle.hpp"
#include "qos/entity_qos.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

namespace runtime_link {

// The durability backend is taken as a shared_ptr by value, so the callee can keep its own
// reference to it.
DdsResult<rtps::EntityId> register_writer(DcpsRuntime& runtime, const TopicInner& topic, const qos::DataWriterQos& qos,
                                          bool keyed, std::shared_ptr<DurabilityBackend> durability);
DdsResult<std::pair<rtps::EntityId, UserSampleReceiver>> register_reader(DcpsRuntime& runtime, const TopicInner& topic,
                                                                         const qos::DataReaderQos& qos, bool keyed);
DdsResult<void> write(DcpsRuntime& runtime, const rtps::EntityId& writer, std::span<const std::uint8_t> body);
// The flags travel as a raw 32-bit value next to the instance's key hash.
DdsResult<void> write_lifecycle(DcpsRuntime& runtime, const rtps::EntityId& writer, const cdr::KeyHash& key_hash,
                                std::uint32_t flags);
// Returns the handles as a list, which is empty when nothing is matched.
std::vector<InstanceHandle> writer_matched(DcpsRuntime& runtime, const rtps::EntityId& writer);
std::vector<InstanceHandle> reader_matched(DcpsRuntime& runtime, const rtps::EntityId& reader);
std::uint64_t writer_offered_deadline_missed(DcpsRuntime& runtime, const rtps::EntityId& writer);
std::uint64_t writer_liveliness_lost(DcpsRuntime& runtime, const rtps::EntityId& writer);
std::uint64_t reader_requested_deadline_missed(DcpsRuntime& runtime, const rtps::EntityId& reader);
std::uint64_t reader_sample_lost(DcpsRuntime& runtime, const rtps::EntityId& reader);

}  // namespace runtime_link
}  // namespace kaldrin::dcps
