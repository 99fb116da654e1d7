/*
 * Answers three questions about type objects in a registry: which equivalence hashes an object
 * names, which hashes are reachable from a hash, and where an alias chain ends. Collector visits
 * one object's variant and passes each of its identifiers, in a fixed order, through
 * collect_from_ti. Those calls share one output list and one seen-set, so duplicates across
 * members are dropped and the 4096 cap applies to the whole object. dependencies_of runs that
 * collection on one stored object, and transitive_dependencies calls it again for each hash it
 * reaches. resolve_alias_chain copies the identifier that resolve_alias_chain_ref points at.
 */
#include "types/resolve.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace kaldrin::types {

std::string to_string(const ResolveError& e) {
    switch (e.kind) {
        case ResolveErrorKind::LimitReached: return "LimitReached(" + std::to_string(e.limit) + ")";
        case ResolveErrorKind::TooManyReferences: return "TooManyReferences(" + std::to_string(e.limit) + ")";
        case ResolveErrorKind::AliasCycle: return "AliasCycle";
    }
    // Reached only for a kind value outside the three enumerators.
    return "ResolveError(?)";
}

// ---- Hash collection -------------------------------------------------------

namespace {

// The duplicate test comes before the cap test, so a hash already in `seen` succeeds even when
// `seen` is full. With 4096 entries, a repeated hash returns success, while a new one fails
// without being recorded.
std::expected<void, ResolveError> add_hash(const EquivalenceHash& h, std::vector<EquivalenceHash>& out,
                                           std::set<EquivalenceHash>& seen) {
    if (seen.contains(h)) return {};
    if (seen.size() >= MAX_REFERENCED_HASHES) return std::unexpected(ResolveError::too_many_references());
    seen.insert(h);
    out.push_back(h);
    return {};
}

}  // namespace

std::expected<void, ResolveError> collect_from_ti(const TypeIdentifier& id, std::vector<EquivalenceHash>& out,
                                                  std::set<EquivalenceHash>& seen) {
    using TI = TypeIdentifier;
    return std::visit(
        [&](const auto& f) -> std::expected<void, ResolveError> {
            using F = std::decay_t<decltype(f)>;
            if constexpr (std::is_same_v<F, TI::MinimalHash> || std::is_same_v<F, TI::CompleteHash>) {
                return add_hash(f.hash, out, seen);
            } else if constexpr (std::is_same_v<F, TI::PlainSequenceSmall> ||
                                 std::is_same_v<F, TI::PlainSequenceLarge> || std::is_same_v<F, TI::PlainArraySmall> ||
                                 std::is_same_v<F, TI::PlainArrayLarge>) {
                // Plain collections are followed through their element pointer, recursively, so a
                // sequence of arrays of a hashed type still yields that hash.
                return collect_from_ti(*f.element, out, seen);
            } else if constexpr (std::is_same_v<F, TI::PlainMapSmall> || std::is_same_v<F, TI::PlainMapLarge>) {
                // The element is walked before the key, and the first failure stops the walk
                // before the key is looked at.
                if (auto r = collect_from_ti(*f.element, out, seen); !r) return r;
                return collect_from_ti(*f.key, out, seen);
            } else {
                // NoType, primitives, strings, SCC (its hash is not followed), Unknown.
                return {};
            }
        },
        id.value());
}

namespace {

// Walks the identifiers of one object (minimal or complete) in the fixed order.
struct Collector {
    std::vector<EquivalenceHash> out;
    std::set<EquivalenceHash> seen;
    std::expected<void, ResolveError> status;

    // The status is sticky: after the first failure, later identifiers are skipped. The hashes
    // gathered so far stay in `out`, but finish() discards them.
    void ti(const TypeIdentifier& id) {
        if (status) status = collect_from_ti(id, out, seen);
    }

    void operator()(const MinimalAliasType& t) { ti(t.related_type); }
    void operator()(const MinimalStructType& t) {
        ti(t.base_type);
        for (const auto& m : t.member_seq) ti(m.member_type_id);
    }
    void operator()(const MinimalUnionType& t) {
        ti(t.discriminator.type_id);
        for (const auto& m : t.member_seq) ti(m.common.type_id);
    }
    void operator()(const MinimalSequenceType& t) { ti(t.element.type); }
    void operator()(const MinimalArrayType& t) { ti(t.element.type); }
    void operator()(const MinimalMapType& t) {
        ti(t.key.type);
        ti(t.element.type);
    }
    void operator()(const MinimalAnnotationType&) {}
    void operator()(const MinimalBitsetType&) {}
    void operator()(const MinimalEnumeratedType&) {}
    void operator()(const MinimalBitmaskType&) {}

    void operator()(const CompleteAliasType& t) { ti(t.body.related_type); }
    void operator()(const CompleteStructType& t) {
        ti(t.header.base_type);
        for (const auto& m : t.member_seq) ti(m.member_type_id);
    }
    void operator()(const CompleteUnionType& t) {
        ti(t.discriminator.type_id);
        for (const auto& m : t.member_seq) ti(m.common.type_id);
    }
    void operator()(const CompleteSequenceType& t) { ti(t.element.type); }
    void operator()(const CompleteArrayType& t) { ti(t.element.type); }
    void operator()(const CompleteMapType& t) {
        ti(t.key.type);
        ti(t.element.type);
    }
    void operator()(const CompleteAnnotationType&) {}
    void operator()(const CompleteBitsetType&) {}
    void operator()(const CompleteEnumeratedType&) {}
    void operator()(const CompleteBitmaskType&) {}

