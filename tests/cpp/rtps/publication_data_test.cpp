/*
 * Checks the publication record's parameter-list codec: from_pl_cdr_le turns an encapsulated
 * parameter list into PublicationBuiltinTopicData, and to_pl_cdr_le writes it back little-endian.
 * full() sets every field so one record exercises each parameter, while required_only() carries
 * just the endpoint GUID, topic name and type name. The tests cover parameter order and value
 * layouts, the defaults taken when parameters are absent or unusable, and which errors the three
 * required parameters raise and in what order. They also cover the 16-bit parameter length limit,
 * big-endian input, and helpers that clear vendor fields or append a parameter the decoder skips.
 */
#include "rtps/records/publication_data.hpp"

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

// kParticipant is also what the decoder derives when the participant GUID is absent or unusable,
// as the required-only and unusable-parameter tests check.
const Guid kWriter = test::make_guid(0x10, {0, 0, 1, 0x02});
const Guid kParticipant = test::make_guid(0x10, {0, 0, 1, 0xC1});

// The hash octets run 1, 8, 15 and so on, so the encoded identifier is easy to tell from zeros.
types::TypeIdentifier sample_type_id() {
    types::EquivalenceHash h{};
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return types::TypeIdentifier::minimal_hash(h);
}

// Every field differs from its decoded default, so a round trip proves each one is written and
// read. It also covers a negative ownership strength, a deadline fraction with its top bit set, an
// empty partition name, and five-octet group data that needs padding.
PublicationBuiltinTopicData full() {
    PublicationBuiltinTopicData d;
    d.endpoint_guid = kWriter;
    d.participant_guid = kParticipant;
    d.topic_name = "Square";
    d.type_name = "ShapeType";
    d.durability = DurabilityKind::TransientLocal;
    d.reliability = ReliabilityQos{ReliabilityKind::Reliable, Duration{1, 5}};
    d.ownership = OwnershipKind::Exclusive;
    // Written as the 32-bit two's complement 0xFFFFFFFD, as the layout test checks.
    d.ownership_strength = -3;
    d.liveliness = LivelinessQos{LivelinessKind::ManualByTopic, Duration{2, 0}};
    d.deadline = Duration{0, 0x80000000};
    d.lifespan = Duration{60, 0};
    d.partition = {"a", "bcd", ""};
    d.user_data = {1};
    d.topic_data = {2, 2};
    d.group_data = {3, 3, 3, 3, 3};
    d.type_information = Bytes{0xA1, 0xA2, 0xA3, 0xA4};
    d.data_representation = {2, 0};
    d.security_info = EndpointSecurityInfo{0x80000000, 7};
    d.service_instance_name = "svc";
    d.related_entity_guid = test::make_guid(0x40, {0, 0, 9, 0x07});
    d.topic_aliases = std::vector<std::string>{"alias"};
    d.type_identifier = sample_type_id();
    // Two unicast locators become two parameters with the same id, which is why 0x002F appears
    // twice in the expected order.
    d.unicast_locators = {Locator::udpv4(127, 0, 0, 1, 7413), Locator::udpv4(10, 0, 0, 2, 7413)};
    d.multicast_locators = {Locator::udpv4(239, 255, 0, 1, 7401)};
    return d;
}

// le picks the byte order passed to the helpers for the record and for the strings' length words.
Bytes required_only(bool le = true) {
    return pl_record(
        le, {{0x005A, test::guid_bytes(kWriter)}, {0x0005, cdr_string("T", le)}, {0x0007, cdr_string("Y", le)}});
}

