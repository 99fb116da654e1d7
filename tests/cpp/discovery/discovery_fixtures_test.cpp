// Every captured Cyclone DDS and Fast DDS datagram through the SPDP reader
// and through SedpStack::handle_datagram, checked against the facts the
// capture notes state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "discovery/sedp_stack.hpp"
#include "discovery/spdp_reader.hpp"
#include "discovery_test_support.hpp"
#include "support/fixtures.hpp"

namespace kaldrin::discovery {
namespace {

using namespace test;
using kaldrin::test::list_rtps_fixtures;
using kaldrin::test::read_rtps_fixture;

// Builds a Guid from the 24 hex digits of a prefix and a 32-bit entity id. For example,
// guid_hex(p, 0x00000202) is the form the capture tables use for the endpoint of each record.
Guid guid_hex(const std::string& prefix, std::uint32_t entity) {
    return Guid{prefix_hex(prefix), EntityId::from_u32(entity)};
}
Locator loopback(std::uint32_t port) { return Locator::udpv4(127, 0, 0, 1, port); }

// --- SPDP -------------------------------------------------------------------------

struct SpdpFacts {
    std::string prefix;
    rtps::VendorId vendor;
    rtps::ProtocolVersion version;
    // Whole seconds only: expect_facts compares the lease against Duration{lease_seconds, 0}, so a
    // captured lease with a nonzero fraction would fail.
    std::int32_t lease_seconds;
    // Compared bit for bit with builtin_endpoint_set, so every announced built-in endpoint must
    // match.
    std::uint32_t builtin;
    std::uint32_t default_port;
    std::uint32_t meta_port;
    // std::nullopt means the record must carry no domain id, as in the Fast DDS capture. Optional
    // equality makes a present 0 differ from an absent value.
    std::optional<std::uint32_t> domain;
};

// Checks the prefix three ways: in the participant GUID, in the message header's sender prefix,
// and in the expected hex. It also checks the vendor both in the header and in the record. EXPECT
// rather than ASSERT reports every mismatching fact of one capture at once.
void expect_facts(const DiscoveredParticipant& p, const SpdpFacts& f) {
    EXPECT_EQ(p.prefix(), prefix_hex(f.prefix));
    EXPECT_EQ(p.data.participant_guid.entity_id, rtps::ENTITYID_PARTICIPANT);
    EXPECT_EQ(p.sender_prefix, prefix_hex(f.prefix));
    EXPECT_EQ(p.sender_vendor_id, f.vendor);
    EXPECT_EQ(p.data.vendor_id, f.vendor);
    EXPECT_EQ(p.data.protocol_version, f.version);
    EXPECT_EQ(p.data.lease_duration, (rtps::records::Duration{f.lease_seconds, 0}));
    EXPECT_EQ(p.data.builtin_endpoint_set, f.builtin);
    EXPECT_EQ(p.data.default_unicast_locator, loopback(f.default_port));
    EXPECT_EQ(p.data.metatraffic_unicast_locator, loopback(f.meta_port));
    EXPECT_EQ(p.data.domain_id, f.domain);
}

// Runs every capture through a fresh SpdpReader and sorts each one into three kinds: a listed
// announcement, a listed disposal, or anything else, which must be refused with
// ERR_NO_PARTICIPANT_DATA.
TEST(DiscoveryFixtures, EverySpdpAnnouncementAndDisposal) {
    const std::map<std::string, SpdpFacts> announcements = {
        {"cyclone/01-spdp-data-p.bin",
         {"0110867ff6599512a709b5ef", VENDOR_CYCLONE, {2, 1}, 10, 0x0000fc3f, 7411, 7410, 0}},
        {"cyclone/02-spdp-data-p-directed.bin",
         {"011028e91984943e393b11b7", VENDOR_CYCLONE, {2, 1}, 10, 0x0000fc3f, 7415, 7414, 0}},
        {"fastdds/01-spdp-data-p.bin",
         {"010f7f01af59109900000000", VENDOR_FASTDDS, {2, 3}, 20, 0x0c3f0c3f, 7411, 7410, std::nullopt}},
    };
    const std::map<std::string, std::string> disposals = {
        {"cyclone/21-spdp-dispose-data-p.bin", "0110cebae05ddb9c4d536b48"},
        {"fastdds/16-spdp-dispose-data-p.bin", "010f7f01b859972600000000"},
    };
    // Counts the matched files, so the check after the loop fails if a capture named in either map
    // is missing from the fixture listing.
    std::size_t seen = 0;
    for (const auto& file : list_rtps_fixtures()) {
        // A lone fragment cannot complete a record. The fragmented record is reassembled in the
        // next test.
        if (file.find("data-frag-spdp") != std::string::npos) continue;  // below
        SCOPED_TRACE(file);
        // A new reader per file keeps no reassembly or other state carried over from earlier
        // captures.
        SpdpReader reader;
        auto got = reader.parse_datagram(read_rtps_fixture(file));
        if (auto a = announcements.find(file); a != announcements.end()) {
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            // get_if yields nullptr when the variant holds the other alternative, so a disposal
            // where an announcement is expected fails the ASSERT_NE below.
            const auto* p = std::get_if<DiscoveredParticipant>(&*got);
            ASSERT_NE(p, nullptr);
            expect_facts(*p, a->second);
            ++seen;
        } else if (auto d = disposals.find(file); d != disposals.end()) {
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            const auto* disposal = std::get_if<ParticipantDisposal>(&*got);
            ASSERT_NE(disposal, nullptr);
            EXPECT_EQ(disposal->prefix, prefix_hex(d->second));
            EXPECT_EQ(disposal->kind, rtps::ChangeKind::NotAliveDisposedUnregistered);
            ++seen;
        } else {
            // SEDP, user data, acknowledgements...: no participant data.
            ASSERT_FALSE(got.has_value());
            // error() is read only after ASSERT_FALSE has established that no value is present.
            EXPECT_EQ(got.error().message(), ERR_NO_PARTICIPANT_DATA);
        }
    }
    // With 3 announcements and 2 disposals, exactly 5 files must have matched.
    EXPECT_EQ(seen, announcements.size() + disposals.size());
}

TEST(DiscoveryFixtures, FastDdsFourteenFragmentSpdpRecord) {
    std::vector<std::vector<std::uint8_t>> pieces;
    for (const auto& file : list_rtps_fixtures()) {
        // find(...) == 0 means the path begins with "fastdds/". The listing's order is taken as
        // capture order.
        if (file.find("fastdds/") == 0 && file.find("data-frag-spdp") != std::string::npos) {
            pieces.push_back(read_rtps_fixture(file));
        }
    }
    // Guards the count, so a lost or extra fragment file fails here rather than in reassembly.
    ASSERT_EQ(pieces.size(), 14u);
    const SpdpFacts facts{"010f7f01e05c0d5b00000000", VENDOR_FASTDDS, {2, 3}, 20, 0x0c3f0c3f, 7413, 7412, std::nullopt};
    // In capture order, then in reverse with another record's fragments in between.
    for (bool reversed : {false, true}) {
        SCOPED_TRACE(reversed ? "reversed" : "in order");
        SpdpReader reader;
        std::vector<std::vector<std::uint8_t>> order = pieces;
        // Reversed, the last fragment arrives first, so the reader must hold fragments that come
        // out of order.
        if (reversed) std::reverse(order.begin(), order.end());
        for (std::size_t i = 0; i < order.size(); ++i) {
            // After five fragments are pending, a complete announcement from another participant
            // is parsed. It must succeed without disturbing the pending record, because
            // records_in_reassembly is still expected to be 1 afterwards.
            if (reversed && i == 5) {
                ASSERT_TRUE(reader.parse_datagram(read_rtps_fixture("fastdds/01-spdp-data-p.bin")).has_value());
            }
            auto got = reader.parse_datagram(order[i]);
            // Every fragment except the final one returns no value and leaves exactly one record
            // pending. The 14th completes the record.
            if (i + 1 < order.size()) {
                EXPECT_FALSE(got.has_value());
                EXPECT_EQ(reader.records_in_reassembly(), 1u);
                continue;
            }
            ASSERT_TRUE(got.has_value()) << got.error().to_string();
            // std::get throws if the result is a disposal, which fails the test.
            expect_facts(std::get<DiscoveredParticipant>(*got), facts);
            // Completing the record frees its reassembly state.
            EXPECT_EQ(reader.records_in_reassembly(), 0u);
        }
    }
}

// --- SEDP -------------------------------------------------------------------------

// Senders of SEDP traffic in the captures, with the built-in endpoints their
// SPDP records announce.
const std::vector<std::pair<std::string, std::uint32_t>> SEDP_SENDERS = {
    {"011028e91984943e393b11b7", 0x0000fc3f}, {"0110867ff6599512a709b5ef", 0x0000fc3f},
    {"01100d3c8e8e0e3e02ebd55b", 0x0000fc3f}, {"011089b5870c5412bef9132e", 0x0000fc3f},
    {"011013390211b07e4c8847b5", 0x0000fc3f}, {"010f7f01b859972600000000", 0x0c3f0c3f},
    {"010f7f01af59109900000000", 0x0c3f0c3f},
};

// Expected endpoint GUIDs for one capture, in the order the events list them. An empty vector
// means the capture must report none of that kind.
struct SedpFacts {
    std::vector<Guid> publications;
    std::vector<Guid> subscriptions;
    std::vector<Guid> removed_publications;
    std::vector<Guid> removed_subscriptions;
};

// Keeps only the endpoint GUIDs, preserving order, so event lists compare directly with the
// SedpFacts vectors.
std::vector<Guid> guids(const auto& records) {
    std::vector<Guid> out;
    for (const auto& r : records) out.push_back(r.endpoint_guid);
    return out;
}

// Feeds every capture, SPDP and user traffic included, to the SEDP stack of its recipient. Each
// file's events are checked, then what the caches keep, then individual record fields.
TEST(DiscoveryFixtures, EverySedpDatagram) {
    // Each capture goes to the participant that received it, one stack each:
    // the participant its INFO_DST names, else the one its sender last named
    // (a later message of the same conversation may leave INFO_DST out),
    // else ours. A stack skips what is addressed to another participant.
    const GuidPrefix ours = prefix_hex("0110cebae05ddb9c4d536b48");
    // One stack per receiving prefix, created on first use.
    std::map<GuidPrefix, std::unique_ptr<SedpStack>> stacks;
    auto stack_of = [&](const GuidPrefix& prefix) -> SedpStack& {
        auto& stack = stacks[prefix];
        if (!stack) {
            stack = std::make_unique<SedpStack>(prefix, rtps::VENDORID_KALDRIN);
            for (const auto& [sender, builtin] : SEDP_SENDERS) {
                stack->on_participant_discovered(participant(prefix_hex(sender), builtin, loopback(7410)));
            }
        }
        return *stack;
    };
    // Sender prefix mapped to the prefix its most recent INFO_DST named.
    std::map<GuidPrefix, GuidPrefix> last_addressed;
    auto recipient_of = [&](std::span<const std::uint8_t> bytes) {
        auto parsed = rtps::decode_datagram(bytes);
        // A datagram that does not decode goes to our own stack.
        if (!parsed) return ours;
        if (!parsed->destinations.empty()) {
            // The assignment both records the destination for later messages of this sender and
            // returns it. Only the first destination is used.
            return last_addressed[parsed->guid_prefix] = parsed->destinations.front().guid_prefix;
        }
        const auto it = last_addressed.find(parsed->guid_prefix);
        return it == last_addressed.end() ? ours : it->second;
    };
    const std::map<std::string, SedpFacts> facts = {
        {"cyclone/03-sedp-data-w.bin", {{guid_hex("011028e91984943e393b11b7", 0x00000202)}, {}, {}, {}}},
        {"cyclone/04-sedp-data-r-multi.bin", {{}, {guid_hex("0110867ff6599512a709b5ef", 0x00000207)}, {}, {}}},
        {"cyclone/05-sedp-data-w-xcdr2.bin", {{guid_hex("01100d3c8e8e0e3e02ebd55b", 0x00000202)}, {}, {}, {}}},
        {"cyclone/06-sedp-data-w-besteffort.bin", {{guid_hex("011089b5870c5412bef9132e", 0x00000202)}, {}, {}, {}}},
        {"cyclone/20-sedp-dispose-data-w.bin", {{}, {}, {guid_hex("011028e91984943e393b11b7", 0x00000202)}, {}}},
        {"fastdds/02-sedp-data-w.bin", {{guid_hex("010f7f01b859972600000000", 0x00000102)}, {}, {}, {}}},
        {"fastdds/03-sedp-data-r.bin", {{}, {guid_hex("010f7f01af59109900000000", 0x00000107)}, {}, {}}},
        {"fastdds/15-sedp-dispose-data-w.bin", {{}, {}, {guid_hex("010f7f01b859972600000000", 0x00000102)}, {}}},
    };
    // Only files with expected facts are stored, so the field checks below can reach their
    // records.
    std::map<std::string, SedpEvents> events;
    for (const auto& file : list_rtps_fixtures()) {
        SCOPED_TRACE(file);
        const auto bytes = read_rtps_fixture(file);
        // Every datagram is handled at the same time of 1 ms.
        auto got = stack_of(recipient_of(bytes)).handle_datagram(bytes, ms(1));
        // Every capture must be accepted, even those carrying no SEDP data. Those yield an empty
        // result (checked below).
        ASSERT_TRUE(got.has_value()) << got.error().to_string();
        const auto f = facts.find(file);
        if (f == facts.end()) {
            EXPECT_TRUE(got->empty());
            continue;
        }
        EXPECT_EQ(guids(got->publications), f->second.publications);
        EXPECT_EQ(guids(got->subscriptions), f->second.subscriptions);
        EXPECT_EQ(guids(got->removed_publications), f->second.removed_publications);
        EXPECT_EQ(guids(got->removed_subscriptions), f->second.removed_subscriptions);
        events[file] = std::move(*got);
    }
    // What stays: the endpoints not deleted again.
    std::vector<Guid> kept;
    std::size_t subscriptions = 0;
    for (const auto& [prefix, stack] : stacks) {
        // No stack may have counted a sample it failed to decode, or a record announcing an
        // endpoint of a participant other than its sender.
        EXPECT_EQ(stack->counters().undecodable_samples, 0u);
        EXPECT_EQ(stack->counters().foreign_records, 0u);
        for (const auto& [guid, entry] : stack->cache().publications()) kept.push_back(guid);
        subscriptions += stack->cache().subscriptions().size();
    }
    // Stacks are visited in prefix order. Sorting makes the comparison independent of which stack
    // kept which endpoint.
    std::sort(kept.begin(), kept.end());
    // Four publications were announced (cyclone 03, 05, 06 and fastdds 02). The disposals in
    // cyclone 20 and fastdds 15 remove 03 and 02, leaving 05 and 06.
    EXPECT_EQ(kept, (std::vector<Guid>{guid_hex("01100d3c8e8e0e3e02ebd55b", 0x00000202),
                                       guid_hex("011089b5870c5412bef9132e", 0x00000202)}));
    // The two subscriptions (cyclone 04 and fastdds 03) are never disposed.
    EXPECT_EQ(subscriptions, 2u);

    // Record facts of the notes.
    using rtps::records::DurabilityKind;
    // at() throws if the capture produced no publication, which fails the test instead of reading
    // past the end.
    const auto& cyc_w = events.at("cyclone/03-sedp-data-w.bin").publications.at(0);
    EXPECT_EQ(cyc_w.topic_name, "Square");
    EXPECT_EQ(cyc_w.type_name, "ShapeType");
    EXPECT_EQ(cyc_w.durability, DurabilityKind::TransientLocal);
    EXPECT_EQ(cyc_w.reliability.kind, rtps::ReliabilityKind::Reliable);
    EXPECT_EQ(cyc_w.reliability.max_blocking_time, (rtps::records::Duration{10, 0}));
    // This record lists two data representations, 0 and 2. The XCDR2 capture below lists only 2.
    EXPECT_EQ(cyc_w.data_representation, (std::vector<std::int16_t>{0, 2}));
    ASSERT_TRUE(cyc_w.type_information.has_value());
    EXPECT_EQ(cyc_w.type_information->size(), 100u);
    EXPECT_EQ(cyc_w.participant_guid, guid_hex("011028e91984943e393b11b7", 0x000001c1));
    // The Cyclone writer record carries no unicast locator, whereas the Fast DDS one at 7413 does.
    EXPECT_TRUE(cyc_w.unicast_locators.empty());

    const auto& cyc_r = events.at("cyclone/04-sedp-data-r-multi.bin").subscriptions.at(0);
    EXPECT_EQ(cyc_r.topic_name, "Square");
    EXPECT_EQ(cyc_r.durability, DurabilityKind::TransientLocal);
    EXPECT_EQ(cyc_r.reliability.kind, rtps::ReliabilityKind::Reliable);

    EXPECT_EQ(events.at("cyclone/05-sedp-data-w-xcdr2.bin").publications.at(0).data_representation,
              std::vector<std::int16_t>{2});
    const auto& best_effort = events.at("cyclone/06-sedp-data-w-besteffort.bin").publications.at(0);
    EXPECT_EQ(best_effort.reliability.kind, rtps::ReliabilityKind::BestEffort);
    EXPECT_EQ(best_effort.durability, DurabilityKind::Volatile);

    const auto& fast_w = events.at("fastdds/02-sedp-data-w.bin").publications.at(0);
    EXPECT_EQ(fast_w.topic_name, "Square");
    EXPECT_EQ(fast_w.type_name, "ShapeType");
    EXPECT_EQ(fast_w.participant_guid, guid_hex("010f7f01b859972600000000", 0x000001c1));
    EXPECT_EQ(fast_w.unicast_locators, std::vector<Locator>{loopback(7413)});
    EXPECT_EQ(fast_w.durability, DurabilityKind::TransientLocal);
    EXPECT_EQ(fast_w.reliability.max_blocking_time, (rtps::records::Duration{0, 0x1999999au}));
    EXPECT_EQ(fast_w.liveliness.lease_duration, rtps::records::DURATION_INFINITE);
    EXPECT_TRUE(fast_w.partition.empty());
    // The Fast DDS writer record carries no data representation list.
    EXPECT_TRUE(fast_w.data_representation.empty());

    const auto& fast_r = events.at("fastdds/03-sedp-data-r.bin").subscriptions.at(0);
    EXPECT_EQ(fast_r.unicast_locators, std::vector<Locator>{loopback(7411)});
    EXPECT_EQ(fast_r.reliability.kind, rtps::ReliabilityKind::Reliable);
    EXPECT_EQ(fast_r.durability, DurabilityKind::TransientLocal);
}

TEST(DiscoveryFixtures, SedpHeartbeatAndAcknacksDriveTheEngines) {
    // Fast DDS's SEDP subscriptions writer announces sn 1..1 without having
    // sent the record: the reader asks for it.
    SedpStack stack(prefix_hex("010f7f01b859972600000000"), rtps::VENDORID_KALDRIN);
    stack.on_participant_discovered(participant(prefix_hex("010f7f01af59109900000000"), 0x0c3f0c3f, loopback(7412)));
    // The first tick sends the initial acknowledgements of the new match. Flushing them here
    // leaves the tick at 2 ms with only the response to the heartbeat.
    ASSERT_TRUE(stack.tick(ms(0)).has_value());  // the first acknowledgements of a new match
    auto got = stack.handle_datagram(read_rtps_fixture("fastdds/06-heartbeat-builtin.bin"), ms(1));
    ASSERT_TRUE(got.has_value());
    // A heartbeat carries no record, so it reports no events.
    EXPECT_TRUE(got->empty());
    auto out = stack.tick(ms(2));
    ASSERT_TRUE(out.has_value());
    std::vector<rtps::AckNackSubmessage> acks;
    for (const auto& d : *out) {
        auto parsed = rtps::decode_datagram(d.bytes);
        ASSERT_TRUE(parsed.has_value());
        for (const auto& sm : parsed->submessages) {
            if (const auto* a = std::get_if<rtps::AckNackSubmessage>(&sm)) acks.push_back(*a);
        }
        EXPECT_EQ(d.target_locators()[0], loopback(7412));
    }
    // A single ACKNACK, and it must be from our subscriptions reader to their subscriptions
    // writer.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].writer_id, rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER);
    // Base 1 with member {1} requests sequence number 1, the one the heartbeat announced but never
    // sent.
    EXPECT_EQ(acks[0].reader_sn_state.base, 1);
    EXPECT_EQ(acks[0].reader_sn_state.members(), std::vector<rtps::SequenceNumber>{1});

    // Cyclone's pre-emptive ACKNACK (count 0, nothing requested) to our
    // publications writer is taken without effect.
    SedpStack cyc(prefix_hex("010f7f01d359631900000000"), rtps::VENDORID_KALDRIN);
    cyc.on_participant_discovered(participant(prefix_hex("011013390211b07e4c8847b5"), 0xfc3f, loopback(7410)));
    // Announcing a publication gives the publications writer the reader proxy that at(0) reads
    // below. Without it, at(0) would throw.
    ASSERT_TRUE(cyc.announce_publication(publication(writer_guid(cyc.local_prefix(), 1))).has_value());
    ASSERT_TRUE(cyc.handle_datagram(read_rtps_fixture("cyclone/16-acknack-preemptive-count0.bin"), ms(1)));
    const auto& proxy = cyc.publications_writer().writer().reader_proxies().at(0);
    // After the count-0 ACKNACK, nothing is acknowledged and nothing is requested, so the proxy is
    // as it was.
    EXPECT_EQ(proxy.highest_acked, 0);
    EXPECT_TRUE(proxy.requested_changes.empty());
}

}  // namespace
}  // namespace kaldrin::discovery
