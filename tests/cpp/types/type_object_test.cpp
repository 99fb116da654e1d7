/*
 * Checks the type-object codec: the kind table, exact byte layouts of minimal and complete
 * objects, and the one-octet envelope that wraps them. It also checks decode faults together with
 * the error and the reader position they leave, and round trips over byte orders, alignments and
 * start offsets. Further tests cover deep copies and equality, plus the shared sub-elements: union
 * members, applied annotations, verbatim annotations, builtin member annotations and counted
 * sequences. enc encodes any value at a chosen layout; expect_fault decodes raw bytes from offset
 * 0 and checks how decoding failed.
 */
#include "types/type_object.hpp"

#include <gtest/gtest.h>

#include "types/codec_test_util.hpp"
#include "types/type_object_samples.hpp"

namespace kaldrin::types {
namespace {

using namespace kaldrin::types::test;
using TI = TypeIdentifier;

// Layout fields, as the round-trip test names them, are: little-endian flag, maximum alignment,
// start offset.
const Layout kBehindEnvelope{true, 8, 1};  // where an object stands behind its envelope octet
// Offset 0, little-endian, alignment 8: the layout that expect_fault and the truncation test read
// back with a bare BufferReader.
const Layout kAtStart{true, 8, 0};

template <class T>
Bytes enc(const T& v, const Layout& l) {
    // Returns only the object's own bytes, not the offset in front of them: the alias encoded at
    // offset 5 comes back as F1 30 00 02 01 00 00 04, with its pad octet standing at offset 7.
    return encode_at(l, [&](cdr::BufferWriter& w) { return v.encode_into(w); });
}

Bytes four(const NameHash& h) { return Bytes(h.begin(), h.end()); }

template <class Obj>
void expect_fault(const Bytes& bytes, const cdr::CdrDecodeError& error, std::uint64_t pos_after) {
    // The reader starts at offset 0, so pos_after and the offsets inside the expected error count
    // from the first byte of bytes; the position pins how far decoding got before it failed.
    cdr::BufferReader r(bytes);
    auto dec = Obj::decode_from(r);
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error(), error) << describe(dec.error());
    EXPECT_EQ(r.pos(), pos_after);
}

// ---------------------------------------------------------------------------
// Kind table

TEST(TypeObjectKindTest, TableIsExactlyTheTenKinds) {
    // Scans all 256 octets: each accepted octet must map to the enum value equal to it, and
    // exactly ten may be accepted.
    int known = 0;
    for (unsigned o = 0; o < 256; ++o) {
        TypeObjectKind k{};
        if (type_object_kind_from_octet(static_cast<std::uint8_t>(o), k)) {
            ++known;
            EXPECT_EQ(static_cast<unsigned>(k), o);
        }
    }
    EXPECT_EQ(known, 10);
    auto minimal = minimal_samples();
    auto complete = complete_samples();
    // Kind octets in sample order, from alias 0x30 to bitmask 0x41; kind() and the first byte
    // encoded at offset 0 must both match.
    const std::uint8_t order[] = {0x30, 0x50, 0x51, 0x52, 0x53, 0x60, 0x61, 0x62, 0x40, 0x41};
    ASSERT_EQ(minimal.size(), 10u);
    ASSERT_EQ(complete.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(static_cast<std::uint8_t>(minimal[i].kind()), order[i]);
        EXPECT_EQ(static_cast<std::uint8_t>(complete[i].kind()), order[i]);
        EXPECT_EQ(enc(minimal[i], kAtStart)[0], order[i]);
        EXPECT_EQ(enc(complete[i], kAtStart)[0], order[i]);
    }
}

// ---------------------------------------------------------------------------
// Exact minimal layouts

struct MinimalWire {
    const char* name;
    MinimalTypeObject value;
    Layout layout;
    Bytes bytes;
};

// Traced for the single-member structure behind the envelope: kind at 1, flags at 2-3, the empty
// base identifier at 4, pad at 5-7, count at 8-11, member id at 12-15, flags at 16-17, type 04 at
// 18 and the hash at 19-22. A second member starts with one pad octet to reach 24.
std::vector<MinimalWire> minimal_wire_cases() {
    // Distinct hashes make each member's hash visible in the expected bytes.
    const NameHash h = {0xA0, 0xA1, 0xA2, 0xA3};
    const NameHash g = {0xB0, 0xB1, 0xB2, 0xB3};
    // The same alias needs a pad octet before its flags at offset 0, but none behind the envelope,
    // where the kind sits at 1 and the flags land at 2. In the union, the discriminator flags
    // (4-5) and Int16 type (6) come before a pad at 7 and the count at 8. Each member's labels
    // follow its aligned label count and its hash closes the member, so the second member starts
    // unpadded at 36.
    return {
        {"alias", MinimalTypeObject{MinimalAliasType{0, 0, ti_i32()}}, kBehindEnvelope, hex("30 00 00 00 00 04")},
        {"alias at offset 0", MinimalTypeObject{MinimalAliasType{0x0102, 0x0304, ti_i32()}}, kAtStart,
         hex("30 00 02 01 04 03 04")},
        {"structure", MinimalTypeObject{MinimalStructType{0, TI{}, {MinimalStructMember{0, 0, ti_i32(), h}}}},
         kBehindEnvelope, cat({hex("51 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 04"), four(h)})},
        {"structure, two members",
         MinimalTypeObject{MinimalStructType{
             0, TI{}, {MinimalStructMember{1, 0, ti_i32(), h}, MinimalStructMember{2, 0, ti_i32(), g}}}},
         kBehindEnvelope,
         cat({hex("51 00 00 00 00 00 00 02 00 00 00 | 01 00 00 00 00 00 04"), four(h), hex("00 | 02 00 00 00 00 00 04"),
              four(g)})},
        {"enumerated", MinimalTypeObject{MinimalEnumeratedType{0, 32, {{0, 0, h}, {1, 0, g}}}}, kBehindEnvelope,
         cat({hex("40 00 00 20 00 00 00 02 00 00 00 00 00 00 00 00 00"), four(h), hex("00 00 01 00 00 00 00 00"),
              four(g)})},
        {"bitset", MinimalTypeObject{MinimalBitsetType{0x0001, {{1, 2, 3, 4, h}, {5, 6, 7, 8, g}}}}, kBehindEnvelope,
         cat({hex("53 01 00 | 02 00 00 00 | 01 00 02 00 03 04"), four(h), hex("05 00 06 00 07 08"), four(g)})},
        {"bitmask", MinimalTypeObject{MinimalBitmaskType{0, 8, {{3, 1, h}}}}, kBehindEnvelope,
         cat({hex("41 00 00 08 00 | 00 00 | 01 00 00 00 | 03 00 01 00"), four(h)})},
        {"sequence", MinimalTypeObject{MinimalSequenceType{0x0001, 10, {0x0002, ti_i32()}}}, kBehindEnvelope,
         hex("60 01 00 | 0A 00 00 00 | 02 00 04")},
        {"array", MinimalTypeObject{MinimalArrayType{0, {2, 3}, {0x0005, ti_i32()}}}, kBehindEnvelope,
         hex("61 00 00 | 02 00 00 00 02 00 00 00 03 00 00 00 | 05 00 04")},
        {"map: key before element",
         MinimalTypeObject{MinimalMapType{0, 4, {0x0001, TI{TI::String8Small{9}}}, {0x0002, ti_i32()}}},
         kBehindEnvelope, hex("62 00 00 | 04 00 00 00 | 01 00 70 09 | 02 00 04")},
        {"union",
         MinimalTypeObject{MinimalUnionType{
             0x0003,
             {0x0004, TI::primitive(PrimitiveKind::Int16)},
             {MinimalUnionMember{{5, 0x0040, ti_i32(), {1, 2}}, h}, MinimalUnionMember{{6, 0, ti_i32(), {}}, g}}}},
         kBehindEnvelope,
         cat({hex("52 03 00 04 00 03 | 00 | 02 00 00 00 | 05 00 00 00 40 00 04 00 02 00 00 00 01 00 00 00 02 00 00 00"),
              four(h), hex("06 00 00 00 00 00 04 00 00 00 00 00"), four(g)})},
        {"annotation",
         MinimalTypeObject{MinimalAnnotationType{0x0001, {{7, 0x0002, ti_i32(), "v", {0xAA, 0xBB, 0xCC}}}}},
         kBehindEnvelope,
         hex("50 01 00 | 01 00 00 00 | 07 00 00 00 02 00 04 | 00 | 02 00 00 00 76 00 | 00 00 | 03 00 00 00 AA BB CC")},
    };
}

TEST(MinimalTypeObjectTest, ExactBytes) {
    for (const auto& c : minimal_wire_cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(to_hex(enc(c.value, c.layout)), to_hex(c.bytes));
        Input in(c.layout, c.bytes);
        auto dec = MinimalTypeObject::decode_from(in.reader);
        ASSERT_TRUE(dec.has_value()) << describe(dec.error());
        EXPECT_EQ(*dec, c.value);
        // Decoding must consume every byte, not just return an equal value.
        EXPECT_EQ(in.reader.pos(), in.data.size());
    }
}

TEST(MinimalTypeObjectTest, UnionMembersEndOnFourByteBoundaries) {
    const auto samples = minimal_samples();
    // Index 3 is the union in the shared sample order.
    const auto& u = *samples[3].get_if<MinimalUnionType>();
    for (std::uint64_t offset = 0; offset < 4; ++offset) {
        cdr::BufferWriter w;
        // Leading zero octets move the union's start through offsets 0 to 3.
        for (std::uint64_t i = 0; i < offset; ++i) w.write_u8(0);
        ASSERT_TRUE(u.encode_into(w).has_value());
        // Each member ends with its 4-byte hash right after the aligned
        // label count or last label, so the whole payload ends aligned.
        EXPECT_EQ(w.len() % 4, 0u) << offset;
    }
}

// ---------------------------------------------------------------------------
// Exact complete layouts

TEST(CompleteTypeObjectTest, AliasIs48Bytes) {
    // Size worked out: kind, pad and flags take 4; two absent presence words take 8; name "A"
    // takes 6 (length word plus two octets); related flags 2 and type 1 bring it to 21, and 3 pad
    // octets to 24. Five absent builtin member annotation words (20) and the absent custom word
    // (4) make 48.
    CompleteTypeObject alias{CompleteAliasType{0, detail_plain("A"), CompleteAliasBody{0, ti_i32(), {}, {}}}};
    Bytes expected =
        hex("30 00 00 00 | 00 00 00 00 | 00 00 00 00 | 02 00 00 00 41 00 | 00 00 | 04 | 00 00 00 |"
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | 00 00 00 00");
    ASSERT_EQ(expected.size(), 48u);
    EXPECT_EQ(to_hex(enc(alias, kAtStart)), to_hex(expected));
    Input in(kAtStart, expected);
    auto dec = CompleteTypeObject::decode_from(in.reader);
    ASSERT_TRUE(dec.has_value()) << describe(dec.error());
    EXPECT_EQ(*dec, alias);
    EXPECT_EQ(in.reader.pos(), 48u);
}

TEST(CompleteTypeObjectTest, StructureIs68Bytes) {
    // Kind, pad, flags, the empty base identifier and three pad octets fill 0-7. The header detail
    // (two presence words, then "S" and pad) runs to 24, and the count fills 24-27. The member's
    // id, flags, type and pad fill 28-35, and its name "x" with pad ends at 44. The twenty
    // builtin-word octets and the custom word reach 68.
    CompleteTypeObject st{CompleteStructType{0,
                                             CompleteStructHeader{TI{}, detail_plain("S")},
                                             {CompleteStructMember{0, 0, ti_i32(), member_detail("x", false)}}}};
    Bytes expected =
        hex("51 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 02 00 00 00 53 00 | 00 00 | 01 00 00 00 |"
            "00 00 00 00 | 00 00 | 04 | 00 | 02 00 00 00 78 00 | 00 00 |"
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | 00 00 00 00");
    ASSERT_EQ(expected.size(), 68u);
    EXPECT_EQ(to_hex(enc(st, kAtStart)), to_hex(expected));
    Input in(kAtStart, expected);
    auto dec = CompleteTypeObject::decode_from(in.reader);
    ASSERT_TRUE(dec.has_value()) << describe(dec.error());
    EXPECT_EQ(*dec, st);
    EXPECT_EQ(dec->type_name(), "S");
}

TEST(CompleteTypeObjectTest, FieldOrderOfBitsetArrayMap) {
    // Bitset: bitcount and holder right after flags, the name length aligned to 4.
    CompleteTypeObject bits{
        CompleteBitsetType{0, detail_plain(""), {CompleteBitfield{1, 2, 3, 4, member_detail("f", false)}}}};
    Bytes b = enc(bits, kAtStart);
    // 53 pad flags | verbatim | custom | name "" (01 00 00 00 00) | pad 3 | count | pos flags bc ht | name
    Bytes expected_head =
        hex("53 00 00 00 | 00 00 00 00 | 00 00 00 00 | 01 00 00 00 00 | 00 00 00 | 01 00 00 00 |"
            "01 00 02 00 03 04 | 00 00 | 02 00 00 00 66 00");
    ASSERT_GE(b.size(), expected_head.size());
    EXPECT_EQ(to_hex(Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(expected_head.size()))),
              to_hex(expected_head));

    // Array: count and bounds as u32 before the detail.
    CompleteTypeObject arr{
        CompleteArrayType{0, {2, 3}, detail_plain(""), CompleteCollectionElement{0, ti_i32(), {}, {}}}};
    Bytes a = enc(arr, kAtStart);
    Bytes arr_head =
        hex("61 00 00 00 | 02 00 00 00 02 00 00 00 03 00 00 00 | 00 00 00 00 | 00 00 00 00 | 01 00 00 00 00");
    // Only the head up to the detail name is compared.
    EXPECT_EQ(to_hex(Bytes(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(arr_head.size()))), to_hex(arr_head));

    // Map: key element before element element.
    CompleteTypeObject map{
        CompleteMapType{0, 1, detail_plain(""), CompleteCollectionElement{0x0011, ti_i32(), {}, {}},
                        CompleteCollectionElement{0x0022, TI::primitive(PrimitiveKind::Byte), {}, {}}}};
    // Offsets worked out: key flags at 22-23, key type at 24, three pad octets to 28, and the
    // key's twenty builtin octets plus custom word end at 52. The element's flags are at 52-53,
    // the Byte type at 54, then one pad and its own 24 octets, for 80 in all.
    Bytes m = enc(map, kAtStart);
    Bytes map_bytes =
        hex("62 00 00 00 | 01 00 00 00 | 00 00 00 00 | 00 00 00 00 | 01 00 00 00 00 | 00 |"
            "11 00 04 00 00 00 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | 00 00 00 00 |"
            "22 00 02 00 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 | 00 00 00 00");
    EXPECT_EQ(to_hex(m), to_hex(map_bytes));
}

// ---------------------------------------------------------------------------
// Envelope

TEST(TypeObjectEnvelopeTest, ToBytesLe) {
    TypeObject alias{MinimalTypeObject{MinimalAliasType{0, 0, ti_i32()}}};
    // to_bytes_le writes F1 before a minimal object and F2 before a complete one, then the object
    // as if it started at offset 1, so the 22-byte structure from the wire cases becomes 23 bytes.
    auto a = alias.to_bytes_le();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(to_hex(*a), "F1 30 00 00 00 00 04");

    const NameHash h = {0xA0, 0xA1, 0xA2, 0xA3};
    TypeObject st{MinimalTypeObject{MinimalStructType{0, TI{}, {MinimalStructMember{0, 0, ti_i32(), h}}}}};
    auto s = st.to_bytes_le();
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->size(), 23u);
    EXPECT_EQ(to_hex(*s), to_hex(cat({hex("F1"), minimal_wire_cases()[2].bytes})));

    // Length is 1 plus the object written from offset 1, for every sample.
    for (const auto& mo : minimal_samples()) {
        TypeObject t{mo};
        auto bytes = t.to_bytes_le();
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ((*bytes)[0], 0xF1);
        EXPECT_EQ(*bytes, cat({hex("F1"), enc(mo, kBehindEnvelope)}));
        EXPECT_EQ(t.kind(), mo.kind());
    }
    for (const auto& co : complete_samples()) {
        TypeObject t{co};
        auto bytes = t.to_bytes_le();
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ((*bytes)[0], 0xF2);
        EXPECT_EQ(*bytes, cat({hex("F2"), enc(co, kBehindEnvelope)}));
        EXPECT_TRUE(t.is_complete());
    }
}

TEST(TypeObjectEnvelopeTest, EncodeIntoFollowsTheWriterAndDecodesBack) {
    // On a caller's writer the object's alignment follows the writer's
    // position: from offset 5 the alias flags need one padding byte, from
    // offset 4 none.
    TypeObject alias{MinimalTypeObject{MinimalAliasType{0x0102, 0, ti_i32()}}};
    EXPECT_EQ(to_hex(enc(alias, Layout{true, 8, 5})), "F1 30 00 02 01 00 00 04");
    EXPECT_EQ(to_hex(enc(alias, Layout{true, 8, 4})), "F1 30 02 01 00 00 04");
    std::vector<TypeObject> all;
    for (const auto& m : minimal_samples()) all.push_back(TypeObject{m});
    for (const auto& c : complete_samples()) all.push_back(TypeObject{c});
    for (const auto& t : all) {
        // Big-endian at offsets 0 and 3 for every kind: the first byte must be the envelope octet,
        // and the decode must use up all bytes and yield an equal object.
        for (std::uint64_t offset : {0u, 3u}) {
            const Layout l{false, 8, offset};
            SCOPED_TRACE(std::string(to_string(t.kind())) + " offset " + std::to_string(offset));
            Bytes b = enc(t, l);
            EXPECT_EQ(b[0], t.envelope_octet());
            Input in(l, b);
            auto dec = TypeObject::decode_from(in.reader);
            ASSERT_TRUE(dec.has_value()) << describe(dec.error());
            EXPECT_EQ(*dec, t);
            EXPECT_EQ(in.reader.pos(), in.data.size());
        }
    }
    struct Case {
        const char* name;
        Bytes bytes;
        cdr::CdrDecodeError error;
        std::uint64_t pos_after;
    };
    // As each case reads, eof takes the byte count wanted and the offset it was wanted at. The
    // truncated complete alias has its kind at 1 and flags at 2-3, then wants a four-byte presence
    // word at 4. The positions show that the envelope octet, and a refused kind octet, are
    // consumed before the failure.
    const Case cases[] = {
        {"empty", {}, eof(1, 0), 0},
        {"unknown envelope", hex("F3 30 00 00 00 00 04"), unknown_kind(0xF3), 1},
        {"kind octet is an envelope", hex("F1 F2"), unknown_kind(0xF2), 2},
        {"minimal object missing", hex("F1"), eof(1, 1), 1},
        {"complete object truncated", hex("F2 30 00 00"), eof(4, 4), 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_fault<TypeObject>(c.bytes, c.error, c.pos_after);
    }
}

TEST(TypeObjectEnvelopeTest, EncoderErrorsPassThrough) {
    // An SCC identifier with length and index both 0 cannot be encoded. Its message must reach the
    // caller unchanged through a struct member, a complete collection element and a complete union
    // member.
    TI bad_scc{TI::StronglyConnectedComponent{{}, 0, 0}};
    TypeObject minimal{MinimalTypeObject{MinimalStructType{0, TI{}, {MinimalStructMember{0, 0, bad_scc, {}}}}}};
    auto m = minimal.to_bytes_le();
    ASSERT_FALSE(m.has_value());
    EXPECT_STREQ(m.error().message, "SCC scc_length/scc_index invalid");

    CompleteTypeObject complete{
        CompleteSequenceType{0, 0, detail_plain("S"), CompleteCollectionElement{0, bad_scc, {}, {}}}};
    auto c = TypeObject{complete}.to_bytes_le();
    ASSERT_FALSE(c.has_value());
    EXPECT_STREQ(c.error().message, "SCC scc_length/scc_index invalid");

    // A union label list goes through the common union member encoder.
    CompleteTypeObject un{CompleteUnionType{0, detail_plain("U"), {}, {CompleteUnionMember{{1, 0, bad_scc, {}}, {}}}}};
    cdr::BufferWriter w;
    auto u = un.encode_into(w);
    ASSERT_FALSE(u.has_value());
    EXPECT_STREQ(u.error().message, "SCC scc_length/scc_index invalid");
}

// ---------------------------------------------------------------------------
// Decode faults (minimal and complete share the kind table and list rules)

TEST(TypeObjectDecodeTest, KindOctetFaults) {
    // The two envelope octets, and octets next to real kinds (0x31 after alias 0x30, 0x63 after
    // map 0x62), are refused after one octet is read, with the same error in both forms. Empty
    // input wants one octet at 0.
    for (std::uint8_t octet : {0x00, 0x7F, 0xF1, 0xF2, 0x31, 0x63}) {
        SCOPED_TRACE(int(octet));
        Bytes bytes = {octet, 0x00, 0x00, 0x00};
        expect_fault<MinimalTypeObject>(bytes, unknown_kind(octet), 1);
        expect_fault<CompleteTypeObject>(bytes, unknown_kind(octet), 1);
    }
    expect_fault<MinimalTypeObject>({}, eof(1, 0), 0);
    expect_fault<CompleteTypeObject>({}, eof(1, 0), 0);
}

TEST(TypeObjectDecodeTest, MinimalFaults) {
    struct Case {
        const char* name;
        Bytes bytes;
        cdr::CdrDecodeError error;
        std::uint64_t pos_after;
    };
    // One member ends at 23, followed by a stray octet, so the decoder next wants the second
    // member's id, four bytes at 24, and fails there instead of acting on the huge count.
    Bytes forged_count = cat({hex("51 00 00 00 00 00 00 00 FF FF FF FF"),    // kind, flags, NoType base, pad, count
                              hex("00 00 00 00 00 00 04 A0 A1 A2 A3 00")});  // one member and one byte: 12 bytes
    // Each case cuts or corrupts one field past a valid prefix. For example, the bitset has count
    // at 4-7, position at 8-9, flags at 10-11 and bit count at 12, so its holder octet is wanted
    // at 13. The annotation default claims 16 octets at 28 with only one present.
    const Case cases[] = {
        {"alias flags missing", hex("30 00"), eof(2, 2), 2},
        {"alias type missing", hex("30 00 00 00 00 00"), eof(1, 6), 6},
        {"struct count 0xFFFFFFFF, 12 bytes left", forged_count, eof(4, 24), 24},
        {"struct member name hash short", hex("51 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 04 A0 A1"),
         eof(4, 19), 19},
        {"annotation default longer than input",
         hex("50 00 00 00 01 00 00 00 07 00 00 00 02 00 04 00 02 00 00 00 76 00 00 00 10 00 00 00 AA"), eof(16, 28),
         28},
        {"annotation name without NUL", hex("50 00 00 00 01 00 00 00 07 00 00 00 02 00 04 00 02 00 00 00 76 77"),
         invalid(15, "missing null terminator"), 22},  // the offset is where the string call began
        {"bitset holder missing", hex("53 00 00 00 01 00 00 00 01 00 02 00 03"), eof(1, 13), 13},
        {"enumerated literal flags missing", hex("40 00 00 00 20 00 00 00 01 00 00 00 00 00 00 00"), eof(2, 16), 16},
        {"array bound list short", hex("61 00 00 00 03 00 00 00 02 00 00 00 03 00 00 00"), eof(4, 16), 16},
        {"map element missing", hex("62 00 00 00 01 00 00 00 00 00 04"), eof(1, 11), 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_fault<MinimalTypeObject>(c.bytes, c.error, c.pos_after);
    }
}

TEST(TypeObjectDecodeTest, CompleteFaults) {
    // Structure whose member count is 0xFFFFFFFF followed by 16 bytes.
    Bytes head = hex("51 00 00 00 | 00 00 00 00 | 00 00 00 00 | 00 00 00 00 | 02 00 00 00 53 00 | 00 00 | FF FF FF FF");
    // The 16 extra bytes hold one member through its name "x" and pad, ending at 44, where the
    // first builtin annotation presence word is wanted.
    Bytes forged = cat({head, hex("00 00 00 00 00 00 04 00 02 00 00 00 78 00 00 00")});
    expect_fault<CompleteTypeObject>(forged, eof(4, 44), 44);

    // A member annotation presence word of 2.
    CompleteTypeObject seq{
        CompleteSequenceType{0, 0, detail_plain(""), CompleteCollectionElement{0, ti_i32(), {}, {}}}};
    Bytes good = enc(seq, kAtStart);
    // unit presence word sits right after the element's identifier (aligned)
    Bytes bad = good;
    // kind, pad, flag, bound (4-7), verbatim (8-11), custom (12-15), name "" (16-20),
    // pad, element flags (22-23), identifier (24), pad (25-27), unit word (28).
    const std::size_t unit_at = 28;
    // The unit word is 0 (absent) in the good encoding; 2 is refused only after the whole
    // four-byte word is read, so the reader ends at 32.
    ASSERT_EQ(bad[unit_at], 0x00);
    bad[unit_at] = 0x02;
    expect_fault<CompleteTypeObject>(bad, out_of_range(2, std::nullopt), unit_at + 4);
}

TEST(TypeObjectDecodeTest, EveryTruncationFails) {
    // Every strict prefix of every sample, from empty to one byte short, must fail rather than
    // decode as a shorter object.
    for (const auto& co : complete_samples()) {
        Bytes b = enc(co, kAtStart);
        for (std::size_t cut = 0; cut < b.size(); ++cut) {
            Bytes part(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut));
            // A bare reader starts at offset 0, matching the kAtStart encoding.
            cdr::BufferReader r(part);
            EXPECT_FALSE(CompleteTypeObject::decode_from(r).has_value()) << to_string(co.kind()) << " cut " << cut;
        }
    }
    for (const auto& mo : minimal_samples()) {
        Bytes b = enc(mo, kAtStart);
        for (std::size_t cut = 0; cut < b.size(); ++cut) {
            Bytes part(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut));
            cdr::BufferReader r(part);
            EXPECT_FALSE(MinimalTypeObject::decode_from(r).has_value()) << to_string(mo.kind()) << " cut " << cut;
        }
    }
}

TEST(TypeObjectDecodeTest, IdentifierDepthLimitInsideObjects) {
    TI deep = TI::primitive(PrimitiveKind::Int32);
    // Sixteen sequence wrappers around Int32 give seventeen nested identifiers.
    for (int i = 0; i < 16; ++i) deep = TI{TI::PlainSequenceSmall{{0xF1, 0}, 1, std::move(deep)}};
    MinimalTypeObject un{MinimalUnionType{0, {0, ti_i32()}, {MinimalUnionMember{{1, 0, deep, {1}}, nh(1)}}}};
    Bytes b = enc(un, kAtStart);
    // The member type starts at offset 18 (kind, pad, flags, discriminator, pad, count, id, flags).
    cdr::BufferWriter w(true, 8, 0);
    for (int i = 0; i < 18; ++i) w.write_u8(0);
    ASSERT_TRUE(deep.encode_into(w).has_value());
    const std::uint64_t primitive_at = w.len() - 1;
    // The decoder refuses at that innermost primitive; the error carries 16 and the primitive's
    // offset, and the reader stops there.
    expect_fault<MinimalTypeObject>(b, out_of_range(16, primitive_at), primitive_at);

    // Each identifier has its own limit: sixteen levels in two members decode.
    TI ok = TI::primitive(PrimitiveKind::Int32);
    // Fifteen wrappers (sixteen identifiers) in both the base type and the member still decode, so
    // the depth count starts over for each identifier.
    for (int i = 0; i < 15; ++i) ok = TI{TI::PlainSequenceSmall{{0xF1, 0}, 1, std::move(ok)}};
    CompleteTypeObject st{CompleteStructType{
        0, CompleteStructHeader{ok, detail_plain("S")}, {CompleteStructMember{0, 0, ok, member_detail("a", false)}}}};
    Bytes sb = enc(st, kAtStart);
    cdr::BufferReader r(sb);
    auto dec = CompleteTypeObject::decode_from(r);
    ASSERT_TRUE(dec.has_value()) << describe(dec.error());
    EXPECT_EQ(*dec, st);
}

// ---------------------------------------------------------------------------
// Round trips: every kind, minimal and complete, every layout

TEST(TypeObjectRoundTripTest, EveryKindEveryLayout) {
    auto minimal = minimal_samples();
    auto complete = complete_samples();
    // 2 byte orders x 2 alignments x 8 start offsets give 32 layouts. Each sample must decode to
    // an equal value, use up its bytes and re-encode to the identical bytes.
    for (bool le : {true, false}) {
        for (std::uint64_t align : {4u, 8u}) {
            for (std::uint64_t offset = 0; offset < 8; ++offset) {
                Layout l{le, align, offset};
                for (const auto& mo : minimal) {
                    SCOPED_TRACE(std::string("minimal ") + to_string(mo.kind()) + " offset " + std::to_string(offset));
                    Bytes b = enc(mo, l);
                    Input in(l, b);
                    auto dec = MinimalTypeObject::decode_from(in.reader);
                    ASSERT_TRUE(dec.has_value()) << describe(dec.error());
                    EXPECT_EQ(*dec, mo);
                    EXPECT_EQ(in.reader.pos(), in.data.size());
                    EXPECT_EQ(enc(*dec, l), b);
                }
                for (const auto& co : complete) {
                    SCOPED_TRACE(std::string("complete ") + to_string(co.kind()) + " offset " + std::to_string(offset));
                    Bytes b = enc(co, l);
                    Input in(l, b);
                    auto dec = CompleteTypeObject::decode_from(in.reader);
                    ASSERT_TRUE(dec.has_value()) << describe(dec.error());
                    EXPECT_EQ(*dec, co);
                    EXPECT_EQ(in.reader.pos(), in.data.size());
                    EXPECT_EQ(enc(*dec, l), b);
                }
            }
        }
    }
}

TEST(TypeObjectRoundTripTest, MinimalLayoutSameUnderAlign4And8) {
    for (const auto& mo : minimal_samples()) {
        for (std::uint64_t offset = 0; offset < 8; ++offset) {
            // Minimal encodings must be the same under maximum alignment 4 and 8 at every start
            // offset; complete ones are compared at big-endian offset 3.
            EXPECT_EQ(enc(mo, Layout{true, 4, offset}), enc(mo, Layout{true, 8, offset}));
        }
    }
    for (const auto& co : complete_samples()) {
        EXPECT_EQ(enc(co, Layout{false, 4, 3}), enc(co, Layout{false, 8, 3}));
    }
}

TEST(TypeObjectValueTest, CopiesAreDeepAndEqualityCoversEveryField) {
    auto complete = complete_samples();
    for (std::size_t i = 0; i < complete.size(); ++i) {
        // Different samples must compare unequal, and each sample must compare equal to itself.
        for (std::size_t j = 0; j < complete.size(); ++j) EXPECT_EQ(complete[i] == complete[j], i == j);
    }
    CompleteTypeObject copy = complete[2];
    auto* st = copy.get_if<CompleteStructType>();
    ASSERT_NE(st, nullptr);
    // Member 1 is member_detail("names", true), whose trailing text is present. Changing it in the
    // copy must leave the original equal to a fresh sample, so the copy shares no nested storage.
    st->member_seq[1].detail.ann_builtin.trailing_text = "changed";
    EXPECT_NE(copy, complete[2]);
    EXPECT_EQ(complete[2], complete_samples()[2]);

    CompleteTypeObject copy2 = complete[0];
    // Appends to the first parameter value of the first custom annotation in the alias detail,
    // several levels down through optionals and vectors.
    copy2.get_if<CompleteAliasType>()->detail.ann_custom.seq->at(0).param_seq[0].value.push_back(1);
    EXPECT_NE(copy2, complete[0]);

    MinimalTypeObject m = minimal_samples()[0];
    MinimalTypeObject m2 = m;
    auto* seq = m2.get_if<MinimalAliasType>()->related_type.get_if<TI::PlainSequenceSmall>();
    ASSERT_NE(seq, nullptr);
    // The alias's related type is seq_of_string, whose bound is 5.
    seq->bound = 6;
    EXPECT_NE(m, m2);
    EXPECT_EQ(m, minimal_samples()[0]);
}

// ---------------------------------------------------------------------------
// Common elements

TEST(CommonElementsTest, UnionMemberBytes) {
    CommonUnionMember m{5, 0x0040, ti_i32(), {1, 2}};
    // Id 5 as a u32, flags 0x0040, type 04, one pad octet, label count 2, then labels 1 and 2 as
    // four-byte words.
    Bytes expected = hex("05 00 00 00 40 00 04 00 02 00 00 00 01 00 00 00 02 00 00 00");
    EXPECT_EQ(to_hex(enc(m, kAtStart)), to_hex(expected));
    Input in(kAtStart, expected);
    auto dec = CommonUnionMember::decode_from(in.reader);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, m);
    // A forged label count fails once the labels run out.
    Bytes forged = hex("05 00 00 00 40 00 04 00 FF FF FF FF 01 00 00 00 02 00");
    // Label 1 fills 12-15 and only 02 00 follows, so the second label's four bytes are wanted at
    // 16.
    expect_fault<CommonUnionMember>(forged, eof(4, 16), 16);
}

