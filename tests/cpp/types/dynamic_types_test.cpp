/*
 * Tests for the dynamic type system: TypeKind numbering and printing, TypeDescriptor consistency
 * rules and copy semantics, MemberDescriptor defaults and checks, DynamicTypeBuilder member
 * admission, index assignment, one-shot build (also under concurrent calls), inheritance limits,
 * union rules, and the builtin string and bytes structures. The anonymous helpers build
 * descriptors with an optional bound list, and they make heap copies for the nested unique_ptr
 * slots. consistency() folds the result of is_consistent into "ok" or the error text, so each
 * table row can state its expectation as one string. Most tests are table-driven: a local Case
 * struct, a list of rows, and a loop that streams the row name into failure output.
 */
#include "types/dynamic.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace kaldrin::types::dynamic;

namespace {

// Sets the bound after construction. The default empty list gives zero bound entries, which the
// string, sequence and map rules reject.
TypeDescriptor desc(TypeKind k, std::string name, std::vector<std::uint32_t> bound = {}) {
    TypeDescriptor d(k, std::move(name));
    d.bound = std::move(bound);
    return d;
}

// Heap copy of desc(...), in the form needed by the element_type, key_element_type, base_type and
// discriminator_type slots.
std::unique_ptr<TypeDescriptor> boxed(TypeKind k, std::string name, std::vector<std::uint32_t> bound = {}) {
    return std::make_unique<TypeDescriptor>(desc(k, std::move(name), std::move(bound)));
}

// A named Int32 that needs no bound, so it passes is_consistent. That makes it a neutral member
// type when a test targets other rules.
TypeDescriptor int32_desc() { return desc(TypeKind::Int32, "long"); }

// Success maps to "ok" and failure to the error string, so row expectations compare as plain
// strings.
std::string consistency(const TypeDescriptor& d) {
    auto r = d.is_consistent();
    return r ? std::string("ok") : r.error();
}

}  // namespace

// The values must run 0..27 in declaration order, and to_string must return exactly the
// enumerator's name.
TEST(DynamicTypeKind, NumberingAndPrintedForm) {
    struct Case {
        TypeKind kind;
        int value;
        const char* printed;
    };
    const Case cases[] = {
        {TypeKind::NoType, 0, "NoType"},
        {TypeKind::Boolean, 1, "Boolean"},
        {TypeKind::Byte, 2, "Byte"},
        {TypeKind::Int8, 3, "Int8"},
        {TypeKind::UInt8, 4, "UInt8"},
        {TypeKind::Int16, 5, "Int16"},
        {TypeKind::UInt16, 6, "UInt16"},
        {TypeKind::Int32, 7, "Int32"},
        {TypeKind::UInt32, 8, "UInt32"},
        {TypeKind::Int64, 9, "Int64"},
        {TypeKind::UInt64, 10, "UInt64"},
        {TypeKind::Float32, 11, "Float32"},
        {TypeKind::Float64, 12, "Float64"},
        {TypeKind::Float128, 13, "Float128"},
        {TypeKind::Char8, 14, "Char8"},
        {TypeKind::Char16, 15, "Char16"},
        {TypeKind::String8, 16, "String8"},
        {TypeKind::String16, 17, "String16"},
        {TypeKind::Enumeration, 18, "Enumeration"},
        {TypeKind::Bitmask, 19, "Bitmask"},
        {TypeKind::Alias, 20, "Alias"},
        {TypeKind::Array, 21, "Array"},
        {TypeKind::Sequence, 22, "Sequence"},
        {TypeKind::Map, 23, "Map"},
        {TypeKind::Structure, 24, "Structure"},
        {TypeKind::Union, 25, "Union"},
        {TypeKind::Bitset, 26, "Bitset"},
        {TypeKind::Annotation, 27, "Annotation"},
    };
    for (const auto& c : cases) {
        // The printed name is streamed as context, so a wrong numeric value shows which kind
        // failed.
        EXPECT_EQ(static_cast<int>(c.kind), c.value) << c.printed;
        EXPECT_EQ(to_string(c.kind), c.printed);
    }
    // This is checked at compile time, so widening the underlying type breaks the build rather
    // than a test run.
    static_assert(sizeof(TypeKind) == 1);
}

