#pragma once
// What our TypeLookup readers answer. They take requests and replies as they
// come and never ask for one again (a request that goes unanswered is asked
// again by the client), so a HEARTBEAT of a peer's TypeLookup writer that
// asks for an answer is answered with an ACKNACK acknowledging everything it
// announces: without one the writer would go on asking for as long as the
// peer lives.
//
//   if (auto ack = acknowledge_type_lookup_heartbeat(own_prefix, from, hb, targets, ++count)) send(*ack);
#include <cstdint>
#include <optional>
#include <vector>

#include "rtps/wire/message_builder.hpp"
#include "rtps/wire/submessages.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::discovery {

// The ACKNACK of our request or reply reader to a HEARTBEAT of participant
// `from`'s request or reply writer, addressed to `from` and sent to its
// metatraffic `targets`. None for a HEARTBEAT of another writer, for another
// reader, one that asks for no answer (final or liveliness flag), or without
// targets.
std::optional<rtps::OutboundDatagram> acknowledge_type_lookup_heartbeat(const rtps::GuidPrefix& own,
                                                                        const rtps::GuidPrefix& from,
                                                                        const rtps::HeartbeatSubmessage& heartbeat,
                                                                        std::vector<rtps::Locator> targets,
                                                                        std::uint32_t count);

}  // namespace kaldrin::discovery
