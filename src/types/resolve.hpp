#pragma once
// The type registry: type objects held by equivalence hash, with the
// questions the rest of the system asks about them — the minimal object of a
// hash, the hashes an object refers to (directly and transitively) and where
// a chain of alias types ends.
//
// A registry has no lock of its own; its owner guards it. Every operation
// here only reads it.
//
// API in short:
//   TypeRegistry reg;  reg.minimal.emplace(h, obj);  reg.complete.emplace(h, obj);
//   reg.get_minimal(h)                     -> const MinimalTypeObject* (nullptr if absent)
//   reg.dependencies_of(h)                 -> std::vector<EquivalenceHash>
//   reg.transitive_dependencies(h, limit)  -> std::vector<EquivalenceHash> (at most limit)
//   resolve_alias_chain(id, reg, limit)    -> std::expected<TypeIdentifier, ResolveError>
//   collect_referenced_hashes(obj)         -> std::expected<std::vector<EquivalenceHash>, ResolveError>
//   collect_from_ti(id, out, seen)         -> std::expected<void, ResolveError>
#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "types/type_identifier.hpp"
#include "types/type_object.hpp"

namespace kaldrin::types {

// At most this many distinct hashes are collected from one type object.
inline constexpr std::size_t MAX_REFERENCED_HASHES = 4096;

enum class ResolveErrorKind : std::uint8_t {
    LimitReached,       // an alias chain needs as many steps as its limit allows, or the limit is 0
    TooManyReferences,  // one type object refers to more than 4096 distinct hashes
    AliasCycle,         // an alias chain comes back to a hash it has already passed
};

struct ResolveError {
    ResolveErrorKind kind = ResolveErrorKind::AliasCycle;
    // LimitReached: the chain's limit; TooManyReferences: 4096; AliasCycle: 0.
    std::uint64_t limit = 0;

    static ResolveError limit_reached(std::uint64_t limit) { return {ResolveErrorKind::LimitReached, limit}; }
    static ResolveError too_many_references() { return {ResolveErrorKind::TooManyReferences, MAX_REFERENCED_HASHES}; }
    static ResolveError alias_cycle() { return {ResolveErrorKind::AliasCycle, 0}; }

    friend bool operator==(const ResolveError&, const ResolveError&) = default;
};

// Diagnostic rendering, e.g. "LimitReached(64)".
std::string to_string(const ResolveError& e);

class TypeRegistry {
public:
    // Filled by the registry's owner. Keys are ordered bytewise. A hash may
    // stand in both maps; an operation given a bare hash consults `minimal`
    // first.
    std::map<EquivalenceHash, MinimalTypeObject> minimal;
    std::map<EquivalenceHash, CompleteTypeObject> complete;

    // The minimal object stored under the hash, or nullptr. `complete` is not
    // consulted. The pointer is valid until the registry is modified.
    const MinimalTypeObject* get_minimal(const EquivalenceHash& hash) const;

    // The hashes the object of this hash refers to directly (minimal map
    // first, then complete); empty when neither map holds it or when the
    // object refers to more than 4096 distinct hashes.
    std::vector<EquivalenceHash> dependencies_of(const EquivalenceHash& hash) const;

    // Every hash reachable from the type of this hash, depth-first (the direct
    // dependencies of a type from the last to the first), each once, at most
    // `limit` entries. The root itself appears only when a cycle leads back
    // to it. Reaching the limit is not an error: the list is cut.
    std::vector<EquivalenceHash> transitive_dependencies(const EquivalenceHash& hash, std::uint64_t limit) const;
};

// The identifier at the end of the alias chain starting at `id`. The chain
// ends at the first identifier that is not a MinimalHash/CompleteHash, at a
// hash whose object is not an alias, or at a hash the registry does not hold
// (a MinimalHash is looked up only in `minimal`, a CompleteHash only in
// `complete`). With limit n at most n - 1 aliases are followed.
std::expected<TypeIdentifier, ResolveError> resolve_alias_chain(const TypeIdentifier& id, const TypeRegistry& registry,
                                                                std::uint64_t limit);

// Like resolve_alias_chain, without copying: the result points either at `id`
// or into the registry, and stays valid while both do.
std::expected<const TypeIdentifier*, ResolveError> resolve_alias_chain_ref(const TypeIdentifier& id,
                                                                           const TypeRegistry& registry,
                                                                           std::uint64_t limit);

// Appends the MinimalHash/CompleteHash hashes found in one identifier (through
// plain sequence, array and map elements; map element before key) to `out`
// and `seen`, skipping hashes already in `seen`. Fails with TooManyReferences
// when a new hash would make `seen` exceed 4096 entries. The hash inside a
// StronglyConnectedComponent is not collected.
std::expected<void, ResolveError> collect_from_ti(const TypeIdentifier& id, std::vector<EquivalenceHash>& out,
                                                  std::set<EquivalenceHash>& seen);

// The distinct hashes a type object refers to, in order of first encounter:
// Alias: related type; Structure: base then members; Union: discriminator
// then members; Sequence/Array: element; Map: key then element; Annotation,
// Bitset, Enumerated, Bitmask: none.
std::expected<std::vector<EquivalenceHash>, ResolveError> collect_referenced_hashes(const MinimalTypeObject& obj);
std::expected<std::vector<EquivalenceHash>, ResolveError> collect_referenced_hashes(const CompleteTypeObject& obj);
std::expected<std::vector<EquivalenceHash>, ResolveError> collect_referenced_hashes(const TypeObject& obj);

}  // namespace kaldrin::types
