#pragma once
// ReliableReader: the reader half of the reliability engine, one per local
// reader endpoint (user readers, the SEDP readers, the secure volatile
// reader).
//
//   ReliableReader r(ReliableReaderConfig{.guid = g});   // fatal when max_pending_sns is 0
//   r.add_writer_proxy(WriterProxy{.unicast_locators = {loc}, .remote_writer_guid = w});
//   r.remove_writer_proxy(w);                              // unmatch: the writer's state goes
//   auto samples = r.handle_data(prefix, data);            // deliverable samples, in order
//   samples = r.handle_data_frag(prefix, data_frag, now);
//   samples = r.handle_heartbeat(prefix, heartbeat, now);
//   samples = r.handle_gap(prefix, gap);
//   auto datagrams = r.tick_outbound(now);                 // ACKNACK / NACK_FRAG owed
//
// Every operation runs under the owner's lock; the reader never touches
// sockets, clocks or locks. `prefix` is the GUID prefix of the participant
// that sent the submessage; with the submessage's writer id it names the
// writer. `now` is time elapsed on the caller's monotonic clock. Each
// handle_* also has an overload appending to a caller's vector, for receive
// loops that reuse one.
//
// RELIABLE writers are served in sequence order: a missing number holds later
// ones back until it arrives or the writer declares it gone (HEARTBEAT first
// number, GAP).
//
// The owner may bound how many samples the next operations deliver
// (set_delivery_room, for a reader whose history is full). A RELIABLE
// writer's samples that find no room stay in its history, undelivered and
// unacknowledged: its ACKNACKs acknowledge only what was delivered and ask
// for nothing more, so the writer keeps them and its flow control holds it
// back. release_held delivers what the room then allows and owes the writer
// an ACKNACK. A BEST_EFFORT writer's sample that finds no room is dropped
// and counted. ACKNACKs and NACK_FRAGs answer events only: a newly added
// writer, a HEARTBEAT that asks for an answer, an incomplete fragmented
// sample. BEST_EFFORT writers are served as samples arrive, never waited for
// and never acknowledged. An ACKNACK that lacks nothing carries the final
// flag (no answer wanted) once the writer's HEARTBEAT was heard; before, it
// asks for one.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "foundation/time.hpp"
#include "rtps/engine/fragment_assembler.hpp"
#include "rtps/engine/history_cache.hpp"
#include "rtps/engine/writer_proxy.hpp"
#include "rtps/wire/message_builder.hpp"
#include "rtps/wire/submessages.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps {

struct ReliableReaderConfig {
    // Prefix into every datagram header, entity id into every ACKNACK and NACK_FRAG.
    Guid guid;
    VendorId vendor_id = VENDORID_KALDRIN;
    // Writers matched from the start; they get no first ACKNACK.
    std::vector<WriterProxy> writer_proxies;
    // How long an acknowledgement waits after it became due.
    foundation::Duration acknack_delay = foundation::Duration::zero();
    // Capacity of each writer's history of undelivered changes, in changes
    // and in octets of payload (one change is always taken, whatever its
    // size). A change beyond either stays missing: it is asked for again
    // once the changes before it are delivered.
    std::uint64_t max_samples_per_writer = 256;
    std::uint64_t max_octets_per_writer = UINT64_MAX;
    AssemblerCaps assembler_caps{64, 16 * 1024 * 1024, 0xFFFF};
};

// One sample released in sequence order.
struct DeliveredSample {
    // The serialized payload as received (encapsulation header included),
    // shared with the received datagram's decoded copy. Null or empty for a
    // lifecycle change without payload.
    ChangePayload payload;
    Guid writer_guid;
    SequenceNumber sequence_number = 0;
    ChangeKind kind = ChangeKind::Alive;
    std::optional<KeyHash> key_hash;
};

// Everything the reader keeps about one matched writer.
struct WriterProxyState {
    WriterProxy proxy;
    // Received changes not yet delivered (KeepAll, max_samples_per_writer).
    HistoryCache history;
    // Partly received fragmented samples of this writer.
    FragmentAssembler assembler;
    // When set, an ACKNACK (with NACK_FRAGs) is owed since then.
    std::optional<foundation::Duration> acknack_due;
    // Highest number delivered or passed over.
    SequenceNumber delivered_up_to = 0;
    // The next change in order is here but found no room.
    bool held = false;
    // The base of the last ACKNACK sent to this writer (0: none yet). A held
    // reader answers a HEARTBEAT only when its base moved since: the same
    // answer again would only draw the same HEARTBEAT again.
    SequenceNumber acknack_base_sent = 0;
    // A HEARTBEAT of this writer (not a liveliness one) has arrived: an
    // ACKNACK that lacks nothing says it needs no answer (final flag). Before
    // that, it asks the writer for a HEARTBEAT.
    bool heard_heartbeat = false;
    // When the reader next asks a writer whose participant answers for a
    // HEARTBEAT it has not heard yet (an ACKNACK that asks for one), and how
    // often it asked so far.
    std::optional<foundation::Duration> next_ask;
    std::uint32_t asks = 0;

