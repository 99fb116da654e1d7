/*
 * Builds the big-endian CDR2 key holder for one string key and hashes it with MD5.
 * string_key_hash_and_holder fills a fresh holder, hashes its bytes, then hands over both the hash
 * and the bytes.
 */
#include "cdr/key_hash.hpp"

#include "foundation/hash.hpp"

namespace kaldrin::cdr {

void PlainCdr2BeKeyHolder::write_string(std::string_view text) {
    // Zero padding that brings the length field to a multiple of 4. For example, 5 bytes held
    // gives 3 padding bytes, and 8 held gives 0.
    const std::size_t pad = (4 - (bytes_.size() & 3)) & 3;
    const std::uint64_t n1 = static_cast<std::uint64_t>(text.size()) + 1;
    const std::uint32_t len = n1 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n1);
    bytes_.reserve(bytes_.size() + pad + 4 + text.size() + 1);
    bytes_.insert(bytes_.end(), pad, std::uint8_t{0});
    const std::uint8_t be[4] = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
                                static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    bytes_.insert(bytes_.end(), be, be + 4);
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    bytes_.insert(bytes_.end(), p, p + text.size());
    bytes_.push_back(0);
}

KeyHash key_hash(std::span<const std::uint8_t> holder_bytes) noexcept { return foundation::md5(holder_bytes); }

KeyHashAndHolder string_key_hash_and_holder(std::string_view key) {
    PlainCdr2BeKeyHolder h;
    h.write_string(key);
    KeyHash hash = key_hash(h.bytes());
    // The hash is read from h.bytes() before into_bytes empties the holder.
    return KeyHashAndHolder{hash, std::move(h).into_bytes()};
}

}  // namespace kaldrin::cdr
