/*
 * Checks the type-assignability rules through tables of cases, each pairing a writer identifier
 * and a reader identifier with options and the verdict string it must produce. verdict turns each
 * AssignResult into "ok" or its reason text, so run can compare the two with EXPECT_EQ and print
 * both identifiers when they differ. Registries are built per test, with objects keyed by
 * hash_of(n): the empty one covers plain identifiers, object_registry holds the structure,
 * enumeration and alias fixtures, and later tests build their own. The later tests cover cycles,
 * the nesting bound, the cost of shared subtypes and the bounds of key string members.
 */
#include "types/assignability.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "types/registry_builders.hpp"

using namespace kaldrin::types;
using namespace kaldrin::types::testing;

namespace {

// Marks success, so a passing result and a failure reason compare as plain strings in a single
// EXPECT_EQ.
constexpr const char* kOk = "ok";

// Uses AssignResult's conversion to bool for success. On failure the error text is copied out, so
// the exact reason shows in the assertion message.
std::string verdict(const AssignResult& r) { return r ? std::string(kOk) : std::string(r.error()); }

// Coercion is on, both kinds of bound are ignored and member names are compared unless the caller
// says otherwise. Each named option set below changes only the flags it needs.
AssignabilityOptions opts(bool coercion = true, bool ignore_seq = true, bool ignore_str = true,
                          bool ignore_names = false) {
    AssignabilityOptions o;
    // Depth bounds alias resolution. With 64, a chain of 64 aliases fails and a chain of 63 passes
    // (see AliasChainLimitComesFromOptions).
    o.depth = 64;
    o.allow_coercion = coercion;
    o.ignore_sequence_bounds = ignore_seq;
    o.ignore_string_bounds = ignore_str;
    o.ignore_member_names = ignore_names;
    return o;
}
const AssignabilityOptions kDefault = opts();
// Keeps coercion but checks sequence, map and string bounds.
const AssignabilityOptions kStrictBounds = opts(true, false, false);
const AssignabilityOptions kNoCoercion = opts(false);
// Skips member name-hash checks for structures only. Enumeration literal names are still compared,
// as one case in StructuresEnumerationsAndAliases shows.
const AssignabilityOptions kIgnoreNames = opts(true, true, true, true);

// One table row: what labels the row in failure output, and expected is either kOk or the exact
// reason text.
struct Case {
    const char* what;
    TI writer;
    TI reader;
    AssignabilityOptions options;
    std::string expected;
};

// Uses EXPECT rather than ASSERT, so every row runs and each mismatch is reported on its own with
// its label and both identifiers.
void run(const std::vector<Case>& cases, const TypeRegistry& reg) {
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(is_assignable(c.writer, c.reader, reg, c.options)), c.expected)
            << c.what << ": " << to_string(c.writer) << " -> " << to_string(c.reader);
    }
}

}  // namespace