TEST(CommonElementsTest, AnnotationParameterHashIsUnaligned) {
    // Each parameter's four-octet name hash follows the previous value with no padding (the second
    // hash sits at 19-22). The value length word is aligned, hence the single pad octet at 23.
    AppliedAnnotation a{ti_i32(), {{{0x11, 0x12, 0x13, 0x14}, {0xA, 0xB, 0xC}}, {{0x21, 0x22, 0x23, 0x24}, {0xD}}}};
    Bytes expected =
        hex("04 00 00 00 | 02 00 00 00 | 11 12 13 14 | 03 00 00 00 | 0A 0B 0C | 21 22 23 24 | 00 | 01 00 00 00 | 0D");
    EXPECT_EQ(to_hex(enc(a, kAtStart)), to_hex(expected));
    Input in(kAtStart, expected);
    auto dec = AppliedAnnotation::decode_from(in.reader);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, a);

    // Count 2 and a zero-length first value, so the second hash is wanted at 16 with only two
    // octets left.
    expect_fault<AppliedAnnotation>(hex("04 00 00 00 02 00 00 00 11 12 13 14 00 00 00 00 21 22"), eof(4, 16), 16);
    // Value length 9 at 12-15 with only two octets left.
    expect_fault<AppliedAnnotation>(hex("04 00 00 00 01 00 00 00 11 12 13 14 09 00 00 00 0A 0B"), eof(9, 16), 16);
}

