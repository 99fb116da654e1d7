#include "types/type_identifier.hpp"

#include <sstream>

#include "types/type_codec_detail.hpp"

namespace kaldrin::types {

using cdr::BufferReader;
using cdr::BufferWriter;
using cdr::CdrDecodeError;
using cdr::CdrEncodeError;
using cdr::DecodeResult;
using cdr::EncodeResult;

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

std::uint8_t TypeIdentifier::discriminator() const noexcept {
    switch (form()) {
        case TypeIdentifierForm::NoType: return ti_octet::kNoType;
        case TypeIdentifierForm::Primitive: return static_cast<std::uint8_t>(std::get<Primitive>(value_).kind);
        case TypeIdentifierForm::String8Small: return ti_octet::kString8Small;
        case TypeIdentifierForm::String8Large: return ti_octet::kString8Large;
        case TypeIdentifierForm::String16Small: return ti_octet::kString16Small;
        case TypeIdentifierForm::String16Large: return ti_octet::kString16Large;
        case TypeIdentifierForm::PlainSequenceSmall: return ti_octet::kPlainSequenceSmall;
        case TypeIdentifierForm::PlainSequenceLarge: return ti_octet::kPlainSequenceLarge;
        case TypeIdentifierForm::PlainArraySmall: return ti_octet::kPlainArraySmall;
        case TypeIdentifierForm::PlainArrayLarge: return ti_octet::kPlainArrayLarge;
        case TypeIdentifierForm::PlainMapSmall: return ti_octet::kPlainMapSmall;
        case TypeIdentifierForm::PlainMapLarge: return ti_octet::kPlainMapLarge;
        case TypeIdentifierForm::StronglyConnectedComponent: return ti_octet::kStronglyConnectedComponent;
        case TypeIdentifierForm::MinimalHash: return ti_octet::kMinimalHash;
        case TypeIdentifierForm::CompleteHash: return ti_octet::kCompleteHash;
        case TypeIdentifierForm::Unknown: return std::get<Unknown>(value_).octet;
    }
    return 0;
}

const EquivalenceHash* TypeIdentifier::equivalence_hash() const noexcept {
    if (auto* m = std::get_if<MinimalHash>(&value_)) return &m->hash;
    if (auto* c = std::get_if<CompleteHash>(&value_)) return &c->hash;
    return nullptr;
}

std::strong_ordering operator<=>(const TypeIdentifier& a, const TypeIdentifier& b) {
    return a.value_ <=> b.value_;
}

namespace {

void write_header(BufferWriter& w, const PlainCollectionHeader& h) {
    w.write_u8(h.equiv_kind);
    w.write_u16(h.element_flags);
}

template <class Dims>
EncodeResult write_dimension_count(BufferWriter& w, const Dims& dims) {
    return detail::write_count(w, dims.size(), kPlainArrayDimensionsTooLong);
}

struct Encoder {
    BufferWriter& w;

