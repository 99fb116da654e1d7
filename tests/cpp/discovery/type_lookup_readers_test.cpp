// Our TypeLookup readers answer a HEARTBEAT of a peer's TypeLookup writer
// that asks for an answer with an ACKNACK acknowledging everything it
// announces, so the writer stops asking; nothing else gets an answer.
#include "discovery/type_lookup_readers.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "rtps/wire/datagram.hpp"

namespace kaldrin::discovery {
namespace {

using rtps::EntityId;

// The two prefixes differ, so the checks on the decoded header and destination would catch the
// sender and receiver being swapped.
const rtps::GuidPrefix OWN{{0x01, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
const rtps::GuidPrefix PEER{{0x01, 0x10, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};
const rtps::Locator PEER_META = rtps::Locator::udpv4(127, 0, 0, 1, 7410);

rtps::HeartbeatSubmessage heartbeat(EntityId writer, EntityId reader, rtps::SequenceNumber first,
                                    rtps::SequenceNumber last) {
    rtps::HeartbeatSubmessage hb;
    hb.writer_id = writer;
    hb.reader_id = reader;
    hb.first_sn = first;
    hb.last_sn = last;
    // The count is 7 so that the ACKNACK count of 3 checked below can only come from the argument
    // passed in, not from this heartbeat.
    hb.count = 7;
    return hb;
}

TEST(TypeLookupReaders, AHeartbeatThatAsksIsAcknowledgedInFull) {
    struct Case {
        const char* name;
        rtps::HeartbeatSubmessage hb;
        EntityId reader;  // of the ACKNACK
        // The ACKNACK base is the heartbeat's last number plus one, which acknowledges everything:
        // 1..3 gives 4, 5..9 gives 10, and the empty range 1..0 gives 1. A negative last number
        // still yields base 1.
        rtps::SequenceNumber base;
    };
    // A heartbeat addressed to ENTITYID_UNKNOWN is answered from the reader that pairs with its
    // writer, so the reply writer gets the reply reader.
    const std::vector<Case> cases = {
        {"request writer, 1..3", heartbeat(rtps::ENTITYID_TL_SVC_REQ_WRITER, rtps::ENTITYID_TL_SVC_REQ_READER, 1, 3),
         rtps::ENTITYID_TL_SVC_REQ_READER, 4},
        {"reply writer, nothing yet",
         heartbeat(rtps::ENTITYID_TL_SVC_REPLY_WRITER, rtps::ENTITYID_TL_SVC_REPLY_READER, 1, 0),
         rtps::ENTITYID_TL_SVC_REPLY_READER, 1},
        {"to any reader", heartbeat(rtps::ENTITYID_TL_SVC_REPLY_WRITER, rtps::ENTITYID_UNKNOWN, 5, 9),
         rtps::ENTITYID_TL_SVC_REPLY_READER, 10},
        {"a bogus last number", heartbeat(rtps::ENTITYID_TL_SVC_REQ_WRITER, rtps::ENTITYID_UNKNOWN, 1, -5),
         rtps::ENTITYID_TL_SVC_REQ_READER, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The final argument 3 is the count the ACKNACK must carry, as checked at the end of the
        // loop.
        const auto out = acknowledge_type_lookup_heartbeat(OWN, PEER, c.hb, {PEER_META}, 3);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->target_locators().size(), 1u);
        EXPECT_EQ(out->target_locators()[0], PEER_META);
        // Decoding the bytes checks the wire form rather than a struct, including that the
        // datagram is addressed to PEER.
        const auto parsed = rtps::decode_datagram(out->bytes);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->guid_prefix, OWN);
        ASSERT_EQ(parsed->destinations.size(), 1u);
        EXPECT_EQ(parsed->destinations[0].guid_prefix, PEER);
        std::vector<rtps::AckNackSubmessage> acks;
        // Only ACKNACK submessages are collected and any other kinds are skipped, yet exactly one
        // ACKNACK must appear.
        for (const auto& sm : parsed->submessages) {
            if (const auto* a = std::get_if<rtps::AckNackSubmessage>(&sm)) acks.push_back(*a);
        }
        ASSERT_EQ(acks.size(), 1u);
        EXPECT_EQ(acks[0].reader_id, c.reader);
        EXPECT_EQ(acks[0].writer_id, c.hb.writer_id);
        EXPECT_EQ(acks[0].reader_sn_state.base, c.base);
        EXPECT_EQ(acks[0].reader_sn_state.num_bits, 0u);  // asks for nothing
        // The final flag tells the writer no further heartbeat is requested.
        EXPECT_TRUE(acks[0].final_flag);
        EXPECT_EQ(acks[0].count, 3u);
    }
}

TEST(TypeLookupReaders, NothingElseIsAnswered) {
    // The final and liveliness cases both start from a heartbeat that would otherwise be answered,
    // so each one differs from an answered case by a single flag.
    auto final_hb = heartbeat(rtps::ENTITYID_TL_SVC_REQ_WRITER, rtps::ENTITYID_TL_SVC_REQ_READER, 1, 3);
    final_hb.final_flag = true;
    auto liveliness = final_hb;
    liveliness.liveliness_flag = true;
    const struct {
        const char* name;
        rtps::HeartbeatSubmessage hb;
        std::vector<rtps::Locator> targets;
    } cases[] = {
        {"final", final_hb, {PEER_META}},
        {"liveliness", liveliness, {PEER_META}},
        {"another writer", heartbeat(EntityId::from_u32(0x000003c2), rtps::ENTITYID_TL_SVC_REQ_READER, 1, 3),
         {PEER_META}},
        {"the other reader", heartbeat(rtps::ENTITYID_TL_SVC_REQ_WRITER, rtps::ENTITYID_TL_SVC_REPLY_READER, 1, 3),
         {PEER_META}},
        {"a peer without locators", heartbeat(rtps::ENTITYID_TL_SVC_REQ_WRITER, rtps::ENTITYID_TL_SVC_REQ_READER, 1, 3),
         {}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(acknowledge_type_lookup_heartbeat(OWN, PEER, c.hb, c.targets, 1).has_value()) << c.name;
    }
}

}  // namespace
}  // namespace kaldrin::discovery