TEST(CommonElementsTest, CustomAnnotationsAbsentVersusEmpty) {
    // Absent is a single presence word of 0; present but empty is presence 1 followed by a count
    // of 0. Both byte orders are checked below.
    OptionalAppliedAnnotationSeq absent{};
    OptionalAppliedAnnotationSeq empty{std::vector<AppliedAnnotation>{}};
    EXPECT_EQ(to_hex(enc(absent, kAtStart)), "00 00 00 00");
    EXPECT_EQ(to_hex(enc(empty, kAtStart)), "01 00 00 00 00 00 00 00");
    EXPECT_EQ(to_hex(enc(absent, Layout{false, 8, 0})), "00 00 00 00");
    EXPECT_EQ(to_hex(enc(empty, Layout{false, 8, 0})), "00 00 00 01 00 00 00 00");
    for (const auto& v : {absent, empty}) {
        Bytes b = enc(v, kAtStart);
        Input in(kAtStart, b);
        auto dec = OptionalAppliedAnnotationSeq::decode_from(in.reader);
        ASSERT_TRUE(dec.has_value());
        EXPECT_EQ(*dec, v);
    }
    EXPECT_NE(absent, empty);

    // A presence word of 2 reads two lists and keeps the first.
    cdr::BufferWriter w;
    w.write_u32(2);
    w.write_u32(1);
    ASSERT_TRUE(sample_annotation(1).encode_into(w).has_value());
    w.write_u32(0);
    // Presence 2, then a list of one annotation, then a second list with count 0.
    Bytes wire = w.bytes();
    Input in(kAtStart, wire);
    auto dec = OptionalAppliedAnnotationSeq::decode_from(in.reader);
    ASSERT_TRUE(dec.has_value()) << describe(dec.error());
    ASSERT_TRUE(dec->seq.has_value());
    ASSERT_EQ(dec->seq->size(), 1u);
    EXPECT_EQ(dec->seq->at(0), sample_annotation(1));
    EXPECT_EQ(in.reader.pos(), wire.size());

    // A forged presence word runs out of input instead of looping.
    expect_fault<OptionalAppliedAnnotationSeq>(hex("FF FF FF FF 00 00 00 00 00 00 00 00"), eof(4, 12), 12);
}

