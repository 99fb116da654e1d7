/*
 * Tests TypeIdentifier: the form index and discriminator octet of each form, the primitive codes,
 * exact encoded bytes under different byte orders, alignment caps and start offsets, decode errors
 * with the reader position they leave, the depth limit of decode_with_depth, the encode-side check
 * on strongly connected component fields, and the value behaviour of equality, ordering, copying
 * and moving. every_form supplies one identifier per form. Most checks encode through encode_at
 * and decode from depth 0.
 */
#include "types/type_identifier.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "types/codec_test_util.hpp"

namespace kaldrin::types {
namespace {

using namespace kaldrin::types::test;
using TI = TypeIdentifier;

TI i32() { return TI::primitive(PrimitiveKind::Int32); }

// One identifier of every form (used by the round-trip sweep).
std::vector<TI> every_form() {
    // Order matters: the entry at index i must report form() equal to i, as FormsAndDiscriminators
    // checks.
    return {
        TI{},
        TI::primitive(PrimitiveKind::Char16),
        TI{TI::String8Small{9}},
        TI{TI::String8Large{300}},
        TI{TI::String16Small{7}},
        TI{TI::String16Large{70000}},
        TI{TI::PlainSequenceSmall{{0xF1, 0x0102}, 10, i32()}},
        TI{TI::PlainSequenceLarge{{0xF2, 0x0003}, 100000, TI{TI::String8Small{4}}}},
        TI{TI::PlainArraySmall{{0xF1, 0}, {2, 3, 5}, TI::primitive(PrimitiveKind::Byte)}},
        TI{TI::PlainArrayLarge{{0xF1, 7}, {70000, 3}, TI::primitive(PrimitiveKind::Float64)}},
        TI{TI::PlainMapSmall{{0xF1, 1}, 8, TI::primitive(PrimitiveKind::Int8), 0x0203, TI{TI::String8Large{77}}}},
        TI{TI::PlainMapLarge{
            {0xF2, 1}, 1000, TI::minimal_hash(hash_of(0x40)), 0x0001, TI::primitive(PrimitiveKind::UInt16)}},
        TI{TI::StronglyConnectedComponent{hash_of(0x10), 3, 2}},
        TI::minimal_hash(hash_of(0x20)),
        TI::complete_hash(hash_of(0x30)),
        TI{TI::Unknown{0x0E}},
    };
}

TEST(TypeIdentifierTest, FormsAndDiscriminators) {
    auto all = every_form();
    ASSERT_EQ(all.size(), 16u);
    const std::uint8_t expected[] = {0x00, 0x11, 0x70, 0x71, 0x72, 0x73, 0x80, 0x81,
                                     0x90, 0x91, 0xA0, 0xA1, 0xB0, 0xF1, 0xF2, 0x0E};
    // expected runs parallel to every_form, so each form's index and discriminator are checked
    // together.
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(all[i].form()), i) << to_string(all[i]);
        EXPECT_EQ(all[i].discriminator(), expected[i]) << to_string(all[i]);
    }
    EXPECT_TRUE(TI{}.is_none());
    EXPECT_FALSE(i32().is_none());
    // Only the two hash forms expose an equivalence hash; the strongly connected component holds a
    // hash yet returns null.
    ASSERT_NE(TI::minimal_hash(hash_of(1)).equivalence_hash(), nullptr);
    EXPECT_EQ(*TI::complete_hash(hash_of(1)).equivalence_hash(), hash_of(1));
    EXPECT_EQ((TI{TI::StronglyConnectedComponent{hash_of(1), 1, 0}}.equivalence_hash()), nullptr);
}

TEST(TypeIdentifierTest, PrimitiveCodes) {
    // Sweeps codes 0x00 to 0x1F: exactly 0x01–0x0D, 0x10 and 0x11 are accepted, and each accepted
    // code maps to the kind whose numeric value equals it.
    for (unsigned code = 0; code < 0x20; ++code) {
        PrimitiveKind k{};
        bool expect = (code >= 0x01 && code <= 0x0D) || code == 0x10 || code == 0x11;
        EXPECT_EQ(primitive_kind_from_code(static_cast<std::uint8_t>(code), k), expect) << code;
        if (expect) {
            EXPECT_EQ(static_cast<unsigned>(k), code);
        }
    }
    EXPECT_EQ(static_cast<unsigned>(PrimitiveKind::Int8), 0x0Cu);
    EXPECT_EQ(static_cast<unsigned>(PrimitiveKind::UInt8), 0x0Du);
    EXPECT_EQ(static_cast<unsigned>(PrimitiveKind::Char8), 0x10u);
}