    EncodeResult operator()(const TypeIdentifier::NoType&) const { return {}; }
    EncodeResult operator()(const TypeIdentifier::Primitive&) const { return {}; }
    EncodeResult operator()(const TypeIdentifier::Unknown&) const { return {}; }
    EncodeResult operator()(const TypeIdentifier::String8Small& s) const {
        w.write_u8(s.bound);
        return {};
    }
    EncodeResult operator()(const TypeIdentifier::String16Small& s) const {
        w.write_u8(s.bound);
        return {};
    }
    EncodeResult operator()(const TypeIdentifier::String8Large& s) const {
        w.write_u32(s.bound);
        return {};
    }
    EncodeResult operator()(const TypeIdentifier::String16Large& s) const {
        w.write_u32(s.bound);
        return {};
    }
    EncodeResult operator()(const TypeIdentifier::PlainSequenceSmall& s) const {
        write_header(w, s.header);
        w.write_u8(s.bound);
        return s.element->encode_into(w);
    }
    EncodeResult operator()(const TypeIdentifier::PlainSequenceLarge& s) const {
        write_header(w, s.header);
        w.write_u32(s.bound);
        return s.element->encode_into(w);
    }
    EncodeResult operator()(const TypeIdentifier::PlainArraySmall& a) const {
        write_header(w, a.header);
        KTYPES_TRY(write_dimension_count(w, a.dimensions));
        w.write_bytes(a.dimensions);
        return a.element->encode_into(w);
    }
    EncodeResult operator()(const TypeIdentifier::PlainArrayLarge& a) const {
        write_header(w, a.header);
        KTYPES_TRY(write_dimension_count(w, a.dimensions));
        for (std::uint32_t d : a.dimensions) w.write_u32(d);
        return a.element->encode_into(w);
    }
    EncodeResult operator()(const TypeIdentifier::PlainMapSmall& m) const {
        write_header(w, m.header);
        w.write_u8(m.bound);
        KTYPES_TRY(m.element->encode_into(w));
        w.write_u16(m.key_flags);
        return m.key->encode_into(w);
    }
    EncodeResult operator()(const TypeIdentifier::PlainMapLarge& m) const {
        write_header(w, m.header);
        w.write_u32(m.bound);
        KTYPES_TRY(m.element->encode_into(w));
        w.write_u16(m.key_flags);
        return m.key->encode_into(w);
    }
    EncodeResult operator()(const TypeIdentifier::StronglyConnectedComponent& s) const {
        // An encodable component has at least one member and names one of them.
        if (s.scc_length < 0 || static_cast<std::uint32_t>(s.scc_index) >= static_cast<std::uint32_t>(s.scc_length)) {
            return std::unexpected(CdrEncodeError{kSccInvalid});
        }
        w.write_bytes(s.hash);
        w.write_i32(s.scc_length);
        w.write_i32(s.scc_index);
        return {};
    }
    EncodeResult operator()(const TypeIdentifier::MinimalHash& h) const {
        w.write_bytes(h.hash);
        return {};
    }
    EncodeResult operator()(const TypeIdentifier::CompleteHash& h) const {
        w.write_bytes(h.hash);
        return {};
    }
};

DecodeResult<EquivalenceHash> read_hash(BufferReader& r) { return detail::read_array<14>(r); }

}  // namespace

EncodeResult TypeIdentifier::encode_into(BufferWriter& w) const {
    w.write_u8(discriminator());
    return std::visit(Encoder{w}, value_);
}

DecodeResult<PlainCollectionHeader> decode_collection_header(BufferReader& r) {
    PlainCollectionHeader h;
    KTYPES_TRY_ASSIGN(h.equiv_kind, r.read_u8());
    KTYPES_TRY_ASSIGN(h.element_flags, r.read_u16());
    return h;
}

DecodeResult<TypeIdentifier> TypeIdentifier::decode_with_depth(BufferReader& r, std::uint32_t depth) {
    if (depth > kMaxTypeIdentifierDepth) {
        return std::unexpected(CdrDecodeError::ValueOutOfRange{kMaxTypeIdentifierDepth + 1, r.pos()});
    }
    std::uint8_t d = 0;
    KTYPES_TRY_ASSIGN(d, r.read_u8());
    const std::uint32_t next = depth + 1;

    PrimitiveKind kind{};
    if (primitive_kind_from_code(d, kind)) return TypeIdentifier{Primitive{kind}};

    switch (d) {
        case ti_octet::kNoType: return TypeIdentifier{};
        case ti_octet::kString8Small: {
            String8Small s;
            KTYPES_TRY_ASSIGN(s.bound, r.read_u8());
            return TypeIdentifier{s};
        }
        case ti_octet::kString16Small: {
            String16Small s;
            KTYPES_TRY_ASSIGN(s.bound, r.read_u8());
            return TypeIdentifier{s};
        }
        case ti_octet::kString8Large: {
            String8Large s;
            KTYPES_TRY_ASSIGN(s.bound, r.read_u32());
            return TypeIdentifier{s};
        }
        case ti_octet::kString16Large: {
            String16Large s;
            KTYPES_TRY_ASSIGN(s.bound, r.read_u32());
            return TypeIdentifier{s};
        }
        case ti_octet::kPlainSequenceSmall: {
            PlainCollectionHeader h;
            std::uint8_t bound = 0;
            TypeIdentifier element;
            KTYPES_TRY_ASSIGN(h, decode_collection_header(r));
            KTYPES_TRY_ASSIGN(bound, r.read_u8());
            KTYPES_TRY_ASSIGN(element, decode_with_depth(r, next));
            return TypeIdentifier{PlainSequenceSmall{h, bound, std::move(element)}};
        }
        case ti_octet::kPlainSequenceLarge: {
            PlainCollectionHeader h;
            std::uint32_t bound = 0;
            TypeIdentifier element;
            KTYPES_TRY_ASSIGN(h, decode_collection_header(r));
            KTYPES_TRY_ASSIGN(bound, r.read_u32());
            KTYPES_TRY_ASSIGN(element, decode_with_depth(r, next));
            return TypeIdentifier{PlainSequenceLarge{h, bound, std::move(element)}};
        }
        case ti_octet::kPlainArraySmall: {
            PlainCollectionHeader h;
            std::uint32_t n = 0;
            KTYPES_TRY_ASSIGN(h, decode_collection_header(r));
            KTYPES_TRY_ASSIGN(n, r.read_u32());
            auto dims = r.read_bytes(n);  // checked against the input before any copy
            if (!dims) return std::unexpected(dims.error());
            std::vector<std::uint8_t> dimensions(dims->begin(), dims->end());
            TypeIdentifier element;
            KTYPES_TRY_ASSIGN(element, decode_with_depth(r, next));
            return TypeIdentifier{PlainArraySmall{h, std::move(dimensions), std::move(element)}};
        }
        case ti_octet::kPlainArrayLarge: {
            PlainCollectionHeader h;
            std::uint32_t n = 0;
            KTYPES_TRY_ASSIGN(h, decode_collection_header(r));
            KTYPES_TRY_ASSIGN(n, r.read_u32());
            std::vector<std::uint32_t> dimensions;
            dimensions.reserve(detail::reserve_hint(n, r.remaining(), 4));
            for (std::uint32_t i = 0; i < n; ++i) {
                std::uint32_t v = 0;
                KTYPES_TRY_ASSIGN(v, r.read_u32());
                dimensions.push_back(v);
            }
            TypeIdentifier element;
            KTYPES_TRY_ASSIGN(element, decode_with_depth(r, next));
            return TypeIdentifier{PlainArrayLarge{h, std::move(dimensions), std::move(element)}};
        }
        case ti_octet::kPlainMapSmall: {
            PlainCollectionHeader h;
            std::uint8_t bound = 0;
            TypeIdentifier element;
            std::uint16_t key_flags = 0;
            TypeIdentifier key;
            KTYPES_TRY_ASSIGN(h, decode_collection_header(r));
            KTYPES_TRY_ASSIGN(bound, r.read_u8());
            KTYPES_TRY_ASSIGN(element, decode_with_depth(r, next));
            KTYPES_TRY_ASSIGN(key_flags, r.read_u16());
            KTYPES_TRY_ASSIGN(key, decode_with_depth(r, next));
            return TypeIdentifier{PlainMapSmall{h, bound, std::move(element), key_flags, std::move(key)}};
        }
        case ti_octet::kPlainMapLarge: {
            PlainCollectionHeader h;
            std::uint32_t bound = 0;
            TypeIdentifier element;
            std::uint16_t key_flags = 0;
            TypeIdentifier key;
            KTYPES_TRY_ASSIGN(h, decode_collection_header(r));
            KTYPES_TRY_ASSIGN(bound, r.read_u32());
            KTYPES_TRY_ASSIGN(element, decode_with_depth(r, next));
            KTYPES_TRY_ASSIGN(key_flags, r.read_u16());
            KTYPES_TRY_ASSIGN(key, decode_with_depth(r, next));
            return TypeIdentifier{PlainMapLarge{h, bound, std::move(element), key_flags, std::move(key)}};
        }
        case ti_octet::kStronglyConnectedComponent: {
            StronglyConnectedComponent s;
            KTYPES_TRY_ASSIGN(s.hash, read_hash(r));
            KTYPES_TRY_ASSIGN(s.scc_length, r.read_i32());
            KTYPES_TRY_ASSIGN(s.scc_index, r.read_i32());
            return TypeIdentifier{s};
        }
        case ti_octet::kMinimalHash: {
            MinimalHash h;
            KTYPES_TRY_ASSIGN(h.hash, read_hash(r));
            return TypeIdentifier{h};
        }
        case ti_octet::kCompleteHash: {
            CompleteHash h;
            KTYPES_TRY_ASSIGN(h.hash, read_hash(r));
            return TypeIdentifier{h};
        }
        default:
            // Unknown forms carry no body this system could size: only the
            // octet is consumed and the enclosing decoder goes on behind it.
            return TypeIdentifier{Unknown{d}};
    }
}

namespace {

void hex(std::ostringstream& os, const EquivalenceHash& h) {
    static const char* digits = "0123456789abcdef";
    for (std::uint8_t b : h) os << digits[b >> 4] << digits[b & 0xF];
}

void render(std::ostringstream& os, const TypeIdentifier& t);

struct Renderer {
    std::ostringstream& os;
    void header(const PlainCollectionHeader& h) const {
        os << "equiv=" << unsigned(h.equiv_kind) << ", flags=" << h.element_flags;
    }
    void operator()(const TypeIdentifier::NoType&) const { os << "NoType"; }
    void operator()(const TypeIdentifier::Primitive& p) const { os << "Primitive(" << to_string(p.kind) << ")"; }
    void operator()(const TypeIdentifier::String8Small& s) const { os << "String8Small(" << unsigned(s.bound) << ")"; }
    void operator()(const TypeIdentifier::String8Large& s) const { os << "String8Large(" << s.bound << ")"; }
    void operator()(const TypeIdentifier::String16Small& s) const { os << "String16Small(" << unsigned(s.bound) << ")"; }
    void operator()(const TypeIdentifier::String16Large& s) const { os << "String16Large(" << s.bound << ")"; }
    void operator()(const TypeIdentifier::PlainSequenceSmall& s) const {
        os << "PlainSequenceSmall(";
        header(s.header);
        os << ", bound=" << unsigned(s.bound) << ", ";
        render(os, *s.element);
        os << ")";
    }
    void operator()(const TypeIdentifier::PlainSequenceLarge& s) const {
        os << "PlainSequenceLarge(";
        header(s.header);
        os << ", bound=" << s.bound << ", ";
        render(os, *s.element);
        os << ")";
    }
    void operator()(const TypeIdentifier::PlainArraySmall& a) const {
        os << "PlainArraySmall(";
        header(a.header);
        os << ", dims=[";
        for (std::size_t i = 0; i < a.dimensions.size(); ++i) os << (i ? "," : "") << unsigned(a.dimensions[i]);
        os << "], ";
        render(os, *a.element);
        os << ")";
    }
    void operator()(const TypeIdentifier::PlainArrayLarge& a) const {
        os << "PlainArrayLarge(";
        header(a.header);
        os << ", dims=[";
        for (std::size_t i = 0; i < a.dimensions.size(); ++i) os << (i ? "," : "") << a.dimensions[i];
        os << "], ";
        render(os, *a.element);
        os << ")";
    }
    void operator()(const TypeIdentifier::PlainMapSmall& m) const {
        os << "PlainMapSmall(";
        header(m.header);
        os << ", bound=" << unsigned(m.bound) << ", ";
        render(os, *m.element);
        os << ", key_flags=" << m.key_flags << ", ";
        render(os, *m.key);
        os << ")";
    }
    void operator()(const TypeIdentifier::PlainMapLarge& m) const {
        os << "PlainMapLarge(";
        header(m.header);
        os << ", bound=" << m.bound << ", ";
        render(os, *m.element);
        os << ", key_flags=" << m.key_flags << ", ";
        render(os, *m.key);
        os << ")";
    }
    void operator()(const TypeIdentifier::StronglyConnectedComponent& s) const {
        os << "StronglyConnectedComponent(";
        hex(os, s.hash);
        os << ", " << s.scc_length << ", " << s.scc_index << ")";
    }
    void operator()(const TypeIdentifier::MinimalHash& h) const {
        os << "MinimalHash(";
        hex(os, h.hash);
        os << ")";
    }
    void operator()(const TypeIdentifier::CompleteHash& h) const {
        os << "CompleteHash(";
        hex(os, h.hash);
        os << ")";
    }
    void operator()(const TypeIdentifier::Unknown& u) const { os << "Unknown(" << unsigned(u.octet) << ")"; }
};

void render(std::ostringstream& os, const TypeIdentifier& t) { std::visit(Renderer{os}, t.value()); }

}  // namespace

std::string to_string(const TypeIdentifier& t) {
    std::ostringstream os;
    render(os, t);
    return os.str();
}

}  // namespace kaldrin::types
