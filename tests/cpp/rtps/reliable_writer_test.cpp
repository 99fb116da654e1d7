/*
 * Tests a reliable RTPS writer by building a ReliableWriter from the config(...) helper, adding
 * reader proxies, and then calling write, write_with_heartbeat, write_lifecycle, handle_acknack,
 * tick or set_fragmentation. The returned datagrams are compared octet for octet against Msg()
 * builders or read back with decode_datagram. The order of calls matters: a proxy's highest_sent
 * decides whether a write pushes to that reader, and a handle_acknack before a write marks a
 * reader as having answered a HEARTBEAT. Many tests also check the history cache and
 * last_sequence_number after a refused call, showing which failures still store the change or
 * consume a number.
 */
#include "rtps/engine/reliable_writer.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/fatal.hpp"
#include "rtps/wire/datagram.hpp"
#include "rtps/writer_test_support.hpp"

namespace kaldrin::rtps {
namespace {

using namespace kaldrin::rtps::test;

// Returns the message of a FatalError thrown by f, or the fixed "<no fatal error>" text when f
// returns normally, so an EXPECT_EQ against the expected message fails readably either way; other
// exception types pass through.
std::string fatal_text(auto&& f) {
    try {
        f();
    } catch (const FatalError& e) {
        return e.message();
    }
    return "<no fatal error>";
}

// Each bad pair is refused by the constructor and by set_fragmentation with the same message; the
// cases with fragment_size 0 and a bad mtu show the fragment size is checked before the mtu.
TEST(ReliableWriter, BadConfigurationIsFatalFragmentSizeFirst) {
    struct Case {
        std::uint32_t fragment_size;
        std::uint64_t mtu;
        const char* text;
    };
    const Case cases[] = {
        {0, 10, "fragment_size must be > 0"},
        {0, 1472, "fragment_size must be > 0"},
        {1344, 19, "mtu must accommodate RTPS header"},
        {1344, 0, "mtu must accommodate RTPS header"},
    };
    for (const auto& c : cases) {
        // The writer is built inside the lambda, so a throwing constructor leaves nothing in
        // scope.
        EXPECT_EQ(fatal_text([&] { ReliableWriter w(config(c.mtu, c.fragment_size)); }), c.text);
        ReliableWriter w(config());
        EXPECT_EQ(fatal_text([&] { w.set_fragmentation(c.fragment_size, c.mtu); }), c.text);
        // The defaults of config() are fragment_size 1344 and mtu 1472, and a refused
        // set_fragmentation keeps them.
        EXPECT_EQ(w.fragment_size(), 1344u);  // unchanged by the refused call
        EXPECT_EQ(w.mtu(), 1472u);
    }
    // config takes the mtu first; mtu 20 is just the 20-octet RTPS header, so 19 is the first
    // refused value and fragment_size 1 the smallest nonzero one.
    ReliableWriter w(config(20, 1));  // the smallest accepted values
    w.set_fragmentation(63000, 64000);
    EXPECT_EQ(w.fragment_size(), 63000u);
    EXPECT_EQ(w.mtu(), 64000u);
}

TEST(ReliableWriter, FirstSampleToAnInStepReaderIsOneDataDatagram) {
    ReliableWriter w(config());
    w.add_reader_proxy(proxy(1));
    const Bytes payload{0x00, 0x01, 0x00, 0x00, 'a', 'b', 'c', 'd'};
    auto r = w.write(payload);
    const Bytes expected{
        'R',  'T',  'P',  'S',  0x02, 0x05, 0x01, 0xF0,                          // header, version 2.5, vendor
        0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C,  // writer prefix
        0x0E, 0x01, 0x0C, 0x00,                                                  // INFO_DST, E, 12 octets
        0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0x01,  // the reader's prefix
        0x15, 0x05, 0x1C, 0x00,                                                  // DATA, E|D, 28 octets
        0x00, 0x00, 0x10, 0x00,                                                  // extraFlags, octetsToInlineQos
        0x00, 0x00, 0x35, 0x07,                                                  // reader id
        0x00, 0x00, 0x12, 0x02,                                                  // writer id
        0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,                          // sn 1
        0x00, 0x01, 0x00, 0x00, 'a',  'b',  'c',  'd',                           // payload
    };
    // expect_datagrams checks both the count of datagrams and each one's exact octets.
    expect_datagrams(r, {expected});
    expect_targets((*r)[0], {reader_locator(1)});
    // Pushing a change moves the proxy's highest_sent to that change's number.
    EXPECT_EQ(w.reader_proxies()[0].highest_sent, 1);

    // Our own decoder reads it back as the same DATA, meant for the reader's
    // participant.
    auto parsed = decode_datagram((*r)[0].bytes);
    ASSERT_TRUE(parsed.has_value());
    // The INFO_DST comes first and the DATA second, which is why index 1 is read below.
    ASSERT_EQ(parsed->submessages.size(), 2u);
    EXPECT_EQ(parsed->destinations, (std::vector<InfoDestination>{{0, reader_guid(1).prefix}}));
    const auto& d = std::get<DataSubmessage>(parsed->submessages[1]);
    EXPECT_EQ(d.writer_sn, 1);
    EXPECT_EQ(d.reader_id, reader_guid(1).entity_id);
    EXPECT_EQ(d.writer_id, WRITER_ID);
    EXPECT_EQ(*d.serialized_payload, payload);
    // A plain sample never sets the key flag.
    EXPECT_FALSE(d.key_flag);
}

// With no proxies, write returns an empty list rather than an error, yet still numbers the change
// 1 and stores its payload.
TEST(ReliableWriter, WriteWithoutReadersStoresTheChange) {
    ReliableWriter w(config());
    auto r = w.write(payload_of(10));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(w.history().max_sn(), 1);
    EXPECT_EQ(w.last_sequence_number(), 1);
    EXPECT_EQ(*w.history().find(1)->payload, payload_of(10));
}

// The two-span overload must give the same octets as one span: 12 octets fit one DATA, and 5000
// octets need four 1344-octet fragments (3 × 1344 = 4032 < 5000).
TEST(ReliableWriter, APayloadInTwoPartsIsStoredAndSentAsOne) {
    for (const std::size_t size : {std::size_t{12}, std::size_t{5000}}) {
        const Bytes whole = payload_of(size, 3);
        const std::span<const std::uint8_t> all(whole);
        ReliableWriter joined(config());
        ReliableWriter parts(config());
        joined.add_reader_proxy(proxy(1));
        parts.add_reader_proxy(proxy(1));
        auto a = joined.write(whole);
        auto b = parts.write(all.first(4), all.subspan(4));
        ASSERT_TRUE(a.has_value() && b.has_value());
        EXPECT_EQ(bytes_of(*a), bytes_of(*b)) << size;
        EXPECT_EQ(*parts.history().find(1)->payload, whole);
        // A buffer the pool hands back is refilled from both parts as well.
        for (int i = 0; i < 40; ++i) {
            a = joined.write(whole);
            b = parts.write(all.first(4), all.subspan(4));
            ASSERT_TRUE(a.has_value() && b.has_value());
            ASSERT_EQ(bytes_of(*a), bytes_of(*b));
        }
    }
}

// Each in-step reader gets a separate datagram carrying its own reader entity id, in the order the
// proxies were added.
TEST(ReliableWriter, EveryInStepReaderGetsItsOwnDatagramInMatchingOrder) {
    ReliableWriter w(config());
    w.add_reader_proxy(proxy(1));
    w.add_reader_proxy(proxy(2));
    const Bytes p = payload_of(12);
    auto r = w.write(p);
    expect_datagrams(r, {Msg().data(reader_guid(1).entity_id, 1, p), Msg().data(reader_guid(2).entity_id, 1, p)});
    expect_targets((*r)[0], {reader_locator(1)});
    expect_targets((*r)[1], {reader_locator(2)});
}

// The sizes straddle the fragment size: 1344 fits one DATA, 1345 needs two fragments, 4032 = 3 ×
// 1344 needs exactly three, and an empty payload is still one DATA.
TEST(ReliableWriter, FragmentationBoundary) {
    struct Case {
        std::size_t size;
        std::uint32_t fragment_size;
        std::uint64_t mtu;
        std::size_t datagrams;  // 1 and fragmented == false: one DATA
        bool fragmented;
    };
    const Case cases[] = {
        {1344, 1344, 1472, 1, false},    {1345, 1344, 1472, 2, true},
        {4032, 1344, 1472, 3, true},                                 // exactly three full fragments
        {63000, 63000, 64000, 1, false}, {0, 1344, 1472, 1, false},  // an empty sample is one DATA
    };
    for (const auto& c : cases) {
        ReliableWriter w(config(c.mtu, c.fragment_size));
        w.add_reader_proxy(proxy(1));
        const Bytes p = payload_of(c.size, 3);
        auto r = w.write(p);
        std::vector<Bytes> expected;
        if (!c.fragmented) {
            expected.push_back(Msg().data(reader_guid(1).entity_id, 1, p));
        } else {
            // Fragment numbers start at 1 and run to the expected datagram count.
            for (std::uint32_t n = 1; n <= c.datagrams; ++n) {
                expected.push_back(
                    Msg().data_frag(reader_guid(1).entity_id, 1, n, static_cast<std::uint16_t>(c.fragment_size), p));
            }
        }
        SCOPED_TRACE(c.size);
        expect_datagrams(r, expected);
        for (const auto& d : *r) {
            expect_targets(d, {reader_locator(1)});
            // All datagrams from one write point at the same target list object.
            EXPECT_EQ(d.targets.get(), (*r)[0].targets.get());  // one list shared by the operation
        }
        // The stored change records the fragment size only when it was sent fragmented, and 0
        // otherwise.
        EXPECT_EQ(w.history().find(1)->fragment_size, c.fragmented ? c.fragment_size : 0u);
    }
}

// A 1345-octet sample with 1344-octet fragments gives fragment 2 with one octet, p[1344], while
// fragment_size and sample_size still state 1344 and 1345.
TEST(ReliableWriter, LastFragmentCarriesTheRemainder) {
    ReliableWriter w(config(1472, 1344));
    w.add_reader_proxy(proxy(1));
    const Bytes p = payload_of(1345, 9);
    auto r = w.write(p);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 2u);
    auto second = decode_datagram((*r)[1].bytes);
    ASSERT_TRUE(second.has_value());
    const auto& f = std::get<DataFragSubmessage>(second->submessages.at(1));  // after the INFO_DST
    EXPECT_EQ(f.fragment_starting_num, 2u);
    EXPECT_EQ(f.fragment_size, 1344u);
    EXPECT_EQ(f.sample_size, 1345u);
    ASSERT_EQ(f.serialized_payload->size(), 1u);
    EXPECT_EQ((*f.serialized_payload)[0], p[1344]);
}

// After ten writes without readers, a proxy at 0 is behind sn 11, so nothing is pushed; its
// highest_sent still steps from 0 to 1 for the new change.
TEST(ReliableWriter, LaggingReaderGetsNothingPushedAndMovesUpOneAChange) {
    ReliableWriter w(config());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.write(payload_of(4)));
    w.add_reader_proxy(proxy(1));  // starts at 0, like a late reader of a TRANSIENT_LOCAL writer
    auto r = w.write(payload_of(4));
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(w.reader_proxies()[0].highest_sent, 1);

