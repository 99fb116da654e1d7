#include "dcps/runtime/matching.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>

#include "dcps/runtime/compatibility.hpp"
#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/test_pause.hpp"
#include "dcps/runtime/type_lookup_service.hpp"
#include "dcps/runtime/user_endpoint_config.hpp"
#include "dcps/runtime/user_roads.hpp"

namespace kaldrin::dcps {

namespace {

using rtps::records::PublicationBuiltinTopicData;
using rtps::records::SubscriptionBuiltinTopicData;

// The records of the cache with this topic and type name (any type name
// when both sides announce type information: the structures decide), and
// whether the topic name is known with another type. Nothing when the SEDP
// lock is poisoned.
template <class Record, class Table>
std::optional<std::vector<Record>> candidates_of(foundation::Guarded<discovery::SedpStack>& sedp, const Table& pick,
                                                 const std::string& topic, const std::string& type,
                                                 bool announces_type, std::atomic<std::uint64_t>& inconsistent_topics) {
    std::vector<Record> out;
    bool conflict = false;
    {
        auto stack = sedp.lock();
        if (!stack) return std::nullopt;
        const auto& cache = (*stack)->cache();
        for (const auto& [guid, entry] : pick(cache)) {
            if (entry.data.topic_name != topic) continue;
            if (entry.data.type_name == type || (announces_type && !qos_of(entry.data).announced_type.is_none())) {
                out.push_back(entry.data);
            }
        }
        conflict = cache.topic_name_conflicts(topic, type);
    }
    if (conflict) inconsistent_topics.fetch_add(1, std::memory_order_relaxed);
    return out;
}

rtps::SequenceNumber proxy_start(const UserWriterSlot& slot, const SubscriptionBuiltinTopicData& reader) {
    // A reader that acknowledges can be brought up to date from the history;
    // one that never does would never catch up, so it starts with the next
    // sample like every reader of a volatile writer.
    if (is_durable(slot.durability_kind) && reader.reliability.kind == rtps::ReliabilityKind::Reliable) return 0;
    return slot.writer.last_sequence_number();
}

// The vendor of a discovered participant; unknown when it is not (or no
// longer) in the cache.
rtps::VendorId vendor_of(const rtps::GuidPrefix& participant,
                         foundation::Guarded<discovery::DiscoveredParticipantsCache>& participants) {
    auto cache = participants.lock();
    if (!cache) return rtps::VENDORID_UNKNOWN;
    const auto* p = (*cache)->find(participant);
    return p != nullptr ? p->data.vendor_id : rtps::VENDORID_UNKNOWN;
}

// The topic and type name of an endpoint slot, and whether it announces type
// information; nothing when its lock is poisoned.
struct Names {
    std::string topic;
    std::string type;
    bool announces_type = false;
};
template <class Slot>
std::optional<Names> topic_and_type_of(Slot& slot) {
    auto s = slot.lock();
    if (!s) return std::nullopt;
    return Names{(*s)->topic_name, (*s)->type_name, !(*s)->announced_type.is_none()};
}

// The first failed test of a pair, judged on the types known so far. A pair
// that fails only because the remote type (or one it refers to) is not known
// yet, and has not been given up for the remote participant `remote`, is not
// failed: `wait` gets the hash to ask that participant for.
std::optional<std::int32_t> judge(foundation::Guarded<PeerTypes>& peer_types, const EndpointQos& writer,
                                  const EndpointQos& reader, const types::TypeConsistencyEnforcementQosPolicy& policy,
                                  const types::TypeIdentifier& remote_type, const rtps::GuidPrefix& remote,
                                  std::optional<types::EquivalenceHash>& wait) {
    auto known = peer_types.lock();
    if (!known) return first_incompatible_policy(writer, reader, policy);
    auto failed = first_incompatible_policy(writer, reader, policy, (*known)->registry());
    if (failed == POLICY_ID_TYPE_CONSISTENCY && !writer.announced_type.is_none() &&
        !reader.announced_type.is_none()) {
        wait = (*known)->missing(remote_type, remote);
        if (wait) return std::nullopt;
    }
    return failed;
}

// The tests' pause between reading a candidate and wiring it.
TestPause<> g_wiring_pause;

void pause_before_wiring() { g_wiring_pause.reach(); }

}  // namespace

namespace testing {
void pause_matching_before_wiring(std::function<void()> pause) { g_wiring_pause.set(std::move(pause)); }
void clear_matching_pause() { pause_matching_before_wiring(nullptr); }
}  // namespace testing

std::vector<rtps::Locator> endpoint_or_default_locators(
    std::span<const rtps::Locator> endpoint_unicast, const rtps::GuidPrefix& participant,
    foundation::Guarded<discovery::DiscoveredParticipantsCache>& participants) {
    if (!endpoint_unicast.empty()) return {endpoint_unicast.begin(), endpoint_unicast.end()};
    auto cache = participants.lock();
    if (!cache) return {};
    const auto* p = (*cache)->find(participant);
    if (p == nullptr || !p->data.default_unicast_locator) return {};
    return {*p->data.default_unicast_locator};
}

bool counts_as_matched(const rtps::ReaderProxy& reader) noexcept {
    return !reader.reliable || reader.heard_from || reader.same_process;
}

void DcpsRuntime::match_local_writer_against_cache(const rtps::EntityId& id) {
    const auto slot = writer_slot(id);
    if (!slot) return;
    const auto names = topic_and_type_of(*slot);
    if (!names) return;
    std::vector<rtps::OutboundDatagram> out;
    std::vector<TypeWanted> wanted;
    std::size_t matched = 0;
    // The other runtimes of this process, whose readers count as matched at
    // once; released when no lock is held any more.
    std::vector<std::shared_ptr<DcpsRuntime>> in_process;
    {
        // A remote reader read here that leaves meanwhile is unmatched only
        // after it is wired (matching_gate).
        std::lock_guard gate(matching_gate);
        const auto candidates = candidates_of<SubscriptionBuiltinTopicData>(
            *sedp, [](const discovery::DiscoveredEndpointsCache& c) -> const auto& { return c.subscriptions(); },
            names->topic, names->type, names->announces_type, inconsistent_topics);
        if (!candidates) return;
        // Asked after the cache was read: a runtime registers before it
        // announces anything.
        if (!candidates->empty()) in_process = in_process_peers(*this);
        // Whether a reader of `prefix` belongs to another runtime of this
        // process whose participant ignores neither this writer nor this
        // participant. A reader whose participant ignores them never matches
        // the writer: it counts as a reader of another process does, once it
        // is heard from, which it never is.
        const rtps::Guid writer_guid{guid_prefix, id};
        const rtps::Guid own_participant{guid_prefix, rtps::ENTITYID_PARTICIPANT};
        const auto of_this_process = [&](const rtps::GuidPrefix& prefix) {
            const auto peer =
                std::find_if(in_process.begin(), in_process.end(),
                             [&](const std::shared_ptr<DcpsRuntime>& p) { return p->guid_prefix == prefix; });
            if (peer == in_process.end()) return false;
            const auto peer_filter = (*peer)->ignore_filter_snapshot();
            return !peer_filter || !(peer_filter->is_publication_ignored(handle_of_guid(writer_guid)) ||
                                     peer_filter->is_participant_ignored(handle_of_guid(own_participant)));
        };
        const auto filter = ignore_filter_snapshot();
        const types::TypeConsistencyEnforcementQosPolicy writer_side_policy{};
        for (const auto& reader : *candidates) {
            if (filter && (filter->is_subscription_ignored(handle_of_guid(reader.endpoint_guid)) ||
                           filter->is_participant_ignored(handle_of_guid(reader.participant_guid)))) {
                continue;
            }
            auto locators =
                endpoint_or_default_locators(reader.unicast_locators, reader.endpoint_guid.prefix, *participants_cache);
            if (locators.empty()) continue;
            const bool same_process = of_this_process(reader.endpoint_guid.prefix);
            const bool lifecycle_key = reads_lifecycle_key(vendor_of(reader.endpoint_guid.prefix, *participants_cache));
            pause_before_wiring();
            auto s = slot->lock();
            if (!s) continue;
            UserWriterSlot& w = **s;
            const auto& proxies = w.writer.reader_proxies();
            if (std::any_of(proxies.begin(), proxies.end(),
                            [&](const rtps::ReaderProxy& p) { return p.remote_reader_guid == reader.endpoint_guid; })) {
                continue;
            }
            const auto remote = qos_of(reader);
            std::optional<types::EquivalenceHash> wait;
            if (const auto failed =
                    judge(*peer_types, qos_of(w), remote, writer_side_policy, remote.announced_type,
                          reader.endpoint_guid.prefix, wait)) {
                report_incompatible(w, reader.endpoint_guid, *failed, *config.sink);
                continue;
            }
            if (wait) {
                wanted.push_back(TypeWanted{*wait, reader.endpoint_guid.prefix});
                continue;
            }
            // A backend whose first reading failed is read again while the
            // writer has written nothing (its samples would be taken twice
            // otherwise).
            if (!w.replayed && w.durability_backend && has_backend_durability(w.durability_kind) &&
                w.writer.last_sequence_number() == 0) {
                if (auto samples = backend_samples(*w.durability_backend, w.topic_name)) {
                    take_backend_into_history(
                        w, *samples, encapsulation_header(w.data_representation, config, w.extensibility), out);
                }
            }
            rtps::ReaderProxy proxy;
            proxy.remote_reader_guid = reader.endpoint_guid;
            proxy.unicast_locators = std::move(locators);
            const auto start = proxy_start(w, reader);
            proxy.highest_acked = start;
            proxy.highest_sent = start;
            const auto& offered = w.data_representation ? *w.data_representation : config.data_representation_offer;
            proxy.data_representation =
                negotiated_representation(offered, reader.data_representation, config.negotiate_all_offered);
            proxy.reliable = w.reliable && reader.reliability.kind == rtps::ReliabilityKind::Reliable;
            proxy.lifecycle_key = lifecycle_key;
            proxy.same_process = same_process;
            // Its participant announced it to us itself: it is there, and a
            // silent reliable reader of it has most likely not matched us yet
            // (a best-effort one never answers).
            proxy.participant_answers = proxy.reliable;
            w.writer.add_reader_proxy(std::move(proxy));
            apply_fragmentation(w.writer, guid_prefix);
            ++matched;
        }
    }
    ask_peer_types(*this, wanted);
    if (matched == 0) return;
    match_event->broadcast();
    if (!out.empty()) send_and_hand_off(*this, out, in_process_peers(*this), false);
    // The new readers' first HEARTBEAT (and with it the samples a durable
    // writer keeps) leaves with the next tick, now.
    raise_tick_wake();
    for (std::size_t i = 0; i < matched; ++i) {
        config.sink->record(
            foundation::Event("writer.matched_remote_reader", 1, 0).with_attr("writer_eid", rtps::to_string(id)));
    }
}

void DcpsRuntime::match_local_reader_against_cache(const rtps::EntityId& id) {
    const auto slot = reader_slot(id);
    if (!slot) return;
    const auto names = topic_and_type_of(*slot);
    if (!names) return;
    std::vector<TypeWanted> wanted;
    bool matched = false;
    {
        // A remote writer read here that leaves meanwhile is unmatched only
        // after it is wired (matching_gate).
        std::lock_guard gate(matching_gate);
        const auto candidates = candidates_of<PublicationBuiltinTopicData>(
            *sedp, [](const discovery::DiscoveredEndpointsCache& c) -> const auto& { return c.publications(); },
            names->topic, names->type, names->announces_type, inconsistent_topics);
        if (!candidates) return;
        const auto filter = ignore_filter_snapshot();
        for (const auto& writer : *candidates) {
            if (filter && (filter->is_publication_ignored(handle_of_guid(writer.endpoint_guid)) ||
                           filter->is_participant_ignored(handle_of_guid(writer.participant_guid)))) {
                continue;
            }
            auto locators =
                endpoint_or_default_locators(writer.unicast_locators, writer.endpoint_guid.prefix, *participants_cache);
            if (locators.empty()) continue;
            pause_before_wiring();
            auto s = slot->lock();
            if (!s) continue;
            UserReaderSlot& r = **s;
            if (r.reader.find_writer(writer.endpoint_guid) != nullptr) {
                // Matched already: only a changed strength is taken over.
                r.writer_strengths[writer.endpoint_guid] = writer.ownership_strength;
                continue;
            }
            const auto remote = qos_of(writer);
            std::optional<types::EquivalenceHash> wait;
            if (const auto failed =
                    judge(*peer_types, remote, qos_of(r), r.type_consistency, remote.announced_type,
                          writer.endpoint_guid.prefix, wait)) {
                report_incompatible(r, writer.endpoint_guid, *failed, *config.sink);
                continue;
            }
            if (wait) {
                wanted.push_back(TypeWanted{*wait, writer.endpoint_guid.prefix});
                continue;
            }
            rtps::WriterProxy proxy;
            proxy.remote_writer_guid = writer.endpoint_guid;
            proxy.unicast_locators = std::move(locators);
            proxy.reliability_kind = writer.reliability.kind;
            // Its participant announced it to us itself: until its first
            // HEARTBEAT comes, it is asked for one again.
            proxy.participant_answers = true;
            r.reader.add_writer_proxy(std::move(proxy));
            r.writer_strengths[writer.endpoint_guid] = writer.ownership_strength;
            matched = true;
            if (r.ownership_kind == OWNERSHIP_EXCLUSIVE) {
                const RemoteWriterLiveliness followed{static_cast<std::uint32_t>(writer.liveliness.kind),
                                                      slot_nanos(writer.liveliness.lease_duration), protocol_now(),
                                                      false};
                if (followed.lease_ns != 0) {
                    r.writer_liveliness[writer.endpoint_guid] = followed;
                    follows_remote_liveliness.store(true, std::memory_order_relaxed);
                }
            }
        }
    }
    ask_peer_types(*this, wanted);
    if (!matched) return;
    match_event->broadcast();
    // A reliable writer is acknowledged at once, which asks it for its
    // HEARTBEAT (and a durable writer's history).
    raise_tick_wake();
}

void run_matching_pass(const std::shared_ptr<DcpsRuntime>& rt) {
    std::vector<rtps::EntityId> writers;
    std::vector<rtps::EntityId> readers;
    if (auto map = rt->writer_slots->read()) {
        for (const auto& [id, slot] : **map) writers.push_back(id);
    }
    for (const auto& id : writers) rt->match_local_writer_against_cache(id);
    if (auto map = rt->reader_slots->read()) {
        for (const auto& [id, slot] : **map) readers.push_back(id);
    }
    for (const auto& id : readers) rt->match_local_reader_against_cache(id);
}

}  // namespace kaldrin::dcps
