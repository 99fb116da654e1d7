#pragma once
// Helpers for the tests of the secure built-in stack: participants with the
// test plugin, their SPDP announcements, a node on the in-memory network that
// collects what each participant receives, and fragment builders.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/time.hpp"
#include "rtps/records/participant_data.hpp"
#include "rtps/wire/datagram.hpp"
#include "rtps/wire/submessages.hpp"
#include "rtps/wire/wire_types.hpp"
#include "security/generic_message.hpp"
#include "security/stack.hpp"
#include "support/memory_network.hpp"
#include "test_authentication_plugin.hpp"

namespace kaldrin::security::test {

using foundation::Duration;
using Bytes = std::vector<std::uint8_t>;

// Every secure and plain built-in endpoint, as a secure participant announces it.
inline constexpr std::uint32_t ALL_SECURE_ENDPOINTS = 0x0FFF3C3F;

// Prefixes order like their seeds (first byte most significant).
inline rtps::GuidPrefix prefix_of(std::uint8_t seed) {
    rtps::GuidPrefix p;
    p.bytes[0] = seed;
    for (std::size_t i = 1; i < 12; ++i) p.bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return p;
}
inline rtps::Guid participant_guid(std::uint8_t seed) { return {prefix_of(seed), rtps::ENTITYID_PARTICIPANT}; }
inline rtps::Locator meta_locator(std::uint8_t seed) { return rtps::Locator::udpv4(127, 0, 0, 1, 7410u + 2u * seed); }

inline rtps::records::ParticipantBuiltinTopicData announcement(std::uint8_t seed,
                                                               std::uint32_t endpoints = ALL_SECURE_ENDPOINTS) {
    rtps::records::ParticipantBuiltinTopicData r;
    r.participant_guid = participant_guid(seed);
    r.vendor_id = rtps::VENDORID_KALDRIN;
    r.metatraffic_unicast_locator = meta_locator(seed);
    r.default_unicast_locator = rtps::Locator::udpv4(127, 0, 0, 1, 40000u + seed);
    r.builtin_endpoint_set = endpoints;
    r.identity_token = identity_token_for(r.participant_guid);
    return r;
}

// One message a participant received.
struct Received {
    rtps::GuidPrefix source;
    // The writer's number of the DATA that carried it (none when it came in
    // fragments).
    std::optional<rtps::SequenceNumber> data_sn;
    Duration at;
    ParticipantGenericMessage message;
};

struct SecureParticipant {
    std::uint8_t seed;
    TestAuthenticationPlugin* plugin;  // owned by `shared`
    SharedAuthenticationPlugin shared;
    SecurityBuiltinStack stack;
    rtps::records::ParticipantBuiltinTopicData record;
    std::vector<Received> inbox;
    std::vector<SecurityError> errors;

    rtps::Guid guid() const { return record.participant_guid; }
    rtps::GuidPrefix prefix() const { return record.participant_guid.prefix; }

    // Handshake messages received from `from`.
    std::vector<Received> handshakes_from(const SecureParticipant& from) const {
        std::vector<Received> out;
        for (const auto& r : inbox) {
            if (r.source == from.prefix() && r.message.message_class_id == AUTH_HANDSHAKE_CLASS_ID) out.push_back(r);
        }
        return out;
    }