    // A reader ahead of the writer is left alone.
    ReliableWriter ahead(config());
    // proxy's second argument sets highest_sent; 5 is past the new sn 1, so the proxy keeps 5.
    ahead.add_reader_proxy(proxy(1, 5));
    auto r2 = ahead.write(payload_of(4));
    ASSERT_TRUE(r2.has_value());
    EXPECT_TRUE(r2->empty());
    EXPECT_EQ(ahead.reader_proxies()[0].highest_sent, 5);
}

// The HEARTBEAT shares the DATA's datagram only when the sum in the comment below is a multiple of
// 4; otherwise it goes out as a second datagram.
TEST(ReliableWriter, WriteWithHeartbeatPacksByAlignment) {
    struct Case {
        std::size_t size;
        bool one_datagram;
    };
    // 20 + 24 + 5 is not a multiple of 4, 20 + 24 + 8 is.
    for (const Case c : {Case{5, false}, Case{8, true}}) {
        ReliableWriter w(config());
        w.add_reader_proxy(proxy(1));
        // An acknack with base 1 acknowledges nothing but marks the reader as having answered, so
        // write_with_heartbeat adds a HEARTBEAT for it.
        w.handle_acknack(reader_guid(1), 1, std::vector<SequenceNumber>{});  // it heard a HEARTBEAT before
        const Bytes p = payload_of(c.size);
        auto r = w.write_with_heartbeat(p, ms(7));
        const EntityId rid = reader_guid(1).entity_id;
        if (c.one_datagram) {
            // heartbeat takes the reader id, the first and last sequence numbers and the heartbeat
            // count.
            expect_datagrams(r, {Msg().data(rid, 1, p).heartbeat(rid, 1, 1, 1)});
        } else {
            expect_datagrams(r, {Msg().data(rid, 1, p), Msg().heartbeat(rid, 1, 1, 1)});
        }
        // write_with_heartbeat stamps the given time as last_heartbeat and counts one HEARTBEAT
        // per reader.
        EXPECT_EQ(w.last_heartbeat(), ms(7));
        EXPECT_EQ(w.heartbeat_count(), 1u);
    }
}

