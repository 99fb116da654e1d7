#include "rtps/engine/reliable_writer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <string_view>
#include <utility>

#include "foundation/fatal.hpp"
#include "rtps/engine/metrics.hpp"
#include "rtps/wire/inline_qos.hpp"

namespace kaldrin::rtps {

namespace {

constexpr std::uint64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
// Unanswered HEARTBEATs (about ten seconds' worth) a reader of a participant
// known to talk to us is sent at the pace of a reader heard from; one that
// stays silent longer (a reader that does not match this writer, or ignores
// it) is then paced as one never heard from.
constexpr std::uint32_t QUICK_UNANSWERED_HEARTBEATS = 20;
constexpr SequenceNumber SN_MAX = std::numeric_limits<SequenceNumber>::max();

constexpr std::string_view ERR_SN_OVERFLOW = "sequence number overflow";
constexpr std::string_view ERR_HISTORY = "history cache full or duplicate";
constexpr std::string_view ERR_HISTORY_LIFECYCLE = "history cache full or duplicate (lifecycle)";
constexpr std::string_view ERR_LIFECYCLE_BITS = "lifecycle send requires DISPOSED or UNREGISTERED bit";
constexpr std::string_view ERR_LIFECYCLE_MTU = "lifecycle DATA submessage does not fit into MTU";
constexpr std::string_view ERR_DATA_MTU = "DATA submessage does not fit into MTU";
constexpr std::string_view ERR_DATA_FRAG_MTU = "DATA_FRAG submessage does not fit into MTU";
constexpr std::string_view ERR_SAMPLE_SIZE = "sample size exceeds u32::MAX";
constexpr std::string_view ERR_FRAGMENT_SIZE = "fragment_size exceeds u16::MAX";
constexpr std::string_view ERR_FRAGMENT_OVERFLOW = "fragment number overflow";
constexpr std::string_view ERR_FRAGMENT_ZERO = "fragment number must be >= 1";
constexpr std::string_view ERR_FRAGMENT_BEYOND = "fragment number beyond sample";
constexpr std::string_view ERR_GAP_MTU = "GAP submessage does not fit into MTU";

// A sample DATA always says "data present", also for an empty payload.
constexpr std::uint8_t DATA_FLAGS = submessage_flag::E | submessage_flag::DATA_D;
constexpr std::uint8_t DATA_FRAG_FLAGS = submessage_flag::E;

std::unexpected<WireCodecError> fail(std::string_view text) { return std::unexpected(WireCodecError::invalid(text)); }

void check_fragmentation(std::uint32_t fragment_size, std::uint64_t mtu) {
    if (fragment_size == 0) fatal("fragment_size must be > 0");
    if (mtu < RTPS_HEADER_SIZE) fatal("mtu must accommodate RTPS header");
}

// Whether a message of the given body fits into an empty datagram. Every
// datagram goes to one reader and names its participant in an INFO_DST.
bool fits_fresh(std::size_t body, std::uint64_t mtu) {
    return body <= MAX_SUBMESSAGE_BODY && RTPS_HEADER_SIZE + INFO_DST_SIZE + SUBMESSAGE_HEADER_SIZE + body <= mtu;
}

// The head of a sample DATA (no inline QoS, little-endian) through the DATA
// encoder, into `out` (cleared first, so a reused buffer does not allocate).
void encode_data_head(std::vector<std::uint8_t>& out, EntityId reader_id, EntityId writer_id, SequenceNumber sn) {
    DataSubmessage d;
    d.reader_id = reader_id;
    d.writer_id = writer_id;
    d.writer_sn = sn;
    out.clear();
    d.append_head(out, true);
}

// The DATA_FRAG head of fragment n alone (one fragment in the submessage, no
// inline QoS, every flag but E clear) through the DATA_FRAG encoder.
void encode_data_frag_head(std::vector<std::uint8_t>& out, EntityId reader_id, EntityId writer_id, SequenceNumber sn,
                           FragmentNumber n, std::uint16_t fragment_size, std::uint32_t sample_size) {
    DataFragSubmessage f;
    f.reader_id = reader_id;
    f.writer_id = writer_id;
    f.writer_sn = sn;
    f.fragment_starting_num = n;
    f.fragments_in_submessage = 1;
    f.fragment_size = fragment_size;
    f.sample_size = sample_size;
    out.clear();
    f.append_head(out, true);
}

// Status bits of a stored lifecycle change: the bits it was written with,
// else those its kind stands for.
std::uint32_t status_bits_of(const CacheChange& c) {
    if (c.status_info != 0) return c.status_info;
    switch (c.kind) {
        case ChangeKind::NotAliveDisposed: return STATUS_INFO_DISPOSED;
        case ChangeKind::NotAliveUnregistered: return STATUS_INFO_UNREGISTERED;
        case ChangeKind::NotAliveDisposedUnregistered: return STATUS_INFO_DISPOSED | STATUS_INFO_UNREGISTERED;
        case ChangeKind::Alive: break;
    }
    return 0;
}

// A stored lifecycle change holds the key hash, then the serialized key its
// DATA carries (possibly none).
KeyHash key_hash_of(const CacheChange& c) {
    KeyHash kh{};
    if (c.payload) std::copy_n(c.payload->begin(), std::min<std::size_t>(kh.size(), c.payload->size()), kh.begin());
    return kh;
}

std::span<const std::uint8_t> serialized_key_of(const CacheChange& c) {
    const auto bytes = octets_of(c.payload);
    return bytes.size() > KeyHash{}.size() ? bytes.subspan(KeyHash{}.size()) : std::span<const std::uint8_t>{};
}

// The head of a dispose/unregister DATA: key hash and status bits as inline
// QoS, never the D flag. With a serialized key (the payload that follows the
// head) K is set; without one neither D nor K is, as RTPS allows a DATA
// without payload only then.
SubmessageBody lifecycle_data_body(EntityId reader_id, EntityId writer_id, SequenceNumber sn, const KeyHash& kh,
                                   std::uint32_t status_bits, bool with_key) {
    DataSubmessage d;
    d.reader_id = reader_id;
    d.writer_id = writer_id;
    d.writer_sn = sn;
    d.inline_qos = lifecycle_inline_qos(kh, status_bits);
    d.key_flag = with_key;
    return SubmessageBody{d.write_head(true), d.flags(true)};
}

std::vector<std::uint8_t> gap_body(EntityId reader_id, EntityId writer_id, SequenceNumber first, SequenceNumber last) {
    GapSubmessage g;
    g.reader_id = reader_id;
    g.writer_id = writer_id;
    g.gap_start = first;
    g.gap_list.base = last == SN_MAX ? SN_MAX : last + 1;
    return g.write_body(true).body;
}

std::uint64_t range_size(SequenceNumber lo, SequenceNumber hi) {
    const std::uint64_t d = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    return d == UINT64_MAX ? d : d + 1;
}

std::uint64_t fragment_count(std::uint64_t len, std::uint32_t fragment_size) {
    return len / fragment_size + (len % fragment_size != 0 ? 1 : 0);
}

// A payload buffer of the history. Created as a writable vector (shared as
// const), so a pooled buffer that nobody else holds may be refilled.
ChangePayload new_payload_buffer(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(head.size() + tail.size());
    std::copy(head.begin(), head.end(), buffer->begin());
    std::copy(tail.begin(), tail.end(), buffer->begin() + static_cast<std::ptrdiff_t>(head.size()));
    return buffer;
}

// Whether fragment n of a sample of `total` fragments can be resent.
WireResult<void> check_fragment_request(std::uint64_t n, std::uint64_t total) {
    if (n == 0) return fail(ERR_FRAGMENT_ZERO);
    if (n > total) return fail(ERR_FRAGMENT_BEYOND);
    return {};
}

}  // namespace

// The destination locators of one proxy for one operation: taken on first
// use, then shared by every datagram built for that proxy in the operation.
// A proxy with nothing to send does not touch them.
class ReliableWriter::ProxyTargets {
public:
    ProxyTargets(const ReliableWriter& w, std::size_t proxy_index) : writer_(w), index_(proxy_index) {}

