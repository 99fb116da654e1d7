#include "types/type_object_complete.hpp"

#include "types/type_codec_detail.hpp"

namespace kaldrin::types {

using cdr::BufferReader;
using cdr::BufferWriter;
using cdr::DecodeResult;
using cdr::EncodeResult;

namespace {

namespace min_wire = detail::min_wire;

// --- records: each writer with its reader ---------------------------------------

EncodeResult write_parameter(BufferWriter& w, const CompleteAnnotationParameter& p) {
    return detail::write_annotation_parameter(w, p, ANNOTATION_DEFAULT_VALUE_TOO_LONG);
}

EncodeResult write_struct_member(BufferWriter& w, const CompleteStructMember& m) {
    w.write_u32(m.member_id);
    w.write_u16(m.member_flags);
    KTYPES_TRY(m.member_type_id.encode_into(w));
    return m.detail.encode_into(w);
}

DecodeResult<CompleteStructMember> read_struct_member(BufferReader& r) {
    CompleteStructMember m;
    KTYPES_TRY_ASSIGN(m.member_id, r.read_u32());
    KTYPES_TRY_ASSIGN(m.member_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(m.member_type_id, TypeIdentifier::decode_with_depth(r, 0));
    KTYPES_TRY_ASSIGN(m.detail, CompleteMemberDetail::decode_from(r));
    return m;
}
constexpr std::uint64_t STRUCT_MEMBER_MIN_WIRE = 4 + 2 + min_wire::IDENTIFIER + min_wire::MEMBER_DETAIL;

EncodeResult write_union_member(BufferWriter& w, const CompleteUnionMember& m) {
    KTYPES_TRY(m.common.encode_into(w));
    return m.detail.encode_into(w);
}

DecodeResult<CompleteUnionMember> read_union_member(BufferReader& r) {
    CompleteUnionMember m;
    KTYPES_TRY_ASSIGN(m.common, CommonUnionMember::decode_from(r));
    KTYPES_TRY_ASSIGN(m.detail, CompleteMemberDetail::decode_from(r));
    return m;
}
constexpr std::uint64_t UNION_MEMBER_MIN_WIRE = min_wire::COMMON_UNION_MEMBER + min_wire::MEMBER_DETAIL;

// bitcount and holder_type are single octets right behind the flags.
EncodeResult write_bitfield(BufferWriter& w, const CompleteBitfield& f) {
    w.write_u16(f.position);
    w.write_u16(f.flags);
    w.write_u8(f.bitcount);
    w.write_u8(f.holder_type);
    return f.detail.encode_into(w);
}

DecodeResult<CompleteBitfield> read_bitfield(BufferReader& r) {
    CompleteBitfield f;
    KTYPES_TRY_ASSIGN(f.position, r.read_u16());
    KTYPES_TRY_ASSIGN(f.flags, r.read_u16());
    KTYPES_TRY_ASSIGN(f.bitcount, r.read_u8());
    KTYPES_TRY_ASSIGN(f.holder_type, r.read_u8());
    KTYPES_TRY_ASSIGN(f.detail, CompleteMemberDetail::decode_from(r));
    return f;
}
constexpr std::uint64_t BITFIELD_MIN_WIRE = 2 + 2 + 1 + 1 + min_wire::MEMBER_DETAIL;

EncodeResult write_literal(BufferWriter& w, const CompleteEnumeratedLiteral& l) {
    w.write_i32(l.value);
    w.write_u16(l.flags);
    return l.detail.encode_into(w);
}

DecodeResult<CompleteEnumeratedLiteral> read_literal(BufferReader& r) {
    CompleteEnumeratedLiteral l;
    KTYPES_TRY_ASSIGN(l.value, r.read_i32());
    KTYPES_TRY_ASSIGN(l.flags, r.read_u16());
    KTYPES_TRY_ASSIGN(l.detail, CompleteMemberDetail::decode_from(r));
    return l;
}
constexpr std::uint64_t LITERAL_MIN_WIRE = 4 + 2 + min_wire::MEMBER_DETAIL;

EncodeResult write_bitflag(BufferWriter& w, const CompleteBitflag& f) {
    w.write_u16(f.position);
    w.write_u16(f.flags);
    return f.detail.encode_into(w);
}

DecodeResult<CompleteBitflag> read_bitflag(BufferReader& r) {
    CompleteBitflag f;
    KTYPES_TRY_ASSIGN(f.position, r.read_u16());
    KTYPES_TRY_ASSIGN(f.flags, r.read_u16());
    KTYPES_TRY_ASSIGN(f.detail, CompleteMemberDetail::decode_from(r));
    return f;
}
constexpr std::uint64_t BITFLAG_MIN_WIRE = 2 + 2 + min_wire::MEMBER_DETAIL;

EncodeResult write_dimension(BufferWriter& w, std::uint32_t d) {
    w.write_u32(d);
    return {};
}

DecodeResult<std::uint32_t> read_dimension(BufferReader& r) { return r.read_u32(); }

// --- forms: fields in wire order behind the kind octet ----------------------------

struct CompleteEncoder {
    BufferWriter& w;

    EncodeResult operator()(const CompleteAliasType& t) const {
        w.write_u16(t.alias_flags);
        KTYPES_TRY(t.detail.encode_into(w));
        const CompleteAliasBody& b = t.body;
        return detail::write_element_fields(w, b.related_flags, b.related_type, b.ann_builtin, b.ann_custom);
    }
    EncodeResult operator()(const CompleteAnnotationType& t) const {
        w.write_u16(t.annotation_flag);
        KTYPES_TRY(t.detail.encode_into(w));
        return encode_seq(w, t.member_seq, write_parameter);
    }
    EncodeResult operator()(const CompleteStructType& t) const {
        w.write_u16(t.struct_flags);
        KTYPES_TRY(t.header.base_type.encode_into(w));
        KTYPES_TRY(t.header.detail.encode_into(w));
        return encode_seq(w, t.member_seq, write_struct_member);
    }
    EncodeResult operator()(const CompleteUnionType& t) const {
        w.write_u16(t.union_flags);
        KTYPES_TRY(t.detail.encode_into(w));
        // The discriminator carries type (not member) built-in annotations.
        w.write_u16(t.discriminator.member_flags);
        KTYPES_TRY(t.discriminator.type_id.encode_into(w));
        KTYPES_TRY(t.discriminator.ann_builtin.encode_into(w));
        KTYPES_TRY(t.discriminator.ann_custom.encode_into(w));
        return encode_seq(w, t.member_seq, write_union_member);
    }
    EncodeResult operator()(const CompleteBitsetType& t) const {
        w.write_u16(t.bitset_flags);
        KTYPES_TRY(t.detail.encode_into(w));
        return encode_seq(w, t.field_seq, write_bitfield);
    }
    EncodeResult operator()(const CompleteSequenceType& t) const {
        w.write_u16(t.collection_flag);
        w.write_u32(t.bound);
        KTYPES_TRY(t.detail.encode_into(w));
        return t.element.encode_into(w);
    }
    EncodeResult operator()(const CompleteArrayType& t) const {
        w.write_u16(t.collection_flag);
        KTYPES_TRY(encode_seq(w, t.bound_seq, write_dimension));
        KTYPES_TRY(t.detail.encode_into(w));
        return t.element.encode_into(w);
    }
    EncodeResult operator()(const CompleteMapType& t) const {
        w.write_u16(t.collection_flag);
        w.write_u32(t.bound);
        KTYPES_TRY(t.detail.encode_into(w));
        KTYPES_TRY(t.key.encode_into(w));  // the key comes first
        return t.element.encode_into(w);
    }
    EncodeResult operator()(const CompleteEnumeratedType& t) const {
        w.write_u16(t.enum_flags);
        w.write_u16(t.bit_bound);
        KTYPES_TRY(t.detail.encode_into(w));
        return encode_seq(w, t.literal_seq, write_literal);
    }
    EncodeResult operator()(const CompleteBitmaskType& t) const {
        w.write_u16(t.bitmask_flags);
        w.write_u16(t.bit_bound);
        KTYPES_TRY(t.detail.encode_into(w));
        return encode_seq(w, t.flag_seq, write_bitflag);
    }
};

DecodeResult<CompleteAliasType> read_alias(BufferReader& r) {
    CompleteAliasType t;
    KTYPES_TRY_ASSIGN(t.alias_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    CompleteAliasBody& b = t.body;
    KTYPES_TRY(detail::read_element_fields(r, b.related_flags, b.related_type, b.ann_builtin, b.ann_custom));
    return t;
}

DecodeResult<CompleteAnnotationType> read_annotation(BufferReader& r) {
    CompleteAnnotationType t;
    KTYPES_TRY_ASSIGN(t.annotation_flag, r.read_u16());
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.member_seq, decode_seq<CompleteAnnotationParameter>(
                                        r, detail::read_annotation_parameter<CompleteAnnotationParameter>,
                                        min_wire::ANNOTATION_PARAMETER));
    return t;
}

DecodeResult<CompleteStructType> read_struct(BufferReader& r) {
    CompleteStructType t;
    KTYPES_TRY_ASSIGN(t.struct_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.header.base_type, TypeIdentifier::decode_with_depth(r, 0));
    KTYPES_TRY_ASSIGN(t.header.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.member_seq, decode_seq<CompleteStructMember>(r, read_struct_member, STRUCT_MEMBER_MIN_WIRE));
    return t;
}

DecodeResult<CompleteUnionType> read_union(BufferReader& r) {
    CompleteUnionType t;
    KTYPES_TRY_ASSIGN(t.union_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.discriminator.member_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.discriminator.type_id, TypeIdentifier::decode_with_depth(r, 0));
    KTYPES_TRY_ASSIGN(t.discriminator.ann_builtin, AppliedBuiltinTypeAnnotations::decode_from(r));
    KTYPES_TRY_ASSIGN(t.discriminator.ann_custom, OptionalAppliedAnnotationSeq::decode_from(r));
    KTYPES_TRY_ASSIGN(t.member_seq, decode_seq<CompleteUnionMember>(r, read_union_member, UNION_MEMBER_MIN_WIRE));
    return t;
}

DecodeResult<CompleteBitsetType> read_bitset(BufferReader& r) {
    CompleteBitsetType t;
    KTYPES_TRY_ASSIGN(t.bitset_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.field_seq, decode_seq<CompleteBitfield>(r, read_bitfield, BITFIELD_MIN_WIRE));
    return t;
}

DecodeResult<CompleteSequenceType> read_sequence(BufferReader& r) {
    CompleteSequenceType t;
    KTYPES_TRY_ASSIGN(t.collection_flag, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bound, r.read_u32());
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.element, decode_complete_collection_element(r));
    return t;
}

DecodeResult<CompleteArrayType> read_array(BufferReader& r) {
    CompleteArrayType t;
    KTYPES_TRY_ASSIGN(t.collection_flag, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bound_seq, decode_seq<std::uint32_t>(r, read_dimension, 4));
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.element, decode_complete_collection_element(r));
    return t;
}

DecodeResult<CompleteMapType> read_map(BufferReader& r) {
    CompleteMapType t;
    KTYPES_TRY_ASSIGN(t.collection_flag, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bound, r.read_u32());
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.key, decode_complete_collection_element(r));
    KTYPES_TRY_ASSIGN(t.element, decode_complete_collection_element(r));
    return t;
}

