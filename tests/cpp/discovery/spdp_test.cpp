// SPDP: the beacon, the reader (announcements, disposals, fragmented
// records) and the participant cache (replacement, leases, bound), with the
// discovery metric set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "discovery/discovered_participants_cache.hpp"
#include "discovery/metrics.hpp"
#include "discovery/spdp_beacon.hpp"
#include "discovery/spdp_reader.hpp"
#include "discovery_test_support.hpp"
#include "monitor/registry.hpp"
#include "rtps/wire/message_builder.hpp"

namespace kaldrin::discovery {
namespace {

using namespace test;

// --- beacon -------------------------------------------------------------------

TEST(SpdpBeacon, AnnouncesTheRecordWithConsecutiveSequenceNumbers) {
    // The beacon turns its participant record into one DATA per call, numbering from 1 and
    // advancing next_sn each time, so two calls give 1 and 2.
    const GuidPrefix me = prefix_of(1);
    SpdpBeacon beacon{.participant_data = participant_record(me, KALDRIN_BUILTIN_ENDPOINTS, meta_locator(1))};
    for (rtps::SequenceNumber expected = 1; expected <= 2; ++expected) {
        auto bytes = beacon.serialize();
        ASSERT_TRUE(bytes.has_value());
        // Header: version 2.5, our vendor id, our prefix.
        ASSERT_GE(bytes->size(), 36u);
        EXPECT_EQ((*bytes)[4], 2);
        EXPECT_EQ((*bytes)[5], 5);
        EXPECT_EQ((*bytes)[6], 0x01);
        EXPECT_EQ((*bytes)[7], 0xF0);
        // One DATA, flags E|D, no extra flags, octetsToInlineQos 16.
        EXPECT_EQ((*bytes)[20], 0x15);
        EXPECT_EQ((*bytes)[21], 0x05);
        EXPECT_EQ((*bytes)[24], 0);
        EXPECT_EQ((*bytes)[25], 0);
        EXPECT_EQ((*bytes)[26], 16);
        EXPECT_EQ((*bytes)[27], 0);

        // Decoding the same bytes checks what the raw bytes cannot show: the entity ids, the
        // sequence number, and a payload that decodes back to an equal record.
        auto parsed = rtps::decode_datagram(*bytes);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->guid_prefix, me);
        ASSERT_EQ(parsed->submessages.size(), 1u);
        const auto& d = std::get<rtps::DataSubmessage>(parsed->submessages[0]);
        EXPECT_EQ(d.reader_id, rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER);
        EXPECT_EQ(d.writer_id, rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER);
        EXPECT_EQ(d.writer_sn, expected);
        auto record = ParticipantBuiltinTopicData::from_pl_cdr_le(rtps::octets_of(d.serialized_payload));
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(*record, beacon.participant_data);
    }
    // Two calls used numbers 1 and 2, so the next call would use 3.
    EXPECT_EQ(beacon.next_sn, 3);
}

TEST(SpdpBeacon, CountsEveryCallAndRefusesToOverflow) {
    // The announcement counter is global and shared with other tests, so it is read first and only
    // its change is compared.
    const auto& sent = *discovery_metrics().spdp_announcements_sent;
    SpdpBeacon beacon{.participant_data = participant_record(prefix_of(2), 0)};
    const std::uint64_t before = sent.get();
    ASSERT_TRUE(beacon.serialize().has_value());
    EXPECT_EQ(sent.get(), before + 1);

    // At the largest sequence number there is none left to advance to, so serialize fails instead
    // of wrapping around.
    beacon.next_sn = std::numeric_limits<rtps::SequenceNumber>::max();
    auto failed = beacon.serialize();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, rtps::WireCodecErrorKind::Invalid);
    EXPECT_EQ(failed.error().message(), "spdp beacon sequence overflow");
    // The failed call leaves next_sn where it was, yet the counter still rose by one: it counts
    // calls, not successful sends.
    EXPECT_EQ(beacon.next_sn, std::numeric_limits<rtps::SequenceNumber>::max());
    EXPECT_EQ(sent.get(), before + 2);
}

// --- reader -------------------------------------------------------------------

const EntityId SPDP_W = rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER;
// Entity ids of the SPDP writer and reader and of the secure participant writer, used as routing
// ids in the DATA samples below.
const EntityId SPDP_R = rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER;
const EntityId SECURE_SPDP_W = rtps::ENTITYID_SPDP_RELIABLE_BUILTIN_PARTICIPANT_SECURE_WRITER;

// A record of participant `p`, told apart from others of the same
// participant by its user data.
Bytes spdp_payload(const GuidPrefix& p, std::uint8_t tag = 0) {
    // Each record gets a one-byte user-data tag, so a test can tell which of several records of
    // the same participant the reader returned.
    auto record = participant_record(p, KALDRIN_BUILTIN_ENDPOINTS);
    record.user_data = {tag};
    return encoded(record);
}