    const LocatorTargets& get() {
        if (targets_ == nullptr) targets_ = &writer_.targets_for(index_);
        return *targets_;
    }
    // The reader's participant, named by every datagram built for it.
    const GuidPrefix& destination() const { return writer_.reader_proxies_[index_].remote_reader_guid.prefix; }

private:
    const ReliableWriter& writer_;
    std::size_t index_;
    const LocatorTargets* targets_ = nullptr;
};

// One open datagram for one proxy, spilling into fresh ones. Submessages are
// added only at 4-octet boundaries; finished datagrams go to `out` in order.
// The datagram is opened with the first submessage, so a proxy with nothing
// to send allocates nothing.
class ReliableWriter::Packer {
public:
    Packer(ReliableWriter& w, ProxyTargets& targets, std::vector<OutboundDatagram>& out)
        : writer_(w), targets_(targets), out_(out) {}

    WireResult<void> append(std::uint8_t id, std::uint8_t flags, std::span<const std::uint8_t> head,
                            std::span<const std::uint8_t> tail) {
        if (!builder_) {
            builder_.emplace(static_cast<std::size_t>(writer_.mtu_), writer_.vendor_id_, writer_.writer_guid_.prefix,
                             targets_.get(), &writer_.datagram_buffers_);
            builder_->address_to(targets_.destination());
        }
        return builder_->add_with_roll_over(out_, id, flags, head, tail, SubmessageAlignment::Four);
    }

