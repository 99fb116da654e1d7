/*
 * Reads the bodies of the two TypeLookup requests, and reads and writes the bodies of their two
 * replies, on the caller's reader or writer, so alignment follows the caller's position. Each body
 * is a sequence handled by decode_seq or encode_seq; the dependency messages then carry a
 * continuation point of at most MAX_CONTINUATION_POINT bytes. The request decoders and the
 * dependency-reply decoder replace an element's own error with an Invalid error at offset 0 and a
 * fixed message. TypeIdentifierWithSize and ContinuationPoint pass their errors through unchanged.
 */
#include "types/type_lookup.hpp"

#include <algorithm>

#include "types/type_codec_detail.hpp"

namespace kaldrin::types {

using cdr::BufferReader;
using cdr::BufferWriter;
using cdr::CdrDecodeError;
using cdr::DecodeResult;
using cdr::EncodeResult;

namespace {

namespace min_wire = detail::min_wire;

// An identifier and its u32 size.
constexpr std::uint64_t WITH_SIZE_MIN_WIRE = min_wire::IDENTIFIER + 4;
// The envelope octet and the smallest object.
constexpr std::uint64_t REPLY_ELEMENT_MIN_WIRE = 1 + min_wire::TYPE_OBJECT;

}  // namespace

// Reads the identifier at starting depth 0, then the serialized size as u32. Both errors pass
// through unchanged, which is why list decoders that want their own message wrap this call.
DecodeResult<TypeIdentifierWithSize> TypeIdentifierWithSize::decode_from(BufferReader& r) {
    TypeIdentifierWithSize t;
    auto type_id = TypeIdentifier::decode_with_depth(r, 0);
    if (!type_id) return std::unexpected(std::move(type_id).error());
    t.type_id = std::move(*type_id);
    auto typeobject_serialized_size = r.read_u32();
    if (!typeobject_serialized_size) return std::unexpected(std::move(typeobject_serialized_size).error());
    t.typeobject_serialized_size = std::move(*typeobject_serialized_size);
    return t;
}

// A u32 length, then that many opaque bytes; a length of 0 gives an empty cookie, the last page.
DecodeResult<ContinuationPoint> ContinuationPoint::decode_from(BufferReader& r) {
    std::uint32_t len = 0;
    auto len_read = r.read_u32();
    if (!len_read) return std::unexpected(std::move(len_read).error());
    len = std::move(*len_read);
    // The length is checked before the body is read, so a length of 40 fails with UnknownKind{0}
    // without consuming the 40 bytes, even when they are present.
    if (len > MAX_CONTINUATION_POINT) return std::unexpected(CdrDecodeError::UnknownKind{0});
    auto bytes = r.read_bytes(len);
    if (!bytes) return std::unexpected(bytes.error());
    return ContinuationPoint{std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
}

DecodeResult<GetTypesRequest> GetTypesRequest::decode_from(BufferReader& r) {
    GetTypesRequest req;
    auto type_ids = decode_seq<TypeIdentifier>(r, [](BufferReader& br) -> DecodeResult<TypeIdentifier> {
        auto id = TypeIdentifier::decode_with_depth(br, 0);
        if (!id) {
            // Only whether the identifier ran out of input survives: a truncated identifier
            // becomes "eof" and any other failure "decode", with offset 0 rather than the reader's
            // position.
            const bool eof = id.error().kind() == CdrDecodeError::Kind::UnexpectedEof;
            return std::unexpected(CdrDecodeError::Invalid{0, eof ? LOOKUP_EOF : LOOKUP_DECODE});
        }
        return id;
    });
    if (!type_ids) return std::unexpected(std::move(type_ids).error());
    req.type_ids = std::move(*type_ids);
    return req;
}

// Reads the identifiers, then the continuation point the client sends back. Unlike
// GetTypesRequest, every identifier failure, a truncated one included, becomes Invalid{0,
// "type_id"}; the continuation point's errors, such as UnknownKind{0} for more than 32 bytes, pass
// through.
DecodeResult<GetTypeDependenciesRequest> GetTypeDependenciesRequest::decode_from(BufferReader& r) {
    GetTypeDependenciesRequest req;
    auto type_ids = decode_seq<TypeIdentifier>(r, [](BufferReader& br) -> DecodeResult<TypeIdentifier> {
        auto id = TypeIdentifier::decode_with_depth(br, 0);
        if (!id) return std::unexpected(CdrDecodeError::Invalid{0, LOOKUP_TYPE_ID});
        return id;
    });
    if (!type_ids) return std::unexpected(std::move(type_ids).error());
    req.type_ids = std::move(*type_ids);
    auto continuation_point = ContinuationPoint::decode_from(r);
    if (!continuation_point) return std::unexpected(std::move(continuation_point).error());
    req.continuation_point = std::move(*continuation_point);
    return req;
}

EncodeResult GetTypesReply::encode_into(BufferWriter& w) const {
    // Each element is the envelope octet and the object in the reply's own
    // writer, so the object's alignment follows its position in the reply.
    return encode_seq(w, types, [](BufferWriter& bw, const ReplyTypeObject& t) { return t.encode_into(bw); });
}

// Each element is read by TypeObject::decode_from, so its envelope octet picks minimal or
// complete; REPLY_ELEMENT_MIN_WIRE gives decode_seq the fewest bytes one element can take.
DecodeResult<GetTypesReply> GetTypesReply::decode_from(BufferReader& r) {
    GetTypesReply reply;
    auto types = decode_seq<ReplyTypeObject>(r, ReplyTypeObject::decode_from, REPLY_ELEMENT_MIN_WIRE);
    if (!types) return std::unexpected(std::move(types).error());
    reply.types = std::move(*types);
    return reply;
}

EncodeResult GetTypeDependenciesReply::encode_into(BufferWriter& w) const {
    // Each entry is the identifier, then its size as u32, the layout
    // TypeIdentifierWithSize::decode_from reads back.
    auto write_entry = [](BufferWriter& bw, const TypeIdentifierWithSize& t) -> EncodeResult {
        if (auto ok = t.type_id.encode_into(bw); !ok) return std::unexpected(std::move(ok).error());
        bw.write_u32(t.typeobject_serialized_size);
        return {};
    };
    if (auto ok = encode_seq(w, dependent_typeids, write_entry); !ok) return std::unexpected(std::move(ok).error());
    // A cookie longer than the format allows is cut, never refused.
    const std::size_t len = std::min(continuation_point.bytes.size(), MAX_CONTINUATION_POINT);
    // With a 40-byte cookie, len is 32: the length word says 32 and only the first 32 bytes
    // follow, so decoding the reply gives back a shorter cookie that decode_from accepts.
    w.write_u32(static_cast<std::uint32_t>(len));
    w.write_bytes(std::span<const std::uint8_t>(continuation_point.bytes.data(), len));
    return {};
}

DecodeResult<GetTypeDependenciesReply> GetTypeDependenciesReply::decode_from(BufferReader& r) {
    GetTypeDependenciesReply reply;
    // An entry failure of any kind, truncation included, is replaced by Invalid{0, "ti_size"};
    // each entry takes at least WITH_SIZE_MIN_WIRE bytes.
    auto dependent_typeids = decode_seq<TypeIdentifierWithSize>(
        r,
        [](BufferReader& br) -> DecodeResult<TypeIdentifierWithSize> {
            auto t = TypeIdentifierWithSize::decode_from(br);
            if (!t) return std::unexpected(CdrDecodeError::Invalid{0, LOOKUP_TI_SIZE});
            return t;
        },
        WITH_SIZE_MIN_WIRE);
    if (!dependent_typeids) return std::unexpected(std::move(dependent_typeids).error());
    reply.dependent_typeids = std::move(*dependent_typeids);
    auto continuation_point = ContinuationPoint::decode_from(r);
    if (!continuation_point) return std::unexpected(std::move(continuation_point).error());
    reply.continuation_point = std::move(*continuation_point);
    return reply;
}

}  // namespace kaldrin::types
