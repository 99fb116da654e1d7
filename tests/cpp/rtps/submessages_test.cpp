/*
 * Checks the RTPS submessage codecs against hand-built wire bodies: sequence-number and
 * fragment-number sets, DATA, DATA_FRAG, HEARTBEAT, HEARTBEAT_FRAG, ACKNACK, NACK_FRAG, GAP and
 * INFO_REPLY. The anonymous-namespace Body builder appends fields in a chosen byte order through
 * WireWriter. Table tests feed those bytes to each read function and compare either the decoded
 * fields or the exact WireCodecError, whose unexpected_eof form carries the octets needed and the
 * offset where they were needed. Round-trip tests write each submessage in both byte orders, check
 * the flags octet and body size, and require the reread value to equal the original.
 */
#include "rtps/wire/submessages.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rtps/wire/inline_qos.hpp"

using namespace kaldrin::rtps;

namespace {

using Bytes = std::vector<std::uint8_t>;

// LE is the E flag, the bit that makes readers decode multi-byte fields little-endian; BE leaves
// it clear. Later tests expect big-endian flags to equal the little-endian ones with bit 0x01
// removed.
constexpr std::uint8_t LE = submessage_flag::E;
constexpr std::uint8_t BE = 0;

// Little helpers that build bodies field by field.
struct Body {
    // Octets built so far; every builder method appends to the end, so fields land in call order.
    Bytes b;
    // Byte order used for each multi-byte field appended after this is set.
    bool le = true;
    // A single octet, so byte order plays no part.
    Body& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Each call wraps b in a fresh WireWriter, so no writer state carries over between fields.
    Body& u16(std::uint16_t v) {
        WireWriter(b, le).u16(v);
        return *this;
    }
    Body& u32(std::uint32_t v) {
        WireWriter(b, le).u32(v);
        return *this;
    }
    // Appends eight octets; the cases below count sn() as 8, for example sn(7).u32(0) ends at 12.
    Body& sn(SequenceNumber v) {
        WireWriter(b, le).sequence_number(v);
        return *this;
    }
    // Appends four octets: two entity ids plus one sequence number make the 16-octet header of
    // ACKNACK and GAP.
    Body& eid(std::uint32_t v) {
        WireWriter(b, le).entity_id(EntityId::from_u32(v));
        return *this;
    }
    Body& raw(const Bytes& x) {
        b.insert(b.end(), x.begin(), x.end());
        return *this;
    }
    // Used for padding before a start position, for bitmap words and for deliberately truncated or
    // over-long bodies.
    Body& zeros(std::size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
};

// Fresh empty builders; the boolean sets the byte order of everything appended later.
Body le_body() { return Body{{}, true}; }
Body be_body() { return Body{{}, false}; }

// ASSERT_FALSE ends only this helper when the result holds a value, so error() is never read from
// a successful result; the error must match exactly, message included.
template <typename T>
void expect_error(const WireResult<T>& r, const WireCodecError& e, const std::string& name) {
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), e) << name << ": got " << r.error().to_string();
}

// Exact errors the set readers return when numBits is above 256; tests compare the full text.
const WireCodecError SN_CAP = WireCodecError::invalid("SequenceNumberSet.numBits exceeds RTPS_BITMAP_MAX_BITS (256)");
const WireCodecError FN_CAP = WireCodecError::invalid("FragmentNumberSet.numBits exceeds RTPS_BITMAP_MAX_BITS (256)");

}  // namespace

// ---------------------------------------------------------------------------
// Sets

TEST(SequenceNumberSetTest, ReadTable) {
    // pos is the offset where reading starts and le the byte order; want holds either the decoded
    // set with the offset just past it, or the error.
    struct Case {
        std::string name;
        Bytes wire;
        std::size_t pos;
        bool le;
        WireResult<SequenceNumberSet::Read> want;
    };
    auto ok = [](SequenceNumber base, std::uint32_t nb, std::vector<std::uint32_t> words, std::size_t end) {
        return WireResult<SequenceNumberSet::Read>(SequenceNumberSet::Read{{base, nb, std::move(words)}, end});
    };
    auto err = [](WireCodecError e) { return WireResult<SequenceNumberSet::Read>(std::unexpected(e)); };
    // Layout is an 8-octet base, a 4-octet numBits, then ceil(numBits/32) words: 33 bits need two
    // words, ending at 8+4+8=20, and 256 bits need eight, ending at 44. The cap is checked before
    // the words, so 0xFFFFFFFF fails with SN_CAP although no words follow. A short bitmap reports
    // the whole bitmap length: numBits 64 needs 8 octets at 12 but finds 4, giving
    // unexpected_eof(8, 12).
    std::vector<Case> cases = {
        {"num_bits 0: 12 octets", le_body().sn(7).u32(0).b, 0, true, ok(7, 0, {}, 12)},
        {"num_bits 33: two words", le_body().sn(1).u32(33).u32(0x80000000).u32(0x80000000).b, 0, true,
         ok(1, 33, {0x80000000, 0x80000000}, 20)},
        {"num_bits 256: eight words", le_body().sn(1).u32(256).zeros(32).b, 0, true,
         ok(1, 256, std::vector<std::uint32_t>(8, 0), 44)},
        {"num_bits 257 rejected", le_body().sn(1).u32(257).zeros(64).b, 0, true, err(SN_CAP)},
        {"num_bits 0xFFFFFFFF rejected before any allocation", le_body().sn(1).u32(0xFFFFFFFF).b, 0, true, err(SN_CAP)},
        {"at position 8, big-endian", be_body().zeros(8).sn(-1).u32(1).u32(0x80000000).b, 8, false,
         ok(-1, 1, {0x80000000}, 24)},
        {"base short", le_body().zeros(7).b, 0, true, err(WireCodecError::unexpected_eof(8, 0))},
        {"position past the end", le_body().zeros(4).b, 8, true, err(WireCodecError::unexpected_eof(8, 8))},
        {"num_bits short", le_body().zeros(4).sn(1).u16(0).b, 4, true, err(WireCodecError::unexpected_eof(4, 12))},
        {"words short", le_body().sn(1).u32(64).u32(0).b, 0, true, err(WireCodecError::unexpected_eof(8, 12))},
    };
    // Success cases compare both the set and the end offset, so a reader that consumed the wrong
    // number of words fails even if the set matches.
    for (const auto& c : cases) {
        auto got = SequenceNumberSet::read_from(c.wire, c.pos, c.le);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
            EXPECT_EQ(got->set, c.want->set) << c.name;
            EXPECT_EQ(got->end, c.want->end) << c.name;
        } else {
            expect_error(got, c.want.error(), c.name);
        }
    }
}