// Reader 1 is in step for sn 3 and gets both DATA_FRAGs and then its HEARTBEAT; lagging reader 2
// gets only a HEARTBEAT. The count goes 1 then 2 because it rises with each HEARTBEAT built.
TEST(ReliableWriter, WriteWithHeartbeatServesEveryKindOfReader) {
    ReliableWriter w(config(1472, 1344));
    ASSERT_TRUE(w.write(payload_of(4)));  // sn 1
    ASSERT_TRUE(w.write(payload_of(4)));  // sn 2
    ReaderProxy acked = proxy(1, 2);      // in step, acknowledged 1..2
    w.add_reader_proxy(acked);
    w.add_reader_proxy(proxy(2, 0));      // lagging
    // Both heard a HEARTBEAT before: they are told of every sample.
    w.handle_acknack(reader_guid(1), 3, std::vector<SequenceNumber>{});
    // Base 3 for reader 1 acknowledges 1 and 2; base 1 for reader 2 acknowledges nothing.
    w.handle_acknack(reader_guid(2), 1, std::vector<SequenceNumber>{});
    const Bytes p = payload_of(2000, 1);  // fragmented: 1344 + 656
    auto r = w.write_with_heartbeat(p, ms(1));
    const EntityId r1 = reader_guid(1).entity_id;
    const EntityId r2 = reader_guid(2).entity_id;
    expect_datagrams(r, {
                            Msg().data_frag(r1, 3, 1, 1344, p), Msg().data_frag(r1, 3, 2, 1344, p),
                            Msg().heartbeat(r1, 3, 3, 1),  // first = highest_acked + 1
                            Msg().heartbeat(r2, 1, 3, 2),  // first = lowest held
                        });
    // The lagging reader still steps from 0 to 1 for the new change.
    EXPECT_EQ(w.reader_proxies()[1].highest_sent, 1);

    // Without readers it still numbers, stores and stamps the heartbeat time.
    ReliableWriter lonely(config());
    auto none = lonely.write_with_heartbeat(p, ms(42));
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(lonely.last_heartbeat(), ms(42));
}

