#pragma once
// The XTypes type information an endpoint announces in discovery (the value
// of PID_TYPE_INFORMATION, 0x0075), and the standard XTypes type objects of
// the structures our sample types are, with the equivalence hashes other
// implementations compute for the same IDL.
//
// TypeInformation travels XCDR2 little-endian, alignment counted from the
// first byte of the value, no encapsulation header:
//   DHEADER | EMHEADER 0x1001 NEXTINT minimal | EMHEADER 0x1002 NEXTINT complete
// each a TypeIdentifierWithDependencies:
//   DHEADER | TypeIdentifierWithSize | i32 dependent count | sequence of TypeIdentifierWithSize
// a TypeIdentifierWithSize being DHEADER | identifier | u32 serialized size,
// and the sequence DHEADER | u32 length | elements.
//
// The hash of a type object is the first 14 bytes of the MD5 digest of the
// standard XTypes TypeObject serialized XCDR2 little-endian (its own DHEADER
// included); the serialized size is that length. This is not the type-object
// format of our own TypeLookup message bodies (type_lookup.hpp).
//
// The standard TypeLookup service messages, as other implementations send
// them on the TypeLookup built-in endpoints (RPC over DDS), travel XCDR2
// little-endian behind the encapsulation header 00 07 (CDR2_LE):
//   request: SampleIdentity | instance name | DHEADER call union
//            { i32 operation | DHEADER mutable In structure }
//   reply:   related SampleIdentity | i32 remote exception |
//            DHEADER return union { i32 operation | DHEADER result union
//            { i32 return code | DHEADER mutable Out structure } }
// a SampleIdentity being the 16 GUID octets and the sequence number as i32
// high, u32 low.
//   auto req = TypeLookupRequest::decode(payload);      // after the RTPS DATA
//   auto reply = encode_get_types_reply(req->request_id, pairs);
//
//   auto described = describe_struct(desc);            // information, hashes, minimal object
//   auto value = described->information.encode();       // PID_TYPE_INFORMATION value
//   auto info = TypeInformation::decode(value_bytes);   // any vendor's value
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cdr/buffer.hpp"
#include "types/assignability.hpp"
#include "types/type_identifier.hpp"
#include "types/type_lookup.hpp"
#include "types/type_object_minimal.hpp"

namespace kaldrin::types {

// Bits of the struct flags and member flags of XTypes type objects that type
// descriptions set (STRUCT_FLAG_FINAL, STRUCT_FLAG_MUTABLE and MEMBER_FLAG_KEY are with the
// assignability rules).
inline constexpr std::uint16_t STRUCT_FLAG_APPENDABLE = 0x0002;
inline constexpr std::uint16_t MEMBER_FLAG_TRY_CONSTRUCT_DISCARD = 0x0001;
inline constexpr std::uint16_t MEMBER_FLAG_MUST_UNDERSTAND = 0x0010;

struct TypeIdentifierWithDependencies {
    TypeIdentifierWithSize typeid_with_size;
    // As announced (-1: not counted); not checked against the list.
    std::int32_t dependent_typeid_count = 0;
    std::vector<TypeIdentifierWithSize> dependent_typeids;

    friend bool operator==(const TypeIdentifierWithDependencies&, const TypeIdentifierWithDependencies&) = default;
};

struct TypeInformation {
    // NoType identifiers when the value lacks the member.
    TypeIdentifierWithDependencies minimal;
    TypeIdentifierWithDependencies complete;

    // The XCDR2 little-endian value. Fails only with an identifier's own
    // encoding error or "sequence length exceeds u32::MAX".
    std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> encode() const;
    // Reads a value of any vendor. Every DHEADER, NEXTINT and sequence length
    // is checked against the bytes that hold it (UnexpectedEof otherwise);
    // members other than minimal and complete, and bytes an appendable
    // structure has beyond the fields known here, are skipped; a list reserves
    // room for no more elements than its bytes can hold. Fails with
    // Invalid "type information member" for an EMHEADER length code the
    // format does not have in a mutable structure of fixed-size members.
    static cdr::DecodeResult<TypeInformation> decode(std::span<const std::uint8_t> value);