// Same layout as the sequence-number set but with a 4-octet base, so the empty set ends at 8 and
// 256 bits end at 8+32=40.
TEST(FragmentNumberSetTest, ReadTable) {
    struct Case {
        std::string name;
        Bytes wire;
        std::size_t pos;
        WireResult<FragmentNumberSet::Read> want;
    };
    auto ok = [](FragmentNumber base, std::uint32_t nb, std::vector<std::uint32_t> words, std::size_t end) {
        return WireResult<FragmentNumberSet::Read>(FragmentNumberSet::Read{{base, nb, std::move(words)}, end});
    };
    auto err = [](WireCodecError e) { return WireResult<FragmentNumberSet::Read>(std::unexpected(e)); };
    // With the read starting at 16, base occupies 16..20 and numBits 20..24; numBits 40 needs two
    // words (8 octets) at 24 and only 4 are there, giving unexpected_eof(8, 24).
    std::vector<Case> cases = {
        {"empty", le_body().u32(3).u32(0).b, 0, ok(3, 0, {}, 8)},
        {"one word", le_body().zeros(16).u32(2).u32(32).u32(0xFFFFFFFF).b, 16, ok(2, 32, {0xFFFFFFFF}, 28)},
        {"256 accepted", le_body().u32(1).u32(256).zeros(32).b, 0, ok(1, 256, std::vector<std::uint32_t>(8), 40)},
        {"257 rejected", le_body().u32(1).u32(257).zeros(36).b, 0, err(FN_CAP)},
        {"base short", le_body().zeros(3).b, 0, err(WireCodecError::unexpected_eof(4, 0))},
        {"num_bits short", le_body().zeros(16).u32(1).b, 16, err(WireCodecError::unexpected_eof(4, 20))},
        {"words short", le_body().zeros(16).u32(1).u32(40).u32(0).b, 16, err(WireCodecError::unexpected_eof(8, 24))},
    };
    for (const auto& c : cases) {
        auto got = FragmentNumberSet::read_from(c.wire, c.pos, true);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
            EXPECT_EQ(got->set, c.want->set) << c.name;
            EXPECT_EQ(got->end, c.want->end) << c.name;
        } else {
            expect_error(got, c.want.error(), c.name);
        }
    }
}

// Bit 0 is the most significant bit of the first word and stands for base, bit 31 its least
// significant bit: {5, 32, 0x80000001} holds 5 and 5+31=36.
TEST(SequenceNumberSetTest, Members) {
    struct Case {
        SequenceNumberSet set;
        std::vector<SequenceNumber> members;
    };
    // Only bits below num_bits count: with 31 bits the bit for 36 is dropped, with 0 bits nothing
    // counts. Words absent from a short bitmap read as clear, and bit 32 (MSB of the second word)
    // maps to 10+32=42.
    const Case cases[] = {
        {{5, 32, {0x80000001}}, {5, 36}},
        {{5, 40, {0x80000001, 0}}, {5, 36}},
        {{5, 31, {0x80000001}}, {5}},
        {{5, 64, {0x80000001}}, {5, 36}},  // the missing second word counts as clear
        {{1, 0, {0xFFFFFFFF}}, {}},
        {{10, 33, {0x00000000, 0x80000000}}, {42}},
        // Numbers past the largest sequence number are left out, never wrapped.
        {{INT64_MAX - 1, 32, {0xF0000000}}, {INT64_MAX - 1, INT64_MAX}},
        // A hand-built set with an enormous count walks only its words.
        {{0, 0xFFFFFFFF, {0x00000001}}, {31}},
    };
    // Every listed member must also satisfy contains(), so members() and contains() are checked
    // against the same bits.
    for (const auto& c : cases) {
        EXPECT_EQ(c.set.members(), c.members) << c.set.base << "/" << c.set.num_bits;
        for (auto m : c.members) EXPECT_TRUE(c.set.contains(m)) << m;
        // base - 1 never belongs to a set; every base here is far enough above INT64_MIN for the
        // subtraction to stay in range.
        EXPECT_FALSE(c.set.contains(c.set.base - 1));
    }
}