DecodeResult<CompleteEnumeratedType> read_enumerated(BufferReader& r) {
    CompleteEnumeratedType t;
    KTYPES_TRY_ASSIGN(t.enum_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bit_bound, r.read_u16());
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.literal_seq, decode_seq<CompleteEnumeratedLiteral>(r, read_literal, LITERAL_MIN_WIRE));
    return t;
}

DecodeResult<CompleteBitmaskType> read_bitmask(BufferReader& r) {
    CompleteBitmaskType t;
    KTYPES_TRY_ASSIGN(t.bitmask_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bit_bound, r.read_u16());
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.flag_seq, decode_seq<CompleteBitflag>(r, read_bitflag, BITFLAG_MIN_WIRE));
    return t;
}

}  // namespace

TypeObjectKind CompleteTypeObject::kind() const noexcept { return TYPE_OBJECT_KIND_ORDER[value.index()]; }

const CompleteTypeDetail& CompleteTypeObject::detail() const noexcept {
    return std::visit(
        [](const auto& t) -> const CompleteTypeDetail& {
            if constexpr (std::is_same_v<std::decay_t<decltype(t)>, CompleteStructType>) {
                return t.header.detail;
            } else {
                return t.detail;
            }
        },
        value);
}

EncodeResult CompleteTypeObject::encode_into(BufferWriter& w) const {
    w.write_u8(static_cast<std::uint8_t>(kind()));
    return std::visit(CompleteEncoder{w}, value);
}

DecodeResult<CompleteTypeObject> CompleteTypeObject::decode_from(BufferReader& r) {
    auto kind = detail::read_type_object_kind(r);
    if (!kind) return std::unexpected(kind.error());
    auto wrap = [](auto&& payload) { return detail::wrap_payload<CompleteTypeObject>(std::move(payload)); };
    switch (*kind) {
        case TypeObjectKind::Alias: return wrap(read_alias(r));
        case TypeObjectKind::Annotation: return wrap(read_annotation(r));
        case TypeObjectKind::Structure: return wrap(read_struct(r));
        case TypeObjectKind::Union: return wrap(read_union(r));
        case TypeObjectKind::Bitset: return wrap(read_bitset(r));
        case TypeObjectKind::Sequence: return wrap(read_sequence(r));
        case TypeObjectKind::Array: return wrap(read_array(r));
        case TypeObjectKind::Map: return wrap(read_map(r));
        case TypeObjectKind::Enumerated: return wrap(read_enumerated(r));
        case TypeObjectKind::Bitmask: return wrap(read_bitmask(r));
    }
    return std::unexpected(cdr::CdrDecodeError::UnknownKind{static_cast<std::uint8_t>(*kind)});
}

}  // namespace kaldrin::types
