#pragma once
// One protocol tick: the periodic work of a live participant that no
// received datagram triggers. In order: forget the participants whose lease
// passed; the SPDP announcement when due (multicast group, initial peers,
// every discovered participant); the SEDP tick; the secure built-in poll; the
// liveliness pulse; every user writer's reliability tick and every user
// reader's acknowledgements. Engines return datagrams; the tick sends them
// with no lock held, and notes when each of them next has something to do
// (TickState::next_due). Only the runtime's tick thread calls it.
#include <cstdint>
#include <memory>
#include <optional>

#include "dcps/runtime/scheduler.hpp"
#include "rtps/wire/message_builder.hpp"
#include "rtps/wire/wire_types.hpp"
#include "transport/transport.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

// The SPDP schedule, owned by the tick thread.
struct TickState {
    // When the next announcement is due; the thread's start, so the first
    // tick announces.
    Instant next_spdp_at{};
    // The SPDP multicast group and port of the domain.
    rtps::Locator spdp_multicast_locator;
    // Announcement attempts so far (saturating).
    std::uint32_t spdp_announcements = 0;
    // Set by each tick: the earliest protocol time at which an engine or
    // duty it drove (SEDP, TypeLookup, liveliness pulses, user writers and
    // readers, participant leases) next has something to do; nothing when
    // none has anything pending. The SPDP announcement is next_spdp_at.
    std::optional<foundation::Duration> next_due;

    static TickState for_runtime(const DcpsRuntime& runtime);
};

void run_tick_iteration(const std::shared_ptr<DcpsRuntime>& runtime, TickState& state);

// Sends `bytes` to each locator of a known kind, ignoring the results.
void send_to_known(transport::Transport& via, std::span<const rtps::Locator> targets,
                   std::span<const std::uint8_t> bytes);
// Sends each datagram to its own targets of a known kind.
void send_datagrams(transport::Transport& via, std::span<const rtps::OutboundDatagram> datagrams);

}  // namespace kaldrin::dcps
