// Every SPDP, SEDP and liveliness record in the captured Cyclone DDS and
// Fast DDS traffic, decoded and checked against what the capture notes say.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "records_test_support.hpp"
#include "rtps/records/participant_data.hpp"
#include "rtps/records/participant_message_data.hpp"
#include "rtps/records/publication_data.hpp"
#include "rtps/records/subscription_data.hpp"
#include "rtps/wire/datagram.hpp"
#include "types/type_information.hpp"

namespace kaldrin::rtps::records {
namespace {

using test::Bytes;
using test::guid_from_hex;
using test::read_fixture;

// Holds one DATA submessage's writer, a copy of its serialized payload, and whether inline QoS
// came with it.
struct DataPayload {
    EntityId writer_id;
    Bytes payload;
    bool has_inline_qos = false;
};

// Decodes a captured datagram and collects each DATA submessage in order, skipping other
// submessage kinds. A decode failure is recorded as a test failure and yields an empty list, so
// callers then fail on their own size checks instead of reading bad data.
std::vector<DataPayload> data_payloads(const std::string& file) {
    const Bytes datagram = read_fixture(file);
    auto parsed = decode_datagram(datagram);
    EXPECT_TRUE(parsed) << file << ": " << (parsed ? "" : parsed.error().to_string());
    std::vector<DataPayload> out;
    if (!parsed) return out;
    for (const auto& sm : parsed->submessages) {
        if (const auto* d = std::get_if<DataSubmessage>(&sm)) {
            const auto p = octets_of(d->serialized_payload);
            out.push_back(DataPayload{d->writer_id, Bytes(p.begin(), p.end()), d->inline_qos.has_value()});
        }
    }
    return out;
}

// The one DATA of `file` written by `writer`.
Bytes payload_of(const std::string& file, const EntityId& writer) {
    // Collects every match so that a second DATA from the same writer fails the count check. The
    // first match is returned either way, or an empty payload when none matched.
    std::vector<Bytes> found;
    for (auto& d : data_payloads(file)) {
        if (d.writer_id == writer) found.push_back(std::move(d.payload));
    }
    EXPECT_EQ(found.size(), 1u) << file;
    return found.empty() ? Bytes{} : found.front();
}

// Our own encoding of a peer's record reads back as the same record and
// encodes again to the same octets.
template <class Record>
void expect_reencodes(const Record& r) {
    // Encodes, decodes, compares, then encodes again. The second encoding must equal the first, so
    // one round trip neither loses nor reorders a parameter.
    auto enc = r.to_pl_cdr_le();
    ASSERT_TRUE(enc) << enc.error().to_string();
    auto back = Record::from_pl_cdr_le(*enc);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, r);
    EXPECT_EQ(back->to_pl_cdr_le().value(), *enc);
}

std::vector<std::string> property_names(const ParticipantBuiltinTopicData& d) {
    std::vector<std::string> names;
    // Keeps the properties in order, so the comparison also checks the order in which they
    // arrived.
    for (const auto& p : d.property_list.properties) names.push_back(p.name);
    return names;
}

// --- SPDP -------------------------------------------------------------------

struct SpdpCase {
    const char* file;
    const char* guid;
    ProtocolVersion version;
    VendorId vendor;
    std::int32_t lease_seconds;
    std::uint32_t builtin_endpoints;
    // nullopt when the record carries no domain id.
    std::optional<std::uint32_t> domain;
    std::uint32_t default_port, metatraffic_port;
    std::vector<std::string> properties;
};

// Every SPDP fixture is expected to hold loopback unicast locators only, no multicast locator, no
// identity token and a whole-second lease, and to re-encode to itself.
void check_spdp(const ParticipantBuiltinTopicData& d, const SpdpCase& c) {
    EXPECT_EQ(d.participant_guid, guid_from_hex(c.guid));
    EXPECT_EQ(d.protocol_version, c.version);
    EXPECT_EQ(d.vendor_id, c.vendor);
    EXPECT_EQ(d.lease_duration, (Duration{c.lease_seconds, 0}));
    EXPECT_EQ(d.builtin_endpoint_set, c.builtin_endpoints);
    EXPECT_EQ(d.domain_id, c.domain);
    EXPECT_EQ(d.default_unicast_locator, Locator::udpv4(127, 0, 0, 1, c.default_port));
    EXPECT_EQ(d.metatraffic_unicast_locator, Locator::udpv4(127, 0, 0, 1, c.metatraffic_port));
    EXPECT_FALSE(d.default_multicast_locator);
    EXPECT_FALSE(d.metatraffic_multicast_locator);
    EXPECT_EQ(property_names(d), c.properties);
    EXPECT_FALSE(d.identity_token);
    expect_reencodes(d);
}

const std::vector<std::string> kCycloneProps{"__ProcessName", "__Pid", "__Hostname"};
const std::vector<std::string> kFastProps{"PARTICIPANT_TYPE", "fastdds.physical_data.host",
                                          "fastdds.physical_data.user", "fastdds.physical_data.process"};

TEST(PeerRecords, SpdpAnnouncements) {
    // Vendor ids as the two octets each peer announces.
    const VendorId cyclone{{0x01, 0x10}}, fast{{0x01, 0x0F}};
    const SpdpCase cases[] = {
        {"cyclone/01-spdp-data-p.bin",
         "0110867ff6599512a709b5ef:000001c1",
         {2, 1},
         cyclone,
         10,
         0x0000FC3F,
         0u,
         7411,
         7410,
         kCycloneProps},
        {"cyclone/02-spdp-data-p-directed.bin",
         "011028e91984943e393b11b7:000001c1",
         {2, 1},
         cyclone,
         10,
         0x0000FC3F,
         0u,
         7415,
         7414,
         kCycloneProps},
        {"fastdds/01-spdp-data-p.bin",
         "010f7f01af59109900000000:000001c1",
         {2, 3},
         fast,
         20,
         0x0C3F0C3F,
         std::nullopt,
         7411,
         7410,
         kFastProps},
    };
    // SCOPED_TRACE tags any failure inside the loop body with the fixture name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto d =
            ParticipantBuiltinTopicData::from_pl_cdr_le(payload_of(c.file, ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER));
        ASSERT_TRUE(d) << d.error().to_string();
        check_spdp(*d, c);
    }
}

