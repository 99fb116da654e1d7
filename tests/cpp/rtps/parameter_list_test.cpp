/*
 * Checks the RTPS parameter list codec: encoding with 4-octet padding and a terminating sentinel
 * in either byte order, decoding with typed errors, the stored-entry cap, validation of PIDs with
 * bit 0x4000 set, the lifecycle inline QoS helpers and the PID name table. Most tests are tables
 * whose cases all run through the same assertions, so a new case only needs its input and expected
 * result. Wire bytes are written out in full so that every header, padding octet and sentinel
 * shows up in the expectation. The helpers in the anonymous namespace build raw headers for cases
 * that are easier to generate than to spell out.
 */
#include "rtps/wire/parameter_list.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "rtps/wire/inline_qos.hpp"

using namespace kaldrin::rtps;

namespace {

using Bytes = std::vector<std::uint8_t>;

// One parameter header in the given order.
void put_header(Bytes& out, std::uint16_t id, std::uint16_t len, bool le) {
    // Little-endian puts the low octet of each 16-bit field first, so id 0x0005 with length 8
    // gives 05 00 08 00.
    if (le) {
        out.insert(out.end(), {std::uint8_t(id), std::uint8_t(id >> 8), std::uint8_t(len), std::uint8_t(len >> 8)});
    } else {
        // Big-endian puts the high octet first, so id 0x0050 with length 4 gives 00 50 00 04.
        out.insert(out.end(), {std::uint8_t(id >> 8), std::uint8_t(id), std::uint8_t(len >> 8), std::uint8_t(len)});
    }
}

// PID 0x0001 with length 0 is the header the encoder appends and the decoder stops at.
Bytes sentinel(bool le) {
    Bytes b;
    put_header(b, 0x0001, 0, le);
    return b;
}

}  // namespace

// Each case runs through three entry points: to_bytes, encoded_size and write_to. All three must
// agree. In the 5-octet case the length field reads 8 and three zero octets follow the value,
// giving 4 + 8 + 4 = 16 octets.
TEST(ParameterListEncodeTest, Table) {
    struct Case {
        const char* name;
        ParameterList list;
        bool le;
        Bytes wire;
    };
    const Case cases[] = {
        {"empty le", {}, true, {0x01, 0x00, 0x00, 0x00}},
        {"empty be", {}, false, {0x00, 0x01, 0x00, 0x00}},
        {"5-octet value padded to 8",
         ParameterList{{Parameter{0x0005, {1, 2, 3, 4, 5}}}},
         true,
         {0x05, 0x00, 0x08, 0x00, 1, 2, 3, 4, 5, 0, 0, 0, 0x01, 0x00, 0x00, 0x00}},
        {"two parameters be, empty value",
         ParameterList{{Parameter{0x0050, {9, 9, 9, 9}}, Parameter{0x8002, {}}}},
         false,
         {0x00, 0x50, 0x00, 0x04, 9, 9, 9, 9, 0x80, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.list.to_bytes(c.le), c.wire) << c.name;
        EXPECT_EQ(c.list.encoded_size(), c.wire.size()) << c.name;
        // The leading 0xEE shows that write_to appends after existing content instead of replacing
        // it.
        Bytes appended{0xEE};
        c.list.write_to(appended, c.le);
        EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), c.wire) << c.name;
    }
}

// A value one octet over MAX_VALUE_LENGTH is dropped from the output entirely rather than written
// with a length field that disagrees with its octets. encoded_size still matches the bytes
// produced, and only the two entries that fit come back.
TEST(ParameterListEncodeTest, OversizedValueIsLeftOutSoLengthsStayTrue) {
    ParameterList l;
    l.push(0x002C, Bytes(ParameterList::MAX_VALUE_LENGTH + 1, 0xAA));
    l.push(0x0005, Bytes{1, 2, 3, 4});
    l.push(0x002C, Bytes(ParameterList::MAX_VALUE_LENGTH, 0xBB));  // largest that fits: length 65532
    const Bytes wire = l.to_bytes(true);
    EXPECT_EQ(wire.size(), l.encoded_size());
    auto back = ParameterList::from_bytes(wire, true);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ(back->parameters[0], (Parameter{0x0005, {1, 2, 3, 4}}));
    // The largest value is already a multiple of 4, so it decodes at exactly its own length with
    // no padding added.
    EXPECT_EQ(back->parameters[1].value.size(), 65532u);
}

