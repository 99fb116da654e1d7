// Peer types learnt over TypeLookup: what matching waits for, the request
// that asks for it, the reply that teaches it, giving up on a peer that does
// not answer (for that peer only), forgetting what a departed peer taught or
// failed to give, and the bounds on what learnt types hold.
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
const rtps::GuidPrefix OTHER_PEER{{0x01, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}};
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

    EXPECT_FALSE(types.missing(ours, PEER));
    EXPECT_FALSE(types.missing(TypeIdentifier::none(), PEER));
    ASSERT_EQ(types.missing(minimal_of(peer), PEER), hash);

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
    EXPECT_TRUE(types.pending(hash, PEER));

    const auto outcome = types.take_reply(PEER, reply_to(*request, {&peer}), Duration::from_millis(8));
    EXPECT_TRUE(outcome.changed);
    EXPECT_TRUE(outcome.requests.empty());
    EXPECT_FALSE(types.missing(minimal_of(peer), PEER));
    EXPECT_FALSE(types.missing(minimal_of(peer), OTHER_PEER));  // a hash names one type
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
    EXPECT_TRUE(types.given_up(hash, PEER));
    EXPECT_FALSE(types.missing(minimal_of(peer), PEER));  // matching decides now: refused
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
    EXPECT_TRUE(types.given_up(other_hash, PEER));
    EXPECT_EQ(types.registry().get_minimal(other_hash), nullptr);
}

// Every way a peer can fail to give a type gives it up for that peer alone:
// the next peer that announces the hash is asked, and once it answers the
// type is known (for the first peer's endpoints too: a hash names one type).
TEST(PeerTypes, ATypeGivenUpForOnePeerIsAskedOfTheNext) {
    enum class Failure { NoAnswer, ReplyWithoutIt, ForgedObject, NoTypeLookupService };
    struct Case {
        const char* name;
        Failure failure;
    };
    const Case cases[] = {{"no answer", Failure::NoAnswer},
                          {"reply without the type", Failure::ReplyWithoutIt},
                          {"object of another hash", Failure::ForgedObject},
                          {"no TypeLookup service", Failure::NoTypeLookupService}};
    const auto peer = bounded_shape();
    const auto& hash = *minimal_of(peer).equivalence_hash();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerTypes types(LOCAL);
        auto request = types.want(hash, PEER, Duration::zero());
        ASSERT_TRUE(request);
        // Another peer that announces the hash meanwhile is asked at once
        // too, not only after the first one failed.
        EXPECT_EQ(types.missing(minimal_of(peer), OTHER_PEER), hash);
        switch (c.failure) {
            case Failure::NoAnswer:
                for (std::uint32_t s = 1; s <= TYPE_LOOKUP_ATTEMPTS; ++s) (void)types.tick(Duration::from_parts(s, 0));
                break;
            case Failure::ReplyWithoutIt:
                EXPECT_TRUE(types.take_reply(PEER, reply_to(*request, {}), Duration::zero()).changed);
                break;
            case Failure::ForgedObject: {
                const auto other = bounded_shape(64);
                auto forged = reply_to(*request, {&peer});
                forged.types[0].type_object = other.minimal_type_object;
                EXPECT_TRUE(types.take_reply(PEER, forged, Duration::zero()).changed);
                break;
            }
            case Failure::NoTypeLookupService: types.give_up(hash, PEER); break;
        }
        EXPECT_TRUE(types.given_up(hash, PEER));
        EXPECT_FALSE(types.missing(minimal_of(peer), PEER));
        EXPECT_FALSE(types.want(hash, PEER, Duration::from_parts(20, 0)));

        EXPECT_FALSE(types.given_up(hash, OTHER_PEER));
        EXPECT_FALSE(types.pending(hash, OTHER_PEER));
        ASSERT_EQ(types.missing(minimal_of(peer), OTHER_PEER), hash);
        auto asked = types.want(hash, OTHER_PEER, Duration::from_parts(20, 0));
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->peer, OTHER_PEER);
        EXPECT_TRUE(types.take_reply(OTHER_PEER, reply_to(*asked, {&peer}), Duration::from_parts(20, 0)).changed);
        ASSERT_NE(types.registry().get_minimal(hash), nullptr);
        EXPECT_FALSE(types.missing(minimal_of(peer), OTHER_PEER));
        EXPECT_FALSE(types.missing(minimal_of(peer), PEER));
    }
}

