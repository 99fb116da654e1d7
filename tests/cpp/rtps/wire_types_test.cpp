/*
 * Tests the basic wire types and their codec: entity kinds and ids, GUID prefixes and their
 * ordering, sequence numbers, locators, printed forms, error values and header constants.
 * write_with runs a callback against a fresh WireWriter in a chosen byte order and returns the
 * bytes. Each test can therefore encode a value, compare it with a literal octet array, and read
 * it back with a WireReader over the same bytes. Failures are checked as WireCodecError values,
 * including the needed size and offset of short reads.
 */
#include "rtps/wire/wire_types.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <unordered_set>
#include <vector>

using namespace kaldrin::rtps;

namespace {

// The auto&& parameter makes this an abbreviated function template, so any callable taking
// WireWriter& fits. The writer appends into out, which is then returned.
std::vector<std::uint8_t> write_with(bool le, auto&& f) {
    std::vector<std::uint8_t> out;
    WireWriter w(out, le);
    f(w);
    return out;
}

}  // namespace

TEST(EntityKindTest, OctetTable) {
    struct Case {
        std::uint8_t octet;
        EntityKind kind;
        const char* name;
    };
    const Case cases[] = {
        {0x00, EntityKind::Unknown, "Unknown"},
        {0x02, EntityKind::UserWriterWithKey, "UserWriterWithKey"},
        {0x03, EntityKind::UserWriterNoKey, "UserWriterNoKey"},
        {0x04, EntityKind::UserReaderNoKey, "UserReaderNoKey"},
        {0x07, EntityKind::UserReaderWithKey, "UserReaderWithKey"},
        {0xC1, EntityKind::Participant, "Participant"},
        {0xC2, EntityKind::BuiltinWriterWithKey, "BuiltinWriterWithKey"},
        {0xC3, EntityKind::BuiltinWriterNoKey, "BuiltinWriterNoKey"},
        {0xC4, EntityKind::BuiltinReaderNoKey, "BuiltinReaderNoKey"},
        {0xC7, EntityKind::BuiltinReaderWithKey, "BuiltinReaderWithKey"},
    };
    // Each row is checked three ways: octet to kind, kind to octet, and the printed name.
    for (const auto& c : cases) {
        EXPECT_EQ(entity_kind_from_octet(c.octet), c.kind) << int(c.octet);
        EXPECT_EQ(entity_kind_octet(c.kind), c.octet);
        EXPECT_EQ(to_string(c.kind), c.name);
    }
}

TEST(EntityIdTest, UnknownKindOctetsReadAsUnknownAndWriteBackAsZero) {
    // Kind octets outside the table read as Unknown in both byte orders, keeping the key. They are
    // written back with kind octet 0x00, so such an id does not round-trip byte for byte.
    for (std::uint8_t octet : {0x08, 0x09, 0x01, 0xC0, 0xFF}) {
        for (bool le : {true, false}) {
            const std::uint8_t wire[4] = {0xAB, 0xCD, 0xEF, octet};
            WireReader r(wire, le);
            auto id = r.entity_id();
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(id->entity_kind, EntityKind::Unknown);
            EXPECT_EQ(id->entity_key, (std::array<std::uint8_t, 3>{0xAB, 0xCD, 0xEF}));
            auto back = write_with(le, [&](WireWriter& w) { w.entity_id(*id); });
            EXPECT_EQ(back, (std::vector<std::uint8_t>{0xAB, 0xCD, 0xEF, 0x00}));
        }
    }
}

TEST(EntityIdTest, ZeroIdIsTheUnknownEntity) {
    const std::uint8_t wire[4] = {0, 0, 0, 0};
    WireReader r(wire, true);
    auto id = r.entity_id();
    ASSERT_TRUE(id.has_value());
    // An all-zero wire id equals ENTITYID_UNKNOWN; is_unknown is false for the participant id.
    EXPECT_EQ(*id, ENTITYID_UNKNOWN);
    EXPECT_TRUE(id->is_unknown());
    EXPECT_FALSE(ENTITYID_PARTICIPANT.is_unknown());
}