// Fast DDS fragmented its SPDP DATA(p) into 14 DATA_FRAG messages of 24 octets.
TEST(PeerRecords, FragmentedFastDdsSpdp) {
    // Keyed by starting fragment number, so iteration reassembles the sample in order whatever
    // order the files are read in; a repeated number would overwrite the earlier payload.
    std::map<FragmentNumber, Bytes> fragments;
    std::uint32_t sample_size = 0;
    for (int i = 1; i <= 14; ++i) {
        char name[64];
        // The fixture files are numbered 17 to 30 and carry the fragment index and the count in
        // their names.
        std::snprintf(name, sizeof name, "fastdds/%02d-data-frag-spdp-%02dof14.bin", 16 + i, i);
        auto parsed = decode_datagram(read_fixture(name));
        ASSERT_TRUE(parsed) << name;
        for (const auto& sm : parsed->submessages) {
            if (const auto* f = std::get_if<DataFragSubmessage>(&sm)) {
                // Each datagram must hold exactly one fragment, so each fragment number maps to a
                // single payload.
                ASSERT_EQ(f->fragments_in_submessage, 1) << name;
                EXPECT_EQ(f->writer_id, ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER);
                const auto p = octets_of(f->serialized_payload);
                fragments[f->fragment_starting_num] = Bytes(p.begin(), p.end());
                sample_size = f->sample_size;
            }
        }
    }
    ASSERT_EQ(fragments.size(), 14u);
    ASSERT_EQ(fragments.begin()->first, 1u);
    Bytes sample;
    for (const auto& [n, f] : fragments) sample.insert(sample.end(), f.begin(), f.end());
    // The joined size must equal the sample size the fragments announce: 14 fragments of 24 octets
    // make 336.
    ASSERT_EQ(sample.size(), sample_size);
    ASSERT_EQ(sample.size(), 336u);

    auto d = ParticipantBuiltinTopicData::from_pl_cdr_le(sample);
    ASSERT_TRUE(d) << d.error().to_string();
    check_spdp(*d, SpdpCase{"",
                            "010f7f01e05c0d5b00000000:000001c1",
                            {2, 3},
                            VendorId{{0x01, 0x0F}},
                            20,
                            0x0C3F0C3F,
                            std::nullopt,
                            7413,
                            7412,
                            kFastProps});
}

