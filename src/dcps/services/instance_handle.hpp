#pragma once
// InstanceHandle: the 64-bit handle of an entity, an instance or a GUID.
//
//   InstanceHandle h = handle_of_guid(guid);   // FNV-1a 64 of the 16 GUID bytes, never 0
//
// Entity handles come from the process-wide entity handle counter, instance
// handles from each instance tracker's own counter; both skip 0, which means
// "no handle".
#include <cstdint>
#include <span>

#include "foundation/hash.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

using InstanceHandle = std::uint64_t;

// The handle of 16 key bytes (a GUID in wire order: prefix, entity key,
// entity kind; or a built-in topic key): FNV-1a 64 over them, 0 mapped to 1.
inline InstanceHandle handle_of_key_bytes(std::span<const std::uint8_t, 16> bytes) noexcept {
    const std::uint64_t h = foundation::fnv1a_64(std::span<const std::uint8_t>(bytes));
    return h == 0 ? 1 : h;
}

inline InstanceHandle handle_of_guid(const rtps::Guid& guid) noexcept {
    const auto bytes = guid.to_bytes();
    return handle_of_key_bytes(std::span<const std::uint8_t, 16>(bytes));
}

}  // namespace kaldrin::dcps
