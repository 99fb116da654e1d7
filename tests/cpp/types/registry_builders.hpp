/*
 * Builds TypeIdentifier values and minimal type objects from short arguments for tests. hash_of
 * makes repeatable equivalence hashes, which mh and ch wrap as minimal or complete hash
 * identifiers. The collection builders nest any identifier as an element or a key. The min_*
 * builders fill minimal struct, enum, union, alias and collection objects, with Member and Literal
 * as short descriptions and name_hash turning one byte into a name hash. Builders that nest
 * identifiers take them by value and move them in.
 */
#pragma once
// Small builders for type identifiers and minimal type objects used by the
// registry, assignability and matcher tests.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "types/resolve.hpp"
#include "types/type_identifier.hpp"
#include "types/type_object.hpp"

namespace kaldrin::types::testing {

using TI = TypeIdentifier;

// A hash whose first two bytes carry n (big-endian) and whose other bytes are
// a fixed pattern, so distinct n give distinct hashes.
inline EquivalenceHash hash_of(std::uint32_t n) {
    // Bytes 0 and 1 hold bits 8–15 and 0–7 of n, and byte 2 holds bits 16–23, so values of n below
    // 2^24 give distinct hashes; for n = 0x010203 the hash starts 02 03 01.
    EquivalenceHash h{};
    h[0] = static_cast<std::uint8_t>(n >> 8);
    h[1] = static_cast<std::uint8_t>(n);
    h[2] = static_cast<std::uint8_t>(n >> 16);
    // Each later byte i gets 0xA0 + i (byte 3 is 0xA3) and does not depend on n.
    for (std::size_t i = 3; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0xA0 + i);
    return h;
}

// mh(n) and ch(n) carry the same hash bytes but differ in form, so they compare unequal.
inline TI mh(std::uint32_t n) { return TI::minimal_hash(hash_of(n)); }
inline TI ch(std::uint32_t n) { return TI::complete_hash(hash_of(n)); }
inline TI prim(PrimitiveKind k) { return TI::primitive(k); }
inline TI i16() { return prim(PrimitiveKind::Int16); }
inline TI i32() { return prim(PrimitiveKind::Int32); }
inline TI i64() { return prim(PrimitiveKind::Int64); }

inline TI str8s(std::uint8_t b) { return TI::String8Small{b}; }
inline TI str8l(std::uint32_t b) { return TI::String8Large{b}; }
inline TI str16s(std::uint8_t b) { return TI::String16Small{b}; }
inline TI str16l(std::uint32_t b) { return TI::String16Large{b}; }

inline TI seq_s(std::uint8_t bound, TI elem, PlainCollectionHeader h = {}) {
    return TI::PlainSequenceSmall{h, bound, std::move(elem)};
}
inline TI seq_l(std::uint32_t bound, TI elem, PlainCollectionHeader h = {}) {
    return TI::PlainSequenceLarge{h, bound, std::move(elem)};
}
inline TI arr_s(std::vector<std::uint8_t> dims, TI elem) {
    return TI::PlainArraySmall{{}, std::move(dims), std::move(elem)};
}
inline TI arr_l(std::vector<std::uint32_t> dims, TI elem) {
    return TI::PlainArrayLarge{{}, std::move(dims), std::move(elem)};
}
// The key is the first argument, but the aggregate orders element, key flags (0) and then key.
inline TI map_s(std::uint8_t bound, TI key, TI elem) {
    return TI::PlainMapSmall{{}, bound, std::move(elem), 0, std::move(key)};
}
inline TI map_l(std::uint32_t bound, TI key, TI elem) {
    return TI::PlainMapLarge{{}, bound, std::move(elem), 0, std::move(key)};
}

inline MinimalTypeObject min_alias(TI related) { return MinimalTypeObject{MinimalAliasType{0, 0, std::move(related)}}; }
// Only a fixed type name and the related type are set; every other field keeps its default.
inline CompleteTypeObject complete_alias(TI related) {
    CompleteAliasType a;
    a.detail.type_name = "Alias";
    a.body.related_type = std::move(related);
    return CompleteTypeObject{std::move(a)};
}

struct Member {
    std::uint32_t id;
    TI type;
    std::uint8_t name = 0;  // first byte of the name hash
    std::uint16_t flags = 0;
};

// Only the first byte varies, so members given the same name byte get equal hashes.
inline NameHash name_hash(std::uint8_t n) { return NameHash{n, 0x11, 0x22, 0x33}; }

// members is taken by value because each Member's type is moved out into the struct; the default
// base TI{} is the no-type identifier, and ids and flags are copied in list order.
inline MinimalTypeObject min_struct(std::uint16_t flags, std::vector<Member> members, TI base = {}) {
    MinimalStructType s;
    s.struct_flags = flags;
    s.base_type = std::move(base);
    for (auto& m : members) {
        s.member_seq.push_back(MinimalStructMember{m.id, m.flags, std::move(m.type), name_hash(m.name)});
    }
    return MinimalTypeObject{std::move(s)};
}

// Single-bit values that can be ORed, e.g. kFinal | kMutable is 0x0005.
inline constexpr std::uint16_t kFinal = 0x0001;
inline constexpr std::uint16_t kAppendable = 0x0002;
inline constexpr std::uint16_t kMutable = 0x0004;
inline constexpr std::uint16_t kOptional = 0x0008;

struct Literal {
    std::int32_t value;
    std::uint8_t name;
};

inline MinimalTypeObject min_enum(std::uint16_t flags, std::uint16_t bit_bound, std::vector<Literal> literals) {
    MinimalEnumeratedType e;
    e.enum_flags = flags;
    e.bit_bound = bit_bound;
    for (const auto& l : literals) e.literal_seq.push_back(MinimalEnumeratedLiteral{l.value, 0, name_hash(l.name)});
    return MinimalTypeObject{std::move(e)};
}

inline MinimalTypeObject min_union(TI discriminator, std::vector<Member> members) {
    MinimalUnionType u;
    u.discriminator.type_id = std::move(discriminator);
    // Case labels are handed out by position: three members get labels 0, 1 and 2, whatever their
    // ids.
    std::int32_t label = 0;
    for (auto& m : members) {
        u.member_seq.push_back(
            MinimalUnionMember{CommonUnionMember{m.id, m.flags, std::move(m.type), {label++}}, name_hash(m.name)});
    }
    return MinimalTypeObject{std::move(u)};
}

inline MinimalTypeObject min_sequence(std::uint32_t bound, TI element) {
    // Element flags are 0 here and in min_array and min_map; min_map moves the key in before the
    // element.
    return MinimalTypeObject{MinimalSequenceType{0, bound, MinimalCollectionElement{0, std::move(element)}}};
}
inline MinimalTypeObject min_array(std::vector<std::uint32_t> dims, TI element) {
    return MinimalTypeObject{MinimalArrayType{0, std::move(dims), MinimalCollectionElement{0, std::move(element)}}};
}
inline MinimalTypeObject min_map(std::uint32_t bound, TI key, TI element) {
    return MinimalTypeObject{MinimalMapType{0, bound, MinimalCollectionElement{0, std::move(key)},
                                            MinimalCollectionElement{0, std::move(element)}}};
}

}  // namespace kaldrin::types::testing