// The rows pin down both the rules and their order: the name check first (NoType is exempt), then
// the kind-specific bound and element checks, then the base_type self-check.
TEST(DynamicTypeDescriptor, ConsistencyRules) {
    struct Case {
        const char* what;
        TypeDescriptor d;
        std::string expected;
    };
    std::vector<Case> cases;
    // NoType is the only kind in this table accepted with an empty name.
    cases.push_back({"NoType without name", desc(TypeKind::NoType, ""), "ok"});
    cases.push_back({"Int32 without name", desc(TypeKind::Int32, ""), "descriptor without name"});
    cases.push_back({"Structure without name", desc(TypeKind::Structure, ""), "descriptor without name"});
    // Only the number of bound entries is checked here, so a single entry of 0 passes. String8 and
    // String16 share the "sequence/string" message.
    cases.push_back({"string one bound", desc(TypeKind::String8, "s", {0}), "ok"});
    cases.push_back({"string no bound", desc(TypeKind::String8, "s"), "sequence/string needs exactly 1 bound"});
    cases.push_back(
        {"wstring two bounds", desc(TypeKind::String16, "w", {1, 2}), "sequence/string needs exactly 1 bound"});
    // This sequence has no element_type either, yet the bound error is reported, so the bound
    // count is checked before the element.
    cases.push_back(
        {"sequence two bounds", desc(TypeKind::Sequence, "q", {1, 2}), "sequence/string needs exactly 1 bound"});
    cases.push_back({"sequence no element", desc(TypeKind::Sequence, "q", {0}), "sequence without element_type"});
    {
        auto d = desc(TypeKind::Sequence, "q", {5});
        d.element_type = boxed(TypeKind::Byte, "octet");
        cases.push_back({"sequence ok", std::move(d), "ok"});
    }
    {
        // Nested descriptors are not checked recursively.
        auto d = desc(TypeKind::Sequence, "q", {5});
        // On its own, an unnamed Int32 would fail with "descriptor without name", yet the outer
        // sequence still reports ok.
        d.element_type = boxed(TypeKind::Int32, "");
        cases.push_back({"sequence of inconsistent element", std::move(d), "ok"});
    }
    // These map rows show the order of checks: the bound count, then the value element_type, then
    // key_element_type.
    cases.push_back({"map no bound", desc(TypeKind::Map, "m"), "map needs exactly 1 bound"});
    cases.push_back({"map no value", desc(TypeKind::Map, "m", {0}), "map without value element_type"});
    {
        auto d = desc(TypeKind::Map, "m", {0});
        d.element_type = boxed(TypeKind::Int32, "long");
        cases.push_back({"map no key", std::move(d), "map without key_element_type"});
    }
    {
        auto d = desc(TypeKind::Map, "m", {0});
        d.element_type = boxed(TypeKind::Int32, "long");
        d.key_element_type = boxed(TypeKind::String8, "string", {0});
        cases.push_back({"map ok", std::move(d), "ok"});
    }
    cases.push_back({"union no discriminator", desc(TypeKind::Union, "u"), "union without discriminator_type"});
    // Accepted discriminators are Boolean, Byte, the eight integer kinds, Char8, Char16 and
    // Enumeration. The float kinds, Alias, String8 and Structure are rejected with to_string(k)
    // appended to the message.
    for (auto [k, ok] : std::vector<std::pair<TypeKind, bool>>{{TypeKind::Boolean, true},
                                                               {TypeKind::Byte, true},
                                                               {TypeKind::Int8, true},
                                                               {TypeKind::UInt8, true},
                                                               {TypeKind::Int16, true},
                                                               {TypeKind::UInt16, true},
                                                               {TypeKind::Int32, true},
                                                               {TypeKind::UInt32, true},
                                                               {TypeKind::Int64, true},
                                                               {TypeKind::UInt64, true},
                                                               {TypeKind::Char8, true},
                                                               {TypeKind::Char16, true},
                                                               {TypeKind::Enumeration, true},
                                                               {TypeKind::Float32, false},
                                                               {TypeKind::Float64, false},
                                                               {TypeKind::Float128, false},
                                                               {TypeKind::Alias, false},
                                                               {TypeKind::String8, false},
                                                               {TypeKind::Structure, false}}) {
        // Each iteration builds a fresh union named "u", so only the discriminator kind differs
        // between rows.
        auto d = desc(TypeKind::Union, "u");
        d.discriminator_type = boxed(k, "disc");
        cases.push_back({"union discriminator", std::move(d),
                         ok ? std::string("ok") : "union discriminator must be int/enum/bool, got " + to_string(k)});
    }
    // Arrays need at least one dimension, and every dimension must be nonzero: {3, 0} fails on the
    // second entry. An element_type is required only after that.
    cases.push_back({"array no dims", desc(TypeKind::Array, "a"), "array without dimensions"});
    cases.push_back({"array zero dim", desc(TypeKind::Array, "a", {3, 0}), "array dimension must be > 0"});
    cases.push_back({"array no element", desc(TypeKind::Array, "a", {3, 4}), "array without element_type"});
    {
        auto d = desc(TypeKind::Array, "a", {3, 4});
        d.element_type = boxed(TypeKind::Int32, "long");
        cases.push_back({"array ok", std::move(d), "ok"});
    }
    {
        // The base carries the same name "S", and that alone counts as a cycle. No deeper chain is
        // needed.
        auto d = desc(TypeKind::Structure, "S");
        d.base_type = boxed(TypeKind::Structure, "S");
        cases.push_back({"base is self", std::move(d), "inheritance cycle: base_type == self"});
    }
    {
        auto d = desc(TypeKind::Structure, "S");
        d.base_type = boxed(TypeKind::Structure, "Base");
        cases.push_back({"base other", std::move(d), "ok"});
    }
    {
        // Equal names do not count as a cycle when they are empty: here "" and "" pass.
        auto d = desc(TypeKind::NoType, "");
        d.base_type = boxed(TypeKind::Structure, "");
        cases.push_back({"empty name equal to empty base name is no cycle", std::move(d), "ok"});
    }
    {
        // The name rule comes before the kind rules.
        cases.push_back({"name rule first", desc(TypeKind::Array, ""), "descriptor without name"});
    }
    // Every row is reported independently, so one failure does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(consistency(c.d), c.expected) << c.what;
}

