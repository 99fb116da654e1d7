// Matching on the types endpoints announce in their XTypes type information:
// another structure under the same type name is refused, a peer that
// announces nothing is matched by name.
#include "dcps/runtime/type_consistency.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dcps/runtime/compatibility.hpp"
#include "dcps/services/shape_type.hpp"
#include "foundation/channel.hpp"
#include "types/type_information.hpp"

namespace kaldrin::dcps {
namespace {

using types::StructMemberDescription;
using types::StructTypeDescription;
using types::TypeIdentifier;

const TypeIdentifier kInt32 = TypeIdentifier::primitive(types::PrimitiveKind::Int32);

// ShapeType with the given extensibility and members after shapesize.
types::DescribedType shape(std::uint16_t flags, std::vector<StructMemberDescription> extra = {}) {
    // The base ShapeType has color as its one member flagged true (the key), followed by three
    // int32 members.
    StructTypeDescription d{"ShapeType",
                            flags,
                            {{"color", TypeIdentifier::String8Small{0}, true},
                             {"x", kInt32, false},
                             {"y", kInt32, false},
                             {"shapesize", kInt32, false}}};
    // Extra members go after shapesize, so the variants differ from the base only in trailing
    // members.
    for (auto& m : extra) d.members.push_back(std::move(m));
    auto t = types::describe_struct(d);
    // If describe_struct fails, the failure is recorded and an empty DescribedType is returned so
    // the test can continue.
    EXPECT_TRUE(t);
    return t ? std::move(*t) : types::DescribedType{};
}

const TypeIdentifier& minimal_of(const types::DescribedType& t) {
    return t.information.minimal.typeid_with_size.type_id;
}

types::TypeRegistry holding(std::initializer_list<const types::DescribedType*> objects) {
    types::TypeRegistry r;
    // The registry is keyed by the equivalence hash of each minimal identifier. The dereference
    // relies on these struct identifiers always carrying a hash.
    for (const auto* t : objects) r.minimal.emplace(*minimal_of(*t).equivalence_hash(), t->minimal);
    return r;
}

TEST(AnnouncedTypes, AssignabilityWhenBothObjectsAreKnown) {
    const auto final_shape = shape(types::STRUCT_FLAG_FINAL);
    const auto final_extra = shape(types::STRUCT_FLAG_FINAL, {{"z", kInt32, false}});
    const auto appendable = shape(types::STRUCT_FLAG_APPENDABLE);
    const auto appendable_extra = shape(types::STRUCT_FLAG_APPENDABLE, {{"z", kInt32, false}});
    const auto known = holding({&final_shape, &final_extra, &appendable, &appendable_extra});
    const types::TypeConsistencyEnforcementQosPolicy policy{};
    struct Case {
        const char* what;
        const types::DescribedType* writer;
        const types::DescribedType* reader;
        bool consistent;
    };
    // A final pair must match exactly in either direction. An appendable writer may add trailing
    // members beyond the reader's but may not lack any of them. Differing extensibility is
    // refused.
    const std::vector<Case> cases = {
        {"same final type", &final_shape, &final_shape, true},
        {"final writer with an extra member", &final_extra, &final_shape, false},
        {"final reader with an extra member", &final_shape, &final_extra, false},
        {"appendable writer extends the reader's members", &appendable_extra, &appendable, true},
        {"appendable writer lacks the reader's last member", &appendable, &appendable_extra, false},
        {"final writer, appendable reader", &final_shape, &appendable, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The argument order is writer, reader, default policy, and the registry that holds the
        // minimal objects.
        EXPECT_EQ(announced_types_consistent(minimal_of(*c.writer), minimal_of(*c.reader), policy, known),
                  c.consistent);
    }
}

TEST(AnnouncedTypes, UnknownPeerTypeIsRefusedAndNoneIsMatchedByName) {
    const auto ours = shape(types::STRUCT_FLAG_FINAL);
    // Even an assignable extension is refused while its object is unknown.
    const auto peer = shape(types::STRUCT_FLAG_APPENDABLE, {{"z", kInt32, false}});
    const auto known = holding({&ours});
    const types::TypeConsistencyEnforcementQosPolicy policy{};
    // The peer's object is not in the registry, so the pair is refused both ways, even though this
    // appendable extension would otherwise be assignable.
    EXPECT_FALSE(announced_types_consistent(minimal_of(peer), minimal_of(ours), policy, known));
    EXPECT_FALSE(announced_types_consistent(minimal_of(ours), minimal_of(peer), policy, known));
    // Without a registry, identical identifiers are still consistent.
    EXPECT_TRUE(announced_types_consistent(minimal_of(ours), minimal_of(ours), policy));
    // When either side announces none, the check passes and matching falls back to the type name.
    EXPECT_TRUE(announced_types_consistent(TypeIdentifier::none(), minimal_of(ours), policy));
    EXPECT_TRUE(announced_types_consistent(minimal_of(peer), TypeIdentifier::none(), policy));
}

// A Cyclone-style record of a "ShapeType" with an extra int32 member against
// our ShapeType endpoints, through the compatibility test the matching runs.
TEST(AnnouncedTypes, RecordsOfAnotherShapeTypeFailTheCompatibilityTest) {
    const auto extended = shape(types::STRUCT_FLAG_FINAL, {{"extra", kInt32, false}});
    const auto extended_value = extended.information.encode();
    const auto exact_value = ShapeType::type_information().encode();
    // The same IDL as Cyclone DDS's Python binding describes it: the key
    // member is not must-understand, so the object hashes apart.
    auto key_only_idl = types::StructTypeDescription{"ShapeType",
                                                     types::STRUCT_FLAG_FINAL,
                                                     {{"color", TypeIdentifier::String8Small{0}, true},
                                                      {"x", kInt32, false},
                                                      {"y", kInt32, false},
                                                      {"shapesize", kInt32, false}}};
    key_only_idl.key_members_must_understand = false;
    const auto key_only = types::describe_struct(key_only_idl);
    ASSERT_TRUE(key_only);
    // Clearing key_members_must_understand alone changes the minimal identifier. The case below
    // shows that this difference does not make the pair incompatible.
    ASSERT_NE(minimal_of(*key_only), ShapeType::type_information().minimal.typeid_with_size.type_id);
    const auto key_only_value = key_only->information.encode();
    ASSERT_TRUE(extended_value && exact_value && key_only_value);

    // Local endpoints whose slots announce the exact ShapeType minimal identifier. All other
    // fields are left at their defaults.
    UserReaderSlot reader{.sample_tx = make_sample_channel(SampleBound{}).first,
                          .reader = rtps::ReliableReader(rtps::ReliableReaderConfig{})};
    reader.announced_type = ShapeType::type_information().minimal.typeid_with_size.type_id;
    UserWriterSlot writer{.writer = rtps::ReliableWriter(rtps::ReliableWriterConfig{})};
    writer.announced_type = reader.announced_type;
    const types::TypeConsistencyEnforcementQosPolicy policy{};

    struct Case {
        const char* what;
        std::optional<std::vector<std::uint8_t>> type_information;
        std::optional<std::int32_t> expected;
    };
    // Only the extra member yields the type-consistency policy id. A missing record or one that
    // fails to decode gives no incompatibility.
    const std::vector<Case> cases = {
        {"extra member", *extended_value, POLICY_ID_TYPE_CONSISTENCY},
        {"same type", *exact_value, std::nullopt},
        {"same type, key member not must-understand", *key_only_value, std::nullopt},
        {"no type information", std::nullopt, std::nullopt},
        {"type information that does not decode", std::vector<std::uint8_t>{0xFF, 0, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rtps::records::PublicationBuiltinTopicData remote_writer;
        remote_writer.type_information = c.type_information;
        // Each record is tried in both directions: a remote writer against the local reader, and
        // the local writer against a remote reader.
        EXPECT_EQ(first_incompatible_policy(qos_of(remote_writer), qos_of(reader), policy), c.expected);
        rtps::records::SubscriptionBuiltinTopicData remote_reader;
        remote_reader.type_information = c.type_information;
        EXPECT_EQ(first_incompatible_policy(qos_of(writer), qos_of(remote_reader), policy), c.expected);
    }
}

}  // namespace
}  // namespace kaldrin::dcps