TEST(CommonElementsTest, VerbatimPresenceIsACount) {
    // Presence word 2 followed by two complete verbatim annotations; the decode consumes both and
    // returns the first (END_FILE, language "c").
    cdr::BufferWriter w;
    w.write_u32(2);
    for (const char* p : {"END_FILE", "BEFORE_DECLARATION"}) {
        ASSERT_TRUE(w.write_string(p).has_value());
        ASSERT_TRUE(w.write_string("c").has_value());
        ASSERT_TRUE(w.write_string("t").has_value());
    }
    Bytes wire = w.bytes();
    Input in(kAtStart, wire);
    auto dec = AppliedBuiltinTypeAnnotations::decode_from(in.reader);
    ASSERT_TRUE(dec.has_value()) << describe(dec.error());
    ASSERT_TRUE(dec->verbatim.has_value());
    EXPECT_EQ(dec->verbatim->placement.kind, VerbatimPlacement::Kind::EndFile);
    EXPECT_EQ(dec->verbatim->language, "c");
    EXPECT_EQ(in.reader.pos(), wire.size());
}

TEST(CommonElementsTest, VerbatimPlacementTexts) {
    struct Case {
        const char* text;
        VerbatimPlacement::Kind kind;
    };
    // Only exact uppercase keywords map to their kinds. A lowercase spelling, a trailing space or
    // the empty text stay Custom, and each text is written and read back unchanged.
    const Case cases[] = {
        {"BEFORE_DECLARATION", VerbatimPlacement::Kind::BeforeDeclaration},
        {"AFTER_DECLARATION", VerbatimPlacement::Kind::AfterDeclaration},
        {"BEGIN_FILE", VerbatimPlacement::Kind::BeginFile},
        {"END_FILE", VerbatimPlacement::Kind::EndFile},
        {"begin_file", VerbatimPlacement::Kind::Custom},
        {"BEGIN_FILE ", VerbatimPlacement::Kind::Custom},
        {"", VerbatimPlacement::Kind::Custom},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        AppliedBuiltinTypeAnnotations a{AppliedVerbatimAnnotation{VerbatimPlacement::from_text(c.text), "x", "y"}};
        EXPECT_EQ(a.verbatim->placement.kind, c.kind);
        Bytes b = enc(a, kAtStart);
        cdr::BufferWriter expect;
        expect.write_u32(1);
        ASSERT_TRUE(expect.write_string(c.text).has_value());
        ASSERT_TRUE(expect.write_string("x").has_value());
        ASSERT_TRUE(expect.write_string("y").has_value());
        EXPECT_EQ(b, expect.bytes());
        Input in(kAtStart, b);
        auto dec = AppliedBuiltinTypeAnnotations::decode_from(in.reader);
        ASSERT_TRUE(dec.has_value());
        EXPECT_EQ(*dec, a);
        EXPECT_EQ(dec->verbatim->placement.text(), c.text);
    }
    // A Custom placement spelling a keyword reads back as the keyword.
    AppliedBuiltinTypeAnnotations custom{AppliedVerbatimAnnotation{VerbatimPlacement::custom_text("END_FILE"), "", ""}};
    Bytes b = enc(custom, kAtStart);
    Input in(kAtStart, b);
    auto dec = AppliedBuiltinTypeAnnotations::decode_from(in.reader);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(dec->verbatim->placement.kind, VerbatimPlacement::Kind::EndFile);
}