TEST(PublicationRecord, FullRecordRoundTripsByteExactly) {
    auto enc = full().to_pl_cdr_le();
    ASSERT_TRUE(enc);
    // The header is 00 03 00 00, and the failure cases show that a plain 00 01 header is refused.
    EXPECT_EQ(Bytes(enc->begin(), enc->begin() + 4), (Bytes{0, 3, 0, 0}));
    // The encoder fixes this order, not the field order, so the participant GUID leads and any
    // reordering fails here.
    EXPECT_EQ(pids_of(*enc),
              (std::vector<std::uint16_t>{0x0050, 0x005A, 0x0005, 0x0007, 0x001D, 0x001A, 0x001F, 0x0006, 0x001B,
                                          0x0023, 0x002B, 0x0029, 0x002C, 0x002E, 0x002D, 0x0075, 0x1004, 0x0080,
                                          0x0081, 0x0082, 0x8002, 0x0073, 0x002F, 0x002F, 0x0030}));
    auto dec = PublicationBuiltinTopicData::from_pl_cdr_le(*enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(*dec, full());
    // Re-encoding the decoded record reproduces every octet, so nothing is lost or normalized for
    // these values.
    EXPECT_EQ(dec->to_pl_cdr_le().value(), *enc);

    // Changing the copy leaves the decoded record equal to full(), so the partition list and type
    // identifier are not shared between copies.
    PublicationBuiltinTopicData copy = *dec;
    copy.partition[0] = "changed";
    copy.type_identifier = types::TypeIdentifier::primitive(types::PrimitiveKind::Int32);
    EXPECT_EQ(*dec, full());
}

TEST(PublicationRecord, ValueLayouts) {
    PublicationBuiltinTopicData d = full();
    auto rec = decode_pl_cdr_record(d.to_pl_cdr_le().value());
    ASSERT_TRUE(rec);
    // find returns the first parameter with that id, so 0x002F yields the first unicast locator.
    // The result is dereferenced unchecked, so every id asked for must be present.
    const auto value = [&](std::uint16_t pid) { return rec->parameters.find(pid)->value; };
    EXPECT_EQ(value(0x0005), cdr_string("Square"));
    // Reliability is written as kind, seconds and fraction, with Reliable encoded as 2.
    EXPECT_EQ(value(0x001A), cat({le32(2), le32(1), le32(5)}));
    EXPECT_EQ(value(0x0006), le32(0xFFFFFFFD));
    EXPECT_EQ(value(0x001B), cat({le32(2), le32(2), le32(0)}));
    EXPECT_EQ(value(0x0023), cat({le32(0), le32(0x80000000)}));
    // The count comes first, then each name as a CDR string, including the empty third one.
    EXPECT_EQ(value(0x0029), cat({le32(3), cdr_string("a"), cdr_string("bcd"), cdr_string("")}));
    // The length 5 comes first, then the octets zero-padded to a multiple of four.
    EXPECT_EQ(value(0x002D), cat({le32(5), Bytes{3, 3, 3, 3, 3, 0, 0, 0}}));
    EXPECT_EQ(value(0x1004), cat({le32(0x80000000), le32(7)}));
    EXPECT_EQ(value(0x0073), (Bytes{2, 0, 0, 0, 2, 0, 0, 0}));  // padded by the list
    EXPECT_EQ(value(0x8002).size(), 16u);                       // F1 + 14 hash octets, padded
    EXPECT_EQ(value(0x8002)[0], 0xF1);
    EXPECT_EQ(value(0x002F), test::locator_bytes(1, 7413, {127, 0, 0, 1}));
}

TEST(PublicationRecord, RequiredParametersOnly) {
    auto d = PublicationBuiltinTopicData::from_pl_cdr_le(required_only());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->endpoint_guid, kWriter);
    EXPECT_EQ(d->participant_guid, kParticipant);  // the endpoint's prefix, entity id 00 00 01 C1
    EXPECT_EQ(d->topic_name, "T");
    EXPECT_EQ(d->type_name, "Y");
    EXPECT_EQ(d->durability, DurabilityKind::Volatile);
    // A writer without PID_RELIABILITY is a DDS default writer: reliable, 100 ms.
    EXPECT_EQ(d->reliability, (ReliabilityQos{ReliabilityKind::Reliable, Duration{0, 0x19999999}}));
    EXPECT_EQ(d->ownership, OwnershipKind::Shared);
    EXPECT_EQ(d->ownership_strength, 0);
    EXPECT_EQ(d->liveliness, (LivelinessQos{LivelinessKind::Automatic, DURATION_INFINITE}));
    EXPECT_EQ(d->deadline, DURATION_INFINITE);
    EXPECT_EQ(d->lifespan, DURATION_INFINITE);
    EXPECT_TRUE(d->partition.empty());
    EXPECT_TRUE(d->user_data.empty() && d->topic_data.empty() && d->group_data.empty());
    EXPECT_FALSE(d->type_information);
    EXPECT_TRUE(d->data_representation.empty());
    EXPECT_FALSE(d->security_info || d->service_instance_name || d->related_entity_guid || d->topic_aliases);
    EXPECT_TRUE(d->type_identifier.is_none());
    EXPECT_TRUE(d->unicast_locators.empty() && d->multicast_locators.empty());
}