// Copy construction clones the whole nested chain. The pointer checks prove new allocations two
// levels deep. Renaming the copy's innermost descriptor leaves the original "octet" intact and
// makes the two unequal, so operator== compares nested descriptors by value.
TEST(DynamicTypeDescriptor, CopyIsDeep) {
    auto d = desc(TypeKind::Map, "m", {7});
    d.element_type = boxed(TypeKind::Sequence, "q", {3});
    d.element_type->element_type = boxed(TypeKind::Byte, "octet");
    d.key_element_type = boxed(TypeKind::Int32, "long");
    TypeDescriptor copy = d;
    EXPECT_EQ(copy, d);
    ASSERT_NE(copy.element_type.get(), d.element_type.get());
    ASSERT_NE(copy.element_type->element_type.get(), d.element_type->element_type.get());
    copy.element_type->element_type->name = "changed";
    EXPECT_EQ(d.element_type->element_type->name, "octet");
    EXPECT_NE(copy, d);
}

TEST(DynamicTypeDescriptor, AssignFromOwnNestedDescriptor) {
    // Replacing a descriptor by one of its own nested descriptors (copy or
    // move) must not read the source after it has been released.
    auto make = [] {
        auto d = desc(TypeKind::Structure, "S");
        d.base_type = boxed(TypeKind::Structure, "B");
        d.base_type->base_type = boxed(TypeKind::Structure, "BB");
        d.element_type = boxed(TypeKind::Map, "m", {4});
        d.element_type->element_type = boxed(TypeKind::Int32, "long");
        d.element_type->key_element_type = boxed(TypeKind::String8, "string", {0});
        d.element_type->is_nested = true;
        return d;
    };
    struct Case {
        const char* what;
        // A pointer to member lets one table drive the element_type and base_type cases through
        // the same assignment code.
        std::unique_ptr<TypeDescriptor> TypeDescriptor::*field;
        bool move;
    };
    const Case cases[] = {
        {"copy element", &TypeDescriptor::element_type, false},
        {"move element", &TypeDescriptor::element_type, true},
        {"copy base", &TypeDescriptor::base_type, false},
        {"move base", &TypeDescriptor::base_type, true},
    };
    for (const auto& c : cases) {
        TypeDescriptor d = make();
        // The expectation is taken from a fresh make(), because d's own nested descriptor is
        // overwritten by the assignment. For "copy base", d must end as "B" with base "BB" and no
        // element_type.
        const TypeDescriptor expected = *(make().*c.field);
        if (c.move) {
            // The source lives inside d's own base_type or element_type, which the assignment
            // replaces.
            d = std::move(*(d.*c.field));
        } else {
            d = *(d.*c.field);
        }
        EXPECT_EQ(d, expected) << c.what;
    }
    // Self-assignment keeps the value.
    TypeDescriptor d = make();
    // Assigning through a reference performs a self-assignment without writing d = d directly.
    TypeDescriptor& alias = d;
    d = alias;
    EXPECT_EQ(d, make());
    // Self move-assignment must also leave the full value intact, not merely a valid state.
    d = std::move(alias);
    EXPECT_EQ(d, make());
}

