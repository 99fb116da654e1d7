/*
 * Implements the wire encoding, decoding, ordering and text rendering of the type identifiers
 * declared in the header. encode_into writes the discriminator octet, then visits the held form
 * with Encoder, which appends the form's body and recurses into nested element and key
 * identifiers. decode_with_depth reads the discriminator, resolves primitive codes first, then
 * dispatches to per-form readers that call back into decode_with_depth one level deeper for every
 * nested identifier. Both directions share one body layout: collection header, bound or
 * dimensions, element, then for maps the key flags and key. to_string walks the same structure
 * with BodyRenderer to build a diagnostic string.
 */
#include "types/type_identifier.hpp"

#include <sstream>
#include <type_traits>

#include "types/type_codec_detail.hpp"

namespace kaldrin::types {

using cdr::BufferReader;
using cdr::BufferWriter;
using cdr::CdrDecodeError;
using cdr::CdrEncodeError;
using cdr::DecodeResult;
using cdr::EncodeResult;

// The accepted codes are exactly the fifteen PrimitiveKind values: 0x01 through 0x0D plus 0x10 and
// 0x11. So 0x0E, 0x0F and 0x00 return false and leave out untouched, and a caller must not read
// out on false.
bool primitive_kind_from_code(std::uint8_t code, PrimitiveKind& out) noexcept {
    if ((code >= 0x01 && code <= 0x0D) || code == 0x10 || code == 0x11) {
        out = static_cast<PrimitiveKind>(code);
        return true;
    }
    return false;
}

const char* to_string(PrimitiveKind kind) noexcept {
    switch (kind) {
        case PrimitiveKind::Boolean: return "Boolean";
        case PrimitiveKind::Byte: return "Byte";
        case PrimitiveKind::Int8: return "Int8";
        case PrimitiveKind::Int16: return "Int16";
        case PrimitiveKind::Int32: return "Int32";
        case PrimitiveKind::Int64: return "Int64";
        case PrimitiveKind::UInt8: return "UInt8";
        case PrimitiveKind::UInt16: return "UInt16";
        case PrimitiveKind::UInt32: return "UInt32";
        case PrimitiveKind::UInt64: return "UInt64";
        case PrimitiveKind::Float32: return "Float32";
        case PrimitiveKind::Float64: return "Float64";
        case PrimitiveKind::Float128: return "Float128";
        case PrimitiveKind::Char8: return "Char8";
        case PrimitiveKind::Char16: return "Char16";
    }
    return "PrimitiveKind(?)";
}

const char* to_string(TypeIdentifierForm form) noexcept {
    switch (form) {
        case TypeIdentifierForm::NoType: return "NoType";
        case TypeIdentifierForm::Primitive: return "Primitive";
        case TypeIdentifierForm::String8Small: return "String8Small";
        case TypeIdentifierForm::String8Large: return "String8Large";
        case TypeIdentifierForm::String16Small: return "String16Small";
        case TypeIdentifierForm::String16Large: return "String16Large";
        case TypeIdentifierForm::PlainSequenceSmall: return "PlainSequenceSmall";
        case TypeIdentifierForm::PlainSequenceLarge: return "PlainSequenceLarge";
        case TypeIdentifierForm::PlainArraySmall: return "PlainArraySmall";
        case TypeIdentifierForm::PlainArrayLarge: return "PlainArrayLarge";
        case TypeIdentifierForm::PlainMapSmall: return "PlainMapSmall";
        case TypeIdentifierForm::PlainMapLarge: return "PlainMapLarge";
        case TypeIdentifierForm::StronglyConnectedComponent: return "StronglyConnectedComponent";
        case TypeIdentifierForm::MinimalHash: return "MinimalHash";
        case TypeIdentifierForm::CompleteHash: return "CompleteHash";
        case TypeIdentifierForm::Unknown: return "Unknown";
    }
    return "TypeIdentifierForm(?)";
}

// Primitive and Unknown have no fixed octet: a primitive writes its own type-kind code (Int32
// gives 0x04), and an unknown form gives back the octet it was decoded from. As a result both
// re-encode to the same first byte they were read with.
std::uint8_t TypeIdentifier::discriminator() const noexcept {
    switch (form()) {
        case TypeIdentifierForm::NoType: return ti_octet::NO_TYPE;
        case TypeIdentifierForm::Primitive: return static_cast<std::uint8_t>(std::get<Primitive>(value_).kind);
        case TypeIdentifierForm::String8Small: return ti_octet::STRING8_SMALL;
        case TypeIdentifierForm::String8Large: return ti_octet::STRING8_LARGE;
        case TypeIdentifierForm::String16Small: return ti_octet::STRING16_SMALL;
        case TypeIdentifierForm::String16Large: return ti_octet::STRING16_LARGE;
        case TypeIdentifierForm::PlainSequenceSmall: return ti_octet::PLAIN_SEQUENCE_SMALL;
        case TypeIdentifierForm::PlainSequenceLarge: return ti_octet::PLAIN_SEQUENCE_LARGE;
        case TypeIdentifierForm::PlainArraySmall: return ti_octet::PLAIN_ARRAY_SMALL;
        case TypeIdentifierForm::PlainArrayLarge: return ti_octet::PLAIN_ARRAY_LARGE;
        case TypeIdentifierForm::PlainMapSmall: return ti_octet::PLAIN_MAP_SMALL;
        case TypeIdentifierForm::PlainMapLarge: return ti_octet::PLAIN_MAP_LARGE;
        case TypeIdentifierForm::StronglyConnectedComponent: return ti_octet::STRONGLY_CONNECTED_COMPONENT;
        case TypeIdentifierForm::MinimalHash: return ti_octet::MINIMAL_HASH;
        case TypeIdentifierForm::CompleteHash: return ti_octet::COMPLETE_HASH;
        case TypeIdentifierForm::Unknown: return std::get<Unknown>(value_).octet;
    }
    return 0;
}

// The pointer refers into this identifier's own storage, so it is valid only while the identifier
// is alive and still holds the same hash form. StronglyConnectedComponent also carries a hash but
// yields nullptr here.
const EquivalenceHash* TypeIdentifier::equivalence_hash() const noexcept {
    if (auto* m = std::get_if<MinimalHash>(&value_)) return &m->hash;
    if (auto* c = std::get_if<CompleteHash>(&value_)) return &c->hash;
    return nullptr;
}

// std::variant orders first by alternative index, then by the held value. So every NoType sorts
// before every Primitive, and so on in TypeIdentifierForm order. Nested identifiers are compared
// through Box by value, recursively.
std::strong_ordering operator<=>(const TypeIdentifier& a, const TypeIdentifier& b) { return a.value_ <=> b.value_; }

namespace {

// Small forms carry one-octet bounds and dimensions, large forms aligned u32s.
void write_bound(BufferWriter& w, std::uint8_t b) { w.write_u8(b); }
// Overload resolution on the bound's own type picks the width. A uint8_t bound or dimension writes
// one octet, a uint32_t writes an aligned u32, so small and large forms share the Encoder
// templates below.
void write_bound(BufferWriter& w, std::uint32_t b) { w.write_u32(b); }

// Mirror of write_bound for decoding: a one-byte bound type reads a u8, anything else reads a u32.
// The caller passes decltype of the field so the width always matches what the encoder wrote.
template <class Bound>
DecodeResult<Bound> read_bound(BufferReader& r) {
    if constexpr (sizeof(Bound) == 1) {
        return r.read_u8();
    } else {
        return r.read_u32();
    }
}

// True when T is one of Forms. It restricts each Encoder and BodyRenderer template to the small
// and large variants of one form, keeping overloads from colliding.
template <class T, class... Forms>
concept OneOf = (std::is_same_v<T, Forms> || ...);

using TI = TypeIdentifier;

// The field order here, equivalence kind octet then u16 flags, must match
// decode_collection_header.
void write_header(BufferWriter& w, const PlainCollectionHeader& h) {
    w.write_u8(h.equiv_kind);
    w.write_u16(h.element_flags);
}

// Visitor that appends everything after the discriminator octet. encode_into has already written
// that octet, so these overloads must not write it again.
struct Encoder {
    BufferWriter& w;

