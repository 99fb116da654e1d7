/*
 * Tests the CDR encoding and decoding of the type-lookup messages: GetTypesRequest,
 * GetTypeDependenciesRequest, their replies, ContinuationPoint and TypeIdentifierWithSize. Local
 * helpers build raw bodies (a u32 count followed by encoded identifiers), decode one message while
 * reporting how far the reader got, and encode a message back to bytes. Each message is checked
 * for exact byte layouts, for round trips in both byte orders, and for the exact CdrDecodeError
 * that each malformed input yields. Errors inside an element surface either unchanged or as
 * `invalid` with a short label, depending on the enclosing message.
 */
#include "types/type_lookup.hpp"

#include <gtest/gtest.h>

#include "types/codec_test_util.hpp"
#include "types/type_object_samples.hpp"

namespace kaldrin::types {
namespace {

using namespace kaldrin::types::test;
using TI = TypeIdentifier;

// Wraps an Int32 in 16 nested small plain sequences, each with bound 1; the tests expect decoding
// this nesting to fail, so it serves as an identifier deeper than the decoder accepts.
TI too_deep() {
    TI t = TI::primitive(PrimitiveKind::Int32);
    // Moving the previous identifier into the new wrapper adds exactly one level per iteration.
    for (int i = 0; i < 16; ++i) t = TI{TI::PlainSequenceSmall{{0xF1, 0}, 1, std::move(t)}};
    return t;
}

// Body: u32 count, then the identifiers as they are, then `tail`.
Bytes ids_body(std::uint32_t count, const std::vector<TI>& ids, const Bytes& tail = {}) {
    cdr::BufferWriter w;
    w.write_u32(count);
    // EXPECT rather than ASSERT, so a failed encode is flagged in the calling test but the partial
    // body is still returned.
    for (const auto& t : ids) EXPECT_TRUE(t.encode_into(w).has_value());
    Bytes b = w.bytes();
    // The tail is appended raw with no alignment, so callers must supply any padding themselves,
    // as the leading 00 in the dependencies test does.
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// Decodes one Msg from the start of `bytes`; when `pos` is given it receives the reader position
// after the attempt, even on failure, so tests can check that the whole body was consumed or where
// decoding stopped.
template <class Msg>
cdr::DecodeResult<Msg> decode(const Bytes& bytes, std::uint64_t* pos = nullptr, bool le = true) {
    cdr::BufferReader r(bytes, le, 8, 0);
    auto res = Msg::decode_from(r);
    if (pos) *pos = r.pos();
    return res;
}

// Uses the same writer arguments as `decode` uses for its reader, so encoded bytes can be fed
// straight back; EXPECT is used because gtest ASSERT macros cannot appear in a function returning
// a value.
template <class Msg>
Bytes encode(const Msg& m, bool le = true) {
    cdr::BufferWriter w(le, 8, 0);
    auto res = m.encode_into(w);
    EXPECT_TRUE(res.has_value());
    return w.bytes();
}

TEST(GetTypesRequestTest, Decodes) {
    // A zero count yields an empty list with nothing else read.
    auto empty = decode<GetTypesRequest>(hex("00 00 00 00"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->type_ids.empty());

    std::vector<TI> ids = {TI::minimal_hash(hash_of(1)), TI{TI::String8Large{9}}, TI::complete_hash(hash_of(2))};
    std::uint64_t pos = 0;
    Bytes body = ids_body(3, ids);
    auto got = decode<GetTypesRequest>(body, &pos);
    ASSERT_TRUE(got.has_value()) << describe(got.error());
    EXPECT_EQ(got->type_ids, ids);
    // Equality with the body size shows that no bytes were left unread.
    EXPECT_EQ(pos, body.size());
}

// Faults inside the identifier list are reported as invalid(0, "eof") or invalid(0, "decode"),
// while a body too short for the count itself gives a plain eof.
TEST(GetTypesRequestTest, IdentifierFaultsMapToEofOrDecode) {
    struct Case {
        const char* name;
        Bytes body;
        cdr::CdrDecodeError error;
    };
    // The forged count claims 0xFFFFFFFF elements with only two bytes behind it; the expected
    // result is an end-of-data failure at the elements.
    const Case cases[] = {
        {"count 2, one identifier", ids_body(2, {TI::primitive(PrimitiveKind::Int32)}), invalid(0, "eof")},
        {"truncated hash", cat({hex("01 00 00 00 F1"), Bytes(5, 1)}), invalid(0, "eof")},
        {"second identifier too deep", ids_body(2, {TI::primitive(PrimitiveKind::Int32), too_deep()}),
         invalid(0, "decode")},
        {"missing count", hex("01 00"), eof(4, 0)},
        {"forged count", hex("FF FF FF FF 04 04"), invalid(0, "eof")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decode<GetTypesRequest>(c.body);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error) << describe(got.error());
    }
}

TEST(GetTypeDependenciesRequestTest, Decodes) {
    std::vector<TI> ids = {TI::minimal_hash(hash_of(7))};
    // count (4) + identifier (15) + 1 padding + length + 3 bytes
    Bytes body = ids_body(1, ids, hex("00 03 00 00 00 AA BB CC"));
    std::uint64_t pos = 0;
    auto got = decode<GetTypeDependenciesRequest>(body, &pos);
    ASSERT_TRUE(got.has_value()) << describe(got.error());
    EXPECT_EQ(got->type_ids, ids);
    EXPECT_EQ(got->continuation_point.bytes, (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(pos, body.size());

    // The same body read as a GetTypes request stops before the continuation point.
    auto as_types = decode<GetTypesRequest>(body, &pos);
    ASSERT_TRUE(as_types.has_value());
    EXPECT_EQ(as_types->type_ids, ids);
    // 19 = 4 count bytes + 15 identifier bytes, so the GetTypes decoder stops at the end of the
    // identifier and neither consumes the padding nor fails on the trailing continuation point.
    EXPECT_EQ(pos, 19u);
}

// Here identifier faults surface as invalid(0, "type_id"), while faults in the continuation point
// surface as eof or unknown_kind.
TEST(GetTypeDependenciesRequestTest, Faults) {
    struct Case {
        const char* name;
        Bytes body;
        cdr::CdrDecodeError error;
    };
    // In "continuation too long" the length 0x21 = 33 exceeds the 32-byte limit and is reported as
    // unknown_kind(0), matching the ContinuationPoint test.
    const Case cases[] = {
        {"identifier truncated", hex("01 00 00 00 F2 01 02"), invalid(0, "type_id")},
        {"identifier too deep", ids_body(1, {too_deep()}, hex("00 00 00 00")), invalid(0, "type_id")},
        {"continuation missing", ids_body(1, {TI::primitive(PrimitiveKind::Byte)}), eof(3, 5)},
        {"continuation length missing", ids_body(1, {TI::primitive(PrimitiveKind::Byte)}, hex("00 00 00 01 00")),
         eof(4, 8)},
        {"continuation too long", ids_body(0, {}, cat({hex("21 00 00 00"), Bytes(33, 0)})), unknown_kind(0)},
        {"continuation short", ids_body(0, {}, hex("05 00 00 00 01 02")), eof(5, 8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decode<GetTypeDependenciesRequest>(c.body);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error) << describe(got.error());
    }
}

// Lengths up to 32 decode; 33 and above are rejected with unknown_kind(0) even when the full body
// is present.
TEST(ContinuationPointTest, LengthLimit) {
    for (std::size_t len : {0u, 1u, 31u, 32u, 33u, 1000u}) {
        SCOPED_TRACE(len);
        cdr::BufferWriter w;
        w.write_u32(static_cast<std::uint32_t>(len));
        Bytes body = w.bytes();
        // The body bytes are filled in, so only the length decides acceptance.
        for (std::size_t i = 0; i < len; ++i) body.push_back(static_cast<std::uint8_t>(i));
        auto got = decode<ContinuationPoint>(body);
        if (len <= 32) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(got->bytes.size(), len);
            // empty() is true only for a zero-length point.
            EXPECT_EQ(got->empty(), len == 0);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), unknown_kind(0));
        }
    }
}

TEST(GetTypesReplyTest, ElementsAreEnvelopeAndObject) {
    GetTypesReply reply{{TypeObject{MinimalTypeObject{MinimalAliasType{0, 0, ti_i32()}}}}};
    // The object follows the reply's alignment: its flags start at offset 6.
    EXPECT_EQ(to_hex(encode(reply)), "01 00 00 00 F1 30 00 00 00 00 04");

    // In the second element the flags would start at odd offset 13, so one pad byte precedes them
    // and they occupy 14–15 ("01 00"), giving 19 bytes in all.
    GetTypesReply two{{TypeObject{MinimalTypeObject{MinimalAliasType{0, 0, ti_i32()}}},
                       TypeObject{MinimalTypeObject{MinimalAliasType{1, 0, ti_i32()}}}}};
    EXPECT_EQ(to_hex(encode(two)), "02 00 00 00 F1 30 00 00 00 00 04 F1 30 00 01 00 00 00 04");
    auto back = decode<GetTypesReply>(encode(two));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, two);
}

// Covers every minimal and complete sample in one reply, in both byte orders.
TEST(GetTypesReplyTest, RoundTripEveryKind) {
    GetTypesReply reply;
    for (const auto& m : minimal_samples()) reply.types.push_back(TypeObject{m});
    for (const auto& c : complete_samples()) reply.types.push_back(TypeObject{c});
    for (bool le : {true, false}) {
        Bytes b = encode(reply, le);
        std::uint64_t pos = 0;
        auto back = decode<GetTypesReply>(b, &pos, le);
        ASSERT_TRUE(back.has_value()) << describe(back.error());
        EXPECT_EQ(*back, reply);
        EXPECT_EQ(pos, b.size());
        // Re-encoding the decoded reply reproduces the same bytes, so no information is lost or
        // reordered.
        EXPECT_EQ(encode(*back, le), b);
    }
}

TEST(GetTypesReplyTest, Faults) {
    // With a zero count the trailing bytes, which would be an invalid element, are never read.
    auto empty = decode<GetTypesReply>(hex("00 00 00 00 F3 99 99"));
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->types.empty());

    struct Case {
        const char* name;
        Bytes body;
        cdr::CdrDecodeError error;
    };
    // In the last case the final u32, 9, is the out-of-range value reported as out_of_range(9,
    // nullopt).
    const Case cases[] = {
        {"unknown envelope", hex("01 00 00 00 F3 30 00 00 00 00 04"), unknown_kind(0xF3)},
        {"missing element", hex("01 00 00 00"), eof(1, 4)},
        {"unknown object kind", hex("01 00 00 00 F1 00"), unknown_kind(0x00)},
        {"truncated minimal object", hex("01 00 00 00 F1 30 00 00 00 00"), eof(1, 10)},
        {"truncated complete object", hex("01 00 00 00 F2 51 00"), eof(2, 6)},
        {"second element missing", hex("02 00 00 00 F1 30 00 00 00 00 04"), eof(1, 11)},
        {"member annotation presence 9",
         cat({hex("01 00 00 00 F2 60 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 04 00 00 00"),
              hex("09 00 00 00")}),
         out_of_range(9, std::nullopt)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decode<GetTypesReply>(c.body);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error) << describe(got.error());
    }
}

TEST(GetTypeDependenciesReplyTest, ExampleBytes) {
    GetTypeDependenciesReply reply{{TypeIdentifierWithSize{TI::minimal_hash(hash_of(0x10)), 200}}, {}};
    Bytes expected = cat({hex("01 00 00 00 F1"), hash_bytes(0x10), hex("00 C8 00 00 00 00 00 00 00")});
    // 28 = 4 count + 1 kind byte + 14 hash bytes + 1 pad + 4 size (0xC8 = 200) + 4 zero
    // continuation length.
    ASSERT_EQ(expected.size(), 28u);
    EXPECT_EQ(to_hex(encode(reply)), to_hex(expected));
    auto back = decode<GetTypeDependenciesReply>(expected);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, reply);
}

// Encoding a 40-byte cookie writes length 0x20 = 32 and only the first 32 bytes; decoding returns
// those 32, so the cut happens on encode while decode rejects longer lengths.
TEST(GetTypeDependenciesReplyTest, ContinuationPointIsCutTo32) {
    Bytes cookie(40);
    for (std::size_t i = 0; i < cookie.size(); ++i) cookie[i] = static_cast<std::uint8_t>(i + 1);
    GetTypeDependenciesReply reply{{}, ContinuationPoint{cookie}};
    Bytes b = encode(reply);
    Bytes expected = cat({hex("00 00 00 00 20 00 00 00"), Bytes(cookie.begin(), cookie.begin() + 32)});
    EXPECT_EQ(to_hex(b), to_hex(expected));
    auto back = decode<GetTypeDependenciesReply>(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->continuation_point.bytes, Bytes(cookie.begin(), cookie.begin() + 32));
}

// Includes the largest u32 size and a nested map identifier to exercise alignment in both byte
// orders.
TEST(GetTypeDependenciesReplyTest, RoundTrip) {
    GetTypeDependenciesReply reply{
        {TypeIdentifierWithSize{TI::minimal_hash(hash_of(1)), 23},
         TypeIdentifierWithSize{TI::primitive(PrimitiveKind::Byte), 0},
         TypeIdentifierWithSize{
             TI{TI::PlainMapSmall{{0xF2, 3}, 4, TI::complete_hash(hash_of(2)), 1, TI{TI::String8Small{4}}}},
             0xFFFFFFFF}},
        ContinuationPoint{Bytes{1, 0, 0, 0, 0, 0, 0, 0}}};
    for (bool le : {true, false}) {
        Bytes b = encode(reply, le);
        std::uint64_t pos = 0;
        auto back = decode<GetTypeDependenciesReply>(b, &pos, le);
        ASSERT_TRUE(back.has_value()) << describe(back.error());
        EXPECT_EQ(*back, reply);
        EXPECT_EQ(pos, b.size());
    }
}

TEST(GetTypeDependenciesReplyTest, Faults) {
    GetTypeDependenciesReply two{{TypeIdentifierWithSize{TI::minimal_hash(hash_of(1)), 1},
                                  TypeIdentifierWithSize{TI::primitive(PrimitiveKind::Byte), 2}},
                                 {}};
    Bytes good = encode(two);
    // 4 count + 15 id + 1 pad + 4 size | 02 id, 3 pad, 4 size | 4 continuation length
    ASSERT_EQ(good.size(), 36u);
    struct Case {
        const char* name;
        Bytes body;
        cdr::CdrDecodeError error;
    };
    // With the layout above, a cut at 30 ends inside the second size and a cut at 24 drops the
    // second identifier; both element faults surface as invalid(0, "ti_size"), while continuation
    // faults keep their eof or unknown_kind form.
    const Case cases[] = {
        {"second size truncated", Bytes(good.begin(), good.begin() + 30), invalid(0, "ti_size")},
        {"second identifier missing", Bytes(good.begin(), good.begin() + 24), invalid(0, "ti_size")},
        {"second identifier too deep", ([] {
             // Builds count 1, the too-deep identifier, a size of 5 and a zero continuation
             // length, so only the nesting can fail.
             cdr::BufferWriter w;
             w.write_u32(1);
             EXPECT_TRUE(too_deep().encode_into(w).has_value());
             w.write_u32(5);
             w.write_u32(0);
             return w.bytes();
         })(),
         invalid(0, "ti_size")},
        {"continuation truncated", Bytes(good.begin(), good.begin() + 34), eof(4, 32)},
        {"continuation body short", cat({Bytes(good.begin(), good.begin() + 32), hex("04 00 00 00 01")}), eof(4, 36)},
        {"continuation too long", cat({Bytes(good.begin(), good.begin() + 32), hex("21 00 00 00"), Bytes(33, 0)}),
         unknown_kind(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = decode<GetTypeDependenciesReply>(c.body);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), c.error) << describe(got.error());
    }
}

// Decoded on its own, TypeIdentifierWithSize passes identifier and size errors through unchanged
// as eof, unlike inside a reply where they become invalid(0, "ti_size").
TEST(TypeIdentifierWithSizeTest, ErrorsPassThrough) {
    // One identifier byte (04, the Int32 identifier per the check below), three pad bytes, then
    // size 0x10 = 16.
    auto ok = decode<TypeIdentifierWithSize>(hex("04 00 00 00 10 00 00 00"));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->type_id, ti_i32());
    EXPECT_EQ(ok->typeobject_serialized_size, 16u);
    auto eofd = decode<TypeIdentifierWithSize>(hex("F1 00 00"));
    ASSERT_FALSE(eofd.has_value());
    EXPECT_EQ(eofd.error(), eof(14, 1));
    auto size_short = decode<TypeIdentifierWithSize>(hex("04 00 00 00 10"));
    ASSERT_FALSE(size_short.has_value());
    EXPECT_EQ(size_short.error(), eof(4, 4));
}

TEST(TypeLookupValueTest, CopiesAreDeep) {
    GetTypesReply reply{{TypeObject{complete_samples()[2]}}};
    GetTypesReply copy = reply;
    // Relies on complete_samples()[2] being a complete struct with at least one member; get_if
    // would otherwise give a null pointer.
    copy.types[0].complete()->get_if<CompleteStructType>()->member_seq[0].detail.name = "renamed";
    EXPECT_NE(copy, reply);
    EXPECT_EQ(reply.types[0], TypeObject{complete_samples()[2]});
}

}  // namespace
}  // namespace kaldrin::types
