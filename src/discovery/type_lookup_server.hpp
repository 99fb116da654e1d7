#pragma once
// TypeLookupServer: answers the two XTypes TypeLookup requests, GetTypes and
// GetTypeDependencies, from a type registry. Decoding requests from user
// traffic and sending the replies are the runtime's; the runtime keeps one
// server per participant behind a mutex, held only while a reply is computed.
//
//   TypeLookupServer server(registry);                    // pages of 100 dependencies
//   GetTypesReply types = server.handle_get_types(request);
//   GetTypeDependenciesReply deps = server.handle_get_type_dependencies(request);
//   // deps.continuation_point: empty on the last page, else the index of the
//   // next entry (8 bytes, little-endian) to send back in the next request
//
// Neither operation fails: what the registry does not hold is left out
// (GetTypes) or listed with size 0 (GetTypeDependencies).
//
// Requests in the standard form (other implementations') are answered with
// the standard type objects the server was given (the types our endpoints
// announce), by their hashes:
//   auto pairs = server.handle_standard_get_types(request);
// Their dependencies come from the registry like those of our own requests.
#include <cstdint>
#include <map>
#include <vector>

#include "types/resolve.hpp"
#include "types/type_information.hpp"
#include "types/type_lookup.hpp"

namespace kaldrin::discovery {

inline constexpr std::uint64_t TYPE_LOOKUP_PAGE_SIZE = 100;
// Hashes collected from one requested type.
inline constexpr std::uint64_t TYPE_LOOKUP_DEPENDENCY_LIMIT = 4096;

// Standard TypeObjects (DHEADER included) by the hash they have.
struct StandardTypeObjects {
    std::map<types::EquivalenceHash, std::vector<std::uint8_t>> minimal;
    std::map<types::EquivalenceHash, std::vector<std::uint8_t>> complete;
};

class TypeLookupServer {
public:
    explicit TypeLookupServer(types::TypeRegistry registry = {},
                              std::uint64_t max_dependencies_per_reply = TYPE_LOOKUP_PAGE_SIZE,
                              StandardTypeObjects standard = {});

    // For each requested minimal-hash (complete-hash) identifier, in request
    // order and duplicates included, the minimal (complete) object the
    // registry holds under that hash; other forms and unknown hashes are
    // skipped.
    types::GetTypesReply handle_get_types(const types::GetTypesRequest& request) const;
    // For each requested minimal-hash (complete-hash) identifier, in request
    // order, the identifier and the standard minimal (complete) object held
    // under that hash, once (an identifier named again is skipped); other
    // forms and unknown hashes are skipped.
    std::vector<types::TypeIdentifierTypeObjectPair> handle_standard_get_types(
        const types::GetTypesRequest& request) const;
    // The hashes reachable from the requested minimal- or complete-hash
    // types, once each and ordered bytewise, as minimal-hash identifiers with
    // the serialized size of the object the registry holds for them (the
    // minimal one, else the complete one, else 0); one page of them from the
    // index the continuation point names (empty or shorter than 8 bytes: 0).
    types::GetTypeDependenciesReply handle_get_type_dependencies(
        const types::GetTypeDependenciesRequest& request) const;

    const types::TypeRegistry& registry() const noexcept { return registry_; }
    std::uint64_t max_dependencies_per_reply() const noexcept { return max_dependencies_per_reply_; }

private:
    std::uint32_t serialized_size_of(const types::EquivalenceHash& hash) const;

    types::TypeRegistry registry_;
    std::uint64_t max_dependencies_per_reply_;
    StandardTypeObjects standard_;
};

}  // namespace kaldrin::discovery
