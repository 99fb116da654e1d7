#include "types/type_object.hpp"

namespace kaldrin::types {

TypeObjectKind TypeObject::kind() const noexcept {
    return std::visit([](const auto& o) { return o.kind(); }, value);
}

std::expected<std::vector<std::uint8_t>, cdr::CdrEncodeError> TypeObject::to_bytes_le() const {
    // Alignment counts from the envelope octet, so the kind octet sits at
    // offset 1 and the first flag word at offset 2 without padding.
    cdr::BufferWriter w(/*little_endian=*/true, /*max_align=*/8, /*origin=*/0);
    w.write_u8(envelope_octet());
    auto res = std::visit([&w](const auto& o) { return o.encode_into(w); }, value);
    if (!res) return std::unexpected(res.error());
    return std::move(w).into_bytes();
}

}  // namespace kaldrin::types
