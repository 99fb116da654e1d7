/*
 * Checks the parameter-list record codecs one value kind at a time: CDR strings, octet and string
 * sequences, GUID and locator parameters, data representation ids and their negotiation, the
 * shared-memory locator splice, the 16-bit parameter length limit, the record header and byte
 * order, type identifiers and QoS values. Encoders write little-endian and return results that can
 * fail. Decoders take a byte-order flag and report a WireCodecError, or return nullopt, an empty
 * value or a default. Tests compare exact octets, so padding and alignment are checked as well.
 */
#include "rtps/records/record_codecs.hpp"

#include <gtest/gtest.h>

#include "records_test_support.hpp"

namespace kaldrin::rtps::records {
namespace {

using test::Bytes;
using test::cat;
using test::le32;
using test::u32;

// The length counts the terminating NUL and the whole is padded to a multiple of 4: "" has length
// 1, so 4+1 octets padded to 8; "abc" has length 4 and fills 8 exactly; "abcd" has length 5, so 9
// octets padded to 12.
TEST(RecordCdrString, Encoding) {
    EXPECT_EQ(encode_cdr_string_le("").value(), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(encode_cdr_string_le("abc").value(), (Bytes{4, 0, 0, 0, 'a', 'b', 'c', 0}));
    EXPECT_EQ(encode_cdr_string_le("abcd").value(), (Bytes{5, 0, 0, 0, 'a', 'b', 'c', 'd', 0, 0, 0, 0}));
}

TEST(RecordCdrString, Decoding) {
    struct Case {
        const char* what;
        Bytes value;
        bool le;
        std::optional<std::string> text;
        std::optional<WireCodecError> error;
    };
    // The first argument of unexpected_eof is the octet count needed from the start: 4 for the
    // length itself, otherwise 4 plus the declared length. Length 9 needs 13, and 0xFFFFFFFF needs
    // 0xFFFFFFFF + 4 with no wrap. Only the last counted octet must be NUL, so an inner NUL stays
    // in the text. Read little-endian, 00 00 00 02 is 0x02000000. 0xC3 must be followed by a UTF-8
    // continuation octet, and 0x28 is not one.
    const Case cases[] = {
        {"empty text", Bytes{1, 0, 0, 0, 0, 0, 0, 0}, true, "", {}},
        {"big-endian", Bytes{0, 0, 0, 3, 'h', 'i', 0, 0}, false, "hi", {}},
        {"trailing octets ignored", Bytes{2, 0, 0, 0, 'x', 0, 0xFF, 0xFF, 9}, true, "x", {}},
        {"inner NUL kept", Bytes{4, 0, 0, 0, 'a', 0, 'b', 0}, true, std::string("a\0b", 3), {}},
        {"three octets", Bytes{1, 0, 0}, true, {}, WireCodecError::unexpected_eof(4, 0)},
        {"length zero",
         Bytes{0, 0, 0, 0},
         true,
         {},
         WireCodecError::invalid("CDR string length 0 (missing null terminator)")},
        {"length past end", Bytes{9, 0, 0, 0, 'a', 0}, true, {}, WireCodecError::unexpected_eof(13, 0)},
        {"huge length",
         Bytes{0xFF, 0xFF, 0xFF, 0xFF, 'a', 0},
         true,
         {},
         WireCodecError::unexpected_eof(0xFFFFFFFFull + 4, 0)},
        {"no terminator",
         Bytes{2, 0, 0, 0, 'a', 'b'},
         true,
         {},
         WireCodecError::invalid("CDR string missing null terminator")},
        {"not UTF-8",
         Bytes{3, 0, 0, 0, 0xC3, 0x28, 0},
         true,
         {},
         WireCodecError::invalid("CDR string is not valid UTF-8")},
        {"byte order matters",
         Bytes{0, 0, 0, 2, 'a', 0},
         true,
         {},
         WireCodecError::unexpected_eof(0x02000000ull + 4, 0)},
    };
    // A case with text must decode to exactly that text; a case without must fail with exactly its
    // error.
    for (const auto& c : cases) {
        auto r = decode_cdr_string(c.value, c.le);
        if (c.text) {
            ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
            EXPECT_EQ(*r, *c.text) << c.what;
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), *c.error) << c.what << ": " << r.error().to_string();
        }
    }
}

TEST(RecordOctetSeq, EncodeAndDecode) {
    // An empty sequence is only its count, with no padding; five octets take 4+5 = 9, padded to
    // 12.
    EXPECT_EQ(encode_octet_seq_le(Bytes{}).value(), le32(0));
    EXPECT_EQ(encode_octet_seq_le(Bytes{1, 2, 3, 4, 5}).value(), (Bytes{5, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}));
    EXPECT_EQ(decode_octet_seq(Bytes{5, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}, true), Bytes({1, 2, 3, 4, 5}));
    EXPECT_EQ(decode_octet_seq(Bytes{0, 0, 0, 2, 7, 8}, false), Bytes({7, 8}));
    // Each failure gives nullopt: a short count, a count of 6 with five octets left, and a count
    // too large for any buffer.
    EXPECT_EQ(decode_octet_seq(Bytes{0, 0, 0}, true), std::nullopt);
    EXPECT_EQ(decode_octet_seq(Bytes{6, 0, 0, 0, 1, 2, 3, 4, 5}, true), std::nullopt);
    EXPECT_EQ(decode_octet_seq(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1}, true), std::nullopt);
}

