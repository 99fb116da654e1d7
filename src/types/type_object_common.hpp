#pragma once
// Elements shared by the minimal and complete type objects, and the
// type-object kind table.
//
// API in short (all types are plain values: copies are deep, == compares
// every field):
//   TypeObjectKind                       kind octet of every type object (0x30 Alias ... 0x62 Map)
//   type_object_kind_from_octet(o, k)    false for an octet outside the table
//   CommonUnionMember                    member_id, member_flags, type_id, label_seq
//   AppliedAnnotationParameter           paramname_hash (4 opaque bytes), value (opaque bytes)
//   AppliedAnnotation                    annotation_typeid, param_seq
//   OptionalAppliedAnnotationSeq         seq: optional list (absent != present and empty)
//   VerbatimPlacement                    one of four keywords or Custom text
//   AppliedVerbatimAnnotation            placement, language, text
//   AppliedBuiltinTypeAnnotations        verbatim (optional)
//   AppliedBuiltinMemberAnnotations      unit, min, max, hash_id, trailing_text (all optional)
//   CompleteTypeDetail                   ann_builtin, ann_custom, type_name
//   CompleteMemberDetail                 name, ann_builtin, ann_custom
//   CompleteCollectionElement            element_flags, type, ann_builtin, ann_custom
// Each has encode_into(BufferWriter&) -> cdr::EncodeResult and
// static decode_from(BufferReader&) -> cdr::DecodeResult<T>
// (decode_complete_collection_element for the collection element), plus
// encode_seq / decode_seq / list_reserve for counted lists.
//
// Wire format: plain CDR in the caller's byte order and alignment, no
// DHEADER/EMHEADER; optional fields carry a 4-byte presence word (0 absent,
// 1 present) instead of the one-octet XCDR2 flag. Decoders reserve at most
// min(count, bytes left / fewest bytes per element, 4096) list elements
// before reading them and return the first fault only, never a partial value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cdr/buffer.hpp"
#include "types/type_identifier.hpp"

namespace kaldrin::types {

// ---------------------------------------------------------------------------
// Type-object kind table: the octet that opens every minimal and complete
// type object (XTypes type-kind codes; not the numbering of dynamic types).
enum class TypeObjectKind : std::uint8_t {
    Alias = 0x30,
    Enumerated = 0x40,
    Bitmask = 0x41,
    Annotation = 0x50,
    Structure = 0x51,
    Union = 0x52,
    Bitset = 0x53,
    Sequence = 0x60,
    Array = 0x61,
    Map = 0x62,
};

// The forms of a minimal or complete type object in their declaration order
// (the order of the alternatives of MinimalTypeObject::Value and
// CompleteTypeObject::Value).
inline constexpr TypeObjectKind TYPE_OBJECT_KIND_ORDER[] = {
    TypeObjectKind::Alias,      TypeObjectKind::Annotation, TypeObjectKind::Structure, TypeObjectKind::Union,
    TypeObjectKind::Bitset,     TypeObjectKind::Sequence,   TypeObjectKind::Array,     TypeObjectKind::Map,
    TypeObjectKind::Enumerated, TypeObjectKind::Bitmask,
};

bool type_object_kind_from_octet(std::uint8_t octet, TypeObjectKind& out) noexcept;
const char* to_string(TypeObjectKind kind) noexcept;

// 4-byte member name hash: opaque, written raw, never aligned or swapped.
using NameHash = std::array<std::uint8_t, 4>;

// Fixed encoder texts.
inline constexpr const char* SEQUENCE_TOO_LONG = "sequence length exceeds u32::MAX";
inline constexpr const char* UNION_LABELS_TOO_LONG = "union label sequence length exceeds u32::MAX";
inline constexpr const char* ANNOTATION_PARAMETER_VALUE_TOO_LONG = "annotation parameter value exceeds u32::MAX bytes";
inline constexpr const char* ANNOTATION_VALUE_TOO_LONG = "annotation value exceeds u32::MAX";
inline constexpr const char* ANNOTATION_DEFAULT_VALUE_TOO_LONG = "annotation default value exceeds u32::MAX";

// ---------------------------------------------------------------------------
// Counted lists: u32 count then the elements back to back.

inline constexpr std::uint64_t MAX_LIST_RESERVE = 4096;

// Room to reserve before decoding a list of `count` elements with
// `remaining` input bytes left, each element taking at least `min_wire_size`
// bytes: min(count, remaining / min_wire_size, 4096). A forged count alone
// never reserves more than the input could hold.
constexpr std::size_t list_reserve(std::uint64_t count, std::uint64_t remaining,
                                   std::uint64_t min_wire_size = 1) noexcept {
    std::uint64_t n = remaining / (min_wire_size == 0 ? 1 : min_wire_size);
    if (count < n) n = count;
    if (MAX_LIST_RESERVE < n) n = MAX_LIST_RESERVE;
    return static_cast<std::size_t>(n);
}

// Writes the count and each element with `encode_element(w, element)`.
// A list longer than 0xFFFFFFFF fails with "sequence length exceeds u32::MAX"
// before anything is written; the first element error ends the list.
template <class T, class F>
cdr::EncodeResult encode_seq(cdr::BufferWriter& w, const std::vector<T>& items, F&& encode_element) {
    if (static_cast<std::uint64_t>(items.size()) > 0xFFFFFFFFull) {
        return std::unexpected(cdr::CdrEncodeError{SEQUENCE_TOO_LONG});
    }
    w.write_u32(static_cast<std::uint32_t>(items.size()));
    for (const T& item : items) {
        auto res = encode_element(w, item);
        if (!res) return std::unexpected(res.error());
    }
    return {};
}

// Reads the count, reserves list_reserve(count, bytes left after the count,
// min_wire_size) elements, then decodes exactly count elements with
// `decode_element(r)` (returning cdr::DecodeResult<T>), growing the list as
// needed. The first element error is returned and everything read so far
// dropped. `min_wire_size` is the fewest bytes one element can occupy.
template <class T, class F>
cdr::DecodeResult<std::vector<T>> decode_seq(cdr::BufferReader& r, F&& decode_element,
                                             std::uint64_t min_wire_size = 1) {
    auto count = r.read_u32();
    if (!count) return std::unexpected(count.error());
    std::vector<T> out;
    out.reserve(list_reserve(*count, r.remaining(), min_wire_size));
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto item = decode_element(r);
        if (!item) return std::unexpected(std::move(item).error());
        out.push_back(std::move(*item));
    }
    return out;
}

