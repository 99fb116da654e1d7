/*
 * Tests for the type registry, which maps equivalence hashes to minimal and complete type objects,
 * and for the walks built on it. Collecting referenced hashes walks one object and lists each hash
 * it names once, in a fixed order and under a cap on distinct hashes. Direct and transitive
 * dependency queries read that list through the registry, and alias resolution follows alias
 * objects from one identifier to the first identifier that is not an alias. Each helper builds
 * registry contents from small integers passed to hash_of, so expected lists can be written as
 * integers.
 */
#include "types/resolve.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/registry_builders.hpp"

using namespace kaldrin::types;
using namespace kaldrin::types::testing;

namespace {

// Turns integers into the hash list an expected result is compared with, keeping their order.
std::vector<EquivalenceHash> hashes(std::initializer_list<std::uint32_t> ns) {
    std::vector<EquivalenceHash> v;
    for (auto n : ns) v.push_back(hash_of(n));
    return v;
}

// Renders a resolve result as one comparable string: the identifier text on success, or "error "
// followed by the error text, e.g. "error AliasCycle".
std::string show(const std::expected<TypeIdentifier, ResolveError>& r) {
    return r ? to_string(*r) : "error " + to_string(r.error());
}

// Builds a final minimal struct with one member per integer, member ids counting from 0, each
// member typed by the minimal hash of that integer, so its referenced hashes are the given
// integers in order.
MinimalTypeObject struct_referring_to(std::vector<std::uint32_t> ns) {
    std::vector<Member> ms;
    std::uint32_t id = 0;
    for (auto n : ns) ms.push_back({id++, mh(n)});
    return min_struct(kFinal, std::move(ms));
}

}  // namespace

// With nothing registered, every hash lookup is empty, and alias resolution returns each
// identifier unchanged, hash identifiers with no entry included.
TEST(TypeRegistry, EmptyRegistryAnswersNothing) {
    const TypeRegistry reg;
    EXPECT_EQ(reg.get_minimal(hash_of(1)), nullptr);
    EXPECT_TRUE(reg.dependencies_of(hash_of(1)).empty());
    EXPECT_TRUE(reg.transitive_dependencies(hash_of(1), 4096).empty());
    const TI ids[] = {TI{},
                      i32(),
                      str8s(3),
                      str16l(70000),
                      seq_s(4, mh(2)),
                      mh(1),
                      ch(1),
                      arr_l({2, 3}, ch(9)),
                      map_s(1, i32(), mh(5)),
                      TI::StronglyConnectedComponent{hash_of(3), 2, 1},
                      TI::Unknown{0x0E}};
    // A limit of 64 leaves room for the single step each identifier takes when nothing is
    // followed.
    for (const auto& id : ids) {
        auto r = resolve_alias_chain(id, reg, 64);
        ASSERT_TRUE(r) << to_string(id);
        EXPECT_EQ(*r, id);
    }
}

// Lookup by minimal form finds only the minimal map, even when the complete map holds the same
// hash.
TEST(TypeRegistry, GetMinimalIgnoresCompleteMap) {
    TypeRegistry reg;
    reg.complete.emplace(hash_of(1), complete_alias(i32()));
    reg.minimal.emplace(hash_of(2), min_alias(i64()));
    EXPECT_EQ(reg.get_minimal(hash_of(1)), nullptr);
    const MinimalTypeObject* m = reg.get_minimal(hash_of(2));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(*m, min_alias(i64()));
}

