#pragma once
// The user-data receive road (handle_user_datagram, hooks.hpp) as the receive
// loops drive it: one decoded datagram at a time, with buffers that live as
// long as the loop, so a steady stream of in-order samples is handled
// without allocating.
//
//   UserRoadScratch scratch;                          // one per receive loop
//   auto parsed = scratch.decoder.decode(bytes);
//   if (parsed) dispatch_user_datagram(rt, **parsed, now, scratch);
//
// Each submessage goes to the slot its ids address (readerId zero: every
// reader): DATA, DATA_FRAG, HEARTBEAT and GAP to reader engines, whose
// released samples become UserSample items on the readers' channels
// (a HEARTBEAT's acknowledgement leaves at once), ACKNACK and NACK_FRAG to
// writer engines (an ACKNACK's repairs leave at once). Every other
// submessage, and one that addresses no local endpoint (a built-in one, say),
// is passed over. Slot locks cover the engine calls and the channel puts (so
// two roads feeding one reader keep the engine's order); sends happen after.
#include <chrono>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "dcps/runtime/endpoint_slots.hpp"
#include "dcps/runtime/user_sample.hpp"
#include "foundation/time.hpp"
#include "rtps/engine/reliable_reader.hpp"
#include "rtps/wire/datagram.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

struct UserRoadScratch {
    rtps::DatagramDecoder decoder;
    std::vector<rtps::DeliveredSample> delivered;
    std::vector<UserSample> items;
    std::vector<rtps::OutboundDatagram> replies;
    std::vector<ReaderSlotRef> readers;
    // Set by a dispatch that left the tick something time-based to look at
    // sooner than its schedule (a reader with a deadline saw an arrival);
    // everything else the datagram asked for was answered on the spot.
    bool tick_wanted = false;
};

void dispatch_user_datagram(DcpsRuntime& runtime, const rtps::ParsedDatagram& datagram, foundation::Duration now,
                            UserRoadScratch& scratch);

// Phase timing of one pass of the road (KALDRIN_PHASE_TIMING "1"): the whole
// call into PHASE_HANDLE_USER_NS / _CALLS, decoding and dispatch into the
// first two receive sub-phases. Costs one cached test when off.
class UserRoadTiming {
public:
    UserRoadTiming();
    ~UserRoadTiming();
    UserRoadTiming(const UserRoadTiming&) = delete;
    UserRoadTiming& operator=(const UserRoadTiming&) = delete;
    // The datagram is decoded (or refused).
    void decoded();

private:
    bool on_;
    std::chrono::steady_clock::time_point start_{};
    std::chrono::steady_clock::time_point decoded_{};
};

// Whether a DATA of the datagram addresses the TypeLookup request or reply
// reader.
bool carries_type_lookup(const rtps::ParsedDatagram& datagram) noexcept;

// The key hash of an instance named by a dispose or unregister that carries
// no key hash: computed from its serialized key as this system's writers
// compute it (a shape type's color); 16 zero bytes for a reader of an
// unkeyed type; for a keyed type the runtime does not know, the MD5 digest
// of the serialized key after its encapsulation header.
rtps::KeyHash key_hash_of_serialized_key(std::string_view type_name, bool keyed, std::span<const std::uint8_t> payload);

}  // namespace kaldrin::dcps