// Errors carry the octets needed and the offset where they were needed. In "value past end" the
// header at offset 0 declares 12 octets, but only 4 remain at offset 4, giving unexpected_eof(12,
// 4).
TEST(ParameterListDecodeTest, Table) {
    struct Case {
        const char* name;
        Bytes wire;
        bool le;
        std::expected<ParameterList, WireCodecError> want;
    };
    auto ok = [](std::vector<Parameter> ps) { return std::expected<ParameterList, WireCodecError>(ParameterList{ps}); };
    auto err = [](WireCodecError e) { return std::expected<ParameterList, WireCodecError>(std::unexpected(e)); };
    // Alignment is checked before availability: a length of 6 fails even when 8 octets follow it.
    const auto not_aligned = WireCodecError::invalid("ParameterList length not 4-byte aligned");
    // Padding stays inside the decoded value. The first sentinel ends the list whatever its length
    // field says. PID_IGNORE entries are skipped. In the wrong-order case 05 00 04 00 reads as
    // length 0x0400, far beyond the 4 octets left.
    const Case cases[] = {
        {"empty le", {0x01, 0x00, 0x00, 0x00}, true, ok({})},
        {"empty be", {0x00, 0x01, 0x00, 0x00}, false, ok({})},
        {"0 octets", {}, true, err(WireCodecError::unexpected_eof(4, 0))},
        {"1 octet", {0x01}, true, err(WireCodecError::unexpected_eof(4, 0))},
        {"3 octets", {0x01, 0x00, 0x00}, true, err(WireCodecError::unexpected_eof(4, 0))},
        {"padding kept",
         {0x05, 0x00, 0x08, 0x00, 1, 2, 3, 4, 5, 0, 0, 0, 0x01, 0x00, 0x00, 0x00},
         true,
         ok({Parameter{0x0005, {1, 2, 3, 4, 5, 0, 0, 0}}})},
        {"octets after the sentinel ignored", {0x01, 0x00, 0x00, 0x00, 0xDE, 0xAD}, true, ok({})},
        {"sentinel with non-zero length ends", {0x01, 0x00, 0x08, 0x00}, true, ok({})},
        {"pid 0 is ordinary",
         {0x00, 0x00, 0x04, 0x00, 7, 7, 7, 7, 0x01, 0x00, 0x00, 0x00},
         true,
         ok({Parameter{0x0000, {7, 7, 7, 7}}})},
        {"PID_IGNORE skipped", {0x03, 0x3F, 0x04, 0x00, 1, 1, 1, 1, 0x01, 0x00, 0x00, 0x00}, true, ok({})},
        {"duplicates kept in order",
         {0x05, 0x00, 0x04, 0x00, 1, 0, 0, 0, 0x05, 0x00, 0x04, 0x00, 2, 0, 0, 0, 0x01, 0x00, 0x00, 0x00},
         true,
         ok({Parameter{5, {1, 0, 0, 0}}, Parameter{5, {2, 0, 0, 0}}})},
        {"big-endian values",
         {0x00, 0x50, 0x00, 0x04, 1, 2, 3, 4, 0x00, 0x01, 0x00, 0x00},
         false,
         ok({Parameter{0x0050, {1, 2, 3, 4}}})},
        {"length 6 even with octets to spare",
         {0x05, 0x00, 0x06, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 0x01, 0x00, 0x00, 0x00},
         true,
         err(not_aligned)},
        {"value past end", {0x05, 0x00, 0x0C, 0x00, 1, 2, 3, 4}, true, err(WireCodecError::unexpected_eof(12, 4))},
        {"value past end, second parameter",
         {0x05, 0x00, 0x04, 0x00, 1, 2, 3, 4, 0x07, 0x00, 0x08, 0x00, 1},
         true,
         err(WireCodecError::unexpected_eof(8, 12))},
        {"no sentinel", {0x05, 0x00, 0x04, 0x00, 1, 2, 3, 4}, true, err(WireCodecError::unexpected_eof(4, 8))},
        {"no sentinel, 2 octets left",
         {0x05, 0x00, 0x00, 0x00, 0x01, 0x00},
         true,
         err(WireCodecError::unexpected_eof(4, 4))},
        {"wrong byte order reads a huge length",
         {0x05, 0x00, 0x04, 0x00, 1, 2, 3, 4},
         false,
         err(WireCodecError::unexpected_eof(0x0400, 4))},
    };
    for (const auto& c : cases) {
        auto got = ParameterList::from_bytes(c.wire, c.le);
        // A case whose want holds a value takes the success branch. Otherwise only the error is
        // compared, and its text is added to the failure message.
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
            EXPECT_EQ(*got, *c.want) << c.name;
        } else {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.want.error()) << c.name << ": " << got.error().to_string();
        }
    }
}

