#pragma once
// DcpsRuntime: the engine of one live participant. It owns the participant's
// sockets, its discovery and liveliness state, the registries of its user
// writers and readers, the hooks the participant installs, and the threads
// that receive datagrams and run the protocol tick.
//
//   auto rt = DcpsRuntime::start(domain, prefix, RuntimeConfig::from_env());
//   if (!rt) ... rt.error()                       // nothing is left running
//   (*rt)->discovered_participants();
//   (*rt)->shutdown();                            // every thread joined within about 1 s
//
// One shared object: the participant, its entities and every thread the
// runtime starts hold a reference. Its threads hold theirs until shutdown, so
// a started runtime lives until someone shuts it down (the participant
// factory never does: runtimes live for the process).
//
// The fields are the record other parts of the runtime work on; each shared
// field has its own lock and no two are held at once (see the lock notes at
// each operation). Protocol time, handed to every engine, is the monotonic
// time elapsed since `started_at`.
//
// Threads, in start order:
//   "kald-recv-spdp-mc"   SPDP multicast socket (and metatraffic sent to our
//                         announced metatraffic multicast locator)
//   "kald-recv-meta"      metatraffic unicast socket: SPDP, SEDP, WLP, secure
//   "kald-recv-user"      user transport
//   "kald-tcp-accept"     TCP user transport only; one per TCP leg of a
//                         layered user transport
//   "kald-recv-user-N"    extra user receive sockets (configuration)
//   "kald-tick-sched"     scheduler tick, or "kald-tick" (fixed sleep)
// A layered user transport runs one "kald-layered-recv-N" per leg of its
// own; shutdown stops and joins them too.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dcps/error.hpp"
#include "dcps/runtime/builtin_sinks.hpp"
#include "dcps/runtime/endpoint_slots.hpp"
#include "dcps/runtime/ignore_filter.hpp"
#include "dcps/runtime/liveliness_endpoint.hpp"
#include "dcps/runtime/peer_types.hpp"
#include "dcps/runtime/scheduler.hpp"
#include "dcps/runtime/user_endpoint_config.hpp"
#include "dcps/runtime/sample_channel.hpp"
#include "dcps/runtime_config.hpp"
#include "dcps/services/durability_backend.hpp"
#include "dcps/services/instance_handle.hpp"
#include "dcps/services/status.hpp"
#include "discovery/discovered_participant.hpp"
#include "discovery/discovered_participants_cache.hpp"
#include "discovery/sedp_stack.hpp"
#include "discovery/spdp_beacon.hpp"
#include "discovery/spdp_reader.hpp"
#include "discovery/type_lookup_client.hpp"
#include "discovery/type_lookup_server.hpp"
#include "discovery/type_lookup_readers.hpp"
#include "discovery/type_lookup_writers.hpp"
#include "foundation/guarded.hpp"
#include "foundation/thread.hpp"
#include "foundation/time.hpp"
#include "foundation/wait_check.hpp"
#include "rtps/records/participant_data.hpp"
#include "rtps/records/publication_data.hpp"
#include "rtps/records/subscription_data.hpp"
#include "security/stack.hpp"
#include "transport/transport.hpp"
#include "transport/udp/udp_transport.hpp"

