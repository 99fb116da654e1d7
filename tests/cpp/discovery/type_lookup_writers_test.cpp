// The TypeLookup request and reply writers: reliable, one stream per remote
// participant, every datagram behind an INFO_DST naming that participant; a
// lost reply is repaired when the reader asks for it; a participant forgotten
// and found again gets numbers above those it was sent before.
#include "discovery/type_lookup_writers.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "discovery/type_lookup_readers.hpp"

#include "discovery_test_support.hpp"

namespace kaldrin::discovery {
namespace {

using namespace test;
using rtps::AckNackSubmessage;
using rtps::DataSubmessage;
using rtps::HeartbeatSubmessage;

const GuidPrefix LOCAL = prefix_of(1);
const GuidPrefix PEER_A = prefix_of(2);
const GuidPrefix PEER_B = prefix_of(3);

// What one datagram says: whom it names, its DATA and its HEARTBEAT.
struct Seen {
    std::vector<GuidPrefix> destinations;
    std::vector<DataSubmessage> data;
    std::vector<HeartbeatSubmessage> heartbeats;
    std::vector<Locator> targets;
};

Seen seen(const std::vector<rtps::OutboundDatagram>& datagrams) {
    Seen s;
    for (const auto& d : datagrams) {
        auto parsed = rtps::decode_datagram(d.bytes);
        EXPECT_TRUE(parsed);
        if (!parsed) continue;
        EXPECT_EQ(parsed->guid_prefix, LOCAL);
        for (const auto& to : parsed->destinations) s.destinations.push_back(to.guid_prefix);
        for (const auto& sub : parsed->submessages) {
            if (const auto* data = std::get_if<DataSubmessage>(&sub)) s.data.push_back(*data);
            if (const auto* hb = std::get_if<HeartbeatSubmessage>(&sub)) s.heartbeats.push_back(*hb);
        }
        for (const auto& l : d.target_locators()) s.targets.push_back(l);
    }
    return s;
}

AckNackSubmessage acknack(rtps::EntityId reader, rtps::EntityId writer, rtps::SequenceNumber base,
                          std::vector<rtps::SequenceNumber> missing) {
    AckNackSubmessage a;
    a.reader_id = reader;
    a.writer_id = writer;
    a.reader_sn_state = rtps::SequenceNumberSet::from_missing(base, missing);
    a.final_flag = missing.empty();  // lacking nothing, it wants no answer
    a.count = 1;
    return a;
}

const Bytes REPLY{0x00, 0x07, 0x00, 0x00, 1, 2, 3, 4};

TEST(TypeLookupWriters, EachParticipantHasAReliableStreamOfItsOwn) {
    TypeLookupWriters tl(LOCAL, rtps::VENDORID_KALDRIN);
    tl.on_participant_discovered(participant(PEER_A, KALDRIN_BUILTIN_ENDPOINTS, meta_locator(2)));
    tl.on_participant_discovered(participant(PEER_B, KALDRIN_BUILTIN_ENDPOINTS, meta_locator(3)));

    // Before any sample, the readers hear of the writers: HEARTBEATs that
    // announce nothing yet (first 1, last 0).
    const auto first = seen(tl.tick(Duration::zero()));
    EXPECT_EQ(first.heartbeats.size(), 4u);
    for (const auto& hb : first.heartbeats) {
        EXPECT_EQ(hb.first_sn, 1);
        EXPECT_EQ(hb.last_sn, 0);
    }

    for (const auto& peer : {PEER_A, PEER_B}) {
        auto sent = tl.reply(peer, REPLY, Duration::from_millis(10));
        ASSERT_TRUE(sent);
        const auto s = seen(*sent);
        ASSERT_EQ(s.data.size(), 1u);
        EXPECT_EQ(s.data[0].writer_id, rtps::ENTITYID_TL_SVC_REPLY_WRITER);
        EXPECT_EQ(s.data[0].reader_id, rtps::ENTITYID_TL_SVC_REPLY_READER);
        EXPECT_EQ(s.data[0].writer_sn, 1);  // numbered per participant
        const auto payload = rtps::octets_of(s.data[0].serialized_payload);
        EXPECT_EQ(Bytes(payload.begin(), payload.end()), REPLY);
        ASSERT_EQ(s.heartbeats.size(), 1u);
        EXPECT_FALSE(s.heartbeats[0].final_flag);
        EXPECT_EQ(s.destinations, std::vector<GuidPrefix>{peer});
        EXPECT_EQ(s.targets, std::vector<Locator>{meta_locator(peer == PEER_A ? 2 : 3)});
    }

    // The reply to A is lost. Neither reader has answered yet, so the next
    // HEARTBEAT (two periods after the reply's: both participants are known
    // to talk to us) announces nothing written since they were added: a
    // reader that starts at the first HEARTBEAT it hears gives up nothing.
    // A answers asking for the reply, and it goes again, to A alone.
    const auto later = tl.tick(Duration::from_millis(410));
    const auto beats = seen(later);
    EXPECT_TRUE(beats.data.empty());
    std::vector<HeartbeatSubmessage> reply_beats;
    for (const auto& hb : beats.heartbeats) {
        if (hb.writer_id == rtps::ENTITYID_TL_SVC_REPLY_WRITER) reply_beats.push_back(hb);
    }
    ASSERT_EQ(reply_beats.size(), 2u);
    EXPECT_EQ(reply_beats[0].first_sn, 1);
    EXPECT_EQ(reply_beats[0].last_sn, 0);
    ASSERT_TRUE(tl.handle_acknack(
        PEER_A, acknack(rtps::ENTITYID_TL_SVC_REPLY_READER, rtps::ENTITYID_TL_SVC_REPLY_WRITER, 1, {1})));
    const auto repair = seen(tl.tick_peer(PEER_A, Duration::from_millis(415)));
    ASSERT_EQ(repair.data.size(), 1u);
    EXPECT_EQ(repair.data[0].writer_sn, 1);
    EXPECT_EQ(repair.destinations, std::vector<GuidPrefix>{PEER_A});
    EXPECT_EQ(repair.targets, std::vector<Locator>{meta_locator(2)});

    // Once acknowledged, the reply writer owes A nothing, however long.
    ASSERT_TRUE(tl.handle_acknack(
        PEER_A, acknack(rtps::ENTITYID_TL_SVC_REPLY_READER, rtps::ENTITYID_TL_SVC_REPLY_WRITER, 2, {})));
    EXPECT_TRUE(seen(tl.tick_peer(PEER_A, Duration::from_millis(420))).data.empty());
    const rtps::ReliableWriter* a_replies = tl.reply_writer(PEER_A);
    ASSERT_NE(a_replies, nullptr);
    EXPECT_EQ(a_replies->next_heartbeat_due(), std::nullopt);

    // Requests travel the same way, to the request reader.
    auto request = tl.request(PEER_B, REPLY, Duration::from_millis(430));
    ASSERT_TRUE(request);
    const auto r = seen(*request);
    ASSERT_EQ(r.data.size(), 1u);
    EXPECT_EQ(r.data[0].writer_id, rtps::ENTITYID_TL_SVC_REQ_WRITER);
    EXPECT_EQ(r.data[0].reader_id, rtps::ENTITYID_TL_SVC_REQ_READER);
    EXPECT_EQ(r.destinations, std::vector<GuidPrefix>{PEER_B});
}

TEST(TypeLookupWriters, OnlyParticipantsWithTypeLookupReadersAreServed) {
    TypeLookupWriters tl(LOCAL, rtps::VENDORID_KALDRIN);
    // No TypeLookup endpoints announced; ourselves; unknown.
    tl.on_participant_discovered(participant(PEER_A, 0x003f, meta_locator(2)));
    tl.on_participant_discovered(participant(LOCAL, KALDRIN_BUILTIN_ENDPOINTS, meta_locator(1)));
    EXPECT_FALSE(tl.reply(PEER_A, REPLY, Duration::zero()));
    EXPECT_FALSE(tl.reply(LOCAL, REPLY, Duration::zero()));
    EXPECT_FALSE(tl.request(PEER_B, REPLY, Duration::zero()));
    // Only the reply reader: replies, no requests.
    tl.on_participant_discovered(
        participant(PEER_B, builtin_endpoint::TYPE_LOOKUP_REPLY_READER, meta_locator(3)));
    EXPECT_TRUE(tl.reply(PEER_B, REPLY, Duration::zero()));
    EXPECT_FALSE(tl.request(PEER_B, REPLY, Duration::zero()));
    // An ACKNACK from someone else, or to another writer, is not taken.
    EXPECT_FALSE(tl.handle_acknack(
        PEER_A, acknack(rtps::ENTITYID_TL_SVC_REPLY_READER, rtps::ENTITYID_TL_SVC_REPLY_WRITER, 1, {1})));
    EXPECT_FALSE(tl.handle_acknack(PEER_B, acknack(rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER,
                                                   rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER, 1, {1})));
    // A departed participant is forgotten.
    tl.on_participant_removed(PEER_B);
    EXPECT_FALSE(tl.knows(PEER_B));
    EXPECT_TRUE(tl.tick(Duration::from_millis(500)).empty());
}


// Our writers and PEER_A's TypeLookup readers, datagram by datagram: what
// ours send goes through its readers, their acknowledgements come back.
struct Exchange {
    TypeLookupWriters& ours;
    TypeLookupReaders& theirs;
    TypeLookupSamples got;

