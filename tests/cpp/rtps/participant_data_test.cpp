/*
 * Checks the participant builtin topic record as a PL_CDR_LE payload: a 4-octet encapsulation
 * header followed by a parameter list. The tests cover exact encodings, round trips, which field
 * is required, and how absent, malformed, repeated or oversized values are handled. minimal and
 * full are fixtures that decoded records are compared to by equality. pl_record assembles
 * hand-made payloads in either byte order, so the decoder is also exercised on records this
 * encoder would never write.
 */
#include "rtps/records/participant_data.hpp"

#include <gtest/gtest.h>

#include "records_test_support.hpp"

namespace kaldrin::rtps::records {
namespace {

using test::Bytes;
using test::cat;
using test::le32;
using test::pids_of;
using test::pl_record;
using test::u32;

// Shared GUID. GuidIsRequired overwrites its octet 15 to test how an unrecognised kind is read.
const Guid kGuid = test::make_guid(1, {0, 0, 1, 0xC1});

// Holds only the fields that appear in the smallest encoding. Every other field keeps the value a
// decoder reports when its parameter is absent.
ParticipantBuiltinTopicData minimal() {
    ParticipantBuiltinTopicData d;
    d.protocol_version = PROTOCOLVERSION_2_5;
    d.vendor_id = VENDORID_KALDRIN;
    d.participant_guid = kGuid;
    d.builtin_endpoint_set = 0x0000FC3F;
    d.lease_duration = Duration{20, 0};
    return d;
}

// Fills every optional field, including an empty identity status token and a property with an
// empty value. Round trips therefore cover values that are present but empty.
ParticipantBuiltinTopicData full() {
    ParticipantBuiltinTopicData d = minimal();
    d.default_unicast_locator = Locator::udpv4(192, 168, 1, 5, 7411);
    d.default_multicast_locator = Locator::udpv4(239, 255, 0, 1, 7401);
    d.metatraffic_unicast_locator = Locator::udpv4(192, 168, 1, 5, 7410);
    d.metatraffic_multicast_locator = Locator::udpv4(239, 255, 0, 1, 7400);
    d.domain_id = 7;
    d.user_data = {1, 2, 3};
    d.identity_token = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
    d.permissions_token = Bytes{9, 9, 9, 9};
    d.identity_status_token = Bytes{};
    d.participant_security_info = ParticipantSecurityInfo{0x80000001, 2};
    d.digital_signature_algo_info = std::array<std::uint32_t, 4>{1, 2, 3, 4};
    d.key_establishment_algo_info = std::array<std::uint32_t, 2>{5, 6};
    d.symmetric_cipher_algo_info = std::array<std::uint32_t, 4>{7, 8, 9, 10};
    d.property_list.properties = {{"dds.sys_info.hostname", "h"}, {"k", ""}};
    return d;
}

// 4 encapsulation + 8 protocol version + 8 vendor id + 20 GUID + 8 endpoint set + 12 lease + 4
// sentinel = 64 octets.
TEST(ParticipantRecord, MinimalRecordIsSixtyFourOctets) {
    auto enc = minimal().to_pl_cdr_le();
    ASSERT_TRUE(enc);
    const Bytes expected = cat({Bytes{0, 3, 0, 0},                               // PL_CDR_LE
                                Bytes{0x15, 0, 4, 0, 2, 5, 0, 0},                // protocol version
                                Bytes{0x16, 0, 4, 0, 1, 0xF0, 0, 0},             // vendor id
                                Bytes{0x50, 0, 16, 0}, test::guid_bytes(kGuid),  // GUID
                                Bytes{0x58, 0, 4, 0}, le32(0xFC3F),              // builtin endpoints
                                Bytes{0x02, 0, 8, 0}, le32(20), le32(0),         // lease
                                Bytes{1, 0, 0, 0}});
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(*enc, expected);
    EXPECT_EQ(ParticipantBuiltinTopicData::from_pl_cdr_le(*enc).value(), minimal());
}

TEST(ParticipantRecord, FullRecordRoundTripsByteExactly) {
    auto enc = full().to_pl_cdr_le();
    ASSERT_TRUE(enc);
    // The expected PID sequence pins the order in which the encoder writes fields.
    EXPECT_EQ(pids_of(*enc), (std::vector<std::uint16_t>{0x0015, 0x0016, 0x0050, 0x0031, 0x0048, 0x0032, 0x0033, 0x000F,
                                                         0x0058, 0x0002, 0x002C, 0x1001, 0x1002, 0x1006, 0x1005, 0x1010,
                                                         0x1011, 0x1012, 0x0059}));
    auto dec = ParticipantBuiltinTopicData::from_pl_cdr_le(*enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, full());
    // Re-encoding the decoded record must give the same octets, not just an equal record.
    EXPECT_EQ(dec->to_pl_cdr_le().value(), *enc);

    // A deep copy is independent of its source.
    ParticipantBuiltinTopicData copy = *dec;
    copy.property_list.properties[0].value = "other";
    copy.identity_token->at(0) = 0xEE;
    EXPECT_EQ(*dec, full());
}

// The decode fails with one error when the GUID is absent or its first entry is not 16 octets
// long. A correct second entry does not rescue a bad first one.
TEST(ParticipantRecord, GuidIsRequired) {
    const Bytes lease = cat({le32(5), le32(0)});
    struct Case {
        const char* what;
        Bytes payload;
    };
    const Case cases[] = {
        {"missing", pl_record(true, {{0x0002, lease}})},
        {"first has 12 octets", pl_record(true, {{0x0050, Bytes(12, 1)}, {0x0050, test::guid_bytes(kGuid)}})},
        {"20 octets", pl_record(true, {{0x0050, Bytes(20, 1)}})},
    };
    for (const auto& c : cases) {
        auto d = ParticipantBuiltinTopicData::from_pl_cdr_le(c.payload);
        ASSERT_FALSE(d) << c.what;
        EXPECT_EQ(d.error(), WireCodecError::invalid("PARTICIPANT_GUID missing or wrong length")) << c.what;
    }
    // Unknown kind octets read as Unknown (0x00).
    Bytes g = test::guid_bytes(kGuid);
    g[15] = 0xC0;
    auto d = ParticipantBuiltinTopicData::from_pl_cdr_le(pl_record(true, {{0x0050, g}}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->participant_guid.entity_id.entity_kind, EntityKind::Unknown);
}

// Offsets in these errors count from the start of the parameter list, not the payload. With no
// sentinel, the 20 octets of GUID header and value put the missing 4-octet header at offset 20.
TEST(ParticipantRecord, FramingErrors) {
    EXPECT_EQ(ParticipantBuiltinTopicData::from_pl_cdr_le(Bytes{0, 3}).error(), WireCodecError::unexpected_eof(4, 0));
    EXPECT_EQ(ParticipantBuiltinTopicData::from_pl_cdr_le(Bytes{0, 7, 0, 0, 1, 0, 0, 0}).error(),
              WireCodecError::unsupported_encapsulation(0, 7));
    // No sentinel.
    EXPECT_EQ(
        ParticipantBuiltinTopicData::from_pl_cdr_le(cat({Bytes{0, 3, 0, 0, 0x50, 0, 16, 0}, test::guid_bytes(kGuid)}))
            .error(),
        WireCodecError::unexpected_eof(4, 20));
}

// With only a GUID present, the decoder fills in protocol 2.5, an unknown vendor, a 100-second
// lease and an endpoint set of 0. The optional fields stay empty.
TEST(ParticipantRecord, AbsentFieldsTakeDefaults) {
    auto d = ParticipantBuiltinTopicData::from_pl_cdr_le(pl_record(true, {{0x0050, test::guid_bytes(kGuid)}}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->protocol_version, (ProtocolVersion{2, 5}));
    EXPECT_EQ(d->vendor_id, VENDORID_UNKNOWN);
    EXPECT_EQ(d->lease_duration, (Duration{100, 0}));
    EXPECT_EQ(d->builtin_endpoint_set, 0u);
    EXPECT_FALSE(d->domain_id);
    EXPECT_FALSE(d->default_unicast_locator);
    EXPECT_TRUE(d->user_data.empty());
    EXPECT_TRUE(d->property_list.properties.empty());
    EXPECT_FALSE(d->identity_token);
    EXPECT_FALSE(d->participant_security_info);
}

// Bad values are dropped field by field instead of failing the record. Only the first domain id
// entry is read, so the valid second one is ignored. The key establishment value, longer than 8
// octets, still yields its first two words, while the 12-octet digital signature value is
// rejected.
TEST(ParticipantRecord, MalformedValuesFallBack) {
    auto d = ParticipantBuiltinTopicData::from_pl_cdr_le(
        pl_record(true, {{0x0050, test::guid_bytes(kGuid)},
                         {0x000F, cat({le32(3), le32(3)})},            // domain id of 8 octets
                         {0x000F, le32(4)},                            // a second one is not consulted
                         {0x0058, Bytes{}},                            // empty endpoint set
                         {0x0002, cat({le32(1), le32(2), le32(3)})},   // 12-octet lease
                         {0x002C, cat({le32(9), Bytes{1, 2, 3, 4}})},  // user data claims 9 octets
                         {0x1005, le32(1)},                            // security info of 4 octets
                         {0x1010, cat({le32(1), le32(2), le32(3)})},   // 12 of 16 octets
                         {0x1011, cat({le32(1), le32(2), le32(3)})},   // longer than 8: first two words
                         {0x0015, Bytes{}},                            // empty protocol version
                         {0x0059, cat({le32(1), le32(0)})}}));         // malformed property list
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->domain_id);
    EXPECT_EQ(d->builtin_endpoint_set, 0u);
    EXPECT_EQ(d->lease_duration, (Duration{100, 0}));
    EXPECT_TRUE(d->user_data.empty());
    EXPECT_FALSE(d->participant_security_info);
    EXPECT_FALSE(d->digital_signature_algo_info);
    EXPECT_EQ(d->key_establishment_algo_info, (std::array<std::uint32_t, 2>{1, 2}));
    EXPECT_EQ(d->protocol_version, (ProtocolVersion{2, 5}));
    EXPECT_TRUE(d->property_list.properties.empty());
}

TEST(ParticipantRecord, UnicastLocatorSelection) {
    const auto loc = [](std::array<std::uint8_t, 4> ip, std::int32_t kind = 1) {
        return test::locator_bytes(kind, 7411, ip);
    };
    const Locator link_local = Locator::udpv4(169, 254, 1, 2, 7411);
    const Locator routable = Locator::udpv4(192, 168, 1, 5, 7411);
    struct Case {
        const char* what;
        std::vector<Bytes> values;
        std::optional<Locator> chosen;
    };
    const Case cases[] = {
        {"link-local then routable", {loc({169, 254, 1, 2}), loc({192, 168, 1, 5})}, routable},
        {"link-local alone", {loc({169, 254, 1, 2})}, link_local},
        {"unspecified then link-local", {loc({0, 0, 0, 0}), loc({169, 254, 1, 2})}, Locator::udpv4(0, 0, 0, 0, 7411)},
        {"malformed skipped", {Bytes(20, 0), loc({1, 2, 3, 4}, 3), loc({192, 168, 1, 5})}, routable},
        {"only malformed", {Bytes(28, 0), loc({1, 2, 3, 4}, 5)}, std::nullopt},
        {"UDPv6 link-local octets are not UDPv4",
         {loc({169, 254, 1, 2}, 2)},
         Locator::with_ipv4(LocatorKind::UdpV6, {169, 254, 1, 2}, 7411)},
    };
    for (const auto& c : cases) {
        ParameterList list;
        list.push(0x0050, test::guid_bytes(kGuid));
        for (const auto& v : c.values) {
            list.push(0x0031, v);
            list.push(0x0032, v);
        }
        // 0, 3, 0, 0 is the same encapsulation header as the first four octets of the 64-octet
        // record.
        Bytes payload{0, 3, 0, 0};
        list.write_to(payload, true);
        auto d = ParticipantBuiltinTopicData::from_pl_cdr_le(payload);
        ASSERT_TRUE(d) << c.what;
        EXPECT_EQ(d->default_unicast_locator, c.chosen) << c.what;
        EXPECT_EQ(d->metatraffic_unicast_locator, c.chosen) << c.what;
    }
}

// Multicast does not search like unicast: only the first entry of each PID counts. A malformed
// first 0x0048 leaves the default multicast locator empty despite a good second one, and the first
// good 0x0033 wins over a later one.
TEST(ParticipantRecord, MulticastLocatorIsTheFirstParameterOnly) {
    const Bytes good = test::locator_bytes(1, 7400, {239, 255, 0, 1});
    auto d = ParticipantBuiltinTopicData::from_pl_cdr_le(
        pl_record(true, {{0x0050, test::guid_bytes(kGuid)},
                         {0x0048, Bytes(20, 0)},
                         {0x0048, good},
                         {0x0033, good},
                         {0x0033, test::locator_bytes(1, 1, {1, 1, 1, 1})}}));
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->default_multicast_locator);
    EXPECT_EQ(d->metatraffic_multicast_locator, Locator::udpv4(239, 255, 0, 1, 7400));
}

// pl_record(false, ...) writes the parameter list big-endian, and from_pl_cdr_le still decodes it.
// The test expects both default locators to stay empty. The lease fraction 0x80000000, the 2-octet
// user data and a property list ending in a zero count all come back as written.
TEST(ParticipantRecord, BigEndianRecord) {
    const bool be = false;
    auto d = ParticipantBuiltinTopicData::from_pl_cdr_le(pl_record(
        be,
        {{0x0015, Bytes{2, 3, 0, 0}},
         {0x0016, Bytes{1, 0x0F, 0, 0}},
         {0x0050, test::guid_bytes(kGuid)},
         {0x0031, test::locator_bytes(1, 7411, {127, 0, 0, 1}, be)},
         {0x0048, test::locator_bytes(1, 7401, {239, 255, 0, 1}, be)},
         {0x000F, u32(7, be)},
         {0x0058, u32(0x0C3F0C3F, be)},
         {0x0002, cat({u32(20, be), u32(0x80000000, be)})},
         {0x002C, cat({u32(2, be), Bytes{5, 6, 0, 0}})},
         {0x1005, cat({u32(1, be), u32(2, be)})},
         {0x0059, cat({u32(1, be), u32(2, be), Bytes{'a', 0, 0, 0}, u32(2, be), Bytes{'b', 0, 0, 0}, u32(0, be)})}}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->protocol_version, (ProtocolVersion{2, 3}));
    EXPECT_EQ(d->vendor_id, (VendorId{{1, 0x0F}}));
    EXPECT_FALSE(d->default_unicast_locator);
    EXPECT_FALSE(d->default_multicast_locator);
    EXPECT_EQ(d->domain_id, 7u);
    EXPECT_EQ(d->builtin_endpoint_set, 0x0C3F0C3Fu);
    EXPECT_EQ(d->lease_duration, (Duration{20, 0x80000000}));
    EXPECT_EQ(d->user_data, (Bytes{5, 6}));
    EXPECT_EQ(d->participant_security_info, (ParticipantSecurityInfo{1, 2}));
    EXPECT_EQ(d->property_list.properties, (std::vector<property_list::WireProperty>{{"a", "b"}}));
}

// A 5-octet token is padded to 8 on the wire, and the decoder keeps those padding octets in the
// token.
TEST(ParticipantRecord, TokensKeepTheirPadding) {
    ParticipantBuiltinTopicData d = minimal();
    d.identity_token = Bytes{1, 2, 3, 4, 5};
    auto dec = ParticipantBuiltinTopicData::from_pl_cdr_le(d.to_pl_cdr_le().value());
    ASSERT_TRUE(dec);
    EXPECT_EQ(dec->identity_token, (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
}

// A property value with an embedded NUL, or 1025 properties, keeps the whole property list out of
// the encoding. Encoding still succeeds, the user data parameter is still written, and decoding
// gives an empty list.
TEST(ParticipantRecord, UnencodablePropertyListIsLeftOut) {
    for (const auto& props : {std::vector<property_list::WireProperty>{{"bad", std::string("a\0b", 3)}},
                              std::vector<property_list::WireProperty>(1025, {"k", "v"})}) {
        ParticipantBuiltinTopicData d = minimal();
        d.user_data = {1};
        d.property_list.properties = props;
        auto enc = d.to_pl_cdr_le();
        ASSERT_TRUE(enc);
        const auto pids = pids_of(*enc);
        EXPECT_EQ(std::count(pids.begin(), pids.end(), 0x0059), 0);
        EXPECT_EQ(std::count(pids.begin(), pids.end(), 0x002C), 1);
        auto dec = ParticipantBuiltinTopicData::from_pl_cdr_le(*enc);
        ASSERT_TRUE(dec);
        EXPECT_TRUE(dec->property_list.properties.empty());
        EXPECT_EQ(dec->user_data, Bytes{1});
    }
}

// Unlike the big-endian record, this value ends straight after its single string pair with no
// trailing count, and the pair is still decoded.
TEST(ParticipantRecord, PropertyListWithoutBinarySequenceIsKept) {
    const Bytes text_only = cat({le32(1), le32(2), Bytes{'a', 0, 0, 0}, le32(2), Bytes{'b', 0, 0, 0}});
    auto d = ParticipantBuiltinTopicData::from_pl_cdr_le(
        pl_record(true, {{0x0050, test::guid_bytes(kGuid)}, {0x0059, text_only}}));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->property_list.properties, (std::vector<property_list::WireProperty>{{"a", "b"}}));
}

// A value longer than the 16-bit parameter length fails the record instead of
// being written with a length that disagrees with its octets.
TEST(ParticipantRecord, OverlongValuesAreRefused) {
    ParticipantBuiltinTopicData d = minimal();
    d.user_data.assign(65528, 1);  // encoded: 4 + 65528 = 65532
    auto ok = d.to_pl_cdr_le();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ParticipantBuiltinTopicData::from_pl_cdr_le(*ok).value().user_data.size(), 65528u);

    // 65529 octets of user data encode to 4 + 65529 = 65533, one over the length that fits, so the
    // whole record is refused. The same happens for a 65533-octet token and for two
    // 40000-character properties that together exceed the limit.
    const WireCodecError refused = WireCodecError::invalid("parameter value exceeds 16-bit parameter length");
    d.user_data.assign(65529, 1);
    EXPECT_EQ(d.to_pl_cdr_le().error(), refused);

    ParticipantBuiltinTopicData t = minimal();
    t.permissions_token = Bytes(65533, 2);
    EXPECT_EQ(t.to_pl_cdr_le().error(), refused);

    ParticipantBuiltinTopicData p = minimal();
    p.property_list.properties = {{"k", std::string(40000, 'v')}, {"l", std::string(40000, 'w')}};
    EXPECT_EQ(p.to_pl_cdr_le().error(), refused);
}

// Parameters 0x8007 and 0x8019 land in no field of the decoded record. Clearing vendor-specific
// fields therefore leaves it equal, and the endpoint set after them is still read as 3.
TEST(ParticipantRecord, NoVendorSpecificFields) {
    auto d = ParticipantBuiltinTopicData::from_pl_cdr_le(pl_record(true, {{0x0050, test::guid_bytes(kGuid)},
                                                                          {0x8007, Bytes(48, 'x')},
                                                                          {0x8019, Bytes{0, 0, 0x20, 0}},
                                                                          {0x0058, le32(3)}}));
    ASSERT_TRUE(d);
    ParticipantBuiltinTopicData cleared = *d;
    clear_vendor_specific_fields(cleared);
    EXPECT_EQ(cleared, *d);
    EXPECT_EQ(cleared.builtin_endpoint_set, 3u);
}

}  // namespace
}  // namespace kaldrin::rtps::records
