// The user endpoint registry: registration of local writers and readers,
// durability backends, entity keys.
#include <algorithm>

#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/user_roads.hpp"

namespace kaldrin::dcps {

namespace {

using rtps::records::DurabilityKind;
using rtps::records::LivelinessKind;
using rtps::records::OwnershipKind;

constexpr std::uint32_t ENTITY_KEY_LIMIT = 0xFFFFFF;
// History kept by a writer engine: its KEEP_LAST depth per instance, or for
// KEEP_ALL at least this many samples; the sample limit is at least as large.
constexpr std::uint64_t KEEP_ALL_WRITER_HISTORY = 1024;
constexpr std::uint64_t MAX_WRITER_HISTORY = 1u << 20;

// The next entity key: the counter's value before adding 1. Keys are never
// reused: once 2^24 - 1 were handed out, nothing more.
std::optional<std::uint32_t> take_entity_key(std::atomic<std::uint32_t>& counter) {
    std::uint32_t v = counter.load(std::memory_order_relaxed);
    do {
        if (v == 0 || v > ENTITY_KEY_LIMIT) return std::nullopt;
    } while (!counter.compare_exchange_weak(v, v + 1, std::memory_order_relaxed));
    return v;
}

rtps::EntityId entity_id_of(std::uint32_t key, rtps::EntityKind kind) {
    return rtps::EntityId{
        {static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)},
        kind};
}

rtps::records::ReliabilityQos reliability_of(bool reliable) {
    return {reliable ? rtps::ReliabilityKind::Reliable : rtps::ReliabilityKind::BestEffort,
            rtps::records::DEFAULT_MAX_BLOCKING_TIME};
}

DurabilityKind durability_of(std::uint32_t kind) {
    return kind <= 3 ? static_cast<DurabilityKind>(kind) : DurabilityKind::Volatile;
}
LivelinessKind liveliness_of(std::uint32_t kind) {
    return kind <= 2 ? static_cast<LivelinessKind>(kind) : LivelinessKind::Automatic;
}
OwnershipKind ownership_of(std::uint32_t kind) { return kind == 1 ? OwnershipKind::Exclusive : OwnershipKind::Shared; }

rtps::ReliableWriterConfig writer_engine_config(const rtps::Guid& guid, const UserWriterConfig& config) {
    rtps::ReliableWriterConfig c;
    c.writer_guid = guid;
    c.vendor_id = rtps::VENDORID_KALDRIN;
    if (const auto& depth = config.history_depth) {
        const std::uint64_t kept = std::min<std::uint64_t>(std::max<std::uint32_t>(*depth, 1), MAX_WRITER_HISTORY);
        c.history_limit = rtps::HistoryLimit::keep_last(kept);
        c.max_samples = std::max<std::uint64_t>(kept, KEEP_ALL_WRITER_HISTORY);
    } else {
        const std::uint64_t kept = config.keep_all_samples == 0
                                       ? KEEP_ALL_WRITER_HISTORY
                                       : std::max(config.keep_all_samples, KEEP_ALL_WRITER_HISTORY);
        if (config.keep_last_depth) {
            // A KEEP_LAST writer whose durability service keeps all: the
            // newest `kept` changes, whatever their instance (a depth that
            // reaches the sample limit never prunes an instance); a full
            // history drops its oldest change rather than refuse a write.
            c.history_limit = rtps::HistoryLimit::keep_last(kept);
        } else {
            // KEEP_ALL drops a change only once every reliable reader has it;
            // a full history makes writes wait.
            c.history_limit = rtps::HistoryLimit::keep_all();
        }
        c.max_samples = kept;
    }
    // Superseded changes are kept for lagging readers only within the octets
    // a writer may have unacknowledged: a reader that never acknowledges
    // costs no more than that.
    c.superseded_budget = UNACKED_OCTETS_BUDGET;
    c.heartbeat_period = foundation::Duration::from_millis(100);
    c.mtu = 1472;
    c.fragment_size = 1344;
    return c;
}

// The fields a publication and a subscription record take alike from their
// endpoint's configuration.
template <class Record, class Config>
void fill_endpoint_record(Record& record, const Config& config, const rtps::Guid& guid,
                          const std::vector<std::int16_t>& representation_offer, const rtps::Locator& user_locator) {
    record.participant_guid = rtps::Guid{guid.prefix, rtps::ENTITYID_PARTICIPANT};
    record.endpoint_guid = guid;
    record.topic_name = config.topic_name;
    record.type_name = config.type_name;
    record.reliability = reliability_of(config.reliable);
    record.durability = durability_of(config.durability_kind);
    record.deadline = config.deadline;
    record.liveliness = {liveliness_of(config.liveliness_kind), config.liveliness_lease_duration};
    record.ownership = ownership_of(config.ownership_kind);
    record.partition = config.partitions;
    record.user_data = config.user_data;
    record.topic_data = config.topic_data;
    record.group_data = config.group_data;
    record.data_representation = config.data_representation ? *config.data_representation : representation_offer;
    record.type_identifier = config.type_identifier;
    if (config.type_information) {
        // Our own types' information always encodes; a failure announces none.
        if (auto value = config.type_information->encode()) record.type_information = std::move(*value);
    }
    record.unicast_locators = {user_locator};
}

// The minimal identifier of an endpoint's announced type information.
template <class Config>
types::TypeIdentifier announced_type_of(const Config& config) {
    return config.type_information ? config.type_information->minimal.typeid_with_size.type_id
                                   : types::TypeIdentifier::none();
}

}  // namespace

