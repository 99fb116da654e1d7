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

// Reads a counted list, reserving at most min(count, bytes left, 4096)
// elements, with `read_one` returning DecodeResult<T>.
template <class T, class F>
DecodeResult<std::vector<T>> read_list(BufferReader& r, F&& read_one) {
    std::uint32_t n = 0;
    KTYPES_TRY_ASSIGN(n, r.read_u32());
    std::vector<T> out;
    out.reserve(detail::reserve_hint(n, r.remaining()));
    for (std::uint32_t i = 0; i < n; ++i) {
        auto item = read_one(r);
        if (!item) return std::unexpected(std::move(item).error());
        out.push_back(std::move(*item));
    }
    return out;
}

}  // namespace

DecodeResult<TypeIdentifierWithSize> TypeIdentifierWithSize::decode_from(BufferReader& r) {
    TypeIdentifierWithSize t;
    KTYPES_TRY_ASSIGN(t.type_id, TypeIdentifier::decode_with_depth(r, 0));
    KTYPES_TRY_ASSIGN(t.typeobject_serialized_size, r.read_u32());
    return t;
}

DecodeResult<ContinuationPoint> ContinuationPoint::decode_from(BufferReader& r) {
    std::uint32_t len = 0;
    KTYPES_TRY_ASSIGN(len, r.read_u32());
    if (len > kMaxContinuationPoint) return std::unexpected(CdrDecodeError::UnknownKind{0});
    auto bytes = r.read_bytes(len);
    if (!bytes) return std::unexpected(bytes.error());
    return ContinuationPoint{std::vector<std::uint8_t>(bytes->begin(), bytes->end())};
}

DecodeResult<GetTypesRequest> GetTypesRequest::decode_from(BufferReader& r) {
    GetTypesRequest req;
    KTYPES_TRY_ASSIGN(req.type_ids, read_list<TypeIdentifier>(r, [](BufferReader& br) -> DecodeResult<TypeIdentifier> {
        auto id = TypeIdentifier::decode_with_depth(br, 0);
        if (!id) {
            const bool eof = id.error().kind() == CdrDecodeError::Kind::UnexpectedEof;
            return std::unexpected(CdrDecodeError::Invalid{0, eof ? kLookupEof : kLookupDecode});
        }
        return id;
    }));
    return req;
}

DecodeResult<GetTypeDependenciesRequest> GetTypeDependenciesRequest::decode_from(BufferReader& r) {
    GetTypeDependenciesRequest req;
    KTYPES_TRY_ASSIGN(req.type_ids, read_list<TypeIdentifier>(r, [](BufferReader& br) -> DecodeResult<TypeIdentifier> {
        auto id = TypeIdentifier::decode_with_depth(br, 0);
        if (!id) return std::unexpected(CdrDecodeError::Invalid{0, kLookupTypeId});
        return id;
    }));
    KTYPES_TRY_ASSIGN(req.continuation_point, ContinuationPoint::decode_from(r));
    return req;
}

EncodeResult GetTypesReply::encode_into(BufferWriter& w) const {
    KTYPES_TRY(detail::write_count(w, types.size()));
    for (const ReplyTypeObject& t : types) {
        // The envelope octet is written here and the object encoded in the
        // same writer, so its alignment follows the reply's position.
        w.write_u8(t.envelope_octet());
        KTYPES_TRY(std::visit([&w](const auto& o) { return o.encode_into(w); }, t.value));
    }
    return {};
}

DecodeResult<GetTypesReply> GetTypesReply::decode_from(BufferReader& r) {
    GetTypesReply reply;
    KTYPES_TRY_ASSIGN(reply.types, read_list<ReplyTypeObject>(r, [](BufferReader& br) -> DecodeResult<ReplyTypeObject> {
        std::uint8_t octet = 0;
        KTYPES_TRY_ASSIGN(octet, br.read_u8());
        if (octet == kEnvelopeMinimal) {
            auto m = MinimalTypeObject::decode_from(br);
            if (!m) return std::unexpected(std::move(m).error());
            return ReplyTypeObject{std::move(*m)};
        }
        if (octet == kEnvelopeComplete) {
            auto c = CompleteTypeObject::decode_from(br);
            if (!c) return std::unexpected(std::move(c).error());
            return ReplyTypeObject{std::move(*c)};
        }
        return std::unexpected(CdrDecodeError::UnknownKind{octet});
    }));
    return reply;
}

EncodeResult GetTypeDependenciesReply::encode_into(BufferWriter& w) const {
    KTYPES_TRY(detail::write_count(w, dependent_typeids.size()));
    for (const TypeIdentifierWithSize& t : dependent_typeids) {
        KTYPES_TRY(t.type_id.encode_into(w));
        w.write_u32(t.typeobject_serialized_size);
    }
    // A cookie longer than the format allows is cut, never refused.
    const std::size_t len = std::min(continuation_point.bytes.size(), kMaxContinuationPoint);
    w.write_u32(static_cast<std::uint32_t>(len));
    w.write_bytes(std::span<const std::uint8_t>(continuation_point.bytes.data(), len));
    return {};
}

DecodeResult<GetTypeDependenciesReply> GetTypeDependenciesReply::decode_from(BufferReader& r) {
    GetTypeDependenciesReply reply;
    KTYPES_TRY_ASSIGN(reply.dependent_typeids,
                      read_list<TypeIdentifierWithSize>(r, [](BufferReader& br) -> DecodeResult<TypeIdentifierWithSize> {
                          auto t = TypeIdentifierWithSize::decode_from(br);
                          if (!t) return std::unexpected(CdrDecodeError::Invalid{0, kLookupTiSize});
                          return t;
                      }));
    KTYPES_TRY_ASSIGN(reply.continuation_point, ContinuationPoint::decode_from(r));
    return reply;
}

}  // namespace kaldrin::types