// Within one datagram the reader returns the first sample that decodes as a participant record
// from an SPDP writer.
TEST(SpdpReader, TakesTheFirstDecodableRecordOfAnSpdpWriter) {
    const GuidPrefix sender = prefix_of(10);
    Bytes unsupported = spdp_payload(sender, 1);
    unsupported[1] = 0x07;  // CDR2_LE instead of PL_CDR_LE
    struct Case {
        const char* name;
        std::vector<rtps::DataSubmessage> data;
        std::optional<std::uint8_t> expected;  // the record's tag; nothing: the datagram fails
    };
    // The first of two good records wins, and the secure writer counts as an SPDP writer. An
    // unknown reader id is accepted, but a SEDP writer's sample is ignored. A sample with an
    // unsupported encoding is skipped in favour of a later good one. A payload missing the
    // participant GUID fails the whole datagram, even when a good record follows it.
    const std::vector<Case> cases = {
        {"first of two",
         {data_sm(SPDP_R, SPDP_W, 1, spdp_payload(sender, 12)), data_sm(SPDP_R, SPDP_W, 2, spdp_payload(sender, 13))},
         12},
        {"secure writer", {data_sm(SPDP_R, SECURE_SPDP_W, 1, spdp_payload(sender, 14))}, 14},
        {"any reader id", {data_sm(EntityId{}, SPDP_W, 1, spdp_payload(sender, 15))}, 15},
        {"other writer",
         {data_sm(SPDP_R, rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER, 1, spdp_payload(sender, 16))},
         std::nullopt},
        {"unsupported then good",
         {data_sm(SPDP_R, SPDP_W, 1, unsupported), data_sm(SPDP_R, SPDP_W, 2, spdp_payload(sender, 17))},
         17},
        {"only unsupported", {data_sm(SPDP_R, SPDP_W, 1, unsupported)}, std::nullopt},
        {"missing guid fails the datagram",
         {data_sm(SPDP_R, SPDP_W, 1, Bytes{0, 3, 0, 0, 1, 0, 0, 0}),
          data_sm(SPDP_R, SPDP_W, 2, spdp_payload(sender, 18))},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpdpReader reader;
        // Each case uses a new reader, so no state carries over between cases; the vendor id is
        // expected back unchanged in the result.
        auto got = reader.parse_datagram(datagram(sender, c.data, VENDOR_CYCLONE));
        if (!c.expected) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        ASSERT_TRUE(got.has_value());
        // parse_datagram yields a variant: a record comes back as DiscoveredParticipant and a
        // disposal as ParticipantDisposal.
        const auto* p = std::get_if<DiscoveredParticipant>(&*got);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->prefix(), sender);
        EXPECT_EQ(p->data.user_data, Bytes{*c.expected});
        // prefix() is the participant named by the record, and sender_prefix is the participant
        // that sent the datagram; here both are the sender.
        EXPECT_EQ(p->sender_prefix, sender);
        EXPECT_EQ(p->sender_vendor_id, VENDOR_CYCLONE);
    }
}

// `datagram` with an INFO_SRC (prefix `source`, vendor Fast DDS) between the
// header and the first submessage.
Bytes with_info_src(Bytes message, const GuidPrefix& source) {
    // The fixed part of the INFO_SRC submessage; the source prefix appended on the next line
    // completes it.
    Bytes info = {0x0C, 0x01, 20, 0, 0, 0, 0, 0, 2, 5, VENDOR_FASTDDS.bytes[0], VENDOR_FASTDDS.bytes[1]};
    info.insert(info.end(), source.bytes.begin(), source.bytes.end());
    // Offset 20 is where the header ends, so the block lands before the first submessage and sets
    // the source prefix for every submessage after it.
    message.insert(message.begin() + 20, info.begin(), info.end());
    return message;
}

