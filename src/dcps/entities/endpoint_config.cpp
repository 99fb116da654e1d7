/*
 * Turns an endpoint's topic and QoS into the registration request the runtime takes. Two local
 * helpers work out the writer engine's history. kept_depth gives the KEEP_LAST depth, widened for
 * TRANSIENT and PERSISTENT writers by the durability-service depth. kept_samples bounds a KEEP_ALL
 * engine history. user_writer_config also records the writer's own KEEP_LAST depth when it differs
 * from the engine depth, so blocking and retention can be set apart. Each call builds a fresh
 * config from its arguments alone, with no shared state.
 */
#include "dcps/entities/endpoint_config.hpp"

#include <algorithm>
#include <cstdint>

namespace kaldrin::dcps {

namespace {

// The depth a writer's engine keeps, or nothing to keep all.
std::optional<std::uint32_t> kept_depth(const qos::DataWriterQos& q) {
    // Any KEEP_LAST depth below 1 is raised to 1, so a depth of 0 or -1 becomes 1.
    auto depth_of = [](qos::HistoryKind kind, std::int32_t depth) -> std::optional<std::uint32_t> {
        if (kind == qos::HistoryKind::KeepAll) return std::nullopt;
        return static_cast<std::uint32_t>(std::max(depth, 1));
    };
    auto depth = depth_of(q.history.kind, q.history.depth);
    const bool served =
        q.durability.kind == qos::DurabilityKind::Transient || q.durability.kind == qos::DurabilityKind::Persistent;
    // The widening applies only while the writer keeps a finite depth; a KEEP_ALL writer stays
    // "keep all" whatever its durability service says.
    if (served && depth) {
        const auto service = depth_of(q.durability_service.history_kind, q.durability_service.history_depth);
        // Example: writer KEEP_LAST 5, TRANSIENT, service KEEP_LAST 10 gives 10. With service
        // KEEP_LAST 2 the result stays 5. With service KEEP_ALL the result is nullopt, so
        // everything is kept.
        depth = service ? std::optional<std::uint32_t>(std::max(*depth, *service)) : std::nullopt;
    }
    return depth;
}

// How many samples a KEEP_ALL engine history holds: what the durability
// service of a TRANSIENT or PERSISTENT writer keeps when it keeps all (a late
// joiner is owed every one), else the runtime's default (0).
std::uint64_t kept_samples(const qos::DataWriterQos& q) {
    const bool served =
        q.durability.kind == qos::DurabilityKind::Transient || q.durability.kind == qos::DurabilityKind::Persistent;
    if (!served || q.durability_service.history_kind != qos::HistoryKind::KeepAll) return 0;
    // Any bound of 0 or below maps to the largest value. This leaves 0 to mean only "runtime
    // default" from the line above.
    if (q.durability_service.max_samples <= 0) return UINT64_MAX;  // unlimited
    return static_cast<std::uint64_t>(q.durability_service.max_samples);
}

}  // namespace

UserWriterConfig user_writer_config(const TopicInner& topic, const qos::DataWriterQos& q) {
    UserWriterConfig c;
    c.topic_name = topic.name;
    c.type_name = topic.type_name;
    c.partitions = q.partition.names;
    c.user_data = q.user_data.value;
    c.topic_data = q.topic_data.value;
    c.group_data = q.group_data.value;
    c.data_representation = q.representation.value;
    c.type_identifier = types::TypeIdentifier::none();
    c.deadline = q.deadline.period;
    c.lifespan = q.lifespan.duration;
    c.ownership_kind = static_cast<std::uint32_t>(q.ownership.kind);
    c.liveliness_kind = static_cast<std::uint32_t>(q.liveliness.kind);
    c.liveliness_lease_duration = q.liveliness.lease_duration;
    c.durability_kind = static_cast<std::uint32_t>(q.durability.kind);
    c.ownership_strength = q.ownership_strength.value;
    c.reliable = q.reliability.kind == qos::ReliabilityKind::Reliable;
    c.history_depth = kept_depth(q);
    c.keep_all_samples = kept_samples(q);
    // The durability service decides what the engine keeps for late joiners,
    // the writer's HISTORY whether its writes wait.
    if (q.history.kind == qos::HistoryKind::KeepLast) {
        // Same clamp as depth_of, so this compares like with like against the engine depth.
        const auto own = static_cast<std::uint32_t>(std::max(q.history.depth, 1));
        // Example: KEEP_LAST 3 on a VOLATILE writer gives engine depth 3, so keep_last_depth stays
        // unset. On a TRANSIENT writer with service depth 10 the engine keeps 10 and
        // keep_last_depth is 3. When the engine depth is nullopt the values always differ, so
        // keep_last_depth is set.
        if (c.history_depth != own) c.keep_last_depth = own;
    }
    c.max_blocking_time = q.reliability.max_blocking_time;
    return c;
}

UserReaderConfig user_reader_config(const TopicInner& topic, const qos::DataReaderQos& q) {
    UserReaderConfig c;
    c.topic_name = topic.name;
    c.type_name = topic.type_name;
    c.partitions = q.partition.names;
    c.user_data = q.user_data.value;
    c.topic_data = q.topic_data.value;
    c.group_data = q.group_data.value;
    c.data_representation = q.representation.value;
    c.type_identifier = types::TypeIdentifier::none();
    c.deadline = q.deadline.period;
    c.ownership_kind = static_cast<std::uint32_t>(q.ownership.kind);
    c.liveliness_kind = static_cast<std::uint32_t>(q.liveliness.kind);
    c.liveliness_lease_duration = q.liveliness.lease_duration;
    c.durability_kind = static_cast<std::uint32_t>(q.durability.kind);
    c.type_consistency = types::TypeConsistencyEnforcementQosPolicy{
        true, true, false, false, false, types::TypeConsistencyKind::AllowTypeCoercion};
    c.reliable = q.reliability.kind == qos::ReliabilityKind::Reliable;
    c.keep_all = q.history.kind == qos::HistoryKind::KeepAll;
    // A depth of 0 or below becomes 1 here too, and the depth is filled in even when keep_all is
    // set.
    c.history_depth = q.history.depth > 0 ? static_cast<std::uint32_t>(q.history.depth) : 1;
    // LENGTH_UNLIMITED (or any bound below 1): the default bound.
    c.max_samples = q.resource_limits.max_samples > 0 ? static_cast<std::uint32_t>(q.resource_limits.max_samples) : 0;
    return c;
}

}  // namespace kaldrin::dcps
