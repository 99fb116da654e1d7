#include "types/type_object_minimal.hpp"

#include "types/type_codec_detail.hpp"

namespace kaldrin::types {

using cdr::BufferReader;
using cdr::BufferWriter;
using cdr::DecodeResult;
using cdr::EncodeResult;

namespace {

namespace min_wire = detail::min_wire;

void write_name_hash(BufferWriter& w, const NameHash& h) { w.write_bytes(h); }

DecodeResult<NameHash> read_name_hash(BufferReader& r) { return detail::read_array<4>(r); }

// --- records -------------------------------------------------------------------

EncodeResult write_element(BufferWriter& w, const MinimalCollectionElement& e) {
    w.write_u16(e.element_flags);
    return e.type.encode_into(w);
}

DecodeResult<MinimalCollectionElement> read_element(BufferReader& r) {
    MinimalCollectionElement e;
    KTYPES_TRY_ASSIGN(e.element_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(e.type, TypeIdentifier::decode_with_depth(r, 0));
    return e;
}

EncodeResult write_parameter(BufferWriter& w, const MinimalAnnotationParameter& p) {
    return detail::write_annotation_parameter(w, p, ANNOTATION_PARAMETER_VALUE_TOO_LONG);
}

EncodeResult write_struct_member(BufferWriter& w, const MinimalStructMember& m) {
    w.write_u32(m.member_id);
    w.write_u16(m.member_flags);
    KTYPES_TRY(m.member_type_id.encode_into(w));
    write_name_hash(w, m.name_hash);  // right behind the identifier, unpadded
    return {};
}
// member_id, member_flags, member_type_id, name_hash.
constexpr std::uint64_t STRUCT_MEMBER_MIN_WIRE = 4 + 2 + min_wire::IDENTIFIER + min_wire::NAME_HASH;

EncodeResult write_union_member(BufferWriter& w, const MinimalUnionMember& m) {
    KTYPES_TRY(m.common.encode_into(w));
    write_name_hash(w, m.name_hash);
    return {};
}
constexpr std::uint64_t UNION_MEMBER_MIN_WIRE = min_wire::COMMON_UNION_MEMBER + min_wire::NAME_HASH;

// position, flags, bitcount and holder_type as single octets, name_hash:
// 10 bytes, never padded inside.
EncodeResult write_bitfield(BufferWriter& w, const MinimalBitfield& f) {
    w.write_u16(f.position);
    w.write_u16(f.flags);
    w.write_u8(f.bitcount);
    w.write_u8(f.holder_type);
    write_name_hash(w, f.name_hash);
    return {};
}

DecodeResult<MinimalBitfield> read_bitfield(BufferReader& r) {
    MinimalBitfield f;
    KTYPES_TRY_ASSIGN(f.position, r.read_u16());
    KTYPES_TRY_ASSIGN(f.flags, r.read_u16());
    KTYPES_TRY_ASSIGN(f.bitcount, r.read_u8());
    KTYPES_TRY_ASSIGN(f.holder_type, r.read_u8());
    KTYPES_TRY_ASSIGN(f.name_hash, read_name_hash(r));
    return f;
}
constexpr std::uint64_t BITFIELD_MIN_WIRE = 2 + 2 + 1 + 1 + min_wire::NAME_HASH;

EncodeResult write_literal(BufferWriter& w, const MinimalEnumeratedLiteral& l) {
    w.write_i32(l.value);
    w.write_u16(l.flags);
    write_name_hash(w, l.name_hash);
    return {};
}

DecodeResult<MinimalEnumeratedLiteral> read_literal(BufferReader& r) {
    MinimalEnumeratedLiteral l;
    KTYPES_TRY_ASSIGN(l.value, r.read_i32());
    KTYPES_TRY_ASSIGN(l.flags, r.read_u16());
    KTYPES_TRY_ASSIGN(l.name_hash, read_name_hash(r));
    return l;
}
constexpr std::uint64_t LITERAL_MIN_WIRE = 4 + 2 + min_wire::NAME_HASH;

EncodeResult write_bitflag(BufferWriter& w, const MinimalBitflag& f) {
    w.write_u16(f.position);
    w.write_u16(f.flags);
    write_name_hash(w, f.name_hash);
    return {};
}

DecodeResult<MinimalBitflag> read_bitflag(BufferReader& r) {
    MinimalBitflag f;
    KTYPES_TRY_ASSIGN(f.position, r.read_u16());
    KTYPES_TRY_ASSIGN(f.flags, r.read_u16());
    KTYPES_TRY_ASSIGN(f.name_hash, read_name_hash(r));
    return f;
}
constexpr std::uint64_t BITFLAG_MIN_WIRE = 2 + 2 + min_wire::NAME_HASH;

EncodeResult write_dimension(BufferWriter& w, std::uint32_t d) {
    w.write_u32(d);
    return {};
}

DecodeResult<std::uint32_t> read_dimension(BufferReader& r) { return r.read_u32(); }

}  // namespace

// --- Annotation ---------------------------------------------------------------

EncodeResult MinimalAnnotationType::encode_into(BufferWriter& w) const {
    w.write_u16(annotation_flag);
    return encode_seq(w, member_seq, write_parameter);
}

DecodeResult<MinimalAnnotationType> MinimalAnnotationType::decode_from(BufferReader& r) {
    MinimalAnnotationType t;
    KTYPES_TRY_ASSIGN(t.annotation_flag, r.read_u16());
    KTYPES_TRY_ASSIGN(t.member_seq, decode_seq<MinimalAnnotationParameter>(
                                        r, detail::read_annotation_parameter<MinimalAnnotationParameter>,
                                        min_wire::ANNOTATION_PARAMETER));
    return t;
}

// --- Structure ----------------------------------------------------------------

EncodeResult MinimalStructType::encode_into(BufferWriter& w) const {
    w.write_u16(struct_flags);
    KTYPES_TRY(base_type.encode_into(w));
    return encode_seq(w, member_seq, write_struct_member);
}

DecodeResult<MinimalStructMember> MinimalStructMember::decode_from(BufferReader& r) {
    MinimalStructMember m;
    KTYPES_TRY_ASSIGN(m.member_id, r.read_u32());
    KTYPES_TRY_ASSIGN(m.member_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(m.member_type_id, TypeIdentifier::decode_with_depth(r, 0));
    KTYPES_TRY_ASSIGN(m.name_hash, read_name_hash(r));
    return m;
}

DecodeResult<MinimalStructType> MinimalStructType::decode_from(BufferReader& r) {
    MinimalStructType t;
    KTYPES_TRY_ASSIGN(t.struct_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.base_type, TypeIdentifier::decode_with_depth(r, 0));
    KTYPES_TRY_ASSIGN(t.member_seq,
                      decode_seq<MinimalStructMember>(r, MinimalStructMember::decode_from, STRUCT_MEMBER_MIN_WIRE));
    return t;
}

// --- Union --------------------------------------------------------------------

EncodeResult MinimalUnionType::encode_into(BufferWriter& w) const {
    w.write_u16(union_flags);
    w.write_u16(discriminator.member_flags);
    KTYPES_TRY(discriminator.type_id.encode_into(w));
    return encode_seq(w, member_seq, write_union_member);
}

DecodeResult<MinimalUnionMember> MinimalUnionMember::decode_from(BufferReader& r) {
    MinimalUnionMember m;
    KTYPES_TRY_ASSIGN(m.common, CommonUnionMember::decode_from(r));
    KTYPES_TRY_ASSIGN(m.name_hash, read_name_hash(r));
    return m;
}

DecodeResult<MinimalUnionType> MinimalUnionType::decode_from(BufferReader& r) {
    MinimalUnionType t;
    KTYPES_TRY_ASSIGN(t.union_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.discriminator.member_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.discriminator.type_id, TypeIdentifier::decode_with_depth(r, 0));
    KTYPES_TRY_ASSIGN(t.member_seq,
                      decode_seq<MinimalUnionMember>(r, MinimalUnionMember::decode_from, UNION_MEMBER_MIN_WIRE));
    return t;
}

// --- Bitset -------------------------------------------------------------------

EncodeResult MinimalBitsetType::encode_into(BufferWriter& w) const {
    w.write_u16(bitset_flags);
    return encode_seq(w, field_seq, write_bitfield);
}

DecodeResult<MinimalBitsetType> MinimalBitsetType::decode_from(BufferReader& r) {
    MinimalBitsetType t;
    KTYPES_TRY_ASSIGN(t.bitset_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.field_seq, decode_seq<MinimalBitfield>(r, read_bitfield, BITFIELD_MIN_WIRE));
    return t;
}

// --- Collections --------------------------------------------------------------

DecodeResult<MinimalSequenceType> MinimalSequenceType::decode_from(BufferReader& r) {
    MinimalSequenceType t;
    KTYPES_TRY_ASSIGN(t.collection_flag, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bound, r.read_u32());
    KTYPES_TRY_ASSIGN(t.element, read_element(r));
    return t;
}

EncodeResult MinimalArrayType::encode_into(BufferWriter& w) const {
    w.write_u16(collection_flag);
    KTYPES_TRY(encode_seq(w, bound_seq, write_dimension));
    return write_element(w, element);
}

DecodeResult<MinimalArrayType> MinimalArrayType::decode_from(BufferReader& r) {
    MinimalArrayType t;
    KTYPES_TRY_ASSIGN(t.collection_flag, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bound_seq, decode_seq<std::uint32_t>(r, read_dimension, 4));
    KTYPES_TRY_ASSIGN(t.element, read_element(r));
    return t;
}

EncodeResult MinimalMapType::encode_into(BufferWriter& w) const {
    w.write_u16(collection_flag);
    w.write_u32(bound);
    KTYPES_TRY(write_element(w, key));  // the key comes first
    return write_element(w, element);
}

DecodeResult<MinimalMapType> MinimalMapType::decode_from(BufferReader& r) {
    MinimalMapType t;
    KTYPES_TRY_ASSIGN(t.collection_flag, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bound, r.read_u32());
    KTYPES_TRY_ASSIGN(t.key, read_element(r));
    KTYPES_TRY_ASSIGN(t.element, read_element(r));
    return t;
}

// --- Enumerated and bitmask -----------------------------------------------------

EncodeResult MinimalEnumeratedType::encode_into(BufferWriter& w) const {
    w.write_u16(enum_flags);
    w.write_u16(bit_bound);
    return encode_seq(w, literal_seq, write_literal);
}

DecodeResult<MinimalEnumeratedType> MinimalEnumeratedType::decode_from(BufferReader& r) {
    MinimalEnumeratedType t;
    KTYPES_TRY_ASSIGN(t.enum_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bit_bound, r.read_u16());
    KTYPES_TRY_ASSIGN(t.literal_seq, decode_seq<MinimalEnumeratedLiteral>(r, read_literal, LITERAL_MIN_WIRE));
    return t;
}

EncodeResult MinimalBitmaskType::encode_into(BufferWriter& w) const {
    w.write_u16(bitmask_flags);
    w.write_u16(bit_bound);
    return encode_seq(w, flag_seq, write_bitflag);
}

DecodeResult<MinimalBitmaskType> MinimalBitmaskType::decode_from(BufferReader& r) {
    MinimalBitmaskType t;
    KTYPES_TRY_ASSIGN(t.bitmask_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bit_bound, r.read_u16());
    KTYPES_TRY_ASSIGN(t.flag_seq, decode_seq<MinimalBitflag>(r, read_bitflag, BITFLAG_MIN_WIRE));
    return t;
}

// --- Alias and the object -----------------------------------------------------

DecodeResult<MinimalAliasType> MinimalAliasType::decode_from(BufferReader& r) {
    MinimalAliasType t;
    KTYPES_TRY_ASSIGN(t.alias_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.related_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.related_type, TypeIdentifier::decode_with_depth(r, 0));
    return t;
}

TypeObjectKind MinimalTypeObject::kind() const noexcept { return TYPE_OBJECT_KIND_ORDER[value.index()]; }

namespace {

// Alias and Sequence have no encoder of their own; every other payload does.
struct MinimalEncoder {
    BufferWriter& w;
    EncodeResult operator()(const MinimalAliasType& a) const {
        w.write_u16(a.alias_flags);
        w.write_u16(a.related_flags);
        return a.related_type.encode_into(w);
    }
    EncodeResult operator()(const MinimalSequenceType& s) const {
        w.write_u16(s.collection_flag);
        w.write_u32(s.bound);
        return write_element(w, s.element);
    }
    template <class T>
    EncodeResult operator()(const T& payload) const {
        return payload.encode_into(w);
    }
};

}  // namespace

EncodeResult MinimalTypeObject::encode_into(BufferWriter& w) const {
    w.write_u8(static_cast<std::uint8_t>(kind()));
    return std::visit(MinimalEncoder{w}, value);
}

DecodeResult<MinimalTypeObject> MinimalTypeObject::decode_from(BufferReader& r) {
    auto kind = detail::read_type_object_kind(r);
    if (!kind) return std::unexpected(kind.error());
    auto wrap = [](auto&& payload) { return detail::wrap_payload<MinimalTypeObject>(std::move(payload)); };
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
    return std::unexpected(cdr::CdrDecodeError::UnknownKind{static_cast<std::uint8_t>(*kind)});
}

}  // namespace kaldrin::types