    // Rvalue-qualified so the collected list is moved out rather than copied.
    std::expected<std::vector<EquivalenceHash>, ResolveError> finish() && {
        if (!status) return std::unexpected(status.error());
        return std::move(out);
    }
};

template <class Obj>
std::expected<std::vector<EquivalenceHash>, ResolveError> collect(const Obj& obj) {
    Collector c;
    std::visit(c, obj.value);
    return std::move(c).finish();
}

}  // namespace

std::expected<std::vector<EquivalenceHash>, ResolveError> collect_referenced_hashes(const MinimalTypeObject& obj) {
    return collect(obj);
}

std::expected<std::vector<EquivalenceHash>, ResolveError> collect_referenced_hashes(const CompleteTypeObject& obj) {
    return collect(obj);
}

std::expected<std::vector<EquivalenceHash>, ResolveError> collect_referenced_hashes(const TypeObject& obj) {
    // An object without a minimal form is taken to be complete.
    if (const auto* m = obj.minimal()) return collect(*m);
    return collect(*obj.complete());
}

// ---- Registry --------------------------------------------------------------

const MinimalTypeObject* TypeRegistry::get_minimal(const EquivalenceHash& hash) const {
    auto it = minimal.find(hash);
    return it == minimal.end() ? nullptr : &it->second;
}

std::vector<EquivalenceHash> TypeRegistry::dependencies_of(const EquivalenceHash& hash) const {
    std::expected<std::vector<EquivalenceHash>, ResolveError> r;
    // A hash held in both maps yields only the minimal object's dependencies.
    if (auto it = minimal.find(hash); it != minimal.end()) {
        r = collect(it->second);
    } else if (auto ct = complete.find(hash); ct != complete.end()) {
        r = collect(ct->second);
    } else {
        return {};
    }
    // A type that refers to too many hashes is treated as having none, so
    // none of its references is followed.
    if (!r) return {};
    return std::move(*r);
}

std::vector<EquivalenceHash> TypeRegistry::transitive_dependencies(const EquivalenceHash& hash,
                                                                   std::uint64_t limit) const {
    // The root is not marked visited, so it is listed only when some dependency leads back to it.
    std::vector<EquivalenceHash> pending = dependencies_of(hash);
    std::vector<EquivalenceHash> result;
    std::set<EquivalenceHash> visited;
    while (!pending.empty()) {
        // Pending is a stack, so the last direct dependency is explored first. With direct
        // dependencies [A, B], B and everything reachable from B come before A.
        const EquivalenceHash h = pending.back();
        pending.pop_back();
        // A hash may be pushed more than once before it is first popped; inserting here drops the
        // later copies.
        if (!visited.insert(h).second) continue;
        // The limit is checked only after a new hash is found, so limit 0 returns an empty list.
        // With limit 2 and three reachable hashes, the first two popped are kept and the third
        // ends the walk.
        if (result.size() >= limit) break;
        result.push_back(h);
        for (const auto& d : dependencies_of(h)) {
            // This test only prunes hashes that have already been popped. Duplicates still pending
            // are caught by the insert above.
            if (!visited.contains(d)) pending.push_back(d);
        }
    }
    return result;
}

// ---- Alias chains ----------------------------------------------------------

std::expected<const TypeIdentifier*, ResolveError> resolve_alias_chain_ref(const TypeIdentifier& id,
                                                                           const TypeRegistry& registry,
                                                                           std::uint64_t limit) {
    // Limit 0 fails before the identifier is examined, even one that is not a hash.
    if (limit == 0) return std::unexpected(ResolveError::limit_reached(0));
    const TypeIdentifier* current = &id;
    // Most identifiers are not hashes: answer them without allocating.
    if (current->equivalence_hash() == nullptr) return current;

    // Each hash is recorded as it is dereferenced. Meeting a recorded hash again means the chain
    // loops.
    std::set<EquivalenceHash> visited;
    std::uint64_t steps = 0;
    for (;;) {
        const TypeIdentifier* next = nullptr;
        if (const auto* mh = current->get_if<TypeIdentifier::MinimalHash>()) {
            if (!visited.insert(mh->hash).second) return std::unexpected(ResolveError::alias_cycle());
            auto it = registry.minimal.find(mh->hash);
            // A hash missing from its own map ends the chain there; this is a result, not an
            // error.
            if (it == registry.minimal.end()) return current;
            const auto* alias = it->second.get_if<MinimalAliasType>();
            if (alias == nullptr) return current;
            next = &alias->related_type;
        } else if (const auto* ch = current->get_if<TypeIdentifier::CompleteHash>()) {
            if (!visited.insert(ch->hash).second) return std::unexpected(ResolveError::alias_cycle());
            auto it = registry.complete.find(ch->hash);
            if (it == registry.complete.end()) return current;
            const auto* alias = it->second.get_if<CompleteAliasType>();
            if (alias == nullptr) return current;
            next = &alias->body.related_type;
        } else {
            return current;
        }
        current = next;
        // After k aliases have been followed, steps is k, so reaching the limit fails even when
        // the next identifier would have ended the chain. With limit 1, any alias hash fails with
        // LimitReached(1). With limit 2, a hash whose alias refers to itself fails with AliasCycle
        // first.
        if (++steps == limit) return std::unexpected(ResolveError::limit_reached(limit));
    }
}

std::expected<TypeIdentifier, ResolveError> resolve_alias_chain(const TypeIdentifier& id, const TypeRegistry& registry,
                                                                std::uint64_t limit) {
    auto r = resolve_alias_chain_ref(id, registry, limit);
    if (!r) return std::unexpected(r.error());
    // Copies the identifier, so the result no longer depends on `id` or the registry staying
    // alive.
    return **r;
}

}  // namespace kaldrin::types