DdsResult<rtps::EntityId> DcpsRuntime::register_user_writer_kind(UserWriterConfig config, bool keyed,
                                                                 std::shared_ptr<DurabilityBackend> backend) {
    const auto registered_at = protocol_now();
    const auto key = take_entity_key(entity_key_counter);
    if (!key) return std::unexpected(DdsError::out_of_resources("user entity keys exhausted"));
    const rtps::EntityId id =
        entity_id_of(*key, keyed ? rtps::EntityKind::UserWriterWithKey : rtps::EntityKind::UserWriterNoKey);
    const rtps::Guid guid{guid_prefix, id};

    rtps::records::PublicationBuiltinTopicData record;
    fill_endpoint_record(record, config, guid, this->config.data_representation_offer, user_locator);
    record.lifespan = config.lifespan;
    record.ownership_strength = config.ownership_strength;

    auto slot = std::make_shared<foundation::Guarded<UserWriterSlot>>(
        std::in_place,
        UserWriterSlot{.writer = rtps::ReliableWriter(writer_engine_config(guid, config))});
    {
        auto s = slot->lock_ignoring_poison();
        s->topic_name = std::move(config.topic_name);
        s->type_name = std::move(config.type_name);
        s->partitions = std::move(config.partitions);
        s->data_representation = std::move(config.data_representation);
        s->last_liveliness_assert = registered_at;
        s->type_identifier = std::move(config.type_identifier);
        s->announced_type = announced_type_of(config);
        s->deadline_ns = slot_nanos(config.deadline);
        s->lifespan_ns = slot_nanos(config.lifespan);
        s->lease_ns = slot_nanos(config.liveliness_lease_duration);
        s->ownership_kind = config.ownership_kind;
        s->liveliness_kind = config.liveliness_kind;
        s->durability_kind = config.durability_kind;
        s->ownership_strength = config.ownership_strength;
        s->reliable = config.reliable;
        s->keep_all = !config.history_depth.has_value() && !config.keep_last_depth.has_value();
        s->routed_depth = config.keep_last_depth.value_or(0);
        s->max_blocking_ns = qos::to_nanos(config.max_blocking_time).value_or(UINT64_MAX);
        if (backend) {
            // The slot is not shared yet: what the backend keeps is in the
            // history before any reader can be matched.
            s->durability_backend = backend;
            if (has_backend_durability(s->durability_kind)) {
                if (auto samples = backend_samples(*backend, s->topic_name)) {
                    std::vector<rtps::OutboundDatagram> none;
                    take_backend_into_history(
                        *s, *samples, encapsulation_header(s->data_representation, this->config, s->extensibility),
                        none);
                }
            }
        }
    }
    {
        auto map = writer_slots->lock();
        if (!map) return std::unexpected(DdsError::precondition_not_met("user_writers poisoned"));
        // Keys are never reused, so this cannot happen; never replace a slot.
        if (!(*map)->emplace(id, slot).second) {
            return std::unexpected(DdsError::out_of_resources("user entity keys exhausted"));
        }
    }
    match_local_writer_against_cache(id);
    (void)announce_publication(record);
    recompute_intra_runtime_routes();
    // An AUTOMATIC writer is kept alive at its remote readers by its
    // participant's traffic: with no data flowing, by the liveliness pulses,
    // which come at least three times per lease.
    if (config.liveliness_kind == LIVELINESS_AUTOMATIC) {
        if (const std::uint64_t lease = slot_nanos(config.liveliness_lease_duration); lease != 0) {
            if (auto guard = wlp->lock(); guard && **guard)
                (**guard)->pulse_at_least_every(foundation::Duration::from_nanos(lease / 3), protocol_now());
            raise_tick_wake();
        }
    }
    this->config.sink->record(
        foundation::Event("user_writer.created", 0, 0)
            .with_attr("topic", record.topic_name)
            .with_attr("type", record.type_name)
            .with_attr("reliable", record.reliability.kind == rtps::ReliabilityKind::Reliable ? "true" : "false"));
    return id;
}