// After construction the index is 0, there are no labels and no default value, and both is_key and
// is_default_label are false.
TEST(DynamicMemberDescriptor, NewAndConsistency) {
    MemberDescriptor m("x", 9, int32_desc());
    EXPECT_EQ(m.name, "x");
    EXPECT_EQ(m.id, 9u);
    EXPECT_EQ(m.index, 0u);
    EXPECT_TRUE(m.label.empty());
    EXPECT_FALSE(m.default_value.has_value());
    EXPECT_FALSE(m.is_key);
    EXPECT_FALSE(m.is_default_label);
    EXPECT_TRUE(m.is_consistent().has_value());

    struct Case {
        const char* what;
        MemberDescriptor m;
        std::string expected;
    };
    std::vector<Case> cases;
    // The member rules run in order: the member name, then the member type's own consistency,
    // whose message passes through unchanged, then the exclusivity of is_default_label and
    // explicit labels.
    cases.push_back({"no name", MemberDescriptor("", 1, int32_desc()), "member without name"});
    cases.push_back(
        {"bad type", MemberDescriptor("a", 1, desc(TypeKind::String8, "s")), "sequence/string needs exactly 1 bound"});
    {
        MemberDescriptor d("a", 1, int32_desc());
        d.is_default_label = true;
        d.label = {3};
        cases.push_back(
            {"default with labels", std::move(d), "member with is_default_label must not have explicit labels"});
    }
    {
        MemberDescriptor d("a", 1, int32_desc());
        d.is_default_label = true;
        cases.push_back({"default without labels", std::move(d), "ok"});
    }
    {
        MemberDescriptor d("a", 1, int32_desc());
        d.label = {1, 2};
        cases.push_back({"labels without default", std::move(d), "ok"});
    }
    for (const auto& c : cases) {
        auto r = c.m.is_consistent();
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.expected) << c.what;
    }
}