    void deliver(const std::vector<rtps::OutboundDatagram>& datagrams, Duration now) {
        for (const auto& d : datagrams) {
            auto parsed = rtps::decode_datagram(d.bytes);
            ASSERT_TRUE(parsed);
            parsed->for_each_addressed(PEER_A, [&](const rtps::ParsedSubmessage& sub) {
                (void)theirs.handle(parsed->guid_prefix, sub, now, got);
            });
        }
        for (const auto& d : theirs.tick_peer(LOCAL, now)) {
            auto parsed = rtps::decode_datagram(d.bytes);
            ASSERT_TRUE(parsed);
            for (const auto& sub : parsed->submessages) {
                if (const auto* ack = std::get_if<AckNackSubmessage>(&sub)) (void)ours.handle_acknack(PEER_A, *ack);
            }
        }
    }
    void request(const Bytes& payload, Duration now) {
        auto sent = ours.request(PEER_A, payload, now);
        ASSERT_TRUE(sent);
        deliver(*sent, now);
    }
    void reply(const Bytes& payload, Duration now) {
        auto sent = ours.reply(PEER_A, payload, now);
        ASSERT_TRUE(sent);
        deliver(*sent, now);
    }
};

// We forget a participant (its lease ran out, the cache evicted it, it was
// disposed) and find it again: its TypeLookup readers may still hold what our
// earlier writers of the same GUIDs sent, so the new writers go on above every
// number used before, and the next request and reply are delivered whether
// the participant kept that state or forgot us too.
TEST(TypeLookupWriters, AParticipantFoundAgainGetsNumbersAboveThoseItWasSent) {
    struct Case {
        const char* name;
        bool peer_forgot_us_too;
    };
    const Case cases[] = {{"the peer kept its readers' state", false}, {"the peer forgot us too", true}};
    const auto peer = participant(PEER_A, KALDRIN_BUILTIN_ENDPOINTS, meta_locator(2));
    const auto us = participant(LOCAL, KALDRIN_BUILTIN_ENDPOINTS, meta_locator(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TypeLookupWriters ours(LOCAL, rtps::VENDORID_KALDRIN);
        TypeLookupReaders theirs(PEER_A, rtps::VENDORID_KALDRIN);
        ours.on_participant_discovered(peer);
        theirs.on_participant_discovered(us);
        Exchange x{ours, theirs, {}};
        x.deliver(ours.tick(Duration::zero()), Duration::zero());
        // Another participant's streams count too: the numbers are the
        // runtime's, not the participant's.
        ours.on_participant_discovered(participant(PEER_B, KALDRIN_BUILTIN_ENDPOINTS, meta_locator(3)));
        for (int i = 0; i < 3; ++i) {
            x.request(Bytes{0x00, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(i)}, Duration::from_millis(10 + i));
            x.reply(REPLY, Duration::from_millis(10 + i));
        }
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(ours.request(PEER_B, REPLY, Duration::from_millis(20)));
        ASSERT_EQ(x.got.requests.size(), 3u);
        ASSERT_EQ(x.got.replies.size(), 3u);
        x.got = {};

        ours.on_participant_removed(PEER_A);
        ours.on_participant_removed(PEER_B);
        if (c.peer_forgot_us_too) {
            theirs.on_participant_removed(LOCAL);
            theirs.on_participant_discovered(us);
        }
        ours.on_participant_discovered(peer);
        // The new writers' first HEARTBEATs start above every number used.
        const auto first = ours.tick(Duration::from_millis(100));
        const auto beats = seen(first);
        ASSERT_EQ(beats.heartbeats.size(), 2u);
        for (const auto& hb : beats.heartbeats) {
            EXPECT_GT(hb.first_sn, 5);
            EXPECT_EQ(hb.last_sn, hb.first_sn - 1);
        }
        x.deliver(first, Duration::from_millis(100));

        const Bytes again{0x00, 0x01, 0x00, 0x00, 'n', 'e', 'w'};
        x.request(again, Duration::from_millis(200));
        x.reply(REPLY, Duration::from_millis(200));
        // Pushed at once, not only repaired after a HEARTBEAT.
        ASSERT_EQ(x.got.requests.size(), 1u);
        ASSERT_EQ(x.got.replies.size(), 1u);
        const auto payload = rtps::octets_of(x.got.requests[0].payload);
        EXPECT_EQ(Bytes(payload.begin(), payload.end()), again);
        EXPECT_GT(x.got.requests[0].sequence_number, 5);
        EXPECT_GT(x.got.replies[0].sequence_number, 5);
        // Acknowledged: nothing left to send.
        x.deliver(ours.tick_peer(PEER_A, Duration::from_millis(300)), Duration::from_millis(300));
        const auto* requests = ours.request_writer(PEER_A);
        ASSERT_NE(requests, nullptr);
        EXPECT_EQ(requests->reader_proxies()[0].highest_acked, requests->last_sequence_number());
        EXPECT_EQ(requests->next_heartbeat_due(), std::nullopt);
    }
}

}  // namespace
}  // namespace kaldrin::discovery
