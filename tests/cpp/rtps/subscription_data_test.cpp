/*
 * Tests the codec for subscription discovery records and for the content filter property they
 * carry. full() builds a record with every field set. It is encoded as a little-endian parameter
 * list, then checked for parameter order, for decoding back to an equal record and for re-encoding
 * to identical bytes. Other tests decode parameter lists built by the test support helpers. They
 * check the defaults for absent parameters, which parameters are ignored or dropped, which inputs
 * fail with which error, and big-endian input. The content filter property is also tested alone: a
 * fixed 40-octet example, malformed values that decode to nothing, and the byte order chosen by
 * the boolean argument.
 */
#include "rtps/records/subscription_data.hpp"

#include <gtest/gtest.h>

#include "records_test_support.hpp"

namespace kaldrin::rtps::records {
namespace {

using test::Bytes;
using test::cat;
using test::cdr_string;
using test::le32;
using test::pids_of;
using test::pl_record;
using test::u32;

const Guid kReader = test::make_guid(0x20, {0, 0, 2, 0x07});
// Same first make_guid argument as kReader. RequiredParametersOnly expects a record that carries
// only the reader GUID to decode with this participant GUID, so the two constants must stay in
// step.
const Guid kParticipant = test::make_guid(0x20, {0, 0, 1, 0xC1});

// The 40-octet example property: cf / T / "" / "x > 1" / no parameters.
const ContentFilterProperty kFilter{"cf", "T", "", "x > 1", {}};
// Each CDR string is a 4-octet length that counts the terminator, then the text, the terminator
// and padding to a multiple of 4. "cf" takes 4+4, "T" takes 4+4, "" takes 4+4 and "x > 1" takes
// 4+8, and the parameter count adds 4. That makes 8+8+8+12+4 = 40.
const Bytes kFilterWire =
    cat({Bytes{3, 0, 0, 0, 'c', 'f', 0, 0}, Bytes{2, 0, 0, 0, 'T', 0, 0, 0}, Bytes{1, 0, 0, 0, 0, 0, 0, 0},
         Bytes{6, 0, 0, 0, 'x', ' ', '>', ' ', '1', 0, 0, 0}, Bytes{0, 0, 0, 0}});

// Gives every field a non-default value so that each parameter appears in the round trip. It
// returns a fresh record on each call, which lets tests change their copy and still compare
// against the original.
SubscriptionBuiltinTopicData full() {
    SubscriptionBuiltinTopicData d;
    d.endpoint_guid = kReader;
    d.participant_guid = kParticipant;
    d.topic_name = "Square";
    d.type_name = "ShapeType";
    d.durability = DurabilityKind::Persistent;
    d.reliability = ReliabilityQos{ReliabilityKind::Reliable, Duration{0, 0x1999999A}};
    d.ownership = OwnershipKind::Exclusive;
    d.liveliness = LivelinessQos{LivelinessKind::ManualByParticipant, Duration{5, 1}};
    d.deadline = Duration{1, 0};
    d.partition = {"p*"};
    d.user_data = {9};
    d.topic_data = {8, 8, 8, 8};
    d.group_data = {7};
    d.type_information = Bytes{0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8};
    d.data_representation = {2};
    // Two expression parameters, so the filter parameter's list encoding is exercised with more
    // than zero entries.
    d.content_filter = ContentFilterProperty{"cft", "Square", "DDSSQL", "x > %0 AND y < %1", {"10", "20"}};
    d.security_info = EndpointSecurityInfo{1, 2};
    d.service_instance_name = "svc";
    d.related_entity_guid = test::make_guid(0x50, {0, 0, 3, 0x02});
    d.topic_aliases = std::vector<std::string>{"a1", "a2"};
    d.type_identifier = types::TypeIdentifier::primitive(types::PrimitiveKind::Int64);
    d.unicast_locators = {Locator::udpv4(127, 0, 0, 1, 7411)};
    d.multicast_locators = {Locator::udpv4(239, 255, 0, 1, 7401), Locator::udpv4(239, 255, 0, 2, 7401)};
    return d;
}

TEST(ContentFilterProperty, ExampleEncodesAndDecodes) {
    // Guards the layout arithmetic above before the codec is compared against it.
    ASSERT_EQ(kFilterWire.size(), 40u);
    EXPECT_EQ(encode_content_filter_property_le(kFilter).value(), kFilterWire);
    // The second argument true selects little-endian reading; BigEndian shows that false reads
    // big-endian.
    EXPECT_EQ(decode_content_filter_property(kFilterWire, true), kFilter);
    // Without the parameter count there is no filter.
    EXPECT_EQ(decode_content_filter_property(Bytes(kFilterWire.begin(), kFilterWire.end() - 4), true), std::nullopt);
    // Trailing octets after the parameters are ignored.
    EXPECT_EQ(decode_content_filter_property(cat({kFilterWire, Bytes{1, 2, 3}}), true), kFilter);

    // Round trip only: no wire literal, but a non-empty parameter list must survive encode and
    // decode.
    const ContentFilterProperty with_params{"a", "b", "c", "d", {"1", "22"}};
    auto enc = encode_content_filter_property_le(with_params);
    ASSERT_TRUE(enc);
    EXPECT_EQ(decode_content_filter_property(*enc, true), with_params);
}

TEST(ContentFilterProperty, MalformedGivesNothing) {
    struct Case {
        const char* what;
        Bytes value;
    };
    // Each value is short or inconsistent in one place. A string length that runs past the end, a
    // missing terminator, a zero length (which leaves no room even for the terminator), a
    // parameter count larger than the strings that follow, and a length of 0xFFFFFFFF must all
    // give nullopt rather than a partial filter.
    const Case cases[] = {
        {"empty", Bytes{}},
        {"second string claims more than remains", cat({cdr_string("cf"), le32(200), Bytes{'T', 0, 0, 0}})},
        {"first string without terminator",
         cat({le32(2), Bytes{'a', 'b', 0, 0}, cdr_string("T"), cdr_string(""), cdr_string("x"), le32(0)})},
        {"third string length 0", cat({cdr_string("a"), cdr_string("b"), le32(0), cdr_string("x"), le32(0)})},
        {"parameters count beyond names",
         cat({cdr_string("a"), cdr_string("b"), cdr_string("c"), cdr_string("d"), le32(2), cdr_string("1")})},
        {"huge length", cat({le32(0xFFFFFFFF), Bytes{'a', 0, 0, 0}})},
    };
    // The what text is streamed into the failure message, so a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(decode_content_filter_property(c.value, true), std::nullopt) << c.what;
    // A fourth text that ends the value leaves no room for the parameter count.
    const Bytes unpadded = cat({cdr_string("a"), cdr_string("b"), cdr_string("c"), le32(2), Bytes{'d', 0}});
    EXPECT_EQ(decode_content_filter_property(unpadded, true), std::nullopt);
}

TEST(ContentFilterProperty, BigEndian) {
    // cdr_string(..., false) and be32 write every length big-endian.
    const Bytes be = cat({cdr_string("cf", false), cdr_string("T", false), cdr_string("", false),
                          cdr_string("x > 1", false), test::be32(1), cdr_string("7", false)});
    EXPECT_EQ(decode_content_filter_property(be, false), (ContentFilterProperty{"cf", "T", "", "x > 1", {"7"}}));
    // Read as little-endian, the first length octets 0,0,0,3 become 0x03000000, far more than the
    // value holds, so there is no filter.
    EXPECT_EQ(decode_content_filter_property(be, true), std::nullopt);
}

TEST(SubscriptionRecord, FullRecordRoundTripsByteExactly) {
    auto enc = full().to_pl_cdr_le();
    ASSERT_TRUE(enc);
    // pids_of lists the parameter ids in the order they were written. This pins the encoder's
    // emission order, so reordering the writes fails here even if decoding still works.
    EXPECT_EQ(pids_of(*enc),
              (std::vector<std::uint16_t>{0x0050, 0x005A, 0x0005, 0x0007, 0x001D, 0x001A, 0x001F, 0x001B,
                                          0x0023, 0x0029, 0x002C, 0x002E, 0x002D, 0x0075, 0x0035, 0x1004,
                                          0x0080, 0x0081, 0x0082, 0x8002, 0x0073, 0x002F, 0x0030, 0x0030}));
    auto dec = SubscriptionBuiltinTopicData::from_pl_cdr_le(*enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, full());
    // Byte-exact: the decoded record re-encodes to exactly the input.
    EXPECT_EQ(dec->to_pl_cdr_le().value(), *enc);

    // The copy owns its own filter parameters. Appending to them must leave the decoded record
    // equal to full().
    SubscriptionBuiltinTopicData copy = *dec;
    copy.content_filter->expression_parameters.push_back("30");
    EXPECT_EQ(*dec, full());
}

TEST(SubscriptionRecord, RequiredParametersOnly) {
    // Only the three parameters that Failures shows to be required: the endpoint GUID (0x005A),
    // 0x0005 and 0x0007.
    auto d = SubscriptionBuiltinTopicData::from_pl_cdr_le(
        pl_record(true, {{0x005A, test::guid_bytes(kReader)}, {0x0005, cdr_string("T")}, {0x0007, cdr_string("Y")}}));
    ASSERT_TRUE(d);
    // No participant parameter is given, yet the participant GUID comes out equal to kParticipant.
    EXPECT_EQ(d->participant_guid, kParticipant);
    // A reader without PID_RELIABILITY is a DDS default reader: best effort.
    EXPECT_EQ(d->reliability, (ReliabilityQos{ReliabilityKind::BestEffort, Duration{0, 0x19999999}}));
    EXPECT_EQ(d->durability, DurabilityKind::Volatile);
    EXPECT_EQ(d->liveliness, LivelinessQos{});
    EXPECT_EQ(d->deadline, DURATION_INFINITE);
    // 0x0035 is the content filter parameter (see MalformedContentFilterIsDropped); absent on
    // decode, it is also not written back below.
    EXPECT_FALSE(d->content_filter);
    EXPECT_TRUE(d->data_representation.empty());
    EXPECT_TRUE(d->type_identifier.is_none());
    // An empty accepted list is not written and negotiates as XCDR1.
    const auto pids = pids_of(d->to_pl_cdr_le().value());
    EXPECT_EQ(std::count(pids.begin(), pids.end(), 0x0073), 0);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), 0x0035), 0);
    const std::vector<std::int16_t> offered{2, 0};
    // With offered {2, 0} and an empty accepted list, negotiation picks 0.
    EXPECT_EQ(data_representation::negotiate(offered, d->data_representation, true), std::int16_t{0});
    // A reliability parameter too short to read also leaves best effort.
    auto short_rel = SubscriptionBuiltinTopicData::from_pl_cdr_le(pl_record(true, {{0x005A, test::guid_bytes(kReader)},
                                                                                   {0x0005, cdr_string("T")},
                                                                                   {0x0007, cdr_string("Y")},
                                                                                   {0x001A, cat({le32(2), le32(0)})}}));
    ASSERT_TRUE(short_rel);
    EXPECT_EQ(short_rel->reliability.kind, ReliabilityKind::BestEffort);
}