TEST(PublicationRecord, Failures) {
    const Bytes g = test::guid_bytes(kWriter);
    struct Case {
        const char* what;
        Bytes payload;
        WireCodecError error;
    };
    // Required parameters are checked in the order endpoint GUID, topic name, type name. Only the
    // first endpoint GUID counts, so a bad first one fails even with a good second. A cut type
    // name needs its 4-octet length plus 30 octets, 34 in all, counted from the start of the
    // parameter value.
    const Case cases[] = {
        {"three octets", Bytes{0, 3, 0}, WireCodecError::unexpected_eof(4, 0)},
        {"CDR_LE header", Bytes{0, 1, 0, 0, 1, 0, 0, 0}, WireCodecError::unsupported_encapsulation(0, 1)},
        {"no endpoint GUID", pl_record(true, {{0x0005, cdr_string("T")}, {0x0007, cdr_string("Y")}}),
         WireCodecError::invalid("ENDPOINT_GUID missing or wrong length")},
        {"first endpoint GUID of 12",
         pl_record(true, {{0x005A, Bytes(12, 1)}, {0x005A, g}, {0x0005, cdr_string("T")}, {0x0007, cdr_string("Y")}}),
         WireCodecError::invalid("ENDPOINT_GUID missing or wrong length")},
        {"endpoint GUID checked before topic", pl_record(true, {{0x005A, Bytes(20, 1)}}),
         WireCodecError::invalid("ENDPOINT_GUID missing or wrong length")},
        {"no topic", pl_record(true, {{0x005A, g}, {0x0007, cdr_string("Y")}}),
         WireCodecError::invalid("TOPIC_NAME missing")},
        {"topic checked before type", pl_record(true, {{0x005A, g}}), WireCodecError::invalid("TOPIC_NAME missing")},
        {"no type", pl_record(true, {{0x005A, g}, {0x0005, cdr_string("T")}}),
         WireCodecError::invalid("TYPE_NAME missing")},
        {"topic length 0", pl_record(true, {{0x005A, g}, {0x0005, le32(0)}, {0x0007, cdr_string("Y")}}),
         WireCodecError::invalid("CDR string length 0 (missing null terminator)")},
        {"type not UTF-8",
         pl_record(true, {{0x005A, g}, {0x0005, cdr_string("T")}, {0x0007, cat({le32(2), Bytes{0xFE, 0, 0, 0}})}}),
         WireCodecError::invalid("CDR string is not valid UTF-8")},
        {"type cut",
         pl_record(true, {{0x005A, g}, {0x0005, cdr_string("T")}, {0x0007, cat({le32(30), Bytes{'a', 0, 0, 0}})}}),
         WireCodecError::unexpected_eof(34, 0)},
    };
    for (const auto& c : cases) {
        auto d = PublicationBuiltinTopicData::from_pl_cdr_le(c.payload);
        ASSERT_FALSE(d) << c.what;
        EXPECT_EQ(d.error(), c.error) << c.what << ": " << d.error().to_string();
    }
}

