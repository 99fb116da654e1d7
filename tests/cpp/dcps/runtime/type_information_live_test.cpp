// Two live runtimes whose endpoints of one topic and type name announce
// different structures in their type information: the pairs whose types
// differ are refused and reported as a type-consistency failure; the pairs of
// one type, and endpoints that announce none, exchange samples. Domain 182.
// A type one side does not know is asked for over TypeLookup and decided on
// its structure, whatever its name; one the peer does not give is refused,
// and both are forgotten when the peer leaves. Domain 167. A participant
// forgotten by one side only is still asked and answered once found again
// (domains 147, 148); a pair refused while the learnt types had no room left
// is matched once a participant that taught them leaves (domain 149).
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "dcps/runtime/participant_departure.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/type_consistency.hpp"
#include "dcps/runtime/type_lookup_service.hpp"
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

// The runtime serves these types to whoever asks for them.
void serve_types(DcpsRuntime& rt, const std::vector<types::DescribedType>& served) {
    auto objects = local_standard_type_objects();
    for (const auto& t : served) {
        objects.minimal.emplace(*t.information.minimal.typeid_with_size.type_id.equivalence_hash(),
                                t.minimal_type_object);
    }
    **rt.type_lookup_server->lock() =
        discovery::TypeLookupServer(types::TypeRegistry{}, discovery::TYPE_LOOKUP_PAGE_SIZE, std::move(objects));
}

const types::EquivalenceHash& hash_of(const types::DescribedType& t) {
    return *t.information.minimal.typeid_with_size.type_id.equivalence_hash();
}

bool learnt(DcpsRuntime& rt, const types::EquivalenceHash& hash) {
    auto known = rt.peer_types->lock();
    return known && (*known)->registry().get_minimal(hash) != nullptr;
}

bool knows(DcpsRuntime& rt, const rtps::GuidPrefix& other) {
    auto cache = rt.participants_cache->lock();
    return cache && (*cache)->find(other) != nullptr;
}

// The runtime knows a type it writes, as a runtime knows its own sample
// types (as if `teacher` had taught it).
void know_own_type(DcpsRuntime& rt, const types::DescribedType& t, const rtps::GuidPrefix& teacher) {
    auto known = rt.peer_types->lock();
    ASSERT_TRUE(known);
    const auto& id = t.information.minimal.typeid_with_size.type_id;
    auto asked = (*known)->want(*id.equivalence_hash(), teacher, rt.protocol_now());
    ASSERT_TRUE(asked);
    types::GetTypesResult own{asked->request.request_id, {{id, t.minimal_type_object}}};
    ASSERT_TRUE((*known)->take_reply(teacher, own, rt.protocol_now()).changed);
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
    serve_types(*a, {bounded});
    know_own_type(*a, bounded, b->guid_prefix);
    if (HasFatalFailure()) return;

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


// One side forgets the other (as when its lease runs out, the cache evicts it
// or it is disposed) while the other keeps it, and finds it again: B's
// requests to A and A's replies to B still arrive, though A's request reader
// or B's reply reader remembers the numbers of the earlier exchange.
TEST(AnnouncedTypeInformation, APeerForgottenByOneSideIsStillAskedAndAnswered) {
    struct Case {
        const char* name;
        std::int32_t domain;
        bool asker_forgets;
    };
    const Case cases[] = {{"the asking side forgot", 147, true}, {"the serving side forgot", 148, false}};
    std::vector<types::DescribedType> served;
    for (std::uint8_t bound = 1; bound <= TYPE_LOOKUP_ATTEMPTS + 1; ++bound) served.push_back(bounded_shape_type(bound));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Announced often: a participant forgotten is found again at once.
        auto config = test::quiet_config();
        config.spdp_announce_period = foundation::Duration::from_millis(200);
        auto a = test::start_runtime(c.domain, 1, config);
        auto b = test::start_runtime(c.domain, 2, config);
        ASSERT_TRUE(a && b);
        test::Shutdown done{{a, b}};
        serve_types(*a, served);
        ASSERT_TRUE(test::eventually([&] { return knows(*a, b->guid_prefix) && knows(*b, a->guid_prefix); }, 5s));

        // As many requests and replies as B asks for one type in all.
        for (std::size_t i = 0; i < TYPE_LOOKUP_ATTEMPTS; ++i) {
            const TypeWanted wanted{hash_of(served[i]), a->guid_prefix};
            ask_peer_types(*b, std::span<const TypeWanted>(&wanted, 1));
            ASSERT_TRUE(test::eventually([&] { return learnt(*b, hash_of(served[i])); }, 5s)) << i;
        }

        auto& forgetter = c.asker_forgets ? b : a;
        const auto& forgotten = c.asker_forgets ? a->guid_prefix : b->guid_prefix;
        ASSERT_TRUE(forget_participant(forgetter, forgotten));
        ASSERT_TRUE(test::eventually([&] { return knows(*forgetter, forgotten); }, 5s));

        const auto& last = hash_of(served.back());
        const TypeWanted wanted{last, a->guid_prefix};
        ask_peer_types(*b, std::span<const TypeWanted>(&wanted, 1));
        // Answered well before B would have given it up.
        EXPECT_TRUE(test::eventually([&] { return learnt(*b, last); }, 3s));
        auto known = b->peer_types->lock();
        ASSERT_TRUE(known);
        EXPECT_FALSE((*known)->given_up(last, a->guid_prefix));
    }
}

