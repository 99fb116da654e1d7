/*
 * Builds the answer to a HEARTBEAT from a peer's TypeLookup request or reply writer: a final
 * ACKNACK from our matching reader that acknowledges every announced sample, packed into one
 * datagram behind an INFO_DST naming the sender.
 */
#include "discovery/type_lookup_readers.hpp"

#include <limits>
#include <utility>

namespace kaldrin::discovery {

std::optional<rtps::OutboundDatagram> acknowledge_type_lookup_heartbeat(const rtps::GuidPrefix& own,
                                                                        const rtps::GuidPrefix& from,
                                                                        const rtps::HeartbeatSubmessage& heartbeat,
                                                                        std::vector<rtps::Locator> targets,
                                                                        std::uint32_t count) {
    rtps::EntityId reader;
    // The writer id picks the reader that answers; HEARTBEATs of any other writer get no answer
    // here.
    if (heartbeat.writer_id == rtps::ENTITYID_TL_SVC_REQ_WRITER) {
        reader = rtps::ENTITYID_TL_SVC_REQ_READER;
    } else if (heartbeat.writer_id == rtps::ENTITYID_TL_SVC_REPLY_WRITER) {
        reader = rtps::ENTITYID_TL_SVC_REPLY_READER;
    } else {
        return std::nullopt;
    }
    // A HEARTBEAT that names no particular reader (unknown) is answered by the matching reader
    // too.
    if (heartbeat.reader_id != reader && heartbeat.reader_id != rtps::ENTITYID_UNKNOWN) return std::nullopt;
    if (heartbeat.final_flag || heartbeat.liveliness_flag || targets.empty()) return std::nullopt;

    rtps::AckNackSubmessage ack;
    ack.reader_id = reader;
    ack.writer_id = heartbeat.writer_id;
    // Everything up to the last number announced (a bogus negative one
    // acknowledges nothing).
    const rtps::SequenceNumber last = std::max<rtps::SequenceNumber>(heartbeat.last_sn, 0);
    // The base is one past the last number, with an empty bitmap: last_sn 7 gives base 8,
    // acknowledging 1 to 7 and asking for nothing; at the maximum the base stays put so it cannot
    // overflow.
    const rtps::SequenceNumber base = last == std::numeric_limits<rtps::SequenceNumber>::max() ? last : last + 1;
    ack.reader_sn_state = rtps::SequenceNumberSet{base, 0, {}};
    ack.final_flag = true;
    ack.count = count;
    const auto body = ack.write_body(true);
    // Header, INFO_DST and the ACKNACK: far below any datagram size.
    rtps::MessageBuilder b(256, rtps::VENDORID_KALDRIN, own, rtps::make_targets(std::move(targets)));
    b.address_to(from);
    if (b.try_add_submessage(rtps::submessage_id::ACKNACK, body.flags, body.body) != rtps::TryAddOutcome::added()) {
        return std::nullopt;
    }
    return b.finish();
}

}  // namespace kaldrin::discovery