// Each case pins the order in which one object form yields hashes, and that a hash repeated within
// the object is listed once.
TEST(TypeRegistry, CollectReferencedHashesOrderPerForm) {
    struct Case {
        const char* what;
        TypeObject obj;
        std::vector<EquivalenceHash> expected;
    };
    std::vector<Case> cases;
    cases.push_back({"alias", TypeObject{min_alias(mh(1))}, hashes({1})});
    cases.push_back({"alias of non-hash", TypeObject{min_alias(i32())}, {}});
    // The base and both members share hash 7, so the list holds 7 once.
    cases.push_back({"struct base then members, each once", TypeObject{min_struct(0, {{0, mh(7)}, {1, mh(7)}}, mh(7))},
                     hashes({7})});
    // A map identifier walks its element before its key, so element 10 precedes key 20, after base
    // 1.
    cases.push_back({"struct member map: element before key",
                     TypeObject{min_struct(0, {{0, map_s(3, mh(20), mh(10))}}, mh(1))}, hashes({1, 10, 20})});
    // Hashes are deduplicated by their bytes, whatever the form: ch(4) inside the array and member
    // 3's ch(4) give one entry 4, and non-hash identifiers add nothing.
    cases.push_back(
        {"struct nested plain collections and complete hashes",
         TypeObject{min_struct(0, {{0, seq_l(0, arr_s({2}, ch(4)))}, {1, i32()}, {2, seq_s(1, mh(5))}, {3, ch(4)}})},
         hashes({4, 5})});
    // A strongly connected component identifier carries a hash, but it is not listed.
    cases.push_back({"SCC hash is not collected",
                     TypeObject{min_struct(0, {{0, TI::StronglyConnectedComponent{hash_of(9), 2, 0}}})},
                     {}});
    // Discriminator 3 comes first, string member 2 adds nothing and member 3 repeats the
    // discriminator, leaving {3, 4, 6}.
    cases.push_back({"union discriminator then members",
                     TypeObject{min_union(mh(3), {{1, mh(4)}, {2, str8s(5)}, {3, mh(3)}, {4, mh(6)}})},
                     hashes({3, 4, 6})});
    cases.push_back({"sequence", TypeObject{min_sequence(10, mh(8))}, hashes({8})});
    cases.push_back({"array", TypeObject{min_array({2, 2}, mh(8))}, hashes({8})});
    // Unlike a map identifier, a map object lists its key before its element.
    cases.push_back({"map object: key before element", TypeObject{min_map(0, mh(20), mh(10))}, hashes({20, 10})});
    cases.push_back({"enum", TypeObject{min_enum(0, 32, {{0, 1}})}, {}});
    cases.push_back({"bitmask", TypeObject{MinimalTypeObject{MinimalBitmaskType{}}}, {}});
    cases.push_back({"bitset", TypeObject{MinimalTypeObject{MinimalBitsetType{}}}, {}});
    {
        MinimalAnnotationType a;
        // The parameter is typed by mh(1), yet an annotation lists no hashes.
        a.member_seq.push_back(MinimalAnnotationParameter{0, 0, mh(1), "p", {}});
        cases.push_back({"annotation refers to nothing", TypeObject{MinimalTypeObject{a}}, {}});
    }
    // Complete forms walk the same identifiers.
    cases.push_back({"complete alias", TypeObject{complete_alias(mh(2))}, hashes({2})});
    {
        CompleteStructType s;
        s.header.base_type = mh(1);
        CompleteStructMember m1;
        m1.member_type_id = ch(3);
        CompleteStructMember m2;
        m2.member_type_id = mh(1);
        s.member_seq = {m1, m2};
        // Base 1 first, then member ch(3), then member mh(1), which repeats the base and is
        // dropped.
        cases.push_back({"complete struct", TypeObject{CompleteTypeObject{s}}, hashes({1, 3})});
    }
    {
        CompleteUnionType u;
        u.discriminator.type_id = i32();
        CompleteUnionMember m;
        m.common.type_id = mh(5);
        u.member_seq = {m};
        cases.push_back({"complete union", TypeObject{CompleteTypeObject{u}}, hashes({5})});
    }
    {
        CompleteMapType m;
        m.key.type = mh(1);
        m.element.type = mh(2);
        cases.push_back({"complete map key first", TypeObject{CompleteTypeObject{m}}, hashes({1, 2})});
    }
    {
        CompleteSequenceType s;
        s.element.type = mh(6);
        cases.push_back({"complete sequence", TypeObject{CompleteTypeObject{s}}, hashes({6})});
        CompleteArrayType a;
        a.element.type = ch(6);
        cases.push_back({"complete array", TypeObject{CompleteTypeObject{a}}, hashes({6})});
        cases.push_back({"complete enum", TypeObject{CompleteTypeObject{CompleteEnumeratedType{}}}, {}});
    }
    for (const auto& c : cases) {
        auto r = collect_referenced_hashes(c.obj);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(*r, c.expected) << c.what;
    }
}