// from_missing builds a set from a base and a list of missing fragment numbers and picks num_bits
// from the highest entry it sees.
TEST(FragmentNumberSetTest, FromMissing) {
    struct Case {
        FragmentNumber base;
        std::vector<FragmentNumber> missing;
        std::uint32_t num_bits;
        std::vector<std::uint32_t> words;
    };
    // Offsets from base become bits: 1 and 3 from base 1 are bits 0 and 2, giving 0xA0000000. 300
    // lies past the 256-bit window, so it sets no bit but num_bits is held at 256. With base 2, 33
    // is bit 31 and num_bits 32; 34 is bit 32 and num_bits 33. From 0xFFFFFFF0, 0xFFFFFFFF is bit
    // 15, i.e. 1 << 16.
    const Case cases[] = {
        {1, {1, 3, 300}, 256, {0xA0000000, 0, 0, 0, 0, 0, 0, 0}},
        {10, {3, 4}, 0, {}},
        {10, {}, 0, {}},
        {1, {1}, 1, {0x80000000}},
        {2, {2, 33}, 32, {0x80000001}},
        {2, {1, 34}, 33, {0x00000000, 0x80000000}},  // entries below base are left out
        {0xFFFFFFF0u, {0xFFFFFFFFu}, 16, {0x00010000}},
        {0, {0xFFFFFFFFu}, 256, std::vector<std::uint32_t>(8, 0)},
    };
    for (const auto& c : cases) {
        auto s = FragmentNumberSet::from_missing(c.base, c.missing);
        EXPECT_EQ(s.base, c.base);
        EXPECT_EQ(s.num_bits, c.num_bits) << c.base;
        EXPECT_EQ(s.bitmap, c.words) << c.base;
    }
    // Members of a set near the top of the range stop at 2^32 - 1.
    FragmentNumberSet top{0xFFFFFFFEu, 32, {0xFFFFFFFF}};
    // All 32 bits are set, but only 0xFFFFFFFE and 0xFFFFFFFF exist below 2^32, so the remaining
    // 30 bits yield nothing.
    EXPECT_EQ(top.members(), (std::vector<FragmentNumber>{0xFFFFFFFEu, 0xFFFFFFFFu}));
}

TEST(SequenceNumberSetTest, FromMissingAndWrite) {
    const std::vector<SequenceNumber> missing = {3, 4, 40, 400};
    // 400 is 397 past base 3, beyond the 256-bit window, so num_bits is 256 and members() yields
    // only 3, 4 and 40.
    auto s = SequenceNumberSet::from_missing(3, missing);
    EXPECT_EQ(s.num_bits, 256u);
    EXPECT_EQ(s.members(), (std::vector<SequenceNumber>{3, 4, 40}));

    // The wire form always agrees with its count: a short bitmap is written
    // with zero words and an oversized count is written as 256.
    SequenceNumberSet hand{1, 64, {0x80000000}};
    // The bitmap holds one word although 64 bits need two; the write pads it, so wire_size() and
    // the output length agree and the reread set has an explicit zero second word.
    Bytes out;
    hand.write_to(out, true);
    EXPECT_EQ(out.size(), hand.wire_size());
    auto back = SequenceNumberSet::read_from(out, 0, true);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->set, (SequenceNumberSet{1, 64, {0x80000000, 0}}));
    // 1000 bits with 40 words is written as 256 bits; end equal to the output size shows the
    // number of words written matches that count.
    SequenceNumberSet huge{1, 1000, std::vector<std::uint32_t>(40, 1)};
    out.clear();
    huge.write_to(out, false);
    auto back2 = SequenceNumberSet::read_from(out, 0, false);
    ASSERT_TRUE(back2.has_value());
    EXPECT_EQ(back2->set.num_bits, 256u);
    EXPECT_EQ(back2->end, out.size());
}

// ---------------------------------------------------------------------------
// DATA

