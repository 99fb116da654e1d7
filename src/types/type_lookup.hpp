#pragma once
// Bodies of the four TypeLookup service messages (no request header, no
// operation discriminator, no encapsulation header; those belong to the
// runtime). This system answers requests and never sends one: requests have
// decoders only, replies have encoders and decoders.
//
// API in short:
//   GetTypesRequest::decode_from(r)               -> cdr::DecodeResult<GetTypesRequest>  {type_ids}
//   GetTypeDependenciesRequest::decode_from(r)    -> {type_ids, continuation_point}
//   GetTypesReply{types}.encode_into(w) / decode_from(r)          types: list of ReplyTypeObject
//   GetTypeDependenciesReply{dependent_typeids, continuation_point}.encode_into(w) / decode_from(r)
//   TypeIdentifierWithSize::decode_from(r), ContinuationPoint::decode_from(r)
// Each GetTypes reply element is 0xF1 + minimal object or 0xF2 + complete
// object. A continuation point holds at most 32 opaque bytes; empty = last
// page; a longer one is cut to 32 bytes when encoded.
// Decoders stop after their last field (trailing input is not checked) and
// never return a partial message.
#include <cstdint>
#include <vector>

#include "cdr/buffer.hpp"
#include "types/type_identifier.hpp"
#include "types/type_object.hpp"

namespace kaldrin::types {

// Error messages of the request decoders (all Invalid at offset 0).
inline constexpr const char* LOOKUP_EOF = "eof";
inline constexpr const char* LOOKUP_DECODE = "decode";
inline constexpr const char* LOOKUP_TYPE_ID = "type_id";
inline constexpr const char* LOOKUP_TI_SIZE = "ti_size";

inline constexpr std::size_t MAX_CONTINUATION_POINT = 32;

// A GetTypes reply element: a minimal or a complete object, no identifier.
using ReplyTypeObject = TypeObject;

struct TypeIdentifierWithSize {
    TypeIdentifier type_id;
    std::uint32_t typeobject_serialized_size = 0;

    // Identifier (its error unchanged), then the size as u32.
    static cdr::DecodeResult<TypeIdentifierWithSize> decode_from(cdr::BufferReader& r);
    friend bool operator==(const TypeIdentifierWithSize&, const TypeIdentifierWithSize&) = default;
};

// Opaque paging cookie issued by the server; never interpreted here.
struct ContinuationPoint {
    std::vector<std::uint8_t> bytes;

    bool empty() const noexcept { return bytes.empty(); }
    // Length above 32 fails with UnknownKind{0}; a short body with UnexpectedEof.
    static cdr::DecodeResult<ContinuationPoint> decode_from(cdr::BufferReader& r);
    friend bool operator==(const ContinuationPoint&, const ContinuationPoint&) = default;
};

struct GetTypesRequest {
    std::vector<TypeIdentifier> type_ids;

    // An identifier that fails becomes Invalid{0, "eof"} when it ran out of
    // input, Invalid{0, "decode"} otherwise.
    static cdr::DecodeResult<GetTypesRequest> decode_from(cdr::BufferReader& r);
    friend bool operator==(const GetTypesRequest&, const GetTypesRequest&) = default;
};

struct GetTypesReply {
    std::vector<ReplyTypeObject> types;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    // Element octet other than 0xF1/0xF2 fails with UnknownKind{octet}.
    static cdr::DecodeResult<GetTypesReply> decode_from(cdr::BufferReader& r);
    friend bool operator==(const GetTypesReply&, const GetTypesReply&) = default;
};

struct GetTypeDependenciesRequest {
    std::vector<TypeIdentifier> type_ids;
    ContinuationPoint continuation_point;

    // An identifier that fails becomes Invalid{0, "type_id"}.
    static cdr::DecodeResult<GetTypeDependenciesRequest> decode_from(cdr::BufferReader& r);
    friend bool operator==(const GetTypeDependenciesRequest&, const GetTypeDependenciesRequest&) = default;
};

struct GetTypeDependenciesReply {
    std::vector<TypeIdentifierWithSize> dependent_typeids;
    ContinuationPoint continuation_point;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    // An entry that fails becomes Invalid{0, "ti_size"}.
    static cdr::DecodeResult<GetTypeDependenciesReply> decode_from(cdr::BufferReader& r);
    friend bool operator==(const GetTypeDependenciesReply&, const GetTypeDependenciesReply&) = default;
};

}  // namespace kaldrin::types