TEST(DynamicTypeBuilderTest, AddMemberErrors) {
    // Non-composite kinds refuse members.
    for (TypeKind k : {TypeKind::Sequence, TypeKind::Int32, TypeKind::String8, TypeKind::Alias, TypeKind::Map,
                       TypeKind::Array, TypeKind::NoType}) {
        // Every kind gets bound {1}, and Sequence, Map and Array lack element types here. The
        // reported error is still NotComposite with the kind's printed name.
        DynamicTypeBuilder b(desc(k, "t", {1}));
        auto r = b.add_member(MemberDescriptor("a", 1, int32_desc()));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(),
                  (DynamicError{DynamicErrorKind::NotComposite, "add_member on non-composite kind " + to_string(k)}));
    }
    // Composite kinds accept them.
    for (TypeKind k : {TypeKind::Enumeration, TypeKind::Bitmask, TypeKind::Structure, TypeKind::Union, TypeKind::Bitset,
                       TypeKind::Annotation}) {
        // Enumeration and Bitmask count as composite alongside the aggregate kinds.
        DynamicTypeBuilder b(desc(k, "t"));
        EXPECT_TRUE(b.add_member(MemberDescriptor("a", 1, int32_desc())).has_value()) << to_string(k);
    }

    DynamicTypeBuilder b(desc(TypeKind::Structure, "S"));
    ASSERT_TRUE(b.add_member(MemberDescriptor("a", 7, int32_desc())).has_value());

    // An inconsistent member is reported with kind Inconsistent and the member rule's message.
    // Duplicates are reported as InvalidType.
    auto r = b.add_member(MemberDescriptor("", 8, int32_desc()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (DynamicError{DynamicErrorKind::Inconsistent, "member without name"}));

    r = b.add_member(MemberDescriptor("a", 8, int32_desc()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (DynamicError{DynamicErrorKind::InvalidType, "duplicate member name a"}));

    // A new name with an id already used by "a" is rejected on the id.
    r = b.add_member(MemberDescriptor("b", 7, int32_desc()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (DynamicError{DynamicErrorKind::InvalidType, "duplicate member id 7"}));

    // Both collide: the name is reported.
    r = b.add_member(MemberDescriptor("a", 7, int32_desc()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (DynamicError{DynamicErrorKind::InvalidType, "duplicate member name a"}));

    // Failed members were dropped.
    EXPECT_EQ(b.members().size(), 1u);
}

// A member with index 0 ends at its position in the list, so a, b and c get 0, 1 and 2. The
// explicit index 5 on d is kept. e, added fifth, gets 4.
TEST(DynamicTypeBuilderTest, IndexAssignment) {
    DynamicTypeBuilder b(desc(TypeKind::Structure, "S"));
    ASSERT_TRUE(b.add_member(MemberDescriptor("a", 1, int32_desc())));
    ASSERT_TRUE(b.add_member(MemberDescriptor("b", 2, int32_desc())));
    ASSERT_TRUE(b.add_member(MemberDescriptor("c", 3, int32_desc())));
    MemberDescriptor given("d", 4, int32_desc());
    given.index = 5;
    ASSERT_TRUE(b.add_member(std::move(given)));
    ASSERT_TRUE(b.add_member(MemberDescriptor("e", 5, int32_desc())));
    const std::uint32_t expected[] = {0, 1, 2, 5, 4};
    ASSERT_EQ(b.members().size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(b.members()[i].descriptor.index, expected[i]) << i;

    // The built type carries the same index values as the builder.
    auto t = b.build();
    ASSERT_TRUE(t);
    ASSERT_EQ(t->members().size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(t->members()[i].descriptor.index, expected[i]);
        // Member types are shared between builder and built type.
        EXPECT_TRUE(t->members()[i].type.same_instance(b.members()[i].type));
        EXPECT_EQ(t->members()[i].type.kind(), TypeKind::Int32);
        // A scalar member type has no members of its own.
        EXPECT_TRUE(t->members()[i].type.members().empty());
    }
}

// build() succeeds at most once per builder. A second build() and any add_member() afterwards fail
// with AlreadyBuilt, each with its own message.
TEST(DynamicTypeBuilderTest, BuildIsOnceAndSpendsTheBuilder) {
    {
        DynamicTypeBuilder b(desc(TypeKind::Structure, "S"));
        ASSERT_TRUE(b.build());
        auto again = b.build();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), (DynamicError{DynamicErrorKind::AlreadyBuilt, "build() called twice"}));
        auto add = b.add_member(MemberDescriptor("a", 1, int32_desc()));
        ASSERT_FALSE(add);
        EXPECT_EQ(add.error(), (DynamicError{DynamicErrorKind::AlreadyBuilt, "add_member after build()"}));
    }
    {
        // A failed build spends the builder too.
        DynamicTypeBuilder b(desc(TypeKind::Structure, ""));
        // The unnamed structure fails validation as Inconsistent, yet the next call reports
        // "called twice", so even a failed build marks the builder as spent.
        auto first = b.build();
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), (DynamicError{DynamicErrorKind::Inconsistent, "descriptor without name"}));
        auto second = b.build();
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().message, "build() called twice");
        EXPECT_EQ(b.add_member(MemberDescriptor("a", 1, int32_desc())).error().message, "add_member after build()");
    }
    {
        // Racing builds: exactly one wins.
        for (int round = 0; round < 20; ++round) {
            // Twenty rounds of four threads make overlapping calls likely. The atomic counters
            // take concurrent increments.
            DynamicTypeBuilder b(desc(TypeKind::Structure, "S"));
            std::atomic<int> ok{0}, twice{0};
            std::vector<std::thread> ts;
            for (int i = 0; i < 4; ++i) {
                ts.emplace_back([&] {
                    auto r = b.build();
                    // A failure with any other message is counted in neither counter, so the
                    // totals below also catch unexpected errors.
                    if (r)
                        ++ok;
                    else if (r.error().message == "build() called twice")
                        ++twice;
                });
            }
            for (auto& t : ts) t.join();
            // Exactly one winner and three "called twice" losers per round means claiming the
            // build must be atomic.
            EXPECT_EQ(ok.load(), 1);
            EXPECT_EQ(twice.load(), 3);
        }
    }
}

