#pragma once
// The participant volatile-secure message reader ({ff,02,02,c4}): a reliable
// reader whose delivered samples are generic messages.
//
//   VolatileSecureMessageReader r(ReliableReaderConfig{.guid = {local_prefix, VOLATILE_SECURE_READER_ID}});
//   r.engine().add_writer_proxy(proxy);
//   auto got = r.handle_data(source_prefix, data);   // messages now deliverable, in order
//
// Each delivered sample is decoded as a generic message sample. The first
// sample that does not decode ends the call with the decoder's error; the
// messages decoded before it in that call and the samples after it are lost
// (the reliable reader has delivered them already).
#include <expected>
#include <utility>
#include <vector>

#include "foundation/time.hpp"
#include "rtps/engine/reliable_reader.hpp"
#include "rtps/wire/submessages.hpp"
#include "rtps/wire/wire_types.hpp"
#include "security/generic_message.hpp"
#include "security/security_error.hpp"

namespace kaldrin::security {

inline constexpr rtps::EntityId VOLATILE_SECURE_WRITER_ID =
    rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER;
inline constexpr rtps::EntityId VOLATILE_SECURE_READER_ID =
    rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER;

class VolatileSecureMessageReader {
public:
    using Messages = std::expected<std::vector<ParticipantGenericMessage>, SecurityError>;

    // Fatal when the config's assembler allows no pending sample.
    explicit VolatileSecureMessageReader(rtps::ReliableReaderConfig config) : engine_(std::move(config)) {}

    Messages handle_data(const rtps::GuidPrefix& source_prefix, const rtps::DataSubmessage& data);
    Messages handle_data_frag(const rtps::GuidPrefix& source_prefix, const rtps::DataFragSubmessage& fragment,
                              foundation::Duration now);
    Messages handle_gap(const rtps::GuidPrefix& source_prefix, const rtps::GapSubmessage& gap);
    // A HEARTBEAT may declare missing numbers gone and so release stored
    // messages; they are decoded like any other.
    Messages handle_heartbeat(const rtps::GuidPrefix& source_prefix, const rtps::HeartbeatSubmessage& heartbeat,
                              foundation::Duration now);

    // The reliable reader itself: writer proxies, HEARTBEATs, tick_outbound.
    rtps::ReliableReader& engine() noexcept { return engine_; }
    const rtps::ReliableReader& engine() const noexcept { return engine_; }

private:
    static Messages decode_all(const std::vector<rtps::DeliveredSample>& samples);

    rtps::ReliableReader engine_;
};

}  // namespace kaldrin::security
