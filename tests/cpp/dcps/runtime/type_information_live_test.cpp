// Two live runtimes whose endpoints of one topic and type name announce
// different structures in their type information: the pairs whose types
// differ are refused and reported as a type-consistency failure; the pairs of
// one type, and endpoints that announce none, exchange samples. Domain 182.
#include <gtest/gtest.h>

#include <thread>

#include "dcps/runtime/runtime.hpp"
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

}  // namespace
}  // namespace kaldrin::dcps