TEST(DataSubmessageTest, ReadTable) {
    // Fixed 20-octet DATA header: extraFlags 0x1234, octetsToInlineQos 16, reader id, writer id
    // and writer sequence number 9.
    auto fixed = [](bool le) {
        Body b{{}, le};
        b.u16(0x1234).u16(16).eid(0x000001C7).eid(0x000001C2).sn(9);
        return b;
    };
    // check runs on a decoded submessage; error is set instead when decoding must fail.
    struct Case {
        std::string name;
        Bytes body;
        std::uint8_t flags;
        std::function<void(const DataSubmessage&)> check;
        std::optional<WireCodecError> error;
    };
    std::vector<Case> cases;
    // With only the 20 fixed octets and no Q flag, the payload is present but empty and inline QoS
    // is absent.
    cases.push_back({"exactly 20 octets: empty payload",
                     fixed(true).b,
                     LE,
                     [](const DataSubmessage& d) {
                         EXPECT_EQ(d.extra_flags, 0x1234);
                         EXPECT_EQ(d.reader_id.as_u32(), 0x000001C7u);
                         EXPECT_EQ(d.writer_id.as_u32(), 0x000001C2u);
                         EXPECT_EQ(d.writer_sn, 9);
                         EXPECT_FALSE(d.inline_qos.has_value());
                         ASSERT_TRUE(d.serialized_payload);
                         EXPECT_TRUE(d.serialized_payload->empty());
                     },
                     {}});
    // A parameter with id 1 and length 0, which the test treats as the sentinel, ends the list at
    // once, giving present but empty inline QoS.
    cases.push_back({"Q with only a sentinel",
                     fixed(true).u16(1).u16(0).b,
                     LE | submessage_flag::DATA_Q,
                     [](const DataSubmessage& d) {
                         ASSERT_TRUE(d.inline_qos.has_value());
                         EXPECT_TRUE(d.inline_qos->empty());
                         EXPECT_TRUE(d.serialized_payload->empty());
                     },
                     {}});
    {
        auto b = fixed(true);
        // In little-endian the low octet of octetsToInlineQos sits at index 2, so this changes it
        // from 16 to 20; the reader still takes inline QoS right after the fixed part.
        b.b[2] = 20;  // octetsToInlineQos 20: not consulted
        // Parameter 0x0071 with four value octets, which inline_qos_status_info reads as 1, then
        // the sentinel, then the five octets that must come out as the payload.
        b.u16(0x0071).u16(4).raw({0, 0, 0, 1}).u16(1).u16(0).raw({0, 1, 0, 0, 0xAA});
        cases.push_back({"inline QoS at 20 whatever octetsToInlineQos says",
                         b.b,
                         LE | submessage_flag::DATA_Q | submessage_flag::DATA_K,
                         [](const DataSubmessage& d) {
                             ASSERT_TRUE(d.inline_qos.has_value());
                             EXPECT_EQ(inline_qos_status_info(*d.inline_qos), 1u);
                             EXPECT_EQ(*d.serialized_payload, (Bytes{0, 1, 0, 0, 0xAA}));
                             EXPECT_TRUE(d.key_flag);
                             EXPECT_FALSE(d.non_standard_payload_flag);
                         },
                         {}});
    }
    // Big-endian body: the same fixed values must decode, the three trailing octets become the
    // payload, and the N flag sets non_standard_payload_flag.
    cases.push_back({"big-endian with payload and N",
                     fixed(false).raw({1, 2, 3}).b,
                     BE | submessage_flag::DATA_N | submessage_flag::DATA_D,
                     [](const DataSubmessage& d) {
                         EXPECT_EQ(d.extra_flags, 0x1234);
                         EXPECT_EQ(d.writer_sn, 9);
                         EXPECT_EQ(*d.serialized_payload, (Bytes{1, 2, 3}));
                         EXPECT_TRUE(d.non_standard_payload_flag);
                         EXPECT_FALSE(d.key_flag);
                     },
                     {}});
    // The 20-octet header is read as one piece, so 19 zeros fail with unexpected_eof(20, 0).
    cases.push_back({"19 octets", Bytes(19, 0), LE, nullptr, WireCodecError::unexpected_eof(20, 0)});
    // After the 4-octet parameter header no sentinel follows; the offset 4 is counted from the
    // start of the parameter list, not from the body.
    cases.push_back({"Q without sentinel", fixed(true).u16(0x0070).u16(0).b, LE | submessage_flag::DATA_Q, nullptr,
                     WireCodecError::unexpected_eof(4, 4)});
    cases.push_back({"Q with misaligned parameter", fixed(true).u16(0x0070).u16(2).zeros(8).b,
                     LE | submessage_flag::DATA_Q, nullptr,
                     WireCodecError::invalid("ParameterList length not 4-byte aligned")});
    // Errors are checked with expect_error; successes run the case's check, with SCOPED_TRACE
    // naming the case in any failure inside it.
    for (const auto& c : cases) {
        auto got = DataSubmessage::read_body_with_flags(c.body, c.flags);
        if (c.error) {
            expect_error(got, *c.error, c.name);
        } else {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
            SCOPED_TRACE(c.name);
            c.check(*got);
        }
    }
}

