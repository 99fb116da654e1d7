#pragma once
// What the runtime's threads do with the writer-liveliness (WLP) endpoint of
// the participant: the tick sends one pulse when due, the receive threads
// hand it every metatraffic and SPDP multicast datagram, liveliness
// assertions queue a pulse. The endpoint never touches a socket: it returns
// datagrams and the runtime sends them (pulses to the SPDP multicast group
// and to every discovered participant's metatraffic locator; resends only to
// the participant that asked for them).
//
// The runtime holds its endpoint (WlpEndpoint, wlp.hpp) behind one mutex;
// every use of an empty slot does nothing.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "foundation/time.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

// One liveliness pulse to send: kind 0 automatic, 1 an explicit assertion.
struct PendingPulse {
    std::uint32_t kind = 0;
    std::vector<std::uint8_t> data;
};

inline constexpr std::uint32_t PULSE_KIND_AUTOMATIC = 0;
inline constexpr std::uint32_t PULSE_KIND_MANUAL = 1;

// A stored pulse to send again, and the participant whose acknowledgement
// asked for it (the only one it goes to).
struct WlpResend {
    rtps::GuidPrefix requester;
    std::vector<std::uint8_t> datagram;
    friend bool operator==(const WlpResend&, const WlpResend&) = default;
};

class LivelinessEndpoint {
public:
    virtual ~LivelinessEndpoint() = default;

    // Queues a pulse for the next ticks (the oldest is dropped beyond 32).
    virtual void enqueue_pulse(PendingPulse pulse) = 0;
    // The pulse datagram due at protocol time `now`, if any.
    virtual std::expected<std::optional<std::vector<std::uint8_t>>, rtps::WireCodecError> tick(
        foundation::Duration now) = 0;
    // Takes in the participant messages of a received datagram: whether it
    // held an acceptable one, or why it did not decode (the receive threads
    // use neither).
    virtual std::expected<bool, rtps::WireCodecError> handle_datagram(std::span<const std::uint8_t> datagram,
                                                                      foundation::Duration now) = 0;
    // Stored pulses that the datagram's acknowledgements ask for again, each
    // with the participant that asked.
    virtual std::vector<WlpResend> wlp_acknack_resends(std::span<const std::uint8_t> datagram) = 0;
    // When tick() next has a pulse to send: zero while assertions wait,
    // nothing when no pulse will ever be due on its own.
    virtual std::optional<foundation::Duration> next_due() const { return foundation::Duration::zero(); }
    // Automatic pulses at least every `period` from now on (a writer whose
    // liveliness lease needs them that often); a longer period changes
    // nothing. `now` is the protocol time of the call.
    virtual void pulse_at_least_every(foundation::Duration period, foundation::Duration now) {
        (void)period;
        (void)now;
    }
};

}  // namespace kaldrin::dcps