    // The discriminator octet is the whole identifier.
    EncodeResult operator()(const TI::NoType&) const { return {}; }
    // The primitive's kind is already carried by the discriminator, so no body follows it.
    EncodeResult operator()(const TI::Primitive&) const { return {}; }
    EncodeResult operator()(const TI::Unknown&) const { return {}; }

    template <class S>
        requires OneOf<S, TI::String8Small, TI::String8Large, TI::String16Small, TI::String16Large>
    EncodeResult operator()(const S& s) const {
        write_bound(w, s.bound);
        return {};
    }
    template <class S>
        requires OneOf<S, TI::PlainSequenceSmall, TI::PlainSequenceLarge>
    EncodeResult operator()(const S& s) const {
        write_header(w, s.header);
        write_bound(w, s.bound);
        return s.element->encode_into(w);
    }
    template <class A>
        requires OneOf<A, TI::PlainArraySmall, TI::PlainArrayLarge>
    EncodeResult operator()(const A& a) const {
        write_header(w, a.header);
        // The dimension count goes first, then one bound per dimension: one octet each for small
        // arrays, an aligned u32 each for large ones. If the count cannot be written, the header
        // bytes already appended stay in the writer.
        if (auto ok = detail::write_count(w, a.dimensions.size(), PLAIN_ARRAY_DIMENSIONS_TOO_LONG); !ok)
            return std::unexpected(std::move(ok).error());
        for (auto d : a.dimensions) write_bound(w, d);
        return a.element->encode_into(w);
    }
    template <class M>
        requires OneOf<M, TI::PlainMapSmall, TI::PlainMapLarge>
    EncodeResult operator()(const M& m) const {
        write_header(w, m.header);
        write_bound(w, m.bound);
        // Element, key flags, then key: this order must match read_map_form. An element failure
        // returns before the key flags, so a partial map body is left in the writer.
        if (auto ok = m.element->encode_into(w); !ok) return std::unexpected(std::move(ok).error());
        w.write_u16(m.key_flags);
        return m.key->encode_into(w);
    }
    // The unsigned cast rejects a negative index together with one that is too large. With length
    // 3 and index -1, the index becomes 0xFFFFFFFF, which is >= 3, so encoding fails. With length
    // 0, every index fails.
    EncodeResult operator()(const TI::StronglyConnectedComponent& s) const {
        // An encodable component has at least one member and names one of them.
        if (s.scc_length < 0 || static_cast<std::uint32_t>(s.scc_index) >= static_cast<std::uint32_t>(s.scc_length)) {
            return std::unexpected(CdrEncodeError{SCC_INVALID});
        }
        // The order is hash, length, index; the decoder in decode_with_depth reads the same order.
        w.write_bytes(s.hash);
        w.write_i32(s.scc_length);
        w.write_i32(s.scc_index);
        return {};
    }
    template <class H>
        requires OneOf<H, TI::MinimalHash, TI::CompleteHash>
    EncodeResult operator()(const H& h) const {
        w.write_bytes(h.hash);
        return {};
    }
};

// Exactly 14 bytes, the size of EquivalenceHash; hash, minimal and complete forms all use it.
DecodeResult<EquivalenceHash> read_hash(BufferReader& r) { return detail::read_array<14>(r); }

// Decoders of the forms with a body; `next` is the depth of nested identifiers.

template <class S>
DecodeResult<TypeIdentifier> read_string_form(BufferReader& r) {
    // The same template serves the small and large string forms; the type of s.bound decides
    // whether one octet or one u32 is read.
    S s;
    auto bound = read_bound<decltype(s.bound)>(r);
    if (!bound) return std::unexpected(std::move(bound).error());
    s.bound = std::move(*bound);
    return TypeIdentifier{s};
}

template <class S>
DecodeResult<TypeIdentifier> read_sequence_form(BufferReader& r, std::uint32_t next) {
    S s;
    auto header = decode_collection_header(r);
    if (!header) return std::unexpected(std::move(header).error());
    s.header = std::move(*header);
    auto bound = read_bound<decltype(s.bound)>(r);
    if (!bound) return std::unexpected(std::move(bound).error());
    s.bound = std::move(*bound);
    // `next` was already incremented by decode_with_depth, so each nesting level passes a depth
    // one higher down to the element.
    auto element = TypeIdentifier::decode_with_depth(r, next);
    if (!element) return std::unexpected(std::move(element).error());
    s.element = std::move(*element);
    return TypeIdentifier{std::move(s)};
}

template <class M>
DecodeResult<TypeIdentifier> read_map_form(BufferReader& r, std::uint32_t next) {
    M m;
    auto header = decode_collection_header(r);
    if (!header) return std::unexpected(std::move(header).error());
    m.header = std::move(*header);
    auto bound = read_bound<decltype(m.bound)>(r);
    if (!bound) return std::unexpected(std::move(bound).error());
    m.bound = std::move(*bound);
    // Element before key flags and key, the reverse of what the field names might suggest; this
    // order must match the Encoder's map overload.
    auto element = TypeIdentifier::decode_with_depth(r, next);
    if (!element) return std::unexpected(std::move(element).error());
    m.element = std::move(*element);
    auto key_flags = r.read_u16();
    if (!key_flags) return std::unexpected(std::move(key_flags).error());
    m.key_flags = std::move(*key_flags);
    auto key = TypeIdentifier::decode_with_depth(r, next);
    if (!key) return std::unexpected(std::move(key).error());
    m.key = std::move(*key);
    return TypeIdentifier{std::move(m)};
}

// The dimensions of a small array: a count, then one octet each.
DecodeResult<void> read_dimensions(BufferReader& r, std::vector<std::uint8_t>& out) {
    // The count is always a u32, even though the small form's dimensions are single octets.
    auto n = r.read_u32();
    if (!n) return std::unexpected(std::move(n).error());
    auto dims = r.read_bytes(*n);  // checked against the input before any copy
    if (!dims) return std::unexpected(dims.error());
    out.assign(dims->begin(), dims->end());
    return {};
}

// The dimensions of a large array: a count, then one u32 each.
DecodeResult<void> read_dimensions(BufferReader& r, std::vector<std::uint32_t>& out) {
    // Each dimension of a large array is read and checked one at a time. A count larger than the
    // remaining input fails at the first missing u32, with the entries read so far left in out.
    auto n = r.read_u32();
    if (!n) return std::unexpected(std::move(n).error());
    // list_reserve gets the declared count, the bytes left in the reader and the four-byte entry
    // size. Capacity therefore comes from these three values, not from the count alone.
    out.reserve(list_reserve(*n, r.remaining(), 4));
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto d = r.read_u32();
        if (!d) return std::unexpected(std::move(d).error());
        out.push_back(*d);
    }
    return {};
}

template <class A>
DecodeResult<TypeIdentifier> read_array_form(BufferReader& r, std::uint32_t next) {
    A a;
    auto header = decode_collection_header(r);
    if (!header) return std::unexpected(std::move(header).error());
    a.header = std::move(*header);
    // Overload resolution on the type of a.dimensions picks the octet or the u32 reader.
    if (auto ok = read_dimensions(r, a.dimensions); !ok) return std::unexpected(std::move(ok).error());
    auto element = TypeIdentifier::decode_with_depth(r, next);
    if (!element) return std::unexpected(std::move(element).error());
    a.element = std::move(*element);
    return TypeIdentifier{std::move(a)};
}

template <class H>
DecodeResult<TypeIdentifier> read_hash_form(BufferReader& r) {
    H h;
    auto hash = read_hash(r);
    if (!hash) return std::unexpected(std::move(hash).error());
    h.hash = std::move(*hash);
    return TypeIdentifier{h};
}

}  // namespace

