#pragma once
// Internal helpers of the type-system codecs (identifiers, type objects,
// TypeLookup bodies). Not part of any public interface: include only from
// src/types/*.cpp.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "cdr/buffer.hpp"
#include "types/type_object_common.hpp"

namespace kaldrin::types::detail {

// Fewest bytes one list element can take on the wire (with zero padding).
// Decoders divide the bytes left by it before reserving, so a forged count
// reserves no more elements than the input could really hold.
namespace min_wire {
inline constexpr std::uint64_t IDENTIFIER = 1;  // the discriminator octet alone
inline constexpr std::uint64_t STRING = 4 + 1;  // length word and the NUL
inline constexpr std::uint64_t NAME_HASH = 4;
// name; unit, min, max and hash_id presence words (trailing_text may be
// missing); the custom-annotation presence word.
inline constexpr std::uint64_t MEMBER_DETAIL = STRING + 4 * 4 + 4;
// member_id, member_flags, member_type_id, name, default_value length.
inline constexpr std::uint64_t ANNOTATION_PARAMETER = 4 + 2 + IDENTIFIER + STRING + 4;
// member_id, member_flags, type_id, label count.
inline constexpr std::uint64_t COMMON_UNION_MEMBER = 4 + 2 + IDENTIFIER + 4;
// The smallest type object: a minimal alias (kind, two flag words, identifier).
inline constexpr std::uint64_t TYPE_OBJECT = 1 + 2 + 2 + IDENTIFIER;
}  // namespace min_wire

inline bool fits_u32(std::size_t n) {
    return static_cast<std::uint64_t>(n) <= std::numeric_limits<std::uint32_t>::max();
}

// Writes a list count, failing with `text` when it does not fit 32 bits.
inline cdr::EncodeResult write_count(cdr::BufferWriter& w, std::size_t n, const char* text = SEQUENCE_TOO_LONG) {
    if (!fits_u32(n)) return std::unexpected(cdr::CdrEncodeError{text});
    w.write_u32(static_cast<std::uint32_t>(n));
    return {};
}

// A length-prefixed opaque byte string: u32 length then the bytes raw.
inline cdr::EncodeResult write_byte_string(cdr::BufferWriter& w, const std::vector<std::uint8_t>& bytes,
                                           const char* text) {
    if (!fits_u32(bytes.size())) return std::unexpected(cdr::CdrEncodeError{text});
    w.write_u32(static_cast<std::uint32_t>(bytes.size()));
    w.write_bytes(bytes);
    return {};
}

// Reads u32 length L, then L raw bytes; fewer than L left fails with
// UnexpectedEof{L, position after the length}. Nothing is allocated first.
inline cdr::DecodeResult<std::vector<std::uint8_t>> read_byte_string(cdr::BufferReader& r) {
    auto len = r.read_u32();
    if (!len) return std::unexpected(len.error());
    auto bytes = r.read_bytes(*len);
    if (!bytes) return std::unexpected(bytes.error());
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// Reads n raw octets into a fixed array (UnexpectedEof{n, pos} when short).
template <std::size_t N>
cdr::DecodeResult<std::array<std::uint8_t, N>> read_array(cdr::BufferReader& r) {
    auto bytes = r.read_bytes(N);
    if (!bytes) return std::unexpected(bytes.error());
    std::array<std::uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// Annotation parameters of minimal and complete annotation types share one
// layout: member_id u32, member_flags u16, member_type_id, name string,
// default_value as u32 length and raw bytes. Only the text for an oversized
// default value differs between the two.
template <class Param>
cdr::EncodeResult write_annotation_parameter(cdr::BufferWriter& w, const Param& p, const char* default_too_long) {
    w.write_u32(p.member_id);
    w.write_u16(p.member_flags);
    if (auto res = p.member_type_id.encode_into(w); !res) return res;
    if (auto res = w.write_string(p.name); !res) return res;
    return write_byte_string(w, p.default_value, default_too_long);
}

template <class Param>
cdr::DecodeResult<Param> read_annotation_parameter(cdr::BufferReader& r) {
    Param p;
    auto member_id = r.read_u32();
    if (!member_id) return std::unexpected(std::move(member_id).error());
    p.member_id = std::move(*member_id);
    auto member_flags = r.read_u16();
    if (!member_flags) return std::unexpected(std::move(member_flags).error());
    p.member_flags = std::move(*member_flags);
    auto member_type_id = TypeIdentifier::decode_with_depth(r, 0);
    if (!member_type_id) return std::unexpected(std::move(member_type_id).error());
    p.member_type_id = std::move(*member_type_id);
    auto name = r.read_string();
    if (!name) return std::unexpected(std::move(name).error());
    p.name = std::move(*name);
    auto default_value = read_byte_string(r);
    if (!default_value) return std::unexpected(std::move(default_value).error());
    p.default_value = std::move(*default_value);
    return p;
}

// The layout of a complete collection element, which a complete alias body
// shares: flags u16, type identifier, member annotations, custom annotations.
cdr::EncodeResult write_element_fields(cdr::BufferWriter& w, std::uint16_t flags, const TypeIdentifier& type,
                                       const AppliedBuiltinMemberAnnotations& ann_builtin,
                                       const OptionalAppliedAnnotationSeq& ann_custom);
// Reads the same fields into the caller's (local, not yet published) object.
cdr::DecodeResult<void> read_element_fields(cdr::BufferReader& r, std::uint16_t& flags, TypeIdentifier& type,
                                            AppliedBuiltinMemberAnnotations& ann_builtin,
                                            OptionalAppliedAnnotationSeq& ann_custom);

// ---------------------------------------------------------------------------
// Field lists: one list of a record's members in wire order drives its
// writer, its reader and the fewest octets it takes on the wire, so the three
// cannot drift apart.
//
//   template <> struct WireFields<MinimalBitfield>
//       : Fields<&MinimalBitfield::position, &MinimalBitfield::flags, ...> {};
//   WireFields<MinimalBitfield>::write(w, f); WireFields<MinimalBitfield>::read(r);
//   WireFields<MinimalBitfield>::min_wire()   // for list reservations

// How one field of type T is written and read, and its fewest octets.
template <class T>
struct Field;

// The field list of a record (specialized per record).
template <class T>
struct WireFields;

template <class T>
concept HasWireFields = requires { sizeof(WireFields<T>); };

template <class C, class M>
M member_type_of(M C::*);
// The type of the data member a member pointer names.
template <auto Member>
using MemberType = decltype(member_type_of(Member));

template <auto... Members>
struct Fields {
    // Asked only of records that are list elements, so the fields of other
    // records need no smallest size.
    static constexpr std::uint64_t min_wire() { return (Field<MemberType<Members>>::MIN_WIRE + ...); }

    template <class T>
    static cdr::EncodeResult write(cdr::BufferWriter& w, const T& v) {
        cdr::EncodeResult result;
        ((result = result ? Field<MemberType<Members>>::write(w, v.*Members) : result), ...);
        return result;
    }

    template <class T>
    static cdr::DecodeResult<T> read(cdr::BufferReader& r) {
        T v{};
        std::optional<cdr::CdrDecodeError> failed;
        auto one = [&]<auto Member>() {
            if (failed) return;
            auto got = Field<MemberType<Member>>::read(r);
            if (!got) {
                failed = std::move(got).error();
                return;
            }
            v.*Member = std::move(*got);
        };
        (one.template operator()<Members>(), ...);
        if (failed) return std::unexpected(std::move(*failed));
        return v;
    }
};

// A number: CDR-aligned by the buffer, in its byte order.
template <class T, void (cdr::BufferWriter::*Write)(T), cdr::DecodeResult<T> (cdr::BufferReader::*Read)()>
struct NumberField {
    static constexpr std::uint64_t MIN_WIRE = sizeof(T);
    static cdr::EncodeResult write(cdr::BufferWriter& w, T v) {
        (w.*Write)(v);
        return {};
    }
    static cdr::DecodeResult<T> read(cdr::BufferReader& r) { return (r.*Read)(); }
};
template <>
struct Field<std::uint8_t> : NumberField<std::uint8_t, &cdr::BufferWriter::write_u8, &cdr::BufferReader::read_u8> {};
template <>
struct Field<std::uint16_t> : NumberField<std::uint16_t, &cdr::BufferWriter::write_u16, &cdr::BufferReader::read_u16> {
};
template <>
struct Field<std::uint32_t> : NumberField<std::uint32_t, &cdr::BufferWriter::write_u32, &cdr::BufferReader::read_u32> {
};
template <>
struct Field<std::int32_t> : NumberField<std::int32_t, &cdr::BufferWriter::write_i32, &cdr::BufferReader::read_i32> {};

// A name hash: four raw octets.
template <>
struct Field<NameHash> {
    static constexpr std::uint64_t MIN_WIRE = min_wire::NAME_HASH;
    static cdr::EncodeResult write(cdr::BufferWriter& w, const NameHash& h) {
        w.write_bytes(h);
        return {};
    }
    static cdr::DecodeResult<NameHash> read(cdr::BufferReader& r) { return read_array<4>(r); }
};

template <>
struct Field<TypeIdentifier> {
    static constexpr std::uint64_t MIN_WIRE = min_wire::IDENTIFIER;
    static cdr::EncodeResult write(cdr::BufferWriter& w, const TypeIdentifier& t) { return t.encode_into(w); }
    static cdr::DecodeResult<TypeIdentifier> read(cdr::BufferReader& r) {
        return TypeIdentifier::decode_with_depth(r, 0);
    }
};

// A record with its own encode_into / decode_from.
template <class T>
struct CodecField {
    static cdr::EncodeResult write(cdr::BufferWriter& w, const T& v) { return v.encode_into(w); }
    static cdr::DecodeResult<T> read(cdr::BufferReader& r) { return T::decode_from(r); }
};
template <>
struct Field<CommonUnionMember> : CodecField<CommonUnionMember> {
    static constexpr std::uint64_t MIN_WIRE = min_wire::COMMON_UNION_MEMBER;
};
template <>
struct Field<CompleteMemberDetail> : CodecField<CompleteMemberDetail> {
    static constexpr std::uint64_t MIN_WIRE = min_wire::MEMBER_DETAIL;
};
template <>
struct Field<CompleteTypeDetail> : CodecField<CompleteTypeDetail> {};
template <>
struct Field<AppliedBuiltinTypeAnnotations> : CodecField<AppliedBuiltinTypeAnnotations> {};
template <>
struct Field<AppliedBuiltinMemberAnnotations> : CodecField<AppliedBuiltinMemberAnnotations> {};
template <>
struct Field<OptionalAppliedAnnotationSeq> : CodecField<OptionalAppliedAnnotationSeq> {};
template <>
struct Field<CompleteCollectionElement> {
    static cdr::EncodeResult write(cdr::BufferWriter& w, const CompleteCollectionElement& e) {
        return e.encode_into(w);
    }
    static cdr::DecodeResult<CompleteCollectionElement> read(cdr::BufferReader& r) {
        return decode_complete_collection_element(r);
    }
};

// A record described by its field list.
template <HasWireFields T>
struct Field<T> {
    static constexpr std::uint64_t MIN_WIRE = WireFields<T>::min_wire();
    static cdr::EncodeResult write(cdr::BufferWriter& w, const T& v) { return WireFields<T>::write(w, v); }
    static cdr::DecodeResult<T> read(cdr::BufferReader& r) { return WireFields<T>::template read<T>(r); }
};

// A counted list of fields: the count, then each element.
template <class T>
struct Field<std::vector<T>> {
    static constexpr std::uint64_t MIN_WIRE = 4;
    static cdr::EncodeResult write(cdr::BufferWriter& w, const std::vector<T>& v) {
        return encode_seq(w, v, Field<T>::write);
    }
    static cdr::DecodeResult<std::vector<T>> read(cdr::BufferReader& r) {
        return decode_seq<T>(r, Field<T>::read, Field<T>::MIN_WIRE);
    }
};

// Wraps a decoded payload into its type object (minimal or complete).
template <class Object, class Payload>
cdr::DecodeResult<Object> wrap_payload(cdr::DecodeResult<Payload>&& payload) {
    if (!payload) return std::unexpected(std::move(payload).error());
    return Object{std::move(*payload)};
}

// Reads the kind octet that opens a type object: UnexpectedEof{1, pos} on
// empty input, UnknownKind{octet} for an octet outside the kind table.
inline cdr::DecodeResult<TypeObjectKind> read_type_object_kind(cdr::BufferReader& r) {
    std::uint8_t octet = 0;
    auto octet_read = r.read_u8();
    if (!octet_read) return std::unexpected(std::move(octet_read).error());
    octet = std::move(*octet_read);
    TypeObjectKind k{};
    if (!type_object_kind_from_octet(octet, k)) return std::unexpected(cdr::CdrDecodeError::UnknownKind{octet});
    return k;
}

}  // namespace kaldrin::types::detail