// ---------------------------------------------------------------------------

// Common part of a union member (minimal and complete).
struct CommonUnionMember {
    std::uint32_t member_id = 0;
    std::uint16_t member_flags = 0;
    TypeIdentifier type_id;
    std::vector<std::int32_t> label_seq;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    static cdr::DecodeResult<CommonUnionMember> decode_from(cdr::BufferReader& r);
    friend bool operator==(const CommonUnionMember&, const CommonUnionMember&) = default;
};

// One parameter of an applied annotation: name hash and opaque value bytes.
struct AppliedAnnotationParameter {
    NameHash paramname_hash{};
    std::vector<std::uint8_t> value;
    friend bool operator==(const AppliedAnnotationParameter&, const AppliedAnnotationParameter&) = default;
};

// One custom annotation applied to a type, member or element. The parameter
// list is always present (possibly empty).
struct AppliedAnnotation {
    TypeIdentifier annotation_typeid;
    std::vector<AppliedAnnotationParameter> param_seq;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    static cdr::DecodeResult<AppliedAnnotation> decode_from(cdr::BufferReader& r);
    friend bool operator==(const AppliedAnnotation&, const AppliedAnnotation&) = default;
};

// The custom annotations of a type, member or element: absent, or a list
// (possibly empty). Absent and present-empty differ on the wire.
struct OptionalAppliedAnnotationSeq {
    std::optional<std::vector<AppliedAnnotation>> seq;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    static cdr::DecodeResult<OptionalAppliedAnnotationSeq> decode_from(cdr::BufferReader& r);
    friend bool operator==(const OptionalAppliedAnnotationSeq&, const OptionalAppliedAnnotationSeq&) = default;
};

inline constexpr const char* PLACEMENT_BEFORE_DECLARATION = "BEFORE_DECLARATION";
inline constexpr const char* PLACEMENT_AFTER_DECLARATION = "AFTER_DECLARATION";
inline constexpr const char* PLACEMENT_BEGIN_FILE = "BEGIN_FILE";
inline constexpr const char* PLACEMENT_END_FILE = "END_FILE";

