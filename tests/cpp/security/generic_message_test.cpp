/*
 * Pins down the wire layout of generic messages and token data holders, and the decoders' verdict
 * at every cap and fault. Small builders (put_u32, pad4, put_text, text_field, HolderBytes) write
 * little-endian fields by hand, aligning to 4 from the buffer start, so lengths and counts can
 * disagree with the bytes that follow. fixed_part, body_with_class_id_field and
 * body_with_holder_bytes stack these onto the 96-byte fixed part of sample_message's body, and
 * body_cases lists each boundary with its exact fault text, or an empty text for acceptance.
 * CapsAndFaults decodes every row as a bare body and again behind a CDR_LE header, and requires
 * the two verdicts to match; the other tests check byte offsets, round trips and truncations
 * directly.
 */
#include "security/generic_message.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "security/token.hpp"

namespace kaldrin::security {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Prefix bytes run from seed to seed+11, so the seeds 1, 20, 40, 60 and 80 used by sample_message
// give prefixes that do not overlap, and a misplaced GUID shows up as a byte difference.
rtps::Guid guid(std::uint8_t seed, rtps::EntityKind kind) {
    rtps::Guid g;
    for (std::size_t i = 0; i < 12; ++i) g.prefix.bytes[i] = static_cast<std::uint8_t>(seed + i);
    g.entity_id.entity_key = {static_cast<std::uint8_t>(seed), 2, 3};
    g.entity_id.entity_kind = kind;
    return g;
}

// Low byte first, the order the CDR_LE decoders read; no alignment is applied here, so callers pad
// first where the format needs it.
void put_u32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Alignment is counted from the start of b. This matches the wire only because every body and
// holder built here starts at a 4-aligned offset.
void pad4(Bytes& b) {
    while (b.size() % 4 != 0) b.push_back(0);
}
// A text as written on the wire: length incl. NUL, bytes, NUL.
void put_text(Bytes& b, const std::string& s) {
    pad4(b);
    // The length counts the NUL: "v1" is written as 3, then 'v', '1', 0. Nothing pads after the
    // NUL; the next field pads itself.
    put_u32(b, static_cast<std::uint32_t>(s.size() + 1));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
}

ParticipantGenericMessage sample_message() {
    ParticipantGenericMessage m;
    m.message_identity = {guid(1, rtps::EntityKind::BuiltinWriterNoKey), 7};
    // A related sequence number of -2 checks the signed 64-bit encoding, which is bytes FE FF FF
    // FF FF FF FF FF at offsets 40..47.
    m.related_message_identity = {guid(20, rtps::EntityKind::BuiltinWriterNoKey), -2};
    m.destination_participant_guid = guid(40, rtps::EntityKind::Participant);
    m.destination_endpoint_guid = guid(60, rtps::EntityKind::BuiltinReaderNoKey);
    m.source_endpoint_guid = guid(80, rtps::EntityKind::BuiltinWriterNoKey);
    m.message_class_id = AUTH_HANDSHAKE_CLASS_ID;
    return m;
}

std::vector<std::uint8_t> body_of(const ParticipantGenericMessage& m) { return m.to_cdr_le(); }

// ---------------------------------------------------------------------------
// Layout

TEST(GenericMessage, BodyLayoutWithoutHolders) {
    const ParticipantGenericMessage m = sample_message();
    const Bytes body = m.to_cdr_le();
    // 120 bytes: five 16-byte GUIDs and two 8-byte sequence numbers (96), then class id length 4 +
    // 13 bytes padded to 20 (116), then the holder count (120).
    ASSERT_EQ(body.size(), 120u);
    const auto src = m.message_identity.source_guid.to_bytes();
    EXPECT_TRUE(std::equal(src.begin(), src.end(), body.begin()));
    EXPECT_EQ(Bytes(body.begin() + 16, body.begin() + 24), (Bytes{7, 0, 0, 0, 0, 0, 0, 0}));
    const auto related = m.related_message_identity.source_guid.to_bytes();
    EXPECT_TRUE(std::equal(related.begin(), related.end(), body.begin() + 24));
    EXPECT_EQ(Bytes(body.begin() + 40, body.begin() + 48), (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    const auto dp = m.destination_participant_guid.to_bytes();
    const auto de = m.destination_endpoint_guid.to_bytes();
    const auto se = m.source_endpoint_guid.to_bytes();
    EXPECT_TRUE(std::equal(dp.begin(), dp.end(), body.begin() + 48));
    EXPECT_TRUE(std::equal(de.begin(), de.end(), body.begin() + 64));
    EXPECT_TRUE(std::equal(se.begin(), se.end(), body.begin() + 80));
    Bytes tail;
    // 13 is the 12 characters of "dds.sec.auth" plus the NUL, so the class id field also pins
    // AUTH_HANDSHAKE_CLASS_ID to that text.
    put_u32(tail, 13);
    for (char c : std::string("dds.sec.auth")) tail.push_back(static_cast<std::uint8_t>(c));
    tail.insert(tail.end(), {0, 0, 0, 0});  // NUL and three filling bytes
    put_u32(tail, 0);
    EXPECT_EQ(Bytes(body.begin() + 96, body.end()), tail);

    const Bytes payload = encode_generic_message(m);
    ASSERT_EQ(payload.size(), 124u);
    // With the header, body offset k sits at payload offset k + 4.
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), payload.begin() + 4));
}

