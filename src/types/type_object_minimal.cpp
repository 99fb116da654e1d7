#include "types/type_object_minimal.hpp"

#include "types/type_codec_detail.hpp"

namespace kaldrin::types {

using cdr::BufferReader;
using cdr::BufferWriter;
using cdr::CdrDecodeError;
using cdr::DecodeResult;
using cdr::EncodeResult;

namespace {

void write_name_hash(BufferWriter& w, const NameHash& h) { w.write_bytes(h); }

DecodeResult<NameHash> read_name_hash(BufferReader& r) { return detail::read_array<4>(r); }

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

// Reads a counted list whose elements are decoded by `read_one`, reserving
// at most min(count, bytes left after the count, 4096) elements up front.
template <class T, class F>
DecodeResult<std::vector<T>> read_list(BufferReader& r, F&& read_one) {
    return decode_seq<T>(r, std::forward<F>(read_one));
}

}  // namespace

// --- Annotation ---------------------------------------------------------------

EncodeResult MinimalAnnotationType::encode_into(BufferWriter& w) const {
    w.write_u16(annotation_flag);
    KTYPES_TRY(detail::write_count(w, member_seq.size()));
    for (const MinimalAnnotationParameter& p : member_seq) {
        w.write_u32(p.member_id);
        w.write_u16(p.member_flags);
        KTYPES_TRY(p.member_type_id.encode_into(w));
        KTYPES_TRY(w.write_string(p.name));
        KTYPES_TRY(detail::write_byte_string(w, p.default_value, kAnnotationParameterValueTooLong));
    }
    return {};
}

DecodeResult<MinimalAnnotationType> MinimalAnnotationType::decode_from(BufferReader& r) {
    MinimalAnnotationType t;
    KTYPES_TRY_ASSIGN(t.annotation_flag, r.read_u16());
    KTYPES_TRY_ASSIGN(t.member_seq, read_list<MinimalAnnotationParameter>(r, [](BufferReader& br)
                                                                               -> DecodeResult<MinimalAnnotationParameter> {
        MinimalAnnotationParameter p;
        KTYPES_TRY_ASSIGN(p.member_id, br.read_u32());
        KTYPES_TRY_ASSIGN(p.member_flags, br.read_u16());
        KTYPES_TRY_ASSIGN(p.member_type_id, TypeIdentifier::decode_with_depth(br, 0));
        KTYPES_TRY_ASSIGN(p.name, br.read_string());
        KTYPES_TRY_ASSIGN(p.default_value, detail::read_byte_string(br));
        return p;
    }));
    return t;
}

// --- Structure ----------------------------------------------------------------

EncodeResult MinimalStructType::encode_into(BufferWriter& w) const {
    w.write_u16(struct_flags);
    KTYPES_TRY(base_type.encode_into(w));
    KTYPES_TRY(detail::write_count(w, member_seq.size()));
    for (const MinimalStructMember& m : member_seq) {
        w.write_u32(m.member_id);
        w.write_u16(m.member_flags);
        KTYPES_TRY(m.member_type_id.encode_into(w));
        write_name_hash(w, m.name_hash);
    }
    return {};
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
    KTYPES_TRY_ASSIGN(t.member_seq, read_list<MinimalStructMember>(r, MinimalStructMember::decode_from));
    return t;
}

// --- Union --------------------------------------------------------------------

EncodeResult MinimalUnionType::encode_into(BufferWriter& w) const {
    w.write_u16(union_flags);
    w.write_u16(discriminator.member_flags);
    KTYPES_TRY(discriminator.type_id.encode_into(w));
    KTYPES_TRY(detail::write_count(w, member_seq.size()));
    for (const MinimalUnionMember& m : member_seq) {
        KTYPES_TRY(m.common.encode_into(w));
        write_name_hash(w, m.name_hash);
    }
    return {};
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
    KTYPES_TRY_ASSIGN(t.member_seq, read_list<MinimalUnionMember>(r, MinimalUnionMember::decode_from));
    return t;
}

// --- Bitset -------------------------------------------------------------------

EncodeResult MinimalBitsetType::encode_into(BufferWriter& w) const {
    w.write_u16(bitset_flags);
    KTYPES_TRY(detail::write_count(w, field_seq.size()));
    for (const MinimalBitfield& f : field_seq) {
        w.write_u16(f.position);
        w.write_u16(f.flags);
        w.write_u8(f.bitcount);
        w.write_u8(f.holder_type);
        write_name_hash(w, f.name_hash);
    }
    return {};
}

DecodeResult<MinimalBitsetType> MinimalBitsetType::decode_from(BufferReader& r) {
    MinimalBitsetType t;
    KTYPES_TRY_ASSIGN(t.bitset_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.field_seq, read_list<MinimalBitfield>(r, [](BufferReader& br) -> DecodeResult<MinimalBitfield> {
        MinimalBitfield f;
        KTYPES_TRY_ASSIGN(f.position, br.read_u16());
        KTYPES_TRY_ASSIGN(f.flags, br.read_u16());
        KTYPES_TRY_ASSIGN(f.bitcount, br.read_u8());
        KTYPES_TRY_ASSIGN(f.holder_type, br.read_u8());
        KTYPES_TRY_ASSIGN(f.name_hash, read_name_hash(br));
        return f;
    }));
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
    KTYPES_TRY(detail::write_count(w, bound_seq.size()));
    for (std::uint32_t b : bound_seq) w.write_u32(b);
    return write_element(w, element);
}

DecodeResult<MinimalArrayType> MinimalArrayType::decode_from(BufferReader& r) {
    MinimalArrayType t;
    KTYPES_TRY_ASSIGN(t.collection_flag, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bound_seq, read_list<std::uint32_t>(r, [](BufferReader& br) { return br.read_u32(); }));
    KTYPES_TRY_ASSIGN(t.element, read_element(r));
    return t;
}

EncodeResult MinimalMapType::encode_into(BufferWriter& w) const {
    w.write_u16(collection_flag);
    w.write_u32(bound);
    KTYPES_TRY(write_element(w, key));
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
    KTYPES_TRY(detail::write_count(w, literal_seq.size()));
    for (const MinimalEnumeratedLiteral& l : literal_seq) {
        w.write_i32(l.value);
        w.write_u16(l.flags);
        write_name_hash(w, l.name_hash);
    }
    return {};
}

DecodeResult<MinimalEnumeratedType> MinimalEnumeratedType::decode_from(BufferReader& r) {
    MinimalEnumeratedType t;
    KTYPES_TRY_ASSIGN(t.enum_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bit_bound, r.read_u16());
    KTYPES_TRY_ASSIGN(t.literal_seq,
                      read_list<MinimalEnumeratedLiteral>(r, [](BufferReader& br) -> DecodeResult<MinimalEnumeratedLiteral> {
                          MinimalEnumeratedLiteral l;
                          KTYPES_TRY_ASSIGN(l.value, br.read_i32());
                          KTYPES_TRY_ASSIGN(l.flags, br.read_u16());
                          KTYPES_TRY_ASSIGN(l.name_hash, read_name_hash(br));
                          return l;
                      }));
    return t;
}

EncodeResult MinimalBitmaskType::encode_into(BufferWriter& w) const {
    w.write_u16(bitmask_flags);
    w.write_u16(bit_bound);
    KTYPES_TRY(detail::write_count(w, flag_seq.size()));
    for (const MinimalBitflag& f : flag_seq) {
        w.write_u16(f.position);
        w.write_u16(f.flags);
        write_name_hash(w, f.name_hash);
    }
    return {};
}

DecodeResult<MinimalBitmaskType> MinimalBitmaskType::decode_from(BufferReader& r) {
    MinimalBitmaskType t;
    KTYPES_TRY_ASSIGN(t.bitmask_flags, r.read_u16());
    KTYPES_TRY_ASSIGN(t.bit_bound, r.read_u16());
    KTYPES_TRY_ASSIGN(t.flag_seq, read_list<MinimalBitflag>(r, [](BufferReader& br) -> DecodeResult<MinimalBitflag> {
        MinimalBitflag f;
        KTYPES_TRY_ASSIGN(f.position, br.read_u16());
        KTYPES_TRY_ASSIGN(f.flags, br.read_u16());
        KTYPES_TRY_ASSIGN(f.name_hash, read_name_hash(br));
        return f;
    }));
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

TypeObjectKind MinimalTypeObject::kind() const noexcept {
    static constexpr TypeObjectKind kinds[] = {
        TypeObjectKind::Alias,    TypeObjectKind::Annotation, TypeObjectKind::Structure, TypeObjectKind::Union,
        TypeObjectKind::Bitset,   TypeObjectKind::Sequence,   TypeObjectKind::Array,     TypeObjectKind::Map,
        TypeObjectKind::Enumerated, TypeObjectKind::Bitmask,
    };
    return kinds[value.index()];
}

namespace {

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

namespace {

template <class T>
DecodeResult<MinimalTypeObject> wrap(DecodeResult<T>&& payload) {
    if (!payload) return std::unexpected(std::move(payload).error());
    return MinimalTypeObject{std::move(*payload)};
}

}  // namespace

DecodeResult<MinimalTypeObject> MinimalTypeObject::decode_from(BufferReader& r) {
    std::uint8_t octet = 0;
    KTYPES_TRY_ASSIGN(octet, r.read_u8());
    TypeObjectKind k{};
    if (!type_object_kind_from_octet(octet, k)) return std::unexpected(CdrDecodeError::UnknownKind{octet});
    switch (k) {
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
    return std::unexpected(CdrDecodeError::UnknownKind{octet});
}

}  // namespace kaldrin::types