TEST(CommonElementsTest, MemberAnnotationPresenceWords) {
    // unit presence 2 fails; min presence 3 fails; verbatim presence 2 does not.
    expect_fault<AppliedBuiltinMemberAnnotations>(hex("02 00 00 00"), out_of_range(2, std::nullopt), 4);
    expect_fault<AppliedBuiltinMemberAnnotations>(hex("00 00 00 00 03 00 00 00"), out_of_range(3, std::nullopt), 8);
    // The fourth word, at 12-15, is the hash_id presence word, and 5 is refused there.
    expect_fault<AppliedBuiltinMemberAnnotations>(hex("00 00 00 00 00 00 00 00 00 00 00 00 05 00 00 00"),
                                                  out_of_range(5, std::nullopt), 16);
    // min longer than the input
    expect_fault<AppliedBuiltinMemberAnnotations>(hex("00 00 00 00 01 00 00 00 08 00 00 00 01 02"), eof(8, 12), 12);

    struct Lenient {
        const char* name;
        Bytes bytes;
        std::optional<std::string> trailing;
        std::uint64_t pos_after;
    };
    // The trailing text is read leniently. Too few bytes for its presence word, a presence other
    // than 1, a length past the input, or a string without a terminator all give an absent value,
    // not an error. The position shows how far it read: still 16 with three spare octets, 20 after
    // any presence word, 24 after the overlong length, 26 after the unterminated string.
    const Lenient cases[] = {
        {"ends after hash_id", hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), std::nullopt, 16},
        {"three bytes after hash_id", hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00"), std::nullopt,
         16},
        {"presence 7", hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07 00 00 00"), std::nullopt, 20},
        {"presence 0", hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), std::nullopt, 20},
        {"present", hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 61 00"), "a", 26},
        {"string truncated", hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 09 00 00 00 61 00"),
         std::nullopt, 24},
        {"string without NUL", hex("00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 02 00 00 00 61 62"),
         std::nullopt, 26},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cdr::BufferReader r(c.bytes);
        auto dec = AppliedBuiltinMemberAnnotations::decode_from(r);
        ASSERT_TRUE(dec.has_value()) << describe(dec.error());
        EXPECT_EQ(dec->trailing_text, c.trailing);
        EXPECT_EQ(r.pos(), c.pos_after);
    }

    // Round trip with every field set.
    auto full = member_ann_full();
    // Big-endian at offset 3 with all five fields set.
    Bytes b = enc(full, Layout{false, 8, 3});
    Input in(Layout{false, 8, 3}, b);
    auto dec = AppliedBuiltinMemberAnnotations::decode_from(in.reader);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, full);
}