// A failed write_with_heartbeat keeps change 1 stored and leaves last_heartbeat unset, so a
// HEARTBEAT is still due on the next tick.
TEST(ReliableWriter, WriteWithHeartbeatFailuresStoreTheChangeAndKeepTheHeartbeatDue) {
    struct Case {
        std::uint64_t mtu;
        std::uint32_t fragment_size;
        std::size_t size;
        const char* text;
    };
    const Case cases[] = {
        {100, 1344, 57, "submessage does not fit into fresh datagram"},  // 20 + 4 + 20 + 57 > 100
        {70000, 70000, 65516, "DATA body exceeds u16::MAX"},             // whole sample, body 65536
        {40, 1344, 0, "submessage does not fit into fresh datagram"},    // the HEARTBEAT itself
    };
    for (const auto& c : cases) {
        ReliableWriter w(config(c.mtu, c.fragment_size));
        w.add_reader_proxy(proxy(1));
        // In the second case the DATA body is 20 + 65516 = 65536, one past 65535; in the third, a
        // 40-octet mtu cannot hold even the HEARTBEAT.
        expect_error(w.write_with_heartbeat(payload_of(c.size), ms(5)), c.text);
        EXPECT_EQ(w.history().max_sn(), 1) << c.text;
        EXPECT_FALSE(w.last_heartbeat().has_value()) << c.text;
    }
}