TEST(SubscriptionRecord, WriterOnlyParametersAreIgnored) {
    // 0x0006 and 0x002B are accepted on decode but leave no trace: the re-encoded record omits
    // both.
    auto d = SubscriptionBuiltinTopicData::from_pl_cdr_le(pl_record(true, {{0x005A, test::guid_bytes(kReader)},
                                                                           {0x0005, cdr_string("T")},
                                                                           {0x0007, cdr_string("Y")},
                                                                           {0x0006, le32(5)},
                                                                           {0x002B, cat({le32(1), le32(0)})}}));
    ASSERT_TRUE(d);
    auto enc = d->to_pl_cdr_le();
    ASSERT_TRUE(enc);
    const auto pids = pids_of(*enc);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), 0x0006), 0);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), 0x002B), 0);
}

TEST(SubscriptionRecord, MalformedContentFilterIsDropped) {
    // The first 0x0035 claims a 200-octet string. The record still decodes, and the valid second
    // copy is not used as a fallback.
    auto d = SubscriptionBuiltinTopicData::from_pl_cdr_le(
        pl_record(true, {{0x005A, test::guid_bytes(kReader)},
                         {0x0005, cdr_string("T")},
                         {0x0007, cdr_string("Y")},
                         {0x0035, cat({cdr_string("cf"), le32(200), Bytes{'T', 0, 0, 0}})},
                         {0x0035, kFilterWire}}));
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->content_filter);  // only the first 0x0035 is looked at
    auto good = SubscriptionBuiltinTopicData::from_pl_cdr_le(pl_record(true, {{0x005A, test::guid_bytes(kReader)},
                                                                              {0x0005, cdr_string("T")},
                                                                              {0x0007, cdr_string("Y")},
                                                                              {0x0035, kFilterWire}}));
    ASSERT_TRUE(good);
    // The same valid value, when it is the first 0x0035, is kept.
    EXPECT_EQ(good->content_filter, kFilter);
}

