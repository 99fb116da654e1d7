/*
 * Encodes ShapeType samples as little-endian CDR bodies and decodes them from plain bodies, from
 * encapsulated samples, and from encapsulated keys. decode_body holds the field order that decode
 * and decode_encapsulated share. unwrap reads the 4-byte header to choose the byte order and, for
 * delimited CDR2, cuts the body to its stated length. described() and type_objects() each build
 * their type descriptions once, on the first call, into function-local statics, and
 * type_information() returns part of the described() result.
 */
#include "dcps/services/shape_type.hpp"

#include "cdr/buffer.hpp"

namespace kaldrin::dcps {

namespace {

// Each error text names the field that failed; the encapsulation text covers every header failure
// and every length failure.
constexpr std::string_view COLOR_ENCODING = "ShapeType.color encoding";
constexpr std::string_view COLOR_DECODING = "ShapeType.color decoding";
constexpr std::string_view X_DECODING = "ShapeType.x decoding";
constexpr std::string_view Y_DECODING = "ShapeType.y decoding";
constexpr std::string_view SHAPESIZE_DECODING = "ShapeType.shapesize decoding";
constexpr std::string_view ENCAPSULATION_DECODING = "ShapeType encapsulation decoding";

// Reads color, x, y and shapesize in that order, with alignment capped at 4. After "BLUE" (a
// 4-byte length plus 5 bytes) three padding bytes are skipped, so x starts at offset 12. The
// sample is returned only when all four fields have been read.
DecodeResult<ShapeType> decode_body(std::span<const std::uint8_t> body, bool little_endian) {
    // Origin 0 counts alignment from the first byte of the body, not from any encapsulation header
    // in front of it.
    cdr::BufferReader r(body, little_endian, /*max_align=*/4, /*origin=*/0);
    ShapeType s;
    auto color = r.read_string();
    if (!color) return std::unexpected(DecodeError{COLOR_DECODING});
    s.color = std::move(*color);
    auto x = r.read_i32();
    if (!x) return std::unexpected(DecodeError{X_DECODING});
    auto y = r.read_i32();
    if (!y) return std::unexpected(DecodeError{Y_DECODING});
    auto size = r.read_i32();
    if (!size) return std::unexpected(DecodeError{SHAPESIZE_DECODING});
    s.x = *x;
    s.y = *y;
    s.shapesize = *size;
    return s;
}

}  // namespace

// Writes into a fresh writer with origin 0 and copies its bytes into `out` only after every field
// is written. A failed string write therefore leaves `out` untouched, and the alignment does not
// depend on what `out` already holds.
EncodeResult ShapeType::encode(const ShapeType& sample, std::vector<std::uint8_t>& out) {
    cdr::BufferWriter w(/*little_endian=*/true, /*max_align=*/8, /*origin=*/0);
    // Leaves room for the worst case of three padding bytes. For "BLUE" this is exactly the 24
    // bytes written (4 + 4 + 1 + 3 + 12); for "RED" it is 23 bytes, against 20 written.
    w.reserve(4 + sample.color.size() + 1 + 3 + 12);
    if (!w.write_string(sample.color)) return std::unexpected(EncodeError{COLOR_ENCODING});
    w.write_i32(sample.x);
    w.write_i32(sample.y);
    w.write_i32(sample.shapesize);
    const auto& bytes = w.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
}

// Assumes little-endian, the only byte order encode writes.
DecodeResult<ShapeType> ShapeType::decode(std::span<const std::uint8_t> body) { return decode_body(body, true); }

namespace {

// The body behind an encapsulation header, and its byte order.
std::expected<std::pair<std::span<const std::uint8_t>, bool>, DecodeError> unwrap(
    std::span<const std::uint8_t> payload) {
    // Byte 0 must be zero and byte 1 selects the representation; bytes 2 and 3 are skipped without
    // being checked.
    if (payload.size() < 4 || payload[0] != 0x00) return std::unexpected(DecodeError{ENCAPSULATION_DECODING});
    auto body = payload.subspan(4);
    bool little_endian = false;
    bool delimited = false;
    switch (payload[1]) {
        case 0x00: break;                                    // CDR_BE
        case 0x01: little_endian = true; break;              // CDR_LE
        case 0x06: break;                                    // CDR2_BE
        case 0x07: little_endian = true; break;              // CDR2_LE
        case 0x08: delimited = true; break;                  // D_CDR2_BE
        case 0x09: little_endian = delimited = true; break;  // D_CDR2_LE
        default: return std::unexpected(DecodeError{ENCAPSULATION_DECODING});
    }
    // A delimited body starts with a u32 length, and only that many bytes after the length word
    // are kept. With length 20 and 30 bytes left, bytes 4 to 23 are kept. The check against
    // remaining(), taken after the 4-byte read, rejects any length that runs past the payload.
    if (delimited) {
        cdr::BufferReader r(body, little_endian, 4, 0);
        auto length = r.read_u32();
        if (!length || *length > r.remaining()) return std::unexpected(DecodeError{ENCAPSULATION_DECODING});
        body = body.subspan(4, *length);
    }
    return std::pair{body, little_endian};
}

}  // namespace

DecodeResult<ShapeType> ShapeType::decode_encapsulated(std::span<const std::uint8_t> payload) {
    const auto unwrapped = unwrap(payload);
    // Errors from unwrap pass through unchanged; field errors come from decode_body.
    if (!unwrapped) return std::unexpected(unwrapped.error());
    return decode_body(unwrapped->first, unwrapped->second);
}

DecodeResult<std::string> ShapeType::decode_key_encapsulated(std::span<const std::uint8_t> payload) {
    const auto unwrapped = unwrap(payload);
    if (!unwrapped) return std::unexpected(unwrapped.error());
    // Only the leading color string is read, so a key-only payload and a full sample both work;
    // anything after color is ignored.
    cdr::BufferReader r(unwrapped->first, unwrapped->second, /*max_align=*/4, /*origin=*/0);
    auto color = r.read_string();
    if (!color) return std::unexpected(DecodeError{COLOR_DECODING});
    return std::move(*color);
}

// The hash and holder come from color alone, the one key member.
cdr::KeyHashAndHolder ShapeType::key(const ShapeType& sample) { return cdr::string_key_hash_and_holder(sample.color); }

namespace {

// Builds the FINAL struct with color marked as key (the `true` flag) and three int32 members. The
// only thing callers vary is whether key members must be understood.
types::StructTypeDescription shape_idl(bool key_member_must_understand) {
    const auto int32 = types::TypeIdentifier::primitive(types::PrimitiveKind::Int32);
    types::StructTypeDescription idl{std::string(ShapeType::TYPE_NAME),
                                     types::STRUCT_FLAG_FINAL,
                                     {{"color", types::TypeIdentifier::String8Small{0}, true},
                                      {"x", int32, false},
                                      {"y", int32, false},
                                      {"shapesize", int32, false}}};
    idl.key_members_must_understand = key_member_must_understand;
    return idl;
}

}  // namespace

const types::DescribedType& ShapeType::described() {
    // The lambda runs once, on the first call. If describe_struct fails, an empty DescribedType is
    // kept, and type_information() then returns its default information.
    static const types::DescribedType described = [] {
        // Names this short and in-place member types always encode.
        auto d = types::describe_struct(shape_idl(true));
        return d ? std::move(*d) : types::DescribedType{};
    }();
    return described;
}

const types::TypeInformation& ShapeType::type_information() { return described().information; }

const types::TypeRegistry& ShapeType::type_objects() {
    static const types::TypeRegistry known = [] {
        types::TypeRegistry r;
        // Registers the minimal type object under its equivalence hash in both must-understand
        // forms. A form whose description or hash fails is skipped, and the rest of the registry
        // is still built.
        for (const bool must_understand : {true, false}) {
            auto described = types::describe_struct(shape_idl(must_understand));
            if (!described) continue;
            const auto hash = described->information.minimal.typeid_with_size.type_id.equivalence_hash();
            if (hash) r.minimal.emplace(*hash, std::move(described->minimal));
        }
        return r;
    }();
    return known;
}

}  // namespace kaldrin::dcps
