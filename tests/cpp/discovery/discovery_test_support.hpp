/*
 * Builds the identities, locators, discovery records and encoded datagrams the discovery tests
 * feed to SpdpReader, SedpStack and the endpoint cache. Prefixes come either from a counter
 * (prefix_of) or from the hex text of the captures (prefix_hex). Endpoint GUIDs are derived from a
 * prefix and a key, and records carry the participant GUID of that same prefix. Submessages built
 * by data_sm and the lifecycle helpers are wrapped by datagram(). The encoding helpers record a
 * non-fatal gtest failure and return empty bytes when encoding fails, so the calling test
 * continues and fails later on the missing data.
 */
#pragma once
// Helpers shared by the discovery tests: identities, records, and hand-built
// SPDP / SEDP datagrams as a peer would send them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "discovery/discovered_participant.hpp"
#include "rtps/records/participant_data.hpp"
#include "rtps/records/publication_data.hpp"
#include "rtps/records/subscription_data.hpp"
#include "rtps/wire/datagram.hpp"
#include "rtps/wire/inline_qos.hpp"
#include "rtps/wire/submessages.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::discovery::test {

using foundation::Duration;
using rtps::EntityId;
using rtps::Guid;
using rtps::GuidPrefix;
using rtps::Locator;
using rtps::records::ParticipantBuiltinTopicData;
using rtps::records::PublicationBuiltinTopicData;
using rtps::records::SubscriptionBuiltinTopicData;
using Bytes = std::vector<std::uint8_t>;

// Two-byte vendor ids, compared with both the header and the record vendor of the captures.
inline constexpr rtps::VendorId VENDOR_CYCLONE{{0x01, 0x10}};
inline constexpr rtps::VendorId VENDOR_FASTDDS{{0x01, 0x0F}};

// The builtin endpoints this system announces (0xfc3f): the plain SEDP pairs,
// the participant-message pair and the TypeLookup endpoints, no secure ones.
inline constexpr std::uint32_t KALDRIN_BUILTIN_ENDPOINTS = 0xfc3f;