// The discriminator comes first because the decoder needs it to choose how to read the body.
// Encoder then appends only what follows it.
EncodeResult TypeIdentifier::encode_into(BufferWriter& w) const {
    w.write_u8(discriminator());
    return std::visit(Encoder{w}, value_);
}

// Also used by the sequence, array and map readers; it reads what write_header writes.
DecodeResult<PlainCollectionHeader> decode_collection_header(BufferReader& r) {
    PlainCollectionHeader h;
    auto equiv_kind = r.read_u8();
    if (!equiv_kind) return std::unexpected(std::move(equiv_kind).error());
    h.equiv_kind = std::move(*equiv_kind);
    auto element_flags = r.read_u16();
    if (!element_flags) return std::unexpected(std::move(element_flags).error());
    h.element_flags = std::move(*element_flags);
    return h;
}

// Recursion is bounded only by `depth`: each nested element or key is read at depth + 1, so
// starting at 0 allows depths 0 through 15.
DecodeResult<TypeIdentifier> TypeIdentifier::decode_with_depth(BufferReader& r, std::uint32_t depth) {
    // The check happens before any byte is consumed, so the reported position is where the
    // too-deep identifier begins. For example, sixteen nested sequences around a primitive put
    // that primitive at depth 16, which fails with ValueOutOfRange{16, position}.
    if (depth > MAX_TYPE_IDENTIFIER_DEPTH) {
        return std::unexpected(CdrDecodeError::ValueOutOfRange{MAX_TYPE_IDENTIFIER_DEPTH + 1, r.pos()});
    }
    std::uint8_t d = 0;
    auto d_read = r.read_u8();
    if (!d_read) return std::unexpected(std::move(d_read).error());
    d = std::move(*d_read);
    const std::uint32_t next = depth + 1;

    PrimitiveKind kind{};
    // Primitive codes are tested before the switch, so none of them reach it, and a primitive
    // consumes only its one octet.
    if (primitive_kind_from_code(d, kind)) return TypeIdentifier{Primitive{kind}};

    switch (d) {
        case ti_octet::NO_TYPE: return TypeIdentifier{};
        case ti_octet::STRING8_SMALL: return read_string_form<String8Small>(r);
        case ti_octet::STRING8_LARGE: return read_string_form<String8Large>(r);
        case ti_octet::STRING16_SMALL: return read_string_form<String16Small>(r);
        case ti_octet::STRING16_LARGE: return read_string_form<String16Large>(r);
        case ti_octet::PLAIN_SEQUENCE_SMALL: return read_sequence_form<PlainSequenceSmall>(r, next);
        case ti_octet::PLAIN_SEQUENCE_LARGE: return read_sequence_form<PlainSequenceLarge>(r, next);
        case ti_octet::PLAIN_ARRAY_SMALL: return read_array_form<TypeIdentifier::PlainArraySmall>(r, next);
        case ti_octet::PLAIN_ARRAY_LARGE: return read_array_form<TypeIdentifier::PlainArrayLarge>(r, next);
        case ti_octet::PLAIN_MAP_SMALL: return read_map_form<PlainMapSmall>(r, next);
        case ti_octet::PLAIN_MAP_LARGE: return read_map_form<PlainMapLarge>(r, next);
        // Inline here because no other form shares this layout: the 14-byte hash, then the i32
        // length, then the i32 index.
        case ti_octet::STRONGLY_CONNECTED_COMPONENT: {
            StronglyConnectedComponent s;
            auto hash = read_hash(r);
            if (!hash) return std::unexpected(std::move(hash).error());
            s.hash = std::move(*hash);
            auto scc_length = r.read_i32();
            if (!scc_length) return std::unexpected(std::move(scc_length).error());
            // Unlike the encoder, the decoder has no range check: length 0 or a negative index
            // decodes fine, but that value then fails to re-encode with SCC_INVALID.
            s.scc_length = std::move(*scc_length);  // any values are accepted
            auto scc_index = r.read_i32();
            if (!scc_index) return std::unexpected(std::move(scc_index).error());
            s.scc_index = std::move(*scc_index);
            return TypeIdentifier{s};
        }
        case ti_octet::MINIMAL_HASH: return read_hash_form<MinimalHash>(r);
        case ti_octet::COMPLETE_HASH: return read_hash_form<CompleteHash>(r);
        default:
            // Unknown forms carry no body this system could size: only the
            // octet is consumed and the enclosing decoder goes on behind it.
            return TypeIdentifier{Unknown{d}};
    }
}