// 4096 stored entries decode, with a PID_IGNORE entry after each one. A 4097th stored entry makes
// the decode fail. The interleaved ignored entries show the cap counts only entries that are kept.
TEST(ParameterListDecodeTest, MaxParametersCapCountsStoredEntriesOnly) {
    for (bool le : {true, false}) {
        Bytes wire;
        for (int i = 0; i < 4096; ++i) {
            put_header(wire, 0x0002, 0, le);
            // Ignored entries between them do not count towards the cap.
            put_header(wire, 0x3F03, 4, le);
            wire.insert(wire.end(), {0, 0, 0, 0});
        }
        // The list is copied before the sentinel is added, so wire stays open for one more entry
        // and its own sentinel.
        Bytes ok = wire;
        auto s = sentinel(le);
        ok.insert(ok.end(), s.begin(), s.end());
        auto got = ParameterList::from_bytes(ok, le);
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        EXPECT_EQ(got->size(), 4096u);

        put_header(wire, 0x0002, 0, le);
        wire.insert(wire.end(), s.begin(), s.end());
        auto over = ParameterList::from_bytes(wire, le);
        ASSERT_FALSE(over.has_value());
        EXPECT_EQ(over.error(), WireCodecError::invalid("ParameterList exceeds MAX_PARAMETERS cap"));
    }
}

// consumed counts through the sentinel: an 8-octet parameter plus a 4-octet sentinel gives 12. The
// two trailing octets are left for the caller.
TEST(ParameterListDecodeTest, PrefixReportsOctetsThroughTheSentinel) {
    const Bytes wire = {0x05, 0x00, 0x04, 0x00, 1, 2, 3, 4, 0x01, 0x00, 0x00, 0x00, 0xAA, 0xBB};
    auto p = ParameterList::decode_prefix(wire, true);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->consumed, 12u);
    EXPECT_EQ(p->list.size(), 1u);
}

// After a round trip "abc" gains one zero octet of padding, an empty value stays empty, and find
// returns the first entry with the PID or nullptr when there is none.
TEST(ParameterListDecodeTest, RoundTripBothOrders) {
    ParameterList l;
    l.push(0x0005, Bytes{'a', 'b', 'c'});
    l.push(0x0050, Bytes(16, 0x11));
    l.push(0x8002, Bytes{});
    l.push(0x0005, Bytes{'x'});
    for (bool le : {true, false}) {
        auto back = ParameterList::from_bytes(l.to_bytes(le), le);
        ASSERT_TRUE(back.has_value());
        ASSERT_EQ(back->size(), 4u);
        EXPECT_EQ(back->parameters[0].value, (Bytes{'a', 'b', 'c', 0}));
        EXPECT_EQ(back->parameters[1].value, Bytes(16, 0x11));
        EXPECT_TRUE(back->parameters[2].value.empty());
        EXPECT_EQ(back->find(0x0005), &back->parameters[0]);  // first occurrence
        EXPECT_EQ(back->find(0x0070), nullptr);
    }
}

// Each list pairs a known 0x0070 entry with the PID under test. PIDs without bit 0x4000 pass, and
// so do those with 0x8000 also set, such as 0xC123. With only 0x4000 set, a PID passes just when
// its low 14 bits are known, as 0x4070 and 0x7F03 do and 0x4003 and 0x7FFF do not.
TEST(MustUnderstandTest, Table) {
    struct Case {
        std::uint16_t pid;
        bool passes;
    };
    const Case cases[] = {
        {0x4070, true},  {0xC123, true},  {0x0123, true},  {0x8123, true},  {0x4001, true},
        {0x7F03, true},  {0x5001, true},  {0x4083, true},  {0x4003, false}, {0x4000, false},
        {0x4004, false}, {0x4040, false}, {0x7FFF, false}, {0x4084, false}, {0x5003, false},
    };
    for (const auto& c : cases) {
        ParameterList l;
        l.push(0x0070, Bytes(16, 0));
        l.push(c.pid, Bytes{});
        auto r = ParameterList::validate_must_understand_in_data_pipeline(l);
        EXPECT_EQ(r.has_value(), c.passes) << std::hex << c.pid;
        if (!r) {
            EXPECT_EQ(r.error(), WireCodecError::invalid("ParameterList contains unknown must-understand PID"));
        }
    }
}

