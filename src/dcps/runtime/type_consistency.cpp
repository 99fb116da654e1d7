/*
 * Gives matching the shape sample type's minimal type objects and the standard objects keyed by
 * their announced hashes, and decides whether two announced type identifiers match.
 */
#include "dcps/runtime/type_consistency.hpp"

#include "dcps/services/shape_type.hpp"

namespace kaldrin::dcps {

const types::TypeRegistry& local_type_objects() { return ShapeType::type_objects(); }

discovery::StandardTypeObjects local_standard_type_objects() {
    discovery::StandardTypeObjects objects;
    const auto& shape = ShapeType::described();
    // An identifier with no equivalence hash adds no entry, so the map may hold fewer than both
    // forms.
    if (const auto* h = shape.information.minimal.typeid_with_size.type_id.equivalence_hash()) {
        objects.minimal.emplace(*h, shape.minimal_type_object);
    }
    if (const auto* h = shape.information.complete.typeid_with_size.type_id.equivalence_hash()) {
        objects.complete.emplace(*h, shape.complete_type_object);
    }
    return objects;
}

bool announced_types_consistent(const types::TypeIdentifier& writer, const types::TypeIdentifier& reader,
                                const types::TypeConsistencyEnforcementQosPolicy& reader_policy,
                                const types::TypeRegistry& known) {
    // No identifier on either side, or equal identifiers, match without consulting the type
    // matcher.
    if (writer.is_none() || reader.is_none() || writer == reader) return true;
    const types::TypeMatcher matcher(reader_policy);
    // Only a result with a value counts as a match; an empty result refuses the pair.
    return matcher.match_types(writer, reader, known).has_value();
}

}  // namespace kaldrin::dcps
