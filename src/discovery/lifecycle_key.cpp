/*
 * Extracts the GUID that a disposal or unregistration names, preferring the GUID parameter of a
 * decodable parameter-list payload and falling back to the key hash.
 */
#include "discovery/lifecycle_key.hpp"

#include "rtps/records/record_codecs.hpp"
#include "rtps/wire/parameter_list.hpp"

namespace kaldrin::discovery {

std::optional<rtps::Guid> lifecycle_key_guid(std::span<const std::uint8_t> payload,
                                             const std::optional<rtps::KeyHash>& key_hash, std::uint16_t pid) {
    if (!payload.empty()) {
        if (auto record = rtps::records::decode_pl_cdr_record(payload)) {
            if (const rtps::Parameter* p = record->parameters.find(pid)) {
                if (auto guid = rtps::records::guid_from_param(p->value)) return guid;
            }
        }
    }
    // Reached when the payload is empty, fails to decode, lacks `pid` or holds no readable GUID
    // there.
    if (key_hash) return rtps::Guid::from_bytes(*key_hash);
    return std::nullopt;
}

}  // namespace kaldrin::discovery