TEST(Token, HolderLayout) {
    DataHolder abc{"abc", {}, {}};
    // Both counts are written even when empty: length 4, "abc" and NUL, property count 0, binary
    // count 0, 16 bytes.
    EXPECT_EQ(abc.to_cdr_le(), (Bytes{4, 0, 0, 0, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    DataHolder h{"c", {{"n", "v1"}}, {{"b", {1, 2, 3}}}};
    // Offsets: class id 0..6, pad to 8, property count 8..12, "n" 12..18, "v1" padded to 20 and
    // ending at 27, pad to 28, binary count 28..32, "b" 32..38, pad to 40, octet count 40..44,
    // octets 44..47.
    Bytes want;
    put_text(want, "c");
    pad4(want);
    put_u32(want, 1);
    put_text(want, "n");
    put_text(want, "v1");
    pad4(want);
    put_u32(want, 1);
    put_text(want, "b");
    pad4(want);
    put_u32(want, 3);
    want.insert(want.end(), {1, 2, 3});  // nothing follows the last octet
    EXPECT_EQ(h.to_cdr_le(), want);
    auto got = token::decode_consumed(want, true);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->first, h);
    // The consumed count is 47; no padding after the final octet is counted.
    EXPECT_EQ(got->second, want.size());

    // Bytes after the holder are not counted.
    Bytes more = want;
    more.insert(more.end(), {9, 9, 9, 9, 9});
    auto again = token::decode_consumed(more, true);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->second, want.size());
}

TEST(Token, BigEndianHolder) {
    const DataHolder h{"dds.sec.id", {{"a", "b"}}, {{"k", {0xAA, 0xBB}}}};
    cdr::BufferWriter w(false, 8, 0);
    h.encode_into(w);
    // The class id length 11 (10 characters and NUL) must come most significant byte first from
    // this writer.
    EXPECT_EQ(Bytes(w.bytes().begin(), w.bytes().begin() + 4), (Bytes{0, 0, 0, 11}));
    auto got = token::decode_consumed(w.bytes(), false);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->first, h);
    // Read little-endian, the same length word is 0x0B000000, so decoding in the wrong byte order
    // has to fail.
    EXPECT_FALSE(token::decode_consumed(w.bytes(), true).has_value());
}