// No identifier here needs a registry lookup to succeed. Equal minimal hashes pass without lookup,
// while differing minimal hashes fail with the unknown-objects reason. Complete hashes, and mixes
// of hash forms, only get "kinds do not match".
TEST(Assignability, IdentifierRulesWithEmptyRegistry) {
    const TypeRegistry empty;
    // A collection header that differs from the default one. The "headers differ only" row expects
    // ok, so headers play no part in the verdict.
    PlainCollectionHeader other_header{0xF1, 0x0004};
    // Several rows pin the order of checks: a sequence bound is checked before its element, array
    // dimensions before the element, and a map key before its element. A bound of 0 is unbounded
    // on either side, so str8l(0) to str8s(5) passes under strict bounds. The small and large
    // forms compare only by their bound value: str8l(5) to str8s(5) passes, while 300 to 255
    // fails. Map bounds follow ignore_sequence_bounds, not ignore_string_bounds.
    const std::vector<Case> cases = {
        // Identity.
        {"NoType identical", TI{}, TI{}, kDefault, kOk},
        {"Unknown identical", TI::Unknown{0x0E}, TI::Unknown{0x0E}, kDefault, kOk},
        {"SCC identical", TI::StronglyConnectedComponent{hash_of(1), 2, 1},
         TI::StronglyConnectedComponent{hash_of(1), 2, 1}, kDefault, kOk},
        {"same minimal hash", mh(1), mh(1), kDefault, kOk},
        {"same complete hash", ch(1), ch(1), kDefault, kOk},
        // Forms without a rule.
        {"different minimal hashes", mh(1), mh(2), kDefault, "unknown type objects for hash comparison"},
        {"different complete hashes", ch(1), ch(2), kDefault, "kinds do not match"},
        {"minimal vs complete", mh(1), ch(1), kDefault, "kinds do not match"},
        {"complete vs minimal", ch(1), mh(1), kDefault, "kinds do not match"},
        {"minimal vs primitive", mh(1), i32(), kDefault, "kinds do not match"},
        {"NoType vs primitive", TI{}, i32(), kDefault, "kinds do not match"},
        {"primitive vs NoType", i32(), TI{}, kDefault, "kinds do not match"},
        {"Unknown differs", TI::Unknown{0x0E}, TI::Unknown{0x0F}, kDefault, "kinds do not match"},
        {"SCC differs", TI::StronglyConnectedComponent{hash_of(1), 2, 0},
         TI::StronglyConnectedComponent{hash_of(1), 2, 1}, kDefault, "kinds do not match"},
        // Primitives.
        {"Int16 to Int32", i16(), i32(), kDefault, kOk},
        {"Int32 to Int16", i32(), i16(), kDefault, "primitive coercion not widening-safe"},
        {"Int16 to Int32 without coercion", i16(), i32(), kNoCoercion, "primitive kinds differ (no coercion allowed)"},
        {"primitive vs string", i32(), str8s(4), kDefault, "kinds do not match"},
        // Strings.
        {"string8 10 to 5", str8s(10), str8l(5), kStrictBounds, "writer string8 bound exceeds reader bound"},
        {"string8 10 to 5 ignored", str8s(10), str8l(5), kDefault, kOk},
        {"string8 10 to unbounded", str8s(10), str8l(0), kStrictBounds, kOk},
        {"string8 unbounded to 5", str8l(0), str8s(5), kStrictBounds, kOk},
        {"string8 5 to 5 across forms", str8l(5), str8s(5), kStrictBounds, kOk},
        {"string8 300 to 255", str8l(300), str8s(255), kStrictBounds, "writer string8 bound exceeds reader bound"},
        {"string8 vs string16", str8s(5), str16s(5), kDefault, "kinds do not match"},
        {"string16 vs string8", str16l(5), str8l(5), kDefault, "kinds do not match"},
        {"string16 10 to 5", str16l(10), str16s(5), kStrictBounds, "writer string16 bound exceeds reader bound"},
        {"string16 10 to 5 ignored", str16l(10), str16s(5), kDefault, kOk},
        {"string16 to unbounded", str16s(9), str16l(0), kStrictBounds, kOk},
        // Sequences.
        {"sequence 10 to 5", seq_s(10, i32()), seq_l(5, i32()), kStrictBounds,
         "writer sequence bound exceeds reader bound"},
        {"sequence 10 to 5 ignored", seq_s(10, i32()), seq_l(5, i32()), kDefault, kOk},
        {"sequence to unbounded", seq_l(70000, i32()), seq_s(0, i32()), kStrictBounds, kOk},
        {"sequence element widened", seq_s(3, i16()), seq_s(3, i32()), kStrictBounds, kOk},
        {"sequence element narrowed", seq_s(3, i32()), seq_s(3, i16()), kDefault,
         "primitive coercion not widening-safe"},
        {"sequence bound checked before element", seq_s(10, i32()), seq_s(5, i16()), kStrictBounds,
         "writer sequence bound exceeds reader bound"},
        {"headers differ only", seq_s(3, i32(), other_header), seq_s(3, i32()), kStrictBounds, kOk},
        {"sequence vs array", seq_s(3, i32()), arr_s({3}, i32()), kDefault, "kinds do not match"},
        {"sequence of sequences", seq_s(1, seq_l(2, str8s(10))), seq_l(1, seq_s(2, str8s(5))), kStrictBounds,
         "writer string8 bound exceeds reader bound"},
        // Arrays.
        {"array widened across forms", arr_s({2, 3}, i32()), arr_l({2, 3}, i64()), kDefault, kOk},
        {"array dims swapped", arr_s({2, 3}, i32()), arr_s({3, 2}, i32()), kDefault, "array bounds differ"},
        {"array extra dim", arr_l({2, 3}, i32()), arr_l({2, 3, 1}, i32()), kDefault, "array bounds differ"},
        {"array dims before element", arr_s({2}, i32()), arr_s({3}, i16()), kDefault, "array bounds differ"},
        {"array element narrowed", arr_s({2}, i64()), arr_l({2}, i32()), kDefault,
         "primitive coercion not widening-safe"},
        {"array vs map", arr_s({2}, i32()), map_s(2, i32(), i32()), kDefault, "kinds do not match"},
        // Maps.
        {"map bound", map_s(10, i32(), i32()), map_l(5, i32(), i32()), kStrictBounds,
         "writer map bound exceeds reader bound"},
        {"map bound ignored with sequence bounds", map_s(10, i32(), i32()), map_l(5, i32(), i32()),
         opts(true, true, false), kOk},
        {"map bound not ignored by string flag", map_s(10, i32(), i32()), map_l(5, i32(), i32()),
         opts(true, false, true), "writer map bound exceeds reader bound"},
        {"map key reason first", map_s(0, str8s(10), i32()), map_s(0, str8s(5), i16()), kStrictBounds,
         "writer string8 bound exceeds reader bound"},
        {"map element reason", map_s(0, i16(), i32()), map_l(0, i32(), i16()), kDefault,
         "primitive coercion not widening-safe"},
        {"map widened", map_s(0, i16(), i16()), map_l(0, i32(), i64()), kDefault, kOk},
        {"map vs sequence", map_s(0, i32(), i32()), seq_s(0, i32()), kDefault, "kinds do not match"},
    };
    run(cases, empty);
}