TEST(PublicationRecord, EmptyListsAreNotWritten) {
    PublicationBuiltinTopicData d;
    d.endpoint_guid = kWriter;
    d.participant_guid = kParticipant;
    // An empty topic name is still written, as length 1 and a NUL padded to eight octets.
    d.topic_name = "";
    d.type_name = "Y";
    auto enc = d.to_pl_cdr_le();
    ASSERT_TRUE(enc);
    // The QoS parameters from 0x001D to 0x002B are written even when they hold their defaults,
    // while empty lists, unset optionals and locators are left out.
    EXPECT_EQ(pids_of(*enc), (std::vector<std::uint16_t>{0x0050, 0x005A, 0x0005, 0x0007, 0x001D, 0x001A, 0x001F, 0x0006,
                                                         0x001B, 0x0023, 0x002B}));
    auto rec = decode_pl_cdr_record(*enc);
    EXPECT_EQ(rec->parameters.find(0x0005)->value, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(PublicationBuiltinTopicData::from_pl_cdr_le(*enc).value(), d);
}

TEST(PublicationRecord, PresentButEmptyOptionalsAreWritten) {
    PublicationBuiltinTopicData d = full();
    // Unlike an unset optional, an empty one is written: the type information as an empty value
    // and the aliases as a zero count.
    d.type_information = Bytes{};
    d.topic_aliases = std::vector<std::string>{};
    auto enc = d.to_pl_cdr_le();
    ASSERT_TRUE(enc);
    auto rec = decode_pl_cdr_record(*enc);
    ASSERT_NE(rec->parameters.find(0x0075), nullptr);
    EXPECT_TRUE(rec->parameters.find(0x0075)->value.empty());
    EXPECT_EQ(rec->parameters.find(0x0082)->value, le32(0));
    EXPECT_EQ(PublicationBuiltinTopicData::from_pl_cdr_le(*enc).value(), d);
}

TEST(PublicationRecord, TypeInformationComesBackPadded) {
    PublicationBuiltinTopicData d = full();
    // Five octets are padded to eight on the wire, and the padding is not stripped when read, so
    // this field round-trips exactly only when its length is a multiple of four.
    d.type_information = Bytes{1, 2, 3, 4, 5};
    auto enc = d.to_pl_cdr_le();
    ASSERT_TRUE(enc);
    auto rec = decode_pl_cdr_record(*enc);
    EXPECT_EQ(rec->parameters.find(0x0075)->value.size(), 8u);
    auto dec = PublicationBuiltinTopicData::from_pl_cdr_le(*enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(dec->type_information, (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
}

TEST(PublicationRecord, UnusableParametersTakeAbsentValues) {
    const Bytes g = test::guid_bytes(kWriter);
    // Each malformed parameter is dropped and its field keeps its absent value instead of failing
    // the record. For a repeated id, only the first is looked at.
    auto d = PublicationBuiltinTopicData::from_pl_cdr_le(
        pl_record(true, {{0x005A, g},
                         {0x0005, cdr_string("T")},
                         {0x0007, cdr_string("Y")},
                         {0x0050, Bytes(12, 9)},                         // short participant GUID
                         {0x001D, le32(7)},                              // unknown durability
                         {0x001A, cat({le32(1), le32(9)})},              // reliability of 8 octets
                         {0x001A, cat({le32(1), le32(9), le32(9)})},     // not consulted
                         {0x001F, le32(5)},                              // unknown ownership
                         {0x001B, cat({le32(1), le32(0)})},              // liveliness of 8 octets
                         {0x0023, le32(3)},                              // deadline of 4 octets
                         {0x0029, cat({le32(2), cdr_string("a")})},      // partition count beyond names
                         {0x002C, cat({le32(100), Bytes{1, 2, 3, 4}})},  // user data cut
                         {0x1004, le32(1)},                              // security info of 4 octets
                         {0x0080, le32(0)},                              // service name length 0
                         {0x0081, Bytes(12, 1)},                         // related GUID of 12
                         {0x0082, Bytes{1, 0}},  // aliases too short (padded to 4: count 1, no name)
                         {0x8002, Bytes{}},      // type identifier that does not decode
                         {0x0073, Bytes{}}}));   // empty data representation
    ASSERT_TRUE(d);
    EXPECT_EQ(d->participant_guid, kParticipant);
    EXPECT_EQ(d->durability, DurabilityKind::Volatile);
    EXPECT_EQ(d->reliability, (ReliabilityQos{ReliabilityKind::Reliable, Duration{0, 0x19999999}}));
    EXPECT_EQ(d->ownership, OwnershipKind::Shared);
    // A liveliness value of the wrong size leaves the default-constructed QoS.
    EXPECT_EQ(d->liveliness, LivelinessQos{});
    EXPECT_EQ(d->deadline, DURATION_INFINITE);
    EXPECT_TRUE(d->partition.empty());
    EXPECT_TRUE(d->user_data.empty());
    EXPECT_FALSE(d->security_info);
    EXPECT_FALSE(d->service_instance_name);
    EXPECT_FALSE(d->related_entity_guid);
    EXPECT_FALSE(d->topic_aliases);
    EXPECT_TRUE(d->type_identifier.is_none());
    EXPECT_TRUE(d->data_representation.empty());
    // Encoding that record writes no 0x8002 and no 0x0073.
    const auto pids = pids_of(d->to_pl_cdr_le().value());
    EXPECT_EQ(std::count(pids.begin(), pids.end(), 0x8002), 0);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), 0x0073), 0);
}

TEST(PublicationRecord, KindsAndReliabilityAsRead) {
    struct Case {
        std::uint32_t reliability, liveliness, durability;
        ReliabilityKind rk;
        LivelinessKind lk;
        DurabilityKind dk;
    };
    // Reliability 2 is the only reliable value, and 1, 3 and 0 read as best effort. Liveliness 0
    // to 2 map in order and 3 falls back to automatic, while durability 0 to 3 map one to one. The
    // durations are read whatever the kind.
    const Case cases[] = {
        {1, 0, 0, ReliabilityKind::BestEffort, LivelinessKind::Automatic, DurabilityKind::Volatile},
        {2, 1, 1, ReliabilityKind::Reliable, LivelinessKind::ManualByParticipant, DurabilityKind::TransientLocal},
        {3, 2, 2, ReliabilityKind::BestEffort, LivelinessKind::ManualByTopic, DurabilityKind::Transient},
        {0, 3, 3, ReliabilityKind::BestEffort, LivelinessKind::Automatic, DurabilityKind::Persistent},
    };
    for (const auto& c : cases) {
        auto d = PublicationBuiltinTopicData::from_pl_cdr_le(
            pl_record(true, {{0x005A, test::guid_bytes(kWriter)},
                             {0x0005, cdr_string("T")},
                             {0x0007, cdr_string("Y")},
                             {0x001A, cat({le32(c.reliability), le32(4), le32(5)})},
                             {0x001B, cat({le32(c.liveliness), le32(6), le32(7)})},
                             {0x001D, le32(c.durability)}}));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->reliability, (ReliabilityQos{c.rk, Duration{4, 5}})) << c.reliability;
        EXPECT_EQ(d->liveliness, (LivelinessQos{c.lk, Duration{6, 7}})) << c.liveliness;
        EXPECT_EQ(d->durability, c.dk) << c.durability;
    }
}