struct WireCase {
    const char* name;
    TI value;
    Layout layout;
    Bytes bytes;
};

std::vector<WireCase> wire_cases() {
    // The Layout fields are byte order, alignment cap and start offset; padding depends on that
    // offset, so offset 3 lets a u32 follow a one-octet discriminator directly.
    const Layout le{true, 8, 0};
    const Layout be{false, 8, 0};
    // At offset 0 with cap 8, String8Large{300} is octet 71, three padding bytes to reach offset
    // 4, then 300 as a u32 (2C 01 00 00 little-endian). The map key flags are aligned to 2: after
    // a one-byte element they follow directly, and after a two-byte string8 element one pad byte
    // comes first.
    return {
        {"no type", TI{}, le, hex("00")},
        {"primitive int32", i32(), le, hex("04")},
        {"string8 small", TI{TI::String8Small{5}}, le, hex("70 05")},
        {"string8 large 300", TI{TI::String8Large{300}}, le, hex("71 00 00 00 2C 01 00 00")},
        {"string8 large 300 BE", TI{TI::String8Large{300}}, be, hex("71 00 00 00 00 00 01 2C")},
        {"string16 small", TI{TI::String16Small{200}}, le, hex("72 C8")},
        {"string16 large", TI{TI::String16Large{7}}, le, hex("73 00 00 00 07 00 00 00")},
        {"sequence small", TI{TI::PlainSequenceSmall{{0xF1, 0}, 10, i32()}}, le, hex("80 F1 00 00 0A 04")},
        {"sequence large", TI{TI::PlainSequenceLarge{{0xF1, 0x0102}, 10, i32()}}, le,
         hex("81 F1 02 01 0A 00 00 00 04")},
        {"array small [2,3] of byte",
         TI{TI::PlainArraySmall{{0xF1, 0x0001}, {2, 3}, TI::primitive(PrimitiveKind::Byte)}}, le,
         hex("90 F1 01 00 02 00 00 00 02 03 02")},
        {"array large [2,3] of int32", TI{TI::PlainArrayLarge{{0xF1, 0}, {2, 3}, i32()}}, le,
         hex("91 F1 00 00 02 00 00 00 02 00 00 00 03 00 00 00 04")},
        {"map small", TI{TI::PlainMapSmall{{0xF1, 0}, 5, i32(), 0x0002, TI{TI::String8Small{10}}}}, le,
         hex("A0 F1 00 00 05 04 02 00 70 0A")},
        {"map small, key flags padded", TI{TI::PlainMapSmall{{0xF1, 0}, 5, TI{TI::String8Small{3}}, 0x0002, i32()}}, le,
         hex("A0 F1 00 00 05 70 03 00 02 00 04")},
        {"map large", TI{TI::PlainMapLarge{{0xF1, 0}, 5, i32(), 0x0102, i32()}}, le,
         hex("A1 F1 00 00 05 00 00 00 04 00 02 01 04")},
        {"map large BE", TI{TI::PlainMapLarge{{0xF1, 0}, 5, i32(), 0x0102, i32()}}, be,
         hex("A1 F1 00 00 00 00 00 05 04 00 01 02 04")},
        {"scc", TI{TI::StronglyConnectedComponent{hash_of(0x10), 3, 2}}, le,
         cat({hex("B0"), hash_bytes(0x10), hex("00 03 00 00 00 02 00 00 00")})},
        {"minimal hash", TI::minimal_hash(hash_of(0xA0)), le, cat({hex("F1"), hash_bytes(0xA0)})},
        {"complete hash", TI::complete_hash(hash_of(0xA0)), le, cat({hex("F2"), hash_bytes(0xA0)})},
        {"unknown 0x0E", TI{TI::Unknown{0x0E}}, le, hex("0E")},
        {"unknown 0xFF", TI{TI::Unknown{0xFF}}, le, hex("FF")},
        // Starting at offset 3: the u32 bound needs no padding after the octet.
        {"string8 large at offset 3", TI{TI::String8Large{1}}, Layout{true, 8, 3}, hex("71 01 00 00 00")},
        // Starting at offset 2: the flags word follows equiv_kind without padding.
        {"sequence small at offset 2", TI{TI::PlainSequenceSmall{{0xF1, 0x0304}, 1, i32()}}, Layout{true, 8, 2},
         hex("80 F1 04 03 01 04")},
        // Starting at offset 1: one padding byte before the flags word.
        {"sequence small at offset 1", TI{TI::PlainSequenceSmall{{0xF1, 0x0304}, 1, i32()}}, Layout{true, 8, 1},
         hex("80 F1 00 04 03 01 04")},
        // max_align 1 disables all padding.
        {"sequence large, no alignment", TI{TI::PlainSequenceLarge{{0xF1, 0}, 2, i32()}}, Layout{true, 1, 0},
         hex("81 F1 00 00 02 00 00 00 04")},
        {"string8 large, no alignment", TI{TI::String8Large{2}}, Layout{true, 1, 0}, hex("71 02 00 00 00")},
    };
}

