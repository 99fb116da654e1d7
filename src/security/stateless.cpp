/*
 * Builds and consumes the best-effort stateless generic message traffic. The writer keeps reader
 * proxies keyed by reader GUID, and each write encodes the message once, takes one sequence number
 * and makes a one-DATA datagram for each proxy of the participant the message names. The reader
 * keeps one matched writer per writer GUID, each with its own fragment assembler. A fragment goes
 * to the assembler of its writer, and a completed sample is decoded as a generic message. An
 * unfragmented DATA is decoded directly, with no proxy lookup.
 */
#include "security/stateless.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "rtps/wire/datagram.hpp"
#include "rtps/wire/message_builder.hpp"

namespace kaldrin::security {

// ---------------------------------------------------------------------------
// Writer

void StatelessMessageWriter::add_reader_proxy(rtps::ReaderProxy proxy) {
    // Matching is on the full reader GUID. A replaced proxy keeps its place in the vector, so the
    // order of the datagrams that write() returns does not change.
    auto it = std::find_if(proxies_.begin(), proxies_.end(), [&](const rtps::ReaderProxy& p) {
        return p.remote_reader_guid == proxy.remote_reader_guid;
    });
    if (it != proxies_.end()) {
        *it = std::move(proxy);
    } else {
        proxies_.push_back(std::move(proxy));
    }
}

rtps::OutboundResult StatelessMessageWriter::write(const ParticipantGenericMessage& message) {
    const rtps::Guid& destination = message.destination_participant_guid;
    // Any other destination is matched on the GUID prefix alone, so every proxy of that
    // participant is addressed, whatever its entity id.
    const bool to_everyone = destination == rtps::GUID_UNKNOWN;
    auto addressed = [&](const rtps::ReaderProxy& p) {
        return to_everyone || p.remote_reader_guid.prefix == destination.prefix;
    };
    // This early return comes before encoding and before a sequence number is taken, so a message
    // with no addressed reader leaves next_sequence_number_ unchanged.
    if (std::none_of(proxies_.begin(), proxies_.end(), addressed)) return std::vector<rtps::OutboundDatagram>{};

    // The payload is encoded once and shared by every datagram built below.
    const rtps::SharedOctets payload = rtps::make_shared_octets(encode_generic_message(message));
    // The check comes before the increment, so the maximum value itself is never sent. When
    // next_sequence_number_ equals the maximum, every later write fails.
    if (next_sequence_number_ == std::numeric_limits<rtps::SequenceNumber>::max()) {
        return std::unexpected(rtps::WireCodecError::invalid("stateless writer sequence overflow"));
    }
    const rtps::SequenceNumber sn = next_sequence_number_++;

    std::vector<rtps::OutboundDatagram> out;
    for (const rtps::ReaderProxy& proxy : proxies_) {
        if (!addressed(proxy)) continue;
        rtps::DataSubmessage data;
        data.reader_id = proxy.remote_reader_guid.entity_id;
        data.writer_id = STATELESS_WRITER_ID;
        data.writer_sn = sn;
        data.serialized_payload = payload;
        auto bytes = rtps::encode_data_datagram(prefix_, rtps::PROTOCOLVERSION_2_5, vendor_id_,
                                                std::span<const rtps::DataSubmessage>(&data, 1));
        // An encoder error drops the datagrams already built, and the sequence number taken above
        // stays used.
        if (!bytes) return std::unexpected(bytes.error());
        out.push_back(rtps::OutboundDatagram{std::move(*bytes), rtps::make_targets(proxy.unicast_locators)});
    }
    return out;
}

// ---------------------------------------------------------------------------
// Reader

void StatelessMessageReader::add_writer_proxy(rtps::WriterProxy proxy) {
    // A replaced writer proxy keeps its MatchedWriter entry, assembler included, so fragments
    // already received for it still count toward their samples.
    auto it = std::find_if(writers_.begin(), writers_.end(), [&](const MatchedWriter& w) {
        return w.proxy.remote_writer_guid == proxy.remote_writer_guid;
    });
    if (it != writers_.end()) {
        it->proxy = std::move(proxy);
    } else {
        // A new writer gets a fresh assembler bounded by the reader's caps_.
        writers_.push_back(MatchedWriter{std::move(proxy), rtps::FragmentAssembler(caps_)});
    }
}

// The returned pointer points into writers_, so it is valid only until add_writer_proxy appends
// and the vector reallocates.
const rtps::FragmentAssembler* StatelessMessageReader::assembler_of(const rtps::Guid& writer) const noexcept {
    for (const MatchedWriter& w : writers_) {
        if (w.proxy.remote_writer_guid == writer) return &w.assembler;
    }
    return nullptr;
}

StatelessMessageReader::Messages StatelessMessageReader::handle_data_frag(const rtps::GuidPrefix& source_prefix,
                                                                          const rtps::DataFragSubmessage& fragment) {
    // The writer is identified by the message's source prefix together with the fragment's writer
    // id. A fragment is therefore only reassembled with others from that same writer.
    const rtps::Guid writer{source_prefix, fragment.writer_id};
    auto it = std::find_if(writers_.begin(), writers_.end(),
                           [&](const MatchedWriter& w) { return w.proxy.remote_writer_guid == writer; });
    if (it == writers_.end()) {
        // The counter saturates at the uint64 maximum instead of wrapping to zero.
        if (unmatched_fragments_ != std::numeric_limits<std::uint64_t>::max()) ++unmatched_fragments_;
        return std::vector<ParticipantGenericMessage>{};
    }
    auto completed = it->assembler.insert(fragment);
    // An empty result means the sample still lacks fragments. Only a completed sample is decoded.
    if (!completed) return std::vector<ParticipantGenericMessage>{};
    auto message = decode_generic_message(completed->second);
    // By this point the assembler has already handed over the sample, so a decode failure loses
    // it.
    if (!message) return std::unexpected(std::move(message.error()));
    std::vector<ParticipantGenericMessage> out;
    out.push_back(std::move(*message));
    return out;
}

std::expected<ParticipantGenericMessage, SecurityError> StatelessMessageReader::handle_data(
    const rtps::DataSubmessage& data) {
    return decode_generic_message(rtps::octets_of(data.serialized_payload));
}

}  // namespace kaldrin::security