// Where verbatim text goes: one of the four keywords, or any other text kept
// unchanged as Custom. The custom text is ignored unless kind is Custom.
struct VerbatimPlacement {
    enum class Kind : std::uint8_t { BeforeDeclaration, AfterDeclaration, BeginFile, EndFile, Custom };
    Kind kind = Kind::BeforeDeclaration;
    std::string custom;

    static VerbatimPlacement of(Kind k) { return VerbatimPlacement{k, {}}; }
    static VerbatimPlacement custom_text(std::string text) { return VerbatimPlacement{Kind::Custom, std::move(text)}; }
    // Keyword match is byte for byte (case-sensitive); anything else is Custom.
    static VerbatimPlacement from_text(std::string text);
    // The wire text: the keyword, or the custom text.
    std::string_view text() const noexcept;

    friend bool operator==(const VerbatimPlacement& a, const VerbatimPlacement& b) {
        return a.kind == b.kind && (a.kind != Kind::Custom || a.custom == b.custom);
    }
};

struct AppliedVerbatimAnnotation {
    VerbatimPlacement placement;
    std::string language;
    std::string text;

    // Three strings: placement, language, text. Encoded inside
    // AppliedBuiltinTypeAnnotations::encode_into.
    static cdr::DecodeResult<AppliedVerbatimAnnotation> decode_from(cdr::BufferReader& r);
    friend bool operator==(const AppliedVerbatimAnnotation&, const AppliedVerbatimAnnotation&) = default;
};

// Built-in annotations of a type: only the verbatim annotation, optional.
struct AppliedBuiltinTypeAnnotations {
    std::optional<AppliedVerbatimAnnotation> verbatim;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    // A presence word n >= 1 reads n verbatim annotations and keeps the first.
    static cdr::DecodeResult<AppliedBuiltinTypeAnnotations> decode_from(cdr::BufferReader& r);
    friend bool operator==(const AppliedBuiltinTypeAnnotations&, const AppliedBuiltinTypeAnnotations&) = default;
};

// Built-in annotations of a member or collection element: five optional
// fields, each behind a presence word (0 or 1; trailing_text read leniently).
struct AppliedBuiltinMemberAnnotations {
    std::optional<std::string> unit;
    std::optional<std::vector<std::uint8_t>> min;
    std::optional<std::vector<std::uint8_t>> max;
    std::optional<std::string> hash_id;
    std::optional<std::string> trailing_text;

    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    static cdr::DecodeResult<AppliedBuiltinMemberAnnotations> decode_from(cdr::BufferReader& r);
    // One optional byte string (min, max): presence word, then u32 length and bytes.
    static cdr::DecodeResult<std::optional<std::vector<std::uint8_t>>> read_opt_bytes(cdr::BufferReader& r);
    friend bool operator==(const AppliedBuiltinMemberAnnotations&, const AppliedBuiltinMemberAnnotations&) = default;
};

struct CompleteTypeDetail {
    AppliedBuiltinTypeAnnotations ann_builtin;
    OptionalAppliedAnnotationSeq ann_custom;
    std::string type_name;

    // ann_builtin, ann_custom, type_name in that order.
    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    static cdr::DecodeResult<CompleteTypeDetail> decode_from(cdr::BufferReader& r);
    friend bool operator==(const CompleteTypeDetail&, const CompleteTypeDetail&) = default;
};

struct CompleteMemberDetail {
    std::string name;
    AppliedBuiltinMemberAnnotations ann_builtin;
    OptionalAppliedAnnotationSeq ann_custom;

    // name, ann_builtin, ann_custom in that order.
    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    static cdr::DecodeResult<CompleteMemberDetail> decode_from(cdr::BufferReader& r);
    friend bool operator==(const CompleteMemberDetail&, const CompleteMemberDetail&) = default;
};

// Element or key of a complete sequence, array or map.
struct CompleteCollectionElement {
    std::uint16_t element_flags = 0;
    TypeIdentifier type;
    AppliedBuiltinMemberAnnotations ann_builtin;
    OptionalAppliedAnnotationSeq ann_custom;

    // element_flags, type, ann_builtin, ann_custom in that order.
    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    friend bool operator==(const CompleteCollectionElement&, const CompleteCollectionElement&) = default;
};

cdr::DecodeResult<CompleteCollectionElement> decode_complete_collection_element(cdr::BufferReader& r);

}  // namespace kaldrin::types
