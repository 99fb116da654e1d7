/*
 * Turns what the reliable reader delivers into generic messages. Each handler passes its
 * submessage to the engine and hands the returned samples to decode_all, which decodes them in
 * delivery order and stops at the first failure.
 */
#include "security/volatile_secure.hpp"

#include <utility>

namespace kaldrin::security {

VolatileSecureMessageReader::Messages VolatileSecureMessageReader::decode_all(
    const std::vector<rtps::DeliveredSample>& samples) {
    // The output is reserved for one message per sample, since each sample yields exactly one
    // message or ends the call.
    std::vector<ParticipantGenericMessage> out;
    out.reserve(samples.size());
    for (const rtps::DeliveredSample& sample : samples) {
        auto message = decode_generic_message(rtps::octets_of(sample.payload));
        // On failure the messages decoded so far in this call are dropped along with the rest, and
        // the engine does not deliver those samples again.
        if (!message) return std::unexpected(std::move(message.error()));
        out.push_back(std::move(*message));
    }
    return out;
}

VolatileSecureMessageReader::Messages VolatileSecureMessageReader::handle_data(const rtps::GuidPrefix& source_prefix,
                                                                               const rtps::DataSubmessage& data) {
    return decode_all(engine_.handle_data(source_prefix, data));
}

VolatileSecureMessageReader::Messages VolatileSecureMessageReader::handle_data_frag(
    const rtps::GuidPrefix& source_prefix, const rtps::DataFragSubmessage& fragment, foundation::Duration now) {
    // now is passed to the engine, which uses it in its fragment handling.
    return decode_all(engine_.handle_data_frag(source_prefix, fragment, now));
}

VolatileSecureMessageReader::Messages VolatileSecureMessageReader::handle_gap(const rtps::GuidPrefix& source_prefix,
                                                                              const rtps::GapSubmessage& gap) {
    // A GAP can release samples held back behind the missing numbers, so even this handler may
    // return messages.
    return decode_all(engine_.handle_gap(source_prefix, gap));
}

VolatileSecureMessageReader::Messages VolatileSecureMessageReader::handle_heartbeat(
    const rtps::GuidPrefix& source_prefix, const rtps::HeartbeatSubmessage& heartbeat, foundation::Duration now) {
    return decode_all(engine_.handle_heartbeat(source_prefix, heartbeat, now));
}

}  // namespace kaldrin::security