TEST(EntityIdTest, WellKnownIds) {
    struct Case {
        EntityId id;
        std::uint32_t wire;
    };
    // as_u32 puts the three key octets high and the kind octet low. For example,
    // ENTITYID_PARTICIPANT, with key {0, 0, 1} and kind 0xC1, gives 0x000001C1.
    const Case cases[] = {
        {ENTITYID_PARTICIPANT, 0x000001C1},
        {ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER, 0x000003C2},
        {ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER, 0x000003C7},
        {ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER, 0x000004C2},
        {ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_READER, 0x000004C7},
        {ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER, 0x000100C2},
        {ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER, 0x000100C7},
        {ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER, 0x000200C2},
        {ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER, 0x000200C7},
        {ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER, 0x000201C3},
        {ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_READER, 0x000201C4},
        {ENTITYID_TL_SVC_REQ_WRITER, 0x000300C3},
        {ENTITYID_TL_SVC_REQ_READER, 0x000300C4},
        {ENTITYID_TL_SVC_REPLY_WRITER, 0x000301C3},
        {ENTITYID_TL_SVC_REPLY_READER, 0x000301C4},
        {ENTITYID_SEDP_BUILTIN_PUBLICATIONS_SECURE_WRITER, 0xFF0003C2},
        {ENTITYID_SEDP_BUILTIN_PUBLICATIONS_SECURE_READER, 0xFF0003C7},
        {ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_SECURE_WRITER, 0xFF0004C2},
        {ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_SECURE_READER, 0xFF0004C7},
        {ENTITYID_SPDP_RELIABLE_BUILTIN_PARTICIPANT_SECURE_WRITER, 0xFF0101C2},
        {ENTITYID_SPDP_RELIABLE_BUILTIN_PARTICIPANT_SECURE_READER, 0xFF0101C7},
        {ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_SECURE_WRITER, 0xFF0200C2},
        {ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_SECURE_READER, 0xFF0200C7},
        {ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER, 0xFF0202C3},
        {ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER, 0xFF0202C4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.id.as_u32(), c.wire) << to_string(c.id);
        EXPECT_EQ(EntityId::from_u32(c.wire), c.id);
        // Written the same in both byte orders: octet arrays are not swapped.
        auto le = write_with(true, [&](WireWriter& w) { w.entity_id(c.id); });
        auto be = write_with(false, [&](WireWriter& w) { w.entity_id(c.id); });
        EXPECT_EQ(le, be);
        // The first octet written is the top octet of the as_u32 value, and the last is the kind.
        EXPECT_EQ(le[0], c.wire >> 24);
        EXPECT_EQ(le[3], c.wire & 0xFF);
    }
}

TEST(OrderingTest, EntityIdsOrderByKeyFirst) {
    const EntityId a{{0, 0, 3}, EntityKind::BuiltinReaderWithKey};  // 00 00 03 C7
    const EntityId b{{0, 0, 4}, EntityKind::BuiltinWriterWithKey};  // 00 00 04 C2
    EXPECT_LT(a, b);
    EXPECT_LT((EntityId{{0, 0, 3}, EntityKind::UserWriterWithKey}), a);  // same key: kind octet 0x02 < 0xC7
    // Key {0, 0, 0xFF} is below {0, 1, 0} even though its kind octet 0xC1 is above the Unknown
    // kind's 0x00: the key decides first.
    EXPECT_LT((EntityId{{0, 0, 0xFF}, EntityKind::Participant}), (EntityId{{0, 1, 0}, EntityKind::Unknown}));
}

TEST(OrderingTest, PrefixOctetsCompareUnsignedFromTheFirst) {
    GuidPrefix low, high;
    low.bytes[0] = 0x01;
    low.bytes[11] = 0xFF;
    high.bytes[0] = 0x80;
    // Octet 0 decides, so low.bytes[11] = 0xFF does not matter. 0x80 counts as greater than 0x01,
    // as an unsigned octet and not a negative signed one.
    EXPECT_LT(low, high);
    EXPECT_LT(GuidPrefix{}, low);

    // Guids order by prefix, then by entity id.
    const Guid g1{low, ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER};
    const Guid g2{high, ENTITYID_PARTICIPANT};
    const Guid g3{high, ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER};
    EXPECT_LT(g1, g2);
    // g2 and g3 share a prefix, so the entity ids decide: 0x000001C1 < 0x000100C2.
    EXPECT_LT(g2, g3);
    // std::map iterates in operator< order, so the values come out 1, 2, 3 whatever the insertion
    // order.
    std::map<Guid, int> m{{g3, 3}, {g1, 1}, {g2, 2}};
    std::vector<int> order;
    for (const auto& [k, v] : m) order.push_back(v);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    // This needs a std::hash<Guid> specialisation. The duplicate g1 collapses, leaving 3 entries.
    std::unordered_set<Guid> hs{g1, g2, g3, g1};
    EXPECT_EQ(hs.size(), 3u);
}