TEST(PeerRecords, CycloneSpdpDisposeCarriesOnlyTheGuid) {
    const auto data = data_payloads("cyclone/21-spdp-dispose-data-p.bin");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_TRUE(data[0].has_inline_qos);
    // The dispose payload still parses as a participant record holding only the GUID; the fields
    // it lacks take defaults, such as the default lease and no unicast locator.
    auto d = ParticipantBuiltinTopicData::from_pl_cdr_le(data[0].payload);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->participant_guid, guid_from_hex("0110cebae05ddb9c4d536b48:000001c1"));
    EXPECT_EQ(d->lease_duration, DEFAULT_PARTICIPANT_LEASE_DURATION);
    EXPECT_FALSE(d->default_unicast_locator);
}

// --- SEDP -------------------------------------------------------------------

struct SedpCase {
    const char* file;
    const char* endpoint;
    const char* participant;
    DurabilityKind durability;
    ReliabilityQos reliability;
    std::vector<std::int16_t> representations;
    std::size_t type_information_size;
    std::vector<Locator> unicast;
};

template <class Record>
void check_sedp(const Record& d, const SedpCase& c) {
    EXPECT_EQ(d.endpoint_guid, guid_from_hex(c.endpoint));
    EXPECT_EQ(d.participant_guid, guid_from_hex(c.participant));
    EXPECT_EQ(d.topic_name, "Square");
    EXPECT_EQ(d.type_name, "ShapeType");
    EXPECT_EQ(d.durability, c.durability);
    EXPECT_EQ(d.reliability, c.reliability);
    EXPECT_EQ(d.ownership, OwnershipKind::Shared);
    EXPECT_EQ(d.liveliness, (LivelinessQos{LivelinessKind::Automatic, DURATION_INFINITE}));
    EXPECT_EQ(d.deadline, DURATION_INFINITE);
    EXPECT_TRUE(d.partition.empty());
    EXPECT_TRUE(d.user_data.empty());
    EXPECT_EQ(d.data_representation, c.representations);
    // A size of 0 in the case stands for an absent type information value.
    EXPECT_EQ(d.type_information ? d.type_information->size() : 0u, c.type_information_size);
    // Neither peer sends our vendor-specific type identifier.
    EXPECT_TRUE(d.type_identifier.is_none());
    EXPECT_EQ(d.unicast_locators, c.unicast);
    EXPECT_TRUE(d.multicast_locators.empty());
    expect_reencodes(d);
}

// Expects a tag octet followed by exactly the hash's octets. A tag of 0xF1 builds a minimal_hash
// identifier and any other tag a complete one.
types::TypeIdentifierWithSize hash_with_size(const Bytes& identifier, std::uint32_t size) {
    types::EquivalenceHash h{};
    std::copy(identifier.begin() + 1, identifier.end(), h.begin());
    return {identifier[0] == 0xF1 ? types::TypeIdentifier::minimal_hash(h) : types::TypeIdentifier::complete_hash(h),
            size};
}

