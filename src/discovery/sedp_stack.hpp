#pragma once
// SedpStack: the participant's eight SEDP endpoints (a reliable writer and a
// reliable reader for publications and for subscriptions, each plain and
// secure), the cache of discovered remote endpoints and the local prefix.
//
//   SedpStack sedp(local_prefix, VENDORID_KALDRIN);
//   send(sedp.announce_publication(record));          // a local writer was created
//   sedp.on_participant_discovered(participant);       // SPDP: a new participant
//   auto events = sedp.handle_datagram(bytes, now);    // every metatraffic datagram
//   auto gone = sedp.on_participant_removed(prefix);   // lease passed or it disposed itself
//   sedp.participant_answers(prefix);                  // one of its readers answered ours
//   send(sedp.tick(now));                              // every protocol tick
//
// It never sends, receives, locks or reads a clock: operations return the
// datagrams to send, with their destinations, and take `now` (elapsed since
// the runtime started, monotonic) from the caller. The runtime keeps the
// stack behind one mutex; the texts below are the runtime's errors around it.
//
// handle_datagram: every submessage is taken to come from the participant
// named in the RTPS header. DATA, DATA_FRAG, GAP and HEARTBEAT go to the
// reader of the first matching line (R reader id, W writer id):
//   R {00,00,03,c7}, or R 0 and W {00,00,03,c2}: publications reader
//   R {00,00,04,c7}, or R 0 and W {00,00,04,c2}: subscriptions reader
//   R {ff,00,03,c7}, or R 0 and W {ff,00,03,c2}: secure publications reader
//   R {ff,00,04,c7}, or R 0 and W {ff,00,04,c2}: secure subscriptions reader
// ACKNACK and NACK_FRAG go to the writer W names; everything else is ignored.
// What the readers release is stored in the cache and reported in SedpEvents:
// records from their owner (vendor-specific parameters kept only from our own
// vendor), disposals and unregistrations as removals. A sample that holds no
// usable record is skipped and counted, a record or disposal naming another
// participant's endpoint is dropped and counted; neither disturbs the other
// submessages. Acknowledgements and repairs leave with the next tick.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "discovery/discovered_endpoints_cache.hpp"
#include "discovery/discovered_participant.hpp"
#include "discovery/sedp_endpoints.hpp"
#include "foundation/time.hpp"
#include "rtps/engine/reliable_reader.hpp"
#include "rtps/engine/reliable_writer.hpp"
#include "rtps/records/publication_data.hpp"
#include "rtps/records/subscription_data.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::discovery {

// The runtime's error texts around the stack: its mutex left poisoned, and a
// failed announcement of a local writer or reader.
inline constexpr std::string_view ERR_SEDP_POISONED = "sedp poisoned";
inline constexpr std::string_view ERR_SEDP_ANNOUNCE_PUBLICATION = "sedp announce_publication";
inline constexpr std::string_view ERR_SEDP_ANNOUNCE_SUBSCRIPTION = "sedp announce_subscription";

// What one datagram (or one removed participant) changed in the cache.
// Apply the removals first, then the records: a record listed here is the
// endpoint's latest, and an endpoint removed after its record arrived in the
// same datagram appears among the removals only.
struct SedpEvents {
    // Publication records in order of arrival, new endpoints and updates alike.
    std::vector<rtps::records::PublicationBuiltinTopicData> publications;
    // The same for subscription records.
    std::vector<rtps::records::SubscriptionBuiltinTopicData> subscriptions;
    // Endpoints that left the cache (disposed or unregistered by their
    // owner, pushed out by the per-participant limit, or of a participant
    // that went away), each with its last record.
    std::vector<rtps::records::PublicationBuiltinTopicData> removed_publications;
    std::vector<rtps::records::SubscriptionBuiltinTopicData> removed_subscriptions;

    bool has_records() const noexcept { return !publications.empty() || !subscriptions.empty(); }
    bool has_removals() const noexcept { return !removed_publications.empty() || !removed_subscriptions.empty(); }
    bool empty() const noexcept { return !has_records() && !has_removals(); }
};

// Counts of what handle_datagram refused (saturating).
struct SedpCounters {
    // Released samples that held no usable record, skipped.
    std::uint64_t undecodable_samples = 0;
    // Records and disposals naming an endpoint of another participant than
    // the sender, dropped.
    std::uint64_t foreign_records = 0;
    // Endpoints pushed out by the per-participant limit.
    std::uint64_t evicted_endpoints = 0;
};

