// The DCPS built-in topic samples: their byte layout, the topic key, and the
// records derived from the SPDP and SEDP records Cyclone DDS and Fast DDS sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captures.hpp"
#include "dcps/services/builtin_topics.hpp"
#include "foundation/hash.hpp"

namespace kaldrin::dcps::builtin_topics {
namespace {

using test::Bytes;

// Turns each pair of hex digits into one byte. A trailing odd digit is ignored because the loop
// needs two characters left, and std::stoi throws on a pair that is not hex.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Copies the characters as raw bytes with no length prefix or terminator, so the expected layouts
// below add each length word through a separate from_hex.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins the pieces in list order, so an expected encoding can be written as the sequence of its
// fields.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The 32 hex digits give the 16 GUID bytes: a 12-byte prefix followed by the 4-byte entity id.
rtps::Guid guid(std::string_view hex32) {
    const Bytes b = from_hex(hex32);
    std::array<std::uint8_t, 16> a{};
    std::copy(b.begin(), b.end(), a.begin());
    return rtps::Guid::from_bytes(a);
}

// Encodes a record into fresh bytes. A failed encode is recorded as a non-fatal failure, and
// whatever bytes were appended are still returned.
template <class T>
Bytes encoded(const T& record) {
    Bytes out;
    EXPECT_TRUE(T::encode(record, out));
    return out;
}

// The one DATA of a capture sent by the given built-in writer.
Bytes payload_of(const std::string& file, std::uint32_t writer) {
    // Returns the first DATA whose writer entity id matches, skipping the other DATA submessages
    // of the datagram.
    for (const auto& d : test::captured_data(file)) {
        if (d.writer_id == rtps::EntityId::from_u32(writer)) return d.payload;
    }
    // The failure is non-fatal, so the empty payload goes on to the caller, whose decode result is
    // asserted next.
    ADD_FAILURE() << "no DATA of writer " << std::hex << writer << " in " << file;
    return {};
}

// Entity ids of the built-in SPDP participant writer and of the SEDP publications and
// subscriptions writers. payload_of compares them with each DATA's writer id.
constexpr std::uint32_t kSpdpWriter = 0x000100c2;
constexpr std::uint32_t kPublicationsWriter = 0x000003c2;
constexpr std::uint32_t kSubscriptionsWriter = 0x000004c2;

TEST(BuiltinTopics, ParticipantLayout) {
    // A participant sample is the 16-byte key, then a 4-byte little-endian user-data length, then
    // the user-data bytes. Empty user data gives 16 + 4 = 20 bytes, and {0x61, 0x62} gives the
    // length 02000000 followed by 6162.
    EXPECT_EQ(encoded(ParticipantBuiltinTopicData{guid("0102030405060708090a0b0c000001c1"), {}}),
              from_hex("0102030405060708090a0b0c000001c100000000"));
    EXPECT_EQ(encoded(ParticipantBuiltinTopicData{guid("0102030405060708090a0b0c000001c1"), {0x61, 0x62}}),
              from_hex("0102030405060708090a0b0c000001c1020000006162"));
    // Appended, never cleared.
    Bytes out = {0xff};
    ASSERT_TRUE(ParticipantBuiltinTopicData::encode({guid("0102030405060708090a0b0c000001c1"), {}}, out));
    // The one byte already present, plus 16 key bytes and 4 length bytes, makes 21.
    EXPECT_EQ(out.size(), 21u);
    EXPECT_EQ(out[0], 0xff);
}

TEST(BuiltinTopics, TopicKey) {
    struct Case {
        const char* topic;
        const char* type;
        const char* key;
    };
    const Case cases[] = {
        {"", "", "25232284e49cf2cb25232284e49cf200"},                 // top byte 0xcb is no entity kind
        {"Square", "ShapeType", "261bb5b058c241669b76dc62c866f900"},  // 0xa5 becomes 00
        {"T200", "X", "3b4efc17fab2a75a3932b9c1f6814307"},            // 0x07 is an entity kind and stays
    };
    for (const auto& c : cases) {
        const auto k = topic_key(c.topic, c.type).to_bytes();
        EXPECT_EQ(foundation::to_hex(k), c.key) << c.topic << "/" << c.type;
    }
    // The two keys share a topic name but not a type name. They agree in their first 8 bytes yet
    // differ as a whole, so here the first half follows the topic name alone.
    const auto a = topic_key("Square", "ShapeType").to_bytes();
    const auto b = topic_key("Square", "Other").to_bytes();
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + 8, b.begin()));
    EXPECT_NE(a, b);
}

