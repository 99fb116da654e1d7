/*
 * Tests the defaults and byte layout of TypeConsistencyEnforcementQosPolicy, and how TypeMatcher
 * turns a policy into AssignabilityOptions and applies them in match_types against a TypeRegistry.
 * A matcher holds a reference to the policy it was built from, so the policy must outlive the
 * matcher; compile-time checks confirm rvalues are refused. Verdicts are compared as text: "ok" on
 * success, otherwise the error string.
 */
#include "types/type_matcher.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <type_traits>
#include <vector>

#include "types/registry_builders.hpp"

using namespace kaldrin::types;
using namespace kaldrin::types::testing;

namespace {

// Turns a result into "ok" or its error message so expected outcomes can be written as plain
// strings.
std::string verdict(const AssignResult& r) { return r ? std::string("ok") : std::string(r.error()); }

}  // namespace

// Defaults ignore sequence and string bounds, compare member names, allow widening and allow
// coercion, whose enum value is 1.
TEST(TypeConsistencyPolicy, DefaultsAndLayout) {
    const TypeConsistencyEnforcementQosPolicy p;
    EXPECT_TRUE(p.ignore_sequence_bounds);
    EXPECT_TRUE(p.ignore_string_bounds);
    EXPECT_FALSE(p.ignore_member_names);
    EXPECT_FALSE(p.prevent_type_widening);
    EXPECT_FALSE(p.force_type_validation);
    EXPECT_EQ(p.kind, TypeConsistencyKind::AllowTypeCoercion);
    EXPECT_EQ(static_cast<int>(TypeConsistencyKind::DisallowTypeCoercion), 0);
    EXPECT_EQ(static_cast<int>(TypeConsistencyKind::AllowTypeCoercion), 1);
    static_assert(sizeof(TypeConsistencyKind) == 1);
    static_assert(sizeof(TypeConsistencyEnforcementQosPolicy) == 6);
    // Six one-byte fields in this order (the QoS records rely on it).
    using P = TypeConsistencyEnforcementQosPolicy;
    static_assert(offsetof(P, ignore_sequence_bounds) == 0);
    static_assert(offsetof(P, ignore_string_bounds) == 1);
    static_assert(offsetof(P, ignore_member_names) == 2);
    static_assert(offsetof(P, prevent_type_widening) == 3);
    static_assert(offsetof(P, force_type_validation) == 4);
    static_assert(offsetof(P, kind) == 5);
}

TEST(TypeMatcher, RefusesTemporaryPolicies) {
    // The matcher keeps a reference to the policy: temporaries (const or not)
    // would dangle, so they do not compile.
    using P = TypeConsistencyEnforcementQosPolicy;
    static_assert(std::is_constructible_v<TypeMatcher, P&>);
    static_assert(std::is_constructible_v<TypeMatcher, const P&>);
    static_assert(!std::is_constructible_v<TypeMatcher, P&&>);
    static_assert(!std::is_constructible_v<TypeMatcher, const P&&>);
    static_assert(!std::is_convertible_v<const P&, TypeMatcher>);  // explicit
    const P p;
    const TypeMatcher m(p);
    // policy() returns the very object passed in, not a copy.
    EXPECT_EQ(&m.policy(), &p);
}

// Coercion is allowed only for AllowTypeCoercion with neither prevent_type_widening nor
// force_type_validation set; depth is always 64 and the three ignore flags are copied unchanged.
TEST(TypeMatcher, OptionsFromPolicy) {
    struct Case {
        TypeConsistencyKind kind;
        bool prevent;
        bool force;
        bool coercion;
    };
    const Case cases[] = {
        {TypeConsistencyKind::AllowTypeCoercion, false, false, true},
        {TypeConsistencyKind::AllowTypeCoercion, true, false, false},
        {TypeConsistencyKind::AllowTypeCoercion, false, true, false},
        {TypeConsistencyKind::AllowTypeCoercion, true, true, false},
        {TypeConsistencyKind::DisallowTypeCoercion, false, false, false},
        {TypeConsistencyKind::DisallowTypeCoercion, true, true, false},
    };
    for (const auto& c : cases) {
        // Bits 0, 1 and 2 of `flags` drive the sequence, string and member-name flags, covering
        // all eight combinations for each case.
        for (int flags = 0; flags < 8; ++flags) {
            TypeConsistencyEnforcementQosPolicy p;
            p.kind = c.kind;
            p.prevent_type_widening = c.prevent;
            p.force_type_validation = c.force;
            p.ignore_sequence_bounds = (flags & 1) != 0;
            p.ignore_string_bounds = (flags & 2) != 0;
            p.ignore_member_names = (flags & 4) != 0;
            const AssignabilityOptions o = TypeMatcher::options_for(p);
            EXPECT_EQ(o.depth, 64u);
            EXPECT_EQ(o.allow_coercion, c.coercion);
            EXPECT_EQ(o.ignore_sequence_bounds, p.ignore_sequence_bounds);
            EXPECT_EQ(o.ignore_string_bounds, p.ignore_string_bounds);
            EXPECT_EQ(o.ignore_member_names, p.ignore_member_names);
        }
    }
}

