// The two sample types: ShapeType bodies byte for byte, decoded from the
// shape samples Cyclone DDS and Fast DDS sent, and RawBytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captures.hpp"
#include "dcps/services/raw_bytes.hpp"
#include "dcps/services/shape_type.hpp"
#include "foundation/hash.hpp"
#include "rtps/records/publication_data.hpp"

namespace kaldrin::dcps {
namespace {

using test::Bytes;

// Encodes a sample after whatever `out` already holds. `out` is taken by value, so a caller's
// prefix vector is copied and left unchanged. The encode result is only checked with EXPECT, so
// the bytes are returned even when encoding fails.
Bytes encoded(const ShapeType& s, Bytes out = {}) {
    auto r = ShapeType::encode(s, out);
    EXPECT_TRUE(r);
    return out;
}

TEST(ShapeTypeEncode, ExactBytes) {
    struct Case {
        ShapeType sample;
        Bytes body;
    };
    // Each body is little-endian CDR: a 4-byte length that counts the NUL, the characters, the
    // NUL, zero padding up to a multiple of 4, then x, y and shapesize. For BLUE that is 5,0,0,0,
    // then BLUE and a NUL (9 bytes), 3 pad bytes to reach 12, then 12 bytes of integers, 24 in
    // all. The RED case writes the int32 minimum as -2147483647 - 1 because 2147483648 does not
    // fit in int; its bytes are 0,0,0,0x80.
    const Case cases[] = {
        {{"", 1, 2, 3}, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}},
        {{"BLUE", 10, 20, 30}, {5, 0, 0, 0, 'B', 'L', 'U', 'E', 0, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0}},
        {{"RED", -1, -2, -2147483647 - 1},
         {4, 0, 0, 0, 'R', 'E', 'D', 0, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0, 0, 0, 0x80}},
        {{"GREEN", 0, 0, 0}, {6, 0, 0, 0, 'G', 'R', 'E', 'E', 'N', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encoded(c.sample), c.body) << c.sample.color;
        // 17 + L + P bytes.
        const std::size_t l = c.sample.color.size();
        // The 17 is 4 length bytes, 1 NUL and 12 integer bytes; the padding rounds 4 + l + 1 up to
        // a multiple of 4. For RED, l = 3 and (5 + 3) % 4 = 0, so the padding is 0 and the size is
        // 20. For GREEN, l = 5 and (5 + 5) % 4 = 2, so the padding is 2 and the size is 24.
        EXPECT_EQ(c.body.size(), 17 + l + (4 - (5 + l) % 4) % 4);
        // Decoding each exact body must give the sample back, so both directions are pinned to the
        // same bytes.
        auto back = ShapeType::decode(c.body);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, c.sample);
    }
    // The empty color: length 1, a NUL, three zero bytes, then the three
    // integers: 4 + 1 + 3 + 12 = 20 bytes (standard CDR, as the peers write it).
    EXPECT_EQ(encoded({"", 0, 0, 0}).size(), 20u);
}

// Alignment padding is counted from the start of the encoded body, not from the start of the
// vector. After a 3-byte prefix the body is therefore appended unchanged, with no extra padding
// for the odd offset.
TEST(ShapeTypeEncode, AppendsWithoutRealigning) {
    const Bytes prefix = {0xaa, 0xbb, 0xcc};
    const Bytes alone = encoded({"BLUE", 10, 20, 30});
    const Bytes after = encoded({"BLUE", 10, 20, 30}, prefix);
    ASSERT_EQ(after.size(), prefix.size() + alone.size());
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 3), prefix);
    EXPECT_EQ(Bytes(after.begin() + 3, after.end()), alone);
}