// A participant speaks only for itself: a record naming another participant
// than its sender (the header's prefix, or INFO_SRC's) is skipped and
// counted, and what the cache holds about that participant stays as it was.
TEST(SpdpReader, DropsARecordOfAnotherParticipantThanItsSender) {
    // `victim` is the participant the records name, and `stranger` is the one that sends them.
    const GuidPrefix victim = prefix_of(30);
    const GuidPrefix stranger = prefix_of(31);
    // The metric is global, so each case checks its change against the reader's own counter.
    const auto& forged_metric = *discovery_metrics().spdp_foreign_records;
    struct Case {
        const char* name;
        Bytes message;
        std::optional<std::uint8_t> expected;  // tag of the record taken; nothing: none
        std::uint64_t foreign;
        std::optional<GuidPrefix> sender;
    };
    // A stranger's only sample being the victim's record leaves nothing to return, with one
    // foreign record counted. A forged record placed before the stranger's own is counted and
    // skipped, and the own one is taken. INFO_SRC naming the victim makes the victim's record its
    // sender's own, so it is taken and nothing is counted. INFO_SRC naming the stranger makes the
    // victim's record foreign, even though the header carries the victim's prefix.
    const std::vector<Case> cases = {
        {"another participant's record", datagram(stranger, {data_sm(SPDP_R, SPDP_W, 1, spdp_payload(victim, 1))}),
         std::nullopt, 1, std::nullopt},
        {"a forged record before the sender's own",
         datagram(stranger, {data_sm(SPDP_R, SPDP_W, 1, spdp_payload(victim, 1)),
                             data_sm(SPDP_R, SPDP_W, 2, spdp_payload(stranger, 2))}),
         2, 1, stranger},
        {"INFO_SRC names the record's participant",
         with_info_src(datagram(stranger, {data_sm(SPDP_R, SPDP_W, 1, spdp_payload(victim, 3))}), victim), 3, 0,
         victim},
        {"INFO_SRC names another participant than the header's own record",
         with_info_src(datagram(victim, {data_sm(SPDP_R, SPDP_W, 1, spdp_payload(victim, 4))}), stranger),
         std::nullopt, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpdpReader reader;
        const auto before = forged_metric.get();
        auto got = reader.parse_datagram(c.message);
        // foreign_records counts this reader's drops, and the global metric must move by the same
        // amount.
        EXPECT_EQ(reader.foreign_records(), c.foreign);
        EXPECT_EQ(forged_metric.get() - before, c.foreign);
        if (!c.expected) {
            ASSERT_FALSE(got.has_value());
            // When no record is left, the reader reports ERR_NO_PARTICIPANT_DATA rather than a
            // foreign-record error.
            EXPECT_EQ(got.error().message(), ERR_NO_PARTICIPANT_DATA);
            continue;
        }
        ASSERT_TRUE(got.has_value());
        const auto* p = std::get_if<DiscoveredParticipant>(&*got);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->data.user_data, Bytes{*c.expected});
        EXPECT_EQ(p->sender_prefix, *c.sender);
        EXPECT_EQ(p->prefix(), *c.sender);
    }

    // The flow of the runtime: what parses is cached. The victim's own
    // record stays in place, lease and locators included.
    SpdpReader reader;
    DiscoveredParticipantsCache cache;
    auto honest_record = participant_record(victim, KALDRIN_BUILTIN_ENDPOINTS, meta_locator(30));
    // The honest lease is 100 s from 0 ms, so its expiry is at 100000 ms.
    honest_record.lease_duration = {100, 0};
    auto honest = reader.parse_datagram(datagram(victim, {data_sm(SPDP_R, SPDP_W, 1, encoded(honest_record))}));
    ASSERT_TRUE(honest.has_value());
    ASSERT_EQ(cache.insert(std::get<DiscoveredParticipant>(*honest), ms(0)).outcome, ParticipantInsert::Added);
    auto forged_record = honest_record;
    // If it were cached, the forgery would shorten the lease to 1 s and point the metatraffic
    // locator elsewhere.
    forged_record.lease_duration = {1, 0};
    forged_record.metatraffic_unicast_locator = Locator::udpv4(127, 0, 0, 1, 9);
    auto forged = reader.parse_datagram(datagram(stranger, {data_sm(SPDP_R, SPDP_W, 1, encoded(forged_record))}));
    EXPECT_FALSE(forged.has_value());
    // Only what parses reaches the cache; the forgery fails to parse, so this insert is skipped.
    if (forged) (void)cache.insert(std::get<DiscoveredParticipant>(*forged), ms(10));
    EXPECT_EQ(reader.foreign_records(), 1u);
    ASSERT_NE(cache.find(victim), nullptr);
    EXPECT_EQ(cache.find(victim)->data, honest_record);
    // The expiry still comes from the honest 100 s lease; the forged 1 s lease inserted at 10 ms
    // would have made it 1010 ms.
    EXPECT_EQ(cache.next_expiry(), ms(100'000));
}

// A payload without a participant GUID surfaces the decoder's own message, while a datagram with
// no submessages reports ERR_NO_PARTICIPANT_DATA.
TEST(SpdpReader, MissingGuidReportsTheDecoderError) {
    SpdpReader reader;
    auto got =
        reader.parse_datagram(datagram(prefix_of(1), {data_sm(SPDP_R, SPDP_W, 1, Bytes{0, 3, 0, 0, 1, 0, 0, 0})}));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "PARTICIPANT_GUID missing or wrong length");
    auto none = reader.parse_datagram(datagram(prefix_of(1), {}));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), ERR_NO_PARTICIPANT_DATA);
}