TEST(GenericMessage, IdentityAlignsItsSequenceNumberTo8) {
    cdr::BufferWriter w(true, 8, 0);
    w.write_u32(0xDDCCBBAA);
    encode_message_identity(w, {guid(5, rtps::EntityKind::Participant), 0x0102030405060708});
    // The leading u32 leaves the writer at 4, so the GUID ends at 20 and the sequence number needs
    // four zero bytes to start at 24, a multiple of 8.
    ASSERT_EQ(w.bytes().size(), 32u);  // 4 + GUID 16 (to 20) + filling 4 + 8
    EXPECT_EQ(Bytes(w.bytes().begin() + 20, w.bytes().begin() + 24), Bytes(4, 0));
    EXPECT_EQ(w.bytes()[24], 0x08);
    generic_message::Cursor c(w.bytes(), true);
    ASSERT_EQ(*c.read_u32(), 0xDDCCBBAAu);
    auto id = decode_message_identity(c);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->source_guid, guid(5, rtps::EntityKind::Participant));
    EXPECT_EQ(id->sequence_number, 0x0102030405060708);
    // The cursor must end where the writer did, having skipped the same filling.
    EXPECT_EQ(c.pos(), 32u);
}

// ---------------------------------------------------------------------------
// Round trips

TEST(GenericMessage, RoundTrips) {
    std::vector<ParticipantGenericMessage> cases;
    cases.push_back(sample_message());
    {
        ParticipantGenericMessage m = sample_message();
        m.message_class_id = "";  // written as length 1 and one NUL
        m.message_data.push_back({"", {}, {}});
        cases.push_back(m);
    }
    {
        ParticipantGenericMessage m = sample_message();
        m.message_class_id = "dds.sec.auth_request";
        // Covers multi-byte UTF-8 values, an empty property name and value, empty and one-octet
        // binary values, and a 33-octet value that leaves the next field unaligned.
        m.message_data.push_back({"DDS:Auth:PKI-DH:1.0+Req",
                                  {{"dh1", "x"}, {"c.id", "é€ unicode"}, {"", ""}},
                                  {{"challenge1", Bytes(33, 0x5A)}, {"b", {}}, {"c", {1}}}});
        // Five octets end this holder off a multiple of 4, so the holder after it has to be padded
        // before its class id.
        m.message_data.push_back({"x", {}, {{"odd", {1, 2, 3, 4, 5}}}});
        m.message_data.push_back({"y", {{"k", "v"}}, {}});
        m.message_data.push_back({"with\0nul", {}, {}});
        cases.push_back(m);
    }
    for (const auto& m : cases) {
        auto got = decode_generic_message(encode_generic_message(m));
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_EQ(*got, m) << m.message_class_id;
        // from_cdr_le takes the body without the encapsulation header and must agree with the
        // full-payload path.
        auto body = ParticipantGenericMessage::from_cdr_le(m.to_cdr_le());
        ASSERT_TRUE(body.has_value());
        EXPECT_EQ(*body, m);
        // Copies are deep and equal.
        ParticipantGenericMessage copy = m;
        EXPECT_EQ(copy, m);
    }
    // For the empty class id, offsets 96..103 hold length 1, the lone NUL and three filling bytes.
    const Bytes empty_class = cases[1].to_cdr_le();
    EXPECT_EQ(Bytes(empty_class.begin() + 96, empty_class.begin() + 104), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Encapsulation

TEST(GenericMessage, EncapsulationHeader) {
    Bytes body = body_of(sample_message());
    auto with = [&](Bytes header) {
        header.insert(header.end(), body.begin(), body.end());
        return header;
    };
    EXPECT_TRUE(decode_generic_message(with({0x00, 0x01, 0x00, 0x00})).has_value());
    // The last two header bytes do not affect decoding: 12 34 is accepted like 00 00.
    EXPECT_TRUE(decode_generic_message(with({0x00, 0x01, 0x12, 0x34})).has_value());
    for (const Bytes& h : {Bytes{0x00, 0x00, 0x00, 0x00}, Bytes{0x00, 0x03, 0x00, 0x00}, Bytes{0x01, 0x00, 0x00, 0x00},
                           Bytes{0x00, 0x07, 0x00, 0x00}}) {
        auto got = decode_generic_message(with(h));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), SecurityError::codec("generic_message: only CDR_LE encapsulation supported"));
    }
    // Inputs of 0 to 3 bytes fail before the representation is looked at. Four zero bytes would
    // instead get the unsupported-encapsulation text.
    for (std::size_t n = 0; n < 4; ++n) {
        auto got = decode_generic_message(Bytes(n, 0));
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().message(), "generic_message: encapsulation-header truncated");
        EXPECT_EQ(got.error().kind(), 4);
    }
    // A header alone: the empty body is truncated.
    EXPECT_EQ(decode_generic_message(Bytes{0, 1, 0, 0}).error().message(), "generic_message: truncated");
}

