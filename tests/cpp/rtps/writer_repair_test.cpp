#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <variant>
#include <vector>

#include "rtps/engine/metrics.hpp"
#include "rtps/engine/reliable_writer.hpp"
#include "rtps/wire/datagram.hpp"
#include "rtps/writer_test_support.hpp"

namespace kaldrin::rtps {
namespace {

using namespace kaldrin::rtps::test;

const EntityId R1 = reader_guid(1).entity_id;
const EntityId R2 = reader_guid(2).entity_id;

// A writer holding `n` changes of 8 octets each (8 keeps every DATA on a
// 4-octet boundary: 20 + 4 + 28), written before any reader was matched.
ReliableWriter writer_with(int n, ReliableWriterConfig cfg = config()) {
    ReliableWriter w(std::move(cfg));
    for (int i = 1; i <= n; ++i) EXPECT_TRUE(w.write(payload_of(8, static_cast<std::uint8_t>(i))));
    return w;
}
Bytes p8(int i) { return payload_of(8, static_cast<std::uint8_t>(i)); }

NackFragSubmessage nack_frag(SequenceNumber sn, FragmentNumber base, std::vector<FragmentNumber> missing,
                             EntityId writer = WRITER_ID) {
    NackFragSubmessage n;
    n.reader_id = R1;
    n.writer_id = writer;
    n.writer_sn = sn;
    n.fragment_number_state = FragmentNumberSet::from_missing(base, missing);
    n.count = 1;
    return n;
}

NackFragSubmessage raw_nack_frag(SequenceNumber sn, FragmentNumberSet set) {
    NackFragSubmessage n = nack_frag(sn, 1, {});
    n.fragment_number_state = std::move(set);
    return n;
}

void ack(ReliableWriter& w, std::uint8_t reader, SequenceNumber base, std::vector<SequenceNumber> requested) {
    w.handle_acknack(reader_guid(reader), base, requested);
}

TEST(WriterHeartbeat, FirstTickAfterMatchThenEveryPeriod) {
    ReliableWriter w = writer_with(3);
    w.add_reader_proxy(proxy(1));
    expect_datagrams(w.tick(ms(0)), {Msg().heartbeat(R1, 1, 3, 1)});
    EXPECT_EQ(w.last_heartbeat(), ms(0));
    expect_datagrams(w.tick(ms(50)), {});
    expect_datagrams(w.tick(ms(99)), {});
    auto r = w.tick(ms(100));
    expect_datagrams(r, {Msg().heartbeat(R1, 1, 3, 2)});
    expect_targets((*r)[0], {reader_locator(1)});
    // A clock that reads earlier than the last heartbeat counts as no time passed.
    expect_datagrams(w.tick(ms(20)), {});
}

TEST(WriterHeartbeat, OneCountPerHeartbeatAcrossReaders) {
    ReliableWriter w = writer_with(2);
    w.add_reader_proxy(proxy(1));
    w.add_reader_proxy(proxy(2, 2));  // acknowledged everything: first = 3
    expect_datagrams(w.tick(ms(0)), {Msg().heartbeat(R1, 1, 2, 1), Msg().heartbeat(R2, 3, 2, 2)});
    expect_datagrams(w.tick(ms(100)), {Msg().heartbeat(R1, 1, 2, 3), Msg().heartbeat(R2, 3, 2, 4)});
}

TEST(WriterHeartbeat, AnEmptyHistoryAnnouncesWhereANewReaderStarts) {
    // Before the first write: first 1, last 0; the first sample's DATA can
    // then be lost and still be asked for.
    ReliableWriter empty(config());
    empty.add_reader_proxy(proxy(1));
    expect_datagrams(empty.tick(ms(0)), {Msg().heartbeat(R1, 1, 0, 1)});
    expect_datagrams(empty.tick(ms(50)), {});
    expect_datagrams(empty.tick(ms(100)), {Msg().heartbeat(R1, 1, 0, 2)});
    EXPECT_EQ(empty.last_heartbeat(), ms(100));

    // Emptied after writes: the numbers handed out are announced as gone,
    // whatever the reader acknowledged.
    ReliableWriter emptied = writer_with(3);
    emptied.history().remove_up_to(3);
    emptied.add_reader_proxy(proxy(1));
    emptied.add_reader_proxy(proxy(2, 2));
    expect_datagrams(emptied.tick(ms(0)), {Msg().heartbeat(R1, 4, 3, 1), Msg().heartbeat(R2, 4, 3, 2)});
}

// An assertion of liveliness: a HEARTBEAT with the liveliness and final
// flags to every matched reader at once, numbered like the periodic ones,
// which keep their schedule.
TEST(WriterHeartbeat, LivelinessHeartbeatsGoToEveryReaderAtOnce) {
    constexpr std::uint8_t EFL = 0x01 | 0x02 | 0x04;
    ReliableWriter w = writer_with(2);
    EXPECT_TRUE(w.liveliness_heartbeats()->empty());  // no reader: nothing
    w.add_reader_proxy(proxy(1));
    w.add_reader_proxy(proxy(2, 2));
    expect_datagrams(w.tick(ms(0)), {Msg().heartbeat(R1, 1, 2, 1), Msg().heartbeat(R2, 3, 2, 2)});
    auto r = w.liveliness_heartbeats();
    expect_datagrams(r, {Msg().heartbeat(R1, 1, 2, 3, EFL), Msg().heartbeat(R2, 3, 2, 4, EFL)});
    expect_targets((*r)[1], {reader_locator(2)});
    EXPECT_EQ(w.last_heartbeat(), ms(0));
    expect_datagrams(w.tick(ms(50)), {});
    expect_datagrams(w.tick(ms(100)), {Msg().heartbeat(R1, 1, 2, 5), Msg().heartbeat(R2, 3, 2, 6)});
    // Before the first write too: where a reader starts.
    ReliableWriter empty(config());
    empty.add_reader_proxy(proxy(1));
    expect_datagrams(empty.liveliness_heartbeats(), {Msg().heartbeat(R1, 1, 0, 1, EFL)});
}

TEST(WriterHeartbeat, NothingWithoutReaders) {
    ReliableWriter alone = writer_with(1);
    expect_datagrams(alone.tick(ms(0)), {});
    EXPECT_FALSE(alone.last_heartbeat().has_value());
}

// A reader that matched the writer only after its first changes arrived
// dropped them; its first ACKNACK acknowledges and asks for nothing. The
// writer answers with a HEARTBEAT at once, not a period later, so the reader
// asks for them and gets them while the writer's period still runs. (Until
// it answers, its HEARTBEATs announce nothing written since it was added.)
TEST(WriterHeartbeat, AReaderThatDroppedPushedChangesGetsAHeartbeatAtOnce) {
    ReliableWriter w(config());
    w.add_reader_proxy(proxy(1));
    expect_datagrams(w.write(p8(1)), {Msg().data(R1, 1, p8(1))});
    expect_datagrams(w.tick(ms(0)), {Msg().heartbeat(R1, 1, 0, 1)});
    expect_datagrams(w.write(p8(2)), {Msg().data(R1, 2, p8(2))});

    ack(w, 1, 1, {});
    expect_datagrams(w.tick(ms(10)), {Msg().heartbeat(R1, 1, 2, 2)});
    // Owed once: the period is not restarted and nothing more goes out.
    expect_datagrams(w.tick(ms(20)), {});
    ack(w, 1, 1, {1, 2});
    expect_datagrams(w.tick(ms(30)), {Msg().data(R1, 1, p8(1)).data(R1, 2, p8(2))});
    ack(w, 1, 3, {});
    expect_datagrams(w.tick(ms(40)), {});
    // Everything acknowledged: nothing more, however long.
    expect_datagrams(w.tick(ms(100)), {});
    expect_datagrams(w.tick(ms(60'000)), {});
}

// ACKNACKs that owe no extra HEARTBEAT: one that acknowledges something new,
// one that asks for changes (they are resent instead), and one from a reader
// that was sent nothing it has not acknowledged.
TEST(WriterHeartbeat, OnlyAnAcknackThatShowsDroppedChangesOwesAHeartbeat) {
    struct Case {
        const char* name;
        SequenceNumber start;  // the proxy's first state
        SequenceNumber base;
        std::vector<SequenceNumber> requested;
        std::vector<Bytes> expected;
    };
    const std::vector<Case> cases = {
        {"acknowledges 1", 0, 2, {}, {}},
        {"asks for 2", 0, 2, {2}, {Msg().data(R1, 2, p8(2))}},
        {"acknowledged everything sent", 2, 1, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Start 0: 1 and 2 go to the reader after it was matched; start 2:
        // it joined with both acknowledged.
        ReliableWriter w(config());
        if (c.start == 0) w.add_reader_proxy(proxy(1));
        ASSERT_TRUE(w.write(p8(1)));
        ASSERT_TRUE(w.write(p8(2)));
        if (c.start != 0) w.add_reader_proxy(proxy(1, c.start));
        ASSERT_TRUE(w.tick(ms(0)));  // the periodic HEARTBEAT
        ack(w, 1, c.base, c.requested);
        expect_datagrams(w.tick(ms(10)), c.expected);
    }
}

TEST(WriterRepair, LateJoinerIsRepairedThroughHeartbeatAndAcknack) {
    ReliableWriter w = writer_with(3);
    w.add_reader_proxy(proxy(1));  // late reader of a TRANSIENT_LOCAL writer: starts at 0
    expect_datagrams(w.tick(ms(0)), {Msg().heartbeat(R1, 1, 3, 1)});

    // The reader has nothing and asks for 1..3.
    ack(w, 1, 1, {1, 2, 3});
    expect_datagrams(w.tick(ms(10)), {Msg().data(R1, 1, p8(1)).data(R1, 2, p8(2)).data(R1, 3, p8(3))});

    // Repaired up to the newest change, the reader is in step again: the next
    // sample is pushed at once instead of waiting for the next heartbeat.
    expect_datagrams(w.write(p8(4)), {Msg().data(R1, 4, p8(4))});

    ack(w, 1, 5, {});
    EXPECT_EQ(w.reader_proxies()[0].highest_acked, 4);
    expect_datagrams(w.tick(ms(100)), {});  // it has everything
}

TEST(WriterRepair, AReaderRepairedShortOfTheNewestChangeStillLags) {
    ReliableWriter w = writer_with(3);
    w.add_reader_proxy(proxy(1));
    ASSERT_TRUE(w.tick(ms(0)));
    ack(w, 1, 1, {1, 2});
    expect_datagrams(w.tick(ms(10)), {Msg().data(R1, 1, p8(1)).data(R1, 2, p8(2))});
    EXPECT_EQ(w.reader_proxies()[0].highest_sent, 2);
    // Change 3 never reached it, so change 4 is not pushed either: the next
    // HEARTBEAT announces both.
    expect_datagrams(w.write(p8(4)), {});
    EXPECT_EQ(w.reader_proxies()[0].highest_sent, 3);
    expect_datagrams(w.tick(ms(100)), {Msg().heartbeat(R1, 1, 4, 2)});
    ack(w, 1, 3, {3, 4});
    expect_datagrams(w.tick(ms(110)), {Msg().data(R1, 3, p8(3)).data(R1, 4, p8(4))});
    expect_datagrams(w.write(p8(5)), {Msg().data(R1, 5, p8(5))});
}

TEST(WriterRepair, RepairsShareADatagramOnlyAtFourOctetBoundaries) {
    struct Case {
        std::size_t size;
        bool shared;
    };
    for (const Case c : {Case{8, true}, Case{5, false}}) {
        ReliableWriter w(config());
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE(w.write(payload_of(c.size, static_cast<std::uint8_t>(i))));
        ReaderProxy p = proxy(1, 3);
        p.highest_acked = 1;  // received 1..3, acknowledged 1
        w.add_reader_proxy(p);
        ASSERT_TRUE(w.tick(ms(0)));  // initial heartbeat

        ack(w, 1, 2, {2, 3});
        w.solicit_acknowledgements();  // a HEARTBEAT with the repairs
        const Bytes a = payload_of(c.size, 2);
        const Bytes b = payload_of(c.size, 3);
        SCOPED_TRACE(c.size);
        if (c.shared) {
            // DATA 2, DATA 3 and the heartbeat in one datagram.
            expect_datagrams(w.tick(ms(100)), {Msg().data(R1, 2, a).data(R1, 3, b).heartbeat(R1, 2, 3, 2)});
        } else {
            // 20 + 4 + 25 = 49: every following submessage needs a fresh datagram.
            expect_datagrams(w.tick(ms(100)),
                             {Msg().data(R1, 2, a), Msg().data(R1, 3, b), Msg().heartbeat(R1, 2, 3, 2)});
        }
    }
}

TEST(WriterRepair, EmptyBitmapOnlyAcknowledges) {
    ReliableWriter w = writer_with(3);
    w.add_reader_proxy(proxy(1));
    ASSERT_TRUE(w.tick(ms(0)));

    ack(w, 1, 1, {});  // acknowledges nothing, asks for nothing
    EXPECT_TRUE(w.reader_proxies()[0].requested_changes.empty());
    expect_datagrams(w.tick(ms(10)), {});

    ack(w, 1, 4, {});  // everything up to 3 acknowledged
    EXPECT_EQ(w.reader_proxies()[0].highest_acked, 3);
    EXPECT_TRUE(w.reader_proxies()[0].requested_changes.empty());
    expect_datagrams(w.tick(ms(100)), {});

    // The same through the set form of the ACKNACK.
    ReliableWriter v = writer_with(3);
    v.add_reader_proxy(proxy(1));
    ASSERT_TRUE(v.tick(ms(0)));
    v.handle_acknack(reader_guid(1), SequenceNumberSet{1, 0, {}});
    expect_datagrams(v.tick(ms(10)), {});
    v.handle_acknack(reader_guid(1), SequenceNumberSet::from_missing(1, std::vector<SequenceNumber>{2}));
    expect_datagrams(v.tick(ms(20)), {Msg().data(R1, 2, p8(2))});
}

TEST(WriterRepair, EvictedChangesAreAnsweredWithGap) {
    ReliableWriter w = writer_with(5, config(1472, 1344, HistoryLimit::keep_last(2)));  // holds 4, 5
    w.add_reader_proxy(proxy(1));
    ASSERT_TRUE(w.tick(ms(0)));

    ack(w, 1, 1, {1, 2, 3, 4});
    expect_datagrams(w.tick(ms(10)), {Msg().gap(R1, 1, 3).data(R1, 4, p8(4))});

    ack(w, 1, 1, {2});
    expect_datagrams(w.tick(ms(20)), {Msg().gap(R1, 2, 2)});  // exactly the one number
}

TEST(WriterRepair, NumbersConsumedByFailedWritesAreGaps) {
    ReliableWriter w(config());
    ASSERT_TRUE(w.write(p8(1)));
    ASSERT_FALSE(w.write_lifecycle(KeyHash{}, 0));  // consumes 2, stores nothing
    ASSERT_TRUE(w.write(p8(3)));
    w.add_reader_proxy(proxy(1));
    ASSERT_TRUE(w.tick(ms(0)));
    ack(w, 1, 1, {1, 2, 3});
    expect_datagrams(w.tick(ms(10)), {Msg().data(R1, 1, p8(1)).gap(R1, 2, 2).data(R1, 3, p8(3))});
}

TEST(WriterRepair, HostileAcknacksAffectOnlyThemselves) {
    ReliableWriter w = writer_with(3);
    w.add_reader_proxy(proxy(1, 3));
    w.add_reader_proxy(proxy(2, 0));
    ASSERT_TRUE(w.tick(ms(0)));

    // Reader 1: numbers never written, zero and negative ones, and a base far
    // beyond the last change.
    ack(w, 1, std::numeric_limits<SequenceNumber>::min(), {-5, 0, 4, 1'000'000, INT64_MAX});
    EXPECT_TRUE(w.reader_proxies()[0].requested_changes.empty());
    ack(w, 1, INT64_MAX, {INT64_MAX});
    EXPECT_EQ(w.reader_proxies()[0].highest_acked, 3);  // cannot acknowledge beyond the last change
    // Reader 2 asks for real changes in the same round.
    ack(w, 2, 1, {2, 5, 9});
    expect_datagrams(w.tick(ms(10)), {Msg().data(R2, 2, p8(2))});

    // Reader 1 is still repaired later: its acknowledgement did not swallow
    // the next change.
    expect_datagrams(w.write(p8(4)), {Msg().data(R1, 4, p8(4))});
    ack(w, 1, 4, {4});
    expect_datagrams(w.tick(ms(20)), {Msg().data(R1, 4, p8(4))});

    // A full 256-bit set from a reader whose writer holds 4 changes asks for
    // those 4 only.
    SequenceNumberSet all{1, 256, std::vector<std::uint32_t>(8, 0xFFFFFFFFu)};
    w.handle_acknack(reader_guid(2), all);
    EXPECT_EQ(w.reader_proxies()[1].requested_changes.count(), 4u);
}

TEST(WriterRepair, HugeRequestedRangeIsServedAsIntervals) {
    ReliableWriter w = writer_with(5, config(1472, 1344, HistoryLimit::keep_last(2)));
    ReaderProxy p = proxy(1, 5);
    p.highest_acked = 0;
    p.requested_changes.insert_range(1, INT64_MAX);  // never expanded number by number
    w.add_reader_proxy(p);
    const auto before = rtps_counters().retransmits->get();
    expect_datagrams(w.tick(ms(0)), {Msg().gap(R1, 1, 3).data(R1, 4, p8(4)).data(R1, 5, p8(5)).heartbeat(R1, 4, 5, 1)});
    EXPECT_EQ(rtps_counters().retransmits->get() - before, 5u);
    EXPECT_TRUE(w.reader_proxies()[0].requested_changes.empty());
}

TEST(WriterRepair, OneNackedFragmentIsResentAlone) {
    ReliableWriter w(config(1472, 1344));
    w.add_reader_proxy(proxy(1));
    const Bytes p = payload_of(3000, 5);  // fragments of 1344, 1344, 312
    auto first = w.write(p);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 3u);
    ASSERT_TRUE(w.tick(ms(0)));

    const auto& c = rtps_counters();
    const auto retransmits = c.retransmits->get();
    const auto fragmented = c.fragmented_samples->get();
    w.handle_nackfrag(reader_guid(1), nack_frag(1, 2, {2}));
    auto r = w.tick(ms(10));
    expect_datagrams(r, {Msg().data_frag(R1, 1, 2, 1344, p)});
    expect_targets((*r)[0], {reader_locator(1)});
    EXPECT_EQ(c.retransmits->get() - retransmits, 1u);
    EXPECT_EQ(c.fragmented_samples->get() - fragmented, 1u);
    expect_datagrams(w.tick(ms(20)), {});  // served once

    // A set of 256 bits names fragments 1..3 only.
    w.handle_nackfrag(reader_guid(1), nack_frag(1, 1, {1, 2, 3, 100, 256}));
    expect_datagrams(w.tick(ms(30)), {Msg().data_frag(R1, 1, 1, 1344, p), Msg().data_frag(R1, 1, 2, 1344, p),
                                      Msg().data_frag(R1, 1, 3, 1344, p)});
}

TEST(WriterRepair, RepairOrderAndOneTargetListPerReaderInATick) {
    ReliableWriter w(config(1472, 1344));
    w.add_reader_proxy(proxy(1));
    w.add_reader_proxy(proxy(2));
    const Bytes big = payload_of(3000, 5);  // 1: three fragments
    ASSERT_TRUE(w.write(big));
    ASSERT_TRUE(w.write(p8(2)));  // 2: whole
    ASSERT_TRUE(w.tick(ms(0)));

    w.handle_nackfrag(reader_guid(1), nack_frag(1, 2, {2}));
    ack(w, 1, 1, {1, 2});
    w.solicit_acknowledgements();
    auto r = w.tick(ms(100));
    // Reader 1: the fragment repair first, then the change repairs (the
    // fragmented change as its own DATA_FRAG datagrams), DATA 2 sharing its
    // datagram with the HEARTBEAT; reader 2: only the HEARTBEAT, which
    // announces nothing written since it was added (it has not answered).
    expect_datagrams(r, {Msg().data_frag(R1, 1, 2, 1344, big), Msg().data_frag(R1, 1, 1, 1344, big),
                         Msg().data_frag(R1, 1, 2, 1344, big), Msg().data_frag(R1, 1, 3, 1344, big),
                         Msg().data(R1, 2, p8(2)).heartbeat(R1, 1, 2, 3), Msg().heartbeat(R2, 1, 0, 4)});
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*r)[i].targets.get(), (*r)[0].targets.get()) << i;
    expect_targets((*r)[0], {reader_locator(1)});
    expect_targets((*r)[5], {reader_locator(2)});
}

TEST(WriterRepair, FaultyNackFragsChangeNothingAndTheTickGoesOn) {
    ReliableWriter w(config(1472, 1344));
    w.add_reader_proxy(proxy(1));
    w.add_reader_proxy(proxy(2));
    const Bytes big = payload_of(3000, 5);
    ASSERT_TRUE(w.write(big));                     // 1: three fragments
    ASSERT_TRUE(w.write(p8(2)));                   // 2: whole
    ASSERT_TRUE(w.write_lifecycle(KeyHash{}, 1));  // 3: lifecycle
    ASSERT_TRUE(w.tick(ms(0)));

    struct Case {
        const char* what;
        NackFragSubmessage nf;
    };
    const Case cases[] = {
        {"fragment beyond the sample", nack_frag(1, 5, {5})},
        {"fragment 0", raw_nack_frag(1, FragmentNumberSet{0, 1, {0x80000000u}})},
        {"fragment numbers past 2^32 - 1", raw_nack_frag(1, FragmentNumberSet{0xFFFFFFFFu, 2, {0x40000000u}})},
        {"whole sample", nack_frag(2, 1, {1})},
        {"lifecycle change", nack_frag(3, 1, {1})},
        {"never written", nack_frag(4, 1, {1})},
        {"other writer", nack_frag(1, 2, {2}, EntityId::from_u32(0x00009902))},
        {"empty set", nack_frag(1, 1, {})},
    };
    for (const auto& c : cases) {
        w.handle_nackfrag(reader_guid(1), c.nf);
        EXPECT_TRUE(w.reader_proxies()[0].requested_fragments.empty()) << c.what;
    }
    // Reader 2's genuine request is served in the same tick.
    NackFragSubmessage good = nack_frag(1, 3, {3});
    w.handle_nackfrag(reader_guid(2), good);
    expect_datagrams(w.tick(ms(10)), {Msg().data_frag(R2, 1, 3, 1344, big)});

    // Requests at or below the acknowledged number are dropped.
    ack(w, 1, 2, {});
    w.handle_nackfrag(reader_guid(1), nack_frag(1, 1, {1}));
    EXPECT_TRUE(w.reader_proxies()[0].requested_fragments.empty());
}

TEST(WriterRepair, FragmentRequestsForAGoneChangeGetOneGap) {
    // Change 1 was pushed out before the reader joined: gone for it.
    ReliableWriter w(config(1472, 1344, HistoryLimit::keep_last(1)));
    ASSERT_TRUE(w.write(payload_of(3000)));
    ASSERT_TRUE(w.write(p8(2)));  // evicts 1
    w.add_reader_proxy(proxy(1));
    ASSERT_TRUE(w.tick(ms(0)));
    const auto retransmits = rtps_counters().retransmits->get();
    w.handle_nackfrag(reader_guid(1), nack_frag(1, 1, {1, 2, 3}));
    expect_datagrams(w.tick(ms(10)), {Msg().gap(R1, 1, 1)});
    EXPECT_EQ(rtps_counters().retransmits->get(), retransmits);
}

TEST(WriterRepair, AChangePushedOutOfItsDepthStaysForAReaderThatStillNeedsIt) {
    // KEEP_LAST 1 of one instance: 2 pushes 1 out, but reader 1 has not
    // acknowledged 1 yet and is repaired; reader 2, which joined after 2 was
    // written, gets a GAP for it.
    ReliableWriter w(config(1472, 1344, HistoryLimit::keep_last(1)));
    w.add_reader_proxy(proxy(1));
    ASSERT_TRUE(w.write(p8(1)));
    ASSERT_TRUE(w.write(p8(2)));
    w.add_reader_proxy(proxy(2));
    ASSERT_TRUE(w.tick(ms(0)));
    ack(w, 1, 1, {1});
    ack(w, 2, 1, {1});
    expect_datagrams(w.tick(ms(10)), {Msg().data(R1, 1, p8(1)), Msg().gap(R2, 1, 1)});
    // Once every reader acknowledged it, the next write drops it.
    ack(w, 1, 3, {});
    ack(w, 2, 3, {});
    ASSERT_TRUE(w.write(p8(3)));
    EXPECT_EQ(w.history().min_sn(), 3);
}

TEST(WriterRepair, SupersededChangesPastTheBudgetAreAnsweredWithGap) {
    // KEEP_LAST 1 of one instance with room for two superseded 8-octet
    // changes: a reader that acknowledges nothing is repaired the two newest
    // of them and gets a GAP for the older ones.
    auto cfg = config(1472, 1344, HistoryLimit::keep_last(1));
    cfg.superseded_budget = 16;
    ReliableWriter w(std::move(cfg));
    w.add_reader_proxy(proxy(1));
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(w.write(p8(i)));
    EXPECT_EQ(w.history().min_sn(), 3);
    ASSERT_TRUE(w.tick(ms(0)));
    ack(w, 1, 1, {1, 2, 3, 4, 5});
    expect_datagrams(w.tick(ms(10)),
                     {Msg().gap(R1, 1, 2).data(R1, 3, p8(3)).data(R1, 4, p8(4)).data(R1, 5, p8(5))});
}

TEST(WriterRepair, ASampleKeepsTheFragmentationItWasFirstSentWith) {
    // Fragmented at 1344; the writer then moves to 63000 / 64000.
    ReliableWriter w(config(1472, 1344));
    w.add_reader_proxy(proxy(1));
    const Bytes p = payload_of(3000, 11);
    ASSERT_TRUE(w.write(p));
    ASSERT_TRUE(w.tick(ms(0)));
    w.set_fragmentation(63000, 64000);

    w.handle_nackfrag(reader_guid(1), nack_frag(1, 3, {3}));
    expect_datagrams(w.tick(ms(10)), {Msg().data_frag(R1, 1, 3, 1344, p)});
    ack(w, 1, 1, {1});
    expect_datagrams(w.tick(ms(20)), {Msg().data_frag(R1, 1, 1, 1344, p), Msg().data_frag(R1, 1, 2, 1344, p),
                                      Msg().data_frag(R1, 1, 3, 1344, p)});

    // Fragmented at 63000 / 64000; the writer then moves to 1344 / 1472: the
    // repair still cuts 63000-octet fragments, in datagrams of that size.
    ReliableWriter big(config(64000, 63000));
    big.add_reader_proxy(proxy(1));
    const Bytes q = payload_of(100000, 3);
    ASSERT_TRUE(big.write(q));
    ASSERT_TRUE(big.tick(ms(0)));
    big.set_fragmentation(1344, 1472);
    big.handle_nackfrag(reader_guid(1), nack_frag(1, 2, {2}));
    expect_datagrams(big.tick(ms(10)), {Msg().data_frag(R1, 1, 2, 63000, q)});

    // A sample that went out whole is fragmented with the settings in force
    // when it first needs fragments.
    ReliableWriter whole(config(64000, 63000));
    whole.add_reader_proxy(proxy(1));
    const Bytes s = payload_of(2000, 4);
    expect_datagrams(whole.write(s), {Msg().data(R1, 1, s)});
    ASSERT_TRUE(whole.tick(ms(0)));
    whole.set_fragmentation(1344, 1472);
    ack(whole, 1, 1, {1});
    expect_datagrams(whole.tick(ms(10)), {Msg().data_frag(R1, 1, 1, 1344, s), Msg().data_frag(R1, 1, 2, 1344, s)});
    whole.set_fragmentation(500, 1472);
    whole.handle_nackfrag(reader_guid(1), nack_frag(1, 2, {2}));
    expect_datagrams(whole.tick(ms(20)), {Msg().data_frag(R1, 1, 2, 1344, s)});
}

TEST(WriterRepair, LifecycleChangesAreRepairedAsTheSameLifecycleData) {
    KeyHash kh{};
    for (std::size_t i = 0; i < kh.size(); ++i) kh[i] = static_cast<std::uint8_t>(i * 3 + 1);
    for (const std::uint32_t bits : {0x1u, 0x2u, 0x3u, 0x5u}) {
        ReliableWriter w = writer_with(2);
        w.add_reader_proxy(proxy(1, 2));  // in step
        w.add_reader_proxy(proxy(2, 0));  // lagging
        const Bytes key = {0x00, 0x00, 0x00, 0x02, 0, 0, 0, 2, 'K', 0, 0, 0};
        auto fresh = w.write_lifecycle(kh, bits, key);
        expect_datagrams(fresh, {Msg().lifecycle(R1, 3, kh, bits, key)});
        ASSERT_TRUE(w.tick(ms(0)));

        ack(w, 2, 1, {1, 3});
        ack(w, 1, 3, {3});
        SCOPED_TRACE(bits);
        expect_datagrams(w.tick(ms(10)), {Msg().lifecycle(R1, 3, kh, bits, key),
                                          Msg().data(R2, 1, p8(1)).lifecycle(R2, 3, kh, bits, key)});
    }
}

TEST(WriterRepair, LifecycleRepairToAReaderWithoutKeysCarriesNoKey) {
    KeyHash kh{};
    kh[5] = 5;
    const Bytes key = {0x00, 0x00, 0x00, 0x02, 0, 0, 0, 2, 'K', 0, 0, 0};
    ReliableWriter w = writer_with(2);
    auto keyless = proxy(2, 0);  // lagging
    keyless.lifecycle_key = false;
    w.add_reader_proxy(keyless);
    ASSERT_TRUE(w.write_lifecycle(kh, 1, key));
    ASSERT_TRUE(w.tick(ms(0)));
    ack(w, 2, 3, {3});
    expect_datagrams(w.tick(ms(10)), {Msg().lifecycle(R2, 3, kh, 1)});
}

TEST(WriterRepair, AFailedTickSendsNothingAndStaysDue) {
    // 20 + 4 + 28 > 40: no HEARTBEAT fits.
    ReliableWriter w(config(40, 1344));
    ASSERT_TRUE(w.write(payload_of(0)));
    w.add_reader_proxy(proxy(1));
    expect_error(w.tick(ms(0)), "submessage does not fit into fresh datagram");
    EXPECT_FALSE(w.last_heartbeat().has_value());
    expect_error(w.tick(ms(1)), "submessage does not fit into fresh datagram");

    // A GAP for a gone change that cannot fit either.
    ReliableWriter g(config(40, 1344, HistoryLimit::keep_last(1)));
    ASSERT_TRUE(g.write(payload_of(0)));
    ASSERT_TRUE(g.write(payload_of(0)));  // evicts 1
    g.add_reader_proxy(proxy(1));
    g.handle_nackfrag(reader_guid(1), nack_frag(1, 1, {1}));
    expect_error(g.tick(ms(0)), "GAP submessage does not fit into MTU");
    // The request was taken; only the heartbeat is still due (and still fails).
    EXPECT_TRUE(g.reader_proxies()[0].requested_fragments.empty());
}

TEST(WriterRepair, AcknackFromAnUnknownReaderChangesNothing) {
    ReliableWriter w = writer_with(3);
    w.add_reader_proxy(proxy(1));
    ASSERT_TRUE(w.tick(ms(0)));
    w.handle_acknack(reader_guid(9), 4, std::vector<SequenceNumber>{1, 2});
    EXPECT_EQ(w.reader_proxies()[0].highest_acked, 0);
    EXPECT_TRUE(w.reader_proxies()[0].requested_changes.empty());
    expect_datagrams(w.tick(ms(10)), {});
}


// The participant every datagram names in its INFO_DST, checked against the
// reader ids of its submessages: all of them belong to that participant's
// reader. Counts the datagrams per reader number.
void expect_addressed(const OutboundResult& r, std::map<std::uint8_t, std::size_t>& per_reader, const char* what) {
    ASSERT_TRUE(r.has_value()) << what << ": " << r.error().to_string();
    for (const auto& d : *r) {
        auto parsed = decode_datagram(d.bytes);
        ASSERT_TRUE(parsed.has_value()) << what;
        ASSERT_EQ(parsed->destinations.size(), 1u) << what;
        EXPECT_EQ(parsed->destinations[0].from, 0u) << what << ": INFO_DST right after the header";
        const GuidPrefix to = parsed->destinations[0].guid_prefix;
        std::uint8_t n = 0;
        for (std::uint8_t i = 1; i < 10; ++i) {
            if (reader_guid(i).prefix == to) n = i;
        }
        ASSERT_NE(n, 0) << what << ": INFO_DST names no matched reader";
        ++per_reader[n];
        ASSERT_GE(parsed->submessages.size(), 2u) << what;
        for (std::size_t i = 1; i < parsed->submessages.size(); ++i) {
            const EntityId reader_id = std::visit(
                [](const auto& s) -> EntityId {
                    if constexpr (requires { s.reader_id; }) {
                        return s.reader_id;
                    } else {
                        ADD_FAILURE() << "unexpected submessage";
                        return EntityId{};
                    }
                },
                parsed->submessages[i]);
            EXPECT_EQ(reader_id, reader_guid(n).entity_id) << what << ": submessage " << i;
        }
        // Sent where that reader is, and only there.
        expect_targets(d, {reader_locator(n)});
    }
}

TEST(WriterAddressing, EveryDatagramNamesTheParticipantOfItsReader) {
    // Small samples go whole, a 3000-octet one in three DATA_FRAGs; a history
    // of 4 so early changes are gone (GAP) by the time they are asked for.
    ReliableWriter w(config(1472, 1344, HistoryLimit::keep_last(4)));
    w.add_reader_proxy(proxy(1));
    w.add_reader_proxy(proxy(2));
    std::map<std::uint8_t, std::size_t> sent;
    expect_addressed(w.write(p8(1)), sent, "write");
    expect_addressed(w.write(payload_of(3000)), sent, "fragmented write");
    expect_addressed(w.write_lifecycle(KeyHash{}, 1), sent, "lifecycle");
    expect_addressed(w.tick(ms(0)), sent, "heartbeats");
    expect_addressed(w.write_with_heartbeat(p8(4), ms(1)), sent, "write with heartbeat");
    expect_addressed(w.write_with_heartbeat(payload_of(3000), ms(2)), sent, "fragmented write with heartbeat");
    EXPECT_EQ(sent[1], sent[2]);
    EXPECT_GE(sent[1], 11u);

    // Repairs: a gone change (GAP), a whole one, a fragmented one, a
    // lifecycle one, and single fragments.
    sent.clear();
    w.handle_acknack(reader_guid(1), 1, std::vector<SequenceNumber>{1, 2, 3, 4, 5});
    w.handle_nackfrag(reader_guid(2), [] {
        NackFragSubmessage n = nack_frag(5, 2, {2, 3});
        n.reader_id = R2;
        return n;
    }());
    w.handle_nackfrag(reader_guid(2), [] {
        NackFragSubmessage n = nack_frag(1, 1, {1});  // gone: GAP
        n.reader_id = R2;
        return n;
    }());
    expect_addressed(w.tick(ms(3)), sent, "repairs");
    EXPECT_GE(sent[1], 4u);  // DATA, three DATA_FRAGs, lifecycle, ...
    // Two fragments (and a GAP, unless the history still holds change 1
    // because no reader has acknowledged it).
    EXPECT_GE(sent[2], 2u);

    // An ACKNACK that names reader 1's entity id from another participant (a
    // participant that took over reader 1's locators) serves reader 1 nothing.
    const SequenceNumber acked = w.reader_proxies()[0].highest_acked;
    const Guid impostor{reader_guid(7).prefix, R1};
    w.handle_acknack(impostor, 6, std::vector<SequenceNumber>{1, 2, 3});
    EXPECT_EQ(w.reader_proxies()[0].highest_acked, acked);
    EXPECT_TRUE(w.reader_proxies()[0].requested_changes.empty());
    expect_datagrams(w.tick(ms(4)), {});
}

}  // namespace
}  // namespace kaldrin::rtps