namespace kaldrin::dcps {

class LayeredUserTransport;

// A secure built-in stack behind its own mutex, as the runtime holds one.
using SecureStackCell = foundation::Guarded<security::SecurityBuiltinStack>;

// Thread names of a live participant.
inline constexpr const char* THREAD_RECV_SPDP_MC = "kald-recv-spdp-mc";
inline constexpr const char* THREAD_RECV_META = "kald-recv-meta";
inline constexpr const char* THREAD_RECV_USER = "kald-recv-user";
inline constexpr const char* THREAD_TCP_ACCEPT = "kald-tcp-accept";
inline constexpr const char* THREAD_RECV_USER_EXTRA_PREFIX = "kald-recv-user-";
inline constexpr const char* THREAD_TICK_SCHED = "kald-tick-sched";
inline constexpr const char* THREAD_TICK = "kald-tick";
// The receive threads of a layered user transport's legs are named by that
// transport: this prefix and the leg's number.
inline constexpr const char* THREAD_LAYERED_RECV_PREFIX = "kald-layered-recv-";

// Every UDP receive socket of a runtime waits at most this long, so each
// receive loop sees the stop flag within about a second.
inline constexpr foundation::Duration RECEIVE_TIMEOUT = foundation::Duration::from_parts(1, 0);

// The builtin-endpoint set this system announces: SPDP announcer and
// detector, SEDP publications and subscriptions announcer and detector,
// participant message writer and reader (bits 10, 11), TypeLookup request
// writer and reader, reply writer and reader (bits 12 to 15: a peer matches
// its reply reader to our reply writer only when bit 14 is there); with the
// secure built-in endpoints, also bits 16 to 27.
inline constexpr std::uint32_t BUILTIN_ENDPOINT_SET = 0x0000FC3F;
inline constexpr std::uint32_t BUILTIN_ENDPOINT_SET_SECURE = 0x0FFFFC3F;

// RTPS well-known ports of a domain (PB 7400, DG 250, PG 2, d0 0, d1 10).
struct DomainPorts {
    std::uint16_t spdp_multicast = 0;
    // 7410 + 250 * domain + 2 * index; nothing beyond 65535.
    std::optional<std::uint16_t> metatraffic_unicast(std::uint32_t participant_index) const noexcept;
    std::int32_t domain_id = 0;
};
// Nothing when 7400 + 250 * domain lies outside 0..65535 (valid ids: -29 to 232).
std::optional<DomainPorts> domain_ports(std::int32_t domain_id) noexcept;

// UdpV4, UdpV6, Tcpv4, Tcpv6, Shm, Uds, Tsn: the kinds a send goes to.
bool is_known_locator_kind(rtps::LocatorKind kind) noexcept;

// An address other participants can reach, for a transport's bound locator:
// an unspecified IPv6 address becomes ::1; an unspecified IPv4 address becomes
// `interface`, else the host's outbound IPv4 address (learnt from a UDP
// socket connected to 192.0.2.1 port 7, which sends nothing), else 127.0.0.1.
rtps::Locator announce_locator(const rtps::Locator& bound, const foundation::Ipv4Address& interface);

// Period of the automatic liveliness pulses: `wlp_assert_period`, or a third
// of `lease_duration` when that is zero (exact division: 100 s gives
// 33.333333333 s).
foundation::Duration liveliness_pulse_period(const RuntimeConfig& config) noexcept;

// One locator per participant, in order: its metatraffic unicast locator
// when it announced one (skipped when that locator's kind is not known), else
// its default unicast locator when it announced one of a known kind.
std::vector<rtps::Locator> wlp_unicast_targets(std::span<const discovery::DiscoveredParticipant> participants);

// The user transport of a runtime, and the body of the accept thread that
// serves it (when the kind is TCP).
struct SelectedUserTransport {
    std::shared_ptr<transport::Transport> transport;
    // The body of "kald-tcp-accept" over the TCP transport; empty for UDP.
    std::function<void(const std::atomic<bool>& stop)> accept_loop;
};
DdsResult<SelectedUserTransport> select_user_transport(UserTransportKind kind,
                                                       const foundation::Ipv4Address& interface);

// A mutex (guarding a broadcast counter) with its condition variable.
struct RuntimeEvent {
    foundation::Guarded<std::uint64_t> generation;
    std::condition_variable changed;

    // Wakes everyone waiting now.
    void broadcast();
};

class DcpsRuntime : public std::enable_shared_from_this<DcpsRuntime> {
    struct Parts;

public:
    // Binds the sockets, builds the participant record and discovery state,
    // registers the runtime in the process and starts its threads. Errors:
    // BadParameter "domain_id too large for SPDP port mapping"; TransportError
    // with the failing step's label; PreconditionNotMet "spawn ... thread" or
    // "runtime handles mutex poisoned". A failed start leaves nothing behind:
    // its sockets are closed, threads already started are stopped and joined
    // and its in-process registration is removed.
    static DdsResult<std::shared_ptr<DcpsRuntime>> start(std::int32_t domain_id, const rtps::GuidPrefix& guid_prefix,
                                                         RuntimeConfig config);