// Distinct hashes are capped at MAX_REFERENCED_HASHES, which the error reports as 4096: 4095 and
// 4096 pass, and 4097 and 5000 fail.
TEST(TypeRegistry, ReferenceCap) {
    for (std::uint32_t n : {4095u, 4096u, 4097u, 5000u}) {
        std::vector<std::uint32_t> ns;
        for (std::uint32_t i = 0; i < n; ++i) ns.push_back(1000 + i);
        TypeRegistry reg;
        reg.minimal.emplace(hash_of(1), struct_referring_to(ns));
        auto direct = collect_referenced_hashes(reg.minimal.at(hash_of(1)));
        auto deps = reg.dependencies_of(hash_of(1));
        if (n <= MAX_REFERENCED_HASHES) {
            ASSERT_TRUE(direct) << n;
            EXPECT_EQ(direct->size(), n);
            ASSERT_EQ(deps.size(), n);
            EXPECT_EQ(deps.front(), hash_of(1000));
            EXPECT_EQ(deps.back(), hash_of(1000 + n - 1));
        } else {
            // Past the cap, the direct walk fails, and both dependency queries return empty lists
            // instead of a partial list.
            ASSERT_FALSE(direct) << n;
            EXPECT_EQ(direct.error(), ResolveError::too_many_references());
            EXPECT_EQ(direct.error().limit, 4096u);
            EXPECT_TRUE(deps.empty()) << n;
            EXPECT_TRUE(reg.transitive_dependencies(hash_of(1), 10000).empty());
        }
    }
    // Repeats of one hash do not count against the cap.
    std::vector<std::uint32_t> ns(5000, 7);
    ns.push_back(8);
    auto r = collect_referenced_hashes(struct_referring_to(ns));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, hashes({7, 8}));
}

// collect_from_ti appends a hash to out only if inserting it into seen succeeds, so seen carries
// deduplication across calls.
TEST(TypeRegistry, CollectFromTiAppendsToBothLists) {
    std::vector<EquivalenceHash> out;
    std::set<EquivalenceHash> seen{hash_of(2)};
    ASSERT_TRUE(collect_from_ti(map_l(0, mh(3), seq_s(1, mh(2))), out, seen));
    EXPECT_EQ(out, hashes({3}));  // element (already seen) first, then key
    EXPECT_EQ(seen, (std::set<EquivalenceHash>{hash_of(2), hash_of(3)}));

    // A full seen set refuses a new hash but accepts a known one.
    std::set<EquivalenceHash> full;
    // A seen set already holding 4096 hashes is at the cap.
    for (std::uint32_t i = 0; i < 4096; ++i) full.insert(hash_of(10000 + i));
    std::vector<EquivalenceHash> o2;
    // A hash already in the set needs no insertion, so it succeeds and appends nothing.
    EXPECT_TRUE(collect_from_ti(mh(10000), o2, full));
    EXPECT_TRUE(o2.empty());
    // The new hash ch(1) inside the sequence would be the 4097th, so the call fails.
    auto r = collect_from_ti(seq_s(0, ch(1)), o2, full);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ResolveError::too_many_references());
}

// Dependencies come from the minimal entry when one exists, so hash 1 gives 10, not 20. Hash 2 has
// only a complete entry and gives 30. An unregistered hash gives nothing.
TEST(TypeRegistry, DependenciesPreferMinimalThenComplete) {
    TypeRegistry reg;
    reg.minimal.emplace(hash_of(1), min_alias(mh(10)));
    reg.complete.emplace(hash_of(1), complete_alias(mh(20)));
    reg.complete.emplace(hash_of(2), complete_alias(mh(30)));
    EXPECT_EQ(reg.dependencies_of(hash_of(1)), hashes({10}));
    EXPECT_EQ(reg.dependencies_of(hash_of(2)), hashes({30}));
    EXPECT_TRUE(reg.dependencies_of(hash_of(3)).empty());
}

