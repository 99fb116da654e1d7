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
// again. Comparisons nested deeper than MAX_ASSIGNABILITY_NESTING fail with
// REASON_NESTING_TOO_DEEP instead of exhausting the stack.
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
inline constexpr std::string_view REASON_WRITER_ALIAS_FAILED = "writer alias resolution failed";
inline constexpr std::string_view REASON_READER_ALIAS_FAILED = "reader alias resolution failed";
inline constexpr std::string_view REASON_KINDS_DO_NOT_MATCH = "kinds do not match";
inline constexpr std::string_view REASON_STRING8_BOUND = "writer string8 bound exceeds reader bound";
inline constexpr std::string_view REASON_STRING16_BOUND = "writer string16 bound exceeds reader bound";
inline constexpr std::string_view REASON_SEQUENCE_BOUND = "writer sequence bound exceeds reader bound";
inline constexpr std::string_view REASON_ARRAY_BOUNDS = "array bounds differ";
inline constexpr std::string_view REASON_MAP_BOUND = "writer map bound exceeds reader bound";
inline constexpr std::string_view REASON_UNKNOWN_TYPE_OBJECTS = "unknown type objects for hash comparison";
inline constexpr std::string_view REASON_PRIMITIVE_NO_COERCION = "primitive kinds differ (no coercion allowed)";
inline constexpr std::string_view REASON_PRIMITIVE_NOT_WIDENING = "primitive coercion not widening-safe";
inline constexpr std::string_view REASON_ENUM_BIT_BOUND = "enum bit_bound mismatch";
inline constexpr std::string_view REASON_ENUM_LITERAL_UNKNOWN = "enum writer literal unknown in reader";
inline constexpr std::string_view REASON_EXTENSIBILITY = "extensibility mismatch";
inline constexpr std::string_view REASON_FINAL_MEMBER_COUNT = "final struct member count mismatch";
inline constexpr std::string_view REASON_FINAL_NAME_HASH = "final struct member name-hash differs";
inline constexpr std::string_view REASON_MUTABLE_MISSING = "mutable: reader member missing in writer";
inline constexpr std::string_view REASON_MUTABLE_NAME_HASH = "mutable: member name-hash differs despite id match";
inline constexpr std::string_view REASON_APPENDABLE_FEWER = "appendable: writer has fewer members than reader";
inline constexpr std::string_view REASON_APPENDABLE_NAME_HASH = "appendable: member name-hash differs";
inline constexpr std::string_view REASON_TYPE_KINDS = "type kinds do not match";
// A key member of string type whose writer bound is unbounded or larger
// than the reader's bound (string bounds ignored or not).
inline constexpr std::string_view REASON_KEY_STRING_BOUND = "key string bound exceeds reader bound";
// Not one of the protocol's rules: the bound that keeps a pathological
// registry from exhausting the stack.
inline constexpr std::string_view REASON_NESTING_TOO_DEEP = "type comparison nested too deeply";

// Deepest nesting of identifier comparisons in one call.
inline constexpr std::uint32_t MAX_ASSIGNABILITY_NESTING = 256;

// Flag bits interpreted by the structure and enumeration rules.
inline constexpr std::uint16_t STRUCT_FLAG_FINAL = 0x0001;
inline constexpr std::uint16_t STRUCT_FLAG_MUTABLE = 0x0004;
inline constexpr std::uint16_t MEMBER_FLAG_OPTIONAL = 0x0008;
inline constexpr std::uint16_t MEMBER_FLAG_KEY = 0x0020;
inline constexpr std::uint16_t ENUM_FLAG_MATCH_BY_VALUE = 0x0001;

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