// The error text names the field whose read failed, so truncating at different points tells which
// step stopped the decoding.
TEST(ShapeTypeDecode, Failures) {
    struct Case {
        const char* what;
        Bytes body;
        const char* error;
    };
    // The 24 bytes of blue are laid out as: length at 0..3, BLUE and its NUL at 4..8, padding at
    // 9..11, x at 12..15, y at 16..19, shapesize at 20..23. A cut at 10 falls inside the padding,
    // yet it is reported as an x failure just like the cut at 12.
    const Bytes blue = encoded({"BLUE", 10, 20, 30});
    const Case cases[] = {
        {"empty input", {}, "ShapeType.color decoding"},
        {"short length", {5, 0, 0}, "ShapeType.color decoding"},
        {"length 0", {0, 0, 0, 0, 0, 0, 0, 0}, "ShapeType.color decoding"},
        {"length past the end", {9, 0, 0, 0, 'B', 'L', 'U', 'E', 0}, "ShapeType.color decoding"},
        {"no NUL", {4, 0, 0, 0, 'R', 'E', 'D', 'X', 0, 0, 0, 0}, "ShapeType.color decoding"},
        {"not UTF-8", {3, 0, 0, 0, 0xc3, 0x28, 0, 0}, "ShapeType.color decoding"},
        {"ends after color and padding", Bytes(blue.begin(), blue.begin() + 12), "ShapeType.x decoding"},
        {"padding missing", Bytes(blue.begin(), blue.begin() + 10), "ShapeType.x decoding"},
        {"y short", Bytes(blue.begin(), blue.begin() + 19), "ShapeType.y decoding"},
        {"shapesize short", Bytes(blue.begin(), blue.begin() + 23), "ShapeType.shapesize decoding"},
    };
    for (const auto& c : cases) {
        auto r = ShapeType::decode(c.body);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().text, c.error) << c.what;
    }
}

TEST(ShapeTypeDecode, LenientWhereTheLayoutAllows) {
    // Extra bytes after shapesize are ignored; padding bytes are not looked
    // at; a NUL inside the color stays part of it.
    Bytes body = encoded({"BLUE", 10, 20, 30});
    body.insert(body.end(), {1, 2, 3});
    // Byte 9 is the first padding byte after the NUL at byte 8. Overwriting it must not affect the
    // result.
    body[9] = 0x55;
    auto r = ShapeType::decode(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (ShapeType{"BLUE", 10, 20, 30}));

    // The length 4 covers A, NUL, B and the final NUL. Only the last NUL is treated as the
    // terminator. Since 4 + 4 = 8 is already aligned, x follows without padding.
    const Bytes inner_nul = {4, 0, 0, 0, 'A', 0, 'B', 0, 7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0};
    auto s = ShapeType::decode(inner_nul);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->color, std::string("A\0B", 3));
}

// Every shape sample the two peers sent, read through its encapsulation
// header; re-encoding gives the captured body back byte for byte.
TEST(ShapeTypeDecode, CapturedSamples) {
    // `index` selects one sample when a capture holds several data submessages. `encapsulation` is
    // the second header byte: 0x01 is CDR_LE and 0x07 is CDR2_LE, as in the EncapsulationHeaders
    // table below.
    struct Case {
        const char* file;
        std::size_t index;
        std::uint8_t encapsulation;
        ShapeType sample;
    };
    const Case cases[] = {
        {"cyclone/08-user-data-xcdr1.bin", 0, 0x01, {"BLUE", 10, 20, 30}},
        {"cyclone/09-user-data-xcdr1-final-hb.bin", 0, 0x01, {"RED", 102, 200, 40}},
        {"cyclone/10-user-data-xcdr2.bin", 0, 0x07, {"BLUE", 10, 20, 30}},
        {"cyclone/11-user-data-besteffort.bin", 0, 0x01, {"BLUE", 10, 20, 30}},
        {"cyclone/17-gap-with-data.bin", 0, 0x01, {"BLUE", 1, 50, 25}},
        {"cyclone/17-gap-with-data.bin", 1, 0x01, {"RED", 3, 50, 25}},
        {"fastdds/04-user-data-xcdr1.bin", 0, 0x01, {"BLUE", 10, 20, 30}},
        {"fastdds/12-gap-with-data.bin", 0, 0x01, {"BLUE", 1, 50, 25}},
        {"fastdds/12-gap-with-data.bin", 1, 0x01, {"RED", 3, 50, 25}},
    };
    for (const auto& c : cases) {
        const auto data = test::captured_data(c.file);
        ASSERT_GT(data.size(), c.index) << c.file;
        const Bytes& payload = data[c.index].payload;
        ASSERT_GE(payload.size(), 4u);
        EXPECT_EQ(payload[1], c.encapsulation) << c.file;
        auto s = ShapeType::decode_encapsulated(payload);
        ASSERT_TRUE(s) << c.file << ": " << s.error().to_string();
        EXPECT_EQ(*s, c.sample) << c.file;
        // Re-encoding must equal the captured body after its 4-byte header. This holds for the
        // XCDR2 capture as well, so for this type both representations have the same body.
        EXPECT_EQ(encoded(c.sample), Bytes(payload.begin() + 4, payload.end())) << c.file;
    }
}