    friend bool operator==(const TypeInformation&, const TypeInformation&) = default;
};

// A structure whose members are named by identifiers that hold their type in
// place (primitives, strings, plain collections of them): no dependencies.
struct StructMemberDescription {
    std::string name;
    TypeIdentifier type;
    bool key = false;
};

struct StructTypeDescription {
    std::string type_name;
    // STRUCT_FLAG_FINAL, STRUCT_FLAG_APPENDABLE or STRUCT_FLAG_MUTABLE.
    std::uint16_t struct_flags = STRUCT_FLAG_FINAL;
    // Member ids are the positions 0, 1, ...
    std::vector<StructMemberDescription> members;
    // IDL compilers differ on key members: most mark them must-understand,
    // some (Cyclone DDS's Python binding) mark them key only. The two objects
    // hash apart but describe one type.
    bool key_members_must_understand = true;
};

struct DescribedType {
    // What discovery announces: both hashes with their serialized sizes, no
    // dependencies.
    TypeInformation information;
    // The standard TypeObjects the hashes are taken over.
    std::vector<std::uint8_t> minimal_type_object;
    std::vector<std::uint8_t> complete_type_object;
    // The minimal object in our own form, for assignability.
    MinimalTypeObject minimal;
};

// The first four bytes of the MD5 digest of a member name.
NameHash member_name_hash(std::string_view name);

// Members get flags as IDL compilers give them: discard on failed
// construction, key members key and (unless the description says otherwise)
// must-understand. Fails only with an
// identifier's or a string's encoding error.
std::expected<DescribedType, cdr::CdrEncodeError> describe_struct(const StructTypeDescription& description);

// A standard minimal TypeObject (its DHEADER included, as a getTypes reply
// carries it) read into our own form, and the equivalence hash the object's
// bytes give. Only structures are read (members, their flags, types and name
// hashes; the base type): any other kind fails with Invalid "type object kind
// unsupported"; every DHEADER and length is checked against the bytes that
// hold it, and the bytes an appendable element has beyond the known fields
// are skipped.
cdr::DecodeResult<MinimalTypeObject> decode_standard_minimal(std::span<const std::uint8_t> type_object);
EquivalenceHash standard_type_object_hash(std::span<const std::uint8_t> type_object);

// Operations of the standard TypeLookup service: the discriminators of its
// call and return unions.
inline constexpr std::int32_t TYPE_LOOKUP_GET_TYPES = 0x018252d3;
inline constexpr std::int32_t TYPE_LOOKUP_GET_DEPENDENCIES = 0x05aafb31;

struct SampleIdentity {
    std::array<std::uint8_t, 16> writer_guid{};
    std::int64_t sequence = 0;

    friend bool operator==(const SampleIdentity&, const SampleIdentity&) = default;
};

// A standard TypeLookup request.
struct TypeLookupRequest {
    SampleIdentity request_id;
    // "dds.builtin.TOS." and the hex digits of the GUID of the participant
    // asked (as other implementations write it).
    std::string instance_name;
    std::variant<GetTypesRequest, GetTypeDependenciesRequest> call;

    // Reads a serialized request with its encapsulation header. Fails with
    // Invalid "type lookup request" for another header or an unknown
    // operation; members of the In structure other than those known here are
    // skipped; every length is checked against the bytes that hold it.
    static cdr::DecodeResult<TypeLookupRequest> decode(std::span<const std::uint8_t> payload);
    friend bool operator==(const TypeLookupRequest&, const TypeLookupRequest&) = default;
};

// One type of a standard getTypes reply: the identifier asked for and the
// standard TypeObject it names (its DHEADER included, as describe_struct
// gives it).
struct TypeIdentifierTypeObjectPair {
    TypeIdentifier type_identifier;
    std::vector<std::uint8_t> type_object;

    friend bool operator==(const TypeIdentifierTypeObjectPair&, const TypeIdentifierTypeObjectPair&) = default;
};

struct GetTypesResult {
    SampleIdentity related_request;
    std::vector<TypeIdentifierTypeObjectPair> types;
};

// A serialized request (encapsulation header included) in the form
// other implementations send: getTypes or getTypeDependencies by the
// alternative `call` holds. Fails only with an identifier's encoding error or
// "sequence length exceeds u32::MAX".
std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> encode_type_lookup_request(
    const TypeLookupRequest& request);
// The instance name of a request asking the participant of this GUID prefix:
// "dds.builtin.TOS." and the 32 lowercase hex digits of its participant GUID.
std::string type_lookup_instance_name(std::span<const std::uint8_t, 12> participant_prefix);

// The serialized replies, encapsulation header included, return code OK, no
// remote exception; getTypes lists no complete-to-minimal pairs. Fail only
// with an identifier's encoding error or "sequence length exceeds u32::MAX".
std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> encode_get_types_reply(
    const SampleIdentity& related_request, std::span<const TypeIdentifierTypeObjectPair> types);
std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> encode_get_type_dependencies_reply(
    const SampleIdentity& related_request, const GetTypeDependenciesReply& reply);
// Reads a serialized getTypes reply (any vendor's): the pairs it lists.
// Fails with Invalid "type lookup reply" for another header, operation,
// return code or a remote exception.
cdr::DecodeResult<GetTypesResult> decode_get_types_reply(std::span<const std::uint8_t> payload);

}  // namespace kaldrin::types