TEST(BuiltinTopics, StringSequences) {
    Bytes out;
    // A sequence is a 4-byte little-endian count, then each string as a 4-byte length and its
    // characters, with no terminator and no padding. "a" becomes 01000000 61, and the empty string
    // is just 00000000.
    ASSERT_TRUE(encode_string_seq_le({"a", "bc", ""}, out));
    EXPECT_EQ(out, from_hex("03000000"
                            "0100000061"
                            "020000006263"
                            "00000000"));
    out.clear();
    // An empty sequence is the count word alone.
    ASSERT_TRUE(encode_string_seq_le({}, out));
    EXPECT_EQ(out, from_hex("00000000"));

    // The length check at the 32-bit boundary.
    out.clear();
    // 0xFFFFFFFF is the largest length that fits the 32-bit word, and it is written as ffffffff.
    ASSERT_TRUE(append_length_le(0xFFFFFFFFull, "builtin-topic string > 4 GiB", out));
    EXPECT_EQ(out, from_hex("ffffffff"));
    // One past the 32-bit range fails, and the error carries the given context text. Nothing is
    // appended: the output keeps the 4 bytes from the previous call.
    auto r = append_length_le(0x100000000ull, "builtin-topic seq len > 4 GiB", out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "encode error: builtin-topic seq len > 4 GiB");
    EXPECT_EQ(out.size(), 4u);
}

TEST(BuiltinTopics, NamesAndHandles) {
    EXPECT_EQ(ParticipantBuiltinTopicData::TOPIC_NAME, "DCPSParticipant");
    EXPECT_EQ(TopicBuiltinTopicData::TOPIC_NAME, "DCPSTopic");
    EXPECT_EQ(PublicationBuiltinTopicData::TOPIC_NAME, "DCPSPublication");
    EXPECT_EQ(SubscriptionBuiltinTopicData::TOPIC_NAME, "DCPSSubscription");
    EXPECT_EQ(ParticipantBuiltinTopicData::TYPE_NAME, "DDS::ParticipantBuiltinTopicData");
    EXPECT_EQ(TopicBuiltinTopicData::TYPE_NAME, "DDS::TopicBuiltinTopicData");
    EXPECT_EQ(PublicationBuiltinTopicData::TYPE_NAME, "DDS::PublicationBuiltinTopicData");
    EXPECT_EQ(SubscriptionBuiltinTopicData::TYPE_NAME, "DDS::SubscriptionBuiltinTopicData");

    const auto g = guid("0102030405060708090a0b0c000001c1");
    const auto bytes = g.to_bytes();
    // A participant's instance handle is the 64-bit FNV-1a hash of its 16 GUID bytes.
    EXPECT_EQ((ParticipantBuiltinTopicData{g, {}}.instance_handle()),
              foundation::fnv1a_64(std::span<const std::uint8_t>(bytes)));
    TopicBuiltinTopicData t;
    t.key = topic_key("Square", "ShapeType");
    // A topic record's handle is computed from its key the same way as from a GUID.
    EXPECT_EQ(t.instance_handle(), handle_of_guid(t.key));
}

TEST(BuiltinTopics, ParticipantFromCapturedSpdp) {
    struct Case {
        const char* file;
        const char* guid;
    };
    const Case cases[] = {
        {"cyclone/01-spdp-data-p.bin", "0110867ff6599512a709b5ef000001c1"},
        {"fastdds/01-spdp-data-p.bin", "010f7f01af59109900000000000001c1"},
    };
    for (const auto& c : cases) {
        // Decodes the SPDP DATA as a little-endian PL_CDR parameter list.
        auto spdp = rtps::records::ParticipantBuiltinTopicData::from_pl_cdr_le(payload_of(c.file, kSpdpWriter));
        ASSERT_TRUE(spdp) << c.file;
        spdp->user_data = {0x10, 0x20, 0x30};  // the peers announce none; carry some through
        const auto p = ParticipantBuiltinTopicData::from_discovery(*spdp);
        // For both vendors' captures, the participant key is the GUID announced in SPDP.
        EXPECT_EQ(p.key, guid(c.guid)) << c.file;
        // With the three user-data bytes, the encoding is the 16-byte key, the length 03000000 and
        // then 102030.
        EXPECT_EQ(encoded(p), cat({from_hex(c.guid), from_hex("03000000102030")})) << c.file;
    }
}