// A participant may dispose only itself. A disposal is honoured if it carries the sender's own
// GUID as key hash or key payload, or has no key at all. A key naming another participant is
// dropped and counted.
TEST(SpdpReader, HonoursADisposalOnlyFromTheParticipantItNames) {
    const GuidPrefix sender = prefix_of(20);
    const Guid own{sender, rtps::ENTITYID_PARTICIPANT};
    const Guid other{prefix_of(21), rtps::ENTITYID_PARTICIPANT};
    const auto pid = rtps::pid::PID_PARTICIPANT_GUID;
    struct Case {
        const char* name;
        rtps::DataSubmessage data;
        bool honoured;
        rtps::ChangeKind kind;
    };
    rtps::DataSubmessage no_key;  // status info alone, no key at all: the sender itself
    no_key.reader_id = SPDP_R;
    no_key.writer_id = SPDP_W;
    no_key.writer_sn = 3;
    // The status info travels in the inline QoS, which starts empty here.
    no_key.inline_qos = rtps::ParameterList{};
    no_key.inline_qos->push(rtps::pid::PID_STATUS_INFO, Bytes{0, 0, 0, 2});
    // Each honoured case expects the change kind its status info value maps to; the dropped cases
    // leave the kind unset.
    const std::vector<Case> cases = {
        {"key hash, no payload", key_hash_lifecycle_sm(SPDP_R, SPDP_W, 2, own, 3), true,
         rtps::ChangeKind::NotAliveDisposedUnregistered},
        {"key-only payload", key_payload_lifecycle_sm(EntityId{}, SPDP_W, 2, own, pid, 1), true,
         rtps::ChangeKind::NotAliveDisposed},
        {"no key", no_key, true, rtps::ChangeKind::NotAliveUnregistered},
        {"key hash of another participant", key_hash_lifecycle_sm(SPDP_R, SPDP_W, 2, other, 3), false, {}},
        {"payload of another participant", key_payload_lifecycle_sm(SPDP_R, SPDP_W, 2, other, pid, 3), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SpdpReader reader;
        auto got = reader.parse_datagram(datagram(sender, {c.data}, VENDOR_FASTDDS));
        if (!c.honoured) {
            EXPECT_FALSE(got.has_value());
            // Each case has a fresh reader, so one dropped disposal makes the count exactly one.
            EXPECT_EQ(reader.foreign_disposals(), 1u);
            continue;
        }
        ASSERT_TRUE(got.has_value());
        const auto* d = std::get_if<ParticipantDisposal>(&*got);
        ASSERT_NE(d, nullptr);
        // A disposal reports the header's prefix and the vendor id the datagram was sent with.
        EXPECT_EQ(d->prefix, sender);
        EXPECT_EQ(d->sender_vendor_id, VENDOR_FASTDDS);
        EXPECT_EQ(d->kind, c.kind);
    }
}

// The DATA_FRAG datagrams of one record cut into `fragment_size` pieces, one
// fragment per datagram.
std::vector<Bytes> fragmented(const GuidPrefix& source, rtps::SequenceNumber sn, const Bytes& record,
                              std::uint16_t fragment_size, std::uint32_t announced_size = 0) {
    std::vector<Bytes> out;
    // The count rounds up, so a 3100-byte record in 512-byte pieces gives (3100 + 511) / 512 = 7
    // datagrams.
    const std::uint32_t count = static_cast<std::uint32_t>((record.size() + fragment_size - 1) / fragment_size);
    for (std::uint32_t n = 1; n <= count; ++n) {
        rtps::DataFragSubmessage f;
        f.reader_id = SPDP_R;
        f.writer_id = SPDP_W;
        f.writer_sn = sn;
        // Fragment numbers start at 1, and each submessage carries exactly one fragment.
        f.fragment_starting_num = n;
        f.fragments_in_submessage = 1;
        f.fragment_size = fragment_size;
        // A non-zero announced_size lets a test claim a sample size other than the number of bytes
        // actually sent.
        f.sample_size = announced_size != 0 ? announced_size : static_cast<std::uint32_t>(record.size());
        // The offset is computed in size_t. The last piece ends at the record's end and may be
        // shorter than fragment_size.
        const std::size_t start = std::size_t{n - 1} * fragment_size;
        const std::size_t end = std::min(record.size(), start + fragment_size);
        f.serialized_payload = rtps::make_shared_octets(std::span(record).subspan(start, end - start));
        const auto body = f.write_body(true);
        // The 65000-byte limit leaves room for each fragment as the single submessage of its
        // datagram, which the check below asserts.
        rtps::MessageBuilder b(65000, VENDOR_FASTDDS, source, nullptr);
        EXPECT_EQ(b.try_add_submessage(rtps::submessage_id::DATA_FRAG, body.flags, body.body).kind,
                  rtps::TryAddOutcome::Kind::Added);
        out.push_back(b.finish()->bytes);
    }
    return out;
}

// The fragments are fed last one first. The reader keeps a single record in reassembly until the
// final piece fed, fragment 1, completes it.
TEST(SpdpReader, ReassemblesAFragmentedRecordInAnyOrder) {
    const GuidPrefix sender = prefix_of(30);
    auto record = participant_record(sender, KALDRIN_BUILTIN_ENDPOINTS, meta_locator(30));
    record.user_data = Bytes(3000, 0x5A);  // a large record
    auto pieces = fragmented(sender, 1, encoded(record), 512);
    // With 3000 bytes of user data, the encoded record spans seven 512-byte pieces.
    ASSERT_EQ(pieces.size(), 7u);
    std::reverse(pieces.begin(), pieces.end());

    SpdpReader reader;
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        auto partial = reader.parse_datagram(pieces[i]);
        ASSERT_FALSE(partial.has_value());
        // A partial record produces nothing, so each of these calls reports
        // ERR_NO_PARTICIPANT_DATA.
        EXPECT_EQ(partial.error().message(), ERR_NO_PARTICIPANT_DATA);
        EXPECT_EQ(reader.records_in_reassembly(), 1u);
    }
    auto got = reader.parse_datagram(pieces.back());
    ASSERT_TRUE(got.has_value());
    const auto& p = std::get<DiscoveredParticipant>(*got);
    EXPECT_EQ(p.data, record);
    EXPECT_EQ(p.sender_prefix, sender);
    // Completion frees the reassembly slot, and no fragment was lost along the way.
    EXPECT_EQ(reader.records_in_reassembly(), 0u);
    EXPECT_EQ(reader.fragments_dropped(), 0u);
}

