/*
 * Decodes the body of a header extension submessage. The E flag picks the byte order of one
 * WireReader that reads, in a fixed order, each optional field whose flag is set, then the
 * checksum chosen by two flag bits, then either a parameter list (flag P) or nothing. Any failed
 * read returns the reader's error at once, so no partly filled HeaderExtension is handed out.
 */
#include "rtps/wire/header_extension.hpp"

namespace kaldrin::rtps {

WireResult<HeaderExtension> HeaderExtension::decode_body(std::span<const std::uint8_t> body, std::uint8_t flags) {
    namespace f = header_extension_flag;
    // The size limit is checked before any field is read, so an oversized body fails even when its
    // flags would read only a few octets.
    if (body.size() > MAX_HE_LENGTH) return std::unexpected(WireCodecError::invalid("HE body exceeds MAX_HE_LENGTH"));
    const bool le = (flags & f::E) != 0;
    WireReader r(body, le);
    HeaderExtension he;
    he.little_endian = le;
    if (flags & f::L) {
        auto v = r.u32();
        if (!v) return std::unexpected(v.error());
        he.message_length = *v;
    }
    if (flags & f::T) {
        auto v = r.wire_time();
        if (!v) return std::unexpected(v.error());
        he.timestamp = *v;
    }
    if (flags & f::U) {
        auto v = r.array<4>();
        if (!v) return std::unexpected(v.error());
        he.u_extension4 = *v;
    }
    if (flags & f::W) {
        auto v = r.array<8>();
        if (!v) return std::unexpected(v.error());
        he.w_extension8 = *v;
    }
    // The checksum kind is bits 5 and 6: flags 0x41 give (0x41 >> 5) & 3 = 2, so eight octets are
    // read as Crc64; kind 0 reads nothing.
    switch ((flags >> 5) & 3) {
        case 1: {
            auto v = r.u32();
            if (!v) return std::unexpected(v.error());
            he.checksum.kind = HeChecksum::Kind::Crc32;
            he.checksum.crc32 = *v;
            break;
        }
        case 2: {
            auto v = r.u64();
            if (!v) return std::unexpected(v.error());
            he.checksum.kind = HeChecksum::Kind::Crc64;
            he.checksum.crc64 = *v;
            break;
        }
        case 3: {
            auto v = r.array<16>();
            if (!v) return std::unexpected(v.error());
            he.checksum.kind = HeChecksum::Kind::Md5;
            he.checksum.md5 = *v;
            break;
        }
        default: break;
    }
    // With P the whole remainder goes to the parameter list; without P an octet left over after
    // the last flagged field is refused rather than ignored.
    if (flags & f::P) {
        auto params = ParameterList::from_bytes(r.rest(), le);
        if (!params) return std::unexpected(params.error());
        he.parameters = std::move(*params);
    } else if (r.remaining() != 0) {
        return std::unexpected(WireCodecError::invalid("HE trailing bytes without P-flag"));
    }
    return he;
}

}  // namespace kaldrin::rtps