TEST(PublicationRecord, BigEndianRecord) {
    const bool be = false;
    Bytes type_id{0x71, 0, 0, 0, 0x2C, 0x01, 0, 0};  // String8Large bound 300, little-endian
    // The same decoder reads a big-endian record: numbers and string lengths follow that byte
    // order, while the type identifier is still read from its little-endian octets.
    auto d = PublicationBuiltinTopicData::from_pl_cdr_le(
        pl_record(be, {{0x005A, test::guid_bytes(kWriter)},
                       {0x0005, cdr_string("Topic", be)},
                       {0x0007, cdr_string("Type", be)},
                       {0x001D, u32(2, be)},
                       {0x001A, cat({u32(2, be), u32(1, be), u32(2, be)})},
                       {0x0006, u32(9, be)},
                       {0x0023, cat({u32(3, be), u32(4, be)})},
                       {0x0029, cat({u32(1, be), cdr_string("p", be)})},
                       {0x002C, cat({u32(2, be), Bytes{8, 9, 0, 0}})},
                       {0x0073, cat({u32(1, be), Bytes{0, 2}})},
                       {0x8002, type_id},
                       {0x002F, test::locator_bytes(1, 7411, {127, 0, 0, 1}, be)}}));
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->topic_name, "Topic");
    EXPECT_EQ(d->type_name, "Type");
    EXPECT_EQ(d->durability, DurabilityKind::Transient);
    EXPECT_EQ(d->reliability, (ReliabilityQos{ReliabilityKind::Reliable, Duration{1, 2}}));
    EXPECT_EQ(d->ownership_strength, 9);
    EXPECT_EQ(d->deadline, (Duration{3, 4}));
    EXPECT_EQ(d->partition, std::vector<std::string>{"p"});
    EXPECT_EQ(d->user_data, (Bytes{8, 9}));
    // One int16 follows the count, its two octets in big-endian order.
    EXPECT_EQ(d->data_representation, std::vector<std::int16_t>{2});
    EXPECT_EQ(d->type_identifier, (types::TypeIdentifier{types::TypeIdentifier::String8Large{300}}));
    EXPECT_TRUE(d->unicast_locators.empty());
}