// Each case must encode to exactly its bytes and decode back to an equal value. The decode must
// also consume every byte, so neither direction leaves trailing padding or unread input.
TEST(TypeIdentifierTest, EncodesAndDecodesExactBytes) {
    for (const auto& c : wire_cases()) {
        SCOPED_TRACE(c.name);
        Bytes got = encode_at(c.layout, [&](cdr::BufferWriter& w) { return c.value.encode_into(w); });
        EXPECT_EQ(to_hex(got), to_hex(c.bytes));

        Input in(c.layout, c.bytes);
        auto dec = TI::decode_with_depth(in.reader, 0);
        ASSERT_TRUE(dec.has_value()) << describe(dec.error());
        EXPECT_EQ(*dec, c.value) << to_string(*dec);
        EXPECT_EQ(in.reader.pos(), in.data.size());
    }
}

// An unknown discriminator makes the decoder read only its octet 0E, so the next byte 04 decodes
// as a separate int32 identifier.
TEST(TypeIdentifierTest, UnknownConsumesOnlyItsOctet) {
    Bytes data = hex("0E 04");
    cdr::BufferReader r(data);
    auto first = TI::decode_with_depth(r, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, TI{TI::Unknown{0x0E}});
    EXPECT_EQ(r.pos(), 1u);
    auto second = TI::decode_with_depth(r, 0);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, i32());
}

struct ErrorCase {
    const char* name;
    Bytes bytes;
    cdr::CdrDecodeError error;
    std::uint64_t pos_after;
};

