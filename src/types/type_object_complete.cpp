#include "types/type_object_complete.hpp"

#include "types/type_codec_detail.hpp"

namespace kaldrin::types {

using cdr::BufferReader;
using cdr::BufferWriter;
using cdr::CdrDecodeError;
using cdr::DecodeResult;
using cdr::EncodeResult;

namespace {

// Every list except the union member list writes its count this way.
EncodeResult write_list_count(BufferWriter& w, std::size_t n) { return detail::write_count(w, n); }

// --- encoders of the records ----------------------------------------------------

EncodeResult write_alias_body(BufferWriter& w, const CompleteAliasBody& b) {
    w.write_u16(b.related_flags);
    KTYPES_TRY(b.related_type.encode_into(w));
    KTYPES_TRY(b.ann_builtin.encode_into(w));
    return b.ann_custom.encode_into(w);
}

EncodeResult write_annotation_parameter(BufferWriter& w, const CompleteAnnotationParameter& p) {
    w.write_u32(p.member_id);
    w.write_u16(p.member_flags);
    KTYPES_TRY(p.member_type_id.encode_into(w));
    KTYPES_TRY(w.write_string(p.name));
    return detail::write_byte_string(w, p.default_value, kAnnotationDefaultValueTooLong);
}

EncodeResult write_discriminator(BufferWriter& w, const CompleteDiscriminatorMember& d) {
    w.write_u16(d.member_flags);
    KTYPES_TRY(d.type_id.encode_into(w));
    KTYPES_TRY(d.ann_builtin.encode_into(w));
    return d.ann_custom.encode_into(w);
}

struct CompleteEncoder {
    BufferWriter& w;

