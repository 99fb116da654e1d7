/*
 * Writes the four built-in topic samples in a flat little-endian layout and builds them from RTPS
 * discovery records. Each encode appends its fields in declaration order through small helpers.
 * Only length-prefixed fields can fail, through append_length_le, and the first failure ends the
 * encode. Topic records carry no GUID of their own, so topic_key derives one by hashing the topic
 * and type names; the from_* functions otherwise copy fields across.
 */
#include "dcps/services/builtin_topics.hpp"

#include "foundation/hash.hpp"

namespace kaldrin::dcps::builtin_topics {

namespace {

constexpr std::string_view BYTES_TOO_LONG = "builtin-topic bytes > 4 GiB";
constexpr std::string_view STRING_TOO_LONG = "builtin-topic string > 4 GiB";
constexpr std::string_view SEQ_TOO_LONG = "builtin-topic seq len > 4 GiB";

// Least significant byte first: 0x11223344 is written as 44 33 22 11.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 24));
}

// The cast keeps the two's-complement bits, so -1 is written as FF FF FF FF.
void put_i32(std::vector<std::uint8_t>& out, std::int32_t v) { put_u32(out, static_cast<std::uint32_t>(v)); }

void put_guid(std::vector<std::uint8_t>& out, const rtps::Guid& guid) {
    const auto bytes = guid.to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
}

template <class Kind>
void put_kind(std::vector<std::uint8_t>& out, Kind kind) {
    // The value passes through u32 and keeps only its low 8 bits, so a value of 258 would be
    // written as 2.
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(kind)));
}

// The length prefix goes first; when it fails, none of the text is appended. "ab" becomes 02 00 00
// 00 followed by its two bytes, with no terminator.
EncodeResult put_text(std::vector<std::uint8_t>& out, std::string_view text) {
    if (auto r = append_length_le(text.size(), STRING_TOO_LONG, out); !r) return r;
    out.insert(out.end(), text.begin(), text.end());
    return {};
}