// On failure the reader must stay where the failing read began. For 71 00 00 the three padding
// bytes are short, so the position stays at 1 rather than moving to the end of the input.
TEST(TypeIdentifierTest, DecodeFaults) {
    // Decoding fails at offset 16, where the bytes run out after the two dimensions present, so
    // the claimed count never leads to a read past the input.
    Bytes big_dims = hex("91 F1 00 00 40 42 0F 00 01 00 00 00 02 00 00 00");  // claims 1000000 dimensions
    // In the short small-array case, eof(5, 8) shows that all five one-octet dimensions are
    // requested together at offset 8.
    std::vector<ErrorCase> cases = {
        {"empty input", {}, eof(1, 0), 0},
        {"string8 small without bound", hex("70"), eof(1, 1), 1},
        {"padding runs out", hex("71 00 00"), eof(3, 1), 1},
        {"u32 bound truncated", hex("71 00 00 00 2C 01"), eof(4, 4), 4},
        {"hash truncated", cat({hex("F1"), Bytes(13, 0xAB)}), eof(14, 1), 1},
        {"complete hash missing", hex("F2"), eof(14, 1), 1},
        {"sequence without flags", hex("80 F1"), eof(2, 2), 2},
        {"sequence without element", hex("80 F1 00 00 0A"), eof(1, 5), 5},
        {"array small dims short", hex("90 00 00 00 05 00 00 00 01 02"), eof(5, 8), 8},
        {"array large forged count", big_dims, eof(4, 16), 16},
        {"map without key flags", hex("A0 F1 00 00 05 04"), eof(2, 6), 6},
        {"map without key", hex("A0 F1 00 00 05 04 02 00"), eof(1, 8), 8},
        {"scc without index", cat({hex("B0"), Bytes(14, 1), hex("00 03 00 00 00 02 00")}), eof(4, 20), 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cdr::BufferReader r(c.bytes);
        auto dec = TI::decode_with_depth(r, 0);
        ASSERT_FALSE(dec.has_value()) << to_string(*dec);
        EXPECT_EQ(dec.error(), c.error) << describe(dec.error());
        EXPECT_EQ(r.pos(), c.pos_after);
    }
}

// Wraps inner in levels small sequences of bound 1, so the innermost identifier sits at depth
// levels when decoding starts at 0.
TI nest_sequences(int levels, TI inner) {
    TI t = std::move(inner);
    for (int i = 0; i < levels; ++i) t = TI{TI::PlainSequenceSmall{{0xF1, 0}, 1, std::move(t)}};
    return t;
}

// Each nested identifier adds one to the depth. With 16 levels the primitive is at depth 16 and is
// rejected with out_of_range before its byte is read, which leaves the reader on that last byte.
TEST(TypeIdentifierTest, DepthLimitIsSixteenIdentifiers) {
    // Fifteen sequences put the primitive at depth 15: accepted.
    TI ok = nest_sequences(15, i32());
    Bytes ok_bytes = encode_at({}, [&](cdr::BufferWriter& w) { return ok.encode_into(w); });
    {
        cdr::BufferReader r(ok_bytes);
        auto dec = TI::decode_with_depth(r, 0);
        ASSERT_TRUE(dec.has_value()) << describe(dec.error());
        EXPECT_EQ(*dec, ok);
    }
    // One more level: the primitive stands at depth 16 and is never read.
    TI deep = nest_sequences(16, i32());
    Bytes deep_bytes = encode_at({}, [&](cdr::BufferWriter& w) { return deep.encode_into(w); });
    cdr::BufferReader r(deep_bytes);
    auto dec = TI::decode_with_depth(r, 0);
    ASSERT_FALSE(dec.has_value());
    const std::uint64_t primitive_at = deep_bytes.size() - 1;
    EXPECT_EQ(dec.error(), out_of_range(16, primitive_at)) << describe(dec.error());
    EXPECT_EQ(r.pos(), primitive_at);

    // A caller-supplied starting depth counts too.
    Bytes prim = hex("04");
    cdr::BufferReader r2(prim);
    // The depth check comes before any read: a start depth of 16 fails at offset 0 with nothing
    // consumed, while 15 decodes the lone primitive.
    auto at16 = TI::decode_with_depth(r2, 16);
    ASSERT_FALSE(at16.has_value());
    EXPECT_EQ(at16.error(), out_of_range(16, 0));
    EXPECT_EQ(r2.pos(), 0u);
    cdr::BufferReader r3(prim);
    EXPECT_TRUE(TI::decode_with_depth(r3, 15).has_value());
}

// A map key sits one level below the map, like its element. The element (depth 15) comes first on
// the wire and decodes, so the failure lands on the key's primitive, the final byte.
TEST(TypeIdentifierTest, DepthLimitAppliesToMapKeys) {
    // A map at depth 14 whose key is a sequence (depth 15) of a primitive (depth 16).
    TI map = TI{TI::PlainMapSmall{{0, 0}, 1, i32(), 0, nest_sequences(1, i32())}};
    TI deep = nest_sequences(14, map);
    Bytes bytes = encode_at({}, [&](cdr::BufferWriter& w) { return deep.encode_into(w); });
    cdr::BufferReader r(bytes);
    auto dec = TI::decode_with_depth(r, 0);
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error(), out_of_range(16, bytes.size() - 1)) << describe(dec.error());

    // The same map one level higher decodes.
    TI ok = nest_sequences(13, map);
    Bytes ok_bytes = encode_at({}, [&](cdr::BufferWriter& w) { return ok.encode_into(w); });
    cdr::BufferReader r2(ok_bytes);
    auto dec2 = TI::decode_with_depth(r2, 0);
    ASSERT_TRUE(dec2.has_value()) << describe(dec2.error());
    EXPECT_EQ(*dec2, ok);
}

