#pragma once
// A type object, minimal or complete, and its envelope.
//
// API in short:
//   TypeObject t{MinimalTypeObject{...}};     or TypeObject{CompleteTypeObject{...}}
//   t.is_minimal(); t.minimal(); t.complete();   (nullptr when the other kind)
//   t.kind()                                  -> TypeObjectKind of the object inside
//   t.envelope_octet()                        -> 0xF1 minimal, 0xF2 complete
//   t.to_bytes_le()                           -> std::expected<std::vector<uint8_t>, cdr::CdrEncodeError>
//   t.encode_into(writer) / TypeObject::decode_from(reader)   envelope octet + object on a caller's buffer
// to_bytes_le writes the envelope octet then the object, little-endian,
// maximum alignment 8, origin at the envelope octet; its length is the
// serialized size reported in GetTypeDependencies replies.
// Includes the minimal and complete forms, so this is the one header users need.
#include <cstdint>
#include <expected>
#include <variant>
#include <vector>

#include "cdr/buffer.hpp"
#include "types/type_identifier.hpp"
#include "types/type_object_common.hpp"
#include "types/type_object_complete.hpp"
#include "types/type_object_minimal.hpp"

namespace kaldrin::types {

inline constexpr std::uint8_t ENVELOPE_MINIMAL = 0xF1;
inline constexpr std::uint8_t ENVELOPE_COMPLETE = 0xF2;

struct TypeObject {
    std::variant<MinimalTypeObject, CompleteTypeObject> value;

    bool is_minimal() const noexcept { return value.index() == 0; }
    bool is_complete() const noexcept { return value.index() == 1; }
    const MinimalTypeObject* minimal() const noexcept { return std::get_if<MinimalTypeObject>(&value); }
    const CompleteTypeObject* complete() const noexcept { return std::get_if<CompleteTypeObject>(&value); }
    MinimalTypeObject* minimal() noexcept { return std::get_if<MinimalTypeObject>(&value); }
    CompleteTypeObject* complete() noexcept { return std::get_if<CompleteTypeObject>(&value); }
    TypeObjectKind kind() const noexcept;
    std::uint8_t envelope_octet() const noexcept { return is_minimal() ? ENVELOPE_MINIMAL : ENVELOPE_COMPLETE; }

    // Envelope octet then the object; on failure the encoder's error and no bytes.
    std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> to_bytes_le() const;

    // Envelope octet (no padding) then the object, on the caller's writer, so
    // the object's alignment follows the writer's position (a GetTypes reply
    // element). On failure the bytes already appended stay in the writer.
    cdr::EncodeResult encode_into(cdr::BufferWriter& w) const;
    // Reader at the envelope octet: 0xF1 reads a minimal object, 0xF2 a
    // complete one, and their errors pass through; UnexpectedEof{1, pos} on
    // empty input; any other octet fails with UnknownKind{octet}.
    static cdr::DecodeResult<TypeObject> decode_from(cdr::BufferReader& r);

    friend bool operator==(const TypeObject&, const TypeObject&) = default;
};

}  // namespace kaldrin::types