// The last four bytes hold n, big-endian. For example, n = 0x01020304 gives bytes 8..11 = 01 02 03
// 04, and n = 1 ends in 00 00 00 01. Any two distinct n therefore give distinct prefixes.
inline GuidPrefix prefix_of(std::uint32_t n) {
    GuidPrefix p{{0x01, 0xF0, 0xAA, 0xBB, 0, 0, 0, 0, 0, 0, 0, 0}};
    for (int i = 0; i < 4; ++i) p.bytes[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return p;
}

// A GUID prefix from its 24 hexadecimal digits, as the fixtures README writes them.
inline GuidPrefix prefix_hex(const std::string& hex) {
    // Reads the text two digits at a time into 12 bytes. A string shorter than 24 characters or
    // holding non-hex digits makes substr or std::stoul throw.
    GuidPrefix p{};
    for (std::size_t i = 0; i < 12; ++i)
        p.bytes[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return p;
}

inline Locator meta_locator(std::uint32_t n) {
    return Locator::udpv4(127, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 7410);
}

// Fills only the vendor, participant GUID, built-in set, metatraffic locator and domain 0. Every
// other field keeps its default. Passing std::nullopt leaves the record without a metatraffic
// locator.
inline ParticipantBuiltinTopicData participant_record(const GuidPrefix& prefix, std::uint32_t builtin,
                                                      std::optional<Locator> meta = std::nullopt) {
    ParticipantBuiltinTopicData r;
    r.vendor_id = rtps::VENDORID_KALDRIN;
    r.participant_guid = Guid{prefix, rtps::ENTITYID_PARTICIPANT};
    r.builtin_endpoint_set = builtin;
    r.metatraffic_unicast_locator = meta;
    r.domain_id = 0;
    return r;
}

inline DiscoveredParticipant participant(const GuidPrefix& prefix, std::uint32_t builtin = KALDRIN_BUILTIN_ENDPOINTS,
                                         std::optional<Locator> meta = std::nullopt,
                                         rtps::VendorId vendor = rtps::VENDORID_KALDRIN) {
    // The sender prefix is the record's own prefix, as for a participant announcing itself.
    return DiscoveredParticipant{participant_record(prefix, builtin, meta), prefix, vendor};
}

// A user writer (keyed kind 0x02) or reader (0x07) of one participant.
inline Guid writer_guid(const GuidPrefix& prefix, std::uint32_t key) {
    // For example, key 1 gives entity 0x00000102 and key 0x0102 gives 0x00010202. Keys above 24
    // bits lose their top bits in the shift.
    return Guid{prefix, EntityId::from_u32((key << 8) | 0x02)};
}
inline Guid reader_guid(const GuidPrefix& prefix, std::uint32_t key) {
    return Guid{prefix, EntityId::from_u32((key << 8) | 0x07)};
}

inline PublicationBuiltinTopicData publication(const Guid& endpoint, const std::string& topic = "Square",
                                               const std::string& type = "ShapeType") {
    PublicationBuiltinTopicData r;
    r.endpoint_guid = endpoint;
    // The record names the participant owning the endpoint's prefix, so its announcement passes as
    // the sender's own.
    r.participant_guid = Guid{endpoint.prefix, rtps::ENTITYID_PARTICIPANT};
    r.topic_name = topic;
    r.type_name = type;
    return r;
}

inline SubscriptionBuiltinTopicData subscription(const Guid& endpoint, const std::string& topic = "Square",
                                                 const std::string& type = "ShapeType") {
    SubscriptionBuiltinTopicData r;
    r.endpoint_guid = endpoint;
    r.participant_guid = Guid{endpoint.prefix, rtps::ENTITYID_PARTICIPANT};
    r.topic_name = topic;
    r.type_name = type;
    return r;
}

inline rtps::DataSubmessage data_sm(EntityId reader, EntityId writer, rtps::SequenceNumber sn, Bytes payload) {
    rtps::DataSubmessage d;
    d.reader_id = reader;
    d.writer_id = writer;
    d.writer_sn = sn;
    // The submessage holds payload through make_shared_octets, not through the local vector.
    d.serialized_payload = rtps::make_shared_octets(payload);
    return d;
}

// A dispose/unregister DATA without payload: PID_KEY_HASH (the GUID) and
// status info in the inline QoS, as Fast DDS sends it.
inline rtps::DataSubmessage key_hash_lifecycle_sm(EntityId reader, EntityId writer, rtps::SequenceNumber sn,
                                                  const Guid& key, std::uint32_t status) {
    rtps::DataSubmessage d;
    d.reader_id = reader;
    d.writer_id = writer;
    d.writer_sn = sn;
    d.inline_qos = rtps::lifecycle_inline_qos(key.to_bytes(), status);
    return d;
}

// A dispose/unregister DATA with a key-only payload (a parameter list holding
// just the GUID parameter `pid`) and status info only, as Cyclone DDS sends it.
inline rtps::DataSubmessage key_payload_lifecycle_sm(EntityId reader, EntityId writer, rtps::SequenceNumber sn,
                                                     const Guid& key, std::uint16_t pid, std::uint32_t status) {
    rtps::ParameterList list;
    const auto b = key.to_bytes();
    list.push(pid, Bytes(b.begin(), b.end()));
    Bytes payload{0x00, 0x03, 0x00, 0x00};
    // The four leading bytes are the start of the payload that write_to fills with the list.
    list.write_to(payload, true);
    rtps::DataSubmessage d = data_sm(reader, writer, sn, payload);
    // Marks the payload as key-only.
    d.key_flag = true;
    rtps::ParameterList qos;
    // Only the low byte of status is kept, placed last. For example, status 3 gives {0, 0, 0, 3}.
    qos.push(rtps::pid::PID_STATUS_INFO, Bytes{0, 0, 0, static_cast<std::uint8_t>(status)});
    d.inline_qos = qos;
    return d;
}

inline Bytes datagram(const GuidPrefix& source, std::vector<rtps::DataSubmessage> data,
                      rtps::VendorId vendor = rtps::VENDORID_KALDRIN) {
    // Every datagram declares protocol version 2.5, whatever vendor is given.
    auto bytes = rtps::encode_data_datagram(source, rtps::PROTOCOLVERSION_2_5, vendor, data);
    EXPECT_TRUE(bytes.has_value());
    // On failure the test has already been marked failed, and empty bytes are returned so the
    // caller can go on.
    return bytes ? *bytes : Bytes{};
}

inline Bytes encoded(const PublicationBuiltinTopicData& r) {
    auto b = r.to_pl_cdr_le();
    EXPECT_TRUE(b.has_value());
    return b ? *b : Bytes{};
}
inline Bytes encoded(const SubscriptionBuiltinTopicData& r) {
    auto b = r.to_pl_cdr_le();
    EXPECT_TRUE(b.has_value());
    return b ? *b : Bytes{};
}
inline Bytes encoded(const ParticipantBuiltinTopicData& r) {
    auto b = r.to_pl_cdr_le();
    EXPECT_TRUE(b.has_value());
    return b ? *b : Bytes{};
}

// Short form for the millisecond times that the caches and stacks are handed.
inline Duration ms(std::uint64_t v) { return Duration::from_millis(v); }

}  // namespace kaldrin::discovery::test