TEST(RecordStringSeq, EncodeAndDecode) {
    const std::vector<std::string> names{"a", "", "part"};
    // Each name is a CDR string padded to 4 before the next: "a" takes 4+4, "" takes 4+4 for its
    // NUL and three pad octets, and "part" takes 4+8.
    const Bytes wire = cat({le32(3), le32(2), Bytes{'a', 0, 0, 0}, le32(1), Bytes{0, 0, 0, 0}, le32(5),
                            Bytes{'p', 'a', 'r', 't', 0, 0, 0, 0}});
    EXPECT_EQ(encode_partition_le(names).value(), wire);
    EXPECT_EQ(decode_partition(wire, true), names);
    EXPECT_EQ(encode_partition_le({}).value(), le32(0));
    EXPECT_EQ(decode_partition(le32(0), true), std::vector<std::string>{});

    const Bytes be = cat({test::be32(1), test::be32(3), Bytes{'x', 'y', 0, 0}});
    EXPECT_EQ(decode_partition(be, false), (std::vector<std::string>{"xy"}));
    // The last name need not be padded; trailing octets are ignored.
    EXPECT_EQ(decode_partition(cat({le32(1), le32(2), Bytes{'q', 0}}), true), (std::vector<std::string>{"q"}));
    EXPECT_EQ(decode_partition(cat({le32(1), le32(2), Bytes{'q', 0, 0, 0, 9, 9}}), true),
              (std::vector<std::string>{"q"}));

    struct Case {
        const char* what;
        Bytes value;
    };
    // One bad name fails the whole sequence: a count of 2 with one name, a huge count, a length of
    // 8 with two octets left, a second name of length 0, and a name that is not UTF-8.
    const Case failures[] = {
        {"short", Bytes{1, 0, 0}},
        {"count beyond names", cat({le32(2), le32(2), Bytes{'a', 0, 0, 0}})},
        {"huge count", cat({le32(0xFFFFFFFF), le32(2), Bytes{'a', 0, 0, 0}})},
        {"name past end", cat({le32(1), le32(8), Bytes{'a', 0}})},
        {"bad second name", cat({le32(2), le32(2), Bytes{'a', 0, 0, 0}, le32(0)})},
        {"not UTF-8", cat({le32(1), le32(2), Bytes{0xFF, 0, 0, 0}})},
    };
    for (const auto& c : failures) EXPECT_EQ(decode_partition(c.value, true), std::nullopt) << c.what;
}