// Sweeps every low 14-bit id with bit 0x4000 set and 0x8000 clear. The number that pass must equal
// the size of the known list, and each listed id must be reported by is_known_pid.
TEST(MustUnderstandTest, ExactlyTheKnownSetPasses) {
    const std::uint16_t known[] = {
        0x0001, 0x0002, 0x0005, 0x0006, 0x0007, 0x000F, 0x0015, 0x0016, 0x001A, 0x001B, 0x001D, 0x001F, 0x0023, 0x0029,
        0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0035, 0x0048, 0x0050, 0x0056, 0x0057,
        0x0058, 0x0059, 0x005A, 0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0070, 0x0071, 0x0073, 0x0074, 0x0075, 0x0080,
        0x0081, 0x0082, 0x0083, 0x1001, 0x1002, 0x1004, 0x1005, 0x1006, 0x1010, 0x1011, 0x1012, 0x1013, 0x3F03};
    std::size_t passing = 0;
    for (std::uint32_t id = 0; id <= 0x3FFF; ++id) {
        ParameterList l;
        l.push(static_cast<std::uint16_t>(id | 0x4000), Bytes{});
        if (ParameterList::validate_must_understand_in_data_pipeline(l)) ++passing;
    }
    EXPECT_EQ(passing, std::size(known));
    for (auto id : known) EXPECT_TRUE(ParameterList::is_known_pid(id)) << std::hex << id;
}

// lifecycle_inline_qos yields the key hash entry first and the status info entry second. The
// status bits are stored as a big-endian 32-bit value, so bits 3 becomes 00 00 00 03.
TEST(LifecycleInlineQosTest, TwoParametersStatusBigEndian) {
    std::array<std::uint8_t, 16> kh{};
    for (std::uint8_t i = 0; i < 16; ++i) kh[i] = i;
    struct Case {
        std::uint32_t bits;
        Bytes status_value;
    };
    const Case cases[] = {{1, {0, 0, 0, 1}}, {2, {0, 0, 0, 2}}, {3, {0, 0, 0, 3}}};
    for (const auto& c : cases) {
        const ParameterList l = lifecycle_inline_qos(kh, c.bits);
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l.parameters[0].pid, pid::PID_KEY_HASH);
        EXPECT_EQ(l.parameters[0].value, Bytes(kh.begin(), kh.end()));
        EXPECT_EQ(l.parameters[1].pid, pid::PID_STATUS_INFO);
        EXPECT_EQ(l.parameters[1].value, c.status_value);
        // In a little-endian list the value octets stay big-endian.
        const Bytes wire = l.to_bytes(true);
        // 4 + 16 for the key hash, 4 + 4 for the status info and 4 for the sentinel.
        ASSERT_EQ(wire.size(), 4u + 16 + 4 + 4 + 4);
        // The status info header starts at offset 20 and is written in the list's little-endian
        // order: PID 0x0071, length 4.
        EXPECT_EQ(Bytes(wire.begin() + 20, wire.begin() + 24), (Bytes{0x71, 0x00, 0x04, 0x00}));
        EXPECT_EQ(Bytes(wire.begin() + 24, wire.begin() + 28), c.status_value);
        auto back = ParameterList::from_bytes(wire, true);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(inline_qos_status_info(*back), c.bits);
        EXPECT_EQ(inline_qos_key_hash(*back), kh);
        EXPECT_TRUE(ParameterList::validate_must_understand_in_data_pipeline(*back).has_value());
    }
    // A 15-octet key hash and a 2-octet status value are too short, so both readers return no
    // value instead of reading partial data.
    ParameterList short_values;
    short_values.push(pid::PID_KEY_HASH, Bytes(15, 0));
    short_values.push(pid::PID_STATUS_INFO, Bytes{0, 1});
    EXPECT_FALSE(inline_qos_key_hash(short_values).has_value());
    EXPECT_FALSE(inline_qos_status_info(short_values).has_value());
}

// pid_name gives the table's name for a known PID and an empty string for one outside the table.
TEST(PidTableTest, NamesOfTheTable) {
    EXPECT_EQ(pid_name(pid::PID_TOPIC_NAME), "PID_TOPIC_NAME");
    EXPECT_EQ(pid_name(0x0071), "PID_STATUS_INFO");
    EXPECT_EQ(pid_name(0x8002), "PID_VENDOR_TYPE_IDENTIFIER");
    EXPECT_EQ(pid_name(0x7777), "");
}