// ---------------------------------------------------------------------------
// Refusals at every cap, and acceptance just below

struct BodyCase {
    std::string name;
    Bytes body;
    std::string error;  // empty: decodes
};

// The fixed part of a body, up to and excluding the class id.
Bytes fixed_part() {
    Bytes b = body_of(sample_message());
    // Keeps offsets 0..95: the five GUIDs and two sequence numbers, without the class id or holder
    // count.
    b.resize(96);
    return b;
}

// field is copied verbatim, so its length word may disagree with its bytes. The holder count is
// then aligned to 4 and written, 0 by default.
Bytes body_with_class_id_field(const Bytes& field, std::uint32_t holders = 0) {
    Bytes b = fixed_part();
    b.insert(b.end(), field.begin(), field.end());
    pad4(b);
    put_u32(b, holders);
    return b;
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Adds no NUL and no padding, so the length can claim more or fewer bytes than follow.
Bytes text_field(std::uint32_t length, const std::string& bytes) {
    Bytes f;
    put_u32(f, length);
    f.insert(f.end(), bytes.begin(), bytes.end());
    return f;
}

Bytes body_with_holder_bytes(const Bytes& holder, std::uint32_t count = 1) {
    // Class id "a" takes 96..102, padding brings it to 104, and the count fills 104..108. The
    // holder therefore starts at 108, which is 4-aligned as HolderBytes' own padding assumes.
    Bytes b = body_with_class_id_field(text_field(2, std::string("a\0", 2)), count);
    b.insert(b.end(), holder.begin(), holder.end());
    return b;
}

// A holder written field by field, so counts and lengths can be forged.
struct HolderBytes {
    Bytes b;
    HolderBytes& text(const std::string& s) {
        put_text(b, s);
        return *this;
    }
    // Like text, but the length is forged and no NUL is appended.
    HolderBytes& raw_text(std::uint32_t length, const std::string& bytes) {
        pad4(b);
        put_u32(b, length);
        b.insert(b.end(), bytes.begin(), bytes.end());
        return *this;
    }
    HolderBytes& u32(std::uint32_t v) {
        pad4(b);
        put_u32(b, v);
        return *this;
    }
    // Octets go in without padding, as binary values sit on the wire; a text or count written
    // after them pads itself.
    HolderBytes& octets(const Bytes& o) {
        b.insert(b.end(), o.begin(), o.end());
        return *this;
    }
};

// A holder "big" announcing `announced` binary values, holding `values` of
// 8192 octets (8204 bytes each, after 16 bytes of class id and counts) and
// optionally one more of `last` octets.
Bytes big_holder(std::uint32_t announced, int values, int last) {
    HolderBytes h;
    // "big" takes 8 bytes, then property count 0 and binary count announced, 16 in all. Each full
    // value is "v" (6, padded to 8), its length word and 8192 octets, 8204 bytes. So 7 values end
    // at 57444, and a last value of 8080 octets (12 + 8080) brings the total to 65536.
    h.text("big").u32(0).u32(announced);
    for (int i = 0; i < values; ++i) h.text("v").u32(8192).octets(Bytes(8192, 2));
    // A negative last leaves the final value out, so announced can exceed the values present.
    if (last >= 0) h.text("v").u32(static_cast<std::uint32_t>(last)).octets(Bytes(last, 4));
    return h.b;
}

std::vector<BodyCase> body_cases() {
    std::vector<BodyCase> cases;
    const std::string s256(256, 'c');
    // Class ids are capped at 256 characters: length field 257 (with NUL) passes, 258 is refused.
    cases.push_back({"class id of 256 bytes", body_with_class_id_field(text_field(257, s256 + '\0')), ""});
    cases.push_back({"class id of 257 bytes", body_with_class_id_field(text_field(258, s256 + "c" + '\0')),
                     "generic_message: string > cap"});
    // Length 0 leaves no room for the NUL and has its own text, not the missing-NUL one.
    cases.push_back({"class id length 0", body_with_class_id_field(text_field(0, "")),
                     "generic_message: zero-length string (no NUL)"});
    cases.push_back({"class id without NUL", body_with_class_id_field(text_field(3, "abc")),
                     "generic_message: missing terminating NUL"});
    cases.push_back({"class id not UTF-8", body_with_class_id_field(text_field(3, std::string("\xC3\x28\0", 3))),
                     "generic_message: non-utf8"});
    cases.push_back(
        {"class id longer than the body", concat(fixed_part(), text_field(9, "abc")), "generic_message: truncated"});
    {
        Bytes b = fixed_part();
        put_u32(b, 2);
        b.insert(b.end(), {'a', 0});  // the holder count is missing
        cases.push_back({"no holder count", b, "generic_message: truncated"});
    }
    // No holder bytes follow, yet the fault is the cap and not truncation: the count is checked
    // before holders are read, even for 0xFFFFFFFF.
    cases.push_back({"65 holders", body_with_class_id_field(text_field(1, std::string(1, '\0')), 65),
                     "generic_message: message_data sequence too long"});
    cases.push_back({"count 0xFFFFFFFF", body_with_class_id_field(text_field(1, std::string(1, '\0')), 0xFFFFFFFF),
                     "generic_message: message_data sequence too long"});
    {
        Bytes holders;
        // Twelve zero bytes form the smallest holder: class id length 0 (the empty text), property
        // count 0, binary count 0.
        for (int i = 0; i < 64; ++i) holders.insert(holders.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        cases.push_back({"64 empty holders", body_with_holder_bytes(holders, 64), ""});
        cases.push_back({"64 holders announced, 63 present",
                         body_with_holder_bytes(Bytes(holders.begin(), holders.end() - 12), 64),
                         "token: truncated u32"});
    }
    {
        // A holder ending off a multiple of 4, then a second one whose start
        // lies past the end of the body.
        Bytes first = HolderBytes{}.text("h").u32(0).u32(1).text("o").u32(1).octets({7}).b;
        // The first holder is 29 bytes, so the body ends at 137. The second holder would start at
        // the next multiple of 4, 140, which lies past the end; the generic decoder reports this
        // itself.
        cases.push_back({"second holder past the end", body_with_holder_bytes(first, 2), "generic_message: truncated"});
        // Three filling bytes end the body at 140, so the second holder starts inside the body but
        // finds no bytes.
        Bytes filled = first;
        filled.insert(filled.end(), {0, 0, 0});
        cases.push_back({"second holder empty", body_with_holder_bytes(filled, 2), "token: truncated u32"});
        // With a count of 1, those three bytes are left over and ignored.
        cases.push_back({"trailing bytes ignored", body_with_holder_bytes(filled, 1), ""});
    }
    // Token caps.
    const std::string t8191(8191, 't');
    // Token texts are capped at 8191 characters: length field 8192 passes, 8193 is refused.
    cases.push_back(
        {"token text of 8191 bytes", body_with_holder_bytes(HolderBytes{}.text(t8191).u32(0).u32(0).b), ""});
    cases.push_back({"token text of 8192 bytes",
                     body_with_holder_bytes(HolderBytes{}.text(t8191 + "t").u32(0).u32(0).b),
                     "token: string exceeds cap"});
    // Unlike the class id, a token text of length 0 is accepted as the empty text.
    cases.push_back({"token text length 0", body_with_holder_bytes(HolderBytes{}.u32(0).u32(0).u32(0).b), ""});
    cases.push_back({"token text without NUL", body_with_holder_bytes(HolderBytes{}.raw_text(2, "ab").u32(0).u32(0).b),
                     "token: string missing trailing NUL"});
    cases.push_back({"token text not UTF-8",
                     body_with_holder_bytes(HolderBytes{}.raw_text(2, std::string("\xFF\0", 2)).u32(0).u32(0).b),
                     "token: string not UTF-8"});
    cases.push_back({"token text cut short", body_with_holder_bytes(HolderBytes{}.raw_text(40, "abc").b),
                     "token: truncated string"});
    cases.push_back(
        {"token count cut short", body_with_holder_bytes(HolderBytes{}.text("abc").b), "token: truncated u32"});
    {
        HolderBytes h;
        h.text("p").u32(256);
        // Each property is two empty texts (length words 0), 8 bytes; the final u32 is the binary
        // count.
        for (int i = 0; i < 256; ++i) h.u32(0).u32(0);
        h.u32(0);
        cases.push_back({"256 properties", body_with_holder_bytes(h.b), ""});
    }
    // No property bytes follow 257 here, so the count meets the cap before any property is read.
    // The same holds for the binary count below.
    cases.push_back({"257 properties", body_with_holder_bytes(HolderBytes{}.text("p").u32(257).b),
                     "token: property count exceeds cap"});
    cases.push_back({"257 binary properties", body_with_holder_bytes(HolderBytes{}.text("p").u32(0).u32(257).b),
                     "token: binary_property count exceeds cap"});
    cases.push_back(
        {"binary value of 8192 octets",
         body_with_holder_bytes(HolderBytes{}.text("p").u32(0).u32(1).text("b").u32(8192).octets(Bytes(8192, 1)).b),
         ""});
    // All 8193 octets are present, so the refusal comes from the cap and not from truncation.
    cases.push_back(
        {"binary value of 8193 octets",
         body_with_holder_bytes(HolderBytes{}.text("p").u32(0).u32(1).text("b").u32(8193).octets(Bytes(8193, 1)).b),
         "token: binary value exceeds cap"});
    cases.push_back(
        {"binary value cut short",
         body_with_holder_bytes(HolderBytes{}.text("p").u32(0).u32(1).text("b").u32(10).octets(Bytes(9, 1)).b),
         "token: truncated binary"});
    {
        // Holders near the 65536-byte window.
        auto big = big_holder;
        const Bytes exact = big(8, 7, 8080);
        cases.push_back({"holder of exactly 65536 bytes", body_with_holder_bytes(exact), ""});
        cases.push_back(
            {"holder of 65536 bytes, more bytes after it", body_with_holder_bytes(concat(exact, Bytes(64, 0))), ""});
        // 8081 octets make 65537 bytes. Because the input goes on past the window, the fault is
        // the cap.
        cases.push_back({"holder of 65537 bytes, input going on", body_with_holder_bytes(big(8, 7, 8081)),
                         "token: payload exceeds DoS cap"});
        // 16 + 8 × 8204 = 65648 bytes.
        cases.push_back(
            {"holder of 65648 bytes", body_with_holder_bytes(big(8, 8, -1)), "token: payload exceeds DoS cap"});
        // Announcing 8 values but ending after 7: the input ends inside the
        // window, so the fault is the truncation.
        cases.push_back(
            {"holder cut inside the window", body_with_holder_bytes(big(8, 7, -1)), "token: truncated u32"});
        // Two holders of 57444 bytes each: the window is per holder.
        const Bytes sixty = big(7, 7, -1);
        // 57444 is a multiple of 4, so the second holder stays aligned. Together the two exceed
        // 65536 and still pass.
        cases.push_back({"two holders of 57444 bytes", body_with_holder_bytes(concat(sixty, sixty), 2), ""});
    }
    {
        // A body of exactly 262144 bytes passes the size check; one more byte
        // does not (the trailing bytes are otherwise ignored).
        Bytes exact = body_with_class_id_field(text_field(1, std::string(1, '\0')));
        // The zero-holder body is 108 bytes; the 0xEE filling after it is trailing data.
        exact.resize(262144, 0xEE);
        cases.push_back({"body of 262144 bytes", exact, ""});
        Bytes over = exact;
        over.push_back(0);
        cases.push_back({"body of 262145 bytes", over, "generic_message: payload exceeds DoS cap"});
    }
    return cases;
}

TEST(GenericMessage, CapsAndFaults) {
    for (const BodyCase& c : body_cases()) {
        auto got = ParticipantGenericMessage::from_cdr_le(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error();
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error().message(), c.error) << c.name;
            EXPECT_EQ(got.error().kind(), SecurityError::CODEC) << c.name;
        }
        // The sample payload reaches the same verdict through the header check.
        Bytes payload{0, 1, 0, 0};
        payload.insert(payload.end(), c.body.begin(), c.body.end());
        auto via = decode_generic_message(payload);
        EXPECT_EQ(via.has_value(), got.has_value()) << c.name;
    }
}

TEST(GenericMessage, DecodedValuesAtTheCaps) {
    const std::string s256(256, 'c');
    // All 256 characters come back, with only the terminating NUL dropped.
    auto at_cap = ParticipantGenericMessage::from_cdr_le(body_with_class_id_field(text_field(257, s256 + '\0')));
    ASSERT_TRUE(at_cap.has_value());
    EXPECT_EQ(at_cap->message_class_id, s256);
    // An earlier NUL stays part of the class id.
    auto inner_nul =
        ParticipantGenericMessage::from_cdr_le(body_with_class_id_field(text_field(4, std::string("a\0b\0", 4))));
    ASSERT_TRUE(inner_nul.has_value());
    // Length 4 holds a, NUL, b, NUL. Only the final NUL is stripped, which leaves three bytes.
    EXPECT_EQ(inner_nul->message_class_id, std::string("a\0b", 3));
    // The holder at the window's edge occupies exactly 65536 bytes.
    const Bytes exact = big_holder(8, 7, 8080);
    // Eight trailing bytes show that consumption stops at the holder's end, 65536, not at the
    // input's end.
    auto edge = token::decode_consumed(concat(exact, Bytes(8, 0)), true);
    ASSERT_TRUE(edge.has_value()) << edge.error();
    EXPECT_EQ(edge->second, 65536u);
    EXPECT_EQ(edge->first.binary_properties.size(), 8u);
    // Seven full values: 16 + 7 × 8204 = 57444 bytes consumed.
    EXPECT_EQ(token::decode_consumed(big_holder(7, 7, -1), true)->second, 57444u);
    // A token text of length field 0 is the empty text.
    auto empty = ParticipantGenericMessage::from_cdr_le(body_with_holder_bytes(HolderBytes{}.u32(0).u32(0).u32(0).b));
    ASSERT_TRUE(empty.has_value());
    ASSERT_EQ(empty->message_data.size(), 1u);
    // A holder with every field empty equals a default-constructed DataHolder.
    EXPECT_EQ(empty->message_data[0], (DataHolder{}));
}

TEST(GenericMessage, EveryTruncationOfTheFixedPartIsRefused) {
    ParticipantGenericMessage m = sample_message();
    // One holder after the 120-byte fixed part, so every cut falls either in the generic fields or
    // in the holder.
    m.message_data.push_back({"abc", {{"k", "v"}}, {{"b", {1, 2, 3}}}});
    const Bytes body = m.to_cdr_le();
    for (std::size_t n = 0; n < body.size(); ++n) {
        auto got = ParticipantGenericMessage::from_cdr_le(Bytes(body.begin(), body.begin() + n));
        ASSERT_FALSE(got.has_value()) << n;
        // Cuts below 120 land in the GUIDs, sequence numbers, class id or holder count. From 120
        // on, the holder goes to the token decoder, which reports the fault; at 120 itself no
        // holder bytes remain.
        if (n < 120) {
            EXPECT_EQ(got.error().message(), "generic_message: truncated") << n;
        } else {
            EXPECT_EQ(got.error().message().substr(0, 7), "token: ") << n;
        }
    }
    // The uncut body decodes, so each refusal above comes from the cut alone.
    EXPECT_TRUE(ParticipantGenericMessage::from_cdr_le(body).has_value());
}

}  // namespace
}  // namespace kaldrin::security