TEST(SpdpReader, ReassemblyIsBoundedInSizeAndCount) {
    SpdpReader reader;
    // A record announced beyond 64 KiB is refused outright.
    auto huge = fragmented(prefix_of(40), 1, Bytes(1024, 0), 1024, 64 * 1024 + 1);
    EXPECT_FALSE(reader.parse_datagram(huge.front()).has_value());
    EXPECT_EQ(reader.records_in_reassembly(), 0u);
    // The refused fragment counts as dropped and takes no slot.
    EXPECT_EQ(reader.fragments_dropped(), 1u);

    // Nine writers start a record; the first one fed is pushed out.
    std::vector<std::vector<Bytes>> records;
    // The reader holds at most eight records in reassembly. The ninth first fragment pushes out
    // the oldest, from prefix 50, and its buffered fragment counts as dropped, making two with the
    // huge one.
    for (std::uint32_t i = 0; i < 9; ++i) {
        const GuidPrefix p = prefix_of(50 + i);
        // 64-byte pieces make each record need at least two fragments, so none completes on its
        // first fragment.
        records.push_back(fragmented(p, 1, spdp_payload(p), 64));
        ASSERT_GE(records.back().size(), 2u);
        EXPECT_FALSE(reader.parse_datagram(records.back().front()).has_value());
        EXPECT_LE(reader.records_in_reassembly(), 8u);
    }
    EXPECT_EQ(reader.records_in_reassembly(), 8u);
    EXPECT_EQ(reader.fragments_dropped(), 2u);
    // The others complete; the first writer's record cannot any more.
    std::size_t completed = 0;
    // Writer 0 goes last: its first fragment is gone, so its remaining fragments cannot complete a
    // record, which leaves eight completions.
    for (std::uint32_t i : {1, 2, 3, 4, 5, 6, 7, 8, 0}) {
        for (std::size_t k = 1; k < records[i].size(); ++k) {
            auto got = reader.parse_datagram(records[i][k]);
            if (got) {
                ++completed;
                EXPECT_EQ(std::get<DiscoveredParticipant>(*got).prefix(), prefix_of(50 + i));
            }
        }
    }
    EXPECT_EQ(completed, 8u);
}

// --- participant cache ----------------------------------------------------------

TEST(DiscoveredParticipantsCache, InsertAddsThenReplaces) {
    // Inserting the same prefix again replaces the record and its last-seen time instead of adding
    // an entry, so the known-participants gauge stays at one.
    DiscoveredParticipantsCache cache;
    auto first = participant(prefix_of(60));
    auto second = participant(prefix_of(60));
    second.data.user_data = {1, 2, 3};
    EXPECT_EQ(cache.insert(first, ms(0)).outcome, ParticipantInsert::Added);
    // participants_known is a global gauge that follows the cache's entry count.
    EXPECT_EQ(discovery_metrics().participants_known->get(), 1u);
    EXPECT_EQ(cache.insert(second, ms(5)).outcome, ParticipantInsert::Replaced);
    EXPECT_EQ(discovery_metrics().participants_known->get(), 1u);
    ASSERT_NE(cache.find(prefix_of(60)), nullptr);
    EXPECT_EQ(cache.find(prefix_of(60))->data.user_data, (Bytes{1, 2, 3}));
    EXPECT_EQ(cache.entries().at(prefix_of(60)).last_seen, ms(5));
}