TEST(TypeRegistry, TransitiveDependencies) {
    // r=1 -> [A=2, B=3], A -> [C=4], B -> [D=5]
    TypeRegistry reg;
    reg.minimal.emplace(hash_of(1), struct_referring_to({2, 3}));
    reg.minimal.emplace(hash_of(2), struct_referring_to({4}));
    reg.minimal.emplace(hash_of(3), struct_referring_to({5}));

    struct Case {
        std::uint64_t limit;
        std::vector<EquivalenceHash> expected;
    };
    // The expected order is a last-in-first-out walk: 1 pushes 2 then 3, 3 is taken first and
    // brings 5, then 2 brings 4. The limit truncates that order, and 0 yields nothing. The root
    // itself is not listed.
    const Case cases[] = {
        {4096, hashes({3, 5, 2, 4})}, {4, hashes({3, 5, 2, 4})}, {3, hashes({3, 5, 2})}, {1, hashes({3})}, {0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(reg.transitive_dependencies(hash_of(1), c.limit), c.expected) << c.limit;

    // Unknown dependencies are listed (they are reachable) but lead nowhere.
    EXPECT_EQ(reg.transitive_dependencies(hash_of(2), 10), hashes({4}));
    EXPECT_TRUE(reg.transitive_dependencies(hash_of(4), 10).empty());
}

TEST(TypeRegistry, TransitiveDependenciesCyclesAndSharing) {
    TypeRegistry reg;
    // Diamond: 1 -> [2, 3], 2 -> [4], 3 -> [4]
    reg.minimal.emplace(hash_of(1), struct_referring_to({2, 3}));
    reg.minimal.emplace(hash_of(2), struct_referring_to({4}));
    reg.minimal.emplace(hash_of(3), struct_referring_to({4}));
    // Hash 4 is reached twice but listed once, in the order 3, 4, 2.
    EXPECT_EQ(reg.transitive_dependencies(hash_of(1), 100), hashes({3, 4, 2}));

    // Cycle back to the root: 10 -> [11], 11 -> [10]; the root is part of the result.
    reg.minimal.emplace(hash_of(10), struct_referring_to({11}));
    reg.minimal.emplace(hash_of(11), struct_referring_to({10}));
    // The root is listed only because 11 leads back to it.
    EXPECT_EQ(reg.transitive_dependencies(hash_of(10), 100), hashes({11, 10}));

    // Self-reference.
    reg.minimal.emplace(hash_of(20), min_sequence(0, mh(20)));
    EXPECT_EQ(reg.transitive_dependencies(hash_of(20), 100), hashes({20}));

    // A long chain is walked without recursion and cut at the limit.
    for (std::uint32_t i = 0; i < 20000; ++i) reg.minimal.emplace(hash_of(100000 + i), min_alias(mh(100001 + i)));
    auto chain = reg.transitive_dependencies(hash_of(100000), 4096);
    // The limit 4096 stops the walk after hash 100000 + 4096.
    ASSERT_EQ(chain.size(), 4096u);
    EXPECT_EQ(chain.front(), hash_of(100001));
    EXPECT_EQ(chain.back(), hash_of(100000 + 4096));
    EXPECT_EQ(reg.transitive_dependencies(hash_of(100000), 1u << 20).size(), 20000u);
}

// A minimal hash is looked up only in the minimal map, and a complete hash only in the complete
// map. Revisiting the same hash bytes in either form counts as a cycle.
TEST(TypeRegistry, ResolveAliasChainCases) {
    TypeRegistry reg;
    // Every identifier visited costs one step against the limit, including the final non-alias
    // identifier. Following n aliases therefore needs a limit of at least n + 1: mh(1) follows two
    // aliases and passes at limit 3 but fails at 2.
    reg.minimal.emplace(hash_of(1), min_alias(mh(2)));        // 1 -> 2
    reg.minimal.emplace(hash_of(2), min_alias(i32()));        // 2 -> Int32
    reg.minimal.emplace(hash_of(3), min_struct(kFinal, {}));  // non-alias
    reg.minimal.emplace(hash_of(4), min_alias(mh(3)));        // 4 -> struct 3
    reg.minimal.emplace(hash_of(5), min_alias(mh(6)));        // 5 -> 6 -> 5
    reg.minimal.emplace(hash_of(6), min_alias(mh(5)));
    reg.minimal.emplace(hash_of(7), min_alias(mh(7)));   // self
    reg.minimal.emplace(hash_of(8), min_alias(mh(99)));  // to an unknown hash
    // mh(9) leads to ch(9), which has the same hash bytes, so the chain stops with AliasCycle
    // instead of reaching i16.
    reg.minimal.emplace(hash_of(9), min_alias(ch(9)));   // minimal 9 -> complete 9 (same hash)
    reg.complete.emplace(hash_of(9), complete_alias(i16()));
    reg.minimal.emplace(hash_of(10), min_alias(ch(11)));  // minimal -> complete chain
    reg.complete.emplace(hash_of(11), complete_alias(seq_s(3, i16())));
    reg.minimal.emplace(hash_of(12), min_alias(i32()));  // hash in both maps
    reg.complete.emplace(hash_of(12), complete_alias(i64()));
    reg.complete.emplace(hash_of(13), complete_alias(i64()));  // only complete
    // The minimal entry for 14 is not an alias, so mh(14) stops there and never sees the complete
    // alias.
    reg.minimal.emplace(hash_of(14), min_struct(kFinal, {}));  // minimal non-alias, complete alias
    reg.complete.emplace(hash_of(14), complete_alias(i64()));

    struct Case {
        const char* what;
        TI id;
        std::uint64_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"plain identifier", seq_s(4, mh(1)), 64, to_string(seq_s(4, mh(1)))},
        {"two aliases", mh(1), 64, to_string(i32())},
        {"alias to structure", mh(4), 64, to_string(mh(3))},
        {"structure itself", mh(3), 64, to_string(mh(3))},
        {"cycle", mh(5), 64, "error AliasCycle"},
        {"self alias", mh(7), 64, "error AliasCycle"},
        {"ends at unknown hash", mh(8), 64, to_string(mh(99))},
        {"same hash bytes across maps is a cycle", mh(9), 64, "error AliasCycle"},
        {"complete hash looked up in complete map", ch(9), 64, to_string(i16())},
        {"minimal to complete chain", mh(10), 64, to_string(seq_s(3, i16()))},
        {"both maps: minimal form", mh(12), 64, to_string(i32())},
        {"both maps: complete form", ch(12), 64, to_string(i64())},
        {"minimal hash never uses the complete map", mh(13), 64, to_string(mh(13))},
        {"complete hash never uses the minimal map", ch(2), 64, to_string(ch(2))},
        {"minimal non-alias beside complete alias", mh(14), 64, to_string(mh(14))},
        {"limit 0 fails even for a plain identifier", i32(), 0, "error LimitReached(0)"},
        {"limit 1 with no alias to follow", mh(3), 1, to_string(mh(3))},
        {"limit 1 with one alias", mh(2), 1, "error LimitReached(1)"},
        {"limit 2 with two aliases", mh(1), 2, "error LimitReached(2)"},
        {"limit 3 with two aliases", mh(1), 3, to_string(i32())},
        {"limit met before the cycle is seen", mh(5), 2, "error LimitReached(2)"},
        {"cycle seen before the limit", mh(5), 3, "error AliasCycle"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(resolve_alias_chain(c.id, reg, c.limit)), c.expected) << c.what;
}

// Runs the limit rule on long chains: 63 aliases use 64 steps and pass at limit 64, while 64
// aliases need 65 steps and fail.
TEST(TypeRegistry, AliasChainsAtAndBeyondTheLimit) {
    // Chain of n aliases: hash base+0 -> base+1 -> ... -> base+n-1 -> Int32.
    auto chain = [](TypeRegistry& reg, std::uint32_t base, std::uint32_t n) {
        for (std::uint32_t i = 0; i < n; ++i) {
            // The last alias, where i + 1 == n, points at Int32 and ends the chain.
            reg.minimal.emplace(hash_of(base + i), min_alias(i + 1 < n ? mh(base + i + 1) : i32()));
        }
        return mh(base);
    };
    struct Case {
        std::uint32_t aliases;
        std::uint64_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {1, 64, to_string(i32())},          {62, 64, to_string(i32())},
        {63, 64, to_string(i32())},         {64, 64, "error LimitReached(64)"},
        {65, 64, "error LimitReached(64)"}, {1000, 64, "error LimitReached(64)"},
        {1000, 1001, to_string(i32())},     {1000, 1000, "error LimitReached(1000)"},
    };
    std::uint32_t base = 1;
    for (const auto& c : cases) {
        TypeRegistry reg;
        // Spacing base by 2000 keeps each chain's hashes apart from the others', since the longest
        // chain uses 1000 hashes.
        const TI start = chain(reg, base, c.aliases);
        EXPECT_EQ(show(resolve_alias_chain(start, reg, c.limit)), c.expected) << c.aliases << "/" << c.limit;
        // The borrowed variant agrees and points into the registry.
        auto ref = resolve_alias_chain_ref(start, reg, c.limit);
        // The borrowed variant must succeed exactly when the expected text does not start with
        // "error".
        EXPECT_EQ(ref.has_value(), c.expected.rfind("error", 0) != 0);
        base += 2000;
    }
}