DdsResult<std::pair<rtps::EntityId, UserSampleReceiver>> DcpsRuntime::register_user_reader_kind(UserReaderConfig config,
                                                                                                bool keyed) {
    const auto key = take_entity_key(entity_key_counter);
    if (!key) return std::unexpected(DdsError::out_of_resources("user entity keys exhausted"));
    const rtps::EntityId id =
        entity_id_of(*key, keyed ? rtps::EntityKind::UserReaderWithKey : rtps::EntityKind::UserReaderNoKey);
    const rtps::Guid guid{guid_prefix, id};

    rtps::records::SubscriptionBuiltinTopicData record;
    fill_endpoint_record(record, config, guid, this->config.data_representation_offer, user_locator);

    rtps::ReliableReaderConfig engine;
    engine.guid = guid;
    engine.vendor_id = rtps::VENDORID_KALDRIN;
    engine.acknack_delay = foundation::Duration::zero();
    engine.max_samples_per_writer = 256;
    engine.max_octets_per_writer = HELD_OCTETS_PER_WRITER;
    engine.assembler_caps = rtps::AssemblerCaps{64, this->config.max_sample_bytes, 0xFFFF};

    auto [tx, rx] = make_sample_channel(config.keep_all ? SampleBound::keep_all_up_to(config.max_samples)
                                                        : SampleBound::keep_last(config.history_depth, keyed,
                                                                                 config.type_name));
    auto slot = std::make_shared<foundation::Guarded<UserReaderSlot>>(
        std::in_place, UserReaderSlot{.sample_tx = std::move(tx), .reader = rtps::ReliableReader(std::move(engine))});
    {
        auto s = slot->lock_ignoring_poison();
        s->topic_name = std::move(config.topic_name);
        s->type_name = std::move(config.type_name);
        s->partitions = std::move(config.partitions);
        s->type_identifier = std::move(config.type_identifier);
        s->announced_type = announced_type_of(config);
        s->deadline_ns = slot_nanos(config.deadline);
        s->lease_ns = slot_nanos(config.liveliness_lease_duration);
        s->ownership_kind = config.ownership_kind;
        s->liveliness_kind = config.liveliness_kind;
        s->durability_kind = config.durability_kind;
        s->type_consistency = config.type_consistency;
        s->reliable = config.reliable;
        s->keyed = keyed;
    }
    {
        auto map = reader_slots->lock();
        // The channel closes with the slot and the receiver.
        if (!map) return std::unexpected(DdsError::precondition_not_met("user_readers poisoned"));
        if (!(*map)->emplace(id, slot).second) {
            return std::unexpected(DdsError::out_of_resources("user entity keys exhausted"));
        }
    }
    match_local_reader_against_cache(id);
    (void)announce_subscription(record);
    recompute_intra_runtime_routes();
    this->config.sink->record(foundation::Event("user_reader.created", 0, 0)
                                  .with_attr("topic", record.topic_name)
                                  .with_attr("type", record.type_name));
    return std::pair{id, std::move(rx)};
}

DdsResult<void> DcpsRuntime::attach_durability_backend(const rtps::EntityId& writer,
                                                       std::shared_ptr<DurabilityBackend> backend) {
    const auto slot = writer_slot(writer);
    if (!slot) return std::unexpected(DdsError::bad_parameter("attach_durability_backend: unknown writer entity id"));
    std::string topic;
    std::uint32_t durability = 0;
    {
        auto s = slot->lock();
        if (!s) return std::unexpected(DdsError::precondition_not_met("user_writer slot poisoned"));
        topic = (*s)->topic_name;
        durability = (*s)->durability_kind;
    }
    // Read without any lock held: a backend on disk may take a while.
    std::optional<std::vector<DurabilitySample>> samples;
    if (backend && has_backend_durability(durability)) samples = backend_samples(*backend, topic);
    std::vector<rtps::OutboundDatagram> out;
    {
        auto s = slot->lock();
        if (!s) return std::unexpected(DdsError::precondition_not_met("user_writer slot poisoned"));
        (*s)->durability_backend = std::move(backend);
        (*s)->replayed = false;
        if (samples) {
            take_backend_into_history(
                **s, *samples, encapsulation_header((*s)->data_representation, config, (*s)->extensibility), out);
        }
    }
    if (!out.empty()) {
        send_and_hand_off(*this, out, in_process_peers(*this), false);
        raise_tick_wake();
    }
    return {};
}

}  // namespace kaldrin::dcps
