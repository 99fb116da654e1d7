#pragma once
// ReliableWriter: the writer half of the reliability engine, one per local
// writer endpoint (user writers, the SEDP writers, the secure volatile writer).
//
// API (every operation runs under the owner's mutex; the writer never touches
// sockets, clocks or locks; `now` is a foundation::Duration on the caller's
// monotonic clock; results are complete RTPS messages with their targets,
// to be sent after the mutex is released):
//
//   ReliableWriter w(ReliableWriterConfig{
//       .writer_guid = g, .vendor_id = VENDORID_KALDRIN,
//       .history_limit = HistoryLimit::keep_last(32), .max_samples = 1024,
//       .mtu = 1472, .fragment_size = 1344,
//       .heartbeat_period = Duration::from_millis(100)});   // fatal on bad config
//   w.add_reader_proxy(ReaderProxy{.unicast_locators = {loc}, .remote_reader_guid = r});
//   w.remove_reader_proxy(r);                               // unmatch: the proxy and its state go
//   OutboundResult d = w.write(payload);                    // DATA / DATA_FRAG to in-step readers
//   d = w.write(header, body);                              // the same, payload in two parts
//   d = w.write_with_heartbeat(payload, now);               // same + HEARTBEAT to every reader
//   d = w.write_lifecycle(key_hash, 0x1 /*disposed*/ | 0x2 /*unregistered*/);
//   d = w.tick(now);                                        // HEARTBEATs when due, repairs, GAPs
//   w.plan_heartbeats(now);                                 // after a write: HEARTBEATs a period on
//   w.recycle(std::move(d->front().bytes));                 // after sending: buffer reused
//   w.handle_acknack(reader_guid, set.base, set.members()); // records acks and requests
//   w.handle_acknack(reader_guid, ack.reader_sn_state);     // same, straight from the set
//   w.handle_nackfrag(reader_guid, nack_frag_submessage);   // served on the next tick
//   w.solicit_acknowledgements();                           // HEARTBEAT to laggards next tick
//   d = w.liveliness_heartbeats();                          // HEARTBEAT (L, F) to every reader now
//   w.set_fragmentation(63000, 64000);
//   w.history().max_sn(); w.history().remove_up_to(sn);     // direct history access
//
// OutboundResult = std::expected<std::vector<OutboundDatagram>, WireCodecError>;
// an error ends the operation and discards what it built so far.
//
// Behaviour worth knowing when driving it from a test network:
// - A new change is pushed only to readers "in step" (highest_sent == sn - 1
//   before the write). A lagging reader (late joiner of a TRANSIENT_LOCAL
//   writer, a new SEDP peer) is served through HEARTBEAT -> ACKNACK ->
//   retransmission; once a repair has brought it up to the newest change it is
//   in step again and gets later changes pushed.
// - ACKNACK: base acknowledges everything below it; the listed numbers are
//   requests. An empty list requests nothing. Numbers the writer never wrote
//   are ignored (and a base beyond the next number counts as the next
//   number); requests for changes no longer held are answered with GAP, one
//   GAP per run of missing numbers.
// - NACK_FRAG requests are served on the next tick; fragments the sample does
//   not have are ignored.
// - A sample keeps the fragment size it was first fragmented with.
// - A full KEEP_ALL history drops its oldest change only once every reliable
//   reader acknowledged it; until then a write fails with "history cache
//   full or duplicate" (the owner waits for acknowledgements before writing).
// - Under KEEP_LAST a change pushed out of its instance's depth stays for the
//   readers that have not acknowledged it, within `superseded_budget` octets.
// - Every datagram goes to one reader and starts with an INFO_DST naming the
//   reader's participant (after the header), so another participant that
//   took over the reader's locators ignores it.
// - HEARTBEATs are paced per reader and go only to a reader that lacks
//   something: one that has not answered (ACKNACK or NACK_FRAG) since it was
//   added, or whose acknowledgements stop below the newest change the writer
//   offers (new samples, a late joiner of a durable writer, a repair under
//   way). A reader that acknowledged everything gets none, an empty writer
//   whose readers all answered sends nothing, and a reader that lacks
//   nothing is sent nothing periodic at all.
// - A new (or replaced) proxy gets its first HEARTBEAT on the next tick, also
//   before the first sample: a new reader learns where it starts (Cyclone DDS
//   starts a reader at the first HEARTBEAT it hears), and can ask for the
//   first sample when its DATA is lost.
// - A reader that starts lacking something again (a new write) gets its next
//   HEARTBEAT one heartbeat_period after the write when the owner says when
//   it wrote (plan_heartbeats), else after the tick that sees it, so a
//   streaming writer heartbeats each reader at most once a period.
// - Each HEARTBEAT the reader leaves unanswered doubles the wait before the
//   next one (heartbeat_period, 2x, 4x, ... up to max_heartbeat_interval,
//   500 ms): a reader that answered before and is cut off for a while hears
//   again soon after it can be reached. So does a reader whose participant
//   is known to talk to us (ReaderProxy::participant_answers), for its
//   first 20 unanswered HEARTBEATs (about ten seconds): it has most likely
//   not matched us yet, or its answers were lost. Any other reader never
//   heard from since it was added (one that does not exist, or does not
//   know us yet: a real one sends an ACKNACK of its own when it matches us;
//   or one that does not match this writer at all) waits four times longer
//   after each (heartbeat_period, 4x, 16x, ... up to
//   max_silent_heartbeat_interval). Any ACKNACK or
//   NACK_FRAG from it restores the normal pace at once: the next HEARTBEAT
//   is at most a period away (never pushed further out by ACKNACKs that come
//   more often), and the repairs it asks for leave with the tick that
//   follows it.
// - A reader's first word since it was added, when it is an ACKNACK that
//   asks for a HEARTBEAT (below), draws one on the next tick, whatever the
//   pace: the reader has just matched this writer and heard none yet. An
//   owner that ticks under the lock it hands the ACKNACK in under has that
//   HEARTBEAT built before anything it writes once it saw the reader's
//   word, so it announces none of that (Cyclone DDS gives up, unasked, what
//   the first HEARTBEAT it hears announces and it lacks).
// - Until a reader answers a HEARTBEAT without asking for one (it has
//   heard one), its HEARTBEATs announce nothing newer than the newest
//   number handed out when it was added (it is sent the later changes all
//   the same; a reader that asks again after answering: when it asked). A
//   reader that starts at the first HEARTBEAT it hears and gives up what it
//   lacks below it then gives up nothing written after that, however many
//   of its HEARTBEATs and DATA are lost; once it answers, the next HEARTBEAT
//   announces everything.
// - An ACKNACK that requests nothing and has the final flag clear asks for a
//   HEARTBEAT (a reader that has heard none yet: the preemptive ACKNACKs of
//   Cyclone DDS and Fast DDS, our own reader's first one). It gets one a
//   period after the previous HEARTBEAT at the latest, at once when that is
//   past, and the reader counts as having answered only once it answers
//   without asking: until then it keeps lacking its first HEARTBEAT.
// - HEARTBEATs of the tick, of write_with_heartbeat and of
//   solicit_acknowledgements ask for an answer (no final flag) and count as
//   unanswered until one comes; liveliness_heartbeats carry the final flag
//   and touch no pacing.
// - next_heartbeat_due() tells the owner when the tick next has something of
//   its own to send, so an idle writer needs no ticking.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "foundation/time.hpp"
#include "rtps/engine/history_cache.hpp"
#include "rtps/engine/reader_proxy.hpp"
#include "rtps/wire/message_builder.hpp"
#include "rtps/wire/submessages.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps {

struct ReliableWriterConfig {
    Guid writer_guid{};
    VendorId vendor_id = VENDORID_KALDRIN;
    HistoryLimit history_limit = HistoryLimit::keep_last(32);
    std::uint64_t max_samples = 1024;
    std::uint64_t mtu = 1472;            // at least 20
    std::uint32_t fragment_size = 1344;  // greater than 0
    foundation::Duration heartbeat_period = foundation::Duration::from_millis(100);
    // Longest wait between HEARTBEATs to a reader that answered before and
    // lacks something but does not answer them now (the wait doubles from
    // heartbeat_period with each unanswered one). Such a reader is most
    // likely cut off for a while (an outage) rather than gone: at 500 ms it
    // hears again within half a second once it can be reached, asks for what
    // it missed and is repaired, while one that is really gone costs each
    // writer two HEARTBEATs a second, and only while that writer has
    // something it lacks, until its participant's lease passes.
    foundation::Duration max_heartbeat_interval = foundation::Duration::from_millis(500);
    // The same for a reader that has sent nothing at all since it was added
    // (the wait grows fourfold): at 32 s a participant that never existed
    // costs each writer that targets it 6 HEARTBEATs in its first minute and
    // about two a minute after that. A real reader that matches us late asks
    // for its HEARTBEAT itself, and is answered at once.
    foundation::Duration max_silent_heartbeat_interval = foundation::Duration::from_millis(32000);
    std::vector<ReaderProxy> reader_proxies{};
    // The numbers handed out before this writer's first sample, which gets
    // the next one: a writer that takes over the GUID of an earlier one goes
    // on above the numbers the readers may have had from it. Its HEARTBEATs
    // start there (first = this + 1), and the readers given above count as
    // having everything below (the first sample is pushed to them at once).
    SequenceNumber numbers_used = 0;
    // Octets of payload the changes pushed out of their instance's KEEP_LAST
    // depth may hold together while a reader still lacks them; past it the
    // oldest go, and a reader that asks for one gets a GAP.
    std::uint64_t superseded_budget = std::numeric_limits<std::uint64_t>::max();
};