// A GUID parameter value is its 16 octets as they stand; any other length decodes to nullopt.
TEST(RecordGuidParam, ExactlySixteenOctets) {
    const Guid g = test::make_guid(3, {0, 0, 2, 0x02});
    EXPECT_EQ(guid_to_param(g), test::guid_bytes(g));
    EXPECT_EQ(guid_from_param(test::guid_bytes(g)), g);
    Bytes b = test::guid_bytes(g);
    b[15] = 0x08;  // a group kind reads as Unknown, key unchanged
    auto unknown = guid_from_param(b);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->entity_id.entity_kind, EntityKind::Unknown);
    EXPECT_EQ(unknown->entity_id.entity_key, (std::array<std::uint8_t, 3>{0, 0, 2}));
    EXPECT_EQ(guid_from_param(Bytes(15, 1)), std::nullopt);
    EXPECT_EQ(guid_from_param(Bytes(17, 1)), std::nullopt);
}

TEST(RecordLocatorParams, CollectSkipsMalformedAndKeepsOrder) {
    const Locator a = Locator::udpv4(127, 0, 0, 1, 7411);
    const Locator b =
        Locator::with_ipv6(LocatorKind::UdpV6, {0xfe, 0x80, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 9);
    const Locator c{LocatorKind::Shm, 3, {}};
    ParameterList list;
    // Six parameters in all: a, the two malformed unicast values, one multicast, then b and c.
    encode_locator_params(list, pid::PID_UNICAST_LOCATOR, std::vector<Locator>{a});
    list.push(pid::PID_UNICAST_LOCATOR, Bytes(20, 0));                             // 20 octets
    list.push(pid::PID_UNICAST_LOCATOR, test::locator_bytes(3, 1, {1, 2, 3, 4}));  // kind 3
    list.push(pid::PID_MULTICAST_LOCATOR, locator_to_param(Locator::udpv4(239, 255, 0, 1, 7400)));
    encode_locator_params(list, pid::PID_UNICAST_LOCATOR, std::vector<Locator>{b, c});
    EXPECT_EQ(list.size(), 6u);
    // Collection keeps matching pids in list order and silently skips a value that is not 24
    // octets or that carries kind 3.
    EXPECT_EQ(collect_locator_params(list, pid::PID_UNICAST_LOCATOR, true), (std::vector<Locator>{a, b, c}));
    EXPECT_EQ(collect_locator_params(list, pid::PID_MULTICAST_LOCATOR, true),
              (std::vector<Locator>{Locator::udpv4(239, 255, 0, 1, 7400)}));
    // Big-endian records carry no locators.
    EXPECT_TRUE(collect_locator_params(list, pid::PID_UNICAST_LOCATOR, false).empty());
    // The UDPv4 encoding matches the helper's layout with kind 1, port 7411 and the four address
    // octets.
    EXPECT_EQ(locator_to_param(a), test::locator_bytes(1, 7411, {127, 0, 0, 1}));
}

TEST(RecordDataRepresentation, EncodeAndDecode) {
    const std::vector<std::int16_t> ids{0, 2, -1};
    // A 32-bit count is followed by one 16-bit id each, with no trailing padding: 3, then 0, 2 and
    // -1 as FF FF, ten octets in all.
    const Bytes wire{3, 0, 0, 0, 0, 0, 2, 0, 0xFF, 0xFF};
    EXPECT_EQ(encode_data_representation_le(ids).value(), wire);
    EXPECT_EQ(decode_data_representation(wire, true), ids);
    EXPECT_EQ(decode_data_representation(Bytes{0, 0, 0, 2, 0, 2, 0, 0}, false), (std::vector<std::int16_t>{2, 0}));
    // A count too short to read gives an empty list rather than an error.
    EXPECT_TRUE(decode_data_representation(Bytes{2, 0, 0}, true).empty());
    // A count larger than the value yields the ids that fit.
    EXPECT_EQ(decode_data_representation(Bytes{9, 0, 0, 0, 2, 0, 1, 0, 7}, true), (std::vector<std::int16_t>{2, 1}));
    EXPECT_TRUE(decode_data_representation(Bytes{0xFF, 0xFF, 0xFF, 0xFF}, true).empty());
    // A count smaller than the value stops at the count.
    EXPECT_EQ(decode_data_representation(Bytes{1, 0, 0, 0, 2, 0, 0, 0}, true), (std::vector<std::int16_t>{2}));
}

TEST(RecordDataRepresentation, Negotiate) {
    using data_representation::negotiate;
    struct Case {
        std::vector<std::int16_t> offered, accepted;
        bool all_offers;
        std::optional<std::int16_t> chosen;
    };
    // Read across, the table has an empty offered or accepted list standing for {0}. With
    // all_offers false only the first offer is tried. With it true, the first offer in order that
    // is accepted wins. So {2,0} against {0,2} picks 2, while {0,2} against {2} without all_offers
    // finds nothing.
    const Case cases[] = {
        {{2, 0}, {0}, true, 0},    {{2, 0}, {0}, false, std::nullopt}, {{}, {}, false, 0},
        {{}, {}, true, 0},         {{2}, {}, true, std::nullopt},      {{}, {0, 2}, false, 0},
        {{2, 0}, {0, 2}, true, 2}, {{0, 2}, {2}, false, std::nullopt}, {{1}, {1}, false, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(negotiate(c.offered, c.accepted, c.all_offers), c.chosen)
            << "offered " << c.offered.size() << " accepted " << c.accepted.size() << " all " << c.all_offers;
    }
}

TEST(ShmLocatorInjection, ReplacesTheSentinel) {
    // Encapsulation 00 03, one parameter with pid 5 and a 4-octet value, then the 4-octet
    // sentinel.
    const Bytes record = cat({Bytes{0, 3, 0, 0}, Bytes{0x05, 0x00, 0x04, 0x00}, le32(7), Bytes{1, 0, 0, 0}});
    Bytes r = record;
    // The locator is padded from 5 to 8 octets and given a 4-octet header, so the record grows by
    // 12. The new parameter is inserted before the sentinel, which stays last.
    ASSERT_TRUE(inject_pid_shm_locator(r, Bytes{9, 8, 7, 6, 5}));
    EXPECT_EQ(r.size(), record.size() + 12);
    EXPECT_EQ(r, cat({Bytes(record.begin(), record.end() - 4), Bytes{0x01, 0x80, 0x08, 0x00, 9, 8, 7, 6, 5, 0, 0, 0},
                      Bytes{1, 0, 0, 0}}));
    // The result is still a parameter list: 0x8001 holds the padded octets.
    auto list = ParameterList::from_bytes(std::span(r).subspan(4), true);
    ASSERT_TRUE(list);
    ASSERT_NE(list->find(0x8001), nullptr);
    EXPECT_EQ(list->find(0x8001)->value, (Bytes{9, 8, 7, 6, 5, 0, 0, 0}));

    // The largest locator whose padded length fits 16 bits.
    Bytes big = record;
    // 65532 is already a multiple of 4, so the written length is 0xFFFC.
    ASSERT_TRUE(inject_pid_shm_locator(big, Bytes(65532, 1)));
    // The new parameter starts where the sentinel was, so its length field is the last two octets
    // of the original record's size, written FC FF.
    EXPECT_EQ(big[record.size() - 2], 0xFC);
    EXPECT_EQ(big[record.size() - 1], 0xFF);
}

TEST(ShmLocatorInjection, RefusesAndLeavesTheRecordUnchanged) {
    struct Case {
        const char* what;
        Bytes record;
        std::size_t locator_size;
        const char* error;
    };
    const Bytes ok_record{0, 3, 0, 0, 1, 0, 0, 0};
    // Every refusal leaves the record byte for byte as it was. The cases are a three-octet record,
    // a sentinel pid with a non-zero length, and a last parameter that is not the sentinel. The
    // rest are locators whose padded size passes 65535: 65533 pads to 65536.
    const Case cases[] = {
        {"too short", Bytes{1, 0, 0}, 4, "inject_pid_shm_locator: bytes too short"},
        {"sentinel with length", Bytes{0, 3, 0, 0, 1, 0, 4, 0}, 4,
         "inject_pid_shm_locator: missing PID_SENTINEL trailer"},
        {"no sentinel", Bytes{0, 3, 0, 0, 2, 0, 0, 0}, 4, "inject_pid_shm_locator: missing PID_SENTINEL trailer"},
        {"locator of 65533", ok_record, 65533, "inject_pid_shm_locator: locator > u16::MAX"},
        {"locator of 70000", ok_record, 70000, "inject_pid_shm_locator: locator > u16::MAX"},
    };
    for (const auto& c : cases) {
        Bytes r = c.record;
        auto res = inject_pid_shm_locator(r, Bytes(c.locator_size, 1));
        ASSERT_FALSE(res) << c.what;
        EXPECT_EQ(res.error(), WireCodecError::invalid(c.error)) << c.what;
        EXPECT_EQ(r, c.record) << c.what;
    }
}

TEST(RecordPushValue, RefusesValuesBeyondTheParameterLength) {
    ParameterList list;
    // 65532 octets fit the 16-bit length; 65533 would pad to 65536, so it is refused without
    // touching the list, which still holds one parameter.
    ASSERT_TRUE(push_value(list, 0x002C, Bytes(65532, 1)));
    auto refused = push_value(list, 0x002C, Bytes(65533, 1));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), WireCodecError::invalid("parameter value exceeds 16-bit parameter length"));
    EXPECT_EQ(list.size(), 1u);

    // The builder accepts further puts after a failure but keeps only the first error, which
    // finish returns.
    RecordBuilder b;
    b.put(0x0005, Bytes{1, 0, 0, 0});
    b.put(0x002C, Bytes(70000, 1));
    b.put(0x0007, WireResult<Bytes>(std::unexpected(WireCodecError::invalid("CDR string length exceeds u32::MAX"))));
    EXPECT_TRUE(b.failed());
    // The first failure is the one reported.
    EXPECT_EQ(b.finish().error(), WireCodecError::invalid("parameter value exceeds 16-bit parameter length"));
}