// Bits 1, 2 and 3 map to the three not-alive change kinds, and each is tried with an empty key and
// with a serialized key; the stored payload is the key hash followed by the key.
TEST(ReliableWriter, LifecycleDataCarriesKeyHashStatusAndNeverTheDataFlag) {
    struct Case {
        std::uint32_t bits;
        ChangeKind kind;
    };
    const Case cases[] = {
        {0x1, ChangeKind::NotAliveDisposed},
        {0x2, ChangeKind::NotAliveUnregistered},
        {0x3, ChangeKind::NotAliveDisposedUnregistered},
    };
    KeyHash kh{};
    // Filling the key hash with distinct octets makes any misplaced octet show up in the
    // comparisons.
    for (std::size_t i = 0; i < kh.size(); ++i) kh[i] = static_cast<std::uint8_t>(0xC0 + i);
    // The key "BLUE" serialized big-endian after its encapsulation header.
    const Bytes key = {0x00, 0x06, 0x00, 0x03, 0, 0, 0, 5, 'B', 'L', 'U', 'E', 0, 0, 0, 0};
    for (const auto& c : cases) {
        for (const Bytes& k : {Bytes{}, key}) {
            SCOPED_TRACE(testing::Message() << "bits " << c.bits << ", key of " << k.size() << " octets");
            ReliableWriter w(config());
            w.add_reader_proxy(proxy(1));
            auto r = w.write_lifecycle(kh, c.bits, k);
            expect_datagrams(r, {Msg().lifecycle(reader_guid(1).entity_id, 1, kh, c.bits, k)});
            const auto& stored = *w.history().find(1);
            EXPECT_EQ(stored.kind, c.kind);
            Bytes kept(kh.begin(), kh.end());
            kept.insert(kept.end(), k.begin(), k.end());
            EXPECT_EQ(*stored.payload, kept);
            // Kept as a change of its instance.
            EXPECT_EQ(stored.key_hash, kh);

            auto parsed = decode_datagram((*r)[0].bytes);
            ASSERT_TRUE(parsed.has_value());
            const auto& d = std::get<DataSubmessage>(parsed->submessages.at(1));  // after the INFO_DST
            // RTPS: K means the payload is the serialized key, so a DATA
            // without payload sets neither K nor D.
            EXPECT_EQ(d.key_flag, !k.empty());
            EXPECT_EQ(Bytes(octets_of(d.serialized_payload).begin(), octets_of(d.serialized_payload).end()), k);
            // Octet 37 is the flags octet of the DATA that follows the 20-octet header and the
            // 16-octet INFO_DST.
            EXPECT_EQ((*r)[0].bytes[37] & 0x04, 0) << "D flag set on a lifecycle DATA";
        }
    }
}

// A proxy with lifecycle_key false gets the same lifecycle DATA without the key payload, while the
// other reader gets the key.
TEST(ReliableWriter, LifecycleKeyOnlyToReadersThatTakeIt) {
    KeyHash kh{};
    kh[0] = 9;
    const Bytes key = {0x00, 0x06, 0x00, 0x00, 0, 0, 0, 4, 'R', 'E', 'D', 0};
    ReliableWriter w(config());
    w.add_reader_proxy(proxy(1));
    auto keyless = proxy(2);
    keyless.lifecycle_key = false;
    w.add_reader_proxy(keyless);
    auto r = w.write_lifecycle(kh, 0x3, key);
    expect_datagrams(r, {Msg().lifecycle(reader_guid(1).entity_id, 1, kh, 0x3, key),
                         Msg().lifecycle(reader_guid(2).entity_id, 1, kh, 0x3)});
}

// A 2000-octet key cannot fit the default 1472-octet mtu, so the DATA goes without it and the
// history keeps only the key hash.
TEST(ReliableWriter, LifecycleKeyTooLargeForTheMtuStaysBehind) {
    KeyHash kh{};
    kh[0] = 7;
    const Bytes key(2000, 0xAA);
    ReliableWriter w(config());
    w.add_reader_proxy(proxy(1));
    auto r = w.write_lifecycle(kh, 0x1, key);
    expect_datagrams(r, {Msg().lifecycle(reader_guid(1).entity_id, 1, kh, 0x1)});
    EXPECT_EQ(*w.history().find(1)->payload, Bytes(kh.begin(), kh.end()));
}