class ReliableWriter {
public:
    // Fatal error "fragment_size must be > 0" or "mtu must accommodate RTPS header".
    explicit ReliableWriter(ReliableWriterConfig config);

    // Same checks as the constructor, then replaces both values. Samples
    // fragmented earlier keep their fragmentation.
    void set_fragmentation(std::uint32_t fragment_size, std::uint64_t mtu);

    // Replaces the proxy with the same reader GUID in place, else appends it.
    // Either way the proxy starts as a new reader: it gets a HEARTBEAT on the
    // next tick and is paced afresh.
    void add_reader_proxy(ReaderProxy proxy);
    // Forgets a matched reader with everything recorded for it
    // (acknowledgements, requested changes and fragments); later ACKNACKs and
    // NACK_FRAGs from it are ignored until it is added again, which starts it
    // over. False when no proxy has that GUID.
    bool remove_reader_proxy(const Guid& reader);

    OutboundResult write(std::span<const std::uint8_t> payload);
    // The same for a payload given in two parts (an encapsulation header and
    // the body), stored as one: the caller needs no joined copy.
    OutboundResult write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail);
    // The same for a sample of a known instance (its key hash): a KEEP_LAST
    // history keeps its depth per instance. Without one, the sample counts
    // in the one instance of all such samples.
    OutboundResult write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                         const std::optional<KeyHash>& instance);
    OutboundResult write_with_heartbeat(std::span<const std::uint8_t> payload, foundation::Duration now,
                                        const std::optional<KeyHash>& instance = std::nullopt);
    // status_bits: 0x1 disposed, 0x2 unregistered (at least one of them).
    // serialized_key: the instance's key as a serialized payload (encapsulation
    // header and key fields), carried with the K flag: readers that cannot turn
    // a hashed key hash back into their instance need it. Empty: the DATA
    // carries key hash and status bits alone.
    OutboundResult write_lifecycle(const KeyHash& key_hash, std::uint32_t status_bits,
                                   std::span<const std::uint8_t> serialized_key = {});

    OutboundResult tick(foundation::Duration now);
    // The owner wrote at `now`: each reader that lacks something and has no
    // HEARTBEAT planned yet gets its next one a heartbeat_period from now,
    // as the next tick would plan it, so no tick is needed before then.
    void plan_heartbeats(foundation::Duration now) noexcept;
    // When tick() next has something of its own to send: zero when the next
    // tick does (or has to plan a HEARTBEAT: a reader that has just started
    // lacking something, unless plan_heartbeats planned it, or answered
    // since the last tick), the earliest HEARTBEAT planned otherwise (the
    // answer is the same until it is due, however many samples are written
    // meanwhile), none when every reader has acknowledged everything and
    // nothing is asked for.
    std::optional<foundation::Duration> next_heartbeat_due() const;
    // Hands the bytes of a datagram this writer built back once they were
    // sent; later datagrams are built in them instead of fresh buffers.
    // Optional: bytes never handed back are simply freed.
    void recycle(std::vector<std::uint8_t>&& datagram_bytes);
    void handle_acknack(const Guid& reader, SequenceNumber base, std::span<const SequenceNumber> requested);
    void handle_acknack(const Guid& reader, const SequenceNumberSet& reader_sn_state);
    // The same for a whole ACKNACK: one whose final flag is clear and that
    // requests nothing asks for a HEARTBEAT (a reader that has heard none
    // yet); the overloads above take every ACKNACK as not asking.
    void handle_acknack(const Guid& reader, const AckNackSubmessage& acknack);
    void handle_nackfrag(const Guid& reader, const NackFragSubmessage& nack_frag);
    // The writer asserts its liveliness: one HEARTBEAT with the liveliness
    // and final flags (no answer asked) to every matched reader, the same
    // numbers as its periodic ones. The period is not affected.
    OutboundResult liveliness_heartbeats();
    // The participant is known to be there and to talk to us (one of its
    // readers answered another of our writers): its readers here that have
    // not answered yet are heartbeated as readers heard from, the next one
    // at most max_heartbeat_interval after the last.
    void participant_answers(const GuidPrefix& participant) noexcept;
    // Every reader that has not acknowledged the newest change gets a
    // HEARTBEAT on the next tick, whatever the period: it asks them for their
    // acknowledgements now.
    void solicit_acknowledgements();

    HistoryCache& history() noexcept { return history_; }
    const HistoryCache& history() const noexcept { return history_; }
    const std::vector<ReaderProxy>& reader_proxies() const noexcept { return reader_proxies_; }
    // The proxy of a matched reader; null when there is none.
    const ReaderProxy* reader_proxy(const Guid& reader) const noexcept;
    const Guid& writer_guid() const noexcept { return writer_guid_; }
    VendorId vendor_id() const noexcept { return vendor_id_; }
    std::uint64_t mtu() const noexcept { return mtu_; }
    std::uint32_t fragment_size() const noexcept { return fragment_size_; }
    foundation::Duration heartbeat_period() const noexcept { return heartbeat_period_; }
    foundation::Duration max_heartbeat_interval() const noexcept { return max_heartbeat_interval_; }
    foundation::Duration max_silent_heartbeat_interval() const noexcept { return max_silent_heartbeat_interval_; }
    // When HEARTBEATs asking for an answer last went out (tick or
    // write_with_heartbeat); none before the first.
    std::optional<foundation::Duration> last_heartbeat() const noexcept { return last_heartbeat_; }
    SequenceNumber last_sequence_number() const noexcept { return last_sequence_number_; }
    std::uint32_t heartbeat_count() const noexcept { return heartbeat_count_; }
    std::size_t payload_pool_size() const noexcept { return payload_pool_.size(); }