namespace {

void hex(std::ostringstream& os, const EquivalenceHash& h) {
    static const char* digits = "0123456789abcdef";
    // Two lowercase hex digits per byte, high nibble first, so a 14-byte hash renders as 28
    // characters.
    for (std::uint8_t b : h) os << digits[b >> 4] << digits[b & 0xF];
}

// Declared ahead so that BodyRenderer can recurse into nested element and key identifiers.
void render(std::ostringstream& os, const TypeIdentifier& t);

// Writes what follows the form's name, e.g. "(bound=10, Primitive(Int32))".
struct BodyRenderer {
    std::ostringstream& os;

    void header(const PlainCollectionHeader& h) const {
        os << "equiv=" << unsigned(h.equiv_kind) << ", flags=" << h.element_flags;
    }
    void operator()(const TI::NoType&) const {}
    void operator()(const TI::Primitive& p) const { os << "(" << to_string(p.kind) << ")"; }
    template <class S>
        requires OneOf<S, TI::String8Small, TI::String8Large, TI::String16Small, TI::String16Large>
    void operator()(const S& s) const {
        // Unary plus promotes a uint8_t bound to int, so it prints as a number instead of a
        // character. The same trick is used for every bound and dimension below.
        os << "(" << +s.bound << ")";
    }
    template <class S>
        requires OneOf<S, TI::PlainSequenceSmall, TI::PlainSequenceLarge>
    void operator()(const S& s) const {
        os << "(";
        header(s.header);
        os << ", bound=" << +s.bound << ", ";
        render(os, *s.element);
        os << ")";
    }
    template <class A>
        requires OneOf<A, TI::PlainArraySmall, TI::PlainArrayLarge>
    void operator()(const A& a) const {
        os << "(";
        header(a.header);
        os << ", dims=[";
        // Dimensions are comma-separated without spaces; for example, dims 2 and 3 print as
        // "dims=[2,3]".
        for (std::size_t i = 0; i < a.dimensions.size(); ++i) os << (i ? "," : "") << +a.dimensions[i];
        os << "], ";
        render(os, *a.element);
        os << ")";
    }
    template <class M>
        requires OneOf<M, TI::PlainMapSmall, TI::PlainMapLarge>
    void operator()(const M& m) const {
        os << "(";
        header(m.header);
        os << ", bound=" << +m.bound << ", ";
        render(os, *m.element);
        os << ", key_flags=" << m.key_flags << ", ";
        render(os, *m.key);
        os << ")";
    }
    // The hash prints as hex, followed by length and index as signed numbers, exactly as decoded,
    // including negative values.
    void operator()(const TI::StronglyConnectedComponent& s) const {
        os << "(";
        hex(os, s.hash);
        os << ", " << s.scc_length << ", " << s.scc_index << ")";
    }
    template <class H>
        requires OneOf<H, TI::MinimalHash, TI::CompleteHash>
    void operator()(const H& h) const {
        os << "(";
        hex(os, h.hash);
        os << ")";
    }
    // An unknown form shows only its raw octet in decimal, since nothing else was kept.
    void operator()(const TI::Unknown& u) const { os << "(" << unsigned(u.octet) << ")"; }
};

// Prints the form name and then its body. A NoType prints only "NoType" because its body renderer
// writes nothing.
void render(std::ostringstream& os, const TypeIdentifier& t) {
    os << to_string(t.form());
    std::visit(BodyRenderer{os}, t.value());
}

}  // namespace

// For example, a PlainSequenceSmall with header {0xF1, 0}, bound 10 and an Int32 element gives
// "PlainSequenceSmall(equiv=241, flags=0, bound=10, Primitive(Int32))".
std::string to_string(const TypeIdentifier& t) {
    std::ostringstream os;
    render(os, t);
    return os.str();
}

}  // namespace kaldrin::types