TEST(ShapeTypeDecode, CapturedFragmentedSample) {
    const Bytes sample =
        test::reassembled_sample({"cyclone/22-data-frag-shape-01of05.bin", "cyclone/23-data-frag-shape-02of05.bin",
                                  "cyclone/24-data-frag-shape-03of05.bin", "cyclone/25-data-frag-shape-04of05.bin",
                                  "cyclone/26-data-frag-shape-05of05.bin"});
    // The size works out as a 4-byte header, then 4 length bytes, 60000 characters and a NUL
    // (60005 bytes), 3 padding bytes to reach 60008, then 12 integer bytes. That gives 60020 bytes
    // of body plus 4 of header, 60024 in all.
    ASSERT_EQ(sample.size(), 60024u);
    auto s = ShapeType::decode_encapsulated(sample);
    ASSERT_TRUE(s) << s.error().to_string();
    std::string red;
    for (int i = 0; i < 20000; ++i) red += "RED";
    EXPECT_EQ(*s, (ShapeType{red, 1, 2, 3}));
    EXPECT_EQ(encoded(*s), Bytes(sample.begin() + 4, sample.end()));
}

// A dispose carries only the key: it is no sample.
TEST(ShapeTypeDecode, CapturedKeyOnlyPayloadIsNoSample) {
    // The dispose payload holds the color but nothing after it, so decoding stops at x.
    const auto data = test::captured_data("cyclone/18-user-dispose.bin");
    ASSERT_EQ(data.size(), 1u);
    auto s = ShapeType::decode_encapsulated(data[0].payload);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "ShapeType.x decoding");
}

// The second header byte chooses the layout: 0/1 is CDR, 6/7 is CDR2, 8/9 is delimited CDR2, with
// even values big-endian and odd values little-endian. Parameter-list kinds and a nonzero first
// byte are rejected.
TEST(ShapeTypeDecode, EncapsulationHeaders) {
    const Bytes le = encoded({"BLUE", 10, 20, 30});
    const Bytes be = {0, 0, 0, 5, 'B', 'L', 'U', 'E', 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30};
    auto with = [](Bytes header, const Bytes& body) {
        header.insert(header.end(), body.begin(), body.end());
        return header;
    };
    // Prefixes the body with a 4-byte delimiter that holds its size, in the body's byte order. The
    // size fits in one byte because the body is 24 bytes.
    auto delimited = [&](Bytes header, const Bytes& body, bool little) {
        const auto n = static_cast<std::uint8_t>(body.size());
        Bytes d = little ? Bytes{n, 0, 0, 0} : Bytes{0, 0, 0, n};
        d.insert(d.end(), body.begin(), body.end());
        d.insert(d.end(), {0xee, 0xee, 0xee, 0xee});  // beyond the delimiter: not read
        return with(std::move(header), d);
    };
    const ShapeType blue{"BLUE", 10, 20, 30};
    const std::vector<std::pair<const char*, Bytes>> good = {
        {"CDR_BE", with({0, 0, 0, 0}, be)},
        {"CDR_LE", with({0, 1, 0, 0}, le)},
        {"CDR2_BE", with({0, 6, 0, 0}, be)},
        {"CDR2_LE", with({0, 7, 0, 0}, le)},
        {"D_CDR2_BE", delimited({0, 8, 0, 0}, be, false)},
        {"D_CDR2_LE", delimited({0, 9, 0, 0}, le, true)},
    };
    for (const auto& [name, payload] : good) {
        auto s = ShapeType::decode_encapsulated(payload);
        ASSERT_TRUE(s) << name << ": " << s.error().to_string();
        EXPECT_EQ(*s, blue) << name;
    }
    // The delimiter claims 200 bytes, but only 24 follow it, so decoding must fail instead of
    // reading past the end.
    Bytes overrun = with({0, 9, 0, 0}, Bytes{200, 0, 0, 0});
    overrun.insert(overrun.end(), le.begin(), le.end());
    const std::vector<std::pair<const char*, Bytes>> bad = {
        {"short header", {0, 1, 0}},
        {"PL_CDR_LE", with({0, 3, 0, 0}, le)},
        {"PL_CDR2_LE", with({0, 0x0b, 0, 0}, le)},
        {"unknown", with({1, 1, 0, 0}, le)},
        {"delimiter past the end", overrun},
        {"no delimiter", {0, 9, 0, 0, 1}},
    };
    for (const auto& [name, payload] : bad) {
        auto s = ShapeType::decode_encapsulated(payload);
        ASSERT_FALSE(s) << name;
        EXPECT_EQ(s.error().text, "ShapeType encapsulation decoding") << name;
    }
}