    // Prints the phase dump when KALDRIN_PHASE_DUMP is "1", then shuts down.
    ~DcpsRuntime();
    DcpsRuntime(const DcpsRuntime&) = delete;
    DcpsRuntime& operator=(const DcpsRuntime&) = delete;

    // --- snapshots and hooks ---------------------------------------------
    // Copies of the participant cache, ascending prefix; empty when poisoned.
    std::vector<discovery::DiscoveredParticipant> discovered_participants() const;
    // This runtime as its peers see it (the beacon's record, our prefix and
    // vendor id; the start-up record when the beacon lock is poisoned).
    discovery::DiscoveredParticipant self_as_discovered_participant() const;
    // The participant's built-in topic inboxes; a later attach replaces them.
    void attach_builtin_sinks(BuiltinSinks sinks);
    // A copy of the four handles; nothing before the participant attached them.
    std::optional<BuiltinSinks> builtin_sinks_snapshot() const;
    void attach_ignore_filter(std::shared_ptr<IgnoreFilter> filter);
    std::shared_ptr<IgnoreFilter> ignore_filter_snapshot() const;
    std::shared_ptr<SecureStackCell> security_builtin_snapshot() const;
    std::optional<std::vector<std::uint8_t>> shm_locator(const rtps::EntityId& writer) const;
    WriterSlotRef writer_slot(const rtps::EntityId& id) const { return find_slot(*writer_slots, id); }
    ReaderSlotRef reader_slot(const rtps::EntityId& id) const { return find_slot(*reader_slots, id); }
    std::vector<std::pair<rtps::EntityId, WriterSlotRef>> writer_slots_snapshot() const {
        return slots_snapshot(*writer_slots);
    }
    std::vector<std::pair<rtps::EntityId, ReaderSlotRef>> reader_slots_snapshot() const {
        return slots_snapshot(*reader_slots);
    }

    // --- operations -------------------------------------------------------
    // Queues one manual liveliness pulse for the next tick, and shows every
    // MANUAL_BY_PARTICIPANT writer alive now; each of them sends its matched
    // readers a HEARTBEAT with the liveliness flag.
    void assert_liveliness();
    // One writer asserts its liveliness: it is alive from now; a
    // MANUAL_BY_TOPIC one sends every matched reader a HEARTBEAT with the
    // liveliness flag, a MANUAL_BY_PARTICIPANT one asserts its participant
    // (assert_liveliness). Errors: BadParameter
    // "unknown writer entity id", PreconditionNotMet "user_writer slot
    // poisoned", WireError "user writer liveliness encode".
    DdsResult<void> assert_writer_liveliness(const rtps::EntityId& writer);
    // Records, announces over SEDP and pushes to in-process peers a local
    // writer (reader). Errors: PreconditionNotMet "sedp poisoned", WireError
    // "sedp announce_publication" ("sedp announce_subscription").
    DdsResult<void> announce_publication(const rtps::records::PublicationBuiltinTopicData& record);
    DdsResult<void> announce_subscription(const rtps::records::SubscriptionBuiltinTopicData& record);
    // Waits for a match event at most `timeout`: true when one happened.
    bool wait_match_event(foundation::Duration timeout);
    // Asks the scheduler for an early tick and housekeeping (coalesced until
    // the next tick starts; no effect with the fixed-sleep tick).
    void raise_tick_wake();
    // Something now has work due at protocol time `due` (a write made a
    // reader lack a sample, an acknowledgement moved a writer's HEARTBEAT,
    // a new proxy waits for its first one): wakes the tick when it sleeps
    // until later than a tick period after that. Nothing: no wake.
    void wake_tick_for(std::optional<foundation::Duration> due);
    // Sets the stop flag, stops the scheduler and joins every thread, in
    // start order, then the receive threads of a layered user transport.
    // Returns at once when already done.
    void shutdown();