TEST(RecordFraming, HeaderAndByteOrder) {
    // Fewer than 4 header octets is an end-of-data error. Only 00 03 (little-endian) and 00 02
    // (big-endian) are accepted; any other representation is reported with its two octets.
    EXPECT_EQ(decode_pl_cdr_record(Bytes{0, 3, 0}).error(), WireCodecError::unexpected_eof(4, 0));
    EXPECT_EQ(decode_pl_cdr_record(Bytes{0, 1, 0, 0, 1, 0, 0, 0}).error(),
              WireCodecError::unsupported_encapsulation(0, 1));
    EXPECT_EQ(decode_pl_cdr_record(Bytes{1, 3, 0, 0, 1, 0, 0, 0}).error(),
              WireCodecError::unsupported_encapsulation(1, 3));
    // The two option octets after the representation are not checked.
    auto le = decode_pl_cdr_record(Bytes{0, 3, 0xAB, 0xCD, 5, 0, 4, 0, 1, 2, 3, 4, 1, 0, 0, 0});
    ASSERT_TRUE(le);
    EXPECT_TRUE(le->little_endian);
    ASSERT_EQ(le->parameters.size(), 1u);
    EXPECT_EQ(le->parameters.parameters[0].pid, 5);
    auto be = decode_pl_cdr_record(Bytes{0, 2, 0, 0, 0, 5, 0, 4, 1, 2, 3, 4, 0, 1, 0, 0});
    ASSERT_TRUE(be);
    EXPECT_FALSE(be->little_endian);
    EXPECT_EQ(be->parameters.parameters[0].pid, 5);
    // The parameter list's own error is returned unchanged.
    EXPECT_EQ(decode_pl_cdr_record(Bytes{0, 3, 0, 0, 5, 0, 6, 0, 1, 2, 3, 4, 5, 6, 0, 0}).error(),
              WireCodecError::invalid("ParameterList length not 4-byte aligned"));

    ParameterList list;
    list.push(5, Bytes{1, 2, 3, 4, 5});
    // The 5-octet value is padded to 8, its length field says 8, and the sentinel 01 00 00 00
    // closes the list.
    EXPECT_EQ(encode_pl_cdr_le_record(list), (Bytes{0, 3, 0, 0, 5, 0, 8, 0, 1, 2, 3, 4, 5, 0, 0, 0, 1, 0, 0, 0}));
}

