#pragma once
// Minimal type objects: kind, flags, bounds and, per member, its id or value,
// flags, type and a 4-byte name hash. What assignability compares and what
// the type registry keeps under an equivalence hash.
//
// API in short:
//   MinimalTypeObject o{MinimalStructType{flags, TypeIdentifier{}, {member...}}};
//   o.kind()                               -> TypeObjectKind (Structure)
//   o.get_if<MinimalStructType>()          -> const MinimalStructType* or nullptr
//   std::visit(..., o.value)               ten payload types, in kind-table order
//   o.encode_into(writer)                  -> cdr::EncodeResult (kind octet + body)
//   MinimalTypeObject::decode_from(reader) -> cdr::DecodeResult<MinimalTypeObject>
// Values are plain: copies are deep, == compares every field. Nothing is
// validated (flags, bounds, ids, positions, hashes are carried as they are).
// The envelope octet 0xF1 is not written here (see TypeObject).
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cdr/buffer.hpp"
#include "types/type_identifier.hpp"
#include "types/type_object_common.hpp"

namespace kaldrin::types {

struct MinimalAliasType {
    std::uint16_t alias_flags = 0;
    std::uint16_t related_flags = 0;
    TypeIdentifier related_type;  // the aliased type

    // Fields after the kind octet (written by MinimalTypeObject::encode_into).
    static cdr::DecodeResult<MinimalAliasType> decode_from(cdr::BufferReader& r);
    friend bool operator==(const MinimalAliasType&, const MinimalAliasType&) = default;
};

// An annotation parameter keeps its name (not a hash) and an opaque default.
struct MinimalAnnotationParameter {
    std::uint32_t member_id = 0;
    std::uint16_t member_flags = 0;
    TypeIdentifier member_type_id;
    std::string name;
    std::vector<std::uint8_t> default_value;
    friend bool operator==(const MinimalAnnotationParameter&, const MinimalAnnotationParameter&) = default;
};

struct MinimalAnnotationType {
    std::uint16_t annotation_flag = 0;
    std::vector<MinimalAnnotationParameter> member_seq;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    static cdr::DecodeResult<MinimalAnnotationType> decode_from(cdr::BufferReader& r);
    friend bool operator==(const MinimalAnnotationType&, const MinimalAnnotationType&) = default;
};

struct MinimalStructMember {
    std::uint32_t member_id = 0;
    std::uint16_t member_flags = 0;
    TypeIdentifier member_type_id;
    NameHash name_hash{};

    static cdr::DecodeResult<MinimalStructMember> decode_from(cdr::BufferReader& r);
    friend bool operator==(const MinimalStructMember&, const MinimalStructMember&) = default;
};

struct MinimalStructType {
    std::uint16_t struct_flags = 0;
    TypeIdentifier base_type;  // NoType when the structure has no base
    std::vector<MinimalStructMember> member_seq;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    static cdr::DecodeResult<MinimalStructType> decode_from(cdr::BufferReader& r);
    friend bool operator==(const MinimalStructType&, const MinimalStructType&) = default;
};

struct MinimalDiscriminatorMember {
    std::uint16_t member_flags = 0;
    TypeIdentifier type_id;
    friend bool operator==(const MinimalDiscriminatorMember&, const MinimalDiscriminatorMember&) = default;
};

struct MinimalUnionMember {
    CommonUnionMember common;
    NameHash name_hash{};