    // What the runtime's metatraffic path does with one received datagram.
    void receive(const rtps::ParsedDatagram& d, Duration now) {
        for (const auto& sm : d.submessages) {
            auto got = stack.handle_submessage(d.guid_prefix, sm, now);
            if (!got) {
                errors.push_back(got.error());
                continue;
            }
            std::optional<rtps::SequenceNumber> sn;
            if (const auto* data = std::get_if<rtps::DataSubmessage>(&sm)) sn = data->writer_sn;
            for (auto& m : *got) inbox.push_back(Received{d.guid_prefix, sn, now, std::move(m)});
        }
    }
};

struct ParticipantOptions {
    std::uint32_t endpoints = ALL_SECURE_ENDPOINTS;
    bool with_plugin = true;
    bool with_identity = true;
    rtps::SequenceNumber stateless_first_sequence_number = 1;
};

inline std::unique_ptr<SecureParticipant> make_participant(std::uint8_t seed, ParticipantOptions o = {}) {
    auto owned = std::make_unique<TestAuthenticationPlugin>();
    TestAuthenticationPlugin* plugin = owned.get();
    SharedAuthenticationPlugin shared = share_plugin(std::move(owned));
    const rtps::Guid guid = participant_guid(seed);
    std::optional<IdentityHandle> identity;
    if (o.with_identity) identity = *plugin->validate_local_identity(guid);
    plugin->calls.clear();
    SecurityBuiltinStackConfig c;
    c.local_guid = guid;
    c.plugin = o.with_plugin ? shared : nullptr;
    c.local_identity = identity;
    c.stateless_first_sequence_number = o.stateless_first_sequence_number;
    return std::unique_ptr<SecureParticipant>(
        new SecureParticipant{seed, plugin, shared, SecurityBuiltinStack(c), announcement(seed, o.endpoints), {}, {}});
}

// What the runtime's SPDP handling does when `at` accepts `from`'s
// announcement: returns what begin_handshake_with returned.
inline SecurityBuiltinStack::Datagrams spdp_seen(SecureParticipant& at, const SecureParticipant& from,
                                                 rtps::VendorId vendor = rtps::VENDORID_KALDRIN) {
    at.stack.note_remote_vendor(from.prefix(), vendor);
    at.stack.handle_remote_endpoints(from.prefix(), from.record);
    if (!from.record.identity_token) return std::vector<rtps::OutboundDatagram>{};
    return at.stack.begin_handshake_with(from.prefix(), from.guid(), *from.record.identity_token);
}

inline void attach(kaldrin::test::MemoryNetwork& net, SecureParticipant& p) {
    net.add_node(meta_locator(p.seed), {.receive =
                                            [&p](std::span<const std::uint8_t> bytes, Duration now) {
                                                if (auto d = rtps::decode_datagram(bytes)) p.receive(*d, now);
                                            },
                                        .tick = [&p](Duration now) { return p.stack.poll(now); }});
}

// The sample cut into DATA_FRAGs of `fragment_size` bytes, one fragment each.
inline std::vector<rtps::DataFragSubmessage> fragments_of(std::span<const std::uint8_t> sample, rtps::EntityId reader,
                                                          rtps::EntityId writer, rtps::SequenceNumber sn,
                                                          std::uint16_t fragment_size) {
    std::vector<rtps::DataFragSubmessage> out;
    for (std::size_t off = 0, n = 1; off < sample.size(); off += fragment_size, ++n) {
        const std::size_t len = std::min<std::size_t>(fragment_size, sample.size() - off);
        rtps::DataFragSubmessage f;
        f.reader_id = reader;
        f.writer_id = writer;
        f.writer_sn = sn;
        f.fragment_starting_num = static_cast<rtps::FragmentNumber>(n);
        f.fragments_in_submessage = 1;
        f.fragment_size = fragment_size;
        f.sample_size = static_cast<std::uint32_t>(sample.size());
        f.serialized_payload = rtps::make_shared_octets(sample.subspan(off, len));
        out.push_back(std::move(f));
    }
    return out;
}

// A generic message carrying `holders` DataHolders.
inline ParticipantGenericMessage message_with(std::vector<DataHolder> holders, std::string class_id = "dds.sec.auth") {
    ParticipantGenericMessage m;
    m.message_identity = {participant_guid(1), 1};
    m.destination_participant_guid = participant_guid(2);
    m.message_class_id = std::move(class_id);
    m.message_data = std::move(holders);
    return m;
}

// A message whose body is exactly `body_size` bytes (at least ~200): holders
// of binary values of at most 8000 bytes, seven per holder.
inline ParticipantGenericMessage message_of_body_size(std::size_t body_size) {
    ParticipantGenericMessage m = message_with({});
    for (;;) {
        if (m.message_data.empty() || m.message_data.back().binary_properties.size() == 7) {
            m.message_data.push_back(DataHolder{"filler", {}, {}});
        }
        auto& values = m.message_data.back().binary_properties;
        values.push_back(BinaryProperty{"v", {}});
        const std::size_t base = m.to_cdr_le().size();
        if (base > body_size) return m;  // cannot be hit exactly; the caller's check fails
        const std::size_t need = body_size - base;
        if (need <= 8000) {
            values.back().value.assign(need, 0x5A);
            return m;
        }
        values.back().value.assign(8000, 0x5A);
    }
}

}  // namespace kaldrin::security::test