TEST(RecordTypeIdentifierValue, AlwaysLittleEndianFromTheValueStart) {
    types::EquivalenceHash h{};
    // Distinct octets make any reordering of the hash visible.
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(0xA0 + i);
    const auto id = types::TypeIdentifier::minimal_hash(h);
    auto enc = encode_type_identifier_value(id);
    ASSERT_TRUE(enc);
    // A hash identifier is one tag octet followed by the raw hash, with no padding.
    Bytes expected{0xF1};
    expected.insert(expected.end(), h.begin(), h.end());
    EXPECT_EQ(*enc, expected);
    EXPECT_EQ(decode_type_identifier_value(*enc), id);

    // String8Large: the bound is aligned to 4 from the start of the value.
    const types::TypeIdentifier s{types::TypeIdentifier::String8Large{300}};
    // The bound is aligned to 4 counting from the tag octet, so three pad octets follow the tag
    // and 300 is written 2C 01 00 00.
    EXPECT_EQ(encode_type_identifier_value(s).value(), (Bytes{0x71, 0, 0, 0, 0x2C, 0x01, 0, 0}));
    EXPECT_EQ(decode_type_identifier_value(Bytes{0x71, 0, 0, 0, 0x2C, 0x01, 0, 0}), s);

    // Empty and truncated values decode to the none identifier instead of failing.
    EXPECT_TRUE(decode_type_identifier_value(Bytes{}).is_none());
    EXPECT_TRUE(decode_type_identifier_value(Bytes{0x71, 0, 0}).is_none());

    const types::TypeIdentifier bad_scc{types::TypeIdentifier::StronglyConnectedComponent{h, 0, 0}};
    // A strongly connected component with zero counts fails to encode and is reported as this
    // generic invalid error.
    EXPECT_EQ(encode_type_identifier_value(bad_scc).error(),
              WireCodecError::invalid("type_identifier encoding failed"));
}

