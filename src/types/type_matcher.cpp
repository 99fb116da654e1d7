/*
 * Builds assignability options from the reader's policy and asks is_assignable whether the
 * writer's type can be read as the reader's.
 */
#include "types/type_matcher.hpp"

namespace kaldrin::types {

AssignabilityOptions TypeMatcher::options_for(const TypeConsistencyEnforcementQosPolicy& policy) {
    AssignabilityOptions o;
    o.depth = 64;
    o.allow_coercion = policy.kind == TypeConsistencyKind::AllowTypeCoercion && !policy.prevent_type_widening &&
                       !policy.force_type_validation;
    o.ignore_sequence_bounds = policy.ignore_sequence_bounds;
    o.ignore_string_bounds = policy.ignore_string_bounds;
    o.ignore_member_names = policy.ignore_member_names;
    return o;
}

AssignResult TypeMatcher::match_types(const TypeIdentifier& writer, const TypeIdentifier& reader,
                                      const TypeRegistry& registry) const {
    // The options are rebuilt from the referenced policy on each call, so edits to that policy
    // object apply to the next match.
    const AssignabilityOptions options = options_for(policy_);
    return is_assignable(writer, reader, registry, options);
}

}  // namespace kaldrin::types