    EncodeResult operator()(const CompleteAliasType& t) const {
        w.write_u16(t.alias_flags);
        KTYPES_TRY(t.detail.encode_into(w));
        return write_alias_body(w, t.body);
    }
    EncodeResult operator()(const CompleteAnnotationType& t) const {
        w.write_u16(t.annotation_flag);
        KTYPES_TRY(t.detail.encode_into(w));
        KTYPES_TRY(write_list_count(w, t.member_seq.size()));
        for (const auto& p : t.member_seq) KTYPES_TRY(write_annotation_parameter(w, p));
        return {};
    }
    EncodeResult operator()(const CompleteStructType& t) const {
        w.write_u16(t.struct_flags);
        KTYPES_TRY(t.header.base_type.encode_into(w));
        KTYPES_TRY(t.header.detail.encode_into(w));
        KTYPES_TRY(write_list_count(w, t.member_seq.size()));
        for (const auto& m : t.member_seq) {
            w.write_u32(m.member_id);
            w.write_u16(m.member_flags);
            KTYPES_TRY(m.member_type_id.encode_into(w));
            KTYPES_TRY(m.detail.encode_into(w));
        }
        return {};
    }
    EncodeResult operator()(const CompleteUnionType& t) const {
        w.write_u16(t.union_flags);
        KTYPES_TRY(t.detail.encode_into(w));
        KTYPES_TRY(write_discriminator(w, t.discriminator));
        return encode_seq(w, t.member_seq, [](BufferWriter& bw, const CompleteUnionMember& m) -> EncodeResult {
            KTYPES_TRY(m.common.encode_into(bw));
            return m.detail.encode_into(bw);
        });
    }
    EncodeResult operator()(const CompleteBitsetType& t) const {
        w.write_u16(t.bitset_flags);
        KTYPES_TRY(t.detail.encode_into(w));
        KTYPES_TRY(write_list_count(w, t.field_seq.size()));
        for (const auto& f : t.field_seq) {
            w.write_u16(f.position);
            w.write_u16(f.flags);
            w.write_u8(f.bitcount);
            w.write_u8(f.holder_type);
            KTYPES_TRY(f.detail.encode_into(w));
        }
        return {};
    }
    EncodeResult operator()(const CompleteSequenceType& t) const {
        w.write_u16(t.collection_flag);
        w.write_u32(t.bound);
        KTYPES_TRY(t.detail.encode_into(w));
        return t.element.encode_into(w);
    }
    EncodeResult operator()(const CompleteArrayType& t) const {
        w.write_u16(t.collection_flag);
        KTYPES_TRY(write_list_count(w, t.bound_seq.size()));
        for (std::uint32_t b : t.bound_seq) w.write_u32(b);
        KTYPES_TRY(t.detail.encode_into(w));
        return t.element.encode_into(w);
    }
    EncodeResult operator()(const CompleteMapType& t) const {
        w.write_u16(t.collection_flag);
        w.write_u32(t.bound);
        KTYPES_TRY(t.detail.encode_into(w));
        KTYPES_TRY(t.key.encode_into(w));
        return t.element.encode_into(w);
    }
    EncodeResult operator()(const CompleteEnumeratedType& t) const {
        w.write_u16(t.enum_flags);
        w.write_u16(t.bit_bound);
        KTYPES_TRY(t.detail.encode_into(w));
        KTYPES_TRY(write_list_count(w, t.literal_seq.size()));
        for (const auto& l : t.literal_seq) {
            w.write_i32(l.value);
            w.write_u16(l.flags);
            KTYPES_TRY(l.detail.encode_into(w));
        }
        return {};
    }
    EncodeResult operator()(const CompleteBitmaskType& t) const {
        w.write_u16(t.bitmask_flags);
        w.write_u16(t.bit_bound);
        KTYPES_TRY(t.detail.encode_into(w));
        KTYPES_TRY(write_list_count(w, t.flag_seq.size()));
        for (const auto& f : t.flag_seq) {
            w.write_u16(f.position);
            w.write_u16(f.flags);
            KTYPES_TRY(f.detail.encode_into(w));
        }
        return {};
    }
};

// --- decoders of the forms ------------------------------------------------------

DecodeResult<CompleteAliasType> read_alias(BufferReader& r) {
    CompleteAliasType t;
    KTYPES_TRY_ASSIGN(t.alias_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.body.related_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.body.related_type, TypeIdentifier::decode_with_depth(r, 0));
    KTYPES_TRY_ASSIGN(t.body.ann_builtin, AppliedBuiltinMemberAnnotations::decode_from(r));
    KTYPES_TRY_ASSIGN(t.body.ann_custom, OptionalAppliedAnnotationSeq::decode_from(r));
    return t;
}

DecodeResult<CompleteAnnotationParameter> read_annotation_parameter(BufferReader& r) {
    CompleteAnnotationParameter p;
    KTYPES_TRY_ASSIGN(p.member_id, r.read_u32());
    KTYPES_TRY_ASSIGN(p.member_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(p.member_type_id, TypeIdentifier::decode_with_depth(r, 0));
    KTYPES_TRY_ASSIGN(p.name, r.read_string());
    KTYPES_TRY_ASSIGN(p.default_value, detail::read_byte_string(r));
    return p;
}

DecodeResult<CompleteAnnotationType> read_annotation(BufferReader& r) {
    CompleteAnnotationType t;
    KTYPES_TRY_ASSIGN(t.annotation_flag, r.read_u16());
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.member_seq, decode_seq<CompleteAnnotationParameter>(r, read_annotation_parameter));
    return t;
}

DecodeResult<CompleteStructMember> read_struct_member(BufferReader& r) {
    CompleteStructMember m;
    KTYPES_TRY_ASSIGN(m.member_id, r.read_u32());
    KTYPES_TRY_ASSIGN(m.member_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(m.member_type_id, TypeIdentifier::decode_with_depth(r, 0));
    KTYPES_TRY_ASSIGN(m.detail, CompleteMemberDetail::decode_from(r));
    return m;
}

DecodeResult<CompleteStructType> read_struct(BufferReader& r) {
    CompleteStructType t;
    KTYPES_TRY_ASSIGN(t.struct_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.header.base_type, TypeIdentifier::decode_with_depth(r, 0));
    KTYPES_TRY_ASSIGN(t.header.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.member_seq, decode_seq<CompleteStructMember>(r, read_struct_member));
    return t;
}

DecodeResult<CompleteUnionMember> read_union_member(BufferReader& r) {
    CompleteUnionMember m;
    KTYPES_TRY_ASSIGN(m.common, CommonUnionMember::decode_from(r));
    KTYPES_TRY_ASSIGN(m.detail, CompleteMemberDetail::decode_from(r));
    return m;
}

DecodeResult<CompleteUnionType> read_union(BufferReader& r) {
    CompleteUnionType t;
    KTYPES_TRY_ASSIGN(t.union_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.discriminator.member_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.discriminator.type_id, TypeIdentifier::decode_with_depth(r, 0));
    KTYPES_TRY_ASSIGN(t.discriminator.ann_builtin, AppliedBuiltinTypeAnnotations::decode_from(r));
    KTYPES_TRY_ASSIGN(t.discriminator.ann_custom, OptionalAppliedAnnotationSeq::decode_from(r));
    KTYPES_TRY_ASSIGN(t.member_seq, decode_seq<CompleteUnionMember>(r, read_union_member));
    return t;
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

DecodeResult<CompleteBitsetType> read_bitset(BufferReader& r) {
    CompleteBitsetType t;
    KTYPES_TRY_ASSIGN(t.bitset_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.field_seq, decode_seq<CompleteBitfield>(r, read_bitfield));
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
    KTYPES_TRY_ASSIGN(t.bound_seq, decode_seq<std::uint32_t>(r, [](BufferReader& br) { return br.read_u32(); }));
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

DecodeResult<CompleteEnumeratedLiteral> read_literal(BufferReader& r) {
    CompleteEnumeratedLiteral l;
    KTYPES_TRY_ASSIGN(l.value, r.read_i32());
    KTYPES_TRY_ASSIGN(l.flags, r.read_u16());
    KTYPES_TRY_ASSIGN(l.detail, CompleteMemberDetail::decode_from(r));
    return l;
}

DecodeResult<CompleteEnumeratedType> read_enumerated(BufferReader& r) {
    CompleteEnumeratedType t;
    KTYPES_TRY_ASSIGN(t.enum_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bit_bound, r.read_u16());
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.literal_seq, decode_seq<CompleteEnumeratedLiteral>(r, read_literal));
    return t;
}

DecodeResult<CompleteBitflag> read_bitflag(BufferReader& r) {
    CompleteBitflag f;
    KTYPES_TRY_ASSIGN(f.position, r.read_u16());
    KTYPES_TRY_ASSIGN(f.flags, r.read_u16());
    KTYPES_TRY_ASSIGN(f.detail, CompleteMemberDetail::decode_from(r));
    return f;
}

DecodeResult<CompleteBitmaskType> read_bitmask(BufferReader& r) {
    CompleteBitmaskType t;
    KTYPES_TRY_ASSIGN(t.bitmask_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bit_bound, r.read_u16());
    KTYPES_TRY_ASSIGN(t.detail, CompleteTypeDetail::decode_from(r));
    KTYPES_TRY_ASSIGN(t.flag_seq, decode_seq<CompleteBitflag>(r, read_bitflag));
    return t;
}

template <class T>
DecodeResult<CompleteTypeObject> wrap(DecodeResult<T>&& payload) {
    if (!payload) return std::unexpected(std::move(payload).error());
    return CompleteTypeObject{std::move(*payload)};
}

}  // namespace

TypeObjectKind CompleteTypeObject::kind() const noexcept {
    static constexpr TypeObjectKind kinds[] = {
        TypeObjectKind::Alias,    TypeObjectKind::Annotation, TypeObjectKind::Structure, TypeObjectKind::Union,
        TypeObjectKind::Bitset,   TypeObjectKind::Sequence,   TypeObjectKind::Array,     TypeObjectKind::Map,
        TypeObjectKind::Enumerated, TypeObjectKind::Bitmask,
    };
    return kinds[value.index()];
}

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
    std::uint8_t octet = 0;
    KTYPES_TRY_ASSIGN(octet, r.read_u8());
    TypeObjectKind k{};
    if (!type_object_kind_from_octet(octet, k)) return std::unexpected(CdrDecodeError::UnknownKind{octet});
    switch (k) {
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
    return std::unexpected(CdrDecodeError::UnknownKind{octet});
}

}  // namespace kaldrin::types
