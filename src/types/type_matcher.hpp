#pragma once
// Type matching between a writer's and a reader's type under the reader's
// type-consistency policy. The policy type below is shared by the QoS records
// and the runtime configuration, so it lives here, next to its one consumer.
#include <cstdint>

#include "types/assignability.hpp"
#include "types/resolve.hpp"
#include "types/type_identifier.hpp"

namespace kaldrin::types {

enum class TypeConsistencyKind : std::uint8_t {
    DisallowTypeCoercion = 0,
    AllowTypeCoercion = 1,
};

// The reader's type-consistency policy. The defaults are the ones applied to a
// remote reader: sequence and string bounds ignored, everything else strict,
// coercion allowed.
struct TypeConsistencyEnforcementQosPolicy {
    bool ignore_sequence_bounds = true;
    bool ignore_string_bounds = true;
    bool ignore_member_names = false;
    bool prevent_type_widening = false;
    bool force_type_validation = false;
    TypeConsistencyKind kind = TypeConsistencyKind::AllowTypeCoercion;

    friend bool operator==(const TypeConsistencyEnforcementQosPolicy&,
                           const TypeConsistencyEnforcementQosPolicy&) = default;
};

// Decides whether a writer's type may be read with a reader's type under the
// reader's policy. Holds a reference to the policy and owns nothing: the
// policy must outlive the matcher.
//
//   TypeMatcher m(policy);
//   AssignResult ok = m.match_types(writer_id, reader_id, registry);
class TypeMatcher {
public:
    explicit TypeMatcher(const TypeConsistencyEnforcementQosPolicy& policy) : policy_(policy) {}
    // The matcher keeps a reference: a temporary policy would dangle. Taking
    // `const&&` refuses const temporaries as well as plain ones.
    explicit TypeMatcher(const TypeConsistencyEnforcementQosPolicy&&) = delete;

    // The options every comparison of one match runs with: alias chains up to
    // 64 steps, coercion only when the policy allows it and neither
    // prevent_type_widening nor force_type_validation is set, the three
    // ignore flags copied.
    static AssignabilityOptions options_for(const TypeConsistencyEnforcementQosPolicy& policy);

    AssignResult match_types(const TypeIdentifier& writer, const TypeIdentifier& reader,
                             const TypeRegistry& registry) const;

    const TypeConsistencyEnforcementQosPolicy& policy() const { return policy_; }

private:
    const TypeConsistencyEnforcementQosPolicy& policy_;
};

}  // namespace kaldrin::types