// Cyclone DDS's reliable transient-local writer: no participant GUID, no
// liveliness, deadline or lifespan on the wire.
TEST(BuiltinTopics, PublicationFromCapturedCycloneSedp) {
    auto sedp = rtps::records::PublicationBuiltinTopicData::from_pl_cdr_le(
        payload_of("cyclone/03-sedp-data-w.bin", kPublicationsWriter));
    ASSERT_TRUE(sedp);
    const auto w = PublicationBuiltinTopicData::from_discovery(*sedp);
    // The writer and participant keys share the 12-byte prefix. The participant key ends in entity
    // id 000001c1 and the writer key in 00000202.
    EXPECT_EQ(w.key, guid("011028e91984943e393b11b700000202"));
    EXPECT_EQ(w.participant_key, guid("011028e91984943e393b11b7000001c1"));
    EXPECT_EQ(encoded(w),
              cat({from_hex("011028e91984943e393b11b700000202"), from_hex("011028e91984943e393b11b7000001c1"),
                   from_hex("06000000"), text_bytes("Square"), from_hex("09000000"), text_bytes("ShapeType"),
                   from_hex("01"
                            "02"
                            "00"),        // TRANSIENT_LOCAL, RELIABLE, SHARED
                   from_hex("00000000"),  // ownership strength
                   from_hex("ffffff7f"
                            "ffffff7f"
                            "ffffff7f"),     // lease, deadline, lifespan: infinite
                   from_hex("00000000")}));  // no partitions

    // A topic record carries the key computed from the two names, the same key as the
    // Square/ShapeType case of TopicKey. It then holds the two strings and only the durability and
    // reliability bytes, 01 and 02.
    const auto t = TopicBuiltinTopicData::from_publication(*sedp);
    EXPECT_EQ(encoded(t), cat({from_hex("261bb5b058c241669b76dc62c866f900"), from_hex("06000000"), text_bytes("Square"),
                               from_hex("09000000"), text_bytes("ShapeType"), from_hex("0102")}));

    auto best_effort = rtps::records::PublicationBuiltinTopicData::from_pl_cdr_le(
        payload_of("cyclone/06-sedp-data-w-besteffort.bin", kPublicationsWriter));
    ASSERT_TRUE(best_effort);
    const auto be = PublicationBuiltinTopicData::from_discovery(*best_effort);
    EXPECT_EQ(be.reliability_kind, ReliabilityKind::BestEffort);
    EXPECT_EQ(be.durability_kind, DurabilityKind::Volatile);
    const Bytes bytes = encoded(be);
    // Two 16-byte keys (32), a length word and "Square" (10), and a length word and "ShapeType"
    // (13) add up to 55. That is the offset of the durability byte, with reliability right after
    // it.
    const std::size_t kinds = 32 + 4 + 6 + 4 + 9;
    // Volatile is written as 00 and best effort as 01, where the reliable transient-local writer
    // above had 01 and 02.
    EXPECT_EQ(bytes[kinds], 0x00);
    EXPECT_EQ(bytes[kinds + 1], 0x01);
}

