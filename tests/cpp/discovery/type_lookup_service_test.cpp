// The TypeLookup server (GetTypes, GetTypeDependencies with paging through
// continuation points) and the client's reply matching.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "discovery/type_lookup_client.hpp"
#include "discovery/type_lookup_server.hpp"
#include "types/registry_builders.hpp"

namespace kaldrin::discovery {
namespace {

using namespace types;
using namespace types::testing;

// Hash 1000 is a struct whose 250 members have the types of hashes 1..250;
// hashes 1..10 are held as minimal objects, 11 only as a complete one, the
// rest not at all. Hash 2000 refers to hashes 1 and 2 only.
TypeRegistry registry_250() {
    TypeRegistry reg;
    std::vector<Member> members;
    // Member i has the type of hash i, so the dependencies of hash 1000 come out as mh(1)..mh(250)
    // in order.
    for (std::uint32_t i = 1; i <= 250; ++i) members.push_back(Member{i, mh(i), static_cast<std::uint8_t>(i)});
    reg.minimal.emplace(hash_of(1000), min_struct(kFinal, members));
    reg.minimal.emplace(hash_of(2000), min_struct(kFinal, {Member{1, mh(1), 1}, Member{2, mh(2), 2}}));
    for (std::uint32_t i = 1; i <= 10; ++i) {
        std::vector<Member> small;
        // The struct under hash i has i int32 members, so the ten minimal objects differ in
        // content and serialized size.
        for (std::uint32_t k = 0; k < i; ++k) small.push_back(Member{k, i32(), static_cast<std::uint8_t>(k)});
        reg.minimal.emplace(hash_of(i), min_struct(kAppendable, small));
    }
    // Hash 11 exists only in complete form, which exercises the cross-form cases below.
    reg.complete.emplace(hash_of(11), complete_alias(i32()));
    return reg;
}

ContinuationPoint point(std::vector<std::uint8_t> bytes) { return ContinuationPoint{std::move(bytes)}; }
// Writes i as eight little-endian bytes, the form the server's continuation points use; for
// example 100 becomes {100,0,0,0,0,0,0,0}.
ContinuationPoint index_point(std::uint64_t i) {
    std::vector<std::uint8_t> b(8);
    for (int k = 0; k < 8; ++k) b[k] = static_cast<std::uint8_t>(i >> (8 * k));
    return point(b);
}

TEST(TypeLookupServer, GetTypesReturnsWhatTheRegistryHoldsInRequestOrder) {
    const TypeLookupServer server(registry_250());
    // Only three of these resolve: mh(2) (held minimal), ch(11) (held complete), and the repeated
    // mh(2). mh(999) is unknown, i32 is not a hash, ch(1) has only a minimal object, and mh(11)
    // has only a complete one. Duplicates are kept, and request order is preserved.
    const GetTypesRequest request{{mh(2), mh(999), i32(), ch(11), mh(2), ch(1), mh(11)}};
    const GetTypesReply reply = server.handle_get_types(request);
    ASSERT_EQ(reply.types.size(), 3u);
    EXPECT_EQ(reply.types[0], ReplyTypeObject{server.registry().minimal.at(hash_of(2))});
    EXPECT_EQ(reply.types[1], ReplyTypeObject{server.registry().complete.at(hash_of(11))});
    EXPECT_EQ(reply.types[2], reply.types[0]);
}

// Standard requests get the standard objects the server was given, each with
// the identifier that named it; our own registry does not answer them.
TEST(TypeLookupServer, StandardGetTypesReturnsTheGivenObjectsByTheirHashes) {
    StandardTypeObjects standard;
    standard.minimal.emplace(hash_of(1), std::vector<std::uint8_t>{1, 0, 0, 0, 0xF1});
    standard.complete.emplace(hash_of(2), std::vector<std::uint8_t>{1, 0, 0, 0, 0xF2});
    const TypeLookupServer server(registry_250(), TYPE_LOOKUP_PAGE_SIZE, standard);
    // ch(2) and mh(1) match the standard objects. mh(2) does not, since it exists only in our own
    // registry; mh(3) and the primitive have nothing. The repeated mh(1) is dropped, and the pairs
    // follow first appearance.
    const auto pairs = server.handle_standard_get_types(
        GetTypesRequest{{ch(2), mh(2), mh(1), mh(3), TypeIdentifier::primitive(PrimitiveKind::Int32), mh(1)}});
    const std::vector<TypeIdentifierTypeObjectPair> want{
        {ch(2), standard.complete.at(hash_of(2))},
        {mh(1), standard.minimal.at(hash_of(1))},
    };
    // Named twice, given once: a request that repeats one hash thousands of
    // times gets a reply no larger than the objects held.
    EXPECT_EQ(pairs, want);
    const auto repeated = server.handle_standard_get_types(GetTypesRequest{std::vector<TypeIdentifier>(4000, mh(1))});
    EXPECT_EQ(repeated.size(), 1u);
    // Without standard objects nothing is returned, even though the registry holds minimal hash 1.
    EXPECT_TRUE(TypeLookupServer(registry_250()).handle_standard_get_types(GetTypesRequest{{mh(1)}}).empty());
}

TEST(TypeLookupServer, DependenciesArePagedThroughContinuationPoints) {
    const TypeLookupServer server(registry_250());
    // A page size of 100 means hash 1000's 250 dependencies take three pages.
    ASSERT_EQ(server.max_dependencies_per_reply(), 100u);
    struct Page {
        ContinuationPoint request_point;
        std::uint32_t first, count;
        ContinuationPoint reply_point;
    };
    // An empty point starts at index 0. Each reply point is the index after the last one returned,
    // and an empty reply point means the list is done. A point at or past 250, even UINT64_MAX,
    // yields an empty page instead of wrapping around.
    const std::vector<Page> pages = {
        {point({}), 1, 100, index_point(100)},
        {index_point(100), 101, 100, index_point(200)},
        {index_point(200), 201, 50, point({})},
        {index_point(250), 0, 0, point({})},
        {index_point(UINT64_MAX), 0, 0, point({})},
        // Fewer than 8 bytes count as 0; bytes after the first 8 are ignored.
        {point({100, 0, 0}), 1, 100, index_point(100)},
        {point({200, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}), 201, 50, point({})},
    };
    for (const auto& page : pages) {
        SCOPED_TRACE(page.first);
        const auto reply =
            server.handle_get_type_dependencies(GetTypeDependenciesRequest{{mh(1000)}, page.request_point});
        ASSERT_EQ(reply.dependent_typeids.size(), page.count);
        for (std::uint32_t k = 0; k < page.count; ++k) {
            EXPECT_EQ(reply.dependent_typeids[k].type_id, mh(page.first + k));
        }
        EXPECT_EQ(reply.continuation_point, page.reply_point);
    }
}

TEST(TypeLookupServer, DependencySizesComeFromTheHeldObjects) {
    const TypeLookupServer server(registry_250());
    // The complete-hash form of 1000 still yields the first page of dependencies, and each is
    // listed as a minimal hash.
    const auto reply = server.handle_get_type_dependencies(GetTypeDependenciesRequest{{ch(1000)}, {}});
    ASSERT_EQ(reply.dependent_typeids.size(), 100u);
    const auto expected_size = [&](const TypeObject& o) { return static_cast<std::uint32_t>(o.to_bytes_le()->size()); };
    for (std::uint32_t i = 1; i <= 10; ++i) {
        EXPECT_EQ(reply.dependent_typeids[i - 1].typeobject_serialized_size,
                  expected_size(TypeObject{server.registry().minimal.at(hash_of(i))}));
    }
    // Only a complete object: its size, under the minimal-hash form.
    EXPECT_EQ(reply.dependent_typeids[10].type_id, mh(11));
    EXPECT_EQ(reply.dependent_typeids[10].typeobject_serialized_size,
              expected_size(TypeObject{server.registry().complete.at(hash_of(11))}));
    // A nonzero size guards against the complete object being reported with 0, the value that
    // means not held.
    EXPECT_GT(reply.dependent_typeids[10].typeobject_serialized_size, 0u);
    // Not held: size 0.
    EXPECT_EQ(reply.dependent_typeids[11].typeobject_serialized_size, 0u);
}

TEST(TypeLookupServer, SharedDependenciesAreListedOnceAndOtherFormsContributeNothing) {
    const TypeLookupServer server(registry_250());
    // Both forms of 2000 share members 1 and 2, which appear once each in first-seen order. i32
    // has no dependencies and mh(4321) is unknown; since everything fits on one page, the
    // continuation point is empty.
    const auto reply = server.handle_get_type_dependencies(
        GetTypeDependenciesRequest{{mh(2000), mh(2000), ch(2000), i32(), mh(4321)}, {}});
    ASSERT_EQ(reply.dependent_typeids.size(), 2u);
    EXPECT_EQ(reply.dependent_typeids[0].type_id, mh(1));
    EXPECT_EQ(reply.dependent_typeids[1].type_id, mh(2));
    EXPECT_TRUE(reply.continuation_point.empty());

    // A default-constructed server holds nothing, so both handlers return empty replies.
    const TypeLookupServer empty;
    EXPECT_TRUE(empty.handle_get_types(GetTypesRequest{{mh(1)}}).types.empty());
    EXPECT_TRUE(empty.handle_get_type_dependencies(GetTypeDependenciesRequest{{mh(1)}, {}}).dependent_typeids.empty());
}

TEST(TypeLookupClient, HandsEachReplyToItsRequestOnce) {
    TypeLookupClient client;
    std::vector<RequestId> called;
    std::optional<TypeLookupReply> last;
    // Each callback records its own id and keeps the reply, so the test can see which request was
    // served and with what.
    auto remember = [&](RequestId id) {
        return [&called, &last, id](TypeLookupReply reply) {
            called.push_back(id);
            last = std::move(reply);
        };
    };
    // A reply for an id that was never registered is rejected, and no callback runs.
    EXPECT_FALSE(client.handle_reply(7, GetTypesReply{}));
    ASSERT_TRUE(client.expect_reply(7, remember(7)));
    ASSERT_TRUE(client.expect_reply(8, remember(8)));
    // A second registration of id 7 is refused, and the first callback stays pending, as the later
    // is_pending(7) check shows.
    EXPECT_FALSE(client.expect_reply(7, remember(70)));

    GetTypeDependenciesReply deps;
    deps.continuation_point = index_point(100);
    EXPECT_TRUE(client.handle_reply(8, deps));
    EXPECT_EQ(called, std::vector<RequestId>{8});
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(std::get<GetTypeDependenciesReply>(*last), deps);
    // Each callback is one-shot, so a repeated reply for id 8 finds nothing pending.
    EXPECT_FALSE(client.handle_reply(8, deps));
    EXPECT_TRUE(client.is_pending(7));
    EXPECT_EQ(client.pending(), 1u);
}

TEST(TypeLookupClient, GivesUpTheOldestRequestWhenFull) {
    TypeLookupClient client(3);
    int calls = 0;
    // With capacity 3, registering id 4 drops id 1 without calling it; calls only counts the reply
    // to 3.
    for (RequestId id = 1; id <= 4; ++id) ASSERT_TRUE(client.expect_reply(id, [&calls](TypeLookupReply) { ++calls; }));
    EXPECT_EQ(client.pending(), 3u);
    EXPECT_FALSE(client.handle_reply(1, GetTypesReply{}));
    EXPECT_TRUE(client.handle_reply(3, GetTypesReply{}));
    // The order survives a reply from the middle: 2 is now the oldest.
    ASSERT_TRUE(client.expect_reply(5, [&calls](TypeLookupReply) { ++calls; }));
    ASSERT_TRUE(client.expect_reply(6, [&calls](TypeLookupReply) { ++calls; }));
    EXPECT_FALSE(client.is_pending(2));
    EXPECT_TRUE(client.is_pending(4));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kaldrin::discovery