// B's learnt types have no room left (all taught by C): B's reader is
// refused A's writer of a type B does not know, for now. C leaves, the room
// comes back, and the pair is matched without anything new from A.
TEST(AnnouncedTypeInformation, APairRefusedForWantOfRoomIsMatchedOnceRoomComesBack) {
    auto a = test::start_runtime(149, 1);
    auto b = test::start_runtime(149, 2);
    auto c = test::start_runtime(149, 3);
    ASSERT_TRUE(a && b && c);
    test::Shutdown done{{a, b, c}};
    const std::string type(ShapeType::TYPE_NAME);
    const auto bounded = bounded_shape_type(128);
    serve_types(*a, {bounded});
    know_own_type(*a, bounded, b->guid_prefix);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test::eventually([&] { return knows(*b, c->guid_prefix); }, 5s));
    {
        auto known = b->peer_types->lock();
        ASSERT_TRUE(known);
        const auto int32 = types::TypeIdentifier::primitive(types::PrimitiveKind::Int32);
        for (std::size_t i = 0; (*known)->learnt_types() < MAX_PEER_TYPES; ++i) {
            auto t = types::describe_struct(
                {"Filler", types::STRUCT_FLAG_FINAL, {{"f" + std::to_string(i), int32, false}}});
            ASSERT_TRUE(t);
            const auto& id = t->information.minimal.typeid_with_size.type_id;
            auto asked = (*known)->want(*id.equivalence_hash(), c->guid_prefix, b->protocol_now());
            if (!asked) continue;  // two fillers of one hash
            types::GetTypesResult reply{asked->request.request_id, {{id, t->minimal_type_object}}};
            ASSERT_TRUE((*known)->take_reply(c->guid_prefix, reply, b->protocol_now()).changed);
            ASSERT_LT(i, 2 * MAX_PEER_TYPES);
        }
    }

    auto w = a->register_user_writer_kind(
        [&] {
            auto config = writer_config("Square", type);
            config.type_information = bounded.information;
            return config;
        }(),
        true);
    auto reader = reader_config("Square", type);
    reader.type_information = ShapeType::type_information();
    auto r = b->register_user_reader_kind(reader, true);
    ASSERT_TRUE(w && r);
    ASSERT_TRUE(
        test::eventually([&] { return b->user_reader_requested_incompatible_qos(r->first).total_count >= 1; }, 5s));
    // A's writer reaches B by the network too: once that record is in, no
    // further matching pass comes of A's announcements.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(b->user_reader_matched_publication_handles(r->first).empty());

    ASSERT_TRUE(forget_participant(b, c->guid_prefix));
    ASSERT_TRUE(test::wait_matched_reader(*b, r->first, 1, 5s));
    EXPECT_TRUE(learnt(*b, hash_of(bounded)));
    ASSERT_TRUE(a->write_user_sample_borrowed(*w, std::vector<std::uint8_t>{7}));
    const auto got = receive(r->second, 1, 2s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(test::body_of(got[0]), std::vector<std::uint8_t>{7});
}

}  // namespace
}  // namespace kaldrin::dcps
