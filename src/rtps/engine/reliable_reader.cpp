#include "rtps/engine/reliable_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>

#include "foundation/fatal.hpp"
#include "rtps/engine/metrics.hpp"
#include "rtps/wire/inline_qos.hpp"
#include "rtps/wire/parameter_list.hpp"

namespace kaldrin::rtps {

namespace {

constexpr SequenceNumber SN_MAX = std::numeric_limits<SequenceNumber>::max();

constexpr std::size_t MAX_ACK_NACK_BITS = RTPS_BITMAP_MAX_BITS;

// Refusals that every fragment of the sample meets again, repairs included:
// a sample larger than this reader takes, or cut into fragments of a size it
// does not take (a sample keeps its fragment size). Waiting for such a sample
// would stall the writer's stream for good. (Only a well-formed fragment
// gives its sample up: a malformed one says nothing about the sample.)
bool never_assembled(std::optional<FragmentDropReason> reason) noexcept {
    return reason == FragmentDropReason::SampleTooLarge || reason == FragmentDropReason::BadFragmentSize;
}

}  // namespace

// ---------------------------------------------------------------------------
// What a DATA announces

ChangeKind change_kind_of(const DataSubmessage& data) noexcept {
    // Status info describes a lifecycle DATA: one carrying the key (K flag),
    // or one carrying nothing at all, as other vendors send dispose and
    // unregister (neither D nor K, key hash and status info inline). A DATA
    // with a payload and no K flag is a sample, whatever else it says.
    const bool lifecycle_form = data.key_flag || octets_of(data.serialized_payload).empty();
    if (!lifecycle_form || !data.inline_qos) return ChangeKind::Alive;
    const Parameter* status = data.inline_qos->find(pid::PID_STATUS_INFO);
    if (status == nullptr || status->value.size() != 4) return ChangeKind::Alive;
    const auto& v = status->value;
    const std::uint32_t bits =
        (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) | std::uint32_t{v[3]};
    const bool disposed = (bits & STATUS_INFO_DISPOSED) != 0;
    const bool unregistered = (bits & STATUS_INFO_UNREGISTERED) != 0;
    if (disposed && unregistered) return ChangeKind::NotAliveDisposedUnregistered;
    if (disposed) return ChangeKind::NotAliveDisposed;
    if (unregistered) return ChangeKind::NotAliveUnregistered;
    return ChangeKind::Alive;
}

std::optional<KeyHash> key_hash_of(const DataSubmessage& data) noexcept {
    if (!data.inline_qos) return std::nullopt;
    const Parameter* p = data.inline_qos->find(pid::PID_KEY_HASH);
    if (p == nullptr || p->value.size() != 16) return std::nullopt;
    KeyHash hash{};
    std::copy(p->value.begin(), p->value.end(), hash.begin());
    return hash;
}

// ---------------------------------------------------------------------------
// Construction and matching

ReliableReader::ReliableReader(ReliableReaderConfig config)
    : guid_(config.guid),
      vendor_id_(config.vendor_id),
      acknack_delay_(config.acknack_delay),
      max_samples_per_writer_(config.max_samples_per_writer),
      max_octets_per_writer_(config.max_octets_per_writer),
      assembler_caps_(config.assembler_caps) {
    if (assembler_caps_.max_pending_sns == 0) {
        // clang-format off
        fatal("assembler_caps.max_pending_sns must be > 0; use a Best-Effort reader or increase the cap to actually accept fragmented samples");
        // clang-format on
    }
    writers_.reserve(config.writer_proxies.size());
    for (WriterProxy& proxy : config.writer_proxies) add_state(std::move(proxy), false);
}

void ReliableReader::add_state(WriterProxy proxy, bool acknowledge) {
    const Guid writer = proxy.remote_writer_guid;
    const bool reliable = proxy.reliable();
    writers_.emplace_back(std::move(proxy), max_samples_per_writer_, assembler_caps_);
    if (acknowledge && reliable) writers_.back().acknack_due = foundation::Duration::zero();
    if (acknowledge && reliable && writers_.back().proxy.participant_answers) {
        writers_.back().next_ask = foundation::Duration::zero();
    }
    writer_index_.emplace(writer, writers_.size() - 1);
}

void ReliableReader::add_writer_proxy(WriterProxy proxy) {
    auto it = writer_index_.find(proxy.remote_writer_guid);
    if (it == writer_index_.end()) {
        add_state(std::move(proxy), true);
        return;
    }
    WriterProxyState& state = writers_[it->second];
    state.proxy.unicast_locators = std::move(proxy.unicast_locators);
    state.proxy.multicast_locators = std::move(proxy.multicast_locators);
    state.proxy.participant_answers = state.proxy.participant_answers || proxy.participant_answers;
    if (state.proxy.reliable() && !state.acknack_due) state.acknack_due = foundation::Duration::zero();
}

void ReliableReader::participant_answers(const GuidPrefix& participant) noexcept {
    for (WriterProxyState& state : writers_) {
        if (state.proxy.remote_writer_guid.prefix != participant || state.proxy.participant_answers) continue;
        state.proxy.participant_answers = true;
        if (state.proxy.reliable() && !state.heard_heartbeat && !state.next_ask) {
            state.next_ask = foundation::Duration::zero();
        }
    }
}

bool ReliableReader::remove_writer_proxy(const Guid& writer_guid) {
    auto it = writer_index_.find(writer_guid);
    if (it == writer_index_.end()) return false;
    const std::size_t removed = it->second;
    writer_index_.erase(it);
    writers_.erase(writers_.begin() + static_cast<std::ptrdiff_t>(removed));
    // The states after it moved down by one.
    for (auto& [guid, index] : writer_index_) {
        if (index > removed) --index;
    }
    return true;
}

WriterProxyState* ReliableReader::find_state(const GuidPrefix& writer_prefix, const EntityId& writer_id) {
    auto it = writer_index_.find(Guid{writer_prefix, writer_id});
    if (it == writer_index_.end()) {
        if (unknown_writer_count_ != UINT64_MAX) ++unknown_writer_count_;
        return nullptr;
    }
    return &writers_[it->second];
}

const WriterProxyState* ReliableReader::find_writer(const Guid& writer_guid) const noexcept {
    auto it = writer_index_.find(writer_guid);
    return it == writer_index_.end() ? nullptr : &writers_[it->second];
}

// ---------------------------------------------------------------------------
// Incoming submessages

namespace {
// The samples one appending operation delivers, as a fresh vector.
template <class Op>
std::vector<DeliveredSample> collect(Op&& op) {
    std::vector<DeliveredSample> out;
    op(out);
    return out;
}
}  // namespace

std::vector<DeliveredSample> ReliableReader::handle_data(const GuidPrefix& writer_prefix, const DataSubmessage& data) {
    return collect([&](std::vector<DeliveredSample>& out) { handle_data(writer_prefix, data, out); });
}

std::vector<DeliveredSample> ReliableReader::handle_data_frag(const GuidPrefix& writer_prefix,
                                                              const DataFragSubmessage& fragment,
                                                              foundation::Duration now) {
    return collect([&](std::vector<DeliveredSample>& out) { handle_data_frag(writer_prefix, fragment, now, out); });
}

std::vector<DeliveredSample> ReliableReader::handle_heartbeat(const GuidPrefix& writer_prefix,
                                                              const HeartbeatSubmessage& heartbeat,
                                                              foundation::Duration now) {
    return collect([&](std::vector<DeliveredSample>& out) { handle_heartbeat(writer_prefix, heartbeat, now, out); });
}

std::vector<DeliveredSample> ReliableReader::handle_gap(const GuidPrefix& writer_prefix, const GapSubmessage& gap) {
    return collect([&](std::vector<DeliveredSample>& out) { handle_gap(writer_prefix, gap, out); });
}

void ReliableReader::handle_data(const GuidPrefix& writer_prefix, const DataSubmessage& data,
                                 std::vector<DeliveredSample>& out) {
    WriterProxyState* state = find_state(writer_prefix, data.writer_id);
    if (state == nullptr) return;
    const SequenceNumber sn = data.writer_sn;
    if (sn <= state->delivered_up_to) return;
    const bool reliable = state->proxy.reliable();
    if (reliable && state->proxy.accounted_for(sn)) return;
    receive_change(*state, CacheChange{data.serialized_payload, sn, change_kind_of(data), key_hash_of(data)}, out);
}

void ReliableReader::handle_data_frag(const GuidPrefix& writer_prefix, const DataFragSubmessage& fragment,
                                      foundation::Duration now, std::vector<DeliveredSample>& out) {
    WriterProxyState* state = find_state(writer_prefix, fragment.writer_id);
    if (state == nullptr) return;
    const SequenceNumber sn = fragment.writer_sn;
    const bool reliable = state->proxy.reliable();
    if (sn <= state->delivered_up_to || (reliable && state->proxy.accounted_for(sn))) {
        if (duplicate_fragment_count_ != UINT64_MAX) ++duplicate_fragment_count_;
        return;
    }
    const std::uint64_t refused_before = state->assembler.dropped();
    if (auto done = state->assembler.insert(fragment)) {
        receive_change(*state,
                       CacheChange{std::make_shared<const std::vector<std::uint8_t>>(std::move(done->second)), sn,
                                   ChangeKind::Alive, std::nullopt},
                       out);
    } else if (reliable && state->assembler.dropped() != refused_before &&
               never_assembled(state->assembler.last_drop_reason()) && FragmentAssembler::well_formed(fragment)) {
        give_up(*state, sn, now, out);
    }
    if (reliable && state->assembler.has_pending() && !state->acknack_due) state->acknack_due = now;
}

void ReliableReader::give_up(WriterProxyState& state, SequenceNumber sn, foundation::Duration now,
                             std::vector<DeliveredSample>& out) {
    // The writer offers sn (it sent a fragment of it): passing over it needs
    // no HEARTBEAT first.
    state.proxy.raise_last_available(sn);
    state.proxy.mark_irrelevant(sn, sn);
    state.assembler.remove(sn);
    if (given_up_sample_count_ != UINT64_MAX) ++given_up_sample_count_;
    rtps_counters().samples_too_large->inc();
    // The next ACKNACK acknowledges it: the writer stops repairing it and a
    // writer waiting for acknowledgements goes on.
    if (!state.acknack_due) state.acknack_due = now;
    collect_in_order_for(state, out);
}

SequenceNumber ReliableReader::acknack_base_of(const WriterProxyState& state) noexcept {
    // Received changes still held for room are not acknowledged.
    const SequenceNumber delivered_next = state.delivered_up_to == SN_MAX ? SN_MAX : state.delivered_up_to + 1;
    return std::min(state.proxy.acknack_base(), delivered_next);
}

void ReliableReader::handle_heartbeat(const GuidPrefix& writer_prefix, const HeartbeatSubmessage& heartbeat,
                                      foundation::Duration now, std::vector<DeliveredSample>& out) {
    WriterProxyState* state = find_state(writer_prefix, heartbeat.writer_id);
    if (state == nullptr) return;
    if (heartbeat.liveliness_flag) return;
    state->proxy.raise_first_available(heartbeat.first_sn);
    state->proxy.raise_last_available(heartbeat.last_sn);
    // A best-effort writer is never waited for nor answered; its bounds are
    // kept for the owner's information only.
    if (!state->proxy.reliable()) return;
    state->heard_heartbeat = true;
    collect_in_order_for(*state, out);
    const bool answer = state->proxy.has_missing() || state->assembler.has_pending() || !heartbeat.final_flag;
    if (!answer || state->acknack_due) return;
    if (state->held && acknack_base_of(*state) == state->acknack_base_sent) return;
    state->acknack_due = now;
}

void ReliableReader::handle_gap(const GuidPrefix& writer_prefix, const GapSubmessage& gap,
                                std::vector<DeliveredSample>& out) {
    WriterProxyState* state = find_state(writer_prefix, gap.writer_id);
    if (state == nullptr) return;
    const bool reliable = state->proxy.reliable();
    // gap_start .. base - 1 as one range, whatever its length.
    if (gap.gap_list.base != std::numeric_limits<SequenceNumber>::min()) {
        const SequenceNumber hi = gap.gap_list.base - 1;
        if (reliable) state->proxy.mark_irrelevant(gap.gap_start, hi);
        state->assembler.remove_range(gap.gap_start, hi);
    }
    gap.gap_list.for_each_member([&](SequenceNumber sn) {
        if (reliable) state->proxy.mark_irrelevant(sn, sn);
        state->assembler.remove(sn);
    });
    if (reliable) collect_in_order_for(*state, out);
}

// ---------------------------------------------------------------------------
// Delivery

void ReliableReader::receive_change(WriterProxyState& state, CacheChange change, std::vector<DeliveredSample>& out) {
    if (arrival_count_ != UINT64_MAX) ++arrival_count_;
    if (state.proxy.reliable()) {
        accept_change(state, std::move(change), out);
    } else {
        deliver_unordered(state, std::move(change), out);
    }
}

void ReliableReader::accept_change(WriterProxyState& state, CacheChange change, std::vector<DeliveredSample>& out) {
    const SequenceNumber sn = change.sequence_number;
    if (state.delivered_up_to != SN_MAX && sn == state.delivered_up_to + 1 && room_ > 0) {
        --room_;
        // The next number in order goes out at once; it never needs a place
        // in the history, so a history full of later changes cannot hold it
        // back.
        state.proxy.mark_received(sn);
        out.push_back(DeliveredSample{std::move(change.payload), state.proxy.remote_writer_guid, sn, change.kind,
                                      change.key_hash});
        state.delivered_up_to = sn;
        collect_in_order_for(state, out);
        return;
    }
    // A change the history has no room for (in changes or in octets) is not
    // recorded as received: it stays missing, so the next ACKNACK asks for
    // it again instead of the reader silently passing over it.
    if (!has_octets_for(state.history, change.payload_size())) {
        collect_in_order_for(state, out);
        return;
    }
    auto inserted = state.history.insert_returning_evicted(std::move(change));
    if (inserted) {
        state.proxy.mark_received(sn);
        // A number that arrived whole needs none of the fragments a partial
        // copy of it may still hold: no more NACK_FRAGs for it.
        state.assembler.remove(sn);
    }
    collect_in_order_for(state, out);
}

bool ReliableReader::has_octets_for(const HistoryCache& history, std::size_t size) const {
    if (max_octets_per_writer_ == UINT64_MAX || history.changes().empty()) return true;
    std::uint64_t held = size;
    for (const auto& [sn, change] : history.changes()) {
        held += change.payload_size();
        if (held > max_octets_per_writer_) return false;
    }
    return true;
}

void ReliableReader::deliver_unordered(WriterProxyState& state, CacheChange change, std::vector<DeliveredSample>& out) {
    const SequenceNumber sn = change.sequence_number;
    if (sn <= state.delivered_up_to) return;  // older or duplicate
    if (room_ == 0) {
        // Never waited for: what does not fit is lost.
        if (refused_count_ != UINT64_MAX) ++refused_count_;
        state.delivered_up_to = sn;
        state.assembler.remove_up_to(sn);
        return;
    }
    --room_;
    out.push_back(
        DeliveredSample{std::move(change.payload), state.proxy.remote_writer_guid, sn, change.kind, change.key_hash});
    state.delivered_up_to = sn;
    // Fragments of older samples can no longer be delivered.
    state.assembler.remove_up_to(sn);
}

void ReliableReader::collect_in_order_for(WriterProxyState& state, std::vector<DeliveredSample>& out) {
    WriterProxy& proxy = state.proxy;
    // Every held change is numbered above delivered_up_to, so the first one
    // is the only candidate for the next number, and the numbers below it
    // can be passed over a whole run at a time.
    state.history.remove_up_to(state.delivered_up_to);
    state.held = false;
    while (state.delivered_up_to != SN_MAX) {
        const SequenceNumber next = state.delivered_up_to + 1;
        const auto& changes = state.history.changes();
        if (!changes.empty() && changes.begin()->first == next) {
            if (room_ == 0) {
                state.held = true;
                break;
            }
            --room_;
            CacheChange* change = state.history.find_mut(next);
            out.push_back(DeliveredSample{std::move(change->payload), proxy.remote_writer_guid, next, change->kind,
                                          change->key_hash});
            state.delivered_up_to = next;
            state.history.remove_up_to(next);
            continue;
        }
        const SequenceNumber limit = changes.empty() ? SN_MAX : changes.begin()->first - 1;
        if (next <= proxy.last_available_sn && proxy.accounted_for(next)) {
            const auto unaccounted = proxy.first_unaccounted_from(next);
            const SequenceNumber run_end = unaccounted ? *unaccounted - 1 : SN_MAX;
            state.delivered_up_to = std::min({run_end, proxy.last_available_sn, limit});
            continue;
        }
        if (next < proxy.first_available_sn) {
            state.delivered_up_to = std::min(proxy.first_available_sn - 1, limit);
            continue;
        }
        break;
    }
    // Fragments of samples at or below delivered_up_to can never be
    // delivered: drop them rather than keep asking for their fragments.
    state.assembler.remove_up_to(state.delivered_up_to);
}

bool ReliableReader::holding() const noexcept {
    return std::any_of(writers_.begin(), writers_.end(), [](const WriterProxyState& s) { return s.held; });
}

void ReliableReader::release_held(foundation::Duration now, std::vector<DeliveredSample>& out) {
    for (WriterProxyState& state : writers_) {
        if (!state.held || !state.proxy.reliable()) continue;
        state.held = false;
        collect_in_order_for(state, out);
        // The writer learns at once what it may now let go of and send.
        if (!state.acknack_due) state.acknack_due = now;
    }
}

// ---------------------------------------------------------------------------
// Outbound acknowledgements

OutboundResult ReliableReader::tick_outbound(foundation::Duration now) {
    std::vector<OutboundDatagram> out;
    for (std::size_t i = 0; i < writers_.size(); ++i) {
        WriterProxyState& state = writers_[i];
        if (!state.proxy.reliable()) continue;
        // Not heard from the writer yet: ask again for its HEARTBEAT.
        if (state.heard_heartbeat || state.asks >= MOST_ASKS) state.next_ask.reset();
        if (state.next_ask && now >= *state.next_ask && !state.acknack_due) state.acknack_due = now;
        if (!state.acknack_due) continue;
        if (now.saturating_sub(*state.acknack_due) < acknack_delay_) continue;
        state.acknack_due.reset();
        if (state.next_ask && !state.heard_heartbeat) {
            ++state.asks;
            state.next_ask = now.saturating_add(ASK_AGAIN_PERIOD);
        }
        const LocatorTargets targets = make_targets(state.proxy.unicast_locators);
        for (const auto& entry : state.assembler.pending()) {
            auto datagram = build_nackfrag_datagram(i, entry.first, targets);
            if (!datagram) return std::unexpected(datagram.error());
            out.push_back(std::move(*datagram));
        }
        auto datagram = build_acknack_datagram(i, targets);
        if (!datagram) return std::unexpected(datagram.error());
        out.push_back(std::move(*datagram));
    }
    return out;
}

WireResult<OutboundDatagram> ReliableReader::build_nackfrag_datagram(std::size_t writer_index, SequenceNumber sn,
                                                                     const LocatorTargets& targets) {
    const WriterProxyState& state = writers_[writer_index];
    ++nackfrag_count_;
    NackFragSubmessage nack;
    nack.reader_id = guid_.entity_id;
    nack.writer_id = state.proxy.remote_writer_guid.entity_id;
    nack.writer_sn = sn;
    nack.fragment_number_state = state.assembler.missing_fragments(sn);
    nack.count = nackfrag_count_;
    const SubmessageBody body = nack.write_body(true);
    auto bytes = wrap_to_writer(state.proxy.remote_writer_guid.prefix, submessage_id::NACK_FRAG, body.flags, body.body);
    if (!bytes) return std::unexpected(bytes.error());
    return OutboundDatagram{std::move(*bytes), targets};
}

WireResult<OutboundDatagram> ReliableReader::build_acknack_datagram(std::size_t writer_index,
                                                                    const LocatorTargets& targets) {
    WriterProxyState& state = writers_[writer_index];
    const WriterProxy& proxy = state.proxy;
    // A held writer is asked for nothing more until there is room.
    const SequenceNumber base = acknack_base_of(state);
    state.acknack_base_sent = base;
    const std::vector<SequenceNumber> missing =
        state.held ? std::vector<SequenceNumber>{} : proxy.missing_changes(MAX_ACK_NACK_BITS);
    AckNackSubmessage ack;
    ack.reader_id = guid_.entity_id;
    ack.writer_id = proxy.remote_writer_guid.entity_id;
    if (missing.empty()) {
        ack.reader_sn_state = SequenceNumberSet{base, 0, {}};
        ack.final_flag = proxy.last_available_sn > 0 || state.heard_heartbeat;
    } else {
        ack.reader_sn_state = SequenceNumberSet::from_missing(base, missing);
        ack.final_flag = false;
    }
    ++acknack_count_;
    ack.count = acknack_count_;
    const SubmessageBody body = ack.write_body(true);
    auto bytes = wrap_to_writer(proxy.remote_writer_guid.prefix, submessage_id::ACKNACK, body.flags, body.body);
    if (!bytes) return std::unexpected(bytes.error());
    return OutboundDatagram{std::move(*bytes), targets};
}

WireResult<std::vector<std::uint8_t>> ReliableReader::wrap_to_writer(const GuidPrefix& writer_prefix,
                                                                     std::uint8_t submessage_id, std::uint8_t flags,
                                                                     std::span<const std::uint8_t> body) const {
    if (body.size() > MAX_SUBMESSAGE_BODY) {
        return std::unexpected(WireCodecError::invalid("submessage body exceeds u16::MAX"));
    }
    std::vector<std::uint8_t> out;
    out.reserve(RTPS_HEADER_SIZE + 16 + SUBMESSAGE_HEADER_SIZE + body.size());
    const auto header = rtps_header(PROTOCOLVERSION_2_5, vendor_id_, guid_.prefix);
    out.insert(out.end(), header.begin(), header.end());
    const auto info_dst = info_dst_submessage(writer_prefix);
    out.insert(out.end(), info_dst.begin(), info_dst.end());
    out.push_back(submessage_id);
    out.push_back(static_cast<std::uint8_t>(flags | submessage_flag::E));
    out.push_back(static_cast<std::uint8_t>(body.size() & 0xFF));
    out.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

}  // namespace kaldrin::rtps