// Tests all 15 x 15 primitive pairs. An identical pair passes with or without coercion. A
// differing pair passes with coercion only when the reader is listed in the writer's row, and
// always fails without coercion. The same pair built as identifiers must get the coercing verdict.
TEST(Assignability, PrimitiveWideningTable) {
    using P = PrimitiveKind;
    // Boolean, Char8, Char16, Float128, Int64, UInt64 and Float64 have no row, so with them as
    // writer, no differing reader is accepted.
    const P all[] = {P::Boolean, P::Byte,   P::Int8,    P::Int16,   P::Int32,    P::Int64, P::UInt8, P::UInt16,
                     P::UInt32,  P::UInt64, P::Float32, P::Float64, P::Float128, P::Char8, P::Char16};
    struct Row {
        P writer;
        std::vector<P> readers;
    };
    // Unsigned writers may widen to larger signed or unsigned kinds. Signed writers widen only to
    // larger signed kinds, and Float32 only to Float64. Byte and UInt8 share the same readers.
    const std::vector<Row> widenings = {
        {P::Byte, {P::Int16, P::Int32, P::Int64, P::UInt16, P::UInt32, P::UInt64}},
        {P::UInt8, {P::Int16, P::Int32, P::Int64, P::UInt16, P::UInt32, P::UInt64}},
        {P::Int8, {P::Int16, P::Int32, P::Int64}},
        {P::Int16, {P::Int32, P::Int64}},
        {P::UInt16, {P::Int32, P::Int64, P::UInt32, P::UInt64}},
        {P::Int32, {P::Int64}},
        {P::UInt32, {P::Int64, P::UInt64}},
        {P::Float32, {P::Float64}},
    };
    int accepted = 0;
    for (P w : all) {
        std::vector<P> ok;
        for (const auto& row : widenings) {
            // The last matching row wins. A writer with no row keeps an empty list, so nothing
            // differing is a widening for it.
            if (row.writer == w) ok = row.readers;
        }
        for (P r : all) {
            const bool widening = std::find(ok.begin(), ok.end(), r) != ok.end();
            const std::string with = verdict(primitive_compatible(w, r, true));
            const std::string without = verdict(primitive_compatible(w, r, false));
            if (w == r) {
                EXPECT_EQ(with, kOk);
                EXPECT_EQ(without, kOk);
            } else {
                EXPECT_EQ(with, widening ? kOk : "primitive coercion not widening-safe")
                    << to_string(w) << " -> " << to_string(r);
                EXPECT_EQ(without, "primitive kinds differ (no coercion allowed)");
            }
            // The identifier path agrees.
            EXPECT_EQ(verdict(is_assignable(prim(w), prim(r), TypeRegistry{}, kDefault)), with);
            if (w != r && widening) ++accepted;
        }
    }
    // The row sizes add to 25. The total drops if a writer's row were listed twice, if a row named
    // its own writer, or if a row repeated a reader.
    EXPECT_EQ(accepted, 6 + 6 + 3 + 2 + 4 + 1 + 2 + 1);
}

// array_parts hands out a pointer into its argument, so temporaries (const
// or not) are refused at compile time.
template <class T>
concept ArrayPartsAccepts = requires(T&& t) { array_parts(std::forward<T>(t)); };
// Lvalue arguments of either constness are accepted, and prvalues of either constness are
// rejected, so the returned pointer cannot outlive a temporary.
static_assert(ArrayPartsAccepts<const TypeIdentifier&>);
static_assert(ArrayPartsAccepts<TypeIdentifier&>);
static_assert(!ArrayPartsAccepts<TypeIdentifier>);
static_assert(!ArrayPartsAccepts<const TypeIdentifier>);

// array_parts gives both array forms one view: the dimensions as a std::uint32_t vector and a
// pointer to the element identifier. Anything that is not an array yields an empty result.
TEST(Assignability, ArrayParts) {
    // Dimensions keep their order, so {2, 255} comes back as 2 then 255.
    const TI small_id = arr_s({2, 255}, i32());
    auto small = array_parts(small_id);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->dimensions, (std::vector<std::uint32_t>{2, 255}));
    EXPECT_EQ(*small->element, i32());
    const TI large_id = arr_l({70000}, str8s(3));
    auto large = array_parts(large_id);
    ASSERT_TRUE(large);
    EXPECT_EQ(large->dimensions, (std::vector<std::uint32_t>{70000}));
    // The element pointer is the address of the element held inside large_id, not of a copy.
    // large_id must therefore stay alive while large is used.
    EXPECT_EQ(large->element, &*large_id.get_if<TI::PlainArrayLarge>()->element);
    const TI seq = seq_s(2, i32());
    const TI prim32 = i32();
    // Sequences and primitives give a result that tests false, so callers must check before
    // dereferencing.
    EXPECT_FALSE(array_parts(seq));
    EXPECT_FALSE(array_parts(prim32));
}

