// The TypeLookup request and reply readers: reliable readers of each remote
// participant's TypeLookup writers. A lost request is asked for again after
// its writer's HEARTBEAT and released once; a reply sent in fragments is
// reassembled; HEARTBEATs are acknowledged, and a writer whose samples all
// arrived is asked for nothing more.
#include "discovery/type_lookup_readers.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "discovery/sedp_endpoints.hpp"
#include "discovery_test_support.hpp"
#include "support/memory_network.hpp"

namespace kaldrin::discovery {
namespace {

using namespace test;
using rtps::DeliveredSample;
using kaldrin::test::MemoryNetwork;

const GuidPrefix LOCAL = prefix_of(1);
const GuidPrefix PEER = prefix_of(2);
const GuidPrefix OTHER = prefix_of(3);
const Locator LOCAL_META = meta_locator(1);
const Locator PEER_META = meta_locator(2);

// The peer: one of its TypeLookup writers, matched with our reader.
rtps::ReliableWriter peer_writer(rtps::EntityId own, rtps::EntityId our_reader, std::uint32_t fragment_size = 1344) {
    rtps::ReliableWriterConfig c = sedp_writer_config(Guid{PEER, own}, VENDOR_CYCLONE);
    c.fragment_size = fragment_size;
    rtps::ReaderProxy proxy;
    proxy.remote_reader_guid = Guid{LOCAL, our_reader};
    proxy.unicast_locators = {LOCAL_META};
    c.reader_proxies.push_back(std::move(proxy));
    return rtps::ReliableWriter(std::move(c));
}

// Our side on the in-memory network: every datagram goes through the readers
// the way the runtime's metatraffic road hands it over (a HEARTBEAT is
// answered at once), and the readers' owed acknowledgements leave on the tick.
struct OurReaders {
    TypeLookupReaders readers{LOCAL, rtps::VENDORID_KALDRIN};
    TypeLookupSamples got;
    std::uint64_t acknacks_sent = 0;
    std::vector<rtps::AckNackSubmessage> acknacks;
    std::vector<rtps::NackFragSubmessage> nackfrags;

    void note(const std::vector<rtps::OutboundDatagram>& out) {
        for (const auto& d : out) {
            auto parsed = rtps::decode_datagram(d.bytes);
            ASSERT_TRUE(parsed);
            EXPECT_EQ(d.target_locators().size(), 1u);
            EXPECT_EQ(d.target_locators()[0], PEER_META);
            for (const auto& sub : parsed->submessages) {
                if (const auto* a = std::get_if<rtps::AckNackSubmessage>(&sub)) acknacks.push_back(*a);
                if (const auto* n = std::get_if<rtps::NackFragSubmessage>(&sub)) nackfrags.push_back(*n);
            }
        }
    }