// The type information of the Cyclone ShapeType endpoints names the minimal
// and complete type objects by hash. It decodes, and it is byte for byte what
// we announce for the same IDL.
void expect_cyclone_type_hashes(const Octets& type_information) {
    const Bytes minimal{0xF1, 0xE6, 0xFB, 0x2F, 0x89, 0x6B, 0xE8, 0x37, 0xB4, 0x17, 0xBF, 0xEC, 0x93, 0x67, 0x77};
    const Bytes complete{0xF2, 0xFF, 0x55, 0x0C, 0xCE, 0xED, 0xA6, 0x77, 0xBA, 0xC8, 0x5F, 0x6C, 0x83, 0x67, 0xB7};
    // The raw hash octets must appear somewhere in the value; this check does not depend on the
    // decoder.
    for (const auto& h : {minimal, complete}) {
        EXPECT_NE(std::search(type_information.begin(), type_information.end(), h.begin(), h.end()),
                  type_information.end());
    }
    const auto decoded = decode_type_information_value(type_information);
    ASSERT_TRUE(decoded);
    // The sizes are those the capture gives for the two type objects.
    EXPECT_EQ(decoded->minimal.typeid_with_size, hash_with_size(minimal, 87));
    EXPECT_EQ(decoded->complete.typeid_with_size, hash_with_size(complete, 132));
    // Neither the minimal nor the complete entry lists dependent types.
    EXPECT_EQ(decoded->minimal.dependent_typeid_count, 0);
    EXPECT_TRUE(decoded->complete.dependent_typeids.empty());

    // struct ShapeType { @key string color; long x; long y; long shapesize; };
    const auto int32 = types::TypeIdentifier::primitive(types::PrimitiveKind::Int32);
    // Builds the same final struct locally, with color as its key and three 32-bit members, so
    // that our encoding can be compared octet for octet with the peer's.
    const auto ours = types::describe_struct({"ShapeType",
                                              types::STRUCT_FLAG_FINAL,
                                              {{"color", types::TypeIdentifier::String8Small{0}, true},
                                               {"x", int32, false},
                                               {"y", int32, false},
                                               {"shapesize", int32, false}}});
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->information.encode(), type_information);
}

// Shared expectations: reliable with a 10-second time, and the second peer's reliable setting as
// captured.
const ReliabilityQos kReliable10s{ReliabilityKind::Reliable, Duration{10, 0}};
const ReliabilityQos kFastReliable{ReliabilityKind::Reliable, Duration{0, 0x1999999A}};