TEST(SubscriptionRecord, Failures) {
    const Bytes g = test::guid_bytes(kReader);
    struct Case {
        const char* what;
        Bytes payload;
        WireCodecError error;
    };
    // A payload too short for the 4-octet encapsulation header fails at offset 0. The header {0,
    // 7} is refused. Only the first 0x005A counts, so a 12-octet one fails even when a valid one
    // follows. A parameter length of 6 breaks the 4-octet alignment of the list.
    const Case cases[] = {
        {"two octets", Bytes{0, 3}, WireCodecError::unexpected_eof(4, 0)},
        {"CDR2 header", Bytes{0, 7, 0, 0, 1, 0, 0, 0}, WireCodecError::unsupported_encapsulation(0, 7)},
        {"first endpoint GUID of 12", pl_record(true, {{0x005A, Bytes(12, 0)}, {0x005A, g}}),
         WireCodecError::invalid("ENDPOINT_GUID missing or wrong length")},
        {"no type name", pl_record(true, {{0x005A, g}, {0x0005, cdr_string("T")}}),
         WireCodecError::invalid("TYPE_NAME missing")},
        {"no topic name", pl_record(true, {{0x005A, g}, {0x0007, cdr_string("Y")}}),
         WireCodecError::invalid("TOPIC_NAME missing")},
        {"misaligned list", cat({Bytes{0, 3, 0, 0}, Bytes{0x5A, 0, 6, 0}, Bytes(8, 0), Bytes{1, 0, 0, 0}}),
         WireCodecError::invalid("ParameterList length not 4-byte aligned")},
    };
    for (const auto& c : cases) {
        auto d = SubscriptionBuiltinTopicData::from_pl_cdr_le(c.payload);
        ASSERT_FALSE(d) << c.what;
        // Errors compare by kind and fields, so the expected message text must match exactly.
        EXPECT_EQ(d.error(), c.error) << c.what << ": " << d.error().to_string();
    }
}