// Status bits 0 and 0x4 are refused; the refusals store nothing but use up numbers 1 and 2, so the
// next write is sn 3.
TEST(ReliableWriter, LifecycleWithoutStatusBitsFailsAndConsumesTheNumber) {
    ReliableWriter w(config());
    w.add_reader_proxy(proxy(1));
    expect_error(w.write_lifecycle(KeyHash{}, 0), "lifecycle send requires DISPOSED or UNREGISTERED bit");
    expect_error(w.write_lifecycle(KeyHash{}, 0x4), "lifecycle send requires DISPOSED or UNREGISTERED bit");
    EXPECT_TRUE(w.history().empty());
    const Bytes p = payload_of(8);
    auto r = w.write(p);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(w.history().max_sn(), 3);
    // The reader moved up one per numbered change, so it is not in step for 3.
    EXPECT_TRUE(r->empty());
}

// The fourth config argument caps the KEEP_ALL history at one change. Since the reader
// acknowledges nothing, change 1 cannot be dropped, and both later calls fail while consuming sn 2
// and 3.
TEST(ReliableWriter, FullHistoryRefusesAndKeepsTheNumberConsumed) {
    ReliableWriter w(config(1472, 1344, HistoryLimit::keep_all(), 1));
    w.add_reader_proxy(proxy(1));  // reliable, acknowledges nothing
    ASSERT_TRUE(w.write(payload_of(4)));
    expect_error(w.write(payload_of(4)), "history cache full or duplicate");
    expect_error(w.write_lifecycle(KeyHash{}, 1), "history cache full or duplicate (lifecycle)");
    EXPECT_EQ(w.last_sequence_number(), 3);
    EXPECT_EQ(w.history().size(), 1u);
}

// A full KEEP_ALL history is held only by reliable readers: a best-effort
// reader's silence drops nothing, a reliable one's acknowledgement frees the
// oldest change.
TEST(ReliableWriter, AFullKeepAllHistoryWaitsOnlyForReliableReaders) {
    // Three writes with only a best-effort reader succeed, and sn 1 is dropped to stay within two.
    // After a reliable reader is added, sn 4 is refused. Its acknack with base 3 frees sn 2, so sn
    // 5 is stored and the history holds 3 and 5.
    ReliableWriter w(config(1472, 1344, HistoryLimit::keep_all(), 2));
    ReaderProxy best_effort = proxy(2);
    best_effort.reliable = false;
    w.add_reader_proxy(best_effort);
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(w.write(payload_of(4)));
    EXPECT_EQ(w.history().min_sn(), 2);
    w.add_reader_proxy(proxy(1));
    expect_error(w.write(payload_of(4)), "history cache full or duplicate");
    EXPECT_EQ(w.history().min_sn(), 2);
    w.handle_acknack(reader_guid(1), 3, {});  // 1 and 2 acknowledged
    ASSERT_TRUE(w.write(payload_of(4)));
    EXPECT_EQ(w.history().min_sn(), 3);
    EXPECT_EQ(w.history().max_sn(), 5);
}

// Each build failure happens after the change is stored, so sn 1 stays in the history.
TEST(ReliableWriter, BuildErrorsLeaveTheChangeStored) {
    struct Case {
        std::uint64_t mtu;
        std::uint32_t fragment_size;
        std::size_t size;
        const char* text;
    };
    const Case cases[] = {
        // Header, INFO_DST naming the reader, submessage header, body.
        {100, 1344, 41, "DATA submessage does not fit into MTU"},     // 20 + 16 + 4 + 20 + 41 > 100
        {76, 10, 100, "DATA_FRAG submessage does not fit into MTU"},  // 20 + 16 + 4 + 32 + 10 > 76
        {1472, 70000, 70001, "fragment_size exceeds u16::MAX"},
    };
    for (const auto& c : cases) {
        // The third case fails because 70000 cannot be written into the 16-bit fragment size
        // field.
        ReliableWriter w(config(c.mtu, c.fragment_size));
        w.add_reader_proxy(proxy(1));
        expect_error(w.write(payload_of(c.size)), c.text);
        EXPECT_EQ(w.history().max_sn(), 1) << c.text;
    }
    // The largest DATA that fits: 20 + 16 + 4 + 20 + 40 = 100.
    ReliableWriter w(config(100, 1344));
    w.add_reader_proxy(proxy(1));
    const Bytes p = payload_of(40);
    expect_datagrams(w.write(p), {Msg().data(reader_guid(1).entity_id, 1, p)});

    // A 70-octet mtu cannot hold the lifecycle DATA, yet the change is kept as NotAliveDisposed,
    // matching bit 1.
    ReliableWriter lc(config(70, 1344));
    lc.add_reader_proxy(proxy(1));
    expect_error(lc.write_lifecycle(KeyHash{}, 1), "lifecycle DATA submessage does not fit into MTU");
    EXPECT_EQ(lc.history().find(1)->kind, ChangeKind::NotAliveDisposed);
}