TEST(CommonElementsTest, ReadOptBytes) {
    // Presence 1, length 3, then the three octets. The outer result is the read status and the
    // inner optional is the presence.
    Bytes b = hex("01 00 00 00 03 00 00 00 07 08 09");
    cdr::BufferReader r(b);
    auto v = AppliedBuiltinMemberAnnotations::read_opt_bytes(r);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->has_value());
    EXPECT_EQ(**v, (Bytes{7, 8, 9}));
    Bytes absent = hex("00 00 00 00");
    cdr::BufferReader r2(absent);
    auto a = AppliedBuiltinMemberAnnotations::read_opt_bytes(r2);
    ASSERT_TRUE(a.has_value());
    EXPECT_FALSE(a->has_value());
}

TEST(CommonElementsTest, SeqCodec) {
    // The second item has an empty identifier and no labels.
    std::vector<CommonUnionMember> items = {{1, 0, ti_i32(), {1}}, {2, 0, TI{}, {}}};
    cdr::BufferWriter w;
    ASSERT_TRUE(encode_seq(w, items, [](cdr::BufferWriter& bw, const CommonUnionMember& m) {
                    return m.encode_into(bw);
                }).has_value());
    Bytes b = w.bytes();
    cdr::BufferReader r(b);
    auto dec = decode_seq<CommonUnionMember>(r, CommonUnionMember::decode_from);
    ASSERT_TRUE(dec.has_value());
    EXPECT_EQ(*dec, items);

    // Count 0xFFFFFFFF with 12 bytes left: the element decoder runs out.
    Bytes forged = hex("FF FF FF FF 01 00 00 00 00 00 04 00 00 00 00 00");
    cdr::BufferReader r2(forged);
    auto bad = decode_seq<CommonUnionMember>(r2, CommonUnionMember::decode_from);
    ASSERT_FALSE(bad.has_value());
    // One member fills 4-15 (id, flags, type, pad, label count 0), so the second member's id is
    // wanted at 16.
    EXPECT_EQ(bad.error(), eof(4, 16));
}