namespace {

// Registry with the object fixtures of the structure and enumeration rules.
TypeRegistry object_registry() {
    // Fixtures are grouped by number: 1-6 final, 10-13 appendable, 20-26 mutable, 30-37
    // enumerations, 40-49 other forms and aliases, 50-56 structures nesting others. The cases
    // refer to them by the same numbers.
    TypeRegistry reg;
    auto put = [&](std::uint32_t n, MinimalTypeObject o) { reg.minimal.emplace(hash_of(n), std::move(o)); };
    // Final structures.
    put(1, min_struct(kFinal, {{0, i32(), 'a'}, {1, i32(), 'b'}, {2, i32(), 'c'}}));
    // Fixture 1 minus member 'c', for member-count mismatches in both directions.
    put(2, min_struct(kFinal, {{0, i32(), 'a'}, {1, i32(), 'b'}}));
    // Differs from 1 only in the name of member 1.
    put(3, min_struct(kFinal, {{0, i32(), 'a'}, {1, i32(), 'x'}, {2, i32(), 'c'}}));
    // 4 to 1 fails because Int64 to Int32 narrows member 'c'. 4 to 5 passes because each member
    // widens or stays the same.
    put(4, min_struct(kFinal, {{0, i16(), 'a'}, {1, i16(), 'b'}, {2, i64(), 'c'}}));
    // Carries both the final and mutable flags, yet 4 to 5 passes rather than reporting an
    // extensibility mismatch.
    put(5, min_struct(kFinal | kMutable, {{0, i16(), 'a'}, {1, i32(), 'b'}, {2, i64(), 'c'}}));
    // Differs from 1 only in its base. 1 to 6 passes, which shows the base is not compared.
    put(6, min_struct(kFinal, {{0, i32(), 'a'}, {1, i32(), 'b'}, {2, i32(), 'c'}}, mh(2)));  // base differs
    // Appendable structures (bit 0x0002 is not consulted).
    put(10, min_struct(kAppendable, {{0, i32(), 'a'}, {1, i32(), 'b'}, {2, i32(), 'c'}}));
    // Flags 0 compare like kAppendable: 10 to 11 passes rather than reporting an extensibility
    // mismatch.
    put(11, min_struct(0, {{0, i32(), 'a'}, {1, i32(), 'b'}}));
    // Renames member 1 from 'b' to 'z'.
    put(12, min_struct(0, {{0, i32(), 'a'}, {1, i32(), 'z'}}));
    // Member 'b' is Int16: 10 to 13 narrows it and 13 to 11 widens it.
    put(13, min_struct(0, {{0, i32(), 'a'}, {1, i16(), 'b'}}));
    // Mutable structures.
    put(20, min_struct(kMutable, {{1, i16(), 'a'}, {2, i32(), 'b'}, {3, i32(), 'c'}}));
    // Holds ids 3 and 1 out of order. Mutable members are matched by id, so 20 to 21 passes.
    put(21, min_struct(kMutable, {{3, i32(), 'c'}, {1, i32(), 'a'}}));                // subset, reordered
    // Id 9 is required by the reader but absent from writer 20.
    put(22, min_struct(kMutable, {{1, i32(), 'a'}, {9, i32(), 'n'}}));                // 9 missing
    // Like 22, but id 9 is optional, so its absence from the writer is accepted.
    put(23, min_struct(kMutable, {{1, i32(), 'a'}, {9, i32(), 'n', kOptional}}));     // 9 optional
    // Id 2 exists in writer 20 under name 'b', so the name check fails.
    put(24, min_struct(kMutable, {{2, i32(), 'q'}}));                                 // name differs
    // The Int8 reader member for id 1 is narrower than writer 20's Int16.
    put(25, min_struct(kMutable, {{1, prim(PrimitiveKind::Int8), 'a'}}));             // narrower type
    // Two members share id 1. Against 21, the verdict comes from id 3, which 26 lacks. Against 25,
    // the Int8 reader member is narrower than either writer member with id 1.
    put(26, min_struct(kMutable | kAppendable, {{1, i16(), 'a'}, {1, i64(), 'd'}}));  // duplicate id
    // Enumerations.
    put(30, min_enum(0, 32, {{0, 'a'}, {1, 'b'}, {2, 'c'}}));
    put(31, min_enum(0, 32, {{0, 'a'}, {1, 'b'}}));
    put(32, min_enum(0, 32, {{0, 'a'}, {1, 'b'}, {2, 'c'}, {3, 'd'}}));
    // Literal 2 is renamed 'x' and the order is reversed, so 30 to 33 fails on literal 'c'.
    put(33, min_enum(0, 32, {{3, 'd'}, {2, 'x'}, {1, 'b'}, {0, 'a'}}));  // literal 2 renamed
    // Same literals as 33 but with first argument 1. 30 to 34 passes, as does 37 to 33, so a 1 on
    // either side lets literals match by value.
    put(34, min_enum(1, 32, {{3, 'd'}, {2, 'x'}, {1, 'b'}, {0, 'a'}}));
    put(35, min_enum(0, 16, {{0, 'a'}, {1, 'b'}, {2, 'c'}}));
    // Same literals as 30 with bit bound 16, for the bit_bound check.
    put(36, min_enum(0, 32, {}));
    // An empty enumeration: as writer it fits any reader, as reader it accepts no writer literal.
    put(37, min_enum(1, 32, {{0, 'a'}, {1, 'b'}, {2, 'c'}}));
    // Other forms.
    put(40, min_union(i32(), {{1, i32(), 'a'}}));
    put(41, min_union(i32(), {{1, i32(), 'a'}, {2, i16(), 'b'}}));
    put(42, min_sequence(5, i32()));
    put(43, min_sequence(6, i32()));
    // 44 aliases Int16 and 45 aliases 44, giving a two-step chain to a primitive.
    put(44, min_alias(i16()));
    put(45, min_alias(mh(44)));
    // 46 and 47 alias each other, so resolution from either side never reaches a non-alias.
    put(46, min_alias(mh(47)));  // 46 <-> 47 cycle
    put(47, min_alias(mh(46)));
    // No object is stored under hash_of(99), so resolution ends at a hash that cannot be compared.
    put(48, min_alias(mh(99)));  // alias to a hash nobody holds
    put(49, min_alias(mh(1)));   // alias to a structure
    // Structures nesting others.
    put(50, min_struct(kFinal, {{0, mh(1), 'a'}}));
    put(51, min_struct(kFinal, {{0, mh(3), 'a'}}));
    // Sequences of enumerations 30 and 31. Writer 52's literal 'c' is unknown to 53, while 53 to
    // 52 passes.
    put(52, min_struct(kFinal, {{0, seq_s(0, mh(30)), 'a'}}));
    put(53, min_struct(kFinal, {{0, seq_s(0, mh(31)), 'a'}}));
    put(54, min_struct(kFinal, {{0, mh(45), 'a'}}));  // member through two aliases to Int16
    // Fixture 55 holds an Int32 that Int16 widens to, and fixture 56 reaches the 46/47 alias cycle
    // through a member.
    put(55, min_struct(kFinal, {{0, i32(), 'a'}}));
    put(56, min_struct(kFinal, {{0, mh(46), 'a'}}));  // member alias cycle
    return reg;
}

}  // namespace