// The built type holds an equal but separately allocated descriptor.
TEST(DynamicTypeBuilderTest, BuiltTypeIsDeepCopyOfDescriptor) {
    auto d = desc(TypeKind::Structure, "S");
    d.base_type = boxed(TypeKind::Structure, "B");
    DynamicTypeBuilder b(std::move(d));
    auto t = b.build();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->descriptor(), b.descriptor());
    EXPECT_NE(t->descriptor().base_type.get(), b.descriptor().base_type.get());
    // Copying a DynamicType yields a handle to the same instance, not a new type.
    DynamicType shared = *t;
    EXPECT_TRUE(shared.same_instance(*t));
}

TEST(DynamicTypeBuilderTest, InheritanceChain) {
    // Builds a structure whose base chain holds `names` in order.
    auto chain = [](const std::string& self, const std::vector<std::string>& names) {
        // Links self to names[0], names[0] to names[1], and so on. cur walks down to each newly
        // created base.
        auto d = desc(TypeKind::Structure, self);
        TypeDescriptor* cur = &d;
        for (const auto& n : names) {
            cur->base_type = boxed(TypeKind::Structure, n);
            cur = cur->base_type.get();
        }
        return d;
    };
    // Produces "B0".."B(n-1)", names that are all distinct, so only the depth limit can fail.
    auto numbered = [](std::size_t n) {
        std::vector<std::string> v;
        for (std::size_t i = 0; i < n; ++i) v.push_back("B" + std::to_string(i));
        return v;
    };
    struct Case {
        const char* what;
        TypeDescriptor d;
        std::string expected;
    };
    std::vector<Case> cases;
    // The limit counts bases below self: 64 are accepted and 65 are rejected.
    cases.push_back({"64 bases", chain("S", numbered(64)), "ok"});
    cases.push_back({"65 bases", chain("S", numbered(65)), "inheritance chain exceeds 64 levels"});
    // A repeated base name is a cycle, and the message quotes the repeated name. Returning to "S"
    // quotes the self name.
    cases.push_back({"repeat of a base", chain("S", {"A", "B", "A"}), "inheritance cycle through 'A'"});
    cases.push_back({"back to self", chain("S", {"A", "S"}), "inheritance cycle through 'S'"});
    cases.push_back({"direct self", chain("S", {"S"}), "inheritance cycle: base_type == self"});
    for (auto& c : cases) {
        // A direct self-base fails in the descriptor consistency check (Inconsistent). Longer
        // cycles and depth errors come from build's chain walk (InvalidType).
        const bool direct_self = c.expected == "inheritance cycle: base_type == self";
        DynamicTypeBuilder b(std::move(c.d));
        auto r = b.build();
        if (c.expected == "ok") {
            // The streamed r.error() is evaluated only when the expectation fails, which is
            // exactly when r holds an error.
            EXPECT_TRUE(r.has_value()) << c.what << ": " << r.error();
        } else {
            ASSERT_FALSE(r.has_value()) << c.what;
            EXPECT_EQ(r.error().message, c.expected) << c.what;
            EXPECT_EQ(r.error().kind, direct_self ? DynamicErrorKind::Inconsistent : DynamicErrorKind::InvalidType)
                << c.what;
        }
    }
}

