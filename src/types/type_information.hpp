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
// format of the TypeLookup messages, which is our own.
//
//   auto described = describe_struct(desc);            // information, hashes, minimal object
//   auto value = described->information.encode();       // PID_TYPE_INFORMATION value
//   auto info = TypeInformation::decode(value_bytes);   // any vendor's value
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "cdr/buffer.hpp"
#include "types/assignability.hpp"
#include "types/type_identifier.hpp"
#include "types/type_lookup.hpp"
#include "types/type_object_minimal.hpp"

namespace kaldrin::types {

// Bits of the struct flags and member flags of XTypes type objects that type
// descriptions set (STRUCT_FLAG_FINAL and STRUCT_FLAG_MUTABLE are with the
// assignability rules).
inline constexpr std::uint16_t STRUCT_FLAG_APPENDABLE = 0x0002;
inline constexpr std::uint16_t MEMBER_FLAG_TRY_CONSTRUCT_DISCARD = 0x0001;
inline constexpr std::uint16_t MEMBER_FLAG_MUST_UNDERSTAND = 0x0010;
inline constexpr std::uint16_t MEMBER_FLAG_KEY = 0x0020;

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

}  // namespace kaldrin::types