// No fragment fits, yet both readers still step to 1 and the change keeps fragment_size 0. After
// set_fragmentation, sn 2 reaches both in-step readers. Reader 2's request for sn 1 is then
// repaired on the next tick as three 1344-octet fragments (1344 + 1344 + 312 = 3000).
TEST(ReliableWriter, AFailedWriteStillStepsEveryReaderAndCanBeMended) {
    ReliableWriter w(config(1400, 1400));  // 20 + 4 + 32 + 1400 > 1400: no fragment fits
    w.add_reader_proxy(proxy(1));
    w.add_reader_proxy(proxy(2));
    const Bytes p = payload_of(3000, 2);
    expect_error(w.write(p), "DATA_FRAG submessage does not fit into MTU");
    EXPECT_EQ(w.reader_proxies()[0].highest_sent, 1);
    EXPECT_EQ(w.reader_proxies()[1].highest_sent, 1);
    EXPECT_EQ(w.history().find(1)->fragment_size, 0u);  // the failed attempt fixed nothing

    w.set_fragmentation(1344, 1472);
    const Bytes q = payload_of(8);
    expect_datagrams(w.write(q),
                     {Msg().data(reader_guid(1).entity_id, 2, q), Msg().data(reader_guid(2).entity_id, 2, q)});
    ASSERT_TRUE(w.tick(ms(0)));
    w.handle_acknack(reader_guid(2), 1, std::vector<SequenceNumber>{1});
    const EntityId r2 = reader_guid(2).entity_id;
    expect_datagrams(w.tick(ms(10)), {Msg().data_frag(r2, 1, 1, 1344, p), Msg().data_frag(r2, 1, 2, 1344, p),
                                      Msg().data_frag(r2, 1, 3, 1344, p)});
}

// Re-adding a known reader GUID replaces the proxy in place at index 1, resetting highest_sent and
// answered.
TEST(ReliableWriter, ReplacingAProxyKeepsItsPositionAndRestartsHeartbeats) {
    ReliableWriter w(config());
    w.add_reader_proxy(proxy(1));
    w.add_reader_proxy(proxy(2));
    w.add_reader_proxy(proxy(3));
    ASSERT_TRUE(w.write(payload_of(4)));
    ASSERT_TRUE(w.tick(ms(0)));
    ASSERT_EQ(w.last_heartbeat(), ms(0));
    // Every reader has everything: quiet.
    for (std::uint8_t n = 1; n <= 3; ++n) w.handle_acknack(reader_guid(n), 2, std::vector<SequenceNumber>{});
    expect_datagrams(w.tick(ms(5)), {});

    ReaderProxy again = proxy(2);
    again.unicast_locators = {Locator::udpv4(127, 0, 0, 99, 9999)};
    w.add_reader_proxy(again);
    ASSERT_EQ(w.reader_proxies().size(), 3u);
    EXPECT_EQ(w.reader_proxies()[1].remote_reader_guid, reader_guid(2));
    EXPECT_EQ(w.reader_proxies()[1].unicast_locators, again.unicast_locators);
    EXPECT_EQ(w.reader_proxies()[1].highest_sent, 0);  // old state dropped
    EXPECT_FALSE(w.reader_proxies()[1].answered);
    // The replaced reader starts over with a HEARTBEAT on the next tick, at
    // its new locator; the others stay quiet.
    auto r = w.tick(ms(10));
    // The count is 4 because the tick at 0 already sent three HEARTBEATs, one per reader.
    expect_datagrams(r, {Msg().heartbeat(reader_guid(2).entity_id, 1, 1, 4)});
    expect_targets((*r)[0], {again.unicast_locators[0]});
}

// When multicast locators are set, the datagram targets only those; a proxy with no locators still
// gets a datagram with an empty target list.
TEST(ReliableWriter, MulticastLocatorsWinAndAnEmptyListStillGetsDatagrams) {
    ReliableWriter w(config());
    ReaderProxy multi = proxy(1);
    multi.multicast_locators = {Locator::udpv4(239, 255, 0, 1, 7401)};
    w.add_reader_proxy(multi);
    ReaderProxy nowhere{.remote_reader_guid = reader_guid(2)};
    w.add_reader_proxy(nowhere);
    auto r = w.write(payload_of(4));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 2u);
    expect_targets((*r)[0], {Locator::udpv4(239, 255, 0, 1, 7401)});
    expect_targets((*r)[1], {});
}