// The cache is keyed by the record's participant prefix, not the sender's, and snapshot lists
// entries in ascending key order whatever the insertion order.
TEST(DiscoveredParticipantsCache, KeysByTheRecordsPrefixInAscendingOrder) {
    DiscoveredParticipantsCache cache;
    auto relayed = participant(prefix_of(72));
    relayed.sender_prefix = prefix_of(99);
    cache.insert(relayed, ms(0));
    cache.insert(participant(prefix_of(71)), ms(0));
    const auto all = cache.snapshot();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].prefix(), prefix_of(71));
    EXPECT_EQ(all[1].prefix(), prefix_of(72));
    EXPECT_TRUE(cache.contains(prefix_of(72)));
    // 99 is only the relaying sender, so no entry exists for it.
    EXPECT_FALSE(cache.contains(prefix_of(99)));
}

// The gauge carries the domain label "0" even when the record's domain is 5. Looking it up by that
// label returns the same handle that discovery_metrics holds.
TEST(DiscoveredParticipantsCache, GaugeCarriesDomainZeroWhateverTheDomain) {
    DiscoveredParticipantsCache cache;
    auto p = participant(prefix_of(80));
    p.data.domain_id = 5;
    cache.insert(p, ms(0));
    auto gauge = monitor::DEFAULT_REGISTRY->gauge(METRIC_PARTICIPANTS_KNOWN, monitor::Labels{}.with("domain_id", "0"));
    EXPECT_EQ(gauge.get(), discovery_metrics().participants_known.get());
    EXPECT_EQ(gauge->get(), 1u);
    EXPECT_EQ(monitor::DEFAULT_REGISTRY->help(METRIC_PARTICIPANTS_KNOWN),
              "Bekannte Participants (kaldrin-monitor-1.1 §2.4)");
}

// A lease runs from the time of the last insert: a expires at 10 s and b at 2.5 s, while the
// infinite and the unreadable lease never expire.
TEST(DiscoveredParticipantsCache, ForgetsAParticipantWhoseLeasePassed) {
    DiscoveredParticipantsCache cache;
    auto a = participant(prefix_of(90));
    a.data.lease_duration = {10, 0};
    auto b = participant(prefix_of(91));
    b.data.lease_duration = {2, 0x80000000u};  // 2.5 s
    auto forever = participant(prefix_of(92));
    forever.data.lease_duration = rtps::records::DURATION_INFINITE;
    auto unreadable = participant(prefix_of(93));
    // A negative seconds field gives no lease span, so this participant has no expiry.
    unreadable.data.lease_duration = {-1, 0};
    cache.insert(a, ms(0));
    cache.insert(b, ms(0));
    cache.insert(forever, ms(0));
    cache.insert(unreadable, ms(0));
    // The earliest expiry is b's: inserted at 0 ms with a 2.5 s lease.
    EXPECT_EQ(cache.next_expiry(), ms(2500));

    // expire removes entries whose expiry is at or before `now`: 2499 ms removes none, and 2500 ms
    // removes b.
    EXPECT_TRUE(cache.expire(ms(2499)).empty());
    auto gone = cache.expire(ms(2500));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].prefix(), prefix_of(91));
    // Four were inserted and one expired, so the gauge reads three.
    EXPECT_EQ(discovery_metrics().participants_known->get(), 3u);

    // A new announcement restarts the lease.
    cache.insert(a, ms(6000));
    // Re-inserted at 6000 ms with 10 s, a now expires at 16000 ms instead of 10000 ms.
    EXPECT_TRUE(cache.expire(ms(15999)).empty());
    gone = cache.expire(ms(16000));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].prefix(), prefix_of(90));

    // Only the infinite and unreadable leases remain. Neither expires even at the largest time,
    // and with no finite lease left there is no next expiry.
    EXPECT_TRUE(cache.expire(Duration::max()).empty());
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(cache.next_expiry().has_value());
}

TEST(DiscoveredParticipantsCache, LeaseSpanConvertsWireDurations) {
    // A wire duration is seconds plus a fraction in units of 1/2^32 s, so {0, 0x40000000} is a
    // quarter second, 250 ms. Infinite, zero and negative durations give no span.
    EXPECT_EQ(lease_span({10, 0}), Duration::from_millis(10000));
    EXPECT_EQ(lease_span({0, 0x40000000u}), Duration::from_millis(250));
    EXPECT_FALSE(lease_span(rtps::records::DURATION_INFINITE).has_value());
    EXPECT_FALSE(lease_span({0, 0}).has_value());
    EXPECT_FALSE(lease_span({-5, 0}).has_value());
}

