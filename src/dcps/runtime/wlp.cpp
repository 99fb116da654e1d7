/*
 * Implements the participant's writer-liveliness endpoint: queued assertions and automatic pulses
 * become single-DATA datagrams in encode_pulse, which numbers each one and keeps a copy in a
 * history ordered by sequence number. tick hands out at most one such datagram per call, and
 * next_due tells the caller when to call it again. wlp_acknack_resends reads ACKNACKs aimed at the
 * participant-message writer and rebuilds stored datagrams for each asker. handle_datagram and
 * manual_liveliness_assertions share one walk over the participant messages addressed to this
 * participant.
 */
#include "dcps/runtime/wlp.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "dcps/runtime/hooks.hpp"
#include "rtps/records/participant_message_data.hpp"
#include "rtps/wire/datagram.hpp"

namespace kaldrin::dcps {

namespace {

// Both the plain and the secure writer id count, so pulses and ACKNACKs from either are handled
// alike.
bool is_participant_message_writer(const rtps::EntityId& id) noexcept {
    return id == rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER ||
           id == rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_SECURE_WRITER;
}

// The participant messages among the submessages addressed to `own`.
template <class F>
void for_each_participant_message(const rtps::ParsedDatagram& parsed, const rtps::GuidPrefix& own, F f) {
    // Only DATA submessages from a participant-message writer whose payload decodes reach `f`; any
    // other submessage, or a payload that fails to decode, is skipped without error.
    parsed.for_each_addressed(own, [&](const rtps::ParsedSubmessage& sub) {
        const auto* data = std::get_if<rtps::DataSubmessage>(&sub);
        if (data == nullptr || !is_participant_message_writer(data->writer_id)) return;
        if (auto message = rtps::ParticipantMessageData::from_cdr(rtps::octets_of(data->serialized_payload)))
            f(*message);
    });
}

// RTPS kind octets 00 00 00 02, as the prefix form reads them.
constexpr std::uint32_t RTPS_MANUAL_LIVELINESS_UPDATE = 2;

// The two forms number kinds differently: the prefix form uses the RTPS value, the other form this
// system's PULSE_KIND_MANUAL.
bool is_manual(const rtps::ParticipantMessageData& message) noexcept {
    return message.prefix_form ? message.kind == RTPS_MANUAL_LIVELINESS_UPDATE : message.kind == PULSE_KIND_MANUAL;
}

}  // namespace

WlpEndpoint::WlpEndpoint(const rtps::GuidPrefix& prefix, rtps::VendorId vendor, foundation::Duration automatic_period,
                         rtps::SequenceNumber first_sequence)
    : automatic_period_(automatic_period), next_sequence_(first_sequence), prefix_(prefix), vendor_(vendor) {}

// Drops from the front, so a burst keeps the newest WLP_MAX_PENDING_PULSES; the loop also trims a
// queue already past the limit.
void WlpEndpoint::enqueue_pulse(PendingPulse pulse) {
    while (pending_.size() >= WLP_MAX_PENDING_PULSES) pending_.pop_front();
    pending_.push_back(std::move(pulse));
}

std::expected<std::optional<std::vector<std::uint8_t>>, rtps::WireCodecError> WlpEndpoint::tick(
    foundation::Duration now) {
    using Out = std::optional<std::vector<std::uint8_t>>;
    // A waiting assertion goes first and takes this tick.
    if (!pending_.empty()) {
        // The pulse leaves the queue before encoding, so one that fails to encode is dropped, not
        // retried.
        const PendingPulse pulse = std::move(pending_.front());
        pending_.pop_front();
        auto encoded = encode_pulse(pulse);
        if (!encoded) return std::unexpected(encoded.error());
        return Out(std::move(*encoded));
    }
    // next_automatic_ starts at zero, so with a nonzero period the first automatic pulse goes out
    // at the first tick.
    if (automatic_period_ == foundation::Duration::zero() || now < next_automatic_) return Out();
    // A failed automatic pulse is tried again at the next tick.
    auto encoded = encode_pulse(PendingPulse{PULSE_KIND_AUTOMATIC, {}});
    if (!encoded) return std::unexpected(encoded.error());
    // The next pulse is timed from this tick, not from the missed due time: period 1 s, tick at
    // 3.4 s, next due 4.4 s; saturating_add keeps a huge period from wrapping.
    next_automatic_ = now.saturating_add(automatic_period_);
    return Out(std::move(*encoded));
}

std::optional<foundation::Duration> WlpEndpoint::next_due() const {
    // Zero means a queued pulse is due now.
    if (!pending_.empty()) return foundation::Duration::zero();
    if (automatic_period_ == foundation::Duration::zero()) return std::nullopt;
    return next_automatic_;
}

void WlpEndpoint::pulse_at_least_every(foundation::Duration period, foundation::Duration now) {
    if (period == foundation::Duration::zero()) return;
    // Only shortens: period 5 s and a call with 2 s at now 10 s sets 2 s and next due min(old due,
    // 12 s); a later call with 3 s changes nothing. A zero (off) period takes any nonzero one.
    if (automatic_period_ != foundation::Duration::zero() && automatic_period_ <= period) return;
    automatic_period_ = period;
    next_automatic_ = std::min(next_automatic_, now.saturating_add(period));
}

rtps::WireResult<std::vector<std::uint8_t>> WlpEndpoint::encode_pulse(const PendingPulse& pulse) {
    rtps::ParticipantMessageData record;
    record.participant_guid = rtps::Guid{prefix_, rtps::ENTITYID_PARTICIPANT};
    record.kind = pulse.kind;
    record.data = pulse.data;
    auto payload = record.to_cdr(true);
    if (!payload) return std::unexpected(payload.error());

    // The record is encoded before a number is taken, so a record error uses no number; a datagram
    // error after the increment leaves the number used.
    const rtps::SequenceNumber sn = next_sequence_;
    if (sn == std::numeric_limits<rtps::SequenceNumber>::max()) {
        return std::unexpected(rtps::WireCodecError::invalid("wlp sequence overflow"));
    }
    next_sequence_ = sn + 1;

    rtps::DataSubmessage data;
    data.reader_id = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER;
    data.writer_id = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER;
    data.writer_sn = sn;
    data.serialized_payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(*payload));
    auto datagram = rtps::encode_data_datagram(prefix_, rtps::PROTOCOLVERSION_2_5, vendor_,
                                               std::span<const rtps::DataSubmessage>(&data, 1));
    if (!datagram) return std::unexpected(datagram.error());