// A departed peer's failures and lessons are forgotten: given up for it no
// longer (a new participant with its prefix is asked afresh), and a type it
// taught stays only while a present peer taught it too or still announces it.
TEST(PeerTypes, WhatADepartedPeerTaughtOrFailedToGiveIsForgotten) {
    const auto taught = bounded_shape(128);
    const auto failed = bounded_shape(64);
    const auto& taught_hash = *minimal_of(taught).equivalence_hash();
    const auto& failed_hash = *minimal_of(failed).equivalence_hash();
    const auto ours = ShapeType::type_information().minimal.typeid_with_size.type_id;
    const rtps::GuidPrefix THIRD{{0x01, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}};
    struct Case {
        const char* name;
        // Who taught the type, and which types the endpoints still known
        // announce when PEER leaves.
        rtps::GuidPrefix teacher;
        std::vector<TypeIdentifier> still_announced;
        bool kept;
    };
    const Case cases[] = {
        {"taught by the departed peer alone", PEER, {}, false},
        {"taught by it and still announced by another peer", PEER, {minimal_of(taught)}, true},
        {"taught by another peer", OTHER_PEER, {}, true},
        {"taught by it, another type still announced", PEER, {minimal_of(failed), ours}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PeerTypes types(LOCAL);
        auto request = types.want(taught_hash, c.teacher, Duration::zero());
        ASSERT_TRUE(request);
        ASSERT_TRUE(types.take_reply(c.teacher, reply_to(*request, {&taught}), Duration::zero()).changed);
        types.give_up(failed_hash, PEER);
        ASSERT_TRUE(types.want(failed_hash, THIRD, Duration::zero()));  // a lookup under way with a third peer
        const auto octets = types.learnt_octets();
        EXPECT_EQ(octets, taught.minimal_type_object.size());

        types.forget_peer(PEER, c.still_announced);
        EXPECT_FALSE(types.given_up(failed_hash, PEER));
        EXPECT_EQ(types.missing(minimal_of(failed), PEER), failed_hash);
        EXPECT_TRUE(types.pending(failed_hash, THIRD));
        EXPECT_EQ(types.registry().get_minimal(taught_hash) != nullptr, c.kept);
        EXPECT_EQ(types.learnt_octets(), c.kept ? octets : 0u);
        EXPECT_EQ(types.learnt_types(), c.kept ? 1u : 0u);
        // Our own types never go.
        EXPECT_FALSE(types.missing(ours, PEER));
        EXPECT_NE(types.registry().get_minimal(*ours.equivalence_hash()), nullptr);

        // The last backer leaves: the type goes.
        types.forget_peer(c.teacher, {});
        types.forget_peer(THIRD, {});
        EXPECT_FALSE(types.pending(failed_hash, THIRD));
        EXPECT_EQ(types.registry().get_minimal(taught_hash), nullptr);
        EXPECT_EQ(types.learnt_octets(), 0u);
    }
}

// A structure with one member of each of the given structures: its object
// refers to theirs by hash.
types::DescribedType referring_struct(const std::vector<const types::DescribedType*>& parts) {
    types::StructTypeDescription d{"Outer", types::STRUCT_FLAG_FINAL, {{"key", TypeIdentifier::String8Small{8}, true}}};
    for (std::size_t i = 0; i < parts.size(); ++i) d.members.push_back({"p" + std::to_string(i), minimal_of(*parts[i]), false});
    auto t = types::describe_struct(d);
    EXPECT_TRUE(t);
    return t ? std::move(*t) : types::DescribedType{};
}

// A hash only to fill the lookups under way with.
types::EquivalenceHash filler_hash(std::size_t i) {
    types::EquivalenceHash h{};
    h[0] = 0xEE;
    h[1] = static_cast<std::uint8_t>(i);
    h[2] = static_cast<std::uint8_t>(i >> 8);
    return h;
}

// A structure of `members` int32 members and one string<bound> key: an object
// of about 16 octets a member.
types::DescribedType wide_struct(std::uint8_t bound, std::size_t members) {
    types::StructTypeDescription d{"Wide", types::STRUCT_FLAG_FINAL, {{"key", TypeIdentifier::String8Small{bound}, true}}};
    for (std::size_t i = 0; i < members; ++i) d.members.push_back({"m" + std::to_string(i), INT32, false});
    auto t = types::describe_struct(d);
    EXPECT_TRUE(t);
    return t ? std::move(*t) : types::DescribedType{};
}

// Learnt types hold at most MAX_PEER_TYPE_OCTETS octets: the type that does
// not fit is not learnt (it waits for room, ALackOfRoomIsTemporary), our own
// types stay, and the room comes back when the peers that taught the others
// leave. An object larger than the whole bound can never fit: it is given up
// for the peer that sent it.
TEST(PeerTypes, LearntTypesAreBoundedInOctets) {
    PeerTypes types(LOCAL);
    const auto ours = ShapeType::type_information().minimal.typeid_with_size.type_id;
    std::vector<types::DescribedType> wide;
    std::size_t total = 0;
    for (std::uint8_t bound = 1; total <= MAX_PEER_TYPE_OCTETS; ++bound) {
        wide.push_back(wide_struct(bound, 2000));
        total += wide.back().minimal_type_object.size();
    }
    ASSERT_GT(wide.front().minimal_type_object.size(), 16000u);
    std::size_t learnt = 0;
    std::optional<std::size_t> refused;
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const auto& hash = *minimal_of(wide[i]).equivalence_hash();
        auto request = types.want(hash, PEER, Duration::zero());
        if (!request) {  // no room to ask left
            refused = i;
            break;
        }
        ASSERT_TRUE(types.take_reply(PEER, reply_to(*request, {&wide[i]}), Duration::zero()).changed);
        if (types.registry().get_minimal(hash) == nullptr) {
            refused = i;
            break;
        }
        ++learnt;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(types.learnt_types(), learnt);
    EXPECT_LE(types.learnt_octets(), MAX_PEER_TYPE_OCTETS);
    EXPECT_GT(types.learnt_octets() + wide[*refused].minimal_type_object.size(), MAX_PEER_TYPE_OCTETS);
    EXPECT_FALSE(types.missing(ours, OTHER_PEER));

    // The teacher leaves: its types go, and the refused one can be learnt
    // from another peer.
    types.forget_peer(PEER, {});
    EXPECT_EQ(types.learnt_octets(), 0u);
    const auto& hash = *minimal_of(wide[*refused]).equivalence_hash();
    auto request = types.want(hash, OTHER_PEER, Duration::zero());
    ASSERT_TRUE(request);
    ASSERT_TRUE(types.take_reply(OTHER_PEER, reply_to(*request, {&wide[*refused]}), Duration::zero()).changed);
    EXPECT_NE(types.registry().get_minimal(hash), nullptr);
    EXPECT_EQ(types.learnt_octets(), wide[*refused].minimal_type_object.size());

    const std::size_t per_member = wide.front().minimal_type_object.size() / 2000;
    const auto huge = wide_struct(1, MAX_PEER_TYPE_OCTETS / per_member + 100);
    ASSERT_GT(huge.minimal_type_object.size(), MAX_PEER_TYPE_OCTETS);
    const auto& huge_hash = *minimal_of(huge).equivalence_hash();
    auto huge_request = types.want(huge_hash, OTHER_PEER, Duration::zero());
    ASSERT_TRUE(huge_request);
    EXPECT_TRUE(types.take_reply(OTHER_PEER, reply_to(*huge_request, {&huge}), Duration::zero()).changed);
    EXPECT_EQ(types.registry().get_minimal(huge_hash), nullptr);
    EXPECT_TRUE(types.given_up(huge_hash, OTHER_PEER));
    EXPECT_FALSE(types.missing(minimal_of(huge), OTHER_PEER));
}

// Room runs out three ways, all held by another participant: the lookups
// under way reach their limit when a type is asked for, or when the types a
// reply's object refers to are asked for; or the learnt types leave fewer
// octets than a reply's object needs. None of them gives the type up for the
// peer asked: its pairs are refused for now and nothing is asked meanwhile;
// once the participant that holds the room leaves, the tick says so (a
// matching pass follows, which asks again) and the type is learnt.
TEST(PeerTypes, ALackOfRoomIsTemporary) {
    enum class Short { PendingLimit, DependencyAtPendingLimit, OctetsLeft };
    struct Case {
        const char* name;
        Short shortage;
    };
    const Case cases[] = {{"lookups under way at their limit", Short::PendingLimit},
                          {"a reply's dependencies at the limit", Short::DependencyAtPendingLimit},
                          {"too few octets left for the reply's object", Short::OctetsLeft}};
    const auto shape = bounded_shape();
    const auto part_a = bounded_shape(1);
    const auto part_b = bounded_shape(2);
    const auto outer = referring_struct({&part_a, &part_b});
    std::vector<types::DescribedType> wide;
    for (std::size_t total = 0; total <= MAX_PEER_TYPE_OCTETS;) {
        wide.push_back(wide_struct(static_cast<std::uint8_t>(wide.size() + 1), 2000));
        total += wide.back().minimal_type_object.size();
    }
    const auto hash_of = [](const types::DescribedType& t) { return *minimal_of(t).equivalence_hash(); };
    const Duration now = Duration::from_parts(3, 0);
    const auto after = [&](std::uint64_t ms) { return now.saturating_add(Duration::from_millis(ms)); };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on its own: a failed assertion ends only its case.
        [&] {
            PeerTypes types(LOCAL);
            // What PEER's endpoint announces, and the type it lacks room for.
            TypeIdentifier announced;
            const types::DescribedType* lacking = nullptr;
            switch (c.shortage) {
                case Short::PendingLimit:
                    for (std::size_t i = 0; i < MAX_PENDING_TYPES; ++i) {
                        ASSERT_TRUE(types.want(filler_hash(i), OTHER_PEER, now));
                    }
                    announced = minimal_of(shape);
                    lacking = &shape;
                    break;
                case Short::DependencyAtPendingLimit: {
                    for (std::size_t i = 0; i + 1 < MAX_PENDING_TYPES; ++i) {
                        ASSERT_TRUE(types.want(filler_hash(i), OTHER_PEER, now));
                    }
                    auto request = types.want(hash_of(outer), PEER, now);
                    ASSERT_TRUE(request);
                    const auto outcome = types.take_reply(PEER, reply_to(*request, {&outer}), now);
                    EXPECT_TRUE(outcome.changed);
                    ASSERT_NE(types.registry().get_minimal(hash_of(outer)), nullptr);
                    // Room for one of the two it refers to.
                    ASSERT_EQ(outcome.requests.size(), 1u);
                    const auto& asked = std::get<types::GetTypesRequest>(outcome.requests[0].request.call).type_ids;
                    ASSERT_EQ(asked.size(), 1u);
                    const bool a_asked = *asked[0].equivalence_hash() == hash_of(part_a);
                    // That one is answered, and another participant's lookup
                    // takes its place.
                    EXPECT_TRUE(
                        types.take_reply(PEER, reply_to(outcome.requests[0], {a_asked ? &part_a : &part_b}), now)
                            .changed);
                    ASSERT_TRUE(types.want(filler_hash(MAX_PENDING_TYPES), OTHER_PEER, now));
                    announced = minimal_of(outer);
                    lacking = a_asked ? &part_b : &part_a;
                    break;
                }
                case Short::OctetsLeft: {
                    std::size_t i = 0;
                    for (; types.learnt_octets() + wide[i].minimal_type_object.size() <= MAX_PEER_TYPE_OCTETS; ++i) {
                        auto request = types.want(hash_of(wide[i]), OTHER_PEER, now);
                        ASSERT_TRUE(request);
                        ASSERT_TRUE(types.take_reply(OTHER_PEER, reply_to(*request, {&wide[i]}), now).changed);
                    }
                    ASSERT_LT(types.learnt_octets(), MAX_PEER_TYPE_OCTETS);
                    announced = minimal_of(wide[i]);
                    lacking = &wide[i];
                    auto request = types.want(hash_of(wide[i]), PEER, now);
                    ASSERT_TRUE(request);
                    EXPECT_TRUE(types.take_reply(PEER, reply_to(*request, {&wide[i]}), now).changed);
                    EXPECT_EQ(types.registry().get_minimal(hash_of(wide[i])), nullptr);
                    break;
                }
            }
            const auto wanted = hash_of(*lacking);
            // Refused for now, and not asked again while the room stays taken.
            EXPECT_FALSE(types.missing(announced, PEER));
            EXPECT_FALSE(types.want(wanted, PEER, now));
            EXPECT_FALSE(types.given_up(wanted, PEER));
            EXPECT_FALSE(types.pending(wanted, PEER));
            const auto idle = types.tick(after(500));
            EXPECT_FALSE(idle.changed);
            EXPECT_TRUE(idle.requests.empty());

            // The participant that holds the room leaves: the tick is due at
            // once and says so, once.
            types.forget_peer(OTHER_PEER, {});
            const auto due = types.next_due();
            EXPECT_TRUE(due && *due <= after(600));
            EXPECT_TRUE(types.tick(after(600)).changed);
            EXPECT_FALSE(types.tick(after(700)).changed);
            ASSERT_EQ(types.missing(announced, PEER), wanted);
            auto asked = types.want(wanted, PEER, after(700));
            ASSERT_TRUE(asked);
            EXPECT_EQ(asked->peer, PEER);
            EXPECT_TRUE(types.take_reply(PEER, reply_to(*asked, {lacking}), after(800)).changed);
            EXPECT_NE(types.registry().get_minimal(wanted), nullptr);
            EXPECT_FALSE(types.missing(announced, PEER));
            EXPECT_FALSE(types.given_up(wanted, PEER));
        }();
    }
}

}  // namespace
}  // namespace kaldrin::dcps