TEST(PeerRecords, SedpPublications) {
    // Only the first three cases carry type information (100 octets) and data representations; the
    // last announces an explicit unicast locator instead.
    const SedpCase cases[] = {
        {"cyclone/03-sedp-data-w.bin",
         "011028e91984943e393b11b7:00000202",
         "011028e91984943e393b11b7:000001c1",
         DurabilityKind::TransientLocal,
         kReliable10s,
         {0, 2},
         100,
         {}},
        {"cyclone/05-sedp-data-w-xcdr2.bin",
         "01100d3c8e8e0e3e02ebd55b:00000202",
         "01100d3c8e8e0e3e02ebd55b:000001c1",
         DurabilityKind::TransientLocal,
         kReliable10s,
         {2},
         100,
         {}},
        {"cyclone/06-sedp-data-w-besteffort.bin",
         "011089b5870c5412bef9132e:00000202",
         "011089b5870c5412bef9132e:000001c1",
         DurabilityKind::Volatile,
         ReliabilityQos{ReliabilityKind::BestEffort, Duration{10, 0}},
         {0, 2},
         100,
         {}},
        {"fastdds/02-sedp-data-w.bin",
         "010f7f01b859972600000000:00000102",
         "010f7f01b859972600000000:000001c1",
         DurabilityKind::TransientLocal,
         kFastReliable,
         {},
         0,
         {Locator::udpv4(127, 0, 0, 1, 7413)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto d =
            PublicationBuiltinTopicData::from_pl_cdr_le(payload_of(c.file, ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER));
        ASSERT_TRUE(d) << d.error().to_string();
        check_sedp(*d, c);
        EXPECT_EQ(d->lifespan, DURATION_INFINITE);
        EXPECT_EQ(d->ownership_strength, 0);
        // The hash check runs only where type information is present.
        if (c.type_information_size) expect_cyclone_type_hashes(*d->type_information);
    }
}

TEST(PeerRecords, SedpSubscriptions) {
    const SedpCase cases[] = {
        {"cyclone/04-sedp-data-r-multi.bin",
         "0110867ff6599512a709b5ef:00000207",
         "0110867ff6599512a709b5ef:000001c1",
         DurabilityKind::TransientLocal,
         kReliable10s,
         {0, 2},
         100,
         {}},
        {"fastdds/03-sedp-data-r.bin",
         "010f7f01af59109900000000:00000107",
         "010f7f01af59109900000000:000001c1",
         DurabilityKind::TransientLocal,
         kFastReliable,
         {},
         0,
         {Locator::udpv4(127, 0, 0, 1, 7411)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto d = SubscriptionBuiltinTopicData::from_pl_cdr_le(
            payload_of(c.file, ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER));
        ASSERT_TRUE(d) << d.error().to_string();
        check_sedp(*d, c);
        // No subscription fixture carries a content filter.
        EXPECT_FALSE(d->content_filter);
        if (c.type_information_size) expect_cyclone_type_hashes(*d->type_information);
    }
}

// Cyclone's dispose of an endpoint carries only its ENDPOINT_GUID: not a
// complete record, but the GUID names the endpoint.
TEST(PeerRecords, CycloneSedpDisposeIsKeyOnly) {
    const auto data = data_payloads("cyclone/20-sedp-dispose-data-w.bin");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_TRUE(data[0].has_inline_qos);
    // The full record decoder rejects the key-only dispose for want of a topic name, while
    // decoding just the parameter list still recovers the GUID.
    auto d = PublicationBuiltinTopicData::from_pl_cdr_le(data[0].payload);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), WireCodecError::invalid("TOPIC_NAME missing"));
    auto rec = decode_pl_cdr_record(data[0].payload);
    ASSERT_TRUE(rec);
    EXPECT_EQ(endpoint_guid_from(rec->parameters).value(), guid_from_hex("011028e91984943e393b11b7:00000202"));
}

// Fast DDS disposes with inline QoS only: there is no record to decode.
TEST(PeerRecords, FastDdsDisposeHasNoPayload) {
    // Both dispose captures send one DATA with inline QoS and an empty payload.
    for (const char* file : {"fastdds/15-sedp-dispose-data-w.bin", "fastdds/16-spdp-dispose-data-p.bin"}) {
        const auto data = data_payloads(file);
        ASSERT_EQ(data.size(), 1u) << file;
        EXPECT_TRUE(data[0].has_inline_qos) << file;
        EXPECT_TRUE(data[0].payload.empty()) << file;
    }
}

// --- Liveliness ---------------------------------------------------------------

// Cyclone sends the 12-octet prefix form with the kind as the octets
// 00 00 00 01 (automatic liveliness update), one data octet and three octets
// of padding. The body is 24 octets, as long as the 16-octet GUID form, but
// the octets after the prefix are the kind, not the participant's entity id:
// it is read in the prefix form.
TEST(PeerRecords, CycloneParticipantMessages) {
    const struct {
        const char* file;
        const char* prefix;
    } cases[] = {
        {"cyclone/04-sedp-data-r-multi.bin", "0110867ff6599512a709b5ef"},
        {"cyclone/07-p2p-participant-message.bin", "0110cebae05ddb9c4d536b48"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes payload = payload_of(c.file, ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER);
        // 28 octets are the 4-octet encapsulation header followed by the 24-octet body.
        ASSERT_EQ(payload.size(), 28u);
        // What the capture notes say, in the octets: CDR_LE, the prefix, kind
        // 00 00 00 01, a data length of 1, the data octet 00, padding.
        EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 4), (Bytes{0, 1, 0, 0}));
        // The entity id here is arbitrary; only the first 12 octets of the built GUID, the prefix,
        // are compared.
        const Bytes prefix = test::guid_bytes(guid_from_hex(std::string(c.prefix) + "000001c1"));
        EXPECT_EQ(Bytes(payload.begin() + 4, payload.begin() + 16), Bytes(prefix.begin(), prefix.begin() + 12));
        EXPECT_EQ(Bytes(payload.begin() + 16, payload.begin() + 28), (Bytes{0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0}));
        // The prefix form has no entity id of its own, so the decoded GUID gets
        // ENTITYID_PARTICIPANT and prefix_form is set.
        auto m = ParticipantMessageData::from_cdr(payload);
        ASSERT_TRUE(m) << m.error().to_string();
        EXPECT_EQ(m->participant_guid.prefix, guid_from_hex(std::string(c.prefix) + "00000000").prefix);
        EXPECT_EQ(m->participant_guid.entity_id, ENTITYID_PARTICIPANT);
        EXPECT_EQ(m->kind, 1u);
        // The data is the single octet 00; the three padding octets are not part of it.
        EXPECT_EQ(m->data, Bytes{0});
        EXPECT_TRUE(m->prefix_form);
    }
}

}  // namespace
}  // namespace kaldrin::rtps::records
