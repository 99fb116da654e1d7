#pragma once
// The participant stateless message endpoints ({00,02,01,c3} writer,
// {00,02,01,c4} reader): best effort, no history, the road of the first
// authentication handshake messages between two participants.
//
//   StatelessMessageWriter w(local_prefix, VENDORID_KALDRIN);
//   w.add_reader_proxy(ReaderProxy{.unicast_locators = {loc}, .remote_reader_guid = {peer, STATELESS_READER}});
//   auto datagrams = w.write(message);   // to the participant the message names
//
//   StatelessMessageReader r;
//   r.add_writer_proxy(WriterProxy{.unicast_locators = {loc}, .remote_writer_guid = {peer, STATELESS_WRITER}});
//   auto got = r.handle_data_frag(source_prefix, frag);   // none, or the message a fragment completed
//
// Addressing: a message whose destination_participant_guid is set goes only
// to the matched reader of that participant; handshake tokens are meant for
// one peer and never leave for the others. Only a message with the unknown
// (zero) destination goes to every matched reader.
//
// Reassembly: each matched writer has its own fragment assembler, so a
// sample is rebuilt only from fragments of the writer that sent it; a
// fragment from a writer that is not matched is refused and counted.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "rtps/engine/fragment_assembler.hpp"
#include "rtps/engine/reader_proxy.hpp"
#include "rtps/engine/reliable_writer.hpp"
#include "rtps/engine/writer_proxy.hpp"
#include "rtps/wire/submessages.hpp"
#include "rtps/wire/wire_types.hpp"
#include "security/generic_message.hpp"
#include "security/security_error.hpp"

namespace kaldrin::security {

inline constexpr rtps::EntityId STATELESS_WRITER_ID = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER;
inline constexpr rtps::EntityId STATELESS_READER_ID = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_READER;

class StatelessMessageWriter {
public:
    StatelessMessageWriter(const rtps::GuidPrefix& local_prefix, rtps::VendorId vendor_id,
                           rtps::SequenceNumber first_sequence_number = 1) noexcept
        : prefix_(local_prefix), vendor_id_(vendor_id), next_sequence_number_(first_sequence_number) {}

    // Replaces the proxy with the same reader GUID, else appends it.
    void add_reader_proxy(rtps::ReaderProxy proxy);

    // One datagram per addressed reader (see Addressing above), in proxy
    // order, each a message with one DATA (reader id = the proxy's, writer id
    // {00,02,01,c3}, no inline QoS, the generic message sample) sent to the
    // proxy's unicast locators; all carry the same sequence number. With no
    // addressed reader the result is empty and no number is used. Fails with
    // Invalid "stateless writer sequence overflow" when the numbers are
    // exhausted, or with the encoder's error; nothing is returned then.
    rtps::OutboundResult write(const ParticipantGenericMessage& message);

    const std::vector<rtps::ReaderProxy>& reader_proxies() const noexcept { return proxies_; }
    rtps::SequenceNumber next_sequence_number() const noexcept { return next_sequence_number_; }
    const rtps::GuidPrefix& guid_prefix() const noexcept { return prefix_; }
    rtps::VendorId vendor_id() const noexcept { return vendor_id_; }

private:
    std::vector<rtps::ReaderProxy> proxies_;
    rtps::GuidPrefix prefix_;
    rtps::VendorId vendor_id_;
    rtps::SequenceNumber next_sequence_number_;
};

// The largest sample a stateless reader reassembles: the largest generic
// message the decoder accepts (header and a 262144-byte body).
inline constexpr rtps::AssemblerCaps STATELESS_ASSEMBLER_CAPS{4, 4 + generic_message::MAX_BODY_BYTES, 0xFFFF};

class StatelessMessageReader {
public:
    struct MatchedWriter {
        rtps::WriterProxy proxy;
        rtps::FragmentAssembler assembler;
    };
    using Messages = std::expected<std::vector<ParticipantGenericMessage>, SecurityError>;

    explicit StatelessMessageReader(rtps::AssemblerCaps caps = STATELESS_ASSEMBLER_CAPS) noexcept : caps_(caps) {}

    // Replaces the proxy with the same writer GUID (its partly received
    // samples stay), else appends it with an empty assembler.
    void add_writer_proxy(rtps::WriterProxy proxy);

    // A fragment of the writer {source_prefix, fragment.writer_id}. While its
    // sample is incomplete the result is empty; the completed sample is
    // decoded as a generic message sample (one message or the decoder's
    // error). A fragment of an unmatched writer changes nothing.
    Messages handle_data_frag(const rtps::GuidPrefix& source_prefix, const rtps::DataFragSubmessage& fragment);
    // An unfragmented sample, decoded as a generic message sample.
    static std::expected<ParticipantGenericMessage, SecurityError> handle_data(const rtps::DataSubmessage& data);

    const std::vector<MatchedWriter>& writers() const noexcept { return writers_; }
    // The assembler of one matched writer, or null.
    const rtps::FragmentAssembler* assembler_of(const rtps::Guid& writer) const noexcept;
    // Fragments of writers that are not matched (saturating).
    std::uint64_t unmatched_fragments() const noexcept { return unmatched_fragments_; }

private:
    std::vector<MatchedWriter> writers_;
    rtps::AssemblerCaps caps_;
    std::uint64_t unmatched_fragments_ = 0;
};

}  // namespace kaldrin::security