TEST(PublicationRecord, EncodingFailures) {
    PublicationBuiltinTopicData bad_id = full();
    types::EquivalenceHash h{};
    // This identifier cannot be encoded, so encoding stops with the identifier's own error.
    bad_id.type_identifier = types::TypeIdentifier{types::TypeIdentifier::StronglyConnectedComponent{h, 3, 3}};
    EXPECT_EQ(bad_id.to_pl_cdr_le().error(), WireCodecError::invalid("type_identifier encoding failed"));

    // Values that cannot be described by the 16-bit parameter length.
    const WireCodecError refused = WireCodecError::invalid("parameter value exceeds 16-bit parameter length");
    PublicationBuiltinTopicData big = full();
    big.topic_data.assign(70000, 1);
    EXPECT_EQ(big.to_pl_cdr_le().error(), refused);
    big = full();
    // 65536 octets is one more than a 16-bit length can describe.
    big.type_information = Bytes(65536, 1);
    EXPECT_EQ(big.to_pl_cdr_le().error(), refused);
    big = full();
    big.partition.assign(20000, "abcd");  // 20000 x 12 octets
    EXPECT_EQ(big.to_pl_cdr_le().error(), refused);
    // The first failing value wins.
    big = bad_id;
    // User data is encoded before the type identifier, so its size error is the one reported.
    big.user_data.assign(70000, 1);
    EXPECT_EQ(big.to_pl_cdr_le().error(), refused);
    // Just fits: 4 + 65528 octets.
    big = full();
    // The value is a 4-octet length plus 65528 octets, 65532 in all, the largest multiple of four
    // within 65535.
    big.user_data.assign(65528, 1);
    auto ok = big.to_pl_cdr_le();
    ASSERT_TRUE(ok);
    EXPECT_EQ(PublicationBuiltinTopicData::from_pl_cdr_le(*ok).value(), big);
}

// The topic and type names are CDR string parameters: the longest text one
// carries is MAX_CDR_STRING_PARAMETER_TEXT (65527) octets.
TEST(PublicationRecord, LongestNamesThatFitAParameter) {
    // 65527 text octets plus the NUL and the 4-octet length word make 65532, the same largest
    // padded value.
    EXPECT_EQ(MAX_CDR_STRING_PARAMETER_TEXT, 65527u);
    for (const bool topic : {true, false}) {
        PublicationBuiltinTopicData r = full();
        std::string& name = topic ? r.topic_name : r.type_name;
        name.assign(MAX_CDR_STRING_PARAMETER_TEXT, 'n');
        auto ok = r.to_pl_cdr_le();
        ASSERT_TRUE(ok) << ok.error();
        EXPECT_EQ(PublicationBuiltinTopicData::from_pl_cdr_le(*ok).value(), r);
        // One more octet makes 65533, which pads to 65536 and no longer fits.
        name.push_back('n');
        EXPECT_EQ(r.to_pl_cdr_le().error(), WireCodecError::invalid("parameter value exceeds 16-bit parameter length"));
    }
}

TEST(PublicationRecord, VendorSpecificFieldsCanBeCleared) {
    auto dec = PublicationBuiltinTopicData::from_pl_cdr_le(full().to_pl_cdr_le().value());
    ASSERT_TRUE(dec);
    ASSERT_FALSE(dec->type_identifier.is_none());
    // Only the type identifier is reset, and every other field still matches full().
    clear_vendor_specific_fields(*dec);
    EXPECT_TRUE(dec->type_identifier.is_none());
    PublicationBuiltinTopicData expected = full();
    expected.type_identifier = types::TypeIdentifier{};
    EXPECT_EQ(*dec, expected);
}

TEST(PublicationRecord, ShmLocatorIsNotRead) {
    auto enc = full().to_pl_cdr_le();
    ASSERT_TRUE(enc);
    // The helper appends a 0x8001 parameter after all the others, as the next check confirms.
    ASSERT_TRUE(inject_pid_shm_locator(*enc, Bytes{1, 2, 3, 4, 5, 6}));
    auto rec = decode_pl_cdr_record(*enc);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->parameters.parameters.back().pid, 0x8001);
    // The decoder skips that parameter, leaving the record identical to one without it.
    EXPECT_EQ(PublicationBuiltinTopicData::from_pl_cdr_le(*enc).value(), full());
}

}  // namespace
}  // namespace kaldrin::rtps::records