    // Finishes the open datagram (kept when it holds a submessage); the next
    // submessage starts a fresh one for the same proxy.
    void close() {
        if (!builder_) return;
        if (auto dg = builder_->finish()) out_.push_back(std::move(*dg));
    }

private:
    ReliableWriter& writer_;
    ProxyTargets& targets_;
    std::vector<OutboundDatagram>& out_;
    std::optional<MessageBuilder> builder_;
};

// ---------------------------------------------------------------------------
// Construction and configuration

ReliableWriter::ReliableWriter(ReliableWriterConfig config)
    : history_((check_fragmentation(config.fragment_size, config.mtu), config.history_limit), config.max_samples),
      reader_proxies_(std::move(config.reader_proxies)),
      heartbeat_period_(config.heartbeat_period),
      max_heartbeat_interval_(std::max(config.max_heartbeat_interval, config.heartbeat_period)),
      max_silent_heartbeat_interval_(std::max(config.max_silent_heartbeat_interval, max_heartbeat_interval_)),
      writer_guid_(config.writer_guid),
      vendor_id_(config.vendor_id),
      mtu_(config.mtu),
      fragment_size_(config.fragment_size),
      last_sequence_number_(std::max<SequenceNumber>(config.numbers_used, 0)) {
    history_.set_superseded_budget(config.superseded_budget);
    payload_pool_.reserve(payload_pool_limit_);
    for (auto& proxy : reader_proxies_) {
        proxy.highest_acked = std::max(proxy.highest_acked, last_sequence_number_);
        proxy.highest_sent = std::max(proxy.highest_sent, last_sequence_number_);
        proxy.joined_after = last_sequence_number_;
        start_pacing(proxy);
    }
}

void ReliableWriter::set_fragmentation(std::uint32_t fragment_size, std::uint64_t mtu) {
    check_fragmentation(fragment_size, mtu);
    fragment_size_ = fragment_size;
    mtu_ = mtu;
}

void ReliableWriter::recycle(std::vector<std::uint8_t>&& datagram_bytes) {
    datagram_buffers_.give_back(std::move(datagram_bytes));
}

void ReliableWriter::add_reader_proxy(ReaderProxy proxy) {
    auto it = std::find_if(reader_proxies_.begin(), reader_proxies_.end(),
                           [&](const ReaderProxy& p) { return p.remote_reader_guid == proxy.remote_reader_guid; });
    proxy.joined_after = last_sequence_number_;
    start_pacing(proxy);
    if (it != reader_proxies_.end()) {
        *it = std::move(proxy);
    } else {
        reader_proxies_.push_back(std::move(proxy));
    }
}

bool ReliableWriter::remove_reader_proxy(const Guid& reader) {
    auto it = std::find_if(reader_proxies_.begin(), reader_proxies_.end(),
                           [&](const ReaderProxy& p) { return p.remote_reader_guid == reader; });
    if (it == reader_proxies_.end()) return false;
    reader_proxies_.erase(it);
    return true;
}

ReaderProxy* ReliableWriter::find_proxy(const Guid& reader) noexcept {
    return const_cast<ReaderProxy*>(std::as_const(*this).reader_proxy(reader));
}

const ReaderProxy* ReliableWriter::reader_proxy(const Guid& reader) const noexcept {
    for (const auto& p : reader_proxies_) {
        if (p.remote_reader_guid == reader) return &p;
    }
    return nullptr;
}

const LocatorTargets& ReliableWriter::targets_for(std::size_t proxy_index) const {
    return reader_proxies_[proxy_index].targets();
}

// ---------------------------------------------------------------------------
// Write paths

WireResult<SequenceNumber> ReliableWriter::next_sequence_number() {
    if (last_sequence_number_ == SN_MAX) return fail(ERR_SN_OVERFLOW);
    return ++last_sequence_number_;
}

WireResult<ReliableWriter::Staged> ReliableWriter::stage_sample(const std::optional<KeyHash>& instance,
                                                                std::span<const std::uint8_t> head,
                                                                std::span<const std::uint8_t> tail) {
    const std::size_t size = head.size() + tail.size();
    auto sn = next_sequence_number();
    if (!sn) return std::unexpected(sn.error());

    ChangePayload buffer;
    while (!payload_pool_.empty()) {
        ChangePayload candidate = std::move(payload_pool_.back());
        payload_pool_.pop_back();
        if (candidate && candidate.use_count() == 1 && candidate->size() == size) {
            // Nobody else holds it, so it may be refilled before it is shared
            // again. The fence orders the refill after the last reads of
            // whoever released it (use_count is a relaxed load). The buffer
            // was created writable (new_payload_buffer), so this is no write
            // to a const object.
            std::atomic_thread_fence(std::memory_order_acquire);
            auto writable = std::const_pointer_cast<std::vector<std::uint8_t>>(candidate);
            std::copy(head.begin(), head.end(), writable->begin());
            std::copy(tail.begin(), tail.end(), writable->begin() + static_cast<std::ptrdiff_t>(head.size()));
            buffer = std::move(candidate);
            break;
        }
    }
    if (!buffer) buffer = new_payload_buffer(head, tail);

    auto inserted =
        history_.insert_returning_evicted(CacheChange{buffer, *sn, ChangeKind::Alive, instance}, acknowledged_by_all());
    if (!inserted) return fail(ERR_HISTORY);
    if (auto& evicted = *inserted; evicted && evicted->payload && payload_pool_.size() < payload_pool_limit_) {
        payload_pool_.push_back(std::move(evicted->payload));
    }
    return Staged{*sn, std::move(buffer)};
}

SequenceNumber ReliableWriter::acknowledged_by_all() const noexcept {
    SequenceNumber floor = SN_MAX;
    for (const auto& proxy : reader_proxies_) {
        if (proxy.reliable) floor = std::min(floor, proxy.highest_acked);
    }
    return floor;
}

bool ReliableWriter::step_proxy(ReaderProxy& proxy, SequenceNumber sn) noexcept {
    if (proxy.highest_sent >= sn) return false;
    ++proxy.highest_sent;
    return proxy.highest_sent == sn;
}

template <typename Build>
WireResult<void> ReliableWriter::for_each_stepped_proxy(SequenceNumber sn, Build&& build) {
    // Every proxy is stepped, also after a build failed, so a failure cannot
    // leave the later readers a step behind (they would never be in step
    // again). The first failure is the result.
    WireResult<void> result;
    for (std::size_t i = 0; i < reader_proxies_.size(); ++i) {
        const bool in_step = step_proxy(reader_proxies_[i], sn);
        if (result) result = build(i, in_step);
    }
    return result;
}

std::optional<ReliableWriter::FragLayout> ReliableWriter::layout_of(const CacheChange& change) const {
    if (change.fragment_size != 0) return FragLayout{change.fragment_size, change.fragment_mtu};
    const std::uint64_t len = std::min<std::uint64_t>(change.payload_size(), U32_MAX);
    if (fragment_size_ < len) return FragLayout{fragment_size_, mtu_};
    return std::nullopt;
}

WireResult<void> ReliableWriter::check_layout(std::size_t payload_size, FragLayout layout) {
    if (payload_size > U32_MAX) return fail(ERR_SAMPLE_SIZE);
    if (layout.fragment_size > 0xFFFF) return fail(ERR_FRAGMENT_SIZE);
    // The first fragment is the largest: when it fits, every fragment does.
    const std::size_t largest = std::min<std::size_t>(payload_size, layout.fragment_size);
    if (!fits_fresh(DataFragSubmessage::FIXED_SIZE + largest, layout.mtu)) return fail(ERR_DATA_FRAG_MTU);
    return {};
}

WireResult<void> ReliableWriter::build_sample_datagrams(std::vector<OutboundDatagram>& out, CacheChange& change,
                                                        const Guid& reader, const LocatorTargets& targets) {
    const EntityId reader_id = reader.entity_id;
    const auto payload = octets_of(change.payload);
    const auto layout = layout_of(change);
    if (!layout) {
        const std::size_t body = DataSubmessage::FIXED_SIZE + payload.size();
        if (!fits_fresh(body, mtu_)) return fail(ERR_DATA_MTU);
        encode_data_head(head_, reader_id, writer_guid_.entity_id, change.sequence_number);
        push_single_submessage(out, targets, reader.prefix, submessage_id::DATA, DATA_FLAGS, head_, payload);
        return {};
    }
    if (auto ok = check_layout(payload.size(), *layout); !ok) return ok;
    // From the first DATA_FRAG on, the sample keeps this fragmentation (only
    // a valid one is ever fixed, so a later set_fragmentation can still mend
    // a sample whose first attempt failed).
    change.fragment_size = layout->fragment_size;
    change.fragment_mtu = layout->mtu;
    const std::uint64_t total = fragment_count(payload.size(), layout->fragment_size);
    out.reserve(out.size() + static_cast<std::size_t>(std::min<std::uint64_t>(total, 1u << 16)));
    // One builder for all fragments: each finished datagram leaves it ready
    // (and allocated) for the next.
    MessageBuilder b(static_cast<std::size_t>(layout->mtu), vendor_id_, writer_guid_.prefix, targets,
                     &datagram_buffers_);
    b.address_to(reader.prefix);
    for (std::uint64_t n = 1; n <= total; ++n) {
        if (n > U32_MAX) return fail(ERR_FRAGMENT_OVERFLOW);
        auto ok =
            build_data_frag_submessage_datagram(b, out, change, static_cast<FragmentNumber>(n), *layout, reader_id);
        if (!ok) return ok;
    }
    return {};
}

void ReliableWriter::push_single_submessage(std::vector<OutboundDatagram>& out, const LocatorTargets& targets,
                                            const GuidPrefix& destination, std::uint8_t id, std::uint8_t flags,
                                            std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
    MessageBuilder b(static_cast<std::size_t>(mtu_), vendor_id_, writer_guid_.prefix, targets, &datagram_buffers_);
    b.address_to(destination);
    b.try_add_submessage_split(id, flags, head, tail);
    out.push_back(*b.finish());
}

WireResult<void> ReliableWriter::build_data_frag_submessage_datagram(MessageBuilder& b,
                                                                     std::vector<OutboundDatagram>& out,
                                                                     const CacheChange& change, FragmentNumber n,
                                                                     FragLayout layout, EntityId reader_id) {
    const auto payload = octets_of(change.payload);
    const std::uint64_t start = static_cast<std::uint64_t>(n - 1) * layout.fragment_size;
    const std::uint64_t end = std::min<std::uint64_t>(start + layout.fragment_size, payload.size());
    const auto fragment = payload.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    if (!fits_fresh(DataFragSubmessage::FIXED_SIZE + fragment.size(), layout.mtu)) return fail(ERR_DATA_FRAG_MTU);
    encode_data_frag_head(head_, reader_id, writer_guid_.entity_id, change.sequence_number, n,
                          static_cast<std::uint16_t>(layout.fragment_size), static_cast<std::uint32_t>(payload.size()));
    b.try_add_submessage_split(submessage_id::DATA_FRAG, DATA_FRAG_FLAGS, head_, fragment);
    out.push_back(*b.finish());
    return {};
}

WireResult<void> ReliableWriter::append_data(Packer& packer, EntityId reader_id, const CacheChange& change) {
    encode_data_head(head_, reader_id, writer_guid_.entity_id, change.sequence_number);
    return packer.append(submessage_id::DATA, DATA_FLAGS, head_, octets_of(change.payload));
}

WireResult<void> ReliableWriter::append_heartbeat(Packer& packer, const ReaderProxy& proxy, bool liveliness) {
    rtps_counters().heartbeats_sent->inc();
    ++heartbeat_count_;  // wraps
    HeartbeatSubmessage hb;
    hb.final_flag = liveliness;
    hb.liveliness_flag = liveliness;
    hb.reader_id = proxy.remote_reader_guid.entity_id;
    hb.writer_id = writer_guid_.entity_id;
    hb.first_sn = heartbeat_first(proxy);
    hb.last_sn = heartbeat_last(proxy, hb.first_sn);
    hb.count = heartbeat_count_;
    const auto body = hb.write_body(true);
    return packer.append(submessage_id::HEARTBEAT, body.flags, body.body, {});
}

SequenceNumber ReliableWriter::heartbeat_first(const ReaderProxy& proxy) const {
    const SequenceNumber after_acked = proxy.highest_acked == SN_MAX ? SN_MAX : proxy.highest_acked + 1;
    const SequenceNumber after_written = last_sequence_number_ == SN_MAX ? SN_MAX : last_sequence_number_ + 1;
    return std::max(after_acked, history_.min_sn().value_or(after_written));
}

SequenceNumber ReliableWriter::heartbeat_last(const ReaderProxy& proxy, SequenceNumber first) const noexcept {
    // An empty history announces the numbers handed out so far as gone
    // (first = last + 1; 1 and 0 before the first write).
    SequenceNumber last = offered_last();
    if (proxy.announce_limit && *proxy.announce_limit < last) {
        last = std::max(*proxy.announce_limit, first == 0 ? SequenceNumber{0} : first - 1);
    }
    return last;
}

OutboundResult ReliableWriter::liveliness_heartbeats() {
    std::vector<OutboundDatagram> out;
    for (std::size_t i = 0; i < reader_proxies_.size(); ++i) {
        const ReaderProxy& proxy = reader_proxies_[i];
        ProxyTargets targets(*this, i);
        Packer packer(*this, targets, out);
        auto added = append_heartbeat(packer, proxy, true);
        if (!added) return std::unexpected(added.error());
        packer.close();
    }
    return out;
}

OutboundResult ReliableWriter::write(std::span<const std::uint8_t> payload) { return write(payload, {}); }

OutboundResult ReliableWriter::write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail) {
    return write(head, tail, std::nullopt);
}