    // --- user endpoints (registry, matching, routes) ------------------------
    // Registers a local writer: entity id (kind 0x02 keyed, 0x03 unkeyed),
    // reliability engine, slot; matched at once against the discovered
    // readers, announced over SEDP, routed to the compatible local readers.
    // With `backend` (a TRANSIENT or PERSISTENT writer), the backend is in
    // place before the first match, so every reader matched from then on
    // receives what it keeps. Errors: PreconditionNotMet "user_writers
    // poisoned"; OutOfResources "user entity keys exhausted" once 2^24 - 1
    // endpoints were registered.
    DdsResult<rtps::EntityId> register_user_writer_kind(UserWriterConfig config, bool keyed,
                                                        std::shared_ptr<DurabilityBackend> backend = nullptr);
    // The same for a reader (kind 0x07 keyed, 0x04 unkeyed); also returns the
    // receiving end of its sample channel. Errors: "user_readers poisoned",
    // "user entity keys exhausted".
    DdsResult<std::pair<rtps::EntityId, UserSampleReceiver>> register_user_reader_kind(UserReaderConfig config,
                                                                                       bool keyed);
    // Installs (replaces) a writer's durability backend and takes what it
    // keeps into the writer's history. Errors: BadParameter
    // "attach_durability_backend: unknown writer entity id", PreconditionNotMet
    // "user_writer slot poisoned".
    DdsResult<void> attach_durability_backend(const rtps::EntityId& writer, std::shared_ptr<DurabilityBackend> backend);
    // Matches one local writer (reader) with every compatible remote reader
    // (writer) of the discovery cache not matched yet.
    void match_local_writer_against_cache(const rtps::EntityId& writer);
    void match_local_reader_against_cache(const rtps::EntityId& reader);
    // Rebuilds the routes from local writers to the compatible local readers
    // of the same topic and type; wakes the match waiters when they changed.
    void recompute_intra_runtime_routes();

    // --- the write road --------------------------------------------------------
    // Frames the body (serialized sample without encapsulation header),
    // stores it in the writer's history and sends it to the matched readers,
    // the in-process peers and the routed local readers. Errors: BadParameter
    // "unknown writer entity id", PreconditionNotMet "user_writer slot
    // poisoned", WireError "user writer encode" / "user payload framing".
    // `instance`: the sample's key hash, when the caller knows it; a KEEP_LAST
    // writer keeps its depth per instance. A write that waits for
    // acknowledgements or room asks `check` between its slices
    // (foundation/wait_check.hpp); cut short, it fails with Timeout and has
    // stored and sent nothing.
    DdsResult<void> write_user_sample_borrowed(const rtps::EntityId& writer, std::span<const std::uint8_t> payload,
                                               const std::optional<rtps::KeyHash>& instance = std::nullopt,
                                               const foundation::WaitCheck& check = {});
    // Dispose (status bits 1), unregister (2) or both (3) of the instance of
    // `key_hash`, to matched, in-process and local readers. With the key
    // holder the DATA also carries the serialized key, which readers need
    // that cannot find an instance by a hashed key hash. It waits for room as
    // a write does, asking `check` between its slices. Errors: as above,
    // WireError "user writer lifecycle encode".
    DdsResult<void> write_user_lifecycle(const rtps::EntityId& writer, const rtps::KeyHash& key_hash,
                                         std::uint32_t status_bits, std::span<const std::uint8_t> key_holder = {},
                                         const foundation::WaitCheck& check = {});