TEST(Assignability, StructuresEnumerationsAndAliases) {
    const TypeRegistry reg = object_registry();
    // Extensibility is compared before members. Aliases resolve on the identifier path before
    // objects are compared, and the writer side resolves first, so a pair of cycles reports the
    // writer. Enumeration literal names stay checked under kIgnoreNames. An alias to a structure
    // compared with a primitive gives only "kinds do not match".
    const std::vector<Case> cases = {
        // Final.
        {"final 3 vs 2", mh(1), mh(2), kDefault, "final struct member count mismatch"},
        {"final 2 vs 3", mh(2), mh(1), kDefault, "final struct member count mismatch"},
        {"final name differs", mh(1), mh(3), kDefault, "final struct member name-hash differs"},
        {"final name differs, names ignored", mh(1), mh(3), kIgnoreNames, kOk},
        {"final widened members", mh(4), mh(1), kDefault, "primitive coercion not widening-safe"},
        {"final widened members ok", mh(4), mh(5), kDefault, kOk},
        {"final narrowed member", mh(1), mh(4), kDefault, "primitive coercion not widening-safe"},
        {"final without coercion", mh(4), mh(5), kNoCoercion, "primitive kinds differ (no coercion allowed)"},
        {"base type not compared", mh(1), mh(6), kDefault, kOk},
        // Extensibility.
        {"final vs appendable", mh(1), mh(10), kDefault, "extensibility mismatch"},
        {"appendable vs mutable", mh(10), mh(20), kDefault, "extensibility mismatch"},
        {"mutable vs final", mh(20), mh(1), kDefault, "extensibility mismatch"},
        // Appendable.
        {"appendable 3 vs 2", mh(10), mh(11), kDefault, kOk},
        {"appendable 2 vs 3", mh(11), mh(10), kDefault, "appendable: writer has fewer members than reader"},
        {"appendable name differs", mh(10), mh(12), kDefault, "appendable: member name-hash differs"},
        {"appendable name differs, ignored", mh(10), mh(12), kIgnoreNames, kOk},
        {"appendable member narrowed", mh(10), mh(13), kDefault, "primitive coercion not widening-safe"},
        {"appendable member widened", mh(13), mh(11), kDefault, kOk},
        // Mutable.
        {"mutable subset reordered", mh(20), mh(21), kDefault, kOk},
        {"mutable reader member missing", mh(20), mh(22), kDefault, "mutable: reader member missing in writer"},
        {"mutable optional member missing", mh(20), mh(23), kDefault, kOk},
        {"mutable name differs", mh(20), mh(24), kDefault, "mutable: member name-hash differs despite id match"},
        {"mutable name differs, ignored", mh(20), mh(24), kIgnoreNames, kOk},
        {"mutable member narrowed", mh(20), mh(25), kDefault, "primitive coercion not widening-safe"},
        {"mutable duplicate writer id: first wins", mh(26), mh(21), kDefault,
         "mutable: reader member missing in writer"},
        {"mutable duplicate writer id: first member compared", mh(26), mh(25), kDefault,
         "primitive coercion not widening-safe"},
        // Enumerations.
        {"enum bit bound", mh(30), mh(35), kDefault, "enum bit_bound mismatch"},
        {"enum writer has more", mh(30), mh(31), kDefault, "enum writer literal unknown in reader"},
        {"enum reader has more", mh(30), mh(32), kDefault, kOk},
        {"enum renamed literal", mh(30), mh(33), kDefault, "enum writer literal unknown in reader"},
        {"enum renamed literal, reader matches by value", mh(30), mh(34), kDefault, kOk},
        {"enum renamed literal, writer matches by value", mh(37), mh(33), kDefault, kOk},
        {"enum writer empty", mh(36), mh(31), kDefault, kOk},
        {"enum reader empty", mh(31), mh(36), kDefault, "enum writer literal unknown in reader"},
        {"enum names not governed by ignore_member_names", mh(30), mh(33), kIgnoreNames,
         "enum writer literal unknown in reader"},
        // Other pairs of objects.
        {"structure vs union", mh(1), mh(40), kDefault, "type kinds do not match"},
        {"union vs union", mh(40), mh(41), kDefault, "type kinds do not match"},
        {"sequence objects", mh(42), mh(43), kDefault, "type kinds do not match"},
        {"enum vs structure", mh(30), mh(1), kDefault, "type kinds do not match"},
        {"known vs unknown hash", mh(1), mh(98), kDefault, "unknown type objects for hash comparison"},
        {"unknown vs known hash", mh(98), mh(1), kDefault, "unknown type objects for hash comparison"},
        // Aliases.
        {"writer alias to Int16", mh(44), i32(), kDefault, kOk},
        {"two aliases on the reader", i16(), mh(45), kDefault, kOk},
        {"alias to Int16 vs Int8 reader", mh(45), prim(PrimitiveKind::Int8), kDefault,
         "primitive coercion not widening-safe"},
        {"writer alias cycle", mh(46), i32(), kDefault, "writer alias resolution failed"},
        {"reader alias cycle", i32(), mh(47), kDefault, "reader alias resolution failed"},
        {"writer checked first", mh(46), mh(47), kDefault, "writer alias resolution failed"},
        {"alias to unknown hash vs known struct", mh(48), mh(1), kDefault, "unknown type objects for hash comparison"},
        {"alias to structure", mh(49), mh(2), kDefault, "final struct member count mismatch"},
        {"alias to structure, identical after resolution", mh(49), mh(1), kDefault, kOk},
        {"alias to structure vs primitive", mh(49), i32(), kDefault, "kinds do not match"},
        // Nesting.
        {"nested structure failure surfaces", mh(50), mh(51), kDefault, "final struct member name-hash differs"},
        {"nested enum in sequence", mh(52), mh(53), kDefault, "enum writer literal unknown in reader"},
        {"nested enum in sequence, reversed", mh(53), mh(52), kDefault, kOk},
        {"member through aliases widened", mh(54), mh(55), kDefault, kOk},
        {"member alias cycle", mh(56), mh(55), kDefault, "writer alias resolution failed"},
    };
    run(cases, reg);
}

