// Two live runtimes whose endpoints of one topic and type name announce
// different structures in their type information: the pairs whose types
// differ are refused and reported as a type-consistency failure; the pairs of
// one type, and endpoints that announce none, exchange samples. Domain 182.
// A type one side does not know is asked for over TypeLookup and decided on
// its structure, whatever its name; one the peer does not give is refused,
// and both are forgotten when the peer leaves. Domain 167.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "dcps/runtime/participant_departure.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/type_consistency.hpp"
#include "dcps/services/shape_type.hpp"
#include "types/type_information.hpp"
#include "user_endpoint_support.hpp"

namespace kaldrin::dcps {
namespace {

using namespace std::chrono_literals;
using test::reader_config;
using test::receive;
using test::receive_for;
using test::writer_config;

// "ShapeType" with one more long after shapesize.
types::TypeInformation extended_shape_type() {
    const auto int32 = types::TypeIdentifier::primitive(types::PrimitiveKind::Int32);
    auto t = types::describe_struct({"ShapeType",
                                     types::STRUCT_FLAG_FINAL,
                                     {{"color", types::TypeIdentifier::String8Small{0}, true},
                                      {"x", int32, false},
                                      {"y", int32, false},
                                      {"shapesize", int32, false},
                                      {"extra", int32, false}}});
    EXPECT_TRUE(t);
    return t ? t->information : types::TypeInformation{};
}

TEST(AnnouncedTypeInformation, OtherStructureUnderTheSameNameIsRefused) {
    auto a = test::start_runtime(182, 1);
    auto b = test::start_runtime(182, 2);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    const std::string type(ShapeType::TYPE_NAME);

    auto ours = writer_config("Square", type);
    ours.type_information = ShapeType::type_information();
    auto other = writer_config("Square", type);
    other.type_information = extended_shape_type();
    auto untyped = writer_config("Square", type);
    auto w_ours = a->register_user_writer_kind(ours, true);
    auto w_other = a->register_user_writer_kind(other, true);
    auto w_untyped = a->register_user_writer_kind(untyped, true);

    auto reader = reader_config("Square", type);
    reader.type_information = ShapeType::type_information();
    auto r = b->register_user_reader_kind(reader, true);
    ASSERT_TRUE(w_ours && w_other && w_untyped && r);

    ASSERT_TRUE(test::wait_matched_reader(*b, r->first, 2));
    ASSERT_TRUE(
        test::eventually([&] { return b->user_reader_requested_incompatible_qos(r->first).total_count == 1; }, 5s));
    ASSERT_TRUE(
        test::eventually([&] { return a->user_writer_offered_incompatible_qos(*w_other).total_count == 1; }, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(b->user_reader_matched_publication_handles(r->first),
              (std::vector<InstanceHandle>{handle_of_guid(rtps::Guid{a->guid_prefix, *w_ours}),
                                           handle_of_guid(rtps::Guid{a->guid_prefix, *w_untyped})}));
    EXPECT_TRUE(a->user_writer_matched_subscription_handles(*w_other).empty());
    const auto requested = b->user_reader_requested_incompatible_qos(r->first);
    EXPECT_EQ(requested.last_policy_id, 23);
    EXPECT_EQ(a->user_writer_offered_incompatible_qos(*w_other).last_policy_id, 23);

    ASSERT_TRUE(a->write_user_sample_borrowed(*w_other, std::vector<std::uint8_t>{9}));
    ASSERT_TRUE(a->write_user_sample_borrowed(*w_ours, std::vector<std::uint8_t>{1}));
    const auto got = receive(r->second, 1, 2s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(test::body_of(got[0]), std::vector<std::uint8_t>{1});
    EXPECT_TRUE(receive_for(r->second, 300ms).empty());
}

// ShapeType with its key bounded, as the shapes demos' IDL has it.
types::DescribedType bounded_shape_type(std::uint8_t bound) {
    const auto int32 = types::TypeIdentifier::primitive(types::PrimitiveKind::Int32);
    auto t = types::describe_struct({"ShapeType",
                                     types::STRUCT_FLAG_FINAL,
                                     {{"color", types::TypeIdentifier::String8Small{bound}, true},
                                      {"x", int32, false},
                                      {"y", int32, false},
                                      {"shapesize", int32, false}}});
    EXPECT_TRUE(t);
    return t ? std::move(*t) : types::DescribedType{};
}

TEST(AnnouncedTypeInformation, PeerTypesAreLookedUpAndJudgedByStructure) {
    auto a = test::start_runtime(167, 1);
    auto b = test::start_runtime(167, 2);
    ASSERT_TRUE(a && b);
    test::Shutdown done{{a, b}};
    const std::string type(ShapeType::TYPE_NAME);
    // A gives peers the string<128> type it writes; the string<64> one it
    // does not give.
    const auto bounded = bounded_shape_type(128);
    const auto unserved = bounded_shape_type(64);
    auto objects = local_standard_type_objects();
    objects.minimal.emplace(*bounded.information.minimal.typeid_with_size.type_id.equivalence_hash(),
                            bounded.minimal_type_object);
    **a->type_lookup_server->lock() =
        discovery::TypeLookupServer(types::TypeRegistry{}, discovery::TYPE_LOOKUP_PAGE_SIZE, std::move(objects));

    // A knows the type it writes, as a runtime knows its own sample types.
    {
        auto known = a->peer_types->lock();
        ASSERT_TRUE(known);
        const auto hash = *bounded.information.minimal.typeid_with_size.type_id.equivalence_hash();
        auto asked = (*known)->want(hash, b->guid_prefix, a->protocol_now());
        ASSERT_TRUE(asked);
        const auto& id = bounded.information.minimal.typeid_with_size.type_id;
        types::GetTypesResult own{asked->request.request_id, {{id, bounded.minimal_type_object}}};
        ASSERT_TRUE((*known)->take_reply(b->guid_prefix, own, a->protocol_now()).changed);
    }

    auto with = [](UserWriterConfig c, const types::TypeInformation& info) {
        c.type_information = info;
        return c;
    };
    auto w_bounded = a->register_user_writer_kind(with(writer_config("Square", type), bounded.information), true);
    auto w_renamed =
        a->register_user_writer_kind(with(writer_config("Square", "OtherShape"), ShapeType::type_information()), true);
    auto w_unserved = a->register_user_writer_kind(with(writer_config("Square", type), unserved.information), true);
    auto w_renamed_untyped = a->register_user_writer_kind(writer_config("Square", "OtherShape"), true);
    auto reader = reader_config("Square", type);
    reader.type_information = ShapeType::type_information();
    auto r = b->register_user_reader_kind(reader, true);
    // The other direction under another name: B's ShapeType writer, A's
    // reader of "OtherShape" with the same structure.
    auto renamed_reader = reader_config("Square", "OtherShape");
    renamed_reader.type_information = ShapeType::type_information();
    auto r_renamed = a->register_user_reader_kind(renamed_reader, true);
    auto w_b = b->register_user_writer_kind(with(writer_config("Square", type), ShapeType::type_information()), true);
    ASSERT_TRUE(w_bounded && w_renamed && w_unserved && w_renamed_untyped && r && r_renamed && w_b);

    // B's own writer, and A's two writers whose types fit.
    ASSERT_TRUE(test::wait_matched_reader(*b, r->first, 3));
    EXPECT_TRUE(test::wait_matched_reader(*a, r_renamed->first, 1));
    // The type A does not give is refused once A's reply lacks it.
    ASSERT_TRUE(test::eventually(
        [&] { return b->user_reader_requested_incompatible_qos(r->first).total_count == 1; }, 10s));
    EXPECT_EQ(b->user_reader_requested_incompatible_qos(r->first).last_policy_id, 23);
    std::this_thread::sleep_for(300ms);
    auto matched = b->user_reader_matched_publication_handles(r->first);
    std::vector<InstanceHandle> expected{handle_of_guid(rtps::Guid{a->guid_prefix, *w_bounded}),
                                         handle_of_guid(rtps::Guid{a->guid_prefix, *w_renamed}),
                                         handle_of_guid(rtps::Guid{b->guid_prefix, *w_b})};
    std::sort(matched.begin(), matched.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(matched, expected);

    ASSERT_TRUE(a->write_user_sample_borrowed(*w_unserved, std::vector<std::uint8_t>{9}));
    ASSERT_TRUE(a->write_user_sample_borrowed(*w_renamed_untyped, std::vector<std::uint8_t>{8}));
    ASSERT_TRUE(a->write_user_sample_borrowed(*w_bounded, std::vector<std::uint8_t>{1}));
    ASSERT_TRUE(a->write_user_sample_borrowed(*w_renamed, std::vector<std::uint8_t>{2}));
    auto got = receive(r->second, 2, 2s);
    ASSERT_EQ(got.size(), 2u);
    std::vector<std::vector<std::uint8_t>> bodies{test::body_of(got[0]), test::body_of(got[1])};
    std::sort(bodies.begin(), bodies.end());
    EXPECT_EQ(bodies, (std::vector<std::vector<std::uint8_t>>{{1}, {2}}));
    EXPECT_TRUE(receive_for(r->second, 300ms).empty());

    // A leaves B's view: what it taught B and what it failed to give go with it.
    const auto bounded_hash = *bounded.information.minimal.typeid_with_size.type_id.equivalence_hash();
    const auto unserved_hash = *unserved.information.minimal.typeid_with_size.type_id.equivalence_hash();
    {
        auto known = b->peer_types->lock();
        ASSERT_TRUE(known);
        EXPECT_NE((*known)->registry().get_minimal(bounded_hash), nullptr);
        EXPECT_TRUE((*known)->given_up(unserved_hash, a->guid_prefix));
    }
    ASSERT_TRUE(forget_participant(b, a->guid_prefix));
    auto known = b->peer_types->lock();
    ASSERT_TRUE(known);
    EXPECT_EQ((*known)->registry().get_minimal(bounded_hash), nullptr);
    EXPECT_FALSE((*known)->given_up(unserved_hash, a->guid_prefix));
    EXPECT_EQ((*known)->learnt_types(), 0u);
}

}  // namespace
}  // namespace kaldrin::dcps