// A flood of one-shot announcements with infinite leases fills the cache;
// each newcomer beyond the bound pushes out the participant heard from least
// recently, so a participant that keeps announcing stays and a legitimate
// newcomer always gets in.
TEST(DiscoveredParticipantsCache, AFullCachePushesOutTheLeastRecentlyHeard) {
    DiscoveredParticipantsCache cache;
    // The eviction metric is global, so only its change during this test is compared.
    const auto& evicted_total = *discovery_metrics().participants_evicted;
    const auto evicted_before = evicted_total.get();
    // Each forged participant gets its own prefix from 1000 upward and an infinite lease, so none
    // of them leaves by expiry.
    auto forged = [](std::uint32_t n) {
        auto p = participant(prefix_of(1000 + n));
        p.data.lease_duration = rtps::records::DURATION_INFINITE;
        return p;
    };
    const GuidPrefix honest = prefix_of(500);
    // The honest participant is inserted first, at 0 ms, and takes one of the places.
    ASSERT_EQ(cache.insert(participant(honest), ms(0)).outcome, ParticipantInsert::Added);
    for (std::uint32_t i = 0; i < 1100; ++i) {
        const Duration now = ms(1 + i);
        // The honest participant announces every 100 ms of the flood.
        if (i % 100 == 0) {
            ASSERT_EQ(cache.insert(participant(honest), now).outcome, ParticipantInsert::Replaced);
        }
        auto r = cache.insert(forged(i), now);
        EXPECT_EQ(r.outcome, ParticipantInsert::Added);
        // The honest entry plus forgeries 0 to MAX-2 fill the cache, so from forgery MAX-1 onward
        // each insert pushes one entry out.
        EXPECT_EQ(r.evicted.has_value(), i >= MAX_DISCOVERED_PARTICIPANTS - 1) << i;
        // The oldest forgery goes, never the honest participant.
        if (r.evicted) {
            // The honest participant is refreshed every 100 inserts, so the test expects the least
            // recently heard entry to be the oldest forgery held: forgery i evicts forgery i -
            // (MAX - 1).
            EXPECT_EQ(r.evicted->prefix(), prefix_of(1000 + i - (MAX_DISCOVERED_PARTICIPANTS - 1))) << i;
        }
    }
    EXPECT_EQ(cache.size(), MAX_DISCOVERED_PARTICIPANTS);
    EXPECT_TRUE(cache.contains(honest));
    // Each forgery from index MAX-1 through 1099 pushed one out, which gives 1100 - (MAX - 1)
    // evictions.
    const std::uint64_t pushed_out = 1100 - (MAX_DISCOVERED_PARTICIPANTS - 1);
    EXPECT_EQ(cache.evicted(), pushed_out);
    EXPECT_EQ(evicted_total.get() - evicted_before, pushed_out);
    EXPECT_EQ(discovery_metrics().participants_known->get(), MAX_DISCOVERED_PARTICIPANTS);

    // A newcomer after the flood gets in; the stalest forgery makes room.
    auto newcomer = cache.insert(participant(prefix_of(9999)), ms(5000));
    EXPECT_EQ(newcomer.outcome, ParticipantInsert::Added);
    ASSERT_TRUE(newcomer.evicted.has_value());
    // The forgeries still held run from index pushed_out to 1099, so the oldest of them, 1000 +
    // pushed_out, goes.
    EXPECT_EQ(newcomer.evicted->prefix(), prefix_of(1000 + pushed_out));
    EXPECT_TRUE(cache.contains(prefix_of(9999)));
    // A removed participant frees its place: nothing is pushed out for the next one.
    ASSERT_TRUE(cache.remove(prefix_of(1099)).has_value());
    EXPECT_FALSE(cache.remove(prefix_of(1099)).has_value());
    auto after_removal = cache.insert(participant(prefix_of(9998)), ms(5001));
    EXPECT_EQ(after_removal.outcome, ParticipantInsert::Added);
    EXPECT_FALSE(after_removal.evicted.has_value());
    // The removal is not counted as an eviction, so the count grows only by the newcomer's one.
    EXPECT_EQ(cache.evicted(), pushed_out + 1);
}