// Alias resolution is limited by options.depth, not by a fixed constant.
TEST(Assignability, AliasChainLimitComesFromOptions) {
    TypeRegistry reg;
    // 64 aliases: 1 -> 2 -> ... -> 64 -> Int16.
    for (std::uint32_t i = 1; i <= 64; ++i) reg.minimal.emplace(hash_of(i), min_alias(i < 64 ? mh(i + 1) : i16()));
    EXPECT_EQ(verdict(is_assignable(mh(1), i32(), reg, kDefault)), "writer alias resolution failed");
    // A chain that is too long fails with a reason naming the side it is on.
    EXPECT_EQ(verdict(is_assignable(i32(), mh(1), reg, kDefault)), "reader alias resolution failed");
    // Starting at 2 leaves 63 aliases, which fits within depth 64.
    EXPECT_EQ(verdict(is_assignable(mh(2), i32(), reg, kDefault)), kOk);  // 63 aliases
    AssignabilityOptions deeper = kDefault;
    // One more level lets the full 64-alias chain resolve.
    deeper.depth = 65;
    EXPECT_EQ(verdict(is_assignable(mh(1), i32(), reg, deeper)), kOk);
}

// check_minimal_types compares objects directly, skipping identifier resolution. Each get_minimal
// result is dereferenced unchecked, which relies on these hashes being in object_registry.
TEST(Assignability, CheckMinimalTypesDirectly) {
    const TypeRegistry reg = object_registry();
    EXPECT_EQ(verdict(check_minimal_types(*reg.get_minimal(hash_of(10)), *reg.get_minimal(hash_of(11)), reg, kDefault)),
              kOk);
    EXPECT_EQ(verdict(check_minimal_types(*reg.get_minimal(hash_of(1)), *reg.get_minimal(hash_of(1)), reg, kDefault)),
              kOk);
    // Alias object 44 against itself fails with "type kinds do not match", so aliases are only
    // resolved on the identifier path.
    EXPECT_EQ(verdict(check_minimal_types(*reg.get_minimal(hash_of(44)), *reg.get_minimal(hash_of(44)), reg, kDefault)),
              "type kinds do not match");
    EXPECT_EQ(verdict(check_minimal_types(*reg.get_minimal(hash_of(30)), *reg.get_minimal(hash_of(35)), reg, kDefault)),
              "enum bit_bound mismatch");
}

// ---- Recursive types ------------------------------------------------------