TEST(TypeMatcher, MatchTypesAppliesThePolicy) {
    TypeRegistry reg;
    // Hashes 1 and 2 are final structs with the same Int32 member at id 0, differing only in the
    // name argument 'a' versus 'b'.
    reg.minimal.emplace(hash_of(1), min_struct(kFinal, {{0, i32(), 'a'}}));
    reg.minimal.emplace(hash_of(2), min_struct(kFinal, {{0, i32(), 'b'}}));
    // 64 aliases ending at Int16: beyond the alias limit of every match.
    for (std::uint32_t i = 0; i < 64; ++i) {
        // Hash 100+i aliases hash 101+i and the last (i = 63, hash 163) aliases Int16, so mh(100)
        // starts a chain of 64 links and mh(101) one of 63.
        reg.minimal.emplace(hash_of(100 + i), min_alias(i + 1 < 64 ? mh(101 + i) : i16()));
    }

    // Default-constructs a policy and applies one change, so each named policy differs from the
    // defaults in one field.
    auto policy = [](auto&& mutate) {
        TypeConsistencyEnforcementQosPolicy p;
        mutate(p);
        return p;
    };
    const auto defaults = policy([](auto&) {});
    const auto disallow = policy([](auto& p) { p.kind = TypeConsistencyKind::DisallowTypeCoercion; });
    const auto prevent = policy([](auto& p) { p.prevent_type_widening = true; });
    const auto force = policy([](auto& p) { p.force_type_validation = true; });
    const auto strict_strings = policy([](auto& p) { p.ignore_string_bounds = false; });
    const auto strict_sequences = policy([](auto& p) { p.ignore_sequence_bounds = false; });
    const auto ignore_names = policy([](auto& p) { p.ignore_member_names = true; });

    struct Case {
        const char* what;
        // Held by reference; the named policies are locals that outlive every matcher built from
        // them in the loop.
        const TypeConsistencyEnforcementQosPolicy& policy;
        TI writer;
        TI reader;
        std::string expected;
    };
    // Preventing widening and forcing validation give the same error as disallowing coercion, as
    // options_for predicts; the alias cases end in Int16 against Int32, so the 63-link chain
    // succeeds by widening.
    const std::vector<Case> cases = {
        {"widening by default", defaults, i16(), i32(), "ok"},
        {"disallowed coercion", disallow, i16(), i32(), "primitive kinds differ (no coercion allowed)"},
        {"prevent widening", prevent, i16(), i32(), "primitive kinds differ (no coercion allowed)"},
        {"force validation", force, i16(), i32(), "primitive kinds differ (no coercion allowed)"},
        {"identical under strictest policy", disallow, i32(), i32(), "ok"},
        {"string bounds ignored by default", defaults, str8s(10), str8s(5), "ok"},
        {"string bounds enforced", strict_strings, str8s(10), str8s(5), "writer string8 bound exceeds reader bound"},
        {"sequence bounds ignored by default", defaults, seq_s(10, i32()), seq_s(5, i32()), "ok"},
        {"sequence bounds enforced", strict_sequences, seq_s(10, i32()), seq_s(5, i32()),
         "writer sequence bound exceeds reader bound"},
        {"map bounds enforced", strict_sequences, map_s(10, i32(), i32()), map_s(5, i32(), i32()),
         "writer map bound exceeds reader bound"},
        {"member names compared by default", defaults, mh(1), mh(2), "final struct member name-hash differs"},
        {"member names ignored", ignore_names, mh(1), mh(2), "ok"},
        {"alias chain limit 64", defaults, mh(100), i32(), "writer alias resolution failed"},
        {"alias chain of 63", defaults, mh(101), i32(), "ok"},
    };
    for (const auto& c : cases) {
        const TypeMatcher m(c.policy);
        EXPECT_EQ(verdict(m.match_types(c.writer, c.reader, reg)), c.expected) << c.what;
    }
}

TEST(TypeMatcher, EndpointMatchingWithEmptyRegistry) {
    // Endpoint matching hands over a new, empty registry.
    const TypeConsistencyEnforcementQosPolicy p;
    const TypeMatcher m(p);
    const TypeRegistry empty;
    // With an empty registry identical hashes still match, differing minimal hashes fail for lack
    // of objects, and differing complete hashes or a minimal/complete pair fail as a kind
    // mismatch.
    EXPECT_EQ(verdict(m.match_types(mh(1), mh(1), empty)), "ok");
    EXPECT_EQ(verdict(m.match_types(mh(1), mh(2), empty)), "unknown type objects for hash comparison");
    EXPECT_EQ(verdict(m.match_types(ch(1), ch(2), empty)), "kinds do not match");
    EXPECT_EQ(verdict(m.match_types(mh(1), ch(1), empty)), "kinds do not match");
    EXPECT_EQ(&m.policy(), &p);
}