void put_u64_le(std::uint8_t* at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

EncodeResult append_length_le(std::uint64_t length, std::string_view too_long, std::vector<std::uint8_t>& out) {
    // The check comes before any write, so a failing length appends nothing; 4294967295 itself
    // still fits.
    if (length > 0xFFFFFFFFull) return std::unexpected(EncodeError{too_long});
    put_u32(out, static_cast<std::uint32_t>(length));
    return {};
}

// An empty list writes just four zero bytes. A failing text stops the loop with the count and the
// earlier texts already in out.
EncodeResult encode_string_seq_le(const std::vector<std::string>& texts, std::vector<std::uint8_t>& out) {
    if (auto r = append_length_le(texts.size(), SEQ_TOO_LONG, out); !r) return r;
    for (const auto& t : texts) {
        if (auto r = put_text(out, t); !r) return r;
    }
    return {};
}

// Both halves depend only on the two names, so a publication and a subscription on the same topic
// and type get the same key.
rtps::Guid topic_key(std::string_view topic_name, std::string_view type_name) noexcept {
    const std::uint64_t h1 = foundation::fnv1a_64(topic_name);
    foundation::Fnv1a64 continued(h1);
    continued.add(type_name);
    const std::uint64_t h2 = continued.value();
    std::array<std::uint8_t, 16> bytes{};
    put_u64_le(bytes.data(), h1);
    put_u64_le(bytes.data() + 8, h2);
    // The last byte sits where a GUID's entity kind does: reading the bytes
    // as a GUID keeps it only when it is a known entity kind.
    return rtps::Guid::from_bytes(bytes);
}

// --- participant ------------------------------------------------------------

EncodeResult ParticipantBuiltinTopicData::encode(const ParticipantBuiltinTopicData& s, std::vector<std::uint8_t>& out) {
    put_guid(out, s.key);
    // With empty user_data the sample is exactly 20 bytes: the key and a zero length.
    if (auto r = append_length_le(s.user_data.size(), BYTES_TOO_LONG, out); !r) return r;
    out.insert(out.end(), s.user_data.begin(), s.user_data.end());
    return {};
}

ParticipantBuiltinTopicData ParticipantBuiltinTopicData::from_discovery(
    const rtps::records::ParticipantBuiltinTopicData& record) {
    return ParticipantBuiltinTopicData{record.participant_guid, record.user_data};
}

// --- topic ------------------------------------------------------------------

EncodeResult TopicBuiltinTopicData::encode(const TopicBuiltinTopicData& s, std::vector<std::uint8_t>& out) {
    // Topic "T" with type "U" encodes to 16 + 5 + 5 + 1 + 1 = 28 bytes.
    put_guid(out, s.key);
    if (auto r = put_text(out, s.name); !r) return r;
    if (auto r = put_text(out, s.type_name); !r) return r;
    put_kind(out, s.durability_kind);
    put_kind(out, s.reliability_kind);
    return {};
}

TopicBuiltinTopicData TopicBuiltinTopicData::from_publication(const rtps::records::PublicationBuiltinTopicData& r) {
    // The key comes from the names, not from the writer's GUID, so writers and readers of one
    // topic and type share one key.
    return TopicBuiltinTopicData{topic_key(r.topic_name, r.type_name), r.topic_name, r.type_name, r.durability,
                                 r.reliability.kind};
}

// Takes the same fields as from_publication, so a publication and a subscription that agree on
// names, durability and reliability give equal records.
TopicBuiltinTopicData TopicBuiltinTopicData::from_subscription(const rtps::records::SubscriptionBuiltinTopicData& r) {
    return TopicBuiltinTopicData{topic_key(r.topic_name, r.type_name), r.topic_name, r.type_name, r.durability,
                                 r.reliability.kind};
}

// --- publication --------------------------------------------------------------

EncodeResult PublicationBuiltinTopicData::encode(const PublicationBuiltinTopicData& s, std::vector<std::uint8_t>& out) {
    // Without texts and partitions the record is 63 bytes: two GUIDs (32), two length prefixes
    // (8), three kinds (3), four numbers (16) and the partition count (4).
    put_guid(out, s.key);
    put_guid(out, s.participant_key);
    if (auto r = put_text(out, s.topic_name); !r) return r;
    if (auto r = put_text(out, s.type_name); !r) return r;
    put_kind(out, s.durability_kind);
    put_kind(out, s.reliability_kind);
    put_kind(out, s.ownership_kind);
    put_i32(out, s.ownership_strength);
    put_i32(out, s.liveliness_lease_secs);
    put_i32(out, s.deadline_secs);
    put_i32(out, s.lifespan_secs);
    return encode_string_seq_le(s.partition, out);
}

PublicationBuiltinTopicData PublicationBuiltinTopicData::from_discovery(
    const rtps::records::PublicationBuiltinTopicData& r) {
    return PublicationBuiltinTopicData{
        .key = r.endpoint_guid,
        .participant_key = r.participant_guid,
        .topic_name = r.topic_name,
        .type_name = r.type_name,
        .durability_kind = r.durability,
        .reliability_kind = r.reliability.kind,
        .ownership_kind = r.ownership,
        .ownership_strength = r.ownership_strength,
        .liveliness_lease_secs = r.liveliness.lease_duration.seconds,
        .deadline_secs = r.deadline.seconds,
        .lifespan_secs = r.lifespan.seconds,
        .partition = r.partition,
    };
}

// --- subscription -------------------------------------------------------------

EncodeResult SubscriptionBuiltinTopicData::encode(const SubscriptionBuiltinTopicData& s,
                                                  std::vector<std::uint8_t>& out) {
    // Same order as the publication minus ownership_strength and lifespan_secs, so the fixed part
    // is 55 bytes, 63 less 8.
    put_guid(out, s.key);
    put_guid(out, s.participant_key);
    if (auto r = put_text(out, s.topic_name); !r) return r;
    if (auto r = put_text(out, s.type_name); !r) return r;
    put_kind(out, s.durability_kind);
    put_kind(out, s.reliability_kind);
    put_kind(out, s.ownership_kind);
    put_i32(out, s.liveliness_lease_secs);
    put_i32(out, s.deadline_secs);
    return encode_string_seq_le(s.partition, out);
}

SubscriptionBuiltinTopicData SubscriptionBuiltinTopicData::from_discovery(
    const rtps::records::SubscriptionBuiltinTopicData& r) {
    return SubscriptionBuiltinTopicData{
        .key = r.endpoint_guid,
        .participant_key = r.participant_guid,
        .topic_name = r.topic_name,
        .type_name = r.type_name,
        .durability_kind = r.durability,
        .reliability_kind = r.reliability.kind,
        .ownership_kind = r.ownership,
        .liveliness_lease_secs = r.liveliness.lease_duration.seconds,
        .deadline_secs = r.deadline.seconds,
        .partition = r.partition,
    };
}

}  // namespace kaldrin::dcps::builtin_topics
