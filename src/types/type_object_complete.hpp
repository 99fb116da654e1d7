#pragma once
// Complete type objects: the full description of one type, with its
// qualified name, member names and built-in and custom annotations.
//
// API in short:
//   CompleteTypeObject o{CompleteStructType{flags, CompleteStructHeader{base, detail}, {member...}}};
//   o.kind()                                 -> TypeObjectKind
//   o.get_if<CompleteStructType>()           -> const CompleteStructType* or nullptr
//   std::visit(..., o.value)                 ten payload types, in kind-table order
//   o.type_name()                            every form carries a CompleteTypeDetail
//   o.encode_into(writer)                    -> cdr::EncodeResult (kind octet + body)
//   CompleteTypeObject::decode_from(reader)  -> cdr::DecodeResult<CompleteTypeObject>
// Values are plain: copies are deep, == compares every field. Nothing is
// validated. The envelope octet 0xF2 is not written here (see TypeObject).
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cdr/buffer.hpp"
#include "types/type_identifier.hpp"
#include "types/type_object_common.hpp"

namespace kaldrin::types {

// Same wire shape as a CompleteCollectionElement.
struct CompleteAliasBody {
    std::uint16_t related_flags = 0;
    TypeIdentifier related_type;
    AppliedBuiltinMemberAnnotations ann_builtin;
    OptionalAppliedAnnotationSeq ann_custom;
    friend bool operator==(const CompleteAliasBody&, const CompleteAliasBody&) = default;
};

struct CompleteAliasType {
    std::uint16_t alias_flags = 0;
    CompleteTypeDetail detail;
    CompleteAliasBody body;
    friend bool operator==(const CompleteAliasType&, const CompleteAliasType&) = default;
};

// Same wire shape as a MinimalAnnotationParameter.
struct CompleteAnnotationParameter {
    std::uint32_t member_id = 0;
    std::uint16_t member_flags = 0;
    TypeIdentifier member_type_id;
    std::string name;
    std::vector<std::uint8_t> default_value;
    friend bool operator==(const CompleteAnnotationParameter&, const CompleteAnnotationParameter&) = default;
};

struct CompleteAnnotationType {
    std::uint16_t annotation_flag = 0;
    CompleteTypeDetail detail;
    std::vector<CompleteAnnotationParameter> member_seq;
    friend bool operator==(const CompleteAnnotationType&, const CompleteAnnotationType&) = default;
};

struct CompleteStructHeader {
    TypeIdentifier base_type;  // NoType when the structure has no base
    CompleteTypeDetail detail;
    friend bool operator==(const CompleteStructHeader&, const CompleteStructHeader&) = default;
};

struct CompleteStructMember {
    std::uint32_t member_id = 0;
    std::uint16_t member_flags = 0;
    TypeIdentifier member_type_id;
    CompleteMemberDetail detail;
    friend bool operator==(const CompleteStructMember&, const CompleteStructMember&) = default;
};

struct CompleteStructType {
    std::uint16_t struct_flags = 0;
    CompleteStructHeader header;
    std::vector<CompleteStructMember> member_seq;
    friend bool operator==(const CompleteStructType&, const CompleteStructType&) = default;
};

// The discriminator carries the built-in annotations of a type (verbatim).
struct CompleteDiscriminatorMember {
    std::uint16_t member_flags = 0;
    TypeIdentifier type_id;
    AppliedBuiltinTypeAnnotations ann_builtin;
    OptionalAppliedAnnotationSeq ann_custom;
    friend bool operator==(const CompleteDiscriminatorMember&, const CompleteDiscriminatorMember&) = default;
};

struct CompleteUnionMember {
    CommonUnionMember common;
    CompleteMemberDetail detail;
    friend bool operator==(const CompleteUnionMember&, const CompleteUnionMember&) = default;
};

struct CompleteUnionType {
    std::uint16_t union_flags = 0;
    CompleteTypeDetail detail;
    CompleteDiscriminatorMember discriminator;
    std::vector<CompleteUnionMember> member_seq;
    friend bool operator==(const CompleteUnionType&, const CompleteUnionType&) = default;
};

struct CompleteBitfield {
    std::uint16_t position = 0;
    std::uint16_t flags = 0;
    std::uint8_t bitcount = 0;
    std::uint8_t holder_type = 0;  // a type-kind octet, carried as is
    CompleteMemberDetail detail;
    friend bool operator==(const CompleteBitfield&, const CompleteBitfield&) = default;
};

struct CompleteBitsetType {
    std::uint16_t bitset_flags = 0;
    CompleteTypeDetail detail;
    std::vector<CompleteBitfield> field_seq;
    friend bool operator==(const CompleteBitsetType&, const CompleteBitsetType&) = default;
};

struct CompleteSequenceType {
    std::uint16_t collection_flag = 0;
    std::uint32_t bound = 0;
    CompleteTypeDetail detail;
    CompleteCollectionElement element;
    friend bool operator==(const CompleteSequenceType&, const CompleteSequenceType&) = default;
};

struct CompleteArrayType {
    std::uint16_t collection_flag = 0;
    std::vector<std::uint32_t> bound_seq;
    CompleteTypeDetail detail;
    CompleteCollectionElement element;
    friend bool operator==(const CompleteArrayType&, const CompleteArrayType&) = default;
};

struct CompleteMapType {
    std::uint16_t collection_flag = 0;
    std::uint32_t bound = 0;
    CompleteTypeDetail detail;
    CompleteCollectionElement key;
    CompleteCollectionElement element;
    friend bool operator==(const CompleteMapType&, const CompleteMapType&) = default;
};

struct CompleteEnumeratedLiteral {
    std::int32_t value = 0;
    std::uint16_t flags = 0;
    CompleteMemberDetail detail;
    friend bool operator==(const CompleteEnumeratedLiteral&, const CompleteEnumeratedLiteral&) = default;
};

struct CompleteEnumeratedType {
    std::uint16_t enum_flags = 0;
    std::uint16_t bit_bound = 0;
    CompleteTypeDetail detail;
    std::vector<CompleteEnumeratedLiteral> literal_seq;
    friend bool operator==(const CompleteEnumeratedType&, const CompleteEnumeratedType&) = default;
};

struct CompleteBitflag {
    std::uint16_t position = 0;
    std::uint16_t flags = 0;
    CompleteMemberDetail detail;
    friend bool operator==(const CompleteBitflag&, const CompleteBitflag&) = default;
};

struct CompleteBitmaskType {
    std::uint16_t bitmask_flags = 0;
    std::uint16_t bit_bound = 0;
    CompleteTypeDetail detail;
    std::vector<CompleteBitflag> flag_seq;
    friend bool operator==(const CompleteBitmaskType&, const CompleteBitmaskType&) = default;
};

// One complete type object: exactly one of the ten forms.
struct CompleteTypeObject {
    // Alternatives in the declaration order of the kind table.
    using Value = std::variant<CompleteAliasType, CompleteAnnotationType, CompleteStructType, CompleteUnionType,
                               CompleteBitsetType, CompleteSequenceType, CompleteArrayType, CompleteMapType,
                               CompleteEnumeratedType, CompleteBitmaskType>;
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
    // The type detail every form carries (inside the header for Structure).
    const CompleteTypeDetail& detail() const noexcept;
    const std::string& type_name() const noexcept { return detail().type_name; }

    // Kind octet (no padding), then the form's fields.
    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    // Reader at the kind octet; every identifier inside is read at depth 0.
    static cdr::DecodeResult<CompleteTypeObject> decode_from(cdr::BufferReader& r);
    friend bool operator==(const CompleteTypeObject&, const CompleteTypeObject&) = default;
};

}  // namespace kaldrin::types