    // The map is ordered by sequence number, so erasing from the front drops the oldest and keeps
    // the newest WLP_HISTORY_DEPTH.
    history_.insert_or_assign(sn, *datagram);
    while (history_.size() > WLP_HISTORY_DEPTH) history_.erase(history_.begin());
    return std::move(*datagram);
}

std::expected<bool, rtps::WireCodecError> WlpEndpoint::handle_datagram(std::span<const std::uint8_t> datagram,
                                                                       foundation::Duration) {
    // True when at least one participant message addressed here decodes; a datagram that fails to
    // decode returns its error, and the time argument is not used.
    auto parsed = rtps::decode_datagram(datagram);
    if (!parsed) return std::unexpected(parsed.error());
    bool accepted = false;
    for_each_participant_message(*parsed, prefix_, [&](const rtps::ParticipantMessageData&) { accepted = true; });
    return accepted;
}

std::vector<WlpResend> WlpEndpoint::wlp_acknack_resends(std::span<const std::uint8_t> datagram) {
    std::vector<WlpResend> out;
    auto parsed = rtps::decode_datagram(datagram);
    if (!parsed || history_.empty()) return out;

    // The lowest base each participant asked from, in the order they asked.
    // The sender is the message's, or the one an INFO_SRC names from there on.
    std::vector<std::pair<rtps::GuidPrefix, rtps::SequenceNumber>> asks;
    // The header's prefix is the sender until an INFO_SRC replaces it for the submessages that
    // follow.
    rtps::GuidPrefix source = parsed->guid_prefix;
    parsed->for_each_addressed(prefix_, [&](const rtps::ParsedSubmessage& sub) {
        if (const auto* info = std::get_if<rtps::InfoSource>(&sub)) {
            source = info->guid_prefix;
            return;
        }
        const auto* ack = std::get_if<rtps::AckNackSubmessage>(&sub);
        if (ack == nullptr || !is_participant_message_writer(ack->writer_id)) return;
        const rtps::SequenceNumber base = ack->reader_sn_state.base;
        // A linear search keeps one entry per sender, merged to the lowest base, while keeping
        // first-ask order.
        const auto it = std::find_if(asks.begin(), asks.end(), [&](const auto& a) { return a.first == source; });
        if (it == asks.end()) {
            asks.emplace_back(source, base);
        } else {
            it->second = std::min(it->second, base);
        }
    });
    // A resend is meant for the requester alone: it names it in an INFO_DST
    // after the header, so another participant on its locators skips it.
    for (const auto& [requester, base] : asks) {
        const auto dst = rtps::info_dst_submessage(requester);
        // lower_bound yields every stored pulse with a number at or above `base`; a base past the
        // newest stored pulse yields none.
        for (auto it = history_.lower_bound(base); it != history_.end(); ++it) {
            const auto& pulse = it->second;
            std::vector<std::uint8_t> resend;
            resend.reserve(pulse.size() + dst.size());
            // Layout of each resend: the stored RTPS header, then the INFO_DST, then the stored
            // DATA submessage.
            resend.insert(resend.end(), pulse.begin(), pulse.begin() + rtps::RTPS_HEADER_SIZE);
            resend.insert(resend.end(), dst.begin(), dst.end());
            resend.insert(resend.end(), pulse.begin() + rtps::RTPS_HEADER_SIZE, pulse.end());
            out.push_back(WlpResend{requester, std::move(resend)});
        }
    }
    return out;
}

std::vector<rtps::SequenceNumber> WlpEndpoint::history_sequences() const {
    std::vector<rtps::SequenceNumber> out;
    out.reserve(history_.size());
    for (const auto& [sn, bytes] : history_) out.push_back(sn);
    return out;
}

std::vector<rtps::GuidPrefix> manual_liveliness_assertions(std::span<const std::uint8_t> datagram,
                                                           const rtps::GuidPrefix& own) {
    std::vector<rtps::GuidPrefix> out;
    auto parsed = rtps::decode_datagram(datagram);
    // A datagram from this participant itself, or one that fails to decode, yields an empty list.
    if (!parsed || parsed->guid_prefix == own) return out;
    const rtps::GuidPrefix sender = parsed->guid_prefix;
    for_each_participant_message(*parsed, own, [&](const rtps::ParticipantMessageData& message) {
        // A participant asserts for itself only.
        if (!is_manual(message) || message.participant_guid.prefix != sender) return;
        // Every accepted message names the one sender, so the list holds at most one prefix.
        if (std::find(out.begin(), out.end(), sender) == out.end()) out.push_back(sender);
    });
    return out;
}

std::unique_ptr<LivelinessEndpoint> make_liveliness_endpoint(const rtps::GuidPrefix& prefix, rtps::VendorId vendor,
                                                             foundation::Duration pulse_period) {
    // The sequence numbers start at the constructor's default first value.
    return std::make_unique<WlpEndpoint>(prefix, vendor, pulse_period);
}

}  // namespace kaldrin::dcps
