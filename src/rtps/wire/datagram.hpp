#pragma once
// RTPS message codec: decode_datagram turns one received datagram into its
// header and decoded submessages; encode_data_datagram writes one complete
// message of DATA submessages (SPDP, liveliness, TypeLookup replies, the
// stateless security writer). MessageBuilder (message_builder.hpp) fills
// messages up to an MTU.
//
// API summary
//   decode_datagram(octets) -> WireResult<ParsedDatagram>   (first fault only)
//   DatagramDecoder: the same for a receive loop, reusing its buffers
//   ParsedDatagram{guid_prefix, protocol_version, vendor_id, submessages, destinations}
//   parsed.for_each_addressed(local_prefix, f)   // f(submessage) for those meant for us
//   ParsedSubmessage = std::variant<DataSubmessage, DataFragSubmessage,
//     HeartbeatSubmessage, HeartbeatFragSubmessage, AckNackSubmessage,
//     NackFragSubmessage, GapSubmessage, InfoReplySubmessage, HeaderExtension,
//     InfoSource, InfoTimestamp, UnknownSubmessage>
//   encode_data_datagram(prefix, version, vendor_id, data) -> WireResult<octets>
//
// Framing rules worth knowing: each submessage is read in the byte order of
// its own E flag; octetsToNextHeader 0 means "to the end of the message",
// except for PAD and INFO_TS, where it means an empty body; an unknown id is
// kept as UnknownSubmessage (INFO_DST among them) unless flag bit 0x80 is set.
// The prefix an INFO_DST names is kept beside the submessages (destinations):
// the submessages after it, up to the next INFO_DST, are meant for that
// participant only.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "rtps/wire/header_extension.hpp"
#include "rtps/wire/message_builder.hpp"
#include "rtps/wire/submessages.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps {

// INFO_SRC (0x0C).
struct InfoSource {
    std::uint32_t unused = 0;  // first word of the body, as read
    ProtocolVersion protocol_version;
    VendorId vendor_id;
    GuidPrefix guid_prefix;
    friend bool operator==(const InfoSource&, const InfoSource&) = default;
};

// INFO_TS (0x09). With `invalidate` the timestamp is zero and carries nothing.
struct InfoTimestamp {
    WireTime timestamp;
    bool invalidate = false;
    friend bool operator==(const InfoTimestamp&, const InfoTimestamp&) = default;
};

// A submessage without decoder (INFO_DST, PAD, vendor ids, ...); the body is
// not kept.
struct UnknownSubmessage {
    std::uint8_t id = 0;
    std::uint8_t flags = 0;
    friend bool operator==(const UnknownSubmessage&, const UnknownSubmessage&) = default;
};

using ParsedSubmessage = std::variant<DataSubmessage, DataFragSubmessage, HeartbeatSubmessage, HeartbeatFragSubmessage,
                                      AckNackSubmessage, NackFragSubmessage, GapSubmessage, InfoReplySubmessage,
                                      HeaderExtension, InfoSource, InfoTimestamp, UnknownSubmessage>;

// An INFO_DST of a message: the submessages from index `from` on (up to the
// next destination) are meant for the participant `guid_prefix` (all
// participants when it is unknown, zero).
struct InfoDestination {
    std::size_t from = 0;
    GuidPrefix guid_prefix;
    friend bool operator==(const InfoDestination&, const InfoDestination&) = default;
};

struct ParsedDatagram {
    GuidPrefix guid_prefix;
    ProtocolVersion protocol_version;
    VendorId vendor_id;
    std::vector<ParsedSubmessage> submessages;
    // The INFO_DSTs of the message, in order (empty without any).
    std::vector<InfoDestination> destinations;

    // Calls f(submessage) for every submessage meant for the participant
    // `local`: those before any INFO_DST and those after an INFO_DST naming
    // `local` or no one (zero). Submessages after an INFO_DST naming another
    // participant are skipped up to the next INFO_DST: they reached us only
    // because we share its locators (a participant that took over its ports).
    template <class F>
    void for_each_addressed(const GuidPrefix& local, F&& f) const {
        std::size_t next_destination = 0;
        bool addressed = true;
        for (std::size_t i = 0; i < submessages.size(); ++i) {
            while (next_destination < destinations.size() && destinations[next_destination].from <= i) {
                const GuidPrefix& to = destinations[next_destination].guid_prefix;
                addressed = to == local || to == GUIDPREFIX_UNKNOWN;
                ++next_destination;
            }
            if (addressed) f(submessages[i]);
        }
    }
};

// The header values of a message to write.
struct MessageHeader {
    GuidPrefix guid_prefix;
    ProtocolVersion protocol_version = PROTOCOLVERSION_2_5;
    VendorId vendor_id = VENDORID_KALDRIN;
};

// Decodes one datagram. Errors: UnexpectedEof (needed 20, offset 0) for a
// short datagram, BadMagic, UnexpectedEof for a truncated submessage header or
// body (offsets from the start of the message), the errors of the body codecs
// (offsets from the start of the body) and of the must-understand check.
// Nothing decoded is returned on failure.
WireResult<ParsedDatagram> decode_datagram(std::span<const std::uint8_t> datagram);

// decode_datagram for a receive loop: decodes into one ParsedDatagram kept
// for its capacity and copies payloads into buffers of its own pool, so a
// steady stream of datagrams decodes without allocating.
//
//   DatagramDecoder decoder;
//   auto parsed = decoder.decode(bytes);   // WireResult<const ParsedDatagram*>
//
// The decoded datagram stays valid until the next decode; the payloads it
// hands out are shared and outlive it.
class DatagramDecoder {
public:
    explicit DatagramDecoder(std::size_t pooled_buffers = 16) : pool_(pooled_buffers) {}
    WireResult<const ParsedDatagram*> decode(std::span<const std::uint8_t> datagram);

private:
    ParsedDatagram parsed_;
    OctetsPool pool_;
};

// One message of DATA submessages, little-endian, never split. Fails with
// Invalid "DATA submessage body exceeds u16::MAX" when a body exceeds 65535.
WireResult<std::vector<std::uint8_t>> encode_data_datagram(const GuidPrefix& guid_prefix,
                                                           ProtocolVersion protocol_version, VendorId vendor_id,
                                                           std::span<const DataSubmessage> data);
inline WireResult<std::vector<std::uint8_t>> encode_data_datagram(const MessageHeader& header,
                                                                  std::span<const DataSubmessage> data) {
    return encode_data_datagram(header.guid_prefix, header.protocol_version, header.vendor_id, data);
}

}  // namespace kaldrin::rtps
