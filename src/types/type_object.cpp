#include "types/type_object.hpp"

#include "types/type_codec_detail.hpp"

namespace kaldrin::types {

TypeObjectKind TypeObject::kind() const noexcept {
    return std::visit([](const auto& o) { return o.kind(); }, value);
}

cdr::EncodeResult TypeObject::encode_into(cdr::BufferWriter& w) const {
    w.write_u8(envelope_octet());
    return std::visit([&w](const auto& o) { return o.encode_into(w); }, value);
}

cdr::DecodeResult<TypeObject> TypeObject::decode_from(cdr::BufferReader& r) {
    std::uint8_t octet = 0;
    auto octet_read = r.read_u8();
    if (!octet_read) return std::unexpected(std::move(octet_read).error());
    octet = std::move(*octet_read);
    if (octet == ENVELOPE_MINIMAL) return detail::wrap_payload<TypeObject>(MinimalTypeObject::decode_from(r));
    if (octet == ENVELOPE_COMPLETE) return detail::wrap_payload<TypeObject>(CompleteTypeObject::decode_from(r));
    return std::unexpected(cdr::CdrDecodeError::UnknownKind{octet});
}

std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> TypeObject::to_bytes_le() const {
    // Alignment counts from the envelope octet, so the kind octet sits at
    // offset 1 and the first flag word at offset 2 without padding.
    cdr::BufferWriter w(/*little_endian=*/true, /*max_align=*/8, /*origin=*/0);
    auto res = encode_into(w);
    if (!res) return std::unexpected(res.error());
    return std::move(w).into_bytes();
}

}  // namespace kaldrin::types