    WriterProxyState(WriterProxy p, std::uint64_t max_samples, AssemblerCaps caps)
        : proxy(std::move(p)), history(HistoryLimit::keep_all(), max_samples), assembler(caps) {}
};

class ReliableReader {
public:
    // Fatal error when assembler_caps.max_pending_sns is 0.
    explicit ReliableReader(ReliableReaderConfig config);

    // Matches a writer. A writer already known keeps its state and takes the
    // new locators; either way a RELIABLE writer is acknowledged on the next
    // tick_outbound (which prompts it to send a HEARTBEAT).
    void add_writer_proxy(WriterProxy proxy);
    // The participant is known to be there and to talk to us: its reliable
    // writers whose HEARTBEAT has not arrived yet are asked for one on the
    // next tick_outbound, and again every ASK_AGAIN_PERIOD, at most
    // MOST_ASKS times in all, until one arrives.
    void participant_answers(const GuidPrefix& participant) noexcept;
    static constexpr foundation::Duration ASK_AGAIN_PERIOD = foundation::Duration::from_millis(1000);
    static constexpr std::uint32_t MOST_ASKS = 10;
    // Unmatches a writer: its proxy, undelivered changes, partly received
    // fragmented samples and any acknowledgement it was owed are dropped.
    // Later submessages from it count as from an unknown writer; adding it
    // again starts it over. False when no proxy has that GUID.
    bool remove_writer_proxy(const Guid& writer_guid);

    std::vector<DeliveredSample> handle_data(const GuidPrefix& writer_prefix, const DataSubmessage& data);
    std::vector<DeliveredSample> handle_data_frag(const GuidPrefix& writer_prefix, const DataFragSubmessage& fragment,
                                                  foundation::Duration now);
    std::vector<DeliveredSample> handle_heartbeat(const GuidPrefix& writer_prefix, const HeartbeatSubmessage& heartbeat,
                                                  foundation::Duration now);
    std::vector<DeliveredSample> handle_gap(const GuidPrefix& writer_prefix, const GapSubmessage& gap);

    // The same, appending the deliverable samples to `out`.
    void handle_data(const GuidPrefix& writer_prefix, const DataSubmessage& data, std::vector<DeliveredSample>& out);
    void handle_data_frag(const GuidPrefix& writer_prefix, const DataFragSubmessage& fragment, foundation::Duration now,
                          std::vector<DeliveredSample>& out);
    void handle_heartbeat(const GuidPrefix& writer_prefix, const HeartbeatSubmessage& heartbeat,
                          foundation::Duration now, std::vector<DeliveredSample>& out);
    void handle_gap(const GuidPrefix& writer_prefix, const GapSubmessage& gap, std::vector<DeliveredSample>& out);

    // How many samples (and lifecycle changes) the operations may deliver
    // from now on, counted down as they do; unlimited until set.
    void set_delivery_room(std::uint64_t room) noexcept { room_ = room; }
    std::uint64_t delivery_room() const noexcept { return room_; }
    // Whether a RELIABLE writer has a change waiting for room.
    bool holding() const noexcept;
    // Delivers the held changes the room allows, in order, and owes each
    // writer that was held an ACKNACK at `now`.
    void release_held(foundation::Duration now, std::vector<DeliveredSample>& out);

    // The ACKNACK and NACK_FRAG datagrams owed at `now`, each a message of
    // its own (header, INFO_DST naming the writer's participant, the
    // submessage) addressed to the writer's unicast locators. Fails only with
    // Invalid "submessage body exceeds u16::MAX"; the datagrams built in that
    // call are then discarded.
    OutboundResult tick_outbound(foundation::Duration now);

