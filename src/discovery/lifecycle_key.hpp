#pragma once
// The GUID that an SPDP or SEDP disposal / unregistration names. Peers send
// these two ways: a key-only payload (a parameter list holding just the
// PARTICIPANT_GUID or ENDPOINT_GUID) with status info, or no payload at all
// with PID_KEY_HASH and status info, the key hash of a built-in topic being
// the 16 GUID octets themselves.
#include <cstdint>
#include <optional>
#include <span>

#include "rtps/engine/history_cache.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::discovery {

// The GUID parameter `pid` of the key-only payload when it carries one, else
// the key hash read as a GUID; nothing when neither is there.
std::optional<rtps::Guid> lifecycle_key_guid(std::span<const std::uint8_t> payload,
                                             const std::optional<rtps::KeyHash>& key_hash, std::uint16_t pid);

}  // namespace kaldrin::discovery
