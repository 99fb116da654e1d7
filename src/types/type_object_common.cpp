/*
 * Serializes the parts that minimal and complete type objects share: union members, applied
 * annotations and their parameters, built-in type and member annotations, type and member details,
 * and collection elements. It also maps kind octets and names. Each decoder reads fields in the
 * order its encoder writes them and returns the first error unchanged. Optional fields are a u32
 * presence word, then the value when present. Built-in member annotations read that word strictly;
 * custom annotation lists and the verbatim annotation read it as a count and keep the first value.
 */
#include "types/type_object_common.hpp"

#include "types/type_codec_detail.hpp"

namespace kaldrin::types {

using cdr::BufferReader;
using cdr::BufferWriter;
using cdr::CdrDecodeError;
using cdr::CdrEncodeError;
using cdr::DecodeResult;
using cdr::EncodeResult;

// Accepts only the ten kind octets listed and stores the octet itself cast to the enum; for any
// other octet it returns false and leaves out unchanged.
bool type_object_kind_from_octet(std::uint8_t octet, TypeObjectKind& out) noexcept {
    switch (octet) {
        case 0x30:
        case 0x40:
        case 0x41:
        case 0x50:
        case 0x51:
        case 0x52:
        case 0x53:
        case 0x60:
        case 0x61:
        case 0x62: out = static_cast<TypeObjectKind>(octet); return true;
        default: return false;
    }
}

// The fallback text covers a kind value the switch does not list, such as one cast from an
// unchecked octet.
const char* to_string(TypeObjectKind kind) noexcept {
    switch (kind) {
        case TypeObjectKind::Alias: return "Alias";
        case TypeObjectKind::Enumerated: return "Enumerated";
        case TypeObjectKind::Bitmask: return "Bitmask";
        case TypeObjectKind::Annotation: return "Annotation";
        case TypeObjectKind::Structure: return "Structure";
        case TypeObjectKind::Union: return "Union";
        case TypeObjectKind::Bitset: return "Bitset";
        case TypeObjectKind::Sequence: return "Sequence";
        case TypeObjectKind::Array: return "Array";
        case TypeObjectKind::Map: return "Map";
    }
    return "TypeObjectKind(?)";
}

namespace {

// Presence word of an optional field: 0 absent, 1 present.
void write_presence(BufferWriter& w, bool present) { w.write_u32(present ? 1u : 0u); }

// A strict presence word: 0 or 1, anything else is ValueOutOfRange{value}.
DecodeResult<bool> read_strict_presence(BufferReader& r) {
    auto word = r.read_u32();
    if (!word) return std::unexpected(word.error());
    // A word of 2 fails with ValueOutOfRange{2}, unlike the annotation-list and verbatim presence
    // words, which are read as counts.
    if (*word > 1) return std::unexpected(CdrDecodeError::ValueOutOfRange{*word, std::nullopt});
    return *word == 1;
}

// When absent, nothing past the word is read; a present string's read error passes through
// unchanged.
DecodeResult<std::optional<std::string>> read_opt_string(BufferReader& r) {
    bool present = false;
    auto present_read = read_strict_presence(r);
    if (!present_read) return std::unexpected(std::move(present_read).error());
    present = std::move(*present_read);
    if (!present) return std::optional<std::string>{};
    std::string s;
    auto s_read = r.read_string();
    if (!s_read) return std::unexpected(std::move(s_read).error());
    s = std::move(*s_read);
    return std::optional<std::string>{std::move(s)};
}

EncodeResult write_opt_string(BufferWriter& w, const std::optional<std::string>& s) {
    // The presence word goes first, so if write_string fails, the word already written stays in
    // the writer.
    write_presence(w, s.has_value());
    if (s) return w.write_string(*s);
    return {};
}

EncodeResult write_opt_bytes(BufferWriter& w, const std::optional<std::vector<std::uint8_t>>& b) {
    // Same layout as write_opt_string, with the value written as a byte string and
    // ANNOTATION_VALUE_TOO_LONG as the error passed to write_byte_string.
    write_presence(w, b.has_value());
    if (b) return detail::write_byte_string(w, *b, ANNOTATION_VALUE_TOO_LONG);
    return {};
}

}  // namespace

// --- CommonUnionMember ------------------------------------------------------

EncodeResult CommonUnionMember::encode_into(BufferWriter& w) const {
    // Member id u32, flags u16, identifier, then the label count and the labels as i32, the order
    // decode_from reads.
    w.write_u32(member_id);
    w.write_u16(member_flags);
    if (auto ok = type_id.encode_into(w); !ok) return std::unexpected(std::move(ok).error());
    // When write_count fails, the function returns before any label is written; the id, flags and
    // identifier already written stay in the writer.
    if (auto ok = detail::write_count(w, label_seq.size(), UNION_LABELS_TOO_LONG); !ok)
        return std::unexpected(std::move(ok).error());
    for (std::int32_t label : label_seq) w.write_i32(label);
    return {};
}

DecodeResult<CommonUnionMember> CommonUnionMember::decode_from(BufferReader& r) {
    CommonUnionMember m;
    auto member_id = r.read_u32();
    if (!member_id) return std::unexpected(std::move(member_id).error());
    m.member_id = std::move(*member_id);
    auto member_flags = r.read_u16();
    if (!member_flags) return std::unexpected(std::move(member_flags).error());
    m.member_flags = std::move(*member_flags);
    auto type_id = TypeIdentifier::decode_with_depth(r, 0);
    if (!type_id) return std::unexpected(std::move(type_id).error());
    m.type_id = std::move(*type_id);
    // Labels come back through decode_seq, with 4 bytes (one i32) as the least an element takes,
    // so the count and labels encode_into writes are read as one sequence.
    auto label_seq = decode_seq<std::int32_t>(r, [](BufferReader& br) { return br.read_i32(); }, 4);
    if (!label_seq) return std::unexpected(std::move(label_seq).error());
    m.label_seq = std::move(*label_seq);
    return m;
}

// --- AppliedAnnotation ------------------------------------------------------

EncodeResult AppliedAnnotation::encode_into(BufferWriter& w) const {
    // The annotation type identifier, then the parameter sequence, each parameter being a 4-byte
    // name hash and a byte-string value.
    if (auto ok = annotation_typeid.encode_into(w); !ok) return std::unexpected(std::move(ok).error());
    return encode_seq(w, param_seq, [](BufferWriter& bw, const AppliedAnnotationParameter& p) {
        // The name hash is raw and unaligned; only the value length is aligned.
        bw.write_bytes(p.paramname_hash);
        return detail::write_byte_string(bw, p.value, ANNOTATION_PARAMETER_VALUE_TOO_LONG);
    });
}

namespace {

// Reads one parameter in encode order: the 4 raw hash bytes, then the value byte string; errors
// pass through.
DecodeResult<AppliedAnnotationParameter> read_parameter(BufferReader& r) {
    AppliedAnnotationParameter p;
    auto paramname_hash = detail::read_array<4>(r);
    if (!paramname_hash) return std::unexpected(std::move(paramname_hash).error());
    p.paramname_hash = std::move(*paramname_hash);  // UnexpectedEof{4, pos} when short
    auto value = detail::read_byte_string(r);
    if (!value) return std::unexpected(std::move(value).error());
    p.value = std::move(*value);
    return p;
}

// Name hash and value length.
constexpr std::uint64_t PARAMETER_MIN_WIRE = detail::min_wire::NAME_HASH + 4;
// Identifier and parameter count.
constexpr std::uint64_t ANNOTATION_MIN_WIRE = detail::min_wire::IDENTIFIER + 4;

}  // namespace

// The identifier, then the parameter list; an error from either passes through unchanged.
DecodeResult<AppliedAnnotation> AppliedAnnotation::decode_from(BufferReader& r) {
    AppliedAnnotation a;
    auto annotation_typeid = TypeIdentifier::decode_with_depth(r, 0);
    if (!annotation_typeid) return std::unexpected(std::move(annotation_typeid).error());
    a.annotation_typeid = std::move(*annotation_typeid);
    auto param_seq = decode_seq<AppliedAnnotationParameter>(r, read_parameter, PARAMETER_MIN_WIRE);
    if (!param_seq) return std::unexpected(std::move(param_seq).error());
    a.param_seq = std::move(*param_seq);
    return a;
}

// --- OptionalAppliedAnnotationSeq -------------------------------------------

EncodeResult OptionalAppliedAnnotationSeq::encode_into(BufferWriter& w) const {
    // Only 0 or 1 is written. A present but empty list is word 1 then an empty sequence, which
    // decodes back as present and empty, distinct from absent.
    write_presence(w, seq.has_value());
    if (!seq) return {};
    return encode_seq(w, *seq, [](BufferWriter& bw, const AppliedAnnotation& a) { return a.encode_into(bw); });
}

DecodeResult<OptionalAppliedAnnotationSeq> OptionalAppliedAnnotationSeq::decode_from(BufferReader& r) {
    // The presence word is taken as a count of lists: every one is read (so
    // the position ends behind the last), the first is kept. Each list needs
    // at least its 4-byte count, so a forged word runs out of input quickly.
    std::uint32_t n = 0;
    auto n_read = r.read_u32();
    if (!n_read) return std::unexpected(std::move(n_read).error());
    n = std::move(*n_read);
    OptionalAppliedAnnotationSeq out;
    // A word of 3 reads three lists and keeps the first, so re-encoding gives word 1 and that
    // list; a word of 0 leaves seq absent with nothing more read.
    for (std::uint32_t i = 0; i < n; ++i) {
        auto list = decode_seq<AppliedAnnotation>(r, AppliedAnnotation::decode_from, ANNOTATION_MIN_WIRE);
        if (!list) return std::unexpected(std::move(list).error());
        if (i == 0) out.seq = std::move(*list);
    }
    return out;
}

// --- Verbatim and built-in type annotations ---------------------------------

VerbatimPlacement VerbatimPlacement::from_text(std::string text) {
    // Compares the text exactly with the four placement constants; any other text becomes a custom
    // placement holding it, so text() returns the same string either way.
    if (text == PLACEMENT_END_FILE) return of(Kind::EndFile);
    if (text == PLACEMENT_BEGIN_FILE) return of(Kind::BeginFile);
    if (text == PLACEMENT_AFTER_DECLARATION) return of(Kind::AfterDeclaration);
    if (text == PLACEMENT_BEFORE_DECLARATION) return of(Kind::BeforeDeclaration);
    return custom_text(std::move(text));
}

std::string_view VerbatimPlacement::text() const noexcept {
    switch (kind) {
        // Known kinds return their constants, which from_text maps back to the same kind.
        case Kind::BeforeDeclaration: return PLACEMENT_BEFORE_DECLARATION;
        case Kind::AfterDeclaration: return PLACEMENT_AFTER_DECLARATION;
        case Kind::BeginFile: return PLACEMENT_BEGIN_FILE;
        case Kind::EndFile: return PLACEMENT_END_FILE;
        case Kind::Custom: return custom;
    }
    // Reached only for a kind value outside those the switch lists.
    return custom;
}

// Reads the placement, language and text strings in that order, converting the placement through
// from_text; the first failing string's error passes through.
DecodeResult<AppliedVerbatimAnnotation> AppliedVerbatimAnnotation::decode_from(BufferReader& r) {
    AppliedVerbatimAnnotation v;
    std::string placement;
    auto placement_read = r.read_string();
    if (!placement_read) return std::unexpected(std::move(placement_read).error());
    placement = std::move(*placement_read);
    v.placement = VerbatimPlacement::from_text(std::move(placement));
    auto language = r.read_string();
    if (!language) return std::unexpected(std::move(language).error());
    v.language = std::move(*language);
    auto text = r.read_string();
    if (!text) return std::unexpected(std::move(text).error());
    v.text = std::move(*text);
    return v;
}

EncodeResult AppliedBuiltinTypeAnnotations::encode_into(BufferWriter& w) const {
    // Word 1 then the three strings when verbatim is present, otherwise only word 0; the placement
    // is written as text().
    write_presence(w, verbatim.has_value());
    if (!verbatim) return {};
    if (auto ok = w.write_string(verbatim->placement.text()); !ok) return std::unexpected(std::move(ok).error());
    if (auto ok = w.write_string(verbatim->language); !ok) return std::unexpected(std::move(ok).error());
    return w.write_string(verbatim->text);
}

DecodeResult<AppliedBuiltinTypeAnnotations> AppliedBuiltinTypeAnnotations::decode_from(BufferReader& r) {
    // As in OptionalAppliedAnnotationSeq, the presence word is a count: a word of 2 reads two
    // verbatim annotations (six strings) and keeps the first, and any word above 1 is accepted.
    std::uint32_t n = 0;
    auto n_read = r.read_u32();
    if (!n_read) return std::unexpected(std::move(n_read).error());
    n = std::move(*n_read);
    AppliedBuiltinTypeAnnotations out;
    for (std::uint32_t i = 0; i < n; ++i) {
        auto v = AppliedVerbatimAnnotation::decode_from(r);
        if (!v) return std::unexpected(std::move(v).error());
        if (i == 0) out.verbatim = std::move(*v);
    }
    return out;
}

// --- Built-in member annotations --------------------------------------------

EncodeResult AppliedBuiltinMemberAnnotations::encode_into(BufferWriter& w) const {
    // Five optional fields in the order decode_from reads: unit, min, max, hash_id, trailing_text.
    // trailing_text is always written, as word 0 when absent.
    if (auto ok = write_opt_string(w, unit); !ok) return std::unexpected(std::move(ok).error());
    if (auto ok = write_opt_bytes(w, min); !ok) return std::unexpected(std::move(ok).error());
    if (auto ok = write_opt_bytes(w, max); !ok) return std::unexpected(std::move(ok).error());
    if (auto ok = write_opt_string(w, hash_id); !ok) return std::unexpected(std::move(ok).error());
    return write_opt_string(w, trailing_text);
}

// Reads the presence word strictly, then the value byte string when present; absent gives an empty
// optional without further reads.
DecodeResult<std::optional<std::vector<std::uint8_t>>> AppliedBuiltinMemberAnnotations::read_opt_bytes(
    BufferReader& r) {
    bool present = false;
    auto present_read = read_strict_presence(r);
    if (!present_read) return std::unexpected(std::move(present_read).error());
    present = std::move(*present_read);
    if (!present) return std::optional<std::vector<std::uint8_t>>{};
    std::vector<std::uint8_t> bytes;
    auto bytes_read = detail::read_byte_string(r);
    if (!bytes_read) return std::unexpected(std::move(bytes_read).error());
    bytes = std::move(*bytes_read);
    return std::optional<std::vector<std::uint8_t>>{std::move(bytes)};
}

DecodeResult<AppliedBuiltinMemberAnnotations> AppliedBuiltinMemberAnnotations::decode_from(BufferReader& r) {
    AppliedBuiltinMemberAnnotations a;
    // The first four fields use the strict presence word, so a word above 1 in any of them fails
    // the whole decode.
    auto unit = read_opt_string(r);
    if (!unit) return std::unexpected(std::move(unit).error());
    a.unit = std::move(*unit);
    auto min = read_opt_bytes(r);
    if (!min) return std::unexpected(std::move(min).error());
    a.min = std::move(*min);
    auto max = read_opt_bytes(r);
    if (!max) return std::unexpected(std::move(max).error());
    a.max = std::move(*max);
    auto hash_id = read_opt_string(r);
    if (!hash_id) return std::unexpected(std::move(hash_id).error());
    a.hash_id = std::move(*hash_id);
    // trailing_text is a later addition some writers do not send: read it
    // leniently and never fail on it. What an attempt consumed stays consumed.
    if (r.remaining() >= 4) {
        // A word other than 1, say 7, is consumed and ignored, and a failed string leaves
        // trailing_text absent; with fewer than 4 bytes left, nothing is read at all.
        auto word = r.read_u32();
        if (word && *word == 1) {
            auto text = r.read_string();
            if (text) a.trailing_text = std::move(*text);
        }
    }
    return a;
}

// --- Details and collection element -----------------------------------------

EncodeResult CompleteTypeDetail::encode_into(BufferWriter& w) const {
    // Built-in annotations, custom annotations, then the type name, the order decode_from reads;
    // member details put the name first instead.
    if (auto ok = ann_builtin.encode_into(w); !ok) return std::unexpected(std::move(ok).error());
    if (auto ok = ann_custom.encode_into(w); !ok) return std::unexpected(std::move(ok).error());
    return w.write_string(type_name);
}

DecodeResult<CompleteTypeDetail> CompleteTypeDetail::decode_from(BufferReader& r) {
    CompleteTypeDetail d;
    auto ann_builtin = AppliedBuiltinTypeAnnotations::decode_from(r);
    if (!ann_builtin) return std::unexpected(std::move(ann_builtin).error());
    d.ann_builtin = std::move(*ann_builtin);
    auto ann_custom = OptionalAppliedAnnotationSeq::decode_from(r);
    if (!ann_custom) return std::unexpected(std::move(ann_custom).error());
    d.ann_custom = std::move(*ann_custom);
    auto type_name = r.read_string();
    if (!type_name) return std::unexpected(std::move(type_name).error());
    d.type_name = std::move(*type_name);
    return d;
}

// Name first, then the built-in member annotations and the custom annotations, mirroring
// decode_from below.
EncodeResult CompleteMemberDetail::encode_into(BufferWriter& w) const {
    if (auto ok = w.write_string(name); !ok) return std::unexpected(std::move(ok).error());
    if (auto ok = ann_builtin.encode_into(w); !ok) return std::unexpected(std::move(ok).error());
    return ann_custom.encode_into(w);
}

DecodeResult<CompleteMemberDetail> CompleteMemberDetail::decode_from(BufferReader& r) {
    CompleteMemberDetail d;
    auto name = r.read_string();
    if (!name) return std::unexpected(std::move(name).error());
    d.name = std::move(*name);
    auto ann_builtin = AppliedBuiltinMemberAnnotations::decode_from(r);
    if (!ann_builtin) return std::unexpected(std::move(ann_builtin).error());
    d.ann_builtin = std::move(*ann_builtin);
    auto ann_custom = OptionalAppliedAnnotationSeq::decode_from(r);
    if (!ann_custom) return std::unexpected(std::move(ann_custom).error());
    d.ann_custom = std::move(*ann_custom);
    return d;
}

// Flags u16, type identifier, built-in member annotations, custom annotations: the element layout
// read_element_fields reads back.
EncodeResult detail::write_element_fields(BufferWriter& w, std::uint16_t flags, const TypeIdentifier& type,
                                          const AppliedBuiltinMemberAnnotations& ann_builtin,
                                          const OptionalAppliedAnnotationSeq& ann_custom) {
    w.write_u16(flags);
    if (auto ok = type.encode_into(w); !ok) return std::unexpected(std::move(ok).error());
    if (auto ok = ann_builtin.encode_into(w); !ok) return std::unexpected(std::move(ok).error());
    return ann_custom.encode_into(w);
}

// Fills the caller's fields one by one. When a read fails, the fields read before it already hold
// their values, so callers drop the object, as decode_complete_collection_element does.
DecodeResult<void> detail::read_element_fields(BufferReader& r, std::uint16_t& flags, TypeIdentifier& type,
                                               AppliedBuiltinMemberAnnotations& ann_builtin,
                                               OptionalAppliedAnnotationSeq& ann_custom) {
    auto flags_read = r.read_u16();
    if (!flags_read) return std::unexpected(std::move(flags_read).error());
    flags = std::move(*flags_read);
    auto type_read = TypeIdentifier::decode_with_depth(r, 0);
    if (!type_read) return std::unexpected(std::move(type_read).error());
    type = std::move(*type_read);
    auto ann_builtin_read = AppliedBuiltinMemberAnnotations::decode_from(r);
    if (!ann_builtin_read) return std::unexpected(std::move(ann_builtin_read).error());
    ann_builtin = std::move(*ann_builtin_read);
    auto ann_custom_read = OptionalAppliedAnnotationSeq::decode_from(r);
    if (!ann_custom_read) return std::unexpected(std::move(ann_custom_read).error());
    ann_custom = std::move(*ann_custom_read);
    return {};
}

EncodeResult CompleteCollectionElement::encode_into(BufferWriter& w) const {
    return detail::write_element_fields(w, element_flags, type, ann_builtin, ann_custom);
}

// The element is exactly the shared fields; an error from any of them passes through and the
// partly filled element is discarded.
DecodeResult<CompleteCollectionElement> decode_complete_collection_element(BufferReader& r) {
    CompleteCollectionElement e;
    if (auto ok = detail::read_element_fields(r, e.element_flags, e.type, e.ann_builtin, e.ann_custom); !ok)
        return std::unexpected(std::move(ok).error());
    return e;
}

}  // namespace kaldrin::types