TEST(SequenceNumberTest, WireFormBothOrders) {
    struct Case {
        std::array<std::uint8_t, 8> le;
        std::array<std::uint8_t, 8> be;
        SequenceNumber value;
    };
    // The wire form is a signed high 32-bit word, then an unsigned low word, each in the chosen
    // byte order. 4294967296 is high 1, low 0: LE 1,0,0,0,0,0,0,0 and BE 0,0,0,1,0,0,0,0. -1 is
    // high -1, low 0xFFFFFFFF, all 0xFF in either order.
    const Case cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {{1, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 1, 0, 0, 0, 0}, 4294967296LL},
        {{0, 0, 0, 0, 5, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 5}, 5},
        {{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 4294967295LL},
        {{0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, INT64_MAX},
    };
    for (const auto& c : cases) {
        WireReader rl(c.le, true);
        WireReader rb(c.be, false);
        EXPECT_EQ(*rl.sequence_number(), c.value);
        EXPECT_EQ(*rb.sequence_number(), c.value);
        auto wl = write_with(true, [&](WireWriter& w) { w.sequence_number(c.value); });
        auto wb = write_with(false, [&](WireWriter& w) { w.sequence_number(c.value); });
        EXPECT_EQ(wl, std::vector<std::uint8_t>(c.le.begin(), c.le.end()));
        EXPECT_EQ(wb, std::vector<std::uint8_t>(c.be.begin(), c.be.end()));
    }
    // sequence_number_from_parts(high, low) is high * 2^32 + low. -1 splits into high -1 and low
    // 0xFFFFFFFF.
    EXPECT_EQ(sequence_number_from_parts(1, 0), 4294967296LL);
    EXPECT_EQ(sequence_number_high(-1), -1);
    EXPECT_EQ(sequence_number_low(-1), 0xFFFFFFFFu);
}

TEST(LocatorTest, WireFormAndKinds) {
    const Locator l = Locator::udpv4(127, 0, 0, 1, 7410);
    auto le = write_with(true, [&](WireWriter& w) { w.locator(l); });
    // 24 octets: a 4-octet kind (1 here), port 7410 = 0x1CF2 written little-endian as F2 1C 00 00,
    // then a 16-octet address with the IPv4 octets in the last four.
    const std::vector<std::uint8_t> expect_le = {1, 0, 0, 0, 0xF2, 0x1C, 0, 0, 0,   0, 0, 0,
                                                 0, 0, 0, 0, 0,    0,    0, 0, 127, 0, 0, 1};
    EXPECT_EQ(le, expect_le);
    WireReader r(le, true);
    EXPECT_EQ(*r.locator(), l);
    EXPECT_EQ(l.ipv4(), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));

    // The kinds that locator() accepts; each must round-trip big-endian with port 9 and a zero
    // address.
    const std::int32_t known[] = {-1,
                                  0,
                                  1,
                                  2,
                                  4,
                                  8,
                                  static_cast<std::int32_t>(0x81000000u),
                                  static_cast<std::int32_t>(0x81000001u),
                                  static_cast<std::int32_t>(0x81000002u)};
    for (auto k : known) {
        Locator x{static_cast<LocatorKind>(k), 9, {}};
        auto bytes = write_with(false, [&](WireWriter& w) { w.locator(x); });
        WireReader rr(bytes, false);
        auto back = rr.locator();
        ASSERT_TRUE(back.has_value()) << k;
        EXPECT_EQ(*back, x);
    }
    // Any other kind fails locator() with unknown_locator_kind carrying the raw value.
    // locator_any_kind() reads the same bytes and keeps the kind as it stands.
    for (std::int32_t k : {3, 5, 16, 0x7FFFFFFF, -2}) {
        Locator x{static_cast<LocatorKind>(k), 9, {}};
        auto bytes = write_with(true, [&](WireWriter& w) { w.locator(x); });
        WireReader rr(bytes, true);
        auto back = rr.locator();
        ASSERT_FALSE(back.has_value());
        EXPECT_EQ(back.error(), WireCodecError::unknown_locator_kind(k));
        WireReader any(bytes, true);
        EXPECT_EQ(static_cast<std::int32_t>(any.locator_any_kind()->kind), k);
    }
    EXPECT_EQ(Locator::invalid().kind, LocatorKind::Invalid);
    // The invalid locator has port 0 as well as the Invalid kind.
    EXPECT_EQ(Locator::invalid().port, 0u);
}