// From the cases, the encoder accepts only length at least 1 with 0 ≤ index < length: 3/2 passes,
// 3/3 and 0/0 fail, and 0x7FFFFFFF/0x7FFFFFFE passes.
TEST(TypeIdentifierTest, SccEncodeChecks) {
    struct Case {
        std::int32_t length;
        std::int32_t index;
        bool ok;
    };
    const Case cases[] = {
        {3, 2, true},   {1, 0, true},    {3, 0, true},
        {0, 0, false},  {-1, 0, false},  {3, 3, false},
        {3, -1, false}, {-5, -6, false}, {0x7FFFFFFF, 0x7FFFFFFE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.index));
        TI scc{TI::StronglyConnectedComponent{hash_of(1), c.length, c.index}};
        cdr::BufferWriter w;
        auto res = scc.encode_into(w);
        EXPECT_EQ(res.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_STREQ(res.error().message, "SCC scc_length/scc_index invalid");
        }
        // Whatever the values, the decoder accepts them.
        Bytes raw = cat({hex("B0"), hash_bytes(1), hex("00")});
        cdr::BufferWriter tail(true, 8, raw.size());
        tail.write_i32(c.length);
        tail.write_i32(c.index);
        raw.insert(raw.end(), tail.bytes().begin(), tail.bytes().end());
        cdr::BufferReader r(raw);
        auto dec = TI::decode_with_depth(r, 0);
        // The decoder applies no range check, so every pair reads back equal, even negative ones
        // or an index at or past the length.
        ASSERT_TRUE(dec.has_value());
        EXPECT_EQ(*dec, scc);
    }
}

// The depth limit applies only to decoding: 40 levels still encode.
TEST(TypeIdentifierTest, DeepIdentifierStillEncodes) {
    TI deep = nest_sequences(40, i32());
    cdr::BufferWriter w;
    EXPECT_TRUE(deep.encode_into(w).has_value());
}

// 16 forms × 2 byte orders × 3 alignment caps × 8 start offsets gives 768 runs. Each run must
// decode fully, equal the original and re-encode to the same bytes.
TEST(TypeIdentifierTest, RoundTripEveryFormEveryLayout) {
    for (const TI& t : every_form()) {
        for (bool le : {true, false}) {
            for (std::uint64_t align : {1u, 4u, 8u}) {
                for (std::uint64_t offset = 0; offset < 8; ++offset) {
                    Layout l{le, align, offset};
                    SCOPED_TRACE(to_string(t) + " le=" + std::to_string(le) + " align=" + std::to_string(align) +
                                 " offset=" + std::to_string(offset));
                    Bytes bytes = encode_at(l, [&](cdr::BufferWriter& w) { return t.encode_into(w); });
                    Input in(l, bytes);
                    auto dec = TI::decode_with_depth(in.reader, 0);
                    ASSERT_TRUE(dec.has_value()) << describe(dec.error());
                    EXPECT_EQ(*dec, t);
                    EXPECT_EQ(in.reader.pos(), in.data.size());
                    Bytes again = encode_at(l, [&](cdr::BufferWriter& w) { return dec->encode_into(w); });
                    EXPECT_EQ(again, bytes);
                }
            }
        }
    }
}

// Equality compares the form and every field, including equiv_kind, element flags, bound,
// dimension order and key flags.
TEST(TypeIdentifierTest, EqualityIsStructural) {
    TI base{TI::PlainSequenceSmall{{0xF1, 0}, 10, i32()}};
    EXPECT_EQ(base, (TI{TI::PlainSequenceSmall{{0xF1, 0}, 10, i32()}}));
    EXPECT_NE(base, (TI{TI::PlainSequenceSmall{{0xF1, 1}, 10, i32()}}));  // element_flags
    EXPECT_NE(base, (TI{TI::PlainSequenceSmall{{0xF2, 0}, 10, i32()}}));  // equiv_kind
    EXPECT_NE(base, (TI{TI::PlainSequenceSmall{{0xF1, 0}, 11, i32()}}));  // bound
    EXPECT_NE(base, (TI{TI::PlainSequenceSmall{{0xF1, 0}, 10, TI::primitive(PrimitiveKind::Int64)}}));
    EXPECT_NE(base, (TI{TI::PlainSequenceLarge{{0xF1, 0}, 10, i32()}}));  // other form, same values
    EXPECT_NE((TI{TI::PlainArraySmall{{}, {2, 3}, i32()}}), (TI{TI::PlainArraySmall{{}, {3, 2}, i32()}}));
    EXPECT_NE((TI{TI::PlainMapSmall{{}, 1, i32(), 0, i32()}}), (TI{TI::PlainMapSmall{{}, 1, i32(), 1, i32()}}));
    EXPECT_NE(TI::minimal_hash(hash_of(1)), TI::complete_hash(hash_of(1)));
    EXPECT_NE(TI{TI::Unknown{0x0E}}, TI{TI::Unknown{0x0F}});
}

