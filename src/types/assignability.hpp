#pragma once
// Assignability: may data written with the writer's type be read with the
// reader's type? Every answer is a value — success or a fixed reason text.
// The first argument is always the writer's side, the second the reader's;
// the rules are not symmetric.
//
// API in short:
//   AssignabilityOptions opt{...};
//   is_assignable(writer_id, reader_id, registry, opt)      -> AssignResult
//   primitive_compatible(PrimitiveKind w, PrimitiveKind r, allow_coercion) -> AssignResult
//   array_parts(array_id)                                    -> std::optional<ArrayParts>
//   check_minimal_types(writer_obj, reader_obj, registry, opt) -> AssignResult
//   if (!res) use(res.error());   // std::string_view over a static text
//
// Recursive types: a registry may hold structures that reach themselves
// through minimal hashes. Each (writer hash, reader hash) pair is compared at
// most once per top-level call; meeting a pair again (because it is being
// compared further up, or already passed) counts as success for that branch,
// since every rule is a conjunction and any failure ends the whole call. So a
// cycle has a defined answer and shared sub-types are not compared again and
// again. Comparisons nested deeper than kMaxAssignabilityNesting fail with
// kReasonNestingTooDeep instead of exhausting the stack.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "types/resolve.hpp"
#include "types/type_identifier.hpp"
#include "types/type_object.hpp"

namespace kaldrin::types {

// Options built by TypeMatcher::match_types and passed unchanged to every
// nested comparison.
struct AssignabilityOptions {
    std::uint64_t depth = 64;  // limit of every alias-chain resolution
    bool allow_coercion = true;
    bool ignore_sequence_bounds = true;
    bool ignore_string_bounds = true;
    bool ignore_member_names = false;
};

// Success, or a static reason text.
using AssignResult = std::expected<void, std::string_view>;

// Reason texts.
inline constexpr std::string_view kReasonWriterAliasFailed = "writer alias resolution failed";
inline constexpr std::string_view kReasonReaderAliasFailed = "reader alias resolution failed";
inline constexpr std::string_view kReasonKindsDoNotMatch = "kinds do not match";
inline constexpr std::string_view kReasonString8Bound = "writer string8 bound exceeds reader bound";
inline constexpr std::string_view kReasonString16Bound = "writer string16 bound exceeds reader bound";
inline constexpr std::string_view kReasonSequenceBound = "writer sequence bound exceeds reader bound";
inline constexpr std::string_view kReasonArrayBounds = "array bounds differ";
inline constexpr std::string_view kReasonMapBound = "writer map bound exceeds reader bound";
inline constexpr std::string_view kReasonUnknownTypeObjects = "unknown type objects for hash comparison";
inline constexpr std::string_view kReasonPrimitiveNoCoercion = "primitive kinds differ (no coercion allowed)";
inline constexpr std::string_view kReasonPrimitiveNotWidening = "primitive coercion not widening-safe";
inline constexpr std::string_view kReasonEnumBitBound = "enum bit_bound mismatch";
inline constexpr std::string_view kReasonEnumLiteralUnknown = "enum writer literal unknown in reader";
inline constexpr std::string_view kReasonExtensibility = "extensibility mismatch";
inline constexpr std::string_view kReasonFinalMemberCount = "final struct member count mismatch";
inline constexpr std::string_view kReasonFinalNameHash = "final struct member name-hash differs";
inline constexpr std::string_view kReasonMutableMissing = "mutable: reader member missing in writer";
inline constexpr std::string_view kReasonMutableNameHash = "mutable: member name-hash differs despite id match";
inline constexpr std::string_view kReasonAppendableFewer = "appendable: writer has fewer members than reader";
inline constexpr std::string_view kReasonAppendableNameHash = "appendable: member name-hash differs";
inline constexpr std::string_view kReasonTypeKinds = "type kinds do not match";
// Not one of the protocol's rules: the bound that keeps a pathological
// registry from exhausting the stack.
inline constexpr std::string_view kReasonNestingTooDeep = "type comparison nested too deeply";

// Deepest nesting of identifier comparisons in one call.
inline constexpr std::uint32_t kMaxAssignabilityNesting = 256;

// Flag bits interpreted by the structure and enumeration rules.
inline constexpr std::uint16_t kStructFlagFinal = 0x0001;
inline constexpr std::uint16_t kStructFlagMutable = 0x0004;
inline constexpr std::uint16_t kMemberFlagOptional = 0x0008;
inline constexpr std::uint16_t kEnumFlagMatchByValue = 0x0001;

AssignResult is_assignable(const TypeIdentifier& writer, const TypeIdentifier& reader, const TypeRegistry& registry,
                           const AssignabilityOptions& options);

AssignResult primitive_compatible(PrimitiveKind writer, PrimitiveKind reader, bool allow_coercion);

// Element and dimensions (small-form dimensions widened) of a plain array
// identifier; nullopt for any other form. `element` points into `id`.
struct ArrayParts {
    const TypeIdentifier* element;
    std::vector<std::uint32_t> dimensions;
};
std::optional<ArrayParts> array_parts(const TypeIdentifier& id);
std::optional<ArrayParts> array_parts(const TypeIdentifier&& id) = delete;  // `element` would dangle

AssignResult check_minimal_types(const MinimalTypeObject& writer, const MinimalTypeObject& reader,
                                 const TypeRegistry& registry, const AssignabilityOptions& options);

}  // namespace kaldrin::types
