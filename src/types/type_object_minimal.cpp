/*
 * Encodes and decodes the minimal type objects by binding each record and body to an ordered list
 * of its members, so one generic writer and reader serve all of them.
 * MinimalTypeObject::encode_into writes a kind octet taken from the variant's index and then hands
 * the active payload to that payload's field list. decode_from reads the octet, picks the payload
 * type in a switch and lifts the payload's result into the whole object. The variant order, the
 * kind table and the switch must agree: an alternative moved in one place but not the others would
 * decode bytes as the wrong form.
 */
#include "types/type_object_minimal.hpp"

#include "types/type_codec_detail.hpp"

namespace kaldrin::types {

using cdr::BufferReader;
using cdr::BufferWriter;
using cdr::DecodeResult;
using cdr::EncodeResult;

// Every record and body in wire order; these lists alone drive the writers,
// the readers and the smallest sizes below.
namespace detail {

// Each Fields list is the wire order: the generic writer emits the members left to right and the
// reader fills them in the same order, so reordering a list changes the encoding.
template <>
struct WireFields<MinimalCollectionElement>
    : Fields<&MinimalCollectionElement::element_flags, &MinimalCollectionElement::type> {};
template <>
struct WireFields<MinimalStructMember>  // name_hash right behind the identifier, unpadded
    : Fields<&MinimalStructMember::member_id, &MinimalStructMember::member_flags, &MinimalStructMember::member_type_id,
             &MinimalStructMember::name_hash> {};
template <>
struct WireFields<MinimalUnionMember> : Fields<&MinimalUnionMember::common, &MinimalUnionMember::name_hash> {};
// Only flags and the identifier; the minimal discriminator drops the built-in and custom
// annotations that the complete discriminator carries.
template <>
struct WireFields<MinimalDiscriminatorMember>
    : Fields<&MinimalDiscriminatorMember::member_flags, &MinimalDiscriminatorMember::type_id> {};
// position, flags, bitcount and holder_type (single octets), name_hash: 10
// octets, never padded inside.
template <>
struct WireFields<MinimalBitfield>
    : Fields<&MinimalBitfield::position, &MinimalBitfield::flags, &MinimalBitfield::bitcount,
             &MinimalBitfield::holder_type, &MinimalBitfield::name_hash> {};
template <>
struct WireFields<MinimalEnumeratedLiteral>
    : Fields<&MinimalEnumeratedLiteral::value, &MinimalEnumeratedLiteral::flags, &MinimalEnumeratedLiteral::name_hash> {
};
template <>
struct WireFields<MinimalBitflag>
    : Fields<&MinimalBitflag::position, &MinimalBitflag::flags, &MinimalBitflag::name_hash> {};

// Annotation parameters share their layout with the complete form (only the
// text of an oversized default value differs).
template <>
struct Field<MinimalAnnotationParameter> {
    // This type has a hand-written Field codec rather than a field list, so it states its smallest
    // encoded size directly from the shared table.
    static constexpr std::uint64_t MIN_WIRE = min_wire::ANNOTATION_PARAMETER;
    static cdr::EncodeResult write(BufferWriter& w, const MinimalAnnotationParameter& p) {
        // Delegates to the writer shared with the complete form; the constant passed in is the
        // error that writer returns for an oversized default value.
        return write_annotation_parameter(w, p, ANNOTATION_PARAMETER_VALUE_TOO_LONG);
    }
    static cdr::DecodeResult<MinimalAnnotationParameter> read(BufferReader& r) {
        // The shared reader is templated on the result type, so the same code fills this struct,
        // whose members match the complete parameter's.
        return read_annotation_parameter<MinimalAnnotationParameter>(r);
    }
};

// The alias is flat here: alias_flags, related_flags and related_type follow one another with no
// nested body record, unlike the complete form's CompleteAliasBody.
template <>
struct WireFields<MinimalAliasType>
    : Fields<&MinimalAliasType::alias_flags, &MinimalAliasType::related_flags, &MinimalAliasType::related_type> {};
template <>
struct WireFields<MinimalAnnotationType>
    : Fields<&MinimalAnnotationType::annotation_flag, &MinimalAnnotationType::member_seq> {};
// base_type is always written, even when it is NoType, so every structure carries an identifier
// before its member sequence.
template <>
struct WireFields<MinimalStructType>
    : Fields<&MinimalStructType::struct_flags, &MinimalStructType::base_type, &MinimalStructType::member_seq> {};
template <>
struct WireFields<MinimalUnionType>
    : Fields<&MinimalUnionType::union_flags, &MinimalUnionType::discriminator, &MinimalUnionType::member_seq> {};
template <>
struct WireFields<MinimalBitsetType> : Fields<&MinimalBitsetType::bitset_flags, &MinimalBitsetType::field_seq> {};
template <>
struct WireFields<MinimalSequenceType>
    : Fields<&MinimalSequenceType::collection_flag, &MinimalSequenceType::bound, &MinimalSequenceType::element> {};
// The bound list precedes the element record; sequence and map have a single u32 bound in that
// position instead.
template <>
struct WireFields<MinimalArrayType>
    : Fields<&MinimalArrayType::collection_flag, &MinimalArrayType::bound_seq, &MinimalArrayType::element> {};
template <>
struct WireFields<MinimalMapType>  // the key comes first
    : Fields<&MinimalMapType::collection_flag, &MinimalMapType::bound, &MinimalMapType::key, &MinimalMapType::element> {
};
// enum_flags and bit_bound are two u16 fields written back to back, ahead of the literal sequence.
template <>
struct WireFields<MinimalEnumeratedType> : Fields<&MinimalEnumeratedType::enum_flags, &MinimalEnumeratedType::bit_bound,
                                                  &MinimalEnumeratedType::literal_seq> {};
template <>
struct WireFields<MinimalBitmaskType>
    : Fields<&MinimalBitmaskType::bitmask_flags, &MinimalBitmaskType::bit_bound, &MinimalBitmaskType::flag_seq> {};

}  // namespace detail

namespace {

// Thin helpers, so each member function below names only its own type.
template <class T>
EncodeResult write_fields(BufferWriter& w, const T& v) {
    return detail::WireFields<T>::write(w, v);
}
template <class T>
DecodeResult<T> read_fields(BufferReader& r) {
    // The template keyword is required because read is a member template of a type that depends on
    // T; T names the struct being built.
    return detail::WireFields<T>::template read<T>(r);
}

}  // namespace

// Only the types that declare encode_into in the header get one here; aliases, sequences and
// member records are written only through MinimalEncoder or an enclosing field list.
EncodeResult MinimalAnnotationType::encode_into(BufferWriter& w) const { return write_fields(w, *this); }
DecodeResult<MinimalAnnotationType> MinimalAnnotationType::decode_from(BufferReader& r) {
    return read_fields<MinimalAnnotationType>(r);
}

DecodeResult<MinimalStructMember> MinimalStructMember::decode_from(BufferReader& r) {
    return read_fields<MinimalStructMember>(r);
}
EncodeResult MinimalStructType::encode_into(BufferWriter& w) const { return write_fields(w, *this); }
DecodeResult<MinimalStructType> MinimalStructType::decode_from(BufferReader& r) {
    return read_fields<MinimalStructType>(r);
}

DecodeResult<MinimalUnionMember> MinimalUnionMember::decode_from(BufferReader& r) {
    return read_fields<MinimalUnionMember>(r);
}
EncodeResult MinimalUnionType::encode_into(BufferWriter& w) const { return write_fields(w, *this); }
DecodeResult<MinimalUnionType> MinimalUnionType::decode_from(BufferReader& r) {
    return read_fields<MinimalUnionType>(r);
}

EncodeResult MinimalBitsetType::encode_into(BufferWriter& w) const { return write_fields(w, *this); }
DecodeResult<MinimalBitsetType> MinimalBitsetType::decode_from(BufferReader& r) {
    return read_fields<MinimalBitsetType>(r);
}

DecodeResult<MinimalSequenceType> MinimalSequenceType::decode_from(BufferReader& r) {
    return read_fields<MinimalSequenceType>(r);
}
EncodeResult MinimalArrayType::encode_into(BufferWriter& w) const { return write_fields(w, *this); }
DecodeResult<MinimalArrayType> MinimalArrayType::decode_from(BufferReader& r) {
    return read_fields<MinimalArrayType>(r);
}
EncodeResult MinimalMapType::encode_into(BufferWriter& w) const { return write_fields(w, *this); }
DecodeResult<MinimalMapType> MinimalMapType::decode_from(BufferReader& r) { return read_fields<MinimalMapType>(r); }

EncodeResult MinimalEnumeratedType::encode_into(BufferWriter& w) const { return write_fields(w, *this); }
DecodeResult<MinimalEnumeratedType> MinimalEnumeratedType::decode_from(BufferReader& r) {
    return read_fields<MinimalEnumeratedType>(r);
}
EncodeResult MinimalBitmaskType::encode_into(BufferWriter& w) const { return write_fields(w, *this); }
DecodeResult<MinimalBitmaskType> MinimalBitmaskType::decode_from(BufferReader& r) {
    return read_fields<MinimalBitmaskType>(r);
}

DecodeResult<MinimalAliasType> MinimalAliasType::decode_from(BufferReader& r) {
    return read_fields<MinimalAliasType>(r);
}

// Indexes the kind table directly with the variant index, so the alternatives of Value must match
// TYPE_OBJECT_KIND_ORDER entry by entry; nothing checks that they do.
TypeObjectKind MinimalTypeObject::kind() const noexcept { return TYPE_OBJECT_KIND_ORDER[value.index()]; }

namespace {

// Every payload by its field list.
struct MinimalEncoder {
    // Borrowed writer; the encoder lives only for the single std::visit call in encode_into.
    BufferWriter& w;
    template <class T>
    EncodeResult operator()(const T& payload) const {
        return write_fields(w, payload);
    }
};

}  // namespace

EncodeResult MinimalTypeObject::encode_into(BufferWriter& w) const {
    // A single octet needs no alignment, so the payload's fields start right after it.
    w.write_u8(static_cast<std::uint8_t>(kind()));
    // std::visit instantiates MinimalEncoder for all ten alternatives, so every payload type needs
    // a field list.
    return std::visit(MinimalEncoder{w}, value);
}

DecodeResult<MinimalTypeObject> MinimalTypeObject::decode_from(BufferReader& r) {
    // Per the header, this fails on empty input or on an octet outside the kind table; that error
    // is passed through unchanged.
    auto kind = detail::read_type_object_kind(r);
    if (!kind) return std::unexpected(kind.error());
    // Lifts each payload's DecodeResult into a DecodeResult<MinimalTypeObject>, so every case
    // returns the same type.
    auto wrap = [](auto&& payload) { return detail::wrap_payload<MinimalTypeObject>(std::move(payload)); };
    // Each case reads exactly one payload type, listed in the order of the variant's alternatives.
    switch (*kind) {
        case TypeObjectKind::Alias: return wrap(MinimalAliasType::decode_from(r));
        case TypeObjectKind::Annotation: return wrap(MinimalAnnotationType::decode_from(r));
        case TypeObjectKind::Structure: return wrap(MinimalStructType::decode_from(r));
        case TypeObjectKind::Union: return wrap(MinimalUnionType::decode_from(r));
        case TypeObjectKind::Bitset: return wrap(MinimalBitsetType::decode_from(r));
        case TypeObjectKind::Sequence: return wrap(MinimalSequenceType::decode_from(r));
        case TypeObjectKind::Array: return wrap(MinimalArrayType::decode_from(r));
        case TypeObjectKind::Map: return wrap(MinimalMapType::decode_from(r));
        case TypeObjectKind::Enumerated: return wrap(MinimalEnumeratedType::decode_from(r));
        case TypeObjectKind::Bitmask: return wrap(MinimalBitmaskType::decode_from(r));
    }
    // Reached only when the enumerator matches none of the ten cases; its value is reported back
    // as an octet.
    return std::unexpected(cdr::CdrDecodeError::UnknownKind{static_cast<std::uint8_t>(*kind)});
}

}  // namespace kaldrin::types