TEST(Assignability, SelfReferencingStructuresTerminate) {
    // Each fixture refers to itself or to a partner, so expanding members never reaches a leaf.
    // Every case must still end with a verdict.
    TypeRegistry reg;
    auto put = [&](std::uint32_t n, MinimalTypeObject o) { reg.minimal.emplace(hash_of(n), std::move(o)); };
    // A linked list node: { value: Int32, next: sequence<Node, 1> }, under two hashes.
    put(1, min_struct(kAppendable, {{0, i32(), 'v'}, {1, seq_s(1, mh(1)), 'n'}}));
    put(2, min_struct(kAppendable, {{0, i32(), 'v'}, {1, seq_s(1, mh(2)), 'n'}}));
    // Same shape, but the reader's value is narrower: the cycle must not hide it.
    put(3, min_struct(kAppendable, {{0, i16(), 'v'}, {1, seq_s(1, mh(3)), 'n'}}));
    // Narrower value placed after the recursive member.
    put(4, min_struct(kFinal, {{0, seq_s(1, mh(4)), 'n'}, {1, i32(), 'v'}}));
    put(5, min_struct(kFinal, {{0, seq_s(1, mh(5)), 'n'}, {1, i16(), 'v'}}));
    put(6, min_struct(kFinal, {{0, seq_s(1, mh(6)), 'n'}, {1, i64(), 'v'}}));
    // Direct self member (no collection in between).
    put(7, min_struct(kMutable, {{0, mh(7), 'n'}, {1, i16(), 'v'}}));
    put(8, min_struct(kMutable, {{1, i32(), 'v'}, {0, mh(8), 'n'}}));
    // Mutual recursion A1 <-> B1 and A2 <-> B2; B2 differs in a member name.
    put(10, min_struct(kFinal, {{0, mh(11), 'b'}}));
    put(11, min_struct(kFinal, {{0, mh(10), 'a'}, {1, i32(), 'x'}}));
    put(20, min_struct(kFinal, {{0, mh(21), 'b'}}));
    put(21, min_struct(kFinal, {{0, mh(20), 'a'}, {1, i32(), 'x'}}));
    put(30, min_struct(kFinal, {{0, mh(31), 'b'}}));
    put(31, min_struct(kFinal, {{0, mh(30), 'a'}, {1, i32(), 'y'}}));
    // Recursion through a map key and an alias.
    put(40, min_struct(kFinal, {{0, map_s(0, mh(41), i32()), 'm'}}));
    put(41, min_alias(mh(40)));
    put(42, min_struct(kFinal, {{0, map_s(0, mh(43), i32()), 'm'}}));
    put(43, min_alias(mh(42)));

    // "mixed families" compares appendable node 1 with final 10, so the verdict comes from
    // extensibility.
    const std::vector<Case> cases = {
        {"list nodes under two hashes", mh(1), mh(2), kDefault, kOk},
        {"list nodes reversed", mh(2), mh(1), kDefault, kOk},
        {"narrower value found before recursion", mh(1), mh(3), kDefault, "primitive coercion not widening-safe"},
        {"wider value", mh(3), mh(1), kDefault, kOk},
        {"narrower value found after recursion", mh(4), mh(5), kDefault, "primitive coercion not widening-safe"},
        {"wider value after recursion", mh(5), mh(6), kDefault, kOk},
        {"direct self members", mh(7), mh(8), kDefault, kOk},
        {"direct self members reversed", mh(8), mh(7), kDefault, "primitive coercion not widening-safe"},
        {"mutual recursion", mh(10), mh(20), kDefault, kOk},
        {"mutual recursion with a renamed member", mh(10), mh(30), kDefault, "final struct member name-hash differs"},
        {"mutual recursion with a renamed member, names ignored", mh(10), mh(30), kIgnoreNames, kOk},
        {"recursion through map key and alias", mh(40), mh(42), kDefault, kOk},
        {"mixed families", mh(1), mh(10), kDefault, "extensibility mismatch"},
    };
    run(cases, reg);
}

// Chains longer than MAX_ASSIGNABILITY_NESTING must end with REASON_NESTING_TOO_DEEP rather than
// exhausting the stack.
TEST(Assignability, DeepChainsFailInsteadOfOverflowing) {
    TypeRegistry reg;
    // Two families of 5000 distinct structures, each holding the next.
    const std::uint32_t n = 5000;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Structure 10000 + i holds 10000 + i + 1, and the last holds an Int32. The 20000 family
        // mirrors this.
        reg.minimal.emplace(hash_of(10000 + i), min_struct(kFinal, {{0, i + 1 < n ? mh(10001 + i) : i32(), 'a'}}));
        reg.minimal.emplace(hash_of(20000 + i), min_struct(kFinal, {{0, i + 1 < n ? mh(20001 + i) : i32(), 'a'}}));
    }
    EXPECT_EQ(verdict(is_assignable(mh(10000), mh(20000), reg, kDefault)), std::string(REASON_NESTING_TOO_DEEP));
    // Shallow enough chains still compare to the end.
    EXPECT_EQ(verdict(is_assignable(mh(10000 + n - 100), mh(20000 + n - 100), reg, kDefault)), kOk);
    // The bound counts nested identifier comparisons: a chain of k structures
    // takes k + 1 (the last member's Int32 included).
    struct Case {
        // Shadows the file-level Case within this test only.
        std::uint32_t structures;
        std::string expected;
    };
    // Starting at n - k gives k structures plus the final Int32, so k + 1 nested comparisons. k =
    // MAX - 1 makes exactly MAX and passes, while k = MAX makes MAX + 1 and fails.
    const Case cases[] = {
        {MAX_ASSIGNABILITY_NESTING - 2, kOk},
        {MAX_ASSIGNABILITY_NESTING - 1, kOk},
        {MAX_ASSIGNABILITY_NESTING, std::string(REASON_NESTING_TOO_DEEP)},
        {MAX_ASSIGNABILITY_NESTING + 1, std::string(REASON_NESTING_TOO_DEEP)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(is_assignable(mh(10000 + n - c.structures), mh(20000 + n - c.structures), reg, kDefault)),
                  c.expected)
            << c.structures;
    }
    // Nested plain identifiers count as well.
    TI deep_w = i16();
    TI deep_r = i32();
    // MAX wrappers around the primitives make MAX + 1 nested identifier comparisons, one past the
    // limit, with no registry objects involved.
    for (std::uint32_t i = 0; i < MAX_ASSIGNABILITY_NESTING; ++i) {
        deep_w = seq_l(0, std::move(deep_w));
        deep_r = seq_l(0, std::move(deep_r));
    }
    EXPECT_EQ(verdict(is_assignable(deep_w, deep_r, reg, kDefault)), std::string(REASON_NESTING_TOO_DEEP));
    // Peeling one wrapper off each side leaves exactly MAX comparisons, which is accepted.
    EXPECT_EQ(verdict(is_assignable(*deep_w.get_if<TI::PlainSequenceLarge>()->element,
                                    *deep_r.get_if<TI::PlainSequenceLarge>()->element, reg, kDefault)),
              kOk);
}