class SedpStack {
public:
    SedpStack(const rtps::GuidPrefix& local_prefix, rtps::VendorId vendor_id);

    // The datagrams carrying the record to every matched remote reader, or
    // the encoding or writer error (nothing written then). The writer keeps
    // the latest 256 records for readers matched later.
    rtps::OutboundResult announce_publication(const rtps::records::PublicationBuiltinTopicData& record);
    rtps::OutboundResult announce_subscription(const rtps::records::SubscriptionBuiltinTopicData& record);

    // Matches the local SEDP endpoints with the counterparts the participant
    // announces in its built-in endpoint set, at its metatraffic unicast
    // locator (else its default unicast locator, else none). Remote GUIDs take
    // the participant's header prefix. Nothing for our own prefix. Called
    // again, each writer starts its reader over and each reader keeps its
    // writer's state and takes the new locators.
    void on_participant_discovered(const DiscoveredParticipant& participant);
    // Unmatches every SEDP endpoint of the participant and forgets its
    // endpoints; the events list them as removals. A later
    // on_participant_discovered matches it afresh.
    SedpEvents on_participant_removed(const rtps::GuidPrefix& prefix);
    // The participant talks to us (one of its readers answered one of our
    // SEDP writers): its readers that have not answered our other SEDP
    // writers yet are heartbeated as readers heard from, and our SEDP readers
    // ask its writers whose HEARTBEAT has not come yet for one again.
    void participant_answers(const rtps::GuidPrefix& prefix) noexcept;
    // Whether one of the participant's readers has answered our
    // publications or subscriptions writer (an ACKNACK or NACK_FRAG that
    // does not ask for a HEARTBEAT); nothing when we serve no reader of it.
    std::optional<bool> answered_by(const rtps::GuidPrefix& prefix) const noexcept;

    // Heartbeats, repairs and acknowledgements of all eight endpoints, or
    // the first error (the datagrams of this tick are then dropped).
    rtps::OutboundResult tick(foundation::Duration now);

    // Fails only when the datagram does not decode (nothing changed then).
    rtps::WireResult<SedpEvents> handle_datagram(std::span<const std::uint8_t> datagram, foundation::Duration now);

    const rtps::GuidPrefix& local_prefix() const noexcept { return local_prefix_; }
    rtps::VendorId vendor_id() const noexcept { return vendor_id_; }
    DiscoveredEndpointsCache& cache() noexcept { return cache_; }
    const DiscoveredEndpointsCache& cache() const noexcept { return cache_; }
    const SedpCounters& counters() const noexcept { return counters_; }

    SedpPublicationsWriter& publications_writer() noexcept { return publications_writer_; }
    rtps::ReliableWriter& subscriptions_writer() noexcept { return subscriptions_writer_; }
    SedpPublicationsWriter& secure_publications_writer() noexcept { return secure_publications_writer_; }
    rtps::ReliableWriter& secure_subscriptions_writer() noexcept { return secure_subscriptions_writer_; }
    SedpPublicationsReader& publications_reader() noexcept { return publications_reader_; }
    SedpSubscriptionsReader& subscriptions_reader() noexcept { return subscriptions_reader_; }
    SedpPublicationsReader& secure_publications_reader() noexcept { return secure_publications_reader_; }
    SedpSubscriptionsReader& secure_subscriptions_reader() noexcept { return secure_subscriptions_reader_; }

private:
    template <class Record>
    void absorb(SedpReleased<Record>&& released, rtps::VendorId sender_vendor, foundation::Duration now,
                SedpEvents& events);

    SedpPublicationsWriter publications_writer_;
    rtps::ReliableWriter subscriptions_writer_;
    SedpPublicationsWriter secure_publications_writer_;
    rtps::ReliableWriter secure_subscriptions_writer_;
    SedpPublicationsReader publications_reader_;
    SedpSubscriptionsReader subscriptions_reader_;
    SedpPublicationsReader secure_publications_reader_;
    SedpSubscriptionsReader secure_subscriptions_reader_;
    DiscoveredEndpointsCache cache_;
    rtps::GuidPrefix local_prefix_;
    rtps::VendorId vendor_id_;
    SedpCounters counters_;
};

}  // namespace kaldrin::discovery