private:
    struct Staged {
        SequenceNumber sn;
        ChangePayload payload;
    };
    // Fragmentation of a sample: fragment size and the datagram size its
    // DATA_FRAG messages are built for.
    struct FragLayout {
        std::uint32_t fragment_size;
        std::uint64_t mtu;
    };
    class ProxyTargets;
    class Packer;

    WireResult<SequenceNumber> next_sequence_number();
    WireResult<Staged> stage_sample(const std::optional<KeyHash>& instance, std::span<const std::uint8_t> head,
                                    std::span<const std::uint8_t> tail);
    // The in-step rule for a new change sn: a proxy whose highest_sent is
    // below sn moves up by one and is in step when it now equals sn.
    static bool step_proxy(ReaderProxy& proxy, SequenceNumber sn) noexcept;
    // The highest number every reliable reader has acknowledged (the
    // largest number when there is none): changes above it stay for repairs
    // when a newer change of their instance pushes them out.
    SequenceNumber acknowledged_by_all() const noexcept;
    // Applies the in-step rule to every proxy in order and calls
    // build(proxy index, in step) for each until one fails.
    template <typename Build>
    WireResult<void> for_each_stepped_proxy(SequenceNumber sn, Build&& build);
    ReaderProxy* find_proxy(const Guid& reader) noexcept;
    const LocatorTargets& targets_for(std::size_t proxy_index) const;

    // The fragmentation a stored sample goes out with: the one it was first
    // fragmented with, else the current one when it needs fragmenting,
    // nothing when it goes whole.
    std::optional<FragLayout> layout_of(const CacheChange& change) const;
    static WireResult<void> check_layout(std::size_t payload_size, FragLayout layout);

    // The datagrams of one sample for one reader (one DATA, or one datagram
    // per DATA_FRAG; fixes the sample's fragmentation when it fragments).
    WireResult<void> build_sample_datagrams(std::vector<OutboundDatagram>& out, CacheChange& change,
                                            const Guid& reader, const LocatorTargets& targets);
    // A datagram of its own (writer's MTU, INFO_DST naming `destination`)
    // holding one submessage the caller has checked to fit.
    void push_single_submessage(std::vector<OutboundDatagram>& out, const LocatorTargets& targets,
                                const GuidPrefix& destination, std::uint8_t id, std::uint8_t flags,
                                std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail);
    // One datagram holding fragment n, built in `b` (empty, made for the
    // layout's datagram size) and finished into `out`.
    WireResult<void> build_data_frag_submessage_datagram(MessageBuilder& b, std::vector<OutboundDatagram>& out,
                                                         const CacheChange& change, FragmentNumber n, FragLayout layout,
                                                         EntityId reader_id);
    WireResult<void> append_data(Packer& packer, EntityId reader_id, const CacheChange& change);
    WireResult<void> append_heartbeat(Packer& packer, const ReaderProxy& proxy, bool liveliness = false);
    SequenceNumber heartbeat_first(const ReaderProxy& proxy) const;
    // The last number a HEARTBEAT to the reader announces: offered_last(),
    // held at its announce_limit while it has one (never below first - 1).
    SequenceNumber heartbeat_last(const ReaderProxy& proxy, SequenceNumber first) const noexcept;
    // The last number a HEARTBEAT announces: the newest held change, else the
    // last number handed out.
    SequenceNumber offered_last() const noexcept;
    // Whether a reader lacks something: it has not answered since it was
    // added, or has not acknowledged up to offered_last().
    bool lacks(const ReaderProxy& proxy) const noexcept;
    // A proxy starts over as a new reader (added or replaced).
    static void start_pacing(ReaderProxy& proxy) noexcept;
    // The reader answered: the normal pace again. `asks_heartbeat`: its
    // answer asks for a HEARTBEAT and shows it has heard none.
    void answered(ReaderProxy& proxy, bool asks_heartbeat = false) const noexcept;
    // A HEARTBEAT asking for an answer went to the reader at `now`.
    void heartbeat_sent(ReaderProxy& proxy, foundation::Duration now) noexcept;

    // Records acknowledgement and requests; true when something was requested.
    template <typename ForEachRequested>
    bool record_acknack(ReaderProxy& proxy, SequenceNumber base, ForEachRequested&& for_each_requested);
    WireResult<void> serve_fragment_requests(ReaderProxy& proxy, ProxyTargets& targets,
                                             std::vector<OutboundDatagram>& out);
    WireResult<void> serve_requested_changes(ReaderProxy& proxy, ProxyTargets& targets, Packer& packer,
                                             std::vector<OutboundDatagram>& out);

    HistoryCache history_;
    std::vector<ReaderProxy> reader_proxies_;
    std::vector<ChangePayload> payload_pool_;
    std::size_t payload_pool_limit_ = 8;
    // Buffers of sent datagrams handed back through recycle().
    DatagramBufferPool datagram_buffers_;
    // Scratch for the DATA / DATA_FRAG head being added (kept for its capacity).
    std::vector<std::uint8_t> head_;
    foundation::Duration heartbeat_period_;
    foundation::Duration max_heartbeat_interval_;
    foundation::Duration max_silent_heartbeat_interval_;
    std::optional<foundation::Duration> last_heartbeat_;
    // Proxies that got a HEARTBEAT in the running tick (kept for its capacity).
    std::vector<std::size_t> heartbeat_scratch_;
    Guid writer_guid_;
    VendorId vendor_id_;
    std::uint64_t mtu_;
    std::uint32_t fragment_size_;
    SequenceNumber last_sequence_number_ = 0;
    std::uint32_t heartbeat_count_ = 0;
};

}  // namespace kaldrin::rtps
