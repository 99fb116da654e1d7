/*
 * Encodes and decodes complete type objects. The encoder writes the kind octet and the decoder
 * reads it first, and the per-kind payload follows. The WireFields specializations in detail give
 * each record's fields in wire order, and the generic writer and reader in type_codec_detail walk
 * those lists. To change a layout, change its field list alone; the writer, the reader and the
 * smallest list-element size all follow it. Struct types keep their type detail inside the header,
 * so detail() handles them as a special case.
 */
#include "types/type_object_complete.hpp"

#include "types/type_codec_detail.hpp"

namespace kaldrin::types {

using cdr::BufferReader;
using cdr::BufferWriter;
using cdr::DecodeResult;
using cdr::EncodeResult;

// Every record and body in wire order; these lists alone drive the writers,
// the readers and the smallest sizes of list elements.
namespace detail {

// The wire order of a struct member is id, flags, type identifier, and then the member detail
// (name and annotations).
template <>
struct WireFields<CompleteStructMember> : Fields<&CompleteStructMember::member_id, &CompleteStructMember::member_flags,
                                                 &CompleteStructMember::member_type_id, &CompleteStructMember::detail> {
};
// The union member's common part (id, flags, type and labels) comes first, then the member detail.
template <>
struct WireFields<CompleteUnionMember> : Fields<&CompleteUnionMember::common, &CompleteUnionMember::detail> {};
// bitcount and holder_type are single octets right behind the flags.
template <>
struct WireFields<CompleteBitfield>
    : Fields<&CompleteBitfield::position, &CompleteBitfield::flags, &CompleteBitfield::bitcount,
             &CompleteBitfield::holder_type, &CompleteBitfield::detail> {};
template <>
struct WireFields<CompleteEnumeratedLiteral>
    : Fields<&CompleteEnumeratedLiteral::value, &CompleteEnumeratedLiteral::flags, &CompleteEnumeratedLiteral::detail> {
};
template <>
struct WireFields<CompleteBitflag>
    : Fields<&CompleteBitflag::position, &CompleteBitflag::flags, &CompleteBitflag::detail> {};

// Annotation parameters share their layout with the minimal form (only the
// text of an oversized default value differs).
template <>
struct Field<CompleteAnnotationParameter> {
    // This is the fewest bytes one parameter can take. Counted lists of parameters use it to limit
    // how much they reserve before decoding.
    static constexpr std::uint64_t MIN_WIRE = min_wire::ANNOTATION_PARAMETER;
    static cdr::EncodeResult write(BufferWriter& w, const CompleteAnnotationParameter& p) {
        // The layout is shared with the minimal form. Only this error text, reported for an
        // oversized default value, is specific to the complete form.
        return write_annotation_parameter(w, p, ANNOTATION_DEFAULT_VALUE_TOO_LONG);
    }
    static cdr::DecodeResult<CompleteAnnotationParameter> read(BufferReader& r) {
        return read_annotation_parameter<CompleteAnnotationParameter>(r);
    }
};

// The alias body has the layout of a complete collection element.
template <>
struct WireFields<CompleteAliasBody> : Fields<&CompleteAliasBody::related_flags, &CompleteAliasBody::related_type,
                                              &CompleteAliasBody::ann_builtin, &CompleteAliasBody::ann_custom> {};
template <>
struct WireFields<CompleteStructHeader> : Fields<&CompleteStructHeader::base_type, &CompleteStructHeader::detail> {};
// The discriminator carries type (not member) built-in annotations.
template <>
struct WireFields<CompleteDiscriminatorMember>
    : Fields<&CompleteDiscriminatorMember::member_flags, &CompleteDiscriminatorMember::type_id,
             &CompleteDiscriminatorMember::ann_builtin, &CompleteDiscriminatorMember::ann_custom> {};

// Each type body below begins with its own flags word, followed by the detail or header and then
// the kind-specific fields.
template <>
struct WireFields<CompleteAliasType>
    : Fields<&CompleteAliasType::alias_flags, &CompleteAliasType::detail, &CompleteAliasType::body> {};
template <>
struct WireFields<CompleteAnnotationType>
    : Fields<&CompleteAnnotationType::annotation_flag, &CompleteAnnotationType::detail,
             &CompleteAnnotationType::member_seq> {};
// There is no top-level detail here, because the struct header carries it after the base type.
template <>
struct WireFields<CompleteStructType>
    : Fields<&CompleteStructType::struct_flags, &CompleteStructType::header, &CompleteStructType::member_seq> {};
template <>
struct WireFields<CompleteUnionType> : Fields<&CompleteUnionType::union_flags, &CompleteUnionType::detail,
                                              &CompleteUnionType::discriminator, &CompleteUnionType::member_seq> {};
template <>
struct WireFields<CompleteBitsetType>
    : Fields<&CompleteBitsetType::bitset_flags, &CompleteBitsetType::detail, &CompleteBitsetType::field_seq> {};
// The bound comes before the detail, so a reader must not expect the detail right after the flags
// as in alias or struct.
template <>
struct WireFields<CompleteSequenceType> : Fields<&CompleteSequenceType::collection_flag, &CompleteSequenceType::bound,
                                                 &CompleteSequenceType::detail, &CompleteSequenceType::element> {};
template <>
struct WireFields<CompleteArrayType> : Fields<&CompleteArrayType::collection_flag, &CompleteArrayType::bound_seq,
                                              &CompleteArrayType::detail, &CompleteArrayType::element> {};
template <>
struct WireFields<CompleteMapType>  // the key comes first
    : Fields<&CompleteMapType::collection_flag, &CompleteMapType::bound, &CompleteMapType::detail,
             &CompleteMapType::key, &CompleteMapType::element> {};
template <>
struct WireFields<CompleteEnumeratedType>
    : Fields<&CompleteEnumeratedType::enum_flags, &CompleteEnumeratedType::bit_bound, &CompleteEnumeratedType::detail,
             &CompleteEnumeratedType::literal_seq> {};
template <>
struct WireFields<CompleteBitmaskType> : Fields<&CompleteBitmaskType::bitmask_flags, &CompleteBitmaskType::bit_bound,
                                                &CompleteBitmaskType::detail, &CompleteBitmaskType::flag_seq> {};

}  // namespace detail

namespace {

// Every payload by its field list.
struct CompleteEncoder {
    // This is held by reference, so the encoder must not outlive the writer it was built with.
    BufferWriter& w;
    template <class T>
    EncodeResult operator()(const T& payload) const {
        // The right field list is picked at compile time from whichever variant alternative
        // std::visit passes in.
        return detail::WireFields<T>::write(w, payload);
    }
};

template <class T>
DecodeResult<T> read_fields(BufferReader& r) {
    // The template keyword is required because read is a member template of a dependent type.
    return detail::WireFields<T>::template read<T>(r);
}

}  // namespace

// This relies on the alternatives of Value being declared in the same order as
// TYPE_OBJECT_KIND_ORDER. For example, index 0 gives Alias and index 8 gives Enumerated, so
// reordering either one breaks kind() and the encoder.
TypeObjectKind CompleteTypeObject::kind() const noexcept { return TYPE_OBJECT_KIND_ORDER[value.index()]; }

const CompleteTypeDetail& CompleteTypeObject::detail() const noexcept {
    return std::visit(
        [](const auto& t) -> const CompleteTypeDetail& {
            // CompleteStructType stores its detail under header, while every other alternative has
            // a direct detail member.
            if constexpr (std::is_same_v<std::decay_t<decltype(t)>, CompleteStructType>) {
                return t.header.detail;
            } else {
                return t.detail;
            }
        },
        value);
}

EncodeResult CompleteTypeObject::encode_into(BufferWriter& w) const {
    // The kind octet comes first so that decode_from can choose the payload reader before it reads
    // any payload field.
    w.write_u8(static_cast<std::uint8_t>(kind()));
    return std::visit(CompleteEncoder{w}, value);
}

DecodeResult<CompleteTypeObject> CompleteTypeObject::decode_from(BufferReader& r) {
    // The first fault, whether a short input or an octet outside the kind table, is returned
    // before any payload is read.
    auto kind = detail::read_type_object_kind(r);
    if (!kind) return std::unexpected(kind.error());
    // Each case hands its payload result to wrap_payload, which builds the CompleteTypeObject from
    // it.
    auto wrap = [](auto&& payload) { return detail::wrap_payload<CompleteTypeObject>(std::move(payload)); };
    switch (*kind) {
        case TypeObjectKind::Alias: return wrap(read_fields<CompleteAliasType>(r));
        case TypeObjectKind::Annotation: return wrap(read_fields<CompleteAnnotationType>(r));
        case TypeObjectKind::Structure: return wrap(read_fields<CompleteStructType>(r));
        case TypeObjectKind::Union: return wrap(read_fields<CompleteUnionType>(r));
        case TypeObjectKind::Bitset: return wrap(read_fields<CompleteBitsetType>(r));
        case TypeObjectKind::Sequence: return wrap(read_fields<CompleteSequenceType>(r));
        case TypeObjectKind::Array: return wrap(read_fields<CompleteArrayType>(r));
        case TypeObjectKind::Map: return wrap(read_fields<CompleteMapType>(r));
        case TypeObjectKind::Enumerated: return wrap(read_fields<CompleteEnumeratedType>(r));
        case TypeObjectKind::Bitmask: return wrap(read_fields<CompleteBitmaskType>(r));
    }
    // This is reached only if the kind holds a value that none of the ten cases name. The error
    // carries that raw octet.
    return std::unexpected(cdr::CdrDecodeError::UnknownKind{static_cast<std::uint8_t>(*kind)});
}

}  // namespace kaldrin::types