TEST(PrintedFormTest, CompactForms) {
    GuidPrefix p;
    for (std::uint8_t i = 0; i < 12; ++i) p.bytes[i] = static_cast<std::uint8_t>(i + 1);
    const Guid g{p, ENTITYID_PARTICIPANT};
    // Compact forms print every octet in decimal and nest the type names of the parts.
    EXPECT_EQ(to_string(g),
              "Guid { prefix: GuidPrefix([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]), entity_id: EntityId { "
              "entity_key: [0, 0, 1], entity_kind: Participant } }");
    GuidPrefix q{{1, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    EXPECT_EQ(to_string(q), "GuidPrefix([1, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1])");
    EXPECT_EQ(to_string(ENTITYID_PARTICIPANT), "EntityId { entity_key: [0, 0, 1], entity_kind: Participant }");
    EXPECT_EQ(to_string(LocatorKind::UdpV4), "UdpV4");
    EXPECT_EQ(to_string(LocatorKind::Shm), "Shm");
    EXPECT_EQ(to_string(Locator::udpv4(10, 0, 0, 7, 7400)),
              "Locator { kind: UdpV4, port: 7400, address: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 7] }");
    std::ostringstream os;
    // operator<< prints the same text as to_string.
    os << EntityKind::BuiltinReaderWithKey << ' ' << ENTITYID_UNKNOWN;
    EXPECT_EQ(os.str(), "BuiltinReaderWithKey EntityId { entity_key: [0, 0, 0], entity_kind: Unknown }");
}

TEST(PrintedFormTest, PrettyForms) {
    // Pretty forms indent four spaces per level and put a trailing comma after every element and
    // field.
    EXPECT_EQ(to_string_pretty(ENTITYID_PARTICIPANT),
              "EntityId {\n"
              "    entity_key: [\n"
              "        0,\n"
              "        0,\n"
              "        1,\n"
              "    ],\n"
              "    entity_kind: Participant,\n"
              "}");
    GuidPrefix p{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
    EXPECT_EQ(to_string_pretty(p),
              "GuidPrefix(\n"
              "    [\n"
              "        1,\n        2,\n        3,\n        4,\n        5,\n        6,\n"
              "        7,\n        8,\n        9,\n        10,\n        11,\n        12,\n"
              "    ],\n"
              ")");
    EXPECT_EQ(to_string_pretty(Guid{p, ENTITYID_PARTICIPANT}),
              "Guid {\n"
              "    prefix: GuidPrefix(\n"
              "        [\n"
              "            1,\n            2,\n            3,\n            4,\n            5,\n"
              "            6,\n            7,\n            8,\n            9,\n            10,\n"
              "            11,\n            12,\n"
              "        ],\n"
              "    ),\n"
              "    entity_id: EntityId {\n"
              "        entity_key: [\n"
              "            0,\n"
              "            0,\n"
              "            1,\n"
              "        ],\n"
              "        entity_kind: Participant,\n"
              "    },\n"
              "}");
}

TEST(PrintedFormTest, PrettyLocator) {
    std::string want = "Locator {\n    kind: UdpV4,\n    port: 7400,\n    address: [\n";
    const int octets[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 7};
    // The pretty form puts each of the 16 address octets on its own line; the IPv4 octets are the
    // last four.
    for (int o : octets) want += "        " + std::to_string(o) + ",\n";
    want += "    ],\n}";
    EXPECT_EQ(to_string_pretty(Locator::udpv4(10, 0, 0, 7, 7400)), want);
}

TEST(WireReaderTest, ShortFieldsReportSizeAndOffset) {
    const std::uint8_t data[6] = {1, 2, 3, 4, 5, 6};
    struct Case {
        const char* what;
        std::size_t skip;
        std::size_t needed;
        std::function<bool(WireReader&)> read;  // true when it failed
    };
    const Case cases[] = {
        {"u32 after 4", 4, 4, [](WireReader& r) { return !r.u32(); }},
        {"seq after 0", 0, 8, [](WireReader& r) { return !r.sequence_number(); }},
        {"guid", 0, 16, [](WireReader& r) { return !r.guid(); }},
        {"locator", 2, 24, [](WireReader& r) { return !r.locator(); }},
        {"time after 1", 1, 8, [](WireReader& r) { return !r.wire_time(); }},
        {"u16 after 5", 5, 2, [](WireReader& r) { return !r.u16(); }},
    };
    for (const auto& c : cases) {
        // The third argument, 100, is a base offset added to every reported offset. For example,
        // "u32 after 4" leaves 2 of 6 octets, so require(4) fails with needed 4 at offset 104.
        WireReader r(data, true, 100);
        ASSERT_TRUE(r.skip(c.skip).has_value());
        const std::size_t before = r.position();
        EXPECT_TRUE(c.read(r)) << c.what;
        // A failed read must leave the position where it was, so a caller can still try another
        // read.
        EXPECT_EQ(r.position(), before) << c.what;  // nothing consumed on failure
        WireReader again(data, true, 100);
        (void)again.skip(c.skip);
        // require reports the needed size and the absolute offset without reading anything.
        auto e = again.require(c.needed);
        ASSERT_FALSE(e.has_value());
        EXPECT_EQ(e.error(), WireCodecError::unexpected_eof(c.needed, 100 + c.skip)) << c.what;
    }
}

TEST(WireCodecErrorTest, FieldsAndPrintedForms) {
    struct Case {
        WireCodecError e;
        WireCodecErrorKind kind;
        const char* text;
    };
    // bad_magic prints the four found octets in decimal: 'R', 'T', 'P', 'X' become 82, 84, 80, 88.
    const Case cases[] = {
        {WireCodecError::unexpected_eof(4, 20), WireCodecErrorKind::UnexpectedEof,
         "UnexpectedEof { needed: 4, offset: 20 }"},
        {WireCodecError::bad_magic({'R', 'T', 'P', 'X'}), WireCodecErrorKind::BadMagic,
         "BadMagic { found: [82, 84, 80, 88] }"},
        {WireCodecError::unknown_locator_kind(3), WireCodecErrorKind::UnknownLocatorKind,
         "UnknownLocatorKind { kind: 3 }"},
        {WireCodecError::invalid("x y"), WireCodecErrorKind::Invalid, "Invalid(\"x y\")"},
        {WireCodecError::unsupported_encapsulation(0x00, 0x09), WireCodecErrorKind::UnsupportedEncapsulation,
         "UnsupportedEncapsulation { b0: 0, b1: 9 }"},
        {WireCodecError::unsupported("DATA_FRAG with inline_qos"), WireCodecErrorKind::Unsupported,
         "Unsupported(\"DATA_FRAG with inline_qos\")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.kind, c.kind);
        EXPECT_EQ(c.e.to_string(), c.text);
    }
    // The offset takes part in equality, so errors at different offsets differ.
    EXPECT_NE(WireCodecError::unexpected_eof(4, 20), WireCodecError::unexpected_eof(4, 21));
    // The invalid() text compares equal whether it was built from a C string or a
    // std::string_view.
    EXPECT_EQ(WireCodecError::invalid("same"), WireCodecError::invalid(std::string_view("same")));
}

TEST(HeaderValuesTest, Constants) {
    EXPECT_EQ(VENDORID_KALDRIN.bytes, (std::array<std::uint8_t, 2>{0x01, 0xF0}));
    EXPECT_EQ(PROTOCOLVERSION_2_5.major, 2);
    EXPECT_EQ(PROTOCOLVERSION_2_5.minor, 5);
    EXPECT_EQ(WIRE_TIME_INFINITE.seconds, 0x7FFFFFFF);
    EXPECT_EQ(WIRE_TIME_INFINITE.fraction, 0xFFFFFFFFu);
    // Big-endian: seconds -1 as signed 32 bits gives FF FF FF FF, then fraction 2 gives 00 00 00
    // 02.
    auto t = write_with(false, [](WireWriter& w) { w.wire_time(WireTime{-1, 2}); });
    EXPECT_EQ(t, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2}));
}