TEST(ReliableWriter, EqualSizedSamplesReuseEvictedBuffers) {
    // With keep_last(2), an evicted change's payload buffer goes to a pool and is refilled only by
    // a sample of the same size.
    ReliableWriter w(config(1472, 1344, HistoryLimit::keep_last(2)));
    ASSERT_TRUE(w.write(payload_of(16, 1)));
    const auto* first_buffer = w.history().find(1)->payload.get();
    ASSERT_TRUE(w.write(payload_of(16, 2)));
    ASSERT_TRUE(w.write(payload_of(16, 3)));  // evicts 1 into the pool
    EXPECT_EQ(w.payload_pool_size(), 1u);
    ASSERT_TRUE(w.write(payload_of(16, 4)));  // reuses it
    EXPECT_EQ(w.history().find(4)->payload.get(), first_buffer);
    EXPECT_EQ(*w.history().find(4)->payload, payload_of(16, 4));

    // A buffer of another size, or one still held elsewhere, is not refilled.
    auto held = w.history().find(3)->payload;
    const auto* fourth_buffer = w.history().find(4)->payload.get();
    ASSERT_TRUE(w.write(payload_of(20, 5)));  // pool [2] has the wrong size: fresh buffer; evicts 3
    EXPECT_EQ(w.history().find(5)->payload->size(), 20u);
    ASSERT_TRUE(w.write(payload_of(16, 6)));  // pool [3] is still held by `held`: fresh buffer; evicts 4
    EXPECT_NE(w.history().find(6)->payload.get(), held.get());
    EXPECT_EQ(*held, payload_of(16, 3));
    ASSERT_TRUE(w.write(payload_of(16, 7)));  // pool [4]: reused
    EXPECT_EQ(w.history().find(7)->payload.get(), fourth_buffer);
    EXPECT_EQ(*w.history().find(7)->payload, payload_of(16, 7));
}

// Datagram buffers handed back after sending are built in again; the octets
// are the same as from fresh buffers, small samples and fragments alike.
TEST(ReliableWriter, RecycledDatagramBuffersGiveTheSameOctets) {
    // 100 octets give one DATA, and 3000 octets give three fragments.
    for (std::size_t size : {std::size_t{100}, std::size_t{3000}}) {
        ReliableWriter fresh(config());
        ReliableWriter recycling(config());
        fresh.add_reader_proxy(proxy(1));
        recycling.add_reader_proxy(proxy(1));
        std::set<const std::uint8_t*> recycled;
        for (std::uint8_t n = 1; n <= 4; ++n) {
            auto a = fresh.write(payload_of(size, n));
            auto b = recycling.write(payload_of(size, n));
            ASSERT_TRUE(a.has_value());
            ASSERT_TRUE(b.has_value());
            EXPECT_EQ(bytes_of(*a), bytes_of(*b)) << size << " / " << int{n};
            std::set<const std::uint8_t*> built;
            for (const auto& d : *b) built.insert(d.bytes.data());
            if (n > 1) {
                // From the second write on, the recycling writer builds into exactly the buffers
                // handed back after the previous write.
                EXPECT_EQ(built, recycled) << "built in the buffers handed back";
            }
            // Sent: every buffer goes back.
            for (auto& d : *b) recycling.recycle(std::move(d.bytes));
            recycled = std::move(built);
        }
    }
}

// A zero-depth history refuses every write, yet each refusal still uses a sequence number.
TEST(ReliableWriter, ZeroDepthHistoryRefusesEveryWriteButConsumesNumbers) {
    ReliableWriter w(config(1472, 1344, HistoryLimit::keep_last(0)));
    w.add_reader_proxy(proxy(1));
    expect_error(w.write(payload_of(1)), "history cache full or duplicate");
    expect_error(w.write(payload_of(1)), "history cache full or duplicate");
    EXPECT_EQ(w.last_sequence_number(), 2);
    EXPECT_TRUE(w.history().empty());
}

}  // namespace
}  // namespace kaldrin::rtps