// Leases and recency are kept apart: a participant pushed out leaves the
// lease bookkeeping too, and one that was refreshed is not the stalest.
TEST(DiscoveredParticipantsCache, PushedOutParticipantsLeaveNoLeaseBehind) {
    // A cache bounded at three entries, small enough to follow each step by hand.
    DiscoveredParticipantsCache cache(3);
    auto leased = [](std::uint32_t n, std::int32_t seconds) {
        auto p = participant(prefix_of(n));
        p.data.lease_duration = {seconds, 0};
        return p;
    };
    // Expiries are 10000 ms for 1, 1010 ms for 2 and 5020 ms for 3; 1's announcement at 30 ms
    // moves its expiry to 10030 ms.
    cache.insert(leased(1, 10), ms(0));
    cache.insert(leased(2, 1), ms(10));
    cache.insert(leased(3, 5), ms(20));
    cache.insert(leased(1, 10), ms(30));  // 1 announces again: 2 is now the stalest
    auto r = cache.insert(leased(4, 100), ms(40));
    ASSERT_TRUE(r.evicted.has_value());
    // 2, last heard at 10 ms, is the stalest entry even though 1 was inserted first.
    EXPECT_EQ(r.evicted->prefix(), prefix_of(2));
    // 2's lease (ending at 1.01 s) no longer counts.
    EXPECT_EQ(cache.next_expiry(), ms(5020));
    // 3's lease ends at 20 + 5000 = 5020 ms.
    EXPECT_TRUE(cache.expire(ms(5019)).empty());
    const auto gone = cache.expire(ms(5020));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].prefix(), prefix_of(3));
    // Now 1 (heard at 30 ms) is the stalest of the two left, once full again.
    cache.insert(leased(5, 100), ms(6000));
    // With 1 heard at 30 ms, 4 at 40 ms and 5 at 6000 ms, this insert pushes out 1.
    r = cache.insert(leased(6, 100), ms(6001));
    ASSERT_TRUE(r.evicted.has_value());
    EXPECT_EQ(r.evicted->prefix(), prefix_of(1));
    EXPECT_EQ(cache.size(), 3u);
}

// --- metric set -----------------------------------------------------------------

TEST(DiscoveryMetrics, RegistersSevenMetricsWithTheirHelpTexts) {
    // A registry lookup with the same name and labels returns the handle that discovery_metrics
    // holds, which is what each equality below compares.
    const auto& m = discovery_metrics();
    auto& reg = *monitor::DEFAULT_REGISTRY;
    const auto domain = monitor::Labels{}.with("domain_id", "0");
    // The endpoints gauge and the SEDP updates counter are each registered twice, told apart by a
    // kind label.
    EXPECT_EQ(reg.gauge("dds_discovery_endpoints_known", domain.with("kind", "writer")), m.endpoints_known_writers);
    EXPECT_EQ(reg.gauge("dds_discovery_endpoints_known", domain.with("kind", "reader")), m.endpoints_known_readers);
    EXPECT_EQ(reg.counter("dds_discovery_spdp_announcements_sent_total", domain), m.spdp_announcements_sent);
    EXPECT_EQ(reg.counter("dds_discovery_sedp_updates_total", domain.with("kind", "publication")),
              m.sedp_updates_publications);
    EXPECT_EQ(reg.counter("dds_discovery_sedp_updates_total", domain.with("kind", "subscription")),
              m.sedp_updates_subscriptions);
    EXPECT_EQ(reg.counter("dds_discovery_type_lookups_total", domain), m.type_lookups);
    // Help text is kept per metric name and shared by all of that name's label sets.
    EXPECT_EQ(reg.help("dds_discovery_endpoints_known"), "Bekannte Endpoints (kaldrin-monitor-1.1 §2.4)");
    EXPECT_EQ(reg.help("dds_discovery_spdp_announcements_sent_total"), "SPDP-Announcements (kaldrin-monitor-1.1 §2.4)");
    EXPECT_EQ(reg.help("dds_discovery_sedp_updates_total"), "SEDP-Updates (kaldrin-monitor-1.1 §2.4)");
    EXPECT_EQ(reg.help("dds_discovery_type_lookups_total"), "TypeLookup-Requests (kaldrin-monitor-1.1 §2.4)");
}

// The counters for dropped foreign SPDP records and disposals share one name, split by kind,
// alongside the eviction counter.
TEST(DiscoveryMetrics, RegistersTheCountersOfWhatDiscoveryRefuses) {
    const auto& m = discovery_metrics();
    auto& reg = *monitor::DEFAULT_REGISTRY;
    const auto domain = monitor::Labels{}.with("domain_id", "0");
    EXPECT_EQ(reg.counter("dds_discovery_spdp_foreign_dropped_total", domain.with("kind", "record")),
              m.spdp_foreign_records);
    EXPECT_EQ(reg.counter("dds_discovery_spdp_foreign_dropped_total", domain.with("kind", "disposal")),
              m.spdp_foreign_disposals);
    EXPECT_EQ(reg.counter("dds_discovery_participants_evicted_total", domain), m.participants_evicted);
    EXPECT_EQ(reg.help("dds_discovery_spdp_foreign_dropped_total"),
              "Verworfene SPDP-Daten über fremde Participants");
    EXPECT_EQ(reg.help("dds_discovery_participants_evicted_total"), "Verdrängte Participants");
}

}  // namespace
}  // namespace kaldrin::discovery