    // --- matched handles and status counters (never fail) ---------------------
    // Remote matches first (proxy order; a writer's remote readers once they
    // count as matched, matching.hpp), then routed local endpoints.
    std::vector<InstanceHandle> user_writer_matched_subscription_handles(const rtps::EntityId& writer) const;
    std::vector<InstanceHandle> user_reader_matched_publication_handles(const rtps::EntityId& reader) const;
    std::uint64_t user_writer_offered_deadline_missed(const rtps::EntityId& writer) const;
    std::uint64_t user_writer_liveliness_lost(const rtps::EntityId& writer) const;
    std::uint64_t user_reader_requested_deadline_missed(const rtps::EntityId& reader) const;
    std::uint64_t user_reader_sample_lost(const rtps::EntityId& reader) const;
    // Copies of the incompatible-QoS statuses (zero for an unknown endpoint).
    OfferedIncompatibleQosStatus user_writer_offered_incompatible_qos(const rtps::EntityId& writer) const;
    RequestedIncompatibleQosStatus user_reader_requested_incompatible_qos(const rtps::EntityId& reader) const;
    // The matched writers that left the reader (their endpoint was disposed,
    // their participant is gone) since the last call, oldest first; the data
    // reader releases the exclusive ownership they held.
    std::vector<rtps::Guid> take_departed_writers(const rtps::EntityId& reader);
    // After a take made room in a reader's history: the samples its engine
    // held back for lack of room are delivered as far as the room now goes,
    // and their writers are acknowledged at once (so they may send on).
    void resume_user_reader(const rtps::EntityId& reader);

    // Protocol time: elapsed since start, zero if the clock reads earlier.
    foundation::Duration protocol_now() const { return foundation::elapsed_since(started_at); }
    // Full names of the threads still held for joining, in start order.
    std::vector<std::string> thread_names() const;