    static cdr::DecodeResult<MinimalUnionMember> decode_from(cdr::BufferReader& r);
    friend bool operator==(const MinimalUnionMember&, const MinimalUnionMember&) = default;
};

struct MinimalUnionType {
    std::uint16_t union_flags = 0;
    MinimalDiscriminatorMember discriminator;
    std::vector<MinimalUnionMember> member_seq;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    static cdr::DecodeResult<MinimalUnionType> decode_from(cdr::BufferReader& r);
    friend bool operator==(const MinimalUnionType&, const MinimalUnionType&) = default;
};

struct MinimalBitfield {
    std::uint16_t position = 0;
    std::uint16_t flags = 0;
    std::uint8_t bitcount = 0;
    std::uint8_t holder_type = 0;  // a type-kind octet, carried as is
    NameHash name_hash{};
    friend bool operator==(const MinimalBitfield&, const MinimalBitfield&) = default;
};

struct MinimalBitsetType {
    std::uint16_t bitset_flags = 0;
    std::vector<MinimalBitfield> field_seq;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    static cdr::DecodeResult<MinimalBitsetType> decode_from(cdr::BufferReader& r);
    friend bool operator==(const MinimalBitsetType&, const MinimalBitsetType&) = default;
};

struct MinimalCollectionElement {
    std::uint16_t element_flags = 0;
    TypeIdentifier type;
    friend bool operator==(const MinimalCollectionElement&, const MinimalCollectionElement&) = default;
};

struct MinimalSequenceType {
    std::uint16_t collection_flag = 0;
    std::uint32_t bound = 0;
    MinimalCollectionElement element;

    // Fields after the kind octet (written by MinimalTypeObject::encode_into).
    static cdr::DecodeResult<MinimalSequenceType> decode_from(cdr::BufferReader& r);
    friend bool operator==(const MinimalSequenceType&, const MinimalSequenceType&) = default;
};

struct MinimalArrayType {
    std::uint16_t collection_flag = 0;
    std::vector<std::uint32_t> bound_seq;
    MinimalCollectionElement element;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    static cdr::DecodeResult<MinimalArrayType> decode_from(cdr::BufferReader& r);
    friend bool operator==(const MinimalArrayType&, const MinimalArrayType&) = default;
};

struct MinimalMapType {
    std::uint16_t collection_flag = 0;
    std::uint32_t bound = 0;
    MinimalCollectionElement key;
    MinimalCollectionElement element;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    static cdr::DecodeResult<MinimalMapType> decode_from(cdr::BufferReader& r);
    friend bool operator==(const MinimalMapType&, const MinimalMapType&) = default;
};

struct MinimalEnumeratedLiteral {
    std::int32_t value = 0;
    std::uint16_t flags = 0;
    NameHash name_hash{};
    friend bool operator==(const MinimalEnumeratedLiteral&, const MinimalEnumeratedLiteral&) = default;
};

struct MinimalEnumeratedType {
    std::uint16_t enum_flags = 0;
    std::uint16_t bit_bound = 0;
    std::vector<MinimalEnumeratedLiteral> literal_seq;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    static cdr::DecodeResult<MinimalEnumeratedType> decode_from(cdr::BufferReader& r);
    friend bool operator==(const MinimalEnumeratedType&, const MinimalEnumeratedType&) = default;
};

struct MinimalBitflag {
    std::uint16_t position = 0;
    std::uint16_t flags = 0;
    NameHash name_hash{};
    friend bool operator==(const MinimalBitflag&, const MinimalBitflag&) = default;
};

struct MinimalBitmaskType {
    std::uint16_t bitmask_flags = 0;
    std::uint16_t bit_bound = 0;
    std::vector<MinimalBitflag> flag_seq;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    static cdr::DecodeResult<MinimalBitmaskType> decode_from(cdr::BufferReader& r);
    friend bool operator==(const MinimalBitmaskType&, const MinimalBitmaskType&) = default;
};

// One minimal type object: exactly one of the ten forms.
struct MinimalTypeObject {
    // Alternatives in the declaration order of the kind table.
    using Value =
        std::variant<MinimalAliasType, MinimalAnnotationType, MinimalStructType, MinimalUnionType, MinimalBitsetType,
                     MinimalSequenceType, MinimalArrayType, MinimalMapType, MinimalEnumeratedType, MinimalBitmaskType>;
    Value value;

    TypeObjectKind kind() const noexcept;
    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&value);
    }
    template <class T>
    T* get_if() noexcept {
        return std::get_if<T>(&value);
    }

    // Kind octet (no padding), then the form's fields.
    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    // Reader at the kind octet. UnexpectedEof{1, pos} on empty input,
    // UnknownKind{octet} for an octet outside the kind table.
    static cdr::DecodeResult<MinimalTypeObject> decode_from(cdr::BufferReader& r);
    friend bool operator==(const MinimalTypeObject&, const MinimalTypeObject&) = default;
};

}  // namespace kaldrin::types