// The reverse direction fails because the bottom level narrows Int32 to Int16. The 5-second bound
// on both calls catches comparisons that repeat already-compared pairs.
TEST(Assignability, SharedSubtypesAreNotComparedOverAndOver) {
    // Level i holds two members of level i + 1: without remembering compared
    // pairs the comparison would take 2^60 steps.
    TypeRegistry reg;
    const std::uint32_t levels = 60;
    for (std::uint32_t i = 0; i < levels; ++i) {
        // Only the bottom level holds primitives: Int16 in the 100 family and Int32 in the 200
        // family.
        const TI w = i + 1 < levels ? mh(100 + i + 1) : i16();
        const TI r = i + 1 < levels ? mh(200 + i + 1) : i32();
        reg.minimal.emplace(hash_of(100 + i), min_struct(kFinal, {{0, w, 'a'}, {1, w, 'b'}}));
        reg.minimal.emplace(hash_of(200 + i), min_struct(kFinal, {{0, r, 'a'}, {1, r, 'b'}}));
    }
    const auto start = std::chrono::steady_clock::now();
    // Both members of each level name the same next-level type, so each distinct pair of hashes
    // needs comparing only once.
    EXPECT_EQ(verdict(is_assignable(mh(100), mh(200), reg, kDefault)), kOk);
    EXPECT_EQ(verdict(is_assignable(mh(200), mh(100), reg, kDefault)), "primitive coercion not widening-safe");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// A key member of string type: the reader must hold every key the writer can
// send (0 is unbounded), whether string bounds are ignored or not; members
// that are not keys keep the policy's rule.
TEST(Assignability, KeyStringMembersKeepTheirBounds) {
    TypeRegistry reg;
    // Builds a structure of the given extensibility whose member 0 has key_type and the given
    // member flags, and whose member 1 is an Int32. It registers the structure and returns its
    // identifier. Passing 0 as the last argument drops the key flag.
    const auto keyed = [&](std::uint32_t n, TI key_type, std::uint16_t flags = kFinal,
                           std::uint16_t key = MEMBER_FLAG_KEY) {
        reg.minimal.emplace(hash_of(n), min_struct(flags, {{0, std::move(key_type), 1, key}, {1, i32(), 2}}));
        return mh(n);
    };
    // Bound 0 counts as unbounded, so it is larger than any bound a key reader could set.
    const TI unbounded = keyed(100, str8s(0));
    const TI bounded128 = keyed(101, str8s(128));
    const TI bounded64 = keyed(102, str8l(64));
    const TI unbounded_not_key = keyed(103, str8s(0), kFinal, 0);
    const TI bounded128_not_key = keyed(104, str8s(128), kFinal, 0);
    const TI mutable_unbounded = keyed(105, str8s(0), kMutable);
    const TI mutable_bounded = keyed(106, str8s(128), kMutable);
    const TI wide_unbounded = keyed(107, str16s(0));
    const TI wide_bounded = keyed(108, str16l(10));
    // Key string bounds are checked even under kDefault, where other string bounds are ignored.
    // For example, unbounded to 128 fails while 64 to 128 passes. Mutable structures and string16
    // keys follow the same rule, while non-key members with the same bounds pass.
    const std::vector<Case> cases = {
        {"bounded key to unbounded key", bounded128, unbounded, kDefault, kOk},
        {"smaller bound to larger", bounded64, bounded128, kDefault, kOk},
        {"unbounded key to bounded key", unbounded, bounded128, kDefault, "key string bound exceeds reader bound"},
        {"unbounded key to bounded key, bounds not ignored", unbounded, bounded128, kStrictBounds,
         "key string bound exceeds reader bound"},
        {"larger bound to smaller", bounded128, bounded64, kDefault, "key string bound exceeds reader bound"},
        {"not a key: bounds ignored", unbounded_not_key, bounded128_not_key, kDefault, kOk},
        {"mutable unbounded key to bounded key", mutable_unbounded, mutable_bounded, kDefault,
         "key string bound exceeds reader bound"},
        {"wide strings too", wide_unbounded, wide_bounded, kDefault, "key string bound exceeds reader bound"},
    };
    run(cases, reg);
}