TEST(CommonElementsTest, DetailsAndCollectionElement) {
    auto d = detail_full("Name");
    // Round trips a detail at offset 2, a member detail at the start, and a collection element at
    // big-endian, alignment 4, offset 1.
    Bytes b = enc(d, Layout{true, 8, 2});
    Input in(Layout{true, 8, 2}, b);
    auto dd = CompleteTypeDetail::decode_from(in.reader);
    ASSERT_TRUE(dd.has_value());
    EXPECT_EQ(*dd, d);

    auto md = member_detail("m", true);
    Bytes mb = enc(md, kAtStart);
    Input in2(kAtStart, mb);
    auto mdd = CompleteMemberDetail::decode_from(in2.reader);
    ASSERT_TRUE(mdd.has_value());
    EXPECT_EQ(*mdd, md);

    CompleteCollectionElement e{0x0102, seq_of_string(), member_ann_partial(), custom_some(3)};
    Bytes eb = enc(e, Layout{false, 4, 1});
    Input in3(Layout{false, 4, 1}, eb);
    auto ed = decode_complete_collection_element(in3.reader);
    ASSERT_TRUE(ed.has_value());
    EXPECT_EQ(*ed, e);

    // A type name that is not UTF-8 is refused.
    Bytes bad = hex("00 00 00 00 00 00 00 00 02 00 00 00 FF 00");
    // Two absent presence words, then length 2 at 8-11 and the octets FF 00. The error reports
    // offset 12, where the name octets start, and the reader ends at 14.
    expect_fault<CompleteTypeDetail>(bad, cdr::CdrDecodeError::InvalidUtf8{12}, 14);
}

}  // namespace
}  // namespace kaldrin::types