    void attach(MemoryNetwork& net) {
        net.add_node(LOCAL_META,
                     {.receive =
                          [this, &net](std::span<const std::uint8_t> bytes, Duration now) {
                              auto parsed = rtps::decode_datagram(bytes);
                              ASSERT_TRUE(parsed);
                              bool heard = false;
                              for (const auto& sub : parsed->submessages) {
                                  const bool taken = readers.handle(parsed->guid_prefix, sub, now, got);
                                  heard = heard || (taken && std::holds_alternative<rtps::HeartbeatSubmessage>(sub));
                              }
                              if (!heard) return;
                              auto out = readers.tick_peer(parsed->guid_prefix, now);
                              note(out);
                              net.send(std::move(out));
                          },
                      .tick = [this](Duration now) -> rtps::OutboundResult {
                          auto out = readers.tick(now);
                          note(out);
                          return out;
                      }});
    }
};

Bytes payload_of(const DeliveredSample& s) {
    const auto o = rtps::octets_of(s.payload);
    return Bytes(o.begin(), o.end());
}

// Whether a datagram carries a DATA (DATA_FRAG fragment `frag`, when given)
// of the peer's writer.
bool carries_data(const rtps::ParsedDatagram& parsed, std::optional<std::uint32_t> frag = std::nullopt) {
    for (const auto& sub : parsed.submessages) {
        if (!frag && std::holds_alternative<rtps::DataSubmessage>(sub)) return true;
        if (const auto* f = std::get_if<rtps::DataFragSubmessage>(&sub)) {
            if (frag && f->fragment_starting_num == *frag) return true;
        }
    }
    return false;
}

TEST(TypeLookupReaders, ALostRequestIsAskedForAfterItsHeartbeatAndReleasedOnce) {
    MemoryNetwork net(7);
    OurReaders ours;
    ours.readers.on_participant_discovered(participant(PEER, KALDRIN_BUILTIN_ENDPOINTS, PEER_META, VENDOR_CYCLONE));
    ours.attach(net);
    auto writer = peer_writer(rtps::ENTITYID_TL_SVC_REQ_WRITER, rtps::ENTITYID_TL_SVC_REQ_READER);
    net.add_writer(writer, PEER_META);
    // The first DATA of the request is lost; every later datagram arrives
    // twice, so the repair does too.
    bool dropped = false;
    net.set_drop_filter([&](const rtps::ParsedDatagram& parsed, const Locator&) {
        if (dropped || parsed.guid_prefix != PEER || !carries_data(parsed)) return false;
        dropped = true;
        return true;
    });
    net.set_faults({.duplicate = 1.0});

    const Bytes request{0x00, 0x01, 0x00, 0x00, 'a', 's', 'k'};
    ASSERT_TRUE(net.write(writer, request));
    ASSERT_TRUE(net.run_until([&] { return !ours.got.requests.empty(); }, ms(2000)));
    EXPECT_TRUE(dropped);
    net.run_for(ms(500));
    ASSERT_EQ(ours.got.requests.size(), 1u);
    EXPECT_TRUE(ours.got.replies.empty());
    EXPECT_EQ(payload_of(ours.got.requests[0]), request);
    EXPECT_EQ(ours.got.requests[0].writer_guid, (Guid{PEER, rtps::ENTITYID_TL_SVC_REQ_WRITER}));
    EXPECT_EQ(ours.got.requests[0].sequence_number, 1);
    // It was asked for by number.
    const bool asked = std::any_of(ours.acknacks.begin(), ours.acknacks.end(), [](const rtps::AckNackSubmessage& a) {
        return a.writer_id == rtps::ENTITYID_TL_SVC_REQ_WRITER && a.reader_sn_state.base == 1 &&
               a.reader_sn_state.num_bits > 0;
    });
    EXPECT_TRUE(asked);

    // A second request, not lost: released once, after the first.
    ASSERT_TRUE(net.write(writer, Bytes{0x00, 0x01, 0x00, 0x00, 'b'}));
    net.run_for(ms(500));
    ASSERT_EQ(ours.got.requests.size(), 2u);
    EXPECT_EQ(ours.got.requests[1].sequence_number, 2);
}

TEST(TypeLookupReaders, AReplyInFragmentsIsReassembledAndRepaired) {
    MemoryNetwork net(11);
    OurReaders ours;
    ours.readers.on_participant_discovered(participant(PEER, KALDRIN_BUILTIN_ENDPOINTS, PEER_META, VENDOR_CYCLONE));
    ours.attach(net);
    auto writer = peer_writer(rtps::ENTITYID_TL_SVC_REPLY_WRITER, rtps::ENTITYID_TL_SVC_REPLY_READER, 100);
    net.add_writer(writer, PEER_META);
    // Fragment 2 of 4 is lost the first time.
    bool dropped = false;
    net.set_drop_filter([&](const rtps::ParsedDatagram& parsed, const Locator&) {
        if (dropped || !carries_data(parsed, 2)) return false;
        dropped = true;
        return true;
    });

    Bytes reply{0x00, 0x01, 0x00, 0x00};
    for (int i = 0; i < 350; ++i) reply.push_back(static_cast<std::uint8_t>(i * 7));
    ASSERT_TRUE(net.write(writer, reply));
    ASSERT_TRUE(net.run_until([&] { return !ours.got.replies.empty(); }, ms(2000)));
    net.run_for(ms(300));
    EXPECT_TRUE(dropped);
    ASSERT_EQ(ours.got.replies.size(), 1u);
    EXPECT_TRUE(ours.got.requests.empty());
    EXPECT_EQ(payload_of(ours.got.replies[0]), reply);
    EXPECT_EQ(ours.got.replies[0].writer_guid, (Guid{PEER, rtps::ENTITYID_TL_SVC_REPLY_WRITER}));
    // The missing fragment was asked for by number.
    ASSERT_FALSE(ours.nackfrags.empty());
    EXPECT_EQ(ours.nackfrags[0].writer_id, rtps::ENTITYID_TL_SVC_REPLY_WRITER);
    EXPECT_EQ(ours.nackfrags[0].fragment_number_state.base, 2u);
}

TEST(TypeLookupReaders, HeartbeatsAreAcknowledgedAndAWriterWithNothingMissingIsAskedForNothing) {
    MemoryNetwork net(3);
    OurReaders ours;
    ours.readers.on_participant_discovered(participant(PEER, KALDRIN_BUILTIN_ENDPOINTS, PEER_META, VENDOR_CYCLONE));
    ours.attach(net);
    auto writer = peer_writer(rtps::ENTITYID_TL_SVC_REQ_WRITER, rtps::ENTITYID_TL_SVC_REQ_READER);
    net.add_writer(writer, PEER_META);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(net.write(writer, Bytes{0x00, 0x01, 0x00, 0x00, 1}));
    net.run_for(ms(1000));
    ASSERT_EQ(ours.got.requests.size(), 3u);
    // The writer learnt that its reader has everything.
    ASSERT_EQ(writer.reader_proxies().size(), 1u);
    EXPECT_EQ(writer.reader_proxies()[0].highest_acked, 3);
    ASSERT_FALSE(ours.acknacks.empty());
    // Once everything arrived, each ACKNACK acknowledges all and asks for
    // nothing.
    const auto& last = ours.acknacks.back();
    EXPECT_EQ(last.reader_id, rtps::ENTITYID_TL_SVC_REQ_READER);
    EXPECT_EQ(last.writer_id, rtps::ENTITYID_TL_SVC_REQ_WRITER);
    EXPECT_EQ(last.reader_sn_state.base, 4);
    EXPECT_EQ(last.reader_sn_state.num_bits, 0u);
    EXPECT_TRUE(last.final_flag);

    // A HEARTBEAT that asks for an answer gets one at once; one that does not
    // (final flag, nothing missing) gets none.
    rtps::HeartbeatSubmessage hb;
    hb.reader_id = rtps::ENTITYID_UNKNOWN;
    hb.writer_id = rtps::ENTITYID_TL_SVC_REQ_WRITER;
    hb.first_sn = 1;
    hb.last_sn = 3;
    hb.count = 99;
    TypeLookupSamples none;
    const auto now = net.now();
    EXPECT_TRUE(ours.readers.handle(PEER, hb, now, none));
    EXPECT_EQ(ours.readers.tick_peer(PEER, now).size(), 1u);
    hb.final_flag = true;
    EXPECT_TRUE(ours.readers.handle(PEER, hb, now, none));
    EXPECT_TRUE(ours.readers.tick_peer(PEER, now).empty());
    EXPECT_TRUE(none.requests.empty());
}

TEST(TypeLookupReaders, OnlyTheTypeLookupWritersOfKnownParticipantsAreRead) {
    TypeLookupReaders tl(LOCAL, rtps::VENDORID_KALDRIN);
    // No TypeLookup writers announced; ourselves.
    tl.on_participant_discovered(participant(OTHER, 0x003f, PEER_META));
    tl.on_participant_discovered(participant(LOCAL, KALDRIN_BUILTIN_ENDPOINTS, LOCAL_META));
    EXPECT_FALSE(tl.knows(OTHER));
    EXPECT_FALSE(tl.knows(LOCAL));
    // Only the reply writer: a reply reader, no request reader. A new writer
    // is acknowledged on the next tick, at the participant's metatraffic
    // locator.
    tl.on_participant_discovered(participant(PEER, builtin_endpoint::TYPE_LOOKUP_REPLY_WRITER, PEER_META));
    EXPECT_EQ(tl.request_reader(PEER), nullptr);
    ASSERT_NE(tl.reply_reader(PEER), nullptr);
    const auto first = tl.tick(Duration::zero());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].target_locators()[0], PEER_META);
    EXPECT_TRUE(tl.tick(ms(10)).empty());