TEST(DynamicTypeBuilderTest, UnionRules) {
    // The Int32 discriminator makes the descriptor consistent, so the failures below come from
    // build's member rules.
    auto union_desc = [] {
        auto d = desc(TypeKind::Union, "U");
        d.discriminator_type = boxed(TypeKind::Int32, "long");
        return d;
    };
    auto member = [](const char* name, std::uint32_t id, std::vector<std::int64_t> labels, bool dflt = false) {
        MemberDescriptor m(name, id, int32_desc());
        m.label = std::move(labels);
        m.is_default_label = dflt;
        return m;
    };
    {
        // A union needs at least one member. The descriptor alone is rejected at build.
        DynamicTypeBuilder b(union_desc());
        auto r = b.build();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (DynamicError{DynamicErrorKind::InvalidType, "union without case members"}));
    }
    {
        DynamicTypeBuilder b(union_desc());
        ASSERT_TRUE(b.add_member(member("first", 1, {1, 2})));
        // Label 2 repeats across members. The message names the label and the earlier member,
        // "first".
        ASSERT_TRUE(b.add_member(member("second", 2, {3, 2})));
        auto r = b.build();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  (DynamicError{DynamicErrorKind::InvalidType, "duplicate union label 2 (prev member: first)"}));
    }
    {
        DynamicTypeBuilder b(union_desc());
        ASSERT_TRUE(b.add_member(member("a", 1, {-5})));
        // Labels are signed 64-bit values and print with their sign.
        ASSERT_TRUE(b.add_member(member("b", 2, {-5})));
        auto r = b.build();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "duplicate union label -5 (prev member: a)");
    }
    {
        // Two members flagged is_default_label are rejected even with a labelled member between
        // them.
        DynamicTypeBuilder b(union_desc());
        ASSERT_TRUE(b.add_member(member("a", 1, {}, true)));
        ASSERT_TRUE(b.add_member(member("b", 2, {1})));
        ASSERT_TRUE(b.add_member(member("c", 3, {}, true)));
        auto r = b.build();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(),
                  (DynamicError{DynamicErrorKind::InvalidType, "union with multiple default-label members"}));
    }
    {
        // Duplicate labels are found before the default-label count.
        DynamicTypeBuilder b(union_desc());
        ASSERT_TRUE(b.add_member(member("a", 1, {}, true)));
        ASSERT_TRUE(b.add_member(member("b", 2, {}, true)));
        ASSERT_TRUE(b.add_member(member("c", 3, {4})));
        ASSERT_TRUE(b.add_member(member("d", 4, {4})));
        // Both a and b are defaults, but the duplicate 4 is reported, because labels are checked
        // first.
        EXPECT_EQ(b.build().error().message, "duplicate union label 4 (prev member: c)");
    }
    {
        // One default member plus the distinct labels 1, 2 and 3 is valid, and all three members
        // survive into the built type.
        DynamicTypeBuilder b(union_desc());
        ASSERT_TRUE(b.add_member(member("a", 1, {}, true)));
        ASSERT_TRUE(b.add_member(member("b", 2, {1, 2})));
        ASSERT_TRUE(b.add_member(member("c", 3, {3})));
        auto r = b.build();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->kind(), TypeKind::Union);
        EXPECT_EQ(r->members().size(), 3u);
    }
    {
        // An inconsistent union descriptor fails before member rules.
        auto d = desc(TypeKind::Union, "U");
        // A Float32 discriminator fails the descriptor rule, reported as Inconsistent with the
        // descriptor message rather than a member rule.
        d.discriminator_type = boxed(TypeKind::Float32, "float");
        DynamicTypeBuilder b(std::move(d));
        auto r = b.build();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), (DynamicError{DynamicErrorKind::Inconsistent,
                                           "union discriminator must be int/enum/bool, got Float32"}));
    }
}

TEST(DynamicBuiltinTypes, ElementDescriptors) {
    // "string" is a String8 with the single bound 0, appendable, not nested, with every nested
    // slot empty.
    const TypeDescriptor s = unbounded_string();
    EXPECT_EQ(s.name, "string");
    EXPECT_EQ(s.kind, TypeKind::String8);
    EXPECT_EQ(s.bound, std::vector<std::uint32_t>{0});
    EXPECT_EQ(s.extensibility_kind, ExtensibilityKind::Appendable);
    EXPECT_FALSE(s.is_nested);
    EXPECT_FALSE(s.element_type || s.key_element_type || s.base_type || s.discriminator_type);
    EXPECT_TRUE(s.is_consistent());

    // "sequence" is a Sequence with bound {0} and an unbounded "octet" Byte element. Both levels
    // are appendable and not nested.
    const TypeDescriptor q = unbounded_octet_sequence();
    EXPECT_EQ(q.name, "sequence");
    EXPECT_EQ(q.kind, TypeKind::Sequence);
    EXPECT_EQ(q.bound, std::vector<std::uint32_t>{0});
    EXPECT_FALSE(q.is_nested);
    EXPECT_EQ(q.extensibility_kind, ExtensibilityKind::Appendable);
    ASSERT_TRUE(q.element_type);
    EXPECT_EQ(q.element_type->name, "octet");
    EXPECT_EQ(q.element_type->kind, TypeKind::Byte);
    EXPECT_TRUE(q.element_type->bound.empty());
    EXPECT_FALSE(q.element_type->is_nested);
    EXPECT_EQ(q.element_type->extensibility_kind, ExtensibilityKind::Appendable);
    EXPECT_TRUE(q.is_consistent());
}