OutboundResult ReliableWriter::write(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                                     const std::optional<KeyHash>& instance) {
    auto staged = stage_sample(instance, head, tail);
    if (!staged) return std::unexpected(staged.error());
    CacheChange& change = *history_.find_mut(staged->sn);
    std::vector<OutboundDatagram> out;
    auto ok = for_each_stepped_proxy(staged->sn, [&](std::size_t i, bool in_step) -> WireResult<void> {
        if (!in_step) return {};
        return build_sample_datagrams(out, change, reader_proxies_[i].remote_reader_guid, targets_for(i));
    });
    if (!ok) return std::unexpected(ok.error());
    return out;
}

OutboundResult ReliableWriter::write_with_heartbeat(std::span<const std::uint8_t> payload, foundation::Duration now,
                                                    const std::optional<KeyHash>& instance) {
    auto staged = stage_sample(instance, payload, {});
    if (!staged) return std::unexpected(staged.error());
    CacheChange& change = *history_.find_mut(staged->sn);
    const bool fragmented = layout_of(change).has_value();

    std::vector<OutboundDatagram> out;
    auto ok = for_each_stepped_proxy(staged->sn, [&](std::size_t i, bool in_step) -> WireResult<void> {
        const EntityId reader_id = reader_proxies_[i].remote_reader_guid.entity_id;
        ProxyTargets targets(*this, i);
        if (in_step && fragmented) {
            const Guid& reader = reader_proxies_[i].remote_reader_guid;
            if (auto built = build_sample_datagrams(out, change, reader, targets.get()); !built) return built;
        }
        Packer packer(*this, targets, out);
        if (in_step && !fragmented) {
            if (auto added = append_data(packer, reader_id, change); !added) return added;
        }
        // Shares the DATA's datagram when the DATA ends on a 4-octet boundary.
        if (auto added = append_heartbeat(packer, reader_proxies_[i]); !added) return added;
        packer.close();
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    for (auto& proxy : reader_proxies_) heartbeat_sent(proxy, now);
    last_heartbeat_ = now;
    return out;
}

OutboundResult ReliableWriter::write_lifecycle(const KeyHash& key_hash, std::uint32_t status_bits,
                                               std::span<const std::uint8_t> serialized_key) {
    auto sn = next_sequence_number();
    if (!sn) return std::unexpected(sn.error());

    const bool disposed = (status_bits & STATUS_INFO_DISPOSED) != 0;
    const bool unregistered = (status_bits & STATUS_INFO_UNREGISTERED) != 0;
    ChangeKind kind;
    if (disposed && unregistered) {
        kind = ChangeKind::NotAliveDisposedUnregistered;
    } else if (disposed) {
        kind = ChangeKind::NotAliveDisposed;
    } else if (unregistered) {
        kind = ChangeKind::NotAliveUnregistered;
    } else {
        return fail(ERR_LIFECYCLE_BITS);
    }

    // A key too large for one datagram stays behind: the key hash alone still
    // names the instance.
    std::span<const std::uint8_t> key = serialized_key;
    if (!key.empty()) {
        const auto head = lifecycle_data_body(EntityId{}, writer_guid_.entity_id, *sn, key_hash, status_bits, true);
        if (!fits_fresh(head.body.size() + key.size(), mtu_)) key = {};
    }
    CacheChange change{new_payload_buffer(key_hash, key), *sn, kind, key_hash};
    change.status_info = status_bits;
    auto inserted = history_.insert_returning_evicted(std::move(change), acknowledged_by_all());
    if (!inserted) return fail(ERR_HISTORY_LIFECYCLE);
    // An evicted change is released here, never pooled.

    std::vector<OutboundDatagram> out;
    auto ok = for_each_stepped_proxy(*sn, [&](std::size_t i, bool in_step) -> WireResult<void> {
        if (!in_step) return {};
        const auto k = reader_proxies_[i].lifecycle_key ? key : std::span<const std::uint8_t>{};
        const auto body = lifecycle_data_body(reader_proxies_[i].remote_reader_guid.entity_id, writer_guid_.entity_id,
                                              *sn, key_hash, status_bits, !k.empty());
        if (!fits_fresh(body.body.size() + k.size(), mtu_)) return fail(ERR_LIFECYCLE_MTU);
        push_single_submessage(out, targets_for(i), reader_proxies_[i].remote_reader_guid.prefix, submessage_id::DATA,
                               body.flags, body.body, k);
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return out;
}

// ---------------------------------------------------------------------------
// Acknowledgements and requests

void ReliableWriter::handle_acknack(const Guid& reader, SequenceNumber base,
                                    std::span<const SequenceNumber> requested) {
    rtps_counters().acknacks_received->inc();
    ReaderProxy* proxy = find_proxy(reader);
    if (!proxy) return;
    answered(*proxy);
    record_acknack(*proxy, base, [&](auto&& add) {
        for (SequenceNumber sn : requested) add(sn);
    });
}

void ReliableWriter::handle_acknack(const Guid& reader, const AckNackSubmessage& acknack) {
    rtps_counters().acknacks_received->inc();
    ReaderProxy* proxy = find_proxy(reader);
    if (!proxy) return;
    const auto& set = acknack.reader_sn_state;
    const bool requested =
        record_acknack(*proxy, set.base, [&](auto&& add) { set.for_each_member([&](SequenceNumber sn) { add(sn); }); });
    answered(*proxy, !acknack.final_flag && !requested);
}

void ReliableWriter::handle_acknack(const Guid& reader, const SequenceNumberSet& reader_sn_state) {
    rtps_counters().acknacks_received->inc();
    ReaderProxy* proxy = find_proxy(reader);
    if (!proxy) return;
    answered(*proxy);
    record_acknack(*proxy, reader_sn_state.base,
                   [&](auto&& add) { reader_sn_state.for_each_member([&](SequenceNumber sn) { add(sn); }); });
}

template <typename ForEachRequested>
bool ReliableWriter::record_acknack(ReaderProxy& proxy, SequenceNumber base, ForEachRequested&& for_each_requested) {
    // A reader cannot acknowledge what was never written: a base beyond the
    // next number would silence every later request of this reader.
    const SequenceNumber next = last_sequence_number_ == SN_MAX ? SN_MAX : last_sequence_number_ + 1;
    const SequenceNumber acked_before = proxy.highest_acked;
    proxy.acked_changes_set(std::min(base, next));
    bool requested_any = false;
    // Only numbers this writer handed out and the reader still lacks are
    // requested; an empty list is a pure acknowledgement. Consecutive numbers
    // are recorded as one interval.
    std::optional<std::pair<SequenceNumber, SequenceNumber>> run;
    auto flush = [&] {
        if (run) proxy.requested_changes.insert_range(run->first, run->second);
        run.reset();
    };
    for_each_requested([&](SequenceNumber sn) {
        if (sn <= proxy.highest_acked || sn > last_sequence_number_) return;
        requested_any = true;
        if (run && run->second != SN_MAX && sn == run->second + 1) {
            run->second = sn;
            return;
        }
        flush();
        run.emplace(sn, sn);
    });
    flush();
    // A reader that acknowledges nothing new and asks for nothing, although
    // changes went to it that it never acknowledged, does not know of them:
    // it matched this writer after they arrived (its first ACKNACK). A
    // HEARTBEAT now lets it ask for them at once instead of a period later.
    // The answer to that HEARTBEAT acknowledges or requests, so this never
    // repeats by itself.
    if (!requested_any && proxy.highest_acked == acked_before && proxy.highest_acked < proxy.highest_sent) {
        proxy.heartbeat_owed = true;
    }
    return requested_any;
}

void ReliableWriter::handle_nackfrag(const Guid& reader, const NackFragSubmessage& nack_frag) {
    if (nack_frag.writer_id != writer_guid_.entity_id) return;
    ReaderProxy* proxy = find_proxy(reader);
    if (!proxy) return;
    answered(*proxy);
    const SequenceNumber sn = nack_frag.writer_sn;
    if (sn <= proxy->highest_acked) return;
    if (sn > last_sequence_number_) return;  // never written

    // Fragments a held sample has: 1 .. its fragment count. A request for a
    // sample that never went out in fragments, or for a lifecycle change,
    // names fragments that do not exist.
    std::uint64_t limit = U32_MAX;  // a change no longer held is answered with GAP
    if (const CacheChange* change = history_.find(sn)) {
        if (change->is_lifecycle() || change->fragment_size == 0) return;
        limit = fragment_count(change->payload_size(), change->fragment_size);
    }
    IntervalSet<FragmentNumber> wanted;
    nack_frag.fragment_number_state.for_each_member([&](FragmentNumber n) {
        // A refused number affects only itself.
        if (check_fragment_request(n, limit)) wanted.insert(n);
    });
    if (wanted.empty()) return;
    auto& entry = proxy->requested_fragments[sn];
    for (const auto& [lo, hi] : wanted.ranges()) entry.insert_range(lo, hi);
}

// ---------------------------------------------------------------------------
// Tick

WireResult<void> ReliableWriter::serve_fragment_requests(ReaderProxy& proxy, ProxyTargets& targets,
                                                         std::vector<OutboundDatagram>& out) {
    const auto& counters = rtps_counters();
    const EntityId reader_id = proxy.remote_reader_guid.entity_id;
    while (!proxy.requested_fragments.empty()) {
        auto entry = proxy.requested_fragments.extract(proxy.requested_fragments.begin());
        const SequenceNumber sn = entry.key();
        // Never a GAP for a number this writer has not handed out yet: the
        // reader would skip that future change.
        if (sn < 1 || sn > last_sequence_number_) continue;
        CacheChange* change = history_.find_mut(sn);
        if (change && change->superseded_by != 0 && change->superseded_by <= proxy.joined_after) change = nullptr;
        if (!change) {
            // Gone: one GAP for the change, however many of its fragments were asked for.
            const auto body = gap_body(reader_id, writer_guid_.entity_id, sn, sn);
            if (!fits_fresh(body.size(), mtu_)) return fail(ERR_GAP_MTU);
            push_single_submessage(out, targets.get(), targets.destination(), submessage_id::GAP, submessage_flag::E,
                                   body, {});
            continue;
        }
        if (change->is_lifecycle() || change->fragment_size == 0) continue;  // no such fragments
        const FragLayout layout{change->fragment_size, change->fragment_mtu};
        if (auto ok = check_layout(change->payload_size(), layout); !ok) return ok;
        const std::uint64_t total = fragment_count(change->payload_size(), layout.fragment_size);
        auto& wanted = entry.mapped();
        wanted.erase_up_to(0);
        if (total < U32_MAX) wanted.erase_above(static_cast<FragmentNumber>(total));
        if (wanted.empty()) continue;
        MessageBuilder b(static_cast<std::size_t>(layout.mtu), vendor_id_, writer_guid_.prefix, targets.get(),
                         &datagram_buffers_);
        b.address_to(targets.destination());
        for (const auto& [lo, hi] : wanted.ranges()) {
            for (std::uint64_t n = lo; n <= hi; ++n) {
                counters.retransmits->inc();
                counters.fragmented_samples->inc();
                auto ok = build_data_frag_submessage_datagram(b, out, *change, static_cast<FragmentNumber>(n), layout,
                                                              reader_id);
                if (!ok) return ok;
            }
        }
    }
    return {};
}

WireResult<void> ReliableWriter::serve_requested_changes(ReaderProxy& proxy, ProxyTargets& targets, Packer& packer,
                                                         std::vector<OutboundDatagram>& out) {
    // Numbers this writer never handed out are not served (requests are
    // filtered on arrival; a proxy may also come with requests of its own).
    proxy.requested_changes.erase_above(last_sequence_number_);
    proxy.requested_changes.erase_up_to(0);
    if (proxy.requested_changes.empty()) return {};

    const auto& counters = rtps_counters();
    const EntityId reader_id = proxy.remote_reader_guid.entity_id;
    auto append_gap = [&](SequenceNumber first, SequenceNumber last) {
        const auto body = gap_body(reader_id, writer_guid_.entity_id, first, last);
        return packer.append(submessage_id::GAP, submessage_flag::E, body, {});
    };
    while (auto range = proxy.requested_changes.pop_front_range()) {
        const auto [lo, hi] = *range;
        counters.retransmits->add(range_size(lo, hi));
        // Walk the held changes of the range; the numbers between them are
        // gone and are covered by one GAP per run.
        SequenceNumber next = lo;
        bool done = false;
        auto& changes = history_.changes_mut();
        for (auto it = changes.lower_bound(lo); it != changes.end() && it->first <= hi; ++it) {
            const SequenceNumber sn = it->first;
            // Pushed out of its instance's depth before this reader joined:
            // gone for it, like an evicted change.
            if (it->second.superseded_by != 0 && it->second.superseded_by <= proxy.joined_after) continue;
            if (sn > next) {
                if (auto ok = append_gap(next, sn - 1); !ok) return ok;
            }
            CacheChange& change = it->second;
            if (change.is_lifecycle()) {
                // Resent as the same dispose/unregister DATA it was written as.
                const auto key = proxy.lifecycle_key ? serialized_key_of(change) : std::span<const std::uint8_t>{};
                const auto body = lifecycle_data_body(reader_id, writer_guid_.entity_id, sn, key_hash_of(change),
                                                      status_bits_of(change), !key.empty());
                if (auto ok = packer.append(submessage_id::DATA, body.flags, body.body, key); !ok) return ok;
            } else if (layout_of(change)) {
                packer.close();
                if (auto ok = build_sample_datagrams(out, change, proxy.remote_reader_guid, targets.get()); !ok) {
                    return ok;
                }
            } else {
                if (auto ok = append_data(packer, reader_id, change); !ok) return ok;
            }
            if (sn == SN_MAX) {
                done = true;
                break;
            }
            next = sn + 1;
        }
        if (!done && next <= hi) {
            if (auto ok = append_gap(next, hi); !ok) return ok;
        }
        // The reader has now been sent everything it asked for up to hi; once
        // that reaches the newest change, later changes are pushed to it again.
        proxy.highest_sent = std::max(proxy.highest_sent, hi);
    }
    return {};
}

void ReliableWriter::solicit_acknowledgements() {
    for (auto& proxy : reader_proxies_) {
        if (proxy.highest_acked < last_sequence_number_) proxy.heartbeat_owed = true;
    }
}

SequenceNumber ReliableWriter::offered_last() const noexcept {
    return history_.max_sn().value_or(last_sequence_number_);
}

bool ReliableWriter::lacks(const ReaderProxy& proxy) const noexcept {
    return !proxy.answered || proxy.highest_acked < offered_last();
}

void ReliableWriter::start_pacing(ReaderProxy& proxy) noexcept {
    proxy.answered = false;
    proxy.heard_from = false;
    proxy.heartbeat_asked = false;
    proxy.answered_since_tick = false;
    proxy.unanswered_heartbeats = 0;
    // Until it shows it heard a HEARTBEAT, it is told of nothing written
    // after it was added (a reader that starts at the first HEARTBEAT it
    // hears gives up what that one announces and it lacks).
    proxy.announce_limit = proxy.joined_after;
    proxy.next_heartbeat.reset();
    proxy.last_heartbeat_sent.reset();
    // Its first HEARTBEAT goes on the next tick, whatever the writer holds.
    proxy.heartbeat_owed = true;
}

void ReliableWriter::answered(ReaderProxy& proxy, bool asks_heartbeat) const noexcept {
    // The reader's first word, and it asks for a HEARTBEAT: it has just
    // matched this writer and heard none yet. One goes to it now, whatever
    // the pace. Built under the lock under which the owner hands the ACKNACK
    // in and ticks, it announces nothing written after the owner saw the
    // word; a reader that starts at the first HEARTBEAT it hears (Cyclone
    // DDS) so never gives up a change written once it counted as matched,
    // whichever of that change's DATA and a later HEARTBEAT arrives first.
    if (asks_heartbeat && !proxy.heard_from) proxy.heartbeat_owed = true;
    // A reader that asks for a HEARTBEAT has heard none: it still lacks one,
    // whatever it acknowledges. Until it shows it heard one, its HEARTBEATs
    // announce nothing newer than what was written when it was added (or
    // when it asked again after answering): the first one it hears may be
    // any of them, and it may give up what that one announces and it lacks.
    if (asks_heartbeat) {
        if (!proxy.announce_limit) proxy.announce_limit = last_sequence_number_;
    } else {
        proxy.announce_limit.reset();
    }
    proxy.answered = !asks_heartbeat;
    proxy.heard_from = true;
    proxy.heartbeat_asked = asks_heartbeat;
    proxy.answered_since_tick = true;
    // The next tick brings the next HEARTBEAT to at most a period away, if
    // the reader still lacks something. It is never pushed further out: a
    // reader that sends ACKNACKs of its own more often than the period (as
    // some do until they hear a HEARTBEAT) must not keep it away.
    proxy.unanswered_heartbeats = 0;
}

void ReliableWriter::heartbeat_sent(ReaderProxy& proxy, foundation::Duration now) noexcept {
    if (proxy.unanswered_heartbeats != UINT32_MAX) ++proxy.unanswered_heartbeats;
    // heartbeat_period doubled for each unanswered HEARTBEAT before this one;
    // quadrupled for a reader never heard from whose participant is not
    // known to talk to us either, or that has not answered many of them.
    const bool silent = !proxy.heard_from &&
                        (!proxy.participant_answers || proxy.unanswered_heartbeats >= QUICK_UNANSWERED_HEARTBEATS);
    const std::uint32_t shift = silent ? 2 : 1;
    const auto doublings =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{proxy.unanswered_heartbeats - 1} * shift, 40));
    const foundation::Duration cap = silent ? max_silent_heartbeat_interval_ : max_heartbeat_interval_;
    const foundation::Duration wait = std::min(heartbeat_period_.saturating_mul(std::uint64_t{1} << doublings), cap);
    proxy.next_heartbeat = now.saturating_add(wait);
    proxy.last_heartbeat_sent = now;
}

void ReliableWriter::participant_answers(const GuidPrefix& participant) noexcept {
    for (auto& proxy : reader_proxies_) {
        if (proxy.remote_reader_guid.prefix != participant || proxy.participant_answers) continue;
        proxy.participant_answers = true;
        // Waiting on the long schedule of a silent reader: its next HEARTBEAT
        // comes at most the capped wait after the last one instead.
        if (!proxy.heard_from && proxy.unanswered_heartbeats < QUICK_UNANSWERED_HEARTBEATS &&
            proxy.next_heartbeat && proxy.last_heartbeat_sent) {
            proxy.next_heartbeat =
                std::min(*proxy.next_heartbeat, proxy.last_heartbeat_sent->saturating_add(max_heartbeat_interval_));
        }
    }
}

void ReliableWriter::plan_heartbeats(foundation::Duration now) noexcept {
    for (auto& proxy : reader_proxies_) {
        if (!proxy.next_heartbeat && lacks(proxy)) proxy.next_heartbeat = now.saturating_add(heartbeat_period_);
    }
}

std::optional<foundation::Duration> ReliableWriter::next_heartbeat_due() const {
    std::optional<foundation::Duration> due;
    for (const auto& proxy : reader_proxies_) {
        if (proxy.heartbeat_owed || !proxy.requested_changes.empty() || !proxy.requested_fragments.empty()) {
            return foundation::Duration::zero();
        }
        if (!lacks(proxy)) continue;
        // Not yet planned (it has just started lacking something), or to be
        // brought nearer by the next tick (it answered since the last one).
        // Once planned (by a tick, or by plan_heartbeats after a write), its
        // HEARTBEAT is due when planned: a reader that keeps lacking the
        // newest sample while the writer streams asks for no earlier tick.
        if (!proxy.next_heartbeat || proxy.answered_since_tick) return foundation::Duration::zero();
        if (!due || *proxy.next_heartbeat < *due) due = proxy.next_heartbeat;
    }
    return due;
}

OutboundResult ReliableWriter::tick(foundation::Duration now) {
    std::vector<OutboundDatagram> out;
    if (reader_proxies_.empty()) return out;

    heartbeat_scratch_.clear();
    for (std::size_t i = 0; i < reader_proxies_.size(); ++i) {
        ReaderProxy& proxy = reader_proxies_[i];
        // Locators and datagram are taken only when something goes out.
        ProxyTargets targets(*this, i);
        if (auto ok = serve_fragment_requests(proxy, targets, out); !ok) return std::unexpected(ok.error());
        Packer packer(*this, targets, out);
        if (auto ok = serve_requested_changes(proxy, targets, packer, out); !ok) return std::unexpected(ok.error());
        bool heartbeat = proxy.heartbeat_owed;
        if (!lacks(proxy)) {
            proxy.next_heartbeat.reset();
        } else {
            // It has just started lacking something (a new change), or
            // answered since the last HEARTBEAT: the next one at most a
            // period from now.
            const foundation::Duration within_period = now.saturating_add(heartbeat_period_);
            if (!proxy.next_heartbeat || (proxy.unanswered_heartbeats == 0 && *proxy.next_heartbeat > within_period)) {
                proxy.next_heartbeat = within_period;
            }
            // Asked for one: a period after the previous one at the latest,
            // so a reader that asks with every answer draws one a period.
            if (proxy.heartbeat_asked) {
                const foundation::Duration asked =
                    proxy.last_heartbeat_sent ? proxy.last_heartbeat_sent->saturating_add(heartbeat_period_) : now;
                proxy.next_heartbeat = std::min(*proxy.next_heartbeat, asked);
            }
            if (now >= *proxy.next_heartbeat) heartbeat = true;
        }
        if (heartbeat) {
            auto ok = append_heartbeat(packer, proxy);
            if (!ok) return std::unexpected(ok.error());
            heartbeat_scratch_.push_back(i);
        }
        packer.close();
    }
    // Only a tick whose datagrams go out moves the pace on: a failed one
    // (returned early above) leaves every HEARTBEAT due.
    for (const std::size_t i : heartbeat_scratch_) heartbeat_sent(reader_proxies_[i], now);
    if (!heartbeat_scratch_.empty()) last_heartbeat_ = now;
    for (auto& proxy : reader_proxies_) {
        proxy.heartbeat_owed = false;
        proxy.heartbeat_asked = false;
        proxy.answered_since_tick = false;
    }
    return out;
}

}  // namespace kaldrin::rtps