TEST(BuiltinTopics, EndpointsFromCapturedFastDdsSedp) {
    auto pub = rtps::records::PublicationBuiltinTopicData::from_pl_cdr_le(
        payload_of("fastdds/02-sedp-data-w.bin", kPublicationsWriter));
    ASSERT_TRUE(pub);
    const auto w = PublicationBuiltinTopicData::from_discovery(*pub);
    EXPECT_EQ(w.key, guid("010f7f01b85997260000000000000102"));
    EXPECT_EQ(w.participant_key, guid("010f7f01b859972600000000000001c1"));
    EXPECT_EQ(w.topic_name, "Square");
    EXPECT_EQ(w.type_name, "ShapeType");
    EXPECT_EQ(w.durability_kind, DurabilityKind::TransientLocal);
    EXPECT_EQ(w.reliability_kind, ReliabilityKind::Reliable);
    EXPECT_EQ(w.ownership_kind, OwnershipKind::Shared);
    // 0x7fffffff seconds is the value the layout above calls infinite.
    EXPECT_EQ(w.liveliness_lease_secs, 0x7fffffff);
    EXPECT_EQ(w.deadline_secs, 0x7fffffff);
    EXPECT_EQ(w.lifespan_secs, 0x7fffffff);
    EXPECT_TRUE(w.partition.empty());

    auto sub = rtps::records::SubscriptionBuiltinTopicData::from_pl_cdr_le(
        payload_of("fastdds/03-sedp-data-r.bin", kSubscriptionsWriter));
    ASSERT_TRUE(sub);
    const auto r = SubscriptionBuiltinTopicData::from_discovery(*sub);
    // A subscription keeps the three kind bytes, but it has no ownership strength word and only
    // two durations, lease and deadline. The reader key ends in entity id 00000107.
    EXPECT_EQ(encoded(r),
              cat({from_hex("010f7f01af5910990000000000000107"), from_hex("010f7f01af59109900000000000001c1"),
                   from_hex("06000000"), text_bytes("Square"), from_hex("09000000"), text_bytes("ShapeType"),
                   from_hex("01"
                            "02"
                            "00"),
                   from_hex("ffffff7f"
                            "ffffff7f"),
                   from_hex("00000000")}));
    // A writer and a reader of one topic and type give topic records with one key.
    EXPECT_EQ(TopicBuiltinTopicData::from_subscription(*sub).key, TopicBuiltinTopicData::from_publication(*pub).key);

    auto cyclone_sub = rtps::records::SubscriptionBuiltinTopicData::from_pl_cdr_le(
        payload_of("cyclone/04-sedp-data-r-multi.bin", kSubscriptionsWriter));
    ASSERT_TRUE(cyclone_sub);
    const auto cr = SubscriptionBuiltinTopicData::from_discovery(*cyclone_sub);
    EXPECT_EQ(cr.key, guid("0110867ff6599512a709b5ef00000207"));
    EXPECT_EQ(cr.participant_key, guid("0110867ff6599512a709b5ef000001c1"));
    EXPECT_EQ(cr.reliability_kind, ReliabilityKind::Reliable);
    EXPECT_EQ(cr.durability_kind, DurabilityKind::TransientLocal);
}

// Durations keep their whole seconds; partitions are written in order.
TEST(BuiltinTopics, DurationsAndPartitions) {
    rtps::records::PublicationBuiltinTopicData sedp;
    sedp.endpoint_guid = guid("0102030405060708090a0b0c00000102");
    sedp.participant_guid = guid("0102030405060708090a0b0c000001c1");
    sedp.topic_name = "T";
    sedp.type_name = "X";
    // 0x80000000 in the fraction field is half a second, which the encoding drops: the deadline is
    // written as 02000000.
    sedp.deadline = {2, 0x80000000};  // 2.5 s
    // The largest fraction still gives 0 whole seconds, so the lifespan is written as 00000000.
    sedp.lifespan = {0, 0xffffffff};  // just below 1 s
    // A lease of -1 seconds is written as ffffffff.
    sedp.liveliness.lease_duration = {-1, 0};
    sedp.ownership = rtps::records::OwnershipKind::Exclusive;
    // The negative strength is written in two's complement as fdffffff.
    sedp.ownership_strength = -3;
    sedp.partition = {"p1", "second"};
    const Bytes bytes = encoded(PublicationBuiltinTopicData::from_discovery(sedp));
    // After the two keys come the names and the kind bytes 00 02 01: the unset durability and
    // reliability, then Exclusive. Strength, lease, deadline and lifespan follow, then a partition
    // count of 2 and each partition name length-prefixed in the order given.
    EXPECT_EQ(Bytes(bytes.begin() + 32, bytes.end()),
              cat({from_hex("01000000"), text_bytes("T"), from_hex("01000000"), text_bytes("X"),
                   from_hex("00"
                            "02"
                            "01"),
                   from_hex("fdffffff"
                            "ffffffff"
                            "02000000"
                            "00000000"),
                   from_hex("02000000"
                            "02000000"),
                   text_bytes("p1"), from_hex("06000000"), text_bytes("second")}));
}

}  // namespace
}  // namespace kaldrin::dcps::builtin_topics
