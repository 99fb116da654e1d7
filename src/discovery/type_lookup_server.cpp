/*
 * Answers GetTypes from the registry's minimal and complete maps or from the given standard object
 * bytes. Answers GetTypeDependencies by collecting every hash reachable from the requested types
 * into an ordered set and slicing one page from it. Paging keeps no state: the continuation point
 * carries only the next index as 8 little-endian bytes, and every request rebuilds the set.
 */
#include "discovery/type_lookup_server.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

namespace kaldrin::discovery {

namespace {

constexpr std::size_t CONTINUATION_INDEX_SIZE = 8;

// Reads the first 8 bytes as a little-endian index, so bytes 64 00 00 00 00 00 00 00 give 100; a
// shorter point starts at 0 and bytes past the eighth are ignored.
std::uint64_t start_index(const types::ContinuationPoint& point) noexcept {
    if (point.bytes.size() < CONTINUATION_INDEX_SIZE) return 0;
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < CONTINUATION_INDEX_SIZE; ++i) index |= std::uint64_t{point.bytes[i]} << (8 * i);
    return index;
}

// The inverse of start_index: 100 becomes 64 followed by seven zero bytes.
types::ContinuationPoint continuation_at(std::uint64_t index) {
    types::ContinuationPoint point;
    point.bytes.resize(CONTINUATION_INDEX_SIZE);
    for (std::size_t i = 0; i < CONTINUATION_INDEX_SIZE; ++i) {
        point.bytes[i] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    return point;
}

// The length of the object once wrapped as a TypeObject; 0 when it cannot be serialized or would
// not fit a 32-bit size.
template <class Object>
std::uint32_t size_of(const Object& object) {
    const types::TypeObject wrapped{object};
    auto bytes = wrapped.to_bytes_le();
    if (!bytes || bytes->size() > UINT32_MAX) return 0;
    return static_cast<std::uint32_t>(bytes->size());
}

}  // namespace

TypeLookupServer::TypeLookupServer(types::TypeRegistry registry, std::uint64_t max_dependencies_per_reply,
                                   StandardTypeObjects standard)
    : registry_(std::move(registry)),
      max_dependencies_per_reply_(std::max<std::uint64_t>(max_dependencies_per_reply, 1)),
      standard_(std::move(standard)) {}

std::vector<types::TypeIdentifierTypeObjectPair> TypeLookupServer::handle_standard_get_types(
    const types::GetTypesRequest& request) const {
    std::vector<types::TypeIdentifierTypeObjectPair> pairs;
    for (const types::TypeIdentifier& id : request.type_ids) {
        const auto* objects = id.is<types::TypeIdentifier::MinimalHash>()    ? &standard_.minimal
                              : id.is<types::TypeIdentifier::CompleteHash>() ? &standard_.complete
                                                                             : nullptr;
        if (objects == nullptr) continue;
        // Each object once, however often a request names it: the reply
        // stays as small as the objects we hold.
        if (std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.type_identifier == id; })) continue;
        if (auto it = objects->find(*id.equivalence_hash()); it != objects->end()) pairs.push_back({id, it->second});
    }
    return pairs;
}

types::GetTypesReply TypeLookupServer::handle_get_types(const types::GetTypesRequest& request) const {
    types::GetTypesReply reply;
    reply.types.reserve(request.type_ids.size());
    for (const types::TypeIdentifier& id : request.type_ids) {
        if (const auto* minimal = id.get_if<types::TypeIdentifier::MinimalHash>()) {
            if (auto it = registry_.minimal.find(minimal->hash); it != registry_.minimal.end()) {
                reply.types.push_back(types::ReplyTypeObject{it->second});
            }
        } else if (const auto* complete = id.get_if<types::TypeIdentifier::CompleteHash>()) {
            if (auto it = registry_.complete.find(complete->hash); it != registry_.complete.end()) {
                reply.types.push_back(types::ReplyTypeObject{it->second});
            }
        }
    }
    return reply;
}

std::uint32_t TypeLookupServer::serialized_size_of(const types::EquivalenceHash& hash) const {
    // The minimal object wins when both maps hold the hash; a hash held by neither is reported
    // with size 0.
    if (auto it = registry_.minimal.find(hash); it != registry_.minimal.end()) return size_of(it->second);
    if (auto it = registry_.complete.find(hash); it != registry_.complete.end()) return size_of(it->second);
    return 0;
}

types::GetTypeDependenciesReply TypeLookupServer::handle_get_type_dependencies(
    const types::GetTypeDependenciesRequest& request) const {
    // The ordered set merges overlapping dependencies and gives the same order for the same
    // request each time, which is what lets a bare index carry over from one request to the next.
    std::set<types::EquivalenceHash> reachable;
    for (const types::TypeIdentifier& id : request.type_ids) {
        const bool hashed = id.is<types::TypeIdentifier::MinimalHash>() || id.is<types::TypeIdentifier::CompleteHash>();
        if (!hashed) continue;
        const auto found = registry_.transitive_dependencies(*id.equivalence_hash(), TYPE_LOOKUP_DEPENDENCY_LIMIT);
        reachable.insert(found.begin(), found.end());
    }

    types::GetTypeDependenciesReply reply;
    const std::uint64_t start = start_index(request.continuation_point);
    // An index at or past the end, such as a stale point, yields an empty reply without a
    // continuation point.
    if (start >= reachable.size()) return reply;
    // With 250 hashes, a page of 100 and a start of 200, end is 200 + min(100, 50) = 250, so this
    // is the last page; the inner min keeps start plus page from overflowing.
    const std::uint64_t end = std::min<std::uint64_t>(
        reachable.size(), start + std::min(max_dependencies_per_reply_, reachable.size() - start));
    // std::next walks the set from its beginning, so a later page costs time linear in its start
    // index.
    auto it = std::next(reachable.begin(), static_cast<std::ptrdiff_t>(start));
    reply.dependent_typeids.reserve(static_cast<std::size_t>(end - start));
    // Sizes are computed for the entries of this page only.
    for (std::uint64_t i = start; i < end; ++i, ++it) {
        reply.dependent_typeids.push_back(
            types::TypeIdentifierWithSize{types::TypeIdentifier::minimal_hash(*it), serialized_size_of(*it)});
    }
    // With 250 hashes and a start of 0, end is 100 and the point asks for index 100 next; the last
    // page carries no point.
    if (end < reachable.size()) reply.continuation_point = continuation_at(end);
    return reply;
}

}  // namespace kaldrin::discovery
