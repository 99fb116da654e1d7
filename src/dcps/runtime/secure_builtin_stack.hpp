#pragma once
// What the runtime does with a secure built-in stack (the participant
// stateless and volatile-secure message endpoints and their authentication
// handshakes) when one is installed in its `security_stack` slot. Start-up
// installs none, so every step that needs one is skipped.
//
// The runtime calls it from three places: the SPDP handling (a participant
// announced itself: note its vendor, match its secure endpoints, begin a
// handshake when it carries an identity token), the metatraffic receive
// thread (each secure built-in submessage, routed by its entity ids), and the
// protocol tick (periodic work and handshake re-sends). The stack never
// touches a socket: it returns datagrams and the runtime sends them through
// the metatraffic socket.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "foundation/time.hpp"
#include "rtps/records/participant_data.hpp"
#include "rtps/wire/datagram.hpp"
#include "rtps/wire/message_builder.hpp"
#include "rtps/wire/submessages.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

using SecureDatagrams = std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireCodecError>;

class SecureBuiltinStack {
public:
    virtual ~SecureBuiltinStack() = default;

    // SPDP handling, on every announcement of another participant.
    virtual void note_remote_vendor(const rtps::GuidPrefix& prefix, rtps::VendorId vendor) = 0;
    virtual void handle_remote_endpoints(const rtps::records::ParticipantBuiltinTopicData& record) = 0;
    virtual SecureDatagrams begin_handshake_with(const rtps::GuidPrefix& prefix, const rtps::Guid& participant,
                                                 std::span<const std::uint8_t> identity_token) = 0;

    // Protocol tick.
    virtual SecureDatagrams poll(foundation::Duration now) = 0;

    // Metatraffic thread: the received secure built-in submessages, each to
    // the endpoint its ids name (results are discarded by the runtime). A
    // whole DATA of the stateless endpoints goes to no endpoint: the runtime
    // decodes it as a participant generic message and drops it.
    virtual void stateless_data_frag(const rtps::DataFragSubmessage& frag) = 0;
    virtual void volatile_data(const rtps::GuidPrefix& source, const rtps::DataSubmessage& data) = 0;
    virtual void volatile_data_frag(const rtps::GuidPrefix& source, const rtps::DataFragSubmessage& frag,
                                    foundation::Duration now) = 0;
    virtual void volatile_heartbeat(const rtps::GuidPrefix& source, const rtps::HeartbeatSubmessage& heartbeat,
                                    foundation::Duration now) = 0;
    virtual void volatile_acknack(const rtps::Guid& reader, const rtps::SequenceNumberSet& reader_sn_state) = 0;
    virtual void volatile_nackfrag(const rtps::Guid& reader, const rtps::NackFragSubmessage& nack_frag) = 0;
    virtual void volatile_gap(const rtps::GuidPrefix& source, const rtps::GapSubmessage& gap) = 0;
};

}  // namespace kaldrin::dcps
