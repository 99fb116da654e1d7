#pragma once
// WlpEndpoint: the participant's writer-liveliness endpoint. It numbers and
// encodes the participant-message pulses (one DATA from the participant
// message writer 00 02 00 C2 to the reader 00 02 00 C7, the record being the
// participant GUID, the pulse kind and its data), keeps the last 32 for
// resends, and reads the pulses and acknowledgements peers send it.
//
//   WlpEndpoint wlp(prefix, VENDORID_KALDRIN, period);  // first automatic pulse due at once
//   wlp.enqueue_pulse({PULSE_KIND_MANUAL, {}});        // an assertion
//   auto pulse = wlp.tick(now);                         // one pulse per tick at most
//   auto resends = wlp.wlp_acknack_resends(bytes);      // what an ACKNACK asks for, per asker
//
// Queued assertions go first, one per tick, and postpone the automatic pulse;
// the automatic period shortens (never lengthens) to what the participant's
// writers need (pulse_at_least_every), the next pulse coming no later than
// one new period after that call;
// at most 32 wait (a burst keeps the newest 32). A zero automatic period
// means no automatic pulses. Sequence numbers start at 1 and grow by one per
// encoded pulse, automatic and explicit alike.
//
// Resends: every stored pulse at or above the base of an ACKNACK addressed to
// the participant-message writer (or its secure twin), for the participant
// that sent the ACKNACK only. Several ACKNACKs of one participant in one
// datagram ask once, from the lowest base: no pulse is resent twice for one
// datagram.
//
// Plain value: the runtime guards it with its own mutex and sends what it
// returns after releasing it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>

#include "dcps/runtime/liveliness_endpoint.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

inline constexpr std::size_t WLP_MAX_PENDING_PULSES = 32;
inline constexpr std::size_t WLP_HISTORY_DEPTH = 32;

class WlpEndpoint final : public LivelinessEndpoint {
public:
    WlpEndpoint(const rtps::GuidPrefix& prefix, rtps::VendorId vendor, foundation::Duration automatic_period,
                rtps::SequenceNumber first_sequence = 1);

    void enqueue_pulse(PendingPulse pulse) override;
    std::expected<std::optional<std::vector<std::uint8_t>>, rtps::WireCodecError> tick(
        foundation::Duration now) override;
    // Numbers, encodes and stores one pulse. Errors: the record's encoding
    // error (data above 4096 bytes; no number used), Invalid "wlp sequence
    // overflow", the message's encoding error (its number stays used).
    rtps::WireResult<std::vector<std::uint8_t>> encode_pulse(const PendingPulse& pulse);
    std::expected<bool, rtps::WireCodecError> handle_datagram(std::span<const std::uint8_t> datagram,
                                                              foundation::Duration now) override;
    std::vector<WlpResend> wlp_acknack_resends(std::span<const std::uint8_t> datagram) override;
    std::optional<foundation::Duration> next_due() const override;
    void pulse_at_least_every(foundation::Duration period, foundation::Duration now) override;

    std::size_t pending() const noexcept { return pending_.size(); }
    // Sequence numbers of the stored pulses, ascending.
    std::vector<rtps::SequenceNumber> history_sequences() const;
    rtps::SequenceNumber next_sequence() const noexcept { return next_sequence_; }
    foundation::Duration automatic_period() const noexcept { return automatic_period_; }
    foundation::Duration next_automatic() const noexcept { return next_automatic_; }

private:
    std::deque<PendingPulse> pending_;
    foundation::Duration automatic_period_;
    foundation::Duration next_automatic_{};
    rtps::SequenceNumber next_sequence_;
    std::map<rtps::SequenceNumber, std::vector<std::uint8_t>> history_;
    rtps::GuidPrefix prefix_;
    rtps::VendorId vendor_;
};

// The participants that the participant messages of a datagram show
// asserting their liveliness by hand: a message of the manual kind (this
// system's kind 1, or the RTPS manual liveliness update 00 00 00 02 of the
// prefix form) naming the participant that sent the datagram. Messages for
// another participant (INFO_DST), of `own`, of another kind or that do not
// decode count for nothing; each participant is listed once.
std::vector<rtps::GuidPrefix> manual_liveliness_assertions(std::span<const std::uint8_t> datagram,
                                                           const rtps::GuidPrefix& own);

}  // namespace kaldrin::dcps