    const std::vector<WriterProxyState>& writers() const noexcept { return writers_; }
    // The state of one writer, or null.
    const WriterProxyState* find_writer(const Guid& writer_guid) const noexcept;
    const Guid& guid() const noexcept { return guid_; }
    VendorId vendor_id() const noexcept { return vendor_id_; }
    foundation::Duration acknack_delay() const noexcept { return acknack_delay_; }
    std::uint64_t max_samples_per_writer() const noexcept { return max_samples_per_writer_; }
    std::uint64_t max_octets_per_writer() const noexcept { return max_octets_per_writer_; }
    const AssemblerCaps& assembler_caps() const noexcept { return assembler_caps_; }
    // DATA, DATA_FRAG, HEARTBEAT and GAP from writers without a proxy (saturating).
    std::uint64_t unknown_writer_count() const noexcept { return unknown_writer_count_; }
    // DATA_FRAG for numbers already received, irrelevant or delivered (saturating).
    std::uint64_t duplicate_fragment_count() const noexcept { return duplicate_fragment_count_; }
    // Samples of RELIABLE writers given up because they can never be
    // reassembled here (larger than assembler_caps allow); passed over as if
    // the writer had declared them irrelevant, so later samples still arrive
    // (saturating; also counted process-wide in "dds_rtps_samples_dropped_total"
    // with reason "sample_too_large").
    std::uint64_t given_up_sample_count() const noexcept { return given_up_sample_count_; }
    // Count field of the latest ACKNACK / NACK_FRAG (wrapping, shared by all writers).
    std::uint32_t acknack_count() const noexcept { return acknack_count_; }
    std::uint32_t nackfrag_count() const noexcept { return nackfrag_count_; }
    // BEST_EFFORT samples dropped because they found no room (saturating).
    std::uint64_t refused_count() const noexcept { return refused_count_; }
    // Changes that arrived new from a matched writer (a DATA, or the last
    // fragment of a DATA_FRAG sample), delivered or not: held for room,
    // stored out of order or refused for room all count (saturating).
    // Duplicates, repairs of what was delivered and HEARTBEAT or GAP do not.
    std::uint64_t arrival_count() const noexcept { return arrival_count_; }

private:
    WriterProxyState* find_state(const GuidPrefix& writer_prefix, const EntityId& writer_id);
    void add_state(WriterProxy proxy, bool acknowledge);
    // Hands a received change to accept_change (RELIABLE writer) or
    // deliver_unordered (BEST_EFFORT writer).
    void receive_change(WriterProxyState& state, CacheChange change, std::vector<DeliveredSample>& out);
    // Stores a received change (or hands it straight out when it is the next
    // one in order) and delivers what became deliverable.
    void accept_change(WriterProxyState& state, CacheChange change, std::vector<DeliveredSample>& out);
    // Delivers a BEST_EFFORT writer's sample at once, unless an equal or
    // newer number was already delivered.
    void deliver_unordered(WriterProxyState& state, CacheChange change, std::vector<DeliveredSample>& out);
    // Whether a writer's history of undelivered changes may take one more of
    // `size` octets (an empty one always may).
    bool has_octets_for(const HistoryCache& history, std::size_t size) const;
    void collect_in_order_for(WriterProxyState& state, std::vector<DeliveredSample>& out);
    // The base the next ACKNACK to this writer carries.
    static SequenceNumber acknack_base_of(const WriterProxyState& state) noexcept;
    // Passes over a sample that can never be reassembled and owes the writer
    // an ACKNACK that acknowledges it.
    void give_up(WriterProxyState& state, SequenceNumber sn, foundation::Duration now,
                 std::vector<DeliveredSample>& out);

    WireResult<OutboundDatagram> build_nackfrag_datagram(std::size_t writer_index, SequenceNumber sn,
                                                         const LocatorTargets& targets);
    WireResult<OutboundDatagram> build_acknack_datagram(std::size_t writer_index, const LocatorTargets& targets);
    WireResult<std::vector<std::uint8_t>> wrap_to_writer(const GuidPrefix& writer_prefix, std::uint8_t submessage_id,
                                                         std::uint8_t flags, std::span<const std::uint8_t> body) const;

    std::vector<WriterProxyState> writers_;
    std::unordered_map<Guid, std::size_t> writer_index_;
    Guid guid_;
    VendorId vendor_id_;
    foundation::Duration acknack_delay_;
    std::uint64_t max_samples_per_writer_;
    std::uint64_t max_octets_per_writer_;
    AssemblerCaps assembler_caps_;
    std::uint64_t unknown_writer_count_ = 0;
    std::uint64_t duplicate_fragment_count_ = 0;
    std::uint64_t refused_count_ = 0;
    std::uint64_t arrival_count_ = 0;
    std::uint64_t room_ = UINT64_MAX;
    std::uint64_t given_up_sample_count_ = 0;
    std::uint32_t acknack_count_ = 0;
    std::uint32_t nackfrag_count_ = 0;
};

// The kind and key hash a received DATA announces: the status info (when the
// DATA carries a key or no payload at all) and the key hash of its inline QoS.
ChangeKind change_kind_of(const DataSubmessage& data) noexcept;
std::optional<KeyHash> key_hash_of(const DataSubmessage& data) noexcept;

}  // namespace kaldrin::rtps