    // --- the record ---------------------------------------------------------
    std::shared_ptr<transport::UdpTransport> spdp_multicast;
    std::shared_ptr<transport::UdpTransport> metatraffic;
    std::shared_ptr<transport::Transport> user_unicast;
    // The same transport when it is a layered one (a configuration that lists
    // user transport kinds), else empty.
    std::shared_ptr<LayeredUserTransport> layered_user;
    std::shared_ptr<transport::UdpTransport> mc_tx;
    mutable foundation::Guarded<discovery::SpdpBeacon> spdp_beacon;
    // Reassembles fragmented SPDP records; used by both receive threads.
    foundation::Guarded<discovery::SpdpReader> spdp_reader;
    const rtps::records::ParticipantBuiltinTopicData participant_data;
    foundation::Guarded<std::vector<rtps::records::PublicationBuiltinTopicData>> announced_publications;
    foundation::Guarded<std::vector<rtps::records::SubscriptionBuiltinTopicData>> announced_subscriptions;
    // The remote participants; no other lock is taken under it (it is read
    // under the SEDP and TypeLookup locks when a participant is introduced).
    std::shared_ptr<foundation::Guarded<discovery::DiscoveredParticipantsCache>> participants_cache;
    std::shared_ptr<foundation::Guarded<discovery::SedpStack>> sedp;
    std::shared_ptr<foundation::Guarded<discovery::TypeLookupServer>> type_lookup_server;
    std::shared_ptr<foundation::Guarded<discovery::TypeLookupClient>> type_lookup_client;
    // The reliable TypeLookup request and reply writers (one stream per
    // remote participant); taken alone, but for the participants cache that
    // an introduction reads under it (introduce_to_type_lookup, the
    // in-process shortcut).
    std::shared_ptr<foundation::Guarded<discovery::TypeLookupWriters>> type_lookup_writers;
    // Their reader counterparts, matched with each remote participant's
    // TypeLookup writers; taken alone, but for the participants cache that
    // an introduction reads under it (still_discovered).
    std::shared_ptr<foundation::Guarded<discovery::TypeLookupReaders>> type_lookup_readers;
    // Peer types learnt over TypeLookup and the lookups under way; taken
    // last (also under an endpoint slot's lock), nothing is locked under it.
    std::shared_ptr<foundation::Guarded<PeerTypes>> peer_types;
    // Empty unless a secure built-in stack is installed (start installs none).
    mutable foundation::Guarded<std::shared_ptr<SecureStackCell>> security_stack;
    std::shared_ptr<WriterSlotMap> writer_slots;
    std::shared_ptr<foundation::RwGuarded<std::map<rtps::EntityId, std::vector<std::uint8_t>>>> shm_locators;
    std::shared_ptr<ReaderSlotMap> reader_slots;
    // Readers of this runtime fed directly by a local writer.
    std::shared_ptr<foundation::RwGuarded<std::map<rtps::EntityId, std::vector<rtps::EntityId>>>> routes;
    const RuntimeConfig config;
    // The participant-message (liveliness) endpoint; empty until installed.
    std::shared_ptr<foundation::Guarded<std::unique_ptr<LivelinessEndpoint>>> wlp;
    mutable foundation::Guarded<std::optional<BuiltinSinks>> builtin_sinks;
    mutable foundation::Guarded<std::shared_ptr<IgnoreFilter>> ignore_filter;
    std::shared_ptr<std::atomic<bool>> stop_flag;
    mutable foundation::Guarded<std::optional<SchedulerHandle<TickEvent>>> scheduler_handle;
    mutable foundation::Guarded<std::vector<foundation::NamedThread>> handles;
    std::shared_ptr<RuntimeEvent> match_event;
    std::shared_ptr<RuntimeEvent> ack_event;
    const std::int32_t domain_id;
    const rtps::GuidPrefix guid_prefix;
    const std::chrono::steady_clock::time_point started_at;
    // Announced locator of the user transport (default unicast locator).
    const rtps::Locator user_locator;
    // Announced metatraffic unicast locator.
    const rtps::Locator metatraffic_locator;
    std::atomic<std::uint32_t> entity_key_counter{1};
    std::atomic<bool> tick_wake{false};
    // Protocol time (nanoseconds) of the next scheduled tick, kept by the
    // scheduler tick thread: UINT64_MAX while a tick runs (whatever falls due
    // then asks for another), 0 with the fixed-sleep tick (which wakes for
    // nothing).
    std::atomic<std::uint64_t> next_tick_ns{0};
    std::atomic<std::uint64_t> ticks_completed{0};
    std::atomic<std::uint64_t> spdp_announcements_sent{0};
    std::atomic<std::uint64_t> inconsistent_topics{0};
    // When each remote participant whose AUTOMATIC or MANUAL_BY_PARTICIPANT
    // writer an exclusive reader follows was last heard from (any datagram,
    // user data or metatraffic) and last asserted its liveliness by hand:
    // what keeps those writers' liveliness. The housekeeping tick keeps the
    // list to those participants.
    foundation::Guarded<std::map<rtps::GuidPrefix, HeardFrom>> heard_from;
    // Set once an exclusive reader matched a remote writer with a lease:
    // from then on heard_from is kept.
    std::atomic<bool> follows_remote_liveliness{false};
    // Serialises route rebuilds: the routes left in place always cover every
    // endpoint registered before the last rebuild began.
    std::mutex routes_rebuild;
    // Serialises matching with unmatching. A matching call holds it from its
    // reading of the discovery cache until its last proxy is wired; the
    // unmatching of endpoints that left the cache holds it throughout. So a
    // remote endpoint that leaves is either wired before its unmatching runs
    // (which then removes it) or not read at all: never wired afterwards.
    // Taken first, while no other lock is held; the locks of both sides are
    // taken under it one at a time, as everywhere.
    std::mutex matching_gate;
    // Sequence numbers of TypeLookup replies in our own form (the user
    // port): the first reply takes 1. Standard replies are numbered by the
    // TypeLookup writers, per participant.
    std::atomic<std::uint64_t> type_lookup_reply_counter{0};

private:
    explicit DcpsRuntime(Parts&& parts);
};

namespace testing {
// Makes the start of the thread named `name` fail as if the system refused
// it (every later start, until cleared). For the start-up failure tests.
void fail_thread_spawn(const std::string& name);
void clear_thread_spawn_failure();
// Calls `pause` in every matching call of every runtime, for each candidate
// after its record was read from the discovery cache and before its proxy is
// wired (until cleared). It runs under the runtime's matching gate and
// holds no other lock. For the tests of departures during matching.
void pause_matching_before_wiring(std::function<void()> pause);
void clear_matching_pause();
}  // namespace testing

}  // namespace kaldrin::dcps