// all_builtin_types returns (name, type) pairs in a fixed order: String, KeyedString, Bytes,
// KeyedBytes. Each is a nested appendable structure with no bound or nested slots. Member ids
// start at 1 and indexes at 0, and the keyed variants lead with a string "key" marked is_key.
TEST(DynamicBuiltinTypes, AllFourInOrderWithTheirMembers) {
    struct Member {
        const char* name;
        std::uint32_t id;
        std::uint32_t index;
        bool octets;  // unbounded octet sequence, else unbounded string
        bool is_key;
    };
    struct Expect {
        const char* name;
        std::vector<Member> members;
    };
    const std::vector<Expect> expected = {
        {"DDS::String", {{"value", 1, 0, false, false}}},
        {"DDS::KeyedString", {{"key", 1, 0, false, true}, {"value", 2, 1, false, false}}},
        {"DDS::Bytes", {{"value", 1, 0, true, false}}},
        {"DDS::KeyedBytes", {{"key", 1, 0, false, true}, {"value", 2, 1, true, false}}},
    };
    auto all = all_builtin_types();
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Each entry is a pair, and its name must match the type's own name().
        const auto& [name, type] = (*all)[i];
        const auto& e = expected[i];
        EXPECT_EQ(name, e.name);
        EXPECT_EQ(type.name(), e.name);
        EXPECT_EQ(type.kind(), TypeKind::Structure);
        const TypeDescriptor& d = type.descriptor();
        EXPECT_TRUE(d.is_nested);
        EXPECT_EQ(d.extensibility_kind, ExtensibilityKind::Appendable);
        EXPECT_TRUE(d.bound.empty());
        EXPECT_FALSE(d.base_type || d.discriminator_type || d.element_type || d.key_element_type);
        ASSERT_EQ(type.members().size(), e.members.size()) << e.name;
        for (std::size_t j = 0; j < e.members.size(); ++j) {
            const auto& m = type.members()[j];
            const auto& em = e.members[j];
            EXPECT_EQ(m.descriptor.name, em.name);
            EXPECT_EQ(m.descriptor.id, em.id);
            EXPECT_EQ(m.descriptor.index, em.index);
            EXPECT_EQ(m.descriptor.is_key, em.is_key);
            EXPECT_FALSE(m.descriptor.is_default_label);
            EXPECT_TRUE(m.descriptor.label.empty());
            EXPECT_FALSE(m.descriptor.default_value.has_value());
            const TypeDescriptor want = em.octets ? unbounded_octet_sequence() : unbounded_string();
            // The stored member descriptor and the built member type both equal the element
            // descriptor by value.
            EXPECT_EQ(m.descriptor.type, want);
            EXPECT_EQ(m.type.descriptor(), want);
            EXPECT_TRUE(m.type.members().empty());
        }
    }
    // The single makers agree with the list.
    using Maker = std::expected<DynamicType, DynamicError> (*)();
    // The array order matches the expected list, so makers[i] is compared with entry i.
    const Maker makers[] = {&dds_string, &dds_keyed_string, &dds_bytes, &dds_keyed_bytes};
    for (std::size_t i = 0; i < 4; ++i) {
        auto t = makers[i]();
        ASSERT_TRUE(t);
        // Compared by value: the descriptors must be equal and the member counts must match.
        EXPECT_EQ(t->descriptor(), (*all)[i].second.descriptor());
        EXPECT_EQ(t->members().size(), (*all)[i].second.members().size());
    }
}
