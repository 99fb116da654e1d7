/*
 * Runs the full SEDP endpoint set of one participant. It holds four reliable writers and four
 * readers (plain and secure, for publications and for subscriptions) plus one endpoint cache.
 * on_participant_discovered and on_participant_removed add or drop proxies according to the
 * remote's built-in endpoint bits. tick collects periodic outbound traffic from all eight
 * endpoints. handle_datagram routes each addressed submessage to a reader or writer by entity id
 * and folds the released records into the cache and into an SedpEvents result. Readers start with
 * no writer proxy, so matching happens only through on_participant_discovered.
 */
#include "discovery/sedp_stack.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "rtps/wire/datagram.hpp"

namespace kaldrin::discovery {

namespace {

using rtps::EntityId;
using rtps::Guid;
using rtps::GuidPrefix;

// Entity ids of the eight built-in SEDP endpoints; each local reader is matched with the remote
// writer of the same kind, and each local writer with the remote reader of the same kind.
constexpr EntityId PUB_WRITER = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER;
constexpr EntityId PUB_READER = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER;
constexpr EntityId SUB_WRITER = rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER;
constexpr EntityId SUB_READER = rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_READER;
constexpr EntityId SECURE_PUB_WRITER = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_SECURE_WRITER;
constexpr EntityId SECURE_PUB_READER = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_SECURE_READER;
constexpr EntityId SECURE_SUB_WRITER = rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_SECURE_WRITER;
constexpr EntityId SECURE_SUB_READER = rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_SECURE_READER;

// Saturating add: for example, a counter at UINT64_MAX-2 plus n=5 gives UINT64_MAX. Comparing n
// with UINT64_MAX - counter avoids computing the overflowing sum.
void count(std::uint64_t& counter, std::uint64_t n = 1) noexcept {
    counter = n > UINT64_MAX - counter ? UINT64_MAX : counter + n;
}

// A reader whose placeholder writer proxy (zero prefix, the matching remote
// writer's id) is removed again at once: every SEDP reader starts unmatched.
rtps::ReliableReader unmatched_reader(const GuidPrefix& prefix, EntityId reader_id, EntityId remote_writer_id,
                                      rtps::VendorId vendor_id) {
    const Guid placeholder{rtps::GUIDPREFIX_UNKNOWN, remote_writer_id};
    rtps::ReliableReader reader = make_sedp_reader(Guid{prefix, reader_id}, vendor_id, placeholder, {});
    // make_sedp_reader always takes a remote writer, so removing that writer is how a reader with
    // no proxy is obtained.
    reader.remove_writer_proxy(placeholder);
    return reader;
}

// Moves the datagrams of a successful part onto `out` and returns an empty success. A failure is
// passed back unchanged so the caller can stop.
rtps::OutboundResult append(rtps::OutboundResult&& part, std::vector<rtps::OutboundDatagram>& out) {
    if (!part) return part;
    std::move(part->begin(), part->end(), std::back_inserter(out));
    return {};
}

// Removes the events' earlier records of an endpoint that has just left the cache.
template <class Record>
void forget_listed(std::vector<Record>& listed, const Guid& endpoint) {
    // Drops every record already queued for this endpoint earlier in the same batch, so it is not
    // reported as both current and removed.
    std::erase_if(listed, [&](const Record& r) { return r.endpoint_guid == endpoint; });
}

}  // namespace

// Both cache limits are MAX_ENDPOINTS_PER_PARTICIPANT. local_prefix_ later keeps the stack from
// matching or removing its own participant.
SedpStack::SedpStack(const GuidPrefix& local_prefix, rtps::VendorId vendor_id)
    : publications_writer_(sedp_writer_config(Guid{local_prefix, PUB_WRITER}, vendor_id)),
      subscriptions_writer_(sedp_writer_config(Guid{local_prefix, SUB_WRITER}, vendor_id)),
      secure_publications_writer_(sedp_writer_config(Guid{local_prefix, SECURE_PUB_WRITER}, vendor_id)),
      secure_subscriptions_writer_(sedp_writer_config(Guid{local_prefix, SECURE_SUB_WRITER}, vendor_id)),
      publications_reader_(unmatched_reader(local_prefix, PUB_READER, PUB_WRITER, vendor_id)),
      subscriptions_reader_(unmatched_reader(local_prefix, SUB_READER, SUB_WRITER, vendor_id)),
      secure_publications_reader_(unmatched_reader(local_prefix, SECURE_PUB_READER, SECURE_PUB_WRITER, vendor_id)),
      secure_subscriptions_reader_(unmatched_reader(local_prefix, SECURE_SUB_READER, SECURE_SUB_WRITER, vendor_id)),
      cache_(MAX_ENDPOINTS_PER_PARTICIPANT, MAX_ENDPOINTS_PER_PARTICIPANT),
      local_prefix_(local_prefix),
      vendor_id_(vendor_id) {}

// ---------------------------------------------------------------------------
// Announcements

rtps::OutboundResult SedpStack::announce_publication(const rtps::records::PublicationBuiltinTopicData& record) {
    // Publications go through SedpPublicationsWriter; each announce returns either the encoding or
    // writer error, or the datagrams for the matched readers.
    return publications_writer_.announce(record);
}

rtps::OutboundResult SedpStack::announce_subscription(const rtps::records::SubscriptionBuiltinTopicData& record) {
    // Subscriptions are encoded here and written straight to the plain writer; an encoding failure
    // returns before anything is written.
    auto encoded = record.to_pl_cdr_le();
    if (!encoded) return std::unexpected(encoded.error());
    return subscriptions_writer_.write(*encoded);
}

// ---------------------------------------------------------------------------
// Remote participants

void SedpStack::on_participant_discovered(const DiscoveredParticipant& participant) {
    // Proxies are keyed by the sender prefix of the announcement; our own announcement, heard
    // back, matches nothing.
    const GuidPrefix& remote = participant.sender_prefix;
    if (remote == local_prefix_) return;
    const auto& data = participant.data;
    // All proxies for this participant share its metatraffic targets as unicast locators.
    const std::vector<rtps::Locator> locators = data.metatraffic_targets();
    const std::uint32_t bits = data.builtin_endpoint_set;

    // An announcer bit adds a writer proxy to our matching reader; a detector bit adds a reader
    // proxy to our matching writer.
    auto match_writer = [&](rtps::ReliableReader& reader, EntityId remote_writer) {
        rtps::WriterProxy proxy;
        proxy.unicast_locators = locators;
        proxy.remote_writer_guid = Guid{remote, remote_writer};
        reader.add_writer_proxy(std::move(proxy));
    };
    auto match_reader = [&](rtps::ReliableWriter& writer, EntityId remote_reader) {
        rtps::ReaderProxy proxy;
        proxy.unicast_locators = locators;
        proxy.remote_reader_guid = Guid{remote, remote_reader};
        proxy.data_representation = 2;
        proxy.reliable = true;
        // Announced again: what we learnt of the participant stays.
        if (const auto* known = writer.reader_proxy(proxy.remote_reader_guid)) {
            proxy.participant_answers = known->participant_answers;
        }
        writer.add_reader_proxy(std::move(proxy));
    };
    namespace bit = builtin_endpoint;
    // Bits missing from an announcement leave existing proxies in place; a later announcement that
    // drops a bit does not undo an earlier match.
    if (bits & bit::PUBLICATIONS_ANNOUNCER) match_writer(publications_reader_.reliable_reader(), PUB_WRITER);
    if (bits & bit::PUBLICATIONS_DETECTOR) match_reader(publications_writer_.writer(), PUB_READER);
    if (bits & bit::SUBSCRIPTIONS_ANNOUNCER) match_writer(subscriptions_reader_.reliable_reader(), SUB_WRITER);
    if (bits & bit::SUBSCRIPTIONS_DETECTOR) match_reader(subscriptions_writer_, SUB_READER);
    if (bits & bit::SECURE_PUBLICATIONS_ANNOUNCER) {
        match_writer(secure_publications_reader_.reliable_reader(), SECURE_PUB_WRITER);
    }
    if (bits & bit::SECURE_PUBLICATIONS_DETECTOR) match_reader(secure_publications_writer_.writer(), SECURE_PUB_READER);
    if (bits & bit::SECURE_SUBSCRIPTIONS_ANNOUNCER) {
        match_writer(secure_subscriptions_reader_.reliable_reader(), SECURE_SUB_WRITER);
    }
    if (bits & bit::SECURE_SUBSCRIPTIONS_DETECTOR) match_reader(secure_subscriptions_writer_, SECURE_SUB_READER);
}

void SedpStack::participant_answers(const GuidPrefix& prefix) noexcept {
    // Relays participant_answers for `prefix` to every writer and reader, plain and secure alike.
    publications_writer_.writer().participant_answers(prefix);
    subscriptions_writer_.participant_answers(prefix);
    secure_publications_writer_.writer().participant_answers(prefix);
    secure_subscriptions_writer_.participant_answers(prefix);
    publications_reader_.reliable_reader().participant_answers(prefix);
    subscriptions_reader_.reliable_reader().participant_answers(prefix);
    secure_publications_reader_.reliable_reader().participant_answers(prefix);
    secure_subscriptions_reader_.reliable_reader().participant_answers(prefix);
}

// Checks only the two plain writers. The result is true as soon as one reader proxy of `prefix` is
// marked answered. It is false if such proxies exist but none is answered, and nothing if the
// prefix has no proxy on either writer.
std::optional<bool> SedpStack::answered_by(const GuidPrefix& prefix) const noexcept {
    std::optional<bool> answered;
    for (const rtps::ReliableWriter* w : {&publications_writer_.writer(), &subscriptions_writer_}) {
        for (const auto& proxy : w->reader_proxies()) {
            if (proxy.remote_reader_guid.prefix != prefix) continue;
            if (proxy.answered) return true;
            answered = false;
        }
    }
    return answered;
}

SedpEvents SedpStack::on_participant_removed(const GuidPrefix& prefix) {
    SedpEvents events;
    // Our own prefix was never matched, so there is nothing to undo and no events.
    if (prefix == local_prefix_) return events;
    // Removes all eight possible proxies by their fixed entity ids, whichever bits the participant
    // had announced.
    publications_writer_.writer().remove_reader_proxy(Guid{prefix, PUB_READER});
    subscriptions_writer_.remove_reader_proxy(Guid{prefix, SUB_READER});
    secure_publications_writer_.writer().remove_reader_proxy(Guid{prefix, SECURE_PUB_READER});
    secure_subscriptions_writer_.remove_reader_proxy(Guid{prefix, SECURE_SUB_READER});
    publications_reader_.reliable_reader().remove_writer_proxy(Guid{prefix, PUB_WRITER});
    subscriptions_reader_.reliable_reader().remove_writer_proxy(Guid{prefix, SUB_WRITER});
    secure_publications_reader_.reliable_reader().remove_writer_proxy(Guid{prefix, SECURE_PUB_WRITER});
    secure_subscriptions_reader_.reliable_reader().remove_writer_proxy(Guid{prefix, SECURE_SUB_WRITER});
    // The participant's cached endpoints come back as removal events for the caller.
    RemovedEndpoints gone = cache_.remove_participant(prefix);
    events.removed_publications = std::move(gone.publications);
    events.removed_subscriptions = std::move(gone.subscriptions);
    return events;
}

// ---------------------------------------------------------------------------
// Tick

rtps::OutboundResult SedpStack::tick(foundation::Duration now) {
    // Datagrams are gathered from the plain writers, then the plain readers, then the secure
    // writers and readers, in that order.
    std::vector<rtps::OutboundDatagram> out;
    // The first failing endpoint ends the tick: its error is returned, and the datagrams gathered
    // so far are dropped.
    if (auto ok = append(publications_writer_.writer().tick(now), out); !ok) return ok;
    if (auto ok = append(subscriptions_writer_.tick(now), out); !ok) return ok;
    if (auto ok = append(publications_reader_.reliable_reader().tick_outbound(now), out); !ok) return ok;
    if (auto ok = append(subscriptions_reader_.reliable_reader().tick_outbound(now), out); !ok) return ok;
    if (auto ok = append(secure_publications_writer_.writer().tick(now), out); !ok) return ok;
    if (auto ok = append(secure_subscriptions_writer_.tick(now), out); !ok) return ok;
    if (auto ok = append(secure_publications_reader_.reliable_reader().tick_outbound(now), out); !ok) return ok;
    if (auto ok = append(secure_subscriptions_reader_.reliable_reader().tick_outbound(now), out); !ok) return ok;
    return out;
}

// ---------------------------------------------------------------------------
// Received datagrams

template <class Record>
void SedpStack::absorb(SedpReleased<Record>&& released, rtps::VendorId sender_vendor, foundation::Duration now,
                       SedpEvents& events) {
    // Chooses at compile time which event lists and cache operations apply, so one body serves
    // both record types.
    constexpr bool publication = std::is_same_v<Record, rtps::records::PublicationBuiltinTopicData>;
    auto& records = [&]() -> std::vector<Record>& {
        if constexpr (publication) {
            return events.publications;
        } else {
            return events.subscriptions;
        }
    }();
    auto& removed = [&]() -> std::vector<Record>& {
        if constexpr (publication) {
            return events.removed_publications;
        } else {
            return events.removed_subscriptions;
        }
    }();
    auto insert = [&](Record&& record) {
        if constexpr (publication) {
            return cache_.insert_publication(std::move(record), now);
        } else {
            return cache_.insert_subscription(std::move(record), now);
        }
    };
    auto remove = [&](const Guid& endpoint) {
        if constexpr (publication) {
            return cache_.remove_publication(endpoint);
        } else {
            return cache_.remove_subscription(endpoint);
        }
    };
    // Moves an endpoint out of this batch's current list and into its removed list.
    auto forget = [&](Record&& gone) {
        forget_listed(records, gone.endpoint_guid);
        removed.push_back(std::move(gone));
    };

    // The reader's reject counts are added to the stack's saturating counters before any change is
    // applied.
    count(counters_.undecodable_samples, released.undecodable);
    count(counters_.foreign_records, released.foreign);
    for (auto& change : released.changes) {
        if (auto* disposal = std::get_if<EndpointDisposal>(&change)) {
            // A disposal of an endpoint that is not in the cache produces no event.
            if (auto gone = remove(disposal->endpoint)) forget(std::move(*gone));
            continue;
        }
        Record& record = std::get<Record>(change);
        // Vendor-specific parameters mean something only from our own vendor.
        if (sender_vendor != rtps::VENDORID_KALDRIN) rtps::records::clear_vendor_specific_fields(record);
        // The copy for the events is taken after vendor fields are cleared and before the cache
        // takes ownership of the original.
        Record listed = record;
        auto inserted = insert(std::move(record));
        // A full cache pushes out another endpoint to admit this one; that endpoint is counted and
        // reported removed.
        if (inserted.evicted) {
            count(counters_.evicted_endpoints);
            forget(std::move(*inserted.evicted));
        }
        // The record is listed even when it replaced a cached one, so updates also appear among
        // the current records.
        records.push_back(std::move(listed));
    }
}

rtps::WireResult<SedpEvents> SedpStack::handle_datagram(std::span<const std::uint8_t> datagram,
                                                        foundation::Duration now) {
    // A datagram that fails to parse is rejected whole with the parse error, and none of its
    // submessages is processed.
    auto parsed = rtps::decode_datagram(datagram);
    if (!parsed) return std::unexpected(parsed.error());
    const GuidPrefix& source = parsed->guid_prefix;
    // The header's vendor decides in absorb whether vendor-specific fields survive.
    const rtps::VendorId vendor = parsed->vendor_id;
    SedpEvents events;

    enum class Target { None, Pub, Sub, SecurePub, SecureSub };
    // An unknown reader id falls back to the writer id: for example, an unknown reader id with
    // writer PUB_WRITER reaches the publications reader.
    auto reader_target = [](const EntityId& r, const EntityId& w) {
        const bool any = r.is_unknown();
        if (r == PUB_READER || (any && w == PUB_WRITER)) return Target::Pub;
        if (r == SUB_READER || (any && w == SUB_WRITER)) return Target::Sub;
        if (r == SECURE_PUB_READER || (any && w == SECURE_PUB_WRITER)) return Target::SecurePub;
        if (r == SECURE_SUB_READER || (any && w == SECURE_SUB_WRITER)) return Target::SecureSub;
        return Target::None;
    };
    // ACKNACK and NACK_FRAG address our writers by writer id; any other id yields null and the
    // submessage is dropped.
    auto writer_target = [&](const EntityId& w) -> rtps::ReliableWriter* {
        if (w == PUB_WRITER) return &publications_writer_.writer();
        if (w == SUB_WRITER) return &subscriptions_writer_;
        if (w == SECURE_PUB_WRITER) return &secure_publications_writer_.writer();
        if (w == SECURE_SUB_WRITER) return &secure_subscriptions_writer_;
        return nullptr;
    };
    // Hands a submessage to the reader it addresses and takes in what that releases.
    auto to_reader = [&](const EntityId& r, const EntityId& w, auto&& handle) {
        // Each branch calls the same generic handler on a reader of a different type, so the
        // target also fixes which Record type absorb sees.
        switch (reader_target(r, w)) {
            case Target::Pub: absorb(handle(publications_reader_), vendor, now, events); break;
            case Target::Sub: absorb(handle(subscriptions_reader_), vendor, now, events); break;
            case Target::SecurePub: absorb(handle(secure_publications_reader_), vendor, now, events); break;
            case Target::SecureSub: absorb(handle(secure_subscriptions_reader_), vendor, now, events); break;
            case Target::None: break;
        }
    };

    // Submessages addressed to another participant (one that had our
    // locators before us) are skipped.
    parsed->for_each_addressed(local_prefix_, [&](const rtps::ParsedSubmessage& sm) {
        // DATA, DATA_FRAG, GAP and HEARTBEAT go to readers, ACKNACK and NACK_FRAG go to writers,
        // and any other submessage kind is ignored.
        if (const auto* data = std::get_if<rtps::DataSubmessage>(&sm)) {
            to_reader(data->reader_id, data->writer_id,
                      [&](auto& reader) { return reader.handle_data(source, *data); });
        } else if (const auto* frag = std::get_if<rtps::DataFragSubmessage>(&sm)) {
            to_reader(frag->reader_id, frag->writer_id,
                      [&](auto& reader) { return reader.handle_data_frag(source, *frag, now); });
        } else if (const auto* gap = std::get_if<rtps::GapSubmessage>(&sm)) {
            to_reader(gap->reader_id, gap->writer_id, [&](auto& reader) { return reader.handle_gap(source, *gap); });
        } else if (const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&sm)) {
            to_reader(hb->reader_id, hb->writer_id,
                      [&](auto& reader) { return reader.handle_heartbeat(source, *hb, now); });
        } else if (const auto* ack = std::get_if<rtps::AckNackSubmessage>(&sm)) {
            if (rtps::ReliableWriter* w = writer_target(ack->writer_id)) {
                // The remote reader is named by the datagram's source prefix together with the
                // submessage's reader id.
                w->handle_acknack(Guid{source, ack->reader_id}, *ack);
            }
        } else if (const auto* nack = std::get_if<rtps::NackFragSubmessage>(&sm)) {
            if (rtps::ReliableWriter* w = writer_target(nack->writer_id)) {
                w->handle_nackfrag(Guid{source, nack->reader_id}, *nack);
            }
        }
    });
    // Events build up across every submessage of the datagram; a submessage that reaches no
    // endpoint adds nothing.
    return events;
}

}  // namespace kaldrin::discovery