TEST(RecordQosValues, DecodeFromFirstOctets) {
    const Parameter rel12{0x001A, cat({le32(2), le32(1), le32(5)})};
    const Parameter rel8{0x001A, cat({le32(2), le32(1)})};
    const Parameter rel16{0x001A, cat({le32(7), le32(1), le32(5), le32(9)})};
    // Reliability reads a kind and a two-word duration from the first 12 octets. Kind 2 is
    // Reliable and kind 7 reads as BestEffort. Eight octets are too few, extra octets are ignored,
    // and a null parameter gives nullopt.
    EXPECT_EQ(reliability_from_param(&rel12, true), (ReliabilityQos{ReliabilityKind::Reliable, {1, 5}}));
    EXPECT_EQ(reliability_from_param(&rel8, true), std::nullopt);
    EXPECT_EQ(reliability_from_param(&rel16, true), (ReliabilityQos{ReliabilityKind::BestEffort, {1, 5}}));
    EXPECT_EQ(reliability_from_param(nullptr, true), std::nullopt);

    const Parameter live{0x001B, cat({test::be32(2), test::be32(3), test::be32(4)})};
    // Big-endian kind 2 is ManualByTopic; an unknown kind 9 falls back to Automatic.
    EXPECT_EQ(liveliness_from_param(&live, false), (LivelinessQos{LivelinessKind::ManualByTopic, {3, 4}}));
    const Parameter live_other{0x001B, cat({le32(9), le32(3), le32(4)})};
    EXPECT_EQ(liveliness_from_param(&live_other, true)->kind, LivelinessKind::Automatic);

    // Durability keeps values 1 to 3 and maps every other value to 0; ownership is Exclusive only
    // for 1.
    for (std::uint32_t v = 0; v < 8; ++v) {
        const auto k = durability_from_value(v);
        EXPECT_EQ(static_cast<std::uint32_t>(k), v >= 1 && v <= 3 ? v : 0u) << v;
        EXPECT_EQ(ownership_from_value(v), v == 1 ? OwnershipKind::Exclusive : OwnershipKind::Shared) << v;
    }
    EXPECT_EQ(durability_from_value(std::nullopt), DurabilityKind::Volatile);
    const Parameter neg{0x0023, cat({le32(0xFFFFFFFF), le32(7)})};
    // The seconds word is signed, so FF FF FF FF reads as -1.
    EXPECT_EQ(duration_from_param(&neg, true), (Duration{-1, 7}));
}

}  // namespace
}  // namespace kaldrin::rtps::records