TEST(SubscriptionRecord, BigEndianRecord) {
    // pl_record(false, ...) builds a big-endian list, and from_pl_cdr_le still decodes it, so the
    // function does not demand little-endian input.
    const bool be = false;
    auto d = SubscriptionBuiltinTopicData::from_pl_cdr_le(pl_record(
        be, {{0x005A, test::guid_bytes(kReader)},
             {0x0005, cdr_string("T", be)},
             {0x0007, cdr_string("Y", be)},
             {0x001D, u32(1, be)},
             {0x001A, cat({u32(2, be), u32(0, be), u32(0x19999999, be)})},
             {0x001F, u32(1, be)},
             {0x001B, cat({u32(1, be), u32(7, be), u32(8, be)})},
             {0x0035,
              cat({cdr_string("cf", be), cdr_string("T", be), cdr_string("", be), cdr_string("x", be), u32(0, be)})},
             {0x002E, cat({u32(3, be), Bytes{1, 2, 3, 0}})},
             {0x0082, cat({u32(1, be), cdr_string("al", be)})},
             {0x8002, Bytes{0x04}},
             {0x0030, test::locator_bytes(1, 7400, {239, 255, 0, 1}, be)}}));
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->durability, DurabilityKind::TransientLocal);
    EXPECT_EQ(d->reliability, (ReliabilityQos{ReliabilityKind::Reliable, Duration{0, 0x19999999}}));
    EXPECT_EQ(d->ownership, OwnershipKind::Exclusive);
    EXPECT_EQ(d->liveliness, (LivelinessQos{LivelinessKind::ManualByParticipant, Duration{7, 8}}));
    EXPECT_EQ(d->content_filter, (ContentFilterProperty{"cf", "T", "", "x", {}}));
    EXPECT_EQ(d->topic_data, (Bytes{1, 2, 3}));
    EXPECT_EQ(d->topic_aliases, std::vector<std::string>{"al"});
    EXPECT_EQ(d->type_identifier, types::TypeIdentifier::primitive(types::PrimitiveKind::Int32));
    // The 0x0030 parameter given here does not end up among the multicast locators.
    EXPECT_TRUE(d->multicast_locators.empty());
}

TEST(SubscriptionRecord, EncodingFailures) {
    const WireCodecError refused = WireCodecError::invalid("parameter value exceeds 16-bit parameter length");
    SubscriptionBuiltinTopicData d = full();
    // 70000 octets of filter text cannot fit a parameter whose length field is 16 bits (at most
    // 65535).
    d.content_filter->filter_expression.assign(70000, 'x');
    EXPECT_EQ(d.to_pl_cdr_le().error(), refused);
    d = full();
    // Each "12345678" takes 4 length octets plus 9 text octets padded to 12, so 16 in all. 10000
    // of them make 160000 octets, over the 16-bit parameter length.
    d.content_filter->expression_parameters.assign(10000, "12345678");
    EXPECT_EQ(d.to_pl_cdr_le().error(), refused);
    d = full();
    types::EquivalenceHash h{};
    // An identifier that the type encoder rejects fails the whole record with its own message.
    d.type_identifier = types::TypeIdentifier{types::TypeIdentifier::StronglyConnectedComponent{h, -1, 0}};
    EXPECT_EQ(d.to_pl_cdr_le().error(), WireCodecError::invalid("type_identifier encoding failed"));
}

TEST(SubscriptionRecord, VendorSpecificFieldsCanBeCleared) {
    auto dec = SubscriptionBuiltinTopicData::from_pl_cdr_le(full().to_pl_cdr_le().value());
    ASSERT_TRUE(dec);
    ASSERT_FALSE(dec->type_identifier.is_none());
    // Of the fields full() sets, only type_identifier is reset; every other field must survive
    // unchanged.
    clear_vendor_specific_fields(*dec);
    SubscriptionBuiltinTopicData expected = full();
    expected.type_identifier = types::TypeIdentifier{};
    EXPECT_EQ(*dec, expected);
}

}  // namespace
}  // namespace kaldrin::rtps::records
