/*
 * Parses an RTPS datagram into its header fields and a list of decoded submessages, and builds
 * datagrams made only of DATA submessages. decode_into checks the magic and copies the version,
 * vendor id and GUID prefix. It then walks the submessages, dispatching each by id to a body
 * decoder and appending the result. Unknown ids are kept as UnknownSubmessage entries, and each
 * INFO_DST is recorded in destinations. decode_datagram fills a fresh ParsedDatagram without a
 * pool, while DatagramDecoder reuses parsed_ and pool_, so the contents behind its returned
 * pointer are replaced by the next decode.
 */
#include "rtps/wire/datagram.hpp"

#include <algorithm>

namespace kaldrin::rtps {

namespace {

WireCodecError eof(std::size_t needed, std::size_t offset) noexcept {
    return WireCodecError::unexpected_eof(needed, offset);
}

// Version 2.5 or later carries a header extension.
bool has_header_extension(ProtocolVersion v) noexcept { return v.major > 2 || (v.major == 2 && v.minor >= 5); }

WireResult<InfoTimestamp> decode_info_ts(std::span<const std::uint8_t> body, std::uint8_t flags) {
    // With the invalidate flag set, no time is read and the body may be empty.
    if (flags & submessage_flag::INFO_TS_I) return InfoTimestamp{WIRE_TIME_ZERO, true};
    // Eight octets hold the time. This check lets the reader's result below be dereferenced
    // without testing it.
    if (body.size() < 8) return std::unexpected(eof(8, 0));
    WireReader r(body, (flags & submessage_flag::E) != 0);
    return InfoTimestamp{*r.wire_time(), false};
}

WireResult<InfoSource> decode_info_src(std::span<const std::uint8_t> body, std::uint8_t flags) {
    // The 20 octets are a u32, a 2-octet version, a 2-octet vendor id and a 12-octet prefix.
    if (body.size() < 20) return std::unexpected(eof(20, 0));
    WireReader r(body, (flags & submessage_flag::E) != 0);
    InfoSource s;
    s.unused = *r.u32();
    s.protocol_version = *r.protocol_version();
    s.vendor_id = *r.vendor_id();
    s.guid_prefix = *r.guid_prefix();
    return s;
}

// Decodes into `out` (its submessages cleared first).
WireResult<void> decode_into(std::span<const std::uint8_t> datagram, ParsedDatagram& out, OctetsPool* pool) {
    // Both lists are cleared, keeping their capacity, so a reused ParsedDatagram carries nothing
    // over from the previous datagram.
    out.submessages.clear();
    out.destinations.clear();
    if (datagram.size() < RTPS_HEADER_SIZE) return std::unexpected(eof(RTPS_HEADER_SIZE, 0));
    if (datagram[0] != RTPS_MAGIC[0] || datagram[1] != RTPS_MAGIC[1] || datagram[2] != RTPS_MAGIC[2] ||
        datagram[3] != RTPS_MAGIC[3]) {
        return std::unexpected(WireCodecError::bad_magic({datagram[0], datagram[1], datagram[2], datagram[3]}));
    }
    out.protocol_version = ProtocolVersion{datagram[4], datagram[5]};
    out.vendor_id = VendorId{{datagram[6], datagram[7]}};
    for (std::size_t i = 0; i < 12; ++i) out.guid_prefix.bytes[i] = datagram[8 + i];
    if (out.submessages.capacity() < 4) out.submessages.reserve(4);
    // This is decided once from the header version. A HEADER_EXTENSION id in an older datagram is
    // handled as unknown.
    const bool he_allowed = has_header_extension(out.protocol_version);

    std::size_t pos = RTPS_HEADER_SIZE;
    const std::size_t size = datagram.size();
    while (pos < size) {
        if (size - pos < SUBMESSAGE_HEADER_SIZE) return std::unexpected(eof(SUBMESSAGE_HEADER_SIZE, pos));
        const std::uint8_t id = datagram[pos];
        const std::uint8_t flags = datagram[pos + 1];
        const bool le = (flags & submessage_flag::E) != 0;
        // The submessage's own E flag sets the byte order of its length. Octets 0x10 0x00 read as
        // 16 with E set and as 4096 without it.
        const std::uint16_t length = le ? static_cast<std::uint16_t>(datagram[pos + 2] | (datagram[pos + 3] << 8))
                                        : static_cast<std::uint16_t>((datagram[pos + 2] << 8) | datagram[pos + 3]);
        const std::size_t body_at = pos + SUBMESSAGE_HEADER_SIZE;
        std::size_t body_end;
        if (length != 0) {
            body_end = body_at + length;
            // The error reports how many octets are missing, at the body's start offset.
            if (body_end > size) return std::unexpected(eof(body_end - size, body_at));
        } else if (id == submessage_id::PAD || id == submessage_id::INFO_TS) {
            // For these two, a zero length is an empty body: the next header
            // follows at once.
            body_end = body_at;
        } else {
            // A zero length on any other submessage means its body runs to the end of the
            // datagram, so it is the last one.
            body_end = size;
        }
        const auto body = datagram.subspan(body_at, body_end - body_at);

        // Each decoded submessage goes straight into the list.
        auto put = [&out](auto&& decoded) -> WireResult<void> {
            // On error nothing is appended; on success the value is stored as the variant
            // alternative of its own type.
            if (!decoded) return std::unexpected(decoded.error());
            using T = std::remove_cvref_t<decltype(*decoded)>;
            out.submessages.emplace_back(std::in_place_type<T>, std::move(*decoded));
            return {};
        };
        WireResult<void> added;
        bool known = true;
        switch (id) {
            case submessage_id::INFO_TS: added = put(decode_info_ts(body, flags)); break;
            case submessage_id::INFO_SRC: added = put(decode_info_src(body, flags)); break;
            case submessage_id::HEADER_EXTENSION:
                if (!he_allowed) {
                    known = false;
                    break;
                }
                // Any earlier submessage, known or unknown, makes the extension invalid, since
                // unknown ones are also appended.
                if (!out.submessages.empty()) {
                    return std::unexpected(
                        WireCodecError::invalid("HeaderExtension must appear directly after the RTPS header"));
                }
                added = put(HeaderExtension::decode_body(body, flags));
                if (added) {
                    const auto& he = std::get<HeaderExtension>(out.submessages.back());
                    // The must-understand check runs after appending. If it fails, decoding stops
                    // even though the entry is already in the list.
                    if (he.parameters) added = ParameterList::validate_must_understand_in_data_pipeline(*he.parameters);
                }
                break;
            case submessage_id::DATA:
                added = put(DataSubmessage::read_body_with_flags(body, flags, pool));
                if (added) {
                    const auto& d = std::get<DataSubmessage>(out.submessages.back());
                    if (d.inline_qos) added = ParameterList::validate_must_understand_in_data_pipeline(*d.inline_qos);
                }
                break;
            case submessage_id::ACKNACK: added = put(AckNackSubmessage::read_body(body, flags)); break;
            case submessage_id::HEARTBEAT: added = put(HeartbeatSubmessage::read_body(body, flags)); break;
            case submessage_id::GAP: added = put(GapSubmessage::read_body(body, flags)); break;
            case submessage_id::INFO_REPLY: added = put(InfoReplySubmessage::read_body(body, flags)); break;
            case submessage_id::NACK_FRAG: added = put(NackFragSubmessage::read_body(body, flags)); break;
            case submessage_id::HEARTBEAT_FRAG: added = put(HeartbeatFragSubmessage::read_body(body, flags)); break;
            case submessage_id::DATA_FRAG: added = put(DataFragSubmessage::read_body(body, flags, pool)); break;
            default: known = false; break;
        }
        if (!known) {
            if (flags & submessage_flag::MUST_UNDERSTAND) {
                return std::unexpected(WireCodecError::invalid("Unknown submessage id with must-understand flag"));
            }
            // INFO_DST has no decoded form, but the receiver keeps the
            // participant it names. A body too short to name one is ignored.
            if (id == submessage_id::INFO_DST && body.size() >= 12) {
                // The index is the one the UnknownSubmessage entry is about to take, which marks
                // where the destination applies.
                InfoDestination dst{out.submessages.size(), {}};
                std::copy_n(body.begin(), 12, dst.guid_prefix.bytes.begin());
                out.destinations.push_back(dst);
            }
            out.submessages.emplace_back(UnknownSubmessage{id, flags});
        }
        // For unknown ids, added still holds its default success value.
        if (!added) return std::unexpected(added.error());
        // Jumping to body_end skips any body octets the decoder did not read.
        pos = body_end;
    }
    return {};
}

}  // namespace

WireResult<ParsedDatagram> decode_datagram(std::span<const std::uint8_t> datagram) {
    ParsedDatagram out;
    if (auto ok = decode_into(datagram, out, nullptr); !ok) return std::unexpected(ok.error());
    return out;
}

WireResult<const ParsedDatagram*> DatagramDecoder::decode(std::span<const std::uint8_t> datagram) {
    if (auto ok = decode_into(datagram, parsed_, &pool_); !ok) {
        // On failure the partly filled submessage list is dropped.
        parsed_.submessages.clear();
        return std::unexpected(ok.error());
    }
    return &parsed_;
}

WireResult<std::vector<std::uint8_t>> encode_data_datagram(const GuidPrefix& guid_prefix,
                                                           ProtocolVersion protocol_version, VendorId vendor_id,
                                                           std::span<const DataSubmessage> data) {
    // The first pass sizes the output and rejects any body too large for the 16-bit length before
    // anything is written.
    std::size_t total = RTPS_HEADER_SIZE;
    for (const auto& d : data) {
        const std::size_t body = d.body_size();
        if (body > MAX_SUBMESSAGE_BODY) {
            return std::unexpected(WireCodecError::invalid("DATA submessage body exceeds u16::MAX"));
        }
        total += SUBMESSAGE_HEADER_SIZE + body;
    }
    std::vector<std::uint8_t> out;
    out.reserve(total);
    const auto header = rtps_header(protocol_version, vendor_id, guid_prefix);
    out.assign(header.begin(), header.end());
    for (const auto& d : data) {
        const std::size_t at = out.size();
        // The two length octets are placeholders, filled in once the body size is known.
        out.insert(out.end(), {submessage_id::DATA, d.flags(true), 0, 0});
        d.append_head(out, true);
        const auto payload = octets_of(d.serialized_payload);
        out.insert(out.end(), payload.begin(), payload.end());
        const std::size_t body = out.size() - at - SUBMESSAGE_HEADER_SIZE;
        // The length is written low octet first. The first pass's bound keeps it within 16 bits,
        // provided body_size() matches the octets appended here.
        out[at + 2] = static_cast<std::uint8_t>(body);
        out[at + 3] = static_cast<std::uint8_t>(body >> 8);
    }
    return out;
}

}  // namespace kaldrin::rtps
