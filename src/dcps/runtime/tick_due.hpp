#pragma once
// When the protocol tick next has work: each engine and periodic duty the
// tick drives says when it next has something of its own to send, and the
// tick thread sleeps until the earliest of them (tick_thread.hpp). Times are
// protocol times (elapsed since the runtime's start); zero means "at the
// next tick", nothing means "not until something happens" (a write, a
// received datagram, a new match: those wake the tick, see
// DcpsRuntime::wake_tick_for).
#include <optional>

#include "discovery/sedp_stack.hpp"
#include "discovery/type_lookup_writers.hpp"
#include "foundation/time.hpp"
#include "rtps/engine/reliable_reader.hpp"
#include "rtps/engine/reliable_writer.hpp"

namespace kaldrin::dcps {

// The earliest of the times offered.
struct EarliestDue {
    std::optional<foundation::Duration> at;
    void offer(std::optional<foundation::Duration> due) noexcept {
        if (due && (!at || *due < *at)) at = due;
    }
};

// A writer's next HEARTBEAT or repair of its own.
std::optional<foundation::Duration> writer_due(const rtps::ReliableWriter& writer);
// The same for a writer that has just written at `now`: the readers that
// started lacking something get their HEARTBEAT planned a period from the
// write, so the write asks for a tick only when the tick sleeps past that.
std::optional<foundation::Duration> writer_due_after_write(rtps::ReliableWriter& writer, foundation::Duration now);
// The earliest acknowledgement a reader owes (its acknack delay included).
std::optional<foundation::Duration> reader_due(const rtps::ReliableReader& reader);
// The earliest of the eight SEDP endpoints.
std::optional<foundation::Duration> sedp_due(discovery::SedpStack& sedp);
// The earliest of the TypeLookup request and reply writers.
std::optional<foundation::Duration> type_lookup_writers_due(const discovery::TypeLookupWriters& writers);

}  // namespace kaldrin::dcps
