// The SEDP stack on its own: matching a discovered participant's built-in
// endpoints, announcements, and the handling of received datagrams (routing,
// records, disposals, undecodable and foreign samples).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "discovery/sedp_stack.hpp"
#include "discovery_test_support.hpp"
#include "rtps/records/record_codecs.hpp"

namespace kaldrin::discovery {
namespace {

using namespace test;

// Entity ids of the eight built-in SEDP endpoints, plain and secure; a local writer is expected to
// match the peer's reader of the same kind, and a local reader the peer's writer.
const EntityId PUB_W = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER;
const EntityId PUB_R = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER;
const EntityId SUB_W = rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER;
const EntityId SUB_R = rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_READER;
const EntityId SPUB_W = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_SECURE_WRITER;
const EntityId SPUB_R = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_SECURE_READER;
const EntityId SSUB_W = rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_SECURE_WRITER;
const EntityId SSUB_R = rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_SECURE_READER;

// LOCAL is the stack under test and PEER the remote participant the tests discover; the two
// numbers only need to differ.
const GuidPrefix LOCAL = prefix_of(100);
const GuidPrefix PEER = prefix_of(200);

// Collects the remote reader GUIDs a reliable writer currently matches, in the order the writer
// lists its proxies, so a test can compare the whole list with one EXPECT_EQ.
std::vector<Guid> reader_proxies(const rtps::ReliableWriter& w) {
    std::vector<Guid> out;
    for (const auto& p : w.reader_proxies()) out.push_back(p.remote_reader_guid);
    return out;
}
// The same for a reliable reader: each tracked remote writer contributes the GUID of its proxy.
std::vector<Guid> writer_proxies(const rtps::ReliableReader& r) {
    std::vector<Guid> out;
    for (const auto& s : r.writers()) out.push_back(s.proxy.remote_writer_guid);
    return out;
}

// One snapshot of all eight matchings: the writers' reader proxies in the first row, the readers'
// writer proxies in the second, filled by matched() below.
struct Matched {
    std::vector<Guid> pub_writer, sub_writer, spub_writer, ssub_writer;
    std::vector<Guid> pub_reader, sub_reader, spub_reader, ssub_reader;
};
// The publications writers and all four readers are wrappers, so their reliable endpoints are
// reached through writer() or reliable_reader(); the two subscriptions writers are passed to
// reader_proxies as they are.
Matched matched(SedpStack& s) {
    return {reader_proxies(s.publications_writer().writer()),
            reader_proxies(s.subscriptions_writer()),
            reader_proxies(s.secure_publications_writer().writer()),
            reader_proxies(s.secure_subscriptions_writer()),
            writer_proxies(s.publications_reader().reliable_reader()),
            writer_proxies(s.subscriptions_reader().reliable_reader()),
            writer_proxies(s.secure_publications_reader().reliable_reader()),
            writer_proxies(s.secure_subscriptions_reader().reliable_reader())};
}

using Guids = std::vector<Guid>;

// A fresh stack has no proxies, sends nothing on its first tick and names its endpoints with its
// own prefix.
TEST(SedpStack, StartsUnmatchedAndQuiet) {
    SedpStack s(LOCAL, rtps::VENDORID_KALDRIN);
    const Matched m = matched(s);
    for (const auto* list : {&m.pub_writer, &m.sub_writer, &m.spub_writer, &m.ssub_writer, &m.pub_reader, &m.sub_reader,
                             &m.spub_reader, &m.ssub_reader}) {
        EXPECT_TRUE(list->empty());
    }
    // tick returns an expected value: has_value means no error, and an empty vector means no
    // datagram was due.
    auto out = s.tick(ms(0));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(s.publications_writer().writer().writer_guid(), (Guid{LOCAL, PUB_W}));
    EXPECT_EQ(s.subscriptions_reader().reliable_reader().guid(), (Guid{LOCAL, SUB_R}));
    // 256 is the per-participant publication bound the cache starts with.
    EXPECT_EQ(s.cache().max_publications_per_participant(), 256u);
}

// Which SEDP endpoints match depends on the built-in endpoint mask in the participant record. With
// the first mask only the four plain ones match. With the second mask the four secure ones match,
// and four plain ones match as well.
TEST(SedpStack, MatchesTheEndpointsAParticipantAnnounces) {
    {
        SedpStack s(LOCAL, rtps::VENDORID_KALDRIN);
        s.on_participant_discovered(participant(PEER, 0x3c3f, meta_locator(2)));
        const Matched m = matched(s);
        EXPECT_EQ(m.pub_writer, (Guids{{PEER, PUB_R}}));
        EXPECT_EQ(m.sub_writer, (Guids{{PEER, SUB_R}}));
        EXPECT_EQ(m.pub_reader, (Guids{{PEER, PUB_W}}));
        EXPECT_EQ(m.sub_reader, (Guids{{PEER, SUB_W}}));
        EXPECT_TRUE(m.spub_writer.empty() && m.ssub_writer.empty() && m.spub_reader.empty() && m.ssub_reader.empty());
        // Only one participant was discovered, so the publications writer holds exactly one proxy
        // here.
        const auto& proxy = s.publications_writer().writer().reader_proxies()[0];
        EXPECT_EQ(proxy.unicast_locators, std::vector<Locator>{meta_locator(2)});
        EXPECT_TRUE(proxy.multicast_locators.empty());
        // The metatraffic locator from the record becomes the proxy's only unicast locator, and no
        // multicast locator is set.
        EXPECT_EQ(proxy.data_representation, 2);
        EXPECT_TRUE(proxy.reliable);
    }
    {
        SedpStack s(LOCAL, rtps::VENDORID_KALDRIN);
        s.on_participant_discovered(participant(PEER, 0xF003C, meta_locator(2)));
        const Matched m = matched(s);
        EXPECT_EQ(m.spub_writer, (Guids{{PEER, SPUB_R}}));
        EXPECT_EQ(m.ssub_writer, (Guids{{PEER, SSUB_R}}));
        EXPECT_EQ(m.spub_reader, (Guids{{PEER, SPUB_W}}));
        EXPECT_EQ(m.ssub_reader, (Guids{{PEER, SSUB_W}}));
        // Summing the plain list sizes only checks that four plain proxies exist in all, not which
        // ones.
        EXPECT_EQ(m.pub_writer.size() + m.sub_writer.size() + m.pub_reader.size() + m.sub_reader.size(), 4u);
    }
}

// The peer at prefix 200 has no metatraffic locator, so its default unicast locator is used
// instead. The peer at 201 has neither and gets a proxy with no locators at all.
TEST(SedpStack, ProxiesUseMetatrafficElseDefaultLocatorAndTheHeaderPrefix) {
    SedpStack s(LOCAL, rtps::VENDORID_KALDRIN);
    auto only_default = participant(PEER, 0x3c3f);
    only_default.data.default_unicast_locator = Locator::udpv4(10, 0, 0, 2, 7411);
    s.on_participant_discovered(only_default);
    auto none = participant(prefix_of(201), 0x3c3f);
    // The record names another participant: the header prefix counts.
    none.data.participant_guid.prefix = prefix_of(999);
    s.on_participant_discovered(none);

    // Proxies come in discovery order. Index 0 is PEER and index 1 is the participant at 201,
    // keyed by its header prefix and not by the 999 in its record.
    const auto& proxies = s.publications_writer().writer().reader_proxies();
    ASSERT_EQ(proxies.size(), 2u);
    EXPECT_EQ(proxies[0].unicast_locators, std::vector<Locator>{Locator::udpv4(10, 0, 0, 2, 7411)});
    EXPECT_EQ(proxies[1].remote_reader_guid, (Guid{prefix_of(201), PUB_R}));
    EXPECT_TRUE(proxies[1].unicast_locators.empty());

    // Our own announcements change nothing, whatever their record says.
    auto own = participant(prefix_of(300), 0x3c3f, meta_locator(3));
    // A record whose sender prefix is the stack's own is dropped before matching, so the proxy
    // count stays at two.
    own.sender_prefix = LOCAL;
    s.on_participant_discovered(own);
    EXPECT_EQ(s.publications_writer().writer().reader_proxies().size(), 2u);
}

// Sequence numbers of the DATA submessages in `out` addressed to `reader`.
std::vector<rtps::SequenceNumber> data_sns(const std::vector<rtps::OutboundDatagram>& out, EntityId reader) {
    // Every outbound datagram must decode; one that does not fails the test and is skipped, so the
    // others are still counted.
    std::vector<rtps::SequenceNumber> sns;
    for (const auto& d : out) {
        auto parsed = rtps::decode_datagram(d.bytes);
        EXPECT_TRUE(parsed.has_value());
        if (!parsed) continue;
        for (const auto& sm : parsed->submessages) {
            // Only DATA submessages addressed to `reader` count; every other submessage kind in
            // the datagram is passed over.
            if (const auto* data = std::get_if<rtps::DataSubmessage>(&sm); data && data->reader_id == reader) {
                sns.push_back(data->writer_sn);
            }
        }
    }
    return sns;
}

// Announcing before any participant is discovered still succeeds, but it yields no datagram
// because there is no reader proxy to send to.
TEST(SedpStack, AnnouncementsReachMatchedReaders) {
    SedpStack s(LOCAL, rtps::VENDORID_KALDRIN);
    auto before = s.announce_publication(publication(writer_guid(LOCAL, 1)));
    ASSERT_TRUE(before.has_value());
    EXPECT_TRUE(before->empty());

    s.on_participant_discovered(participant(PEER, 0x3c3f, meta_locator(2)));
    // The second publication gets sequence number 2, while the newly matched peer reader has not
    // yet received number 1.
    auto pub = s.announce_publication(publication(writer_guid(LOCAL, 2)));
    ASSERT_TRUE(pub.has_value());
    // The first record lags behind for the new reader (it comes as a repair);
    // the second record is pushed only once the reader is in step.
    auto tick = s.tick(ms(1));
    ASSERT_TRUE(tick.has_value());
    ASSERT_FALSE(tick->empty());
    EXPECT_EQ(tick->front().target_locators()[0], meta_locator(2));

    // The subscriptions writer had no earlier record, so this one is number 1 and the reader is
    // already in step. The DATA therefore leaves with the announcement itself, not on a later
    // tick.
    auto sub = s.announce_subscription(subscription(reader_guid(LOCAL, 3)));
    ASSERT_TRUE(sub.has_value());
    ASSERT_EQ(data_sns(*sub, SUB_R), std::vector<rtps::SequenceNumber>{1});
    auto parsed = rtps::decode_datagram(sub->front().bytes);
    ASSERT_TRUE(parsed.has_value());
    // The DATA is the datagram's last submessage. The record inside it is decoded back to check
    // that it names the local reader's GUID.
    const auto& d = std::get<rtps::DataSubmessage>(parsed->submessages.back());
    EXPECT_EQ(d.writer_id, SUB_W);
    auto record = SubscriptionBuiltinTopicData::from_pl_cdr_le(rtps::octets_of(d.serialized_payload));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->endpoint_guid, reader_guid(LOCAL, 3));
}

// announce_with_shm_locator adds a vendor parameter carrying the given bytes to the announced
// publication record.
TEST(SedpStack, AnnouncesWithASharedMemoryLocator) {
    SedpStack s(LOCAL, rtps::VENDORID_KALDRIN);
    s.on_participant_discovered(participant(PEER, 0x3c3f, meta_locator(2)));
    auto pushed =
        s.publications_writer().announce_with_shm_locator(publication(writer_guid(LOCAL, 1)), Bytes{1, 2, 3, 4, 5});
    ASSERT_TRUE(pushed.has_value());
    ASSERT_EQ(data_sns(*pushed, PUB_R), std::vector<rtps::SequenceNumber>{1});
    auto parsed = rtps::decode_datagram(pushed->front().bytes);
    ASSERT_TRUE(parsed.has_value());
    const auto& d = std::get<rtps::DataSubmessage>(parsed->submessages.back());
    auto list = rtps::records::decode_pl_cdr_record(rtps::octets_of(d.serialized_payload));
    ASSERT_TRUE(list.has_value());
    const rtps::Parameter* shm = list->parameters.find(rtps::pid::PID_VENDOR_SHM_LOCATOR);
    ASSERT_NE(shm, nullptr);
    // Parameter values are padded to a multiple of four, so the five given bytes come back as
    // eight, with the last three zero.
    EXPECT_EQ(shm->value, (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
}

// A stack that has discovered PEER (all plain SEDP endpoints).
struct Receiving : ::testing::Test {
    SedpStack stack{LOCAL, rtps::VENDORID_KALDRIN};
    Receiving() { stack.on_participant_discovered(participant(PEER, 0x3c3f, meta_locator(2))); }

    // Feeds one datagram as if it arrived at `now`. A decode error fails the test but still
    // returns empty events, so the later assertions fail cleanly instead of dereferencing an
    // error.
    SedpEvents feed(const Bytes& bytes, Duration now = ms(1)) {
        auto events = stack.handle_datagram(bytes, now);
        EXPECT_TRUE(events.has_value());
        return events ? std::move(*events) : SedpEvents{};
    }
};

// Maps any list of records that have an endpoint_guid to their GUIDs, keeping the order of the
// list.
std::vector<Guid> guids_of(const auto& records) {
    std::vector<Guid> out;
    for (const auto& r : records) out.push_back(r.endpoint_guid);
    return out;
}

// The first DATA leaves its reader id unknown, so it is routed by its writer id SUB_W to the
// subscriptions reader; the second DATA names PUB_R directly. Each one yields an event and a cache
// entry stamped with the receive time.
TEST_F(Receiving, RoutesByReaderIdOrByWriterIdForTheUnknownReader) {
    const auto e = feed(datagram(PEER, {data_sm(EntityId{}, SUB_W, 1, encoded(subscription(reader_guid(PEER, 1)))),
                                        data_sm(PUB_R, PUB_W, 1, encoded(publication(writer_guid(PEER, 1))))}));
    EXPECT_EQ(guids_of(e.subscriptions), Guids{reader_guid(PEER, 1)});
    EXPECT_EQ(guids_of(e.publications), Guids{writer_guid(PEER, 1)});
    EXPECT_TRUE(stack.cache().subscriptions().contains(reader_guid(PEER, 1)));
    EXPECT_EQ(stack.cache().publications().at(writer_guid(PEER, 1)).received_at, ms(1));
}

// A sender that was never discovered has no proxy, so its DATA is dropped with no error and no
// events.
TEST_F(Receiving, IgnoresParticipantsWithoutProxyAndForeignTargets) {
    const GuidPrefix stranger = prefix_of(777);
    auto e = feed(datagram(stranger, {data_sm(PUB_R, PUB_W, 1, encoded(publication(writer_guid(stranger, 1))))}));
    EXPECT_TRUE(e.empty());
    // A user writer's DATA to any reader is not SEDP traffic.
    e = feed(datagram(
        PEER, {data_sm(EntityId{}, EntityId::from_u32(0x00000202), 1, encoded(publication(writer_guid(PEER, 1))))}));
    EXPECT_TRUE(e.empty());
    EXPECT_TRUE(stack.cache().publications().empty());
    // Bytes that do not begin with a valid message header make handle_datagram fail, unlike the
    // ignored traffic above, which succeeds with no events.
    EXPECT_FALSE(stack.handle_datagram(Bytes{'R', 'T', 'P', 'X'}, ms(1)).has_value());
}

// Both samples yield an event, but the cache is keyed by endpoint GUID. The later record therefore
// replaces the earlier one, and its topic name is what remains.
TEST_F(Receiving, TwoRecordsOfOneEndpointGiveTwoEventsAndOneEntry) {
    auto second = publication(writer_guid(PEER, 1));
    second.topic_name = "Circle";
    const auto e = feed(datagram(PEER, {data_sm(PUB_R, PUB_W, 1, encoded(publication(writer_guid(PEER, 1)))),
                                        data_sm(PUB_R, PUB_W, 2, encoded(second))}));
    ASSERT_EQ(e.publications.size(), 2u);
    ASSERT_EQ(stack.cache().publications().size(), 1u);
    EXPECT_EQ(stack.cache().publications().begin()->second.data.topic_name, "Circle");
}

TEST_F(Receiving, AcknackRequestsTheNumbersOfItsBitmap) {
    // The eight local publications take sequence numbers 1 to 8; the tick sends whatever is due,
    // so that the acknack below only asks for repairs.
    for (std::uint32_t i = 1; i <= 8; ++i) {
        ASSERT_TRUE(stack.announce_publication(publication(writer_guid(LOCAL, i))).has_value());
    }
    ASSERT_TRUE(stack.tick(ms(1)).has_value());
    rtps::AckNackSubmessage ack;
    ack.reader_id = PUB_R;
    ack.writer_id = PUB_W;
    // A bit n in the set stands for 5 + n, so bit 0 asks for 5 and bit 2 asks for 7, while 6 is
    // not requested.
    ack.reader_sn_state = rtps::SequenceNumberSet{5, 3, {0xA0000000u}};  // bits 0 and 2
    ack.count = 1;
    const auto body = ack.write_body(true);
    // 1472 is the datagram size limit given to the builder, and the ACKNACK carries PEER's prefix
    // as if PEER had sent it.
    rtps::MessageBuilder b(1472, rtps::VENDORID_KALDRIN, PEER, nullptr);
    b.try_add_submessage(rtps::submessage_id::ACKNACK, body.flags, body.body);
    // An acknack yields no discovery events; the repair it requests only leaves on the next tick.
    EXPECT_TRUE(feed(b.finish()->bytes).empty());
    auto out = stack.tick(ms(2));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(data_sns(*out, PUB_R), (std::vector<rtps::SequenceNumber>{5, 7}));
}

TEST_F(Receiving, HeartbeatReleasesWhatFollowsAGivenUpNumber) {
    // Number 2 arrives while number 1 is still missing, so the reliable reader holds it back and
    // no event comes.
    EXPECT_TRUE(feed(datagram(PEER, {data_sm(PUB_R, PUB_W, 2, encoded(publication(writer_guid(PEER, 2))))})).empty());
    rtps::HeartbeatSubmessage hb;
    hb.reader_id = PUB_R;
    hb.writer_id = PUB_W;
    // A heartbeat whose first available number is 2 tells the reader that number 1 will never
    // come, so the held record 2 is delivered.
    hb.first_sn = 2;
    hb.last_sn = 2;
    hb.count = 1;
    const auto body = hb.write_body(true);
    rtps::MessageBuilder b(1472, rtps::VENDORID_KALDRIN, PEER, nullptr);
    b.try_add_submessage(rtps::submessage_id::HEARTBEAT, body.flags, body.body);
    const auto e = feed(b.finish()->bytes);
    EXPECT_EQ(guids_of(e.publications), Guids{writer_guid(PEER, 2)});
    EXPECT_TRUE(stack.cache().publications().contains(writer_guid(PEER, 2)));
}

TEST_F(Receiving, AReassembledRecordArrivesWithTheDatagramThatCompletesIt) {
    // A peer stack fragments a record larger than 1344 bytes.
    SedpStack peer(PEER, rtps::VENDORID_KALDRIN);
    peer.on_participant_discovered(participant(LOCAL, 0x3c3f, meta_locator(1)));
    auto big = publication(writer_guid(PEER, 1));
    big.user_data = Bytes(4000, 0x42);
    // The new reader is in step, so the record is pushed at once, one
    // DATA_FRAG per datagram.
    auto out = peer.announce_publication(big);
    ASSERT_TRUE(out.has_value());
    std::vector<Bytes> frags;
    for (auto& d : *out) {
        auto parsed = rtps::decode_datagram(d.bytes);
        ASSERT_TRUE(parsed.has_value());
        if (std::any_of(parsed->submessages.begin(), parsed->submessages.end(),
                        [](const auto& sm) { return std::holds_alternative<rtps::DataFragSubmessage>(sm); })) {
            frags.push_back(d.bytes);
        }
    }
    // With pieces of at most 1344 bytes, the record with 4000 bytes of user data is expected to
    // span exactly four fragments.
    ASSERT_EQ(frags.size(), 4u);
    // No record is complete until its last fragment arrives, so the first three datagrams give no
    // events.
    for (std::size_t i = 0; i + 1 < frags.size(); ++i) EXPECT_TRUE(feed(frags[i]).empty());
    const auto e = feed(frags.back());
    ASSERT_EQ(e.publications.size(), 1u);
    // The reassembled record compares equal to the announced one, user data included.
    EXPECT_EQ(e.publications[0], big);
}

// --- mends: undecodable samples, foreign records, disposals --------------------

TEST_F(Receiving, AnUndecodableSampleIsSkippedAndTheRecordsBesideItKept) {
    // A parameter list that holds only an endpoint GUID and no topic, written behind a four-byte
    // encapsulation header. It is used below both as a full sample and as a key-only sample.
    Bytes no_topic{0x00, 0x03, 0x00, 0x00};
    rtps::ParameterList list;
    const auto g = writer_guid(PEER, 2).to_bytes();
    list.push(rtps::pid::PID_ENDPOINT_GUID, Bytes(g.begin(), g.end()));
    list.write_to(no_topic, true);
    auto key_only = data_sm(PUB_R, PUB_W, 4, no_topic);  // K flag, no status info: no disposal
    key_only.key_flag = true;
    // Samples 2, 3 and 4 cannot be decoded: one lacks a topic, one is two bytes of garbage, and
    // one is a key-only sample with no status info. Each is counted and skipped, while records 1
    // and 5 in the same datagram are kept.
    const auto e =
        feed(datagram(PEER, {data_sm(PUB_R, PUB_W, 1, encoded(publication(writer_guid(PEER, 1)))),
                             data_sm(PUB_R, PUB_W, 2, no_topic), data_sm(PUB_R, PUB_W, 3, Bytes{0xDE, 0xAD}), key_only,
                             data_sm(PUB_R, PUB_W, 5, encoded(publication(writer_guid(PEER, 5))))}));
    EXPECT_EQ(guids_of(e.publications), (Guids{writer_guid(PEER, 1), writer_guid(PEER, 5)}));
    EXPECT_EQ(stack.counters().undecodable_samples, 3u);
    EXPECT_EQ(stack.cache().publications().size(), 2u);
    // Those samples are consumed: the next number is delivered in order.
    const auto next = feed(datagram(PEER, {data_sm(PUB_R, PUB_W, 6, encoded(publication(writer_guid(PEER, 6))))}));
    EXPECT_EQ(guids_of(next.publications), Guids{writer_guid(PEER, 6)});
}

// A participant may only announce or dispose its own endpoints. PEER sends one record and two
// disposals that all name the victim's endpoints. All three are dropped and counted, and PEER's
// own record at number 3 is still taken.
TEST_F(Receiving, ARecordOrDisposalForAnotherParticipantIsDroppedAndCounted) {
    const GuidPrefix victim = prefix_of(300);
    // The victim is discovered and announces its writer itself, so the cache holds an entry that
    // the spoofed samples would otherwise change.
    stack.on_participant_discovered(participant(victim, 0x3c3f, meta_locator(3)));
    ASSERT_EQ(feed(datagram(victim, {data_sm(PUB_R, PUB_W, 1, encoded(publication(writer_guid(victim, 1))))}))
                  .publications.size(),
              1u);

    auto spoofed = publication(writer_guid(victim, 1));
    spoofed.topic_name = "Hijacked";
    const auto e = feed(datagram(
        PEER,
        {data_sm(PUB_R, PUB_W, 1, encoded(spoofed)), key_hash_lifecycle_sm(PUB_R, PUB_W, 2, writer_guid(victim, 1), 3),
         key_payload_lifecycle_sm(SUB_R, SUB_W, 1, reader_guid(victim, 1), rtps::pid::PID_ENDPOINT_GUID, 3),
         data_sm(PUB_R, PUB_W, 3, encoded(publication(writer_guid(PEER, 1))))}));
    EXPECT_EQ(guids_of(e.publications), Guids{writer_guid(PEER, 1)});
    EXPECT_FALSE(e.has_removals());
    // foreign_records counts records and disposals alike: one record plus two disposals make
    // three.
    EXPECT_EQ(stack.counters().foreign_records, 3u);
    // The victim's entry keeps the topic from its own announcement, "Square" as publication()
    // builds it, rather than "Hijacked".
    EXPECT_EQ(stack.cache().publications().at(writer_guid(victim, 1)).data.topic_name, "Square");
}

TEST_F(Receiving, DisposalsInEitherFormRemoveTheEndpoint) {
    // Three records land in the cache: two publications and one subscription, all from PEER.
    feed(datagram(PEER, {data_sm(PUB_R, PUB_W, 1, encoded(publication(writer_guid(PEER, 1)))),
                         data_sm(PUB_R, PUB_W, 2, encoded(publication(writer_guid(PEER, 2)))),
                         data_sm(SUB_R, SUB_W, 1, encoded(subscription(reader_guid(PEER, 1))))}));
    ASSERT_EQ(stack.cache().publications().size(), 2u);

    // Fast DDS form: no payload, PID_KEY_HASH + status info.
    auto e = feed(datagram(PEER, {key_hash_lifecycle_sm(PUB_R, PUB_W, 3, writer_guid(PEER, 1), 3)}, VENDOR_FASTDDS));
    EXPECT_EQ(guids_of(e.removed_publications), Guids{writer_guid(PEER, 1)});
    EXPECT_TRUE(e.publications.empty());
    // Cyclone DDS form: key-only payload + status info, any reader.
    e = feed(datagram(
        PEER, {key_payload_lifecycle_sm(EntityId{}, SUB_W, 2, reader_guid(PEER, 1), rtps::pid::PID_ENDPOINT_GUID, 1)},
        VENDOR_CYCLONE));
    EXPECT_EQ(guids_of(e.removed_subscriptions), Guids{reader_guid(PEER, 1)});
    // The key-hash disposal removed writer 1 and left writer 2, and the key-payload disposal
    // emptied the subscriptions.
    EXPECT_EQ(stack.cache().publications().size(), 1u);
    EXPECT_TRUE(stack.cache().subscriptions().empty());
    // An endpoint the cache does not hold gives no removal.
    e = feed(datagram(PEER, {key_hash_lifecycle_sm(PUB_R, PUB_W, 4, writer_guid(PEER, 9), 2)}));
    EXPECT_TRUE(e.empty());
}

// When a record and its disposal arrive in one datagram, the endpoint is listed only among the
// removals, so the receiver never sees it added. Writer 2, announced after the disposal, is
// reported as a record.
TEST_F(Receiving, EventsListAnEndpointRemovedInTheSameDatagramOnlyAsRemoved) {
    auto e = feed(datagram(PEER, {data_sm(PUB_R, PUB_W, 1, encoded(publication(writer_guid(PEER, 1)))),
                                  key_hash_lifecycle_sm(PUB_R, PUB_W, 2, writer_guid(PEER, 1), 3),
                                  data_sm(PUB_R, PUB_W, 3, encoded(publication(writer_guid(PEER, 2))))}));
    EXPECT_EQ(guids_of(e.publications), Guids{writer_guid(PEER, 2)});
    EXPECT_EQ(guids_of(e.removed_publications), Guids{writer_guid(PEER, 1)});
    // Removed, then announced again: both, to be applied in that order.
    e = feed(datagram(PEER, {key_hash_lifecycle_sm(PUB_R, PUB_W, 4, writer_guid(PEER, 2), 3),
                             data_sm(PUB_R, PUB_W, 5, encoded(publication(writer_guid(PEER, 2))))}));
    EXPECT_EQ(guids_of(e.removed_publications), Guids{writer_guid(PEER, 2)});
    EXPECT_EQ(guids_of(e.publications), Guids{writer_guid(PEER, 2)});
    // The re-announcement is applied after the removal, so the cache holds writer 2 again.
    EXPECT_TRUE(stack.cache().publications().contains(writer_guid(PEER, 2)));
}

// The type identifier is kept only when the sender's vendor id is the local one. From any other
// vendor it is cleared in both the event and the cache entry, while the same record sent with the
// local vendor id keeps it.
TEST_F(Receiving, VendorSpecificFieldsCountOnlyFromOurVendor) {
    auto record = publication(writer_guid(PEER, 1));
    record.type_identifier = types::TypeIdentifier::minimal_hash(types::EquivalenceHash{1, 2, 3});
    auto e = feed(datagram(PEER, {data_sm(PUB_R, PUB_W, 1, encoded(record))}, VENDOR_CYCLONE));
    ASSERT_EQ(e.publications.size(), 1u);
    EXPECT_TRUE(e.publications[0].type_identifier.is_none());
    EXPECT_TRUE(stack.cache().publications().at(writer_guid(PEER, 1)).data.type_identifier.is_none());
    e = feed(datagram(PEER, {data_sm(PUB_R, PUB_W, 2, encoded(record))}, rtps::VENDORID_KALDRIN));
    ASSERT_EQ(e.publications.size(), 1u);
    EXPECT_EQ(e.publications[0].type_identifier, record.type_identifier);
}

// `other` is discovered with a mask that also matches secure endpoints. Removing PEER reports its
// publication and subscription as removals, not as records, and leaves only other's proxies on
// every endpoint.
TEST_F(Receiving, ARemovedParticipantIsUnmatchedAndItsEndpointsReported) {
    const GuidPrefix other = prefix_of(300);
    stack.on_participant_discovered(participant(other, 0xF003F, meta_locator(3)));
    feed(datagram(PEER, {data_sm(PUB_R, PUB_W, 1, encoded(publication(writer_guid(PEER, 1)))),
                         data_sm(SUB_R, SUB_W, 1, encoded(subscription(reader_guid(PEER, 1))))}));
    feed(datagram(other, {data_sm(PUB_R, PUB_W, 1, encoded(publication(writer_guid(other, 1))))}));

    const auto e = stack.on_participant_removed(PEER);
    EXPECT_EQ(guids_of(e.removed_publications), Guids{writer_guid(PEER, 1)});
    EXPECT_EQ(guids_of(e.removed_subscriptions), Guids{reader_guid(PEER, 1)});
    EXPECT_FALSE(e.has_records());
    const Matched m = matched(stack);
    EXPECT_EQ(m.pub_writer, (Guids{{other, PUB_R}}));
    EXPECT_EQ(m.sub_writer, (Guids{{other, SUB_R}}));
    EXPECT_EQ(m.pub_reader, (Guids{{other, PUB_W}}));
    EXPECT_EQ(m.sub_reader, (Guids{{other, SUB_W}}));
    EXPECT_EQ(m.spub_writer, (Guids{{other, SPUB_R}}));
    EXPECT_EQ(m.ssub_reader, (Guids{{other, SSUB_W}}));
    // Only other's publication is left in the cache.
    EXPECT_EQ(stack.cache().publications().size(), 1u);
    // LOCAL was never discovered as a remote participant, so removing it yields no events.
    EXPECT_TRUE(stack.on_participant_removed(LOCAL).empty());

    // Its traffic is now ignored until it is discovered again, and then its
    // records arrive afresh from sequence number 1.
    EXPECT_TRUE(feed(datagram(PEER, {data_sm(PUB_R, PUB_W, 2, encoded(publication(writer_guid(PEER, 2))))})).empty());
    stack.on_participant_discovered(participant(PEER, 0x3c3f, meta_locator(2)));
    // After rediscovery, number 1 is accepted and reported again, because the new match starts
    // with no record of PEER's earlier numbers.
    const auto again = feed(datagram(PEER, {data_sm(PUB_R, PUB_W, 1, encoded(publication(writer_guid(PEER, 1))))}));
    EXPECT_EQ(guids_of(again.publications), Guids{writer_guid(PEER, 1)});
}

}  // namespace
}  // namespace kaldrin::discovery