// The key hash is the MD5 of the big-endian key holder: the very hash Fast
// DDS put in the KEY_HASH of its dispose of BLUE.
TEST(ShapeTypeKey, MatchesCapturedKeyHash) {
    // The key holder is the color in big-endian CDR: length 5, then BLUE and its NUL, with no
    // trailing padding. The key hash is computed from these holder bytes.
    const auto data = test::captured_data("fastdds/13-user-dispose.bin");
    ASSERT_EQ(data.size(), 1u);
    ASSERT_TRUE(data[0].inline_qos.has_value());
    const auto* kh = data[0].inline_qos->find(rtps::pid::PID_KEY_HASH);
    ASSERT_NE(kh, nullptr);
    const auto key = ShapeType::key({"BLUE", 1, 2, 3});
    EXPECT_EQ(Bytes(key.hash.begin(), key.hash.end()), kh->value);
    EXPECT_EQ(foundation::to_hex(key.hash), "cac217c318363f8ef1160eeedef9e886");
    EXPECT_EQ(key.holder, (Bytes{0, 0, 0, 5, 'B', 'L', 'U', 'E', 0}));
    // Only the color is key.
    EXPECT_EQ(ShapeType::key({"BLUE", 9, 9, 9}).hash, key.hash);
    EXPECT_EQ(key_hash_and_holder(ShapeType{"BLUE", 0, 0, 0}).hash, key.hash);
}

// The type information ShapeType endpoints announce is, byte for byte, what
// Cyclone DDS announced for its ShapeType writer of the same IDL: the same
// type object hashes, so each side recognises the other's type as its own.
TEST(ShapeTypeInformation, IsWhatCycloneAnnouncesForTheSameIdl) {
    // Both the encoded bytes and the decoded value are compared. A match on only one of them could
    // hide a difference in encoding or in decoding.
    const auto data = test::captured_data("cyclone/03-sedp-data-w.bin");
    ASSERT_EQ(data.size(), 1u);
    const auto record = rtps::records::PublicationBuiltinTopicData::from_pl_cdr_le(data[0].payload);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->type_information);
    EXPECT_EQ(ShapeType::type_information().encode(), *record->type_information);
    EXPECT_EQ(rtps::records::decode_type_information_value(record->type_information), ShapeType::type_information());
}

// RawBytes encode appends the value's bytes unchanged after what `out` already holds. Decode
// returns the whole buffer, including the leading 7, and an empty buffer decodes to an empty
// value. The type is unkeyed, so its key is UNKEYED_KEY_HASH with an empty holder.
TEST(RawBytes, BytesUnchanged) {
    EXPECT_EQ(RawBytes::TYPE_NAME, "kaldrin::RawBytes");
    EXPECT_EQ(ShapeType::TYPE_NAME, "ShapeType");
    Bytes out = {7};
    ASSERT_TRUE(RawBytes::encode(RawBytes{{0, 1, 0xff}}, out));
    EXPECT_EQ(out, (Bytes{7, 0, 1, 0xff}));
    auto back = RawBytes::decode(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->value, out);
    EXPECT_TRUE(RawBytes::decode({})->value.empty());
    const auto key = key_hash_and_holder(RawBytes{{1, 2}});
    EXPECT_EQ(key.hash, cdr::UNKEYED_KEY_HASH);
    EXPECT_TRUE(key.holder.empty());
}

}  // namespace
}  // namespace kaldrin::dcps