TEST(DataSubmessageTest, WriteFlagsAndRoundTrip) {
    // The same payload and key hash (first octet 0x42) are shared by every case.
    auto payload = make_shared_octets(Bytes{0, 1, 0, 0, 9, 9, 9, 9});
    std::array<std::uint8_t, 16> kh{};
    kh[0] = 0x42;
    struct Case {
        std::string name;
        DataSubmessage d;
        std::uint8_t flags;
    };
    std::vector<Case> cases;
    {
        DataSubmessage d;
        d.writer_id = EntityId::from_u32(0x00000102);
        d.writer_sn = 1;
        d.serialized_payload = payload;
        // Expected flags are for little-endian: 0x05 is E plus the data bit; the big-endian
        // variant drops 0x01.
        cases.push_back({"user sample carries D", d, 0x05});
    }
    {
        DataSubmessage d;
        d.writer_sn = 2;
        d.inline_qos = lifecycle_inline_qos(kh, 3);
        d.key_flag = true;
        // 0x0B is E, Q and K; adding a payload to the K sample must not add the data bit.
        cases.push_back({"lifecycle with K never carries D", d, 0x0B});
        d.serialized_payload = payload;
        cases.push_back({"lifecycle with key payload never carries D", d, 0x0B});
    }
    {
        DataSubmessage d;
        d.writer_sn = 3;
        d.inline_qos = lifecycle_inline_qos(kh, 1);
        // Inline QoS only, no payload: flags are E and Q, 0x03.
        cases.push_back({"no payload, no D", d, 0x03});
    }
    {
        DataSubmessage d;
        // A high part of 7 and a low part of 0xFFFFFFFF make sure both halves of the sequence
        // number survive the round trip.
        d.writer_sn = sequence_number_from_parts(7, 0xFFFFFFFF);
        d.serialized_payload = payload;
        d.non_standard_payload_flag = true;
        d.extra_flags = 0xBEEF;
        cases.push_back({"N and extra flags", d, 0x15});
    }
    for (const auto& c : cases) {
        for (bool le : {true, false}) {
            auto body = c.d.write_body(le);
            // Big-endian bodies carry the same flags with the E bit (0x01) cleared.
            EXPECT_EQ(body.flags, static_cast<std::uint8_t>(le ? c.flags : (c.flags & ~1))) << c.name;
            EXPECT_EQ(body.body.size(), c.d.body_size()) << c.name;
            // octetsToInlineQos is written as 16
            EXPECT_EQ(body.body[le ? 2 : 3], 16) << c.name;
            auto back = DataSubmessage::read_body_with_flags(body.body, body.flags);
            ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().to_string();
            EXPECT_EQ(*back, c.d) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------
// DATA_FRAG

TEST(DataFragSubmessageTest, ReadTable) {
    // Builds a 32-octet DATA_FRAG header: 4+8+8 for flags word and ids, sequence number 4,
    // fragment start 3, one fragment of size 1344, sample size 60024. o2iq fills
    // octetsToInlineQos, which must be 28 when Q is clear.
    auto fixed = [](std::uint16_t o2iq) {
        return le_body().u16(0).u16(o2iq).eid(0x00000107).eid(0x00000102).sn(4).u32(3).u16(1).u16(1344).u32(60024);
    };
    struct Case {
        std::string name;
        Bytes body;
        std::uint8_t flags;
        std::optional<WireCodecError> error;
        std::size_t fragment_len = 0;
    };
    // Any octets after the 32-octet header become the fragment. Any Q flag gives unsupported,
    // whatever octetsToInlineQos holds; only a wrong value with Q clear gives invalid.
    const Case cases[] = {
        {"32 octets: empty fragment", fixed(28).b, LE, {}, 0},
        {"fragment octets", fixed(28).zeros(100).b, LE | 0x04 | 0x10, {}, 100},
        {"31 octets", Bytes(31, 0), LE, WireCodecError::unexpected_eof(32, 0)},
        {"octetsToInlineQos 24 with Q clear", fixed(24).b, LE,
         WireCodecError::invalid("DATA_FRAG.octetsToInlineQos must equal 28 when Q=false")},
        {"Q set", fixed(28).zeros(8).b, LE | submessage_flag::DATA_FRAG_Q,
         WireCodecError::unsupported("DATA_FRAG with inline_qos")},
        {"Q set with another octetsToInlineQos", fixed(40).zeros(8).b, LE | submessage_flag::DATA_FRAG_Q,
         WireCodecError::unsupported("DATA_FRAG with inline_qos")},
    };
    // Every accepted case shares the header values from fixed(); key_flag and reserved_flag must
    // mirror the DATA_FRAG_K and DATA_FRAG_RESERVED bits of the case's flags.
    for (const auto& c : cases) {
        auto got = DataFragSubmessage::read_body(c.body, c.flags);
        if (c.error) {
            expect_error(got, *c.error, c.name);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
        EXPECT_EQ(got->writer_sn, 4);
        EXPECT_EQ(got->fragment_starting_num, 3u);
        EXPECT_EQ(got->fragments_in_submessage, 1);
        EXPECT_EQ(got->fragment_size, 1344);
        EXPECT_EQ(got->sample_size, 60024u);
        EXPECT_EQ(got->serialized_payload->size(), c.fragment_len);
        EXPECT_FALSE(got->inline_qos_flag);
        EXPECT_EQ(got->key_flag, (c.flags & submessage_flag::DATA_FRAG_K) != 0);
        EXPECT_FALSE(got->non_standard_payload_flag);
        EXPECT_EQ(got->reserved_flag, (c.flags & submessage_flag::DATA_FRAG_RESERVED) != 0);
    }
}

TEST(DataFragSubmessageTest, WriteRoundTrip) {
    DataFragSubmessage f;
    f.reader_id = ENTITYID_UNKNOWN;
    f.writer_id = EntityId::from_u32(0x00000202);
    f.writer_sn = 77;
    f.fragment_starting_num = 2;
    f.fragments_in_submessage = 1;
    f.fragment_size = 24;
    f.sample_size = 336;
    f.serialized_payload = make_shared_octets(Bytes(24, 0x5A));
    f.non_standard_payload_flag = true;
    for (bool le : {true, false}) {
        auto body = f.write_body(le);
        // With non_standard_payload_flag set the writer adds 0x08 next to E.
        EXPECT_EQ(body.flags, (le ? 0x01 : 0x00) | 0x08);
        // 56 octets are the 32-octet header plus the 24-octet fragment.
        EXPECT_EQ(body.body.size(), 56u);
        // octetsToInlineQos is written as 28, the only value read_body accepts with Q clear.
        EXPECT_EQ(body.body[le ? 2 : 3], 28);
        auto back = DataFragSubmessage::read_body(body.body, body.flags);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, f);
    }
}

// ---------------------------------------------------------------------------
// HEARTBEAT, HEARTBEAT_FRAG

TEST(HeartbeatSubmessageTest, ReadTable) {
    // 28-octet HEARTBEAT body: two entity ids, first sequence number 1, last 5, count 7.
    auto fixed = []() { return le_body().eid(0).eid(0x00000202).sn(1).sn(5).u32(7); };
    const std::uint8_t G = submessage_flag::HEARTBEAT_G;
    struct Case {
        std::string name;
        Bytes body;
        std::uint8_t flags;
        std::optional<WireCodecError> error;
    };
    // The G flag adds group info of 28 octets (three sequence numbers and a writer-set count) at
    // offset 28, so 0 or 27 extra octets both fail with unexpected_eof(28, 28). Each writer-set
    // entry takes 12 octets: two entries need 24, and 23 fails. A count of 0xFFFFFFFF is rejected
    // as longer than the body.
    const Case cases[] = {
        {"28 octets, G clear", fixed().b, LE, {}},
        {"trailing octets ignored", fixed().zeros(5).b, LE | submessage_flag::HEARTBEAT_F, {}},
        {"27 octets", Bytes(27, 0), LE, WireCodecError::unexpected_eof(28, 0)},
        {"28 octets, G set", fixed().b, LE | G, WireCodecError::unexpected_eof(28, 28)},
        {"G with 55 octets", fixed().zeros(27).b, LE | G, WireCodecError::unexpected_eof(28, 28)},
        {"G, writer set of 2 with 23 octets", fixed().sn(1).sn(2).sn(3).u32(2).zeros(23).b, LE | G,
         WireCodecError::invalid("HEARTBEAT.groupInfo.writerSet length exceeds body")},
        {"G, writer set count 0xFFFFFFFF", fixed().sn(1).sn(2).sn(3).u32(0xFFFFFFFF).zeros(24).b, LE | G,
         WireCodecError::invalid("HEARTBEAT.groupInfo.writerSet length exceeds body")},
        {"G, writer set of 2", fixed().sn(1).sn(2).sn(3).u32(2).zeros(24).b, LE | G, {}},
    };
    // Octets past the last field are ignored, and final_flag and group_info must follow the F and
    // G bits.
    for (const auto& c : cases) {
        auto got = HeartbeatSubmessage::read_body(c.body, c.flags);
        if (c.error) {
            expect_error(got, *c.error, c.name);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
        EXPECT_EQ(got->first_sn, 1);
        EXPECT_EQ(got->last_sn, 5);
        EXPECT_EQ(got->count, 7u);
        EXPECT_EQ(got->final_flag, (c.flags & submessage_flag::HEARTBEAT_F) != 0);
        EXPECT_EQ(got->group_info.has_value(), (c.flags & G) != 0);
        // The three group sequence numbers written were 1, 2, 3; current_gsn reads the first and
        // last_gsn the third.
        if (got->group_info) {
            EXPECT_EQ(got->group_info->current_gsn, 1);
            EXPECT_EQ(got->group_info->last_gsn, 3);
            EXPECT_EQ(got->group_info->writer_set.size(), 2u);
        }
    }
}

TEST(HeartbeatSubmessageTest, WriteRoundTripBothOrders) {
    HeartbeatSubmessage h;
    h.reader_id = EntityId::from_u32(0x00000107);
    h.writer_id = EntityId::from_u32(0x00000102);
    h.first_sn = 1;
    h.last_sn = sequence_number_from_parts(1, 5);
    h.count = 0xABCDEF01;
    h.liveliness_flag = true;
    for (bool le : {true, false}) {
        auto b = h.write_body(le);
        EXPECT_EQ(b.body.size(), 28u);
        // The L flag follows liveliness_flag, and the E bit follows the byte order.
        EXPECT_EQ(b.flags, (le ? 1 : 0) | submessage_flag::HEARTBEAT_L);
        EXPECT_EQ(*HeartbeatSubmessage::read_body(b.body, b.flags), h);
    }
    h.final_flag = true;
    // One writer-set entry of 12 octets, of which only the first three are nonzero.
    h.group_info = HeartbeatGroupInfo{4, 5, 6, {std::array<std::uint8_t, 12>{1, 2, 3}}};
    auto b = h.write_body(true);
    // 28 header octets, 28 for the group info's fixed part and 12 for the single writer-set entry.
    EXPECT_EQ(b.body.size(), 28u + 28 + 12);
    // 0x01 to 0x08 set: E plus the bits for F, L and G, as set in the test.
    EXPECT_EQ(b.flags, 0x01 | 0x02 | 0x04 | 0x08);
    EXPECT_EQ(*HeartbeatSubmessage::read_body(b.body, b.flags), h);
}

TEST(HeartbeatFragSubmessageTest, Read) {
    // 24-octet HEARTBEAT_FRAG body, big-endian: two entity ids, writer sequence number, last
    // fragment number 10 and count 1.
    auto body = be_body().eid(0).eid(0x00000202).sn(1).u32(10).u32(1).b;
    auto got = HeartbeatFragSubmessage::read_body(body, BE);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->writer_sn, 1);
    EXPECT_EQ(got->last_fragment_num, 10u);
    EXPECT_EQ(got->count, 1u);
    // The 24 octets are required at once, so 23 fail at offset 0.
    expect_error(HeartbeatFragSubmessage::read_body(Bytes(23, 0), LE), WireCodecError::unexpected_eof(24, 0), "23");
}

// ---------------------------------------------------------------------------
// ACKNACK, NACK_FRAG

TEST(AckNackSubmessageTest, ReadTable) {
    // ACKNACK body: two entity ids, a sequence-number set starting at offset 8, then a 4-octet
    // count.
    struct Case {
        std::string name;
        Bytes body;
        std::uint8_t flags;
        std::optional<WireCodecError> error;
    };
    // The flag 0x02 makes final_flag true. The set base ends at 16, so numBits is read at 16; with
    // numBits 32 the one word ends at 24 and the count is needed there. numBits 300 fails on the
    // cap before any words are read.
    const Case cases[] = {
        {"base only", le_body().eid(0x207).eid(0x202).sn(6).u32(0).u32(3).b, LE | 0x02, {}},
        {"7 octets", Bytes(7, 0), LE, WireCodecError::unexpected_eof(8, 0)},
        {"set incomplete", le_body().eid(0x207).eid(0x202).sn(6).b, LE, WireCodecError::unexpected_eof(4, 16)},
        {"set complete, count missing", le_body().eid(0x207).eid(0x202).sn(6).u32(32).u32(0).b, LE,
         WireCodecError::unexpected_eof(4, 24)},
        {"count partly there", le_body().eid(0x207).eid(0x202).sn(6).u32(0).u16(1).b, LE,
         WireCodecError::unexpected_eof(4, 20)},
        {"cap", le_body().eid(0x207).eid(0x202).sn(6).u32(300).b, LE, SN_CAP},
    };
    for (const auto& c : cases) {
        auto got = AckNackSubmessage::read_body(c.body, c.flags);
        if (c.error) {
            expect_error(got, *c.error, c.name);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(got->reader_sn_state.base, 6);
        EXPECT_EQ(got->count, 3u);
        EXPECT_TRUE(got->final_flag);
    }
}

TEST(AckNackSubmessageTest, BigAndLittleEndianDecodeAlike) {
    AckNackSubmessage a;
    a.reader_id = EntityId::from_u32(0x00000107);
    a.writer_id = EntityId::from_u32(0x00000102);
    // 35 bits need two words: 0xA0000000 sets bits 0 and 2, 0x20000000 sets bit 34 (bit 2 of the
    // second word).
    a.reader_sn_state = SequenceNumberSet{sequence_number_from_parts(2, 1), 35, {0xA0000000, 0x20000000}};
    a.count = 0x01020304;
    a.final_flag = false;
    auto le = a.write_body(true);
    auto be = a.write_body(false);
    // The two orders give different bytes but must decode to equal values and to the original.
    EXPECT_NE(le.body, be.body);
    EXPECT_EQ(le.flags, 0x01);
    EXPECT_EQ(be.flags, 0x00);
    auto dl = AckNackSubmessage::read_body(le.body, le.flags);
    auto db = AckNackSubmessage::read_body(be.body, be.flags);
    ASSERT_TRUE(dl.has_value() && db.has_value());
    EXPECT_EQ(*dl, *db);
    EXPECT_EQ(*dl, a);
    // Bits 0, 2 and 34 give base, base+2 and base+34.
    EXPECT_EQ(
        dl->reader_sn_state.members(),
        (std::vector<SequenceNumber>{a.reader_sn_state.base, a.reader_sn_state.base + 2, a.reader_sn_state.base + 34}));
}

TEST(NackFragSubmessageTest, ReadTableAndRoundTrip) {
    struct Case {
        std::string name;
        Bytes body;
        std::optional<WireCodecError> error;
    };
    // NACK_FRAG needs 28 octets before anything is decoded. With the set base at 16 and numBits at
    // 20, words start at 24: numBits 74 needs three words (12 octets) and only 8 remain, and
    // numBits 32 ends the set at 28 where the count is missing.
    const Case cases[] = {
        {"27 octets", Bytes(27, 0), WireCodecError::unexpected_eof(28, 0)},
        {"words short", le_body().eid(0xb07).eid(0xb02).sn(166).u32(2).u32(74).u32(0).u32(0).b,
         WireCodecError::unexpected_eof(12, 24)},
        {"count missing", le_body().eid(0xb07).eid(0xb02).sn(166).u32(2).u32(32).u32(0).b,
         WireCodecError::unexpected_eof(4, 28)},
        {"cap", le_body().eid(0xb07).eid(0xb02).sn(166).u32(2).u32(257).u32(0).b, FN_CAP},
    };
    for (const auto& c : cases) expect_error(NackFragSubmessage::read_body(c.body, LE), *c.error, c.name);

    NackFragSubmessage n;
    n.reader_id = EntityId::from_u32(0x00000B07);
    n.writer_id = EntityId::from_u32(0x00000B02);
    n.writer_sn = 166;
    const std::vector<FragmentNumber> missing = {2, 3, 75};
    // 75 is 73 past base 2, so the set has 74 bits and three words, and members() must return
    // exactly the input list.
    n.fragment_number_state = FragmentNumberSet::from_missing(2, missing);
    n.count = 1;
    for (bool le : {true, false}) {
        auto b = n.write_body(le);
        EXPECT_EQ(b.flags, le ? 0x01 : 0x00);
        auto back = NackFragSubmessage::read_body(b.body, b.flags);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, n);
        EXPECT_EQ(back->fragment_number_state.members(), missing);
    }
}

// ---------------------------------------------------------------------------
// GAP

TEST(GapSubmessageTest, ReadTable) {
    // GAP body: two ids, gapStart 2, gap-list base 3 and numBits 0, 28 octets in all.
    auto fixed = []() { return le_body().eid(0x107).eid(0x102).sn(2).sn(3).u32(0); };
    struct Case {
        std::string name;
        Bytes body;
        std::uint8_t flags;
        std::optional<WireCodecError> error;
    };
    // Flag 0x04 adds two sequence numbers (16 octets) of group info at 28, flag 0x08 a 4-octet
    // filtered count; with both, the count follows the group info at 44.
    const Case cases[] = {
        {"plain", fixed().b, LE, {}},
        {"15 octets", Bytes(15, 0), LE, WireCodecError::unexpected_eof(16, 0)},
        {"set missing", le_body().eid(0x107).eid(0x102).sn(2).b, LE, WireCodecError::unexpected_eof(8, 16)},
        {"group info short", fixed().zeros(15).b, LE | 0x04, WireCodecError::unexpected_eof(16, 28)},
        {"filtered count short", fixed().zeros(3).b, LE | 0x08, WireCodecError::unexpected_eof(4, 28)},
        {"group info then filtered count short", fixed().sn(10).sn(11).zeros(2).b, LE | 0x0C,
         WireCodecError::unexpected_eof(4, 44)},
        {"both", fixed().sn(10).sn(11).u32(9).b, LE | 0x0C, {}},
    };
    for (const auto& c : cases) {
        auto got = GapSubmessage::read_body(c.body, c.flags);
        if (c.error) {
            expect_error(got, *c.error, c.name);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(got->gap_start, 2);
        EXPECT_EQ(got->gap_list.base, 3);
        EXPECT_EQ(got->gap_list.num_bits, 0u);
        EXPECT_EQ(got->group_info.has_value(), (c.flags & 0x04) != 0);
        EXPECT_EQ(got->filtered_count.has_value(), (c.flags & 0x08) != 0);
        if (got->group_info) {
            EXPECT_EQ(*got->group_info, (GapGroupInfo{10, 11}));
        }
        if (got->filtered_count) {
            EXPECT_EQ(*got->filtered_count, 9u);
        }
    }
}

// gap_range() gives the closed range from gap_start to gap_list.base - 1, or nothing when base is
// not above start.
TEST(GapSubmessageTest, GapRangeIsTwoNumbers) {
    struct Case {
        SequenceNumber start;
        SequenceNumber base;
        std::optional<std::pair<SequenceNumber, SequenceNumber>> range;
    };
    // {2, 3} covers only 2; {5, 5} is empty; base INT64_MIN below start gives nothing instead of
    // computing INT64_MIN - 1. The INT64 edge rows check that the bounds neither overflow nor
    // wrap.
    const Case cases[] = {
        {2, 3, std::pair<SequenceNumber, SequenceNumber>{2, 2}},
        {1, INT64_MAX, std::pair<SequenceNumber, SequenceNumber>{1, INT64_MAX - 1}},
        {INT64_MIN, INT64_MIN + 1, std::pair<SequenceNumber, SequenceNumber>{INT64_MIN, INT64_MIN}},
        {5, 5, std::nullopt},
        {5, INT64_MIN, std::nullopt},
    };
    for (const auto& c : cases) {
        GapSubmessage g;
        g.gap_start = c.start;
        g.gap_list.base = c.base;
        EXPECT_EQ(g.gap_range(), c.range) << c.start << " " << c.base;
    }
}

TEST(GapSubmessageTest, WriteRoundTrip) {
    GapSubmessage g;
    g.reader_id = EntityId::from_u32(0x107);
    g.writer_id = EntityId::from_u32(0x102);
    g.gap_start = 1;
    // A hostile-looking range is carried as two numbers, whatever its width.
    g.gap_list = SequenceNumberSet{INT64_MAX - 10, 3, {0xE0000000}};
    // Bit 0 of variant adds group info (flag 0x04), bit 1 the filtered count (flag 0x08), covering
    // all four combinations.
    for (int variant = 0; variant < 4; ++variant) {
        g.group_info = (variant & 1) ? std::optional<GapGroupInfo>(GapGroupInfo{5, 6}) : std::nullopt;
        g.filtered_count = (variant & 2) ? std::optional<std::uint32_t>(12) : std::nullopt;
        for (bool le : {true, false}) {
            auto b = g.write_body(le);
            EXPECT_EQ(b.flags, (le ? 1 : 0) | ((variant & 1) ? 0x04 : 0) | ((variant & 2) ? 0x08 : 0));
            auto back = GapSubmessage::read_body(b.body, b.flags);
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*back, g);
        }
    }
}

// ---------------------------------------------------------------------------
// INFO_REPLY

TEST(InfoReplySubmessageTest, ReadTable) {
    // Appends one 24-octet locator: kind, port and a 16-octet address whose last four octets are
    // 127.0.0.1.
    auto loc = [](Body b, std::int32_t kind, std::uint32_t port) {
        b.u32(static_cast<std::uint32_t>(kind)).u32(port).zeros(12).raw({127, 0, 0, 1});
        return b;
    };
    const std::uint8_t M = submessage_flag::INFO_REPLY_M;
    struct Case {
        std::string name;
        Bytes body;
        std::uint8_t flags;
        std::optional<WireCodecError> error;
        std::size_t unicast = 0;
        std::optional<std::size_t> multicast = {};
    };
    // Kind 1 decodes as the UDPv4 locator checked below and kind 2 as UDPv6; other kinds fail.
    // Without M the multicast list is not read, so trailing octets are ignored. A count and one
    // locator end at 28, where the multicast count is missing. A count that the remaining octets
    // cannot hold fails as longer than the body, 0xFFFFFFFF included.
    const Case cases[] = {
        {"M clear ignores the rest", loc(le_body().u32(1), 1, 7400).zeros(9).b, LE, {}, 1, {}},
        {"M set", loc(loc(le_body().u32(1), 1, 7400).u32(1), 2, 7401).b, LE | M, {}, 1, 1},
        {"M set, empty lists", le_body().u32(0).u32(0).b, LE | M, {}, 0, 0},
        {"M set, second count missing", loc(le_body().u32(1), 1, 7400).b, LE | M,
         WireCodecError::unexpected_eof(4, 28)},
        {"empty body", {}, LE, WireCodecError::unexpected_eof(4, 0)},
        {"list longer than body", loc(le_body().u32(2), 1, 7400).b, LE,
         WireCodecError::invalid("InfoReply.locatorList length exceeds body")},
        {"huge count", le_body().u32(0xFFFFFFFF).b, LE,
         WireCodecError::invalid("InfoReply.locatorList length exceeds body")},
        {"unknown kind 3", loc(le_body().u32(1), 3, 7400).b, LE, WireCodecError::unknown_locator_kind(3)},
        {"unknown kind in multicast list", loc(loc(le_body().u32(1), 1, 1).u32(1), 0x81000003, 1).b, LE | M,
         WireCodecError::unknown_locator_kind(static_cast<std::int32_t>(0x81000003u))},
    };
    for (const auto& c : cases) {
        auto got = InfoReplySubmessage::read_body(c.body, c.flags);
        if (c.error) {
            expect_error(got, *c.error, c.name);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
        EXPECT_EQ(got->unicast_locator_list.size(), c.unicast) << c.name;
        EXPECT_EQ(got->multicast_locator_list.has_value(), c.multicast.has_value()) << c.name;
        if (c.multicast) {
            EXPECT_EQ(got->multicast_locator_list->size(), *c.multicast) << c.name;
        }
        if (c.unicast) {
            EXPECT_EQ(got->unicast_locator_list[0], Locator::udpv4(127, 0, 0, 1, 7400)) << c.name;
        }
    }
    // read_locator_list advances the position.
    auto body = loc(le_body().zeros(4).u32(1), 2, 9).b;
    std::size_t pos = 4;
    // pos starts at 4, past the padding; after the count and one locator it must sit at the body's
    // end, 4+4+24=32.
    auto list = InfoReplySubmessage::read_locator_list(body, pos, true);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(pos, body.size());
    EXPECT_EQ((*list)[0].kind, LocatorKind::UdpV6);
}