TEST(TypeIdentifierTest, CopiesAreDeep) {
    TI original{TI::PlainMapLarge{{1, 2}, 3, nest_sequences(3, i32()), 4, TI{TI::String8Small{5}}}};
    TI copy = original;
    EXPECT_EQ(copy, original);
    // The steps below go down through the small sequences to the copy's innermost identifier and
    // replace it. The original must stay unchanged, which shows nested elements are not shared.
    auto* m = copy.get_if<TI::PlainMapLarge>();
    ASSERT_NE(m, nullptr);
    // Change the innermost element of the copy.
    TI* t = &m->element.get();
    while (auto* s = t->get_if<TI::PlainSequenceSmall>()) t = &s->element.get();
    *t = TI::primitive(PrimitiveKind::Int64);
    EXPECT_NE(copy, original);
    EXPECT_EQ(original, (TI{TI::PlainMapLarge{{1, 2}, 3, nest_sequences(3, i32()), 4, TI{TI::String8Small{5}}}}));
    TI assigned;
    assigned = original;
    EXPECT_EQ(assigned, original);
}

// A default nested element reads as no type, and so does one left behind when its identifier is
// moved from. The moved-from sequence therefore encodes with the no-type octet 00 after bound 3.
TEST(TypeIdentifierTest, DefaultAndMovedFromNestedElementsReadAsNoType) {
    TI::PlainSequenceSmall fresh;
    EXPECT_TRUE(fresh.element->is_none());
    TI seq{TI::PlainSequenceSmall{{0xF1, 0}, 3, i32()}};
    TI moved = std::move(seq);
    EXPECT_EQ(moved, (TI{TI::PlainSequenceSmall{{0xF1, 0}, 3, i32()}}));
    // The source keeps its form with an empty element: still comparable,
    // copyable and encodable.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    auto* s = seq.get_if<TI::PlainSequenceSmall>();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->element->is_none());
    TI copy = seq;
    EXPECT_EQ(copy, seq);
    Bytes bytes = encode_at({}, [&](cdr::BufferWriter& w) { return seq.encode_into(w); });
    EXPECT_EQ(to_hex(bytes), "80 F1 00 00 03 00");
}

// Hash bytes compare as unsigned, so 0x80 sorts after 0x01, and a change in byte 13 alone still
// orders two hashes.
TEST(TypeIdentifierTest, HashesOrderBytewiseUnsigned) {
    EquivalenceHash low{}, high{};
    low[0] = 0x01;
    high[0] = 0x80;  // would sort first if bytes were compared as signed
    EXPECT_LT(low, high);
    EquivalenceHash a = hash_of(5), b = hash_of(5);
    b[13] = static_cast<std::uint8_t>(b[13] + 1);
    EXPECT_LT(a, b);
    EXPECT_LT(TI::minimal_hash(low), TI::minimal_hash(high));
    // Identifiers have a total order consistent with equality.
    auto all = every_form();
    // All 256 ordered pairs of the 16 forms check that <=> yields 0 exactly when == holds.
    for (const auto& x : all) {
        for (const auto& y : all) EXPECT_EQ((x <=> y) == 0, x == y);
    }
}

TEST(TypeIdentifierTest, CollectionHeaderDecoder) {
    Bytes bytes = hex("00 F1 02 01");
    cdr::BufferReader r(bytes);
    (void)r.read_u8();
    // decode_collection_header reads equiv_kind and then a u16 of flags aligned to 2. Starting at
    // offset 1 no padding is needed: F1 is at 1 and flags 0x0102 are at 2–3. Starting at 0, the
    // byte at 1 is padding, and the missing flags fail at offset 2.
    auto h = decode_collection_header(r);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->equiv_kind, 0xF1);
    EXPECT_EQ(h->element_flags, 0x0102);
    EXPECT_EQ(r.pos(), 4u);
    Bytes shortb = hex("F1 00");
    cdr::BufferReader r2(shortb);
    auto bad = decode_collection_header(r2);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), eof(2, 2));  // the padding byte is there, the flags are not
}

}  // namespace
}  // namespace kaldrin::types
