// Peer types learnt over TypeLookup: what matching waits for, the request
// that asks for it, the reply that teaches it, and giving up on a peer that
// does not answer.
#include "dcps/runtime/peer_types.hpp"

#include <gtest/gtest.h>

#include "dcps/runtime/type_consistency.hpp"
#include "dcps/services/shape_type.hpp"

namespace kaldrin::dcps {
namespace {

using foundation::Duration;
using types::TypeIdentifier;

const rtps::GuidPrefix LOCAL{{0x01, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const rtps::GuidPrefix PEER{{0x01, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
const TypeIdentifier INT32 = TypeIdentifier::primitive(types::PrimitiveKind::Int32);

// ShapeType as the shapes demos' IDL has it: the key bounded to 128.
types::DescribedType bounded_shape(std::uint8_t bound = 128) {
    auto t = types::describe_struct({"ShapeType",
                                     types::STRUCT_FLAG_FINAL,
                                     {{"color", TypeIdentifier::String8Small{bound}, true},
                                      {"x", INT32, false},
                                      {"y", INT32, false},
                                      {"shapesize", INT32, false}}});
    EXPECT_TRUE(t);
    return t ? std::move(*t) : types::DescribedType{};
}

const TypeIdentifier& minimal_of(const types::DescribedType& t) {
    return t.information.minimal.typeid_with_size.type_id;
}

types::GetTypesResult reply_to(const TypeRequest& request, const std::vector<const types::DescribedType*>& objects) {
    types::GetTypesResult r;
    r.related_request = request.request.request_id;
    for (const auto* o : objects) r.types.push_back({minimal_of(*o), o->minimal_type_object});
    return r;
}

TEST(PeerTypes, AnUnknownPeerTypeIsAskedForOnceAndLearntFromTheReply) {
    PeerTypes types(LOCAL);
    const auto peer = bounded_shape();
    const auto& hash = *minimal_of(peer).equivalence_hash();
    const auto ours = ShapeType::type_information().minimal.typeid_with_size.type_id;

    EXPECT_FALSE(types.missing(ours));
    EXPECT_FALSE(types.missing(TypeIdentifier::none()));
    ASSERT_EQ(types.missing(minimal_of(peer)), hash);

    auto request = types.want(hash, PEER, Duration::from_millis(5));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->peer, PEER);
    EXPECT_EQ(request->request.request_id.writer_guid,
              (rtps::Guid{LOCAL, rtps::ENTITYID_TL_SVC_REQ_WRITER}.to_bytes()));
    EXPECT_EQ(request->request.instance_name, types::type_lookup_instance_name(PEER.bytes));
    const auto* call = std::get_if<types::GetTypesRequest>(&request->request.call);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->type_ids, std::vector<TypeIdentifier>{minimal_of(peer)});
    EXPECT_FALSE(types.want(hash, PEER, Duration::from_millis(6)));  // already asked

    // A reply to another request without the type, a reply from another
    // participant, or naming another requester, teaches nothing.
    auto stray = reply_to(*request, {});
    stray.related_request.sequence += 1;
    EXPECT_FALSE(types.take_reply(PEER, stray, Duration::from_millis(7)).changed);
    EXPECT_FALSE(types.take_reply(LOCAL, reply_to(*request, {&peer}), Duration::from_millis(7)).changed);
    auto foreign = reply_to(*request, {&peer});
    foreign.related_request.writer_guid[0] ^= 0xFF;
    EXPECT_FALSE(types.take_reply(PEER, foreign, Duration::from_millis(7)).changed);
    EXPECT_TRUE(types.pending(hash));

    const auto outcome = types.take_reply(PEER, reply_to(*request, {&peer}), Duration::from_millis(8));
    EXPECT_TRUE(outcome.changed);
    EXPECT_TRUE(outcome.requests.empty());
    EXPECT_FALSE(types.missing(minimal_of(peer)));
    ASSERT_NE(types.registry().get_minimal(hash), nullptr);
    EXPECT_EQ(*types.registry().get_minimal(hash), peer.minimal);

    // Now the reader's policy decides: a string<128> key writer feeds our
    // unbounded key; our unbounded key does not fit a string<128> key reader.
    const types::TypeConsistencyEnforcementQosPolicy defaults{};
    EXPECT_TRUE(announced_types_consistent(minimal_of(peer), ours, defaults, types.registry()));
    EXPECT_FALSE(announced_types_consistent(ours, minimal_of(peer), defaults, types.registry()));
}

TEST(PeerTypes, APeerThatDoesNotGiveTheTypeMakesItGivenUp) {
    PeerTypes types(LOCAL);
    const auto peer = bounded_shape();
    const auto other = bounded_shape(64);
    const auto& hash = *minimal_of(peer).equivalence_hash();
    const auto& other_hash = *minimal_of(other).equivalence_hash();

    // No answer: asked again every second, given up after the last attempt.
    ASSERT_TRUE(types.want(hash, PEER, Duration::zero()));
    EXPECT_TRUE(types.tick(Duration::from_millis(999)).requests.empty());
    std::int64_t last_request = 0;
    for (std::uint32_t attempt = 2; attempt <= TYPE_LOOKUP_ATTEMPTS; ++attempt) {
        const auto due = types.tick(Duration::from_millis(1000 * (attempt - 1)));
        ASSERT_EQ(due.requests.size(), 1u) << attempt;
        EXPECT_FALSE(due.changed);
        EXPECT_GT(due.requests[0].request.request_id.sequence, last_request);
        last_request = due.requests[0].request.request_id.sequence;
    }
    const auto end = types.tick(Duration::from_millis(1000 * TYPE_LOOKUP_ATTEMPTS));
    EXPECT_TRUE(end.changed);
    EXPECT_TRUE(end.requests.empty());
    EXPECT_TRUE(types.given_up(hash));
    EXPECT_FALSE(types.missing(minimal_of(peer)));  // matching decides now: refused
    EXPECT_FALSE(types.want(hash, PEER, Duration::from_parts(10, 0)));
    EXPECT_FALSE(announced_types_consistent(minimal_of(peer),
                                            ShapeType::type_information().minimal.typeid_with_size.type_id,
                                            types::TypeConsistencyEnforcementQosPolicy{}, types.registry()));

    // A reply without the type asked for, or with an object that is not the
    // one its hash names, gives it up at once.
    auto request = types.want(other_hash, PEER, Duration::from_parts(11, 0));
    ASSERT_TRUE(request);
    auto forged = reply_to(*request, {&other});
    forged.types[0].type_object = peer.minimal_type_object;
    EXPECT_TRUE(types.take_reply(PEER, forged, Duration::from_parts(11, 0)).changed);
    EXPECT_TRUE(types.given_up(other_hash));
    EXPECT_EQ(types.registry().get_minimal(other_hash), nullptr);
}

}  // namespace
}  // namespace kaldrin::dcps