    struct Case {
        const char* name;
        GuidPrefix from;
        rtps::EntityId reader;
        rtps::EntityId writer;
        bool taken;
        std::size_t replies;
    };
    const Case cases[] = {
        {"reply to our reply reader", PEER, rtps::ENTITYID_TL_SVC_REPLY_READER, rtps::ENTITYID_TL_SVC_REPLY_WRITER,
         true, 1},
        {"reply to no reader in particular", PEER, rtps::ENTITYID_UNKNOWN, rtps::ENTITYID_TL_SVC_REPLY_WRITER, true,
         1},
        {"reply to another reader", PEER, rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER,
         rtps::ENTITYID_TL_SVC_REPLY_WRITER, false, 0},
        {"request, no request reader for it", PEER, rtps::ENTITYID_TL_SVC_REQ_READER,
         rtps::ENTITYID_TL_SVC_REQ_WRITER, true, 0},
        {"SEDP data", PEER, rtps::ENTITYID_UNKNOWN, rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER, false, 0},
        {"reply from an unknown participant", OTHER, rtps::ENTITYID_TL_SVC_REPLY_READER,
         rtps::ENTITYID_TL_SVC_REPLY_WRITER, true, 0},
    };
    rtps::SequenceNumber sn = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TypeLookupSamples got;
        const rtps::ParsedSubmessage data = data_sm(c.reader, c.writer, c.replies ? ++sn : 1, Bytes{0, 1, 0, 0, 9});
        EXPECT_EQ(tl.handle(c.from, data, ms(20), got), c.taken);
        EXPECT_EQ(got.replies.size(), c.replies);
        EXPECT_TRUE(got.requests.empty());
    }

    // A departed participant is forgotten with its engines.
    tl.on_participant_removed(PEER);
    EXPECT_FALSE(tl.knows(PEER));
    EXPECT_TRUE(tl.tick(ms(500)).empty());
}

}  // namespace
}  // namespace kaldrin::discovery
