/*
 * Decides whether data written with one type identifier can be read with another, returning
 * success or a fixed reason text. is_assignable enters at assign, which resolves both alias
 * chains, accepts identical identifiers at once and otherwise dispatches on the writer's form.
 * Strings, sequences, arrays, maps and primitives are compared structurally, recursing into
 * element and key types. Minimal hashes are looked up in the registry and compared as enum or
 * struct objects through check_objects, whose member checks call assign again. A Context per
 * top-level call carries a nesting counter and the set of already-compared hash pairs that cuts
 * cycles, and the first failure ends the whole comparison.
 */
#include "types/assignability.hpp"

#include <map>
#include <set>
#include <utility>

namespace kaldrin::types {

namespace {

using TI = TypeIdentifier;
using HashPair = std::pair<EquivalenceHash, EquivalenceHash>;

// State of one top-level comparison.
struct Context {
    const TypeRegistry& registry;
    const AssignabilityOptions& options;
    // (writer hash, reader hash) pairs whose objects are being or have been
    // compared in this call. Every failure ends the call, so a pair found
    // here is either still in progress further up or has succeeded.
    std::set<HashPair> compared;
    // Number of assign frames now running. It is checked against MAX_ASSIGNABILITY_NESTING before
    // each descent.
    std::uint32_t nesting = 0;
};

// Raises the nesting count for the lifetime of one assign frame and lowers it on every return
// path, early failures included. Copying is deleted because a copy would lower the count twice.
class NestingGuard {
public:
    explicit NestingGuard(Context& c) : c_(c) { ++c_.nesting; }
    ~NestingGuard() { --c_.nesting; }
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;

private:
    Context& c_;
};

// Builds the failing AssignResult that carries the reason text.
AssignResult fail(std::string_view reason) { return std::unexpected(reason); }

// A reader bound of 0 means unbounded and accepts any writer bound. For example, writer 10 and
// reader 0 passes, while writer 10 and reader 8 fails unless `ignore` is set.
bool bound_ok(bool ignore, std::uint64_t writer_bound, std::uint64_t reader_bound) {
    return ignore || reader_bound == 0 || writer_bound <= reader_bound;
}

// Bound of a string of the given width (8 or 16 bit), or nullopt when `id` is
// not such a string.
std::optional<std::uint32_t> string8_bound(const TI& id) {
    if (const auto* s = id.get_if<TI::String8Small>()) return s->bound;
    if (const auto* s = id.get_if<TI::String8Large>()) return s->bound;
    return std::nullopt;
}
std::optional<std::uint32_t> string16_bound(const TI& id) {
    if (const auto* s = id.get_if<TI::String16Small>()) return s->bound;
    if (const auto* s = id.get_if<TI::String16Large>()) return s->bound;
    return std::nullopt;
}

// Strings of one width: the reader must be a string of the same width, and
// the writer's bound must fit the reader's unless string bounds are ignored.
AssignResult compare_strings(const Context& c, std::optional<std::uint32_t> writer_bound,
                             std::optional<std::uint32_t> reader_bound, std::string_view bound_reason) {
    // The writer bound is always present here, because assign calls this only when the writer is a
    // string of this width. A missing reader bound means the reader is another kind or the other
    // width.
    if (!reader_bound) return fail(REASON_KINDS_DO_NOT_MATCH);
    if (!bound_ok(c.options.ignore_string_bounds, *writer_bound, *reader_bound)) return fail(bound_reason);
    return {};
}

struct SeqParts {
    std::uint32_t bound;
    const TI* element;
};
// Small and Large forms are treated alike, and the bound is widened to 32 bits. The element
// pointer points into `id`, so it stays valid only while `id` does.
std::optional<SeqParts> sequence_parts(const TI& id) {
    if (const auto* s = id.get_if<TI::PlainSequenceSmall>()) return SeqParts{s->bound, &*s->element};
    if (const auto* s = id.get_if<TI::PlainSequenceLarge>()) return SeqParts{s->bound, &*s->element};
    return std::nullopt;
}

struct MapParts {
    std::uint32_t bound;
    const TI* key;
    const TI* element;
};
std::optional<MapParts> map_parts(const TI& id) {
    if (const auto* m = id.get_if<TI::PlainMapSmall>()) return MapParts{m->bound, &*m->key, &*m->element};
    if (const auto* m = id.get_if<TI::PlainMapLarge>()) return MapParts{m->bound, &*m->key, &*m->element};
    return std::nullopt;
}

AssignResult check_objects(Context& c, const MinimalTypeObject& w, const MinimalTypeObject& r);

// The nesting test runs before the guard is taken, so with nesting starting at 0 at most
// MAX_ASSIGNABILITY_NESTING frames run at once. The next deeper call fails.
AssignResult assign(Context& c, const TI& writer, const TI& reader) {
    if (c.nesting >= MAX_ASSIGNABILITY_NESTING) return fail(REASON_NESTING_TOO_DEEP);
    NestingGuard guard(c);

    auto wr = resolve_alias_chain_ref(writer, c.registry, c.options.depth);
    if (!wr) return fail(REASON_WRITER_ALIAS_FAILED);
    auto rr = resolve_alias_chain_ref(reader, c.registry, c.options.depth);
    if (!rr) return fail(REASON_READER_ALIAS_FAILED);
    const TI& w = **wr;
    const TI& r = **rr;
    // Identical resolved identifiers pass without further checks. This includes equal hashes,
    // which then skip the registry lookup.
    if (w == r) return {};

    // Dispatch is on the writer's form only. A reader of another kind fails with
    // kinds-do-not-match, while Small and Large forms of one kind mix freely, for example a
    // String8Small writer with a String8Large reader.
    switch (w.form()) {
        case TypeIdentifierForm::String8Small:
        case TypeIdentifierForm::String8Large:
            return compare_strings(c, string8_bound(w), string8_bound(r), REASON_STRING8_BOUND);
        case TypeIdentifierForm::String16Small:
        case TypeIdentifierForm::String16Large:
            return compare_strings(c, string16_bound(w), string16_bound(r), REASON_STRING16_BOUND);
        case TypeIdentifierForm::PlainSequenceSmall:
        case TypeIdentifierForm::PlainSequenceLarge: {
            auto rs = sequence_parts(r);
            if (!rs) return fail(REASON_KINDS_DO_NOT_MATCH);
            // This is always set, because the writer's form was matched as a sequence just above.
            auto ws = sequence_parts(w);
            if (!bound_ok(c.options.ignore_sequence_bounds, ws->bound, rs->bound)) {
                return fail(REASON_SEQUENCE_BOUND);
            }
            return assign(c, *ws->element, *rs->element);
        }
        case TypeIdentifierForm::Primitive: {
            const auto* rp = r.get_if<TI::Primitive>();
            if (rp == nullptr) return fail(REASON_KINDS_DO_NOT_MATCH);
            return primitive_compatible(w.get_if<TI::Primitive>()->kind, rp->kind, c.options.allow_coercion);
        }
        case TypeIdentifierForm::PlainArraySmall:
        case TypeIdentifierForm::PlainArrayLarge: {
            auto ra = array_parts(r);
            if (!ra) return fail(REASON_KINDS_DO_NOT_MATCH);
            auto wa = array_parts(w);
            // Dimension lists must match in count and in each extent, so {2,3} against {3,2}
            // fails. Array bounds are never relaxed by an option.
            if (wa->dimensions != ra->dimensions) return fail(REASON_ARRAY_BOUNDS);
            return assign(c, *wa->element, *ra->element);
        }
        case TypeIdentifierForm::PlainMapSmall:
        case TypeIdentifierForm::PlainMapLarge: {
            auto rm = map_parts(r);
            if (!rm) return fail(REASON_KINDS_DO_NOT_MATCH);
            auto wm = map_parts(w);
            // Map bounds follow the sequence-bound option. The key types are checked before the
            // element types, and a key failure is returned as it is.
            if (!bound_ok(c.options.ignore_sequence_bounds, wm->bound, rm->bound)) return fail(REASON_MAP_BOUND);
            if (auto k = assign(c, *wm->key, *rm->key); !k) return k;
            return assign(c, *wm->element, *rm->element);
        }
        case TypeIdentifierForm::MinimalHash: {
            const auto* rh = r.get_if<TI::MinimalHash>();
            if (rh == nullptr) return fail(REASON_KINDS_DO_NOT_MATCH);
            const auto& wh = w.get_if<TI::MinimalHash>()->hash;
            // Both objects must be registered. A hash that the registry does not know fails the
            // comparison instead of being skipped.
            const MinimalTypeObject* wo = c.registry.get_minimal(wh);
            const MinimalTypeObject* ro = c.registry.get_minimal(rh->hash);
            if (wo == nullptr || ro == nullptr) return fail(REASON_UNKNOWN_TYPE_OBJECTS);
            // A pair met again is in progress further up (a cycle) or has
            // already succeeded; either way this branch adds nothing.
            if (!c.compared.emplace(wh, rh->hash).second) return {};
            return check_objects(c, *wo, *ro);
        }
        default:
            // NoType, CompleteHash, StronglyConnectedComponent, Unknown.
            return fail(REASON_KINDS_DO_NOT_MATCH);
    }
}

// Bit bounds must be equal, and a writer with no literals passes. If either side sets
// match-by-value, every writer value must occur among the reader's values; otherwise every writer
// (value, name hash) pair must occur. For example, writer A=1 and reader B=1 pass by value but
// fail by key when the name hashes differ.
AssignResult check_enums(const MinimalEnumeratedType& w, const MinimalEnumeratedType& r) {
    if (w.bit_bound != r.bit_bound) return fail(REASON_ENUM_BIT_BOUND);
    if (w.literal_seq.empty()) return {};
    const bool by_value = ((w.enum_flags | r.enum_flags) & ENUM_FLAG_MATCH_BY_VALUE) != 0;
    if (by_value) {
        std::set<std::int32_t> values;
        for (const auto& l : r.literal_seq) values.insert(l.value);
        for (const auto& l : w.literal_seq) {
            if (!values.contains(l.value)) return fail(REASON_ENUM_LITERAL_UNKNOWN);
        }
    } else {
        std::set<std::pair<std::int32_t, NameHash>> keys;
        for (const auto& l : r.literal_seq) keys.emplace(l.value, l.name_hash);
        for (const auto& l : w.literal_seq) {
            if (!keys.contains({l.value, l.name_hash})) return fail(REASON_ENUM_LITERAL_UNKNOWN);
        }
    }
    return {};
}

enum class Extensibility { Final, Appendable, Mutable };

// Final takes precedence when both flags are set, and a struct with neither flag counts as
// Appendable.
Extensibility extensibility_of(std::uint16_t struct_flags) {
    if ((struct_flags & STRUCT_FLAG_FINAL) != 0) return Extensibility::Final;
    if ((struct_flags & STRUCT_FLAG_MUTABLE) != 0) return Extensibility::Mutable;
    return Extensibility::Appendable;
}

// A key member of string type: the reader must be able to hold every key
// the writer can send, whatever the policy says of string bounds (0 is
// unbounded).
AssignResult check_key_member(const Context& c, const MinimalStructMember& w, const MinimalStructMember& r) {
    // Only key members of the reader are checked. The 8-bit bounds are tried first and then the
    // 16-bit ones, and mixed widths, non-strings or alias failures pass here and are left to
    // assign. A reader bound of 0 accepts everything, a writer bound of 0 into a bounded reader
    // fails, and writer 32 into reader 16 fails.
    if ((r.member_flags & MEMBER_FLAG_KEY) == 0) return {};
    auto wr = resolve_alias_chain_ref(w.member_type_id, c.registry, c.options.depth);
    auto rr = resolve_alias_chain_ref(r.member_type_id, c.registry, c.options.depth);
    if (!wr || !rr) return {};
    auto wb = string8_bound(**wr);
    auto rb = string8_bound(**rr);
    if (!wb || !rb) {
        wb = string16_bound(**wr);
        rb = string16_bound(**rr);
    }
    if (!wb || !rb || *rb == 0) return {};
    if (*wb == 0 || *wb > *rb) return fail(REASON_KEY_STRING_BOUND);
    return {};
}

// One pair of members: the names (unless ignored), the key rule, the types.
AssignResult check_member(Context& c, const MinimalStructMember& wm, const MinimalStructMember& rm,
                          std::string_view name_reason) {
    // The name reason depends on the extensibility, so the failure tells which struct rule
    // rejected the pair.
    if (!c.options.ignore_member_names && wm.name_hash != rm.name_hash) return fail(name_reason);
    if (auto k = check_key_member(c, wm, rm); !k) return k;
    return assign(c, wm.member_type_id, rm.member_type_id);
}

AssignResult check_structs(Context& c, const MinimalStructType& w, const MinimalStructType& r) {
    const Extensibility ext = extensibility_of(w.struct_flags);
    if (ext != extensibility_of(r.struct_flags)) return fail(REASON_EXTENSIBILITY);
    switch (ext) {
        case Extensibility::Final: {
            // Final structs must have equal member counts and are compared position by position.
            if (w.member_seq.size() != r.member_seq.size()) return fail(REASON_FINAL_MEMBER_COUNT);
            for (std::size_t i = 0; i < w.member_seq.size(); ++i) {
                const auto& wm = w.member_seq[i];
                const auto& rm = r.member_seq[i];
                if (auto a = check_member(c, wm, rm, REASON_FINAL_NAME_HASH); !a) return a;
            }
            return {};
        }
        case Extensibility::Mutable: {
            // First writer member of each id.
            std::map<std::uint32_t, const MinimalStructMember*> by_id;
            for (const auto& wm : w.member_seq) by_id.emplace(wm.member_id, &wm);
            // Each reader member must find a writer member with its id unless the reader marks it
            // optional. Writer members that the reader lacks are ignored.
            for (const auto& rm : r.member_seq) {
                auto it = by_id.find(rm.member_id);
                if (it == by_id.end()) {
                    if ((rm.member_flags & MEMBER_FLAG_OPTIONAL) != 0) continue;
                    return fail(REASON_MUTABLE_MISSING);
                }
                const MinimalStructMember& wm = *it->second;
                if (auto a = check_member(c, wm, rm, REASON_MUTABLE_NAME_HASH); !a) return a;
            }
            return {};
        }
        case Extensibility::Appendable: {
            // The writer may have extra trailing members. The reader's members are compared as a
            // prefix by position, so with a writer of 5 and a reader of 3 only the first 3 pairs
            // are checked.
            if (w.member_seq.size() < r.member_seq.size()) return fail(REASON_APPENDABLE_FEWER);
            for (std::size_t i = 0; i < r.member_seq.size(); ++i) {
                const auto& wm = w.member_seq[i];
                const auto& rm = r.member_seq[i];
                if (auto a = check_member(c, wm, rm, REASON_APPENDABLE_NAME_HASH); !a) return a;
            }
            return {};
        }
    }
    return {};
}

// Only enum-with-enum and struct-with-struct pairs are compared. Any other pairing fails,
// including two objects of the same other kind.
AssignResult check_objects(Context& c, const MinimalTypeObject& w, const MinimalTypeObject& r) {
    const auto* we = w.get_if<MinimalEnumeratedType>();
    const auto* re = r.get_if<MinimalEnumeratedType>();
    if (we != nullptr && re != nullptr) return check_enums(*we, *re);
    const auto* ws = w.get_if<MinimalStructType>();
    const auto* rs = r.get_if<MinimalStructType>();
    if (ws != nullptr && rs != nullptr) return check_structs(c, *ws, *rs);
    return fail(REASON_TYPE_KINDS);
}

// Only widenings to a strictly wider type are listed. Unsigned kinds widen to wider signed or
// unsigned kinds, signed kinds only to wider signed ones, and Byte behaves as UInt8. For example,
// UInt16 to Int32 passes while Int16 to UInt32 does not.
bool widens_to(PrimitiveKind w, PrimitiveKind r) {
    using P = PrimitiveKind;
    switch (w) {
        case P::Byte:
        case P::UInt8:
            return r == P::Int16 || r == P::Int32 || r == P::Int64 || r == P::UInt16 || r == P::UInt32 ||
                   r == P::UInt64;
        case P::Int8: return r == P::Int16 || r == P::Int32 || r == P::Int64;
        case P::Int16: return r == P::Int32 || r == P::Int64;
        case P::UInt16: return r == P::Int32 || r == P::Int64 || r == P::UInt32 || r == P::UInt64;
        case P::Int32: return r == P::Int64;
        case P::UInt32: return r == P::Int64 || r == P::UInt64;
        case P::Float32: return r == P::Float64;
        default:
            // Boolean, Int64, UInt64, Float64, Float128, Char8, Char16.
            return false;
    }
}

}  // namespace

// Equal kinds pass even when coercion is off. Otherwise coercion must be allowed and the pair must
// widen.
AssignResult primitive_compatible(PrimitiveKind writer, PrimitiveKind reader, bool allow_coercion) {
    if (writer == reader) return {};
    if (!allow_coercion) return fail(REASON_PRIMITIVE_NO_COERCION);
    if (widens_to(writer, reader)) return {};
    return fail(REASON_PRIMITIVE_NOT_WIDENING);
}

// Small dimensions are copied into a 32-bit vector so that both sizes compare as equal-typed
// lists. The element pointer refers into `id`.
std::optional<ArrayParts> array_parts(const TypeIdentifier& id) {
    if (const auto* a = id.get_if<TI::PlainArraySmall>()) {
        return ArrayParts{&*a->element, std::vector<std::uint32_t>(a->dimensions.begin(), a->dimensions.end())};
    }
    if (const auto* a = id.get_if<TI::PlainArrayLarge>()) return ArrayParts{&*a->element, a->dimensions};
    return std::nullopt;
}

AssignResult is_assignable(const TypeIdentifier& writer, const TypeIdentifier& reader, const TypeRegistry& registry,
                           const AssignabilityOptions& options) {
    // Each call gets a fresh context, so compared pairs and nesting never carry over between
    // calls.
    Context c{registry, options, {}, 0};
    return assign(c, writer, reader);
}

AssignResult check_minimal_types(const MinimalTypeObject& writer, const MinimalTypeObject& reader,
                                 const TypeRegistry& registry, const AssignabilityOptions& options) {
    Context c{registry, options, {}, 0};
    return check_objects(c, writer, reader);
}

}  // namespace kaldrin::types
