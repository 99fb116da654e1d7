// Unmatching: a writer forgets a reader proxy, a reader forgets a writer
// proxy, each with the state kept for it, and a later match starts afresh.
#include <gtest/gtest.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "rtps/engine/reliable_reader.hpp"
#include "rtps/engine/reliable_writer.hpp"
#include "rtps/wire/datagram.hpp"
#include "writer_test_support.hpp"

namespace kaldrin::rtps {
namespace {

using foundation::Duration;
using test::ms;
using test::payload_of;
using test::proxy;
using test::reader_guid;

// Reader ids of the HEARTBEATs and DATA in a tick's output, one entry per
// submessage, so tests see which readers were served.
std::vector<EntityId> addressed_readers(const std::vector<OutboundDatagram>& out) {
    std::vector<EntityId> ids;
    for (const auto& d : out) {
        auto parsed = decode_datagram(d.bytes);
        EXPECT_TRUE(parsed.has_value());
        if (!parsed) continue;
        for (const auto& sm : parsed->submessages) {
            if (const auto* h = std::get_if<HeartbeatSubmessage>(&sm)) ids.push_back(h->reader_id);
            if (const auto* g = std::get_if<DataSubmessage>(&sm)) ids.push_back(g->reader_id);
        }
    }
    return ids;
}

TEST(WriterProxyRemoval, RemovedReaderIsNoLongerServedAndItsRequestsGo) {
    ReliableWriter w(test::config());
    w.add_reader_proxy(proxy(1));
    w.add_reader_proxy(proxy(2));
    w.add_reader_proxy(proxy(3));
    ASSERT_TRUE(w.write(payload_of(8)).has_value());
    ASSERT_TRUE(w.write(payload_of(8, 1)).has_value());
    // Reader 2 asks for both changes again; then it is unmatched.
    const std::vector<SequenceNumber> wanted{1, 2};
    w.handle_acknack(reader_guid(2), 1, wanted);

    EXPECT_TRUE(w.remove_reader_proxy(reader_guid(2)));
    ASSERT_EQ(w.reader_proxies().size(), 2u);
    EXPECT_EQ(w.reader_proxies()[0].remote_reader_guid, reader_guid(1));
    EXPECT_EQ(w.reader_proxies()[1].remote_reader_guid, reader_guid(3));
    EXPECT_FALSE(w.remove_reader_proxy(reader_guid(2)));

    // Its pending repairs are gone with it: the tick serves the other two
    // with heartbeats only.
    auto out = w.tick(ms(200));
    ASSERT_TRUE(out.has_value());
    const auto ids = addressed_readers(*out);
    EXPECT_EQ(ids, (std::vector<EntityId>{reader_guid(1).entity_id, reader_guid(3).entity_id}));
    for (const auto& d : *out) {
        for (const auto& l : d.target_locators()) EXPECT_NE(l, test::reader_locator(2));
    }

    // A late ACKNACK from the removed reader changes nothing.
    w.handle_acknack(reader_guid(2), 1, wanted);
    out = w.tick(ms(210));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
}

TEST(WriterProxyRemoval, ReaddedReaderStartsOver) {
    ReliableWriter w(test::config());
    w.add_reader_proxy(proxy(1));
    ASSERT_TRUE(w.write(payload_of(8)).has_value());
    w.handle_acknack(reader_guid(1), 2, {});
    ASSERT_EQ(w.reader_proxies()[0].highest_acked, 1);

    ASSERT_TRUE(w.remove_reader_proxy(reader_guid(1)));
    EXPECT_TRUE(w.reader_proxies().empty());
    auto out = w.tick(ms(500));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());

    w.add_reader_proxy(proxy(1));
    ASSERT_EQ(w.reader_proxies().size(), 1u);
    EXPECT_EQ(w.reader_proxies()[0].highest_acked, 0);
    // Fresh proxy: heartbeat on the next tick, and a request for sn 1 is served.
    out = w.tick(ms(510));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(addressed_readers(*out), std::vector<EntityId>{reader_guid(1).entity_id});
    const std::vector<SequenceNumber> wanted{1};
    w.handle_acknack(reader_guid(1), 1, wanted);
    out = w.tick(ms(520));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(addressed_readers(*out), std::vector<EntityId>{reader_guid(1).entity_id});
}

// --- reader side -------------------------------------------------------------

const GuidPrefix kPrefixA{{0xA, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const GuidPrefix kPrefixB{{0xB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
const EntityId kWriterId = EntityId::from_u32(0x00000102);
const Guid kWriterA{kPrefixA, kWriterId};
const Guid kWriterB{kPrefixB, kWriterId};
const Guid kReader{GuidPrefix{{0xC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}}, EntityId::from_u32(0x00000107)};

ReliableReaderConfig reader_config() {
    ReliableReaderConfig c;
    c.guid = kReader;
    return c;
}

WriterProxy writer_proxy(const Guid& g, std::uint8_t host) {
    WriterProxy p;
    p.unicast_locators = {Locator::udpv4(127, 0, 0, host, 7411)};
    p.remote_writer_guid = g;
    return p;
}

DataSubmessage data(SequenceNumber sn) {
    DataSubmessage d;
    d.writer_id = kWriterId;
    d.writer_sn = sn;
    d.serialized_payload = make_shared_octets(std::vector<std::uint8_t>{0, 1, 0, 0, static_cast<std::uint8_t>(sn)});
    return d;
}

DataFragSubmessage fragment(SequenceNumber sn, FragmentNumber n) {
    DataFragSubmessage f;
    f.writer_id = kWriterId;
    f.writer_sn = sn;
    f.fragment_starting_num = n;
    f.fragments_in_submessage = 1;
    f.fragment_size = 40;
    f.sample_size = 100;
    f.serialized_payload = make_shared_octets(std::vector<std::uint8_t>(40, static_cast<std::uint8_t>(n)));
    return f;
}

TEST(ReaderProxyRemoval, RemovedWriterLosesItsStateAndOthersKeepTheirs) {
    ReliableReader r(reader_config());
    r.add_writer_proxy(writer_proxy(kWriterA, 1));
    r.add_writer_proxy(writer_proxy(kWriterB, 2));
    // Writer A: sn 2 buffered behind a missing sn 1, and a sample half reassembled.
    EXPECT_TRUE(r.handle_data(kPrefixA, data(2)).empty());
    EXPECT_TRUE(r.handle_data_frag(kPrefixA, fragment(3, 1), ms(1)).empty());
    // Writer B: sn 2 buffered too.
    EXPECT_TRUE(r.handle_data(kPrefixB, data(2)).empty());

    EXPECT_TRUE(r.remove_writer_proxy(kWriterA));
    EXPECT_FALSE(r.remove_writer_proxy(kWriterA));
    EXPECT_EQ(r.find_writer(kWriterA), nullptr);
    ASSERT_EQ(r.writers().size(), 1u);
    // B moved to the front; its lookups still find its own state.
    const WriterProxyState* b = r.find_writer(kWriterB);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->proxy.remote_writer_guid, kWriterB);
    EXPECT_EQ(b->history.size(), 1u);

    // A's traffic is now from an unknown writer and releases nothing.
    const std::uint64_t unknown = r.unknown_writer_count();
    EXPECT_TRUE(r.handle_data(kPrefixA, data(1)).empty());
    EXPECT_EQ(r.unknown_writer_count(), unknown + 1);
    // B goes on: its sn 1 releases 1 and 2.
    const auto got = r.handle_data(kPrefixB, data(1));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].writer_guid, kWriterB);
    EXPECT_EQ(got[1].sequence_number, 2);

    // Acknowledgements go to B only.
    auto out = r.tick_outbound(ms(10));
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->empty());
    for (const auto& d : *out) {
        for (const auto& l : d.target_locators()) EXPECT_EQ(l, Locator::udpv4(127, 0, 0, 2, 7411));
    }
}

TEST(ReaderProxyRemoval, ReaddedWriterStartsOver) {
    ReliableReader r(reader_config());
    r.add_writer_proxy(writer_proxy(kWriterA, 1));
    ASSERT_EQ(r.handle_data(kPrefixA, data(1)).size(), 1u);
    ASSERT_TRUE(r.remove_writer_proxy(kWriterA));
    r.add_writer_proxy(writer_proxy(kWriterA, 1));
    // Everything delivered before is delivered again after a fresh match.
    const auto got = r.handle_data(kPrefixA, data(1));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sequence_number, 1);
    // And the fresh proxy is acknowledged.
    auto out = r.tick_outbound(ms(1));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), 1u);
}

TEST(ReaderProxyRemoval, RemovingOneOfManyKeepsEveryIndexRight) {
    ReliableReader r(reader_config());
    std::vector<Guid> writers;
    for (std::uint8_t i = 0; i < 6; ++i) {
        GuidPrefix p{{0xD, i, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}};
        writers.push_back(Guid{p, kWriterId});
        r.add_writer_proxy(writer_proxy(writers.back(), static_cast<std::uint8_t>(10 + i)));
    }
    ASSERT_TRUE(r.remove_writer_proxy(writers[2]));
    ASSERT_TRUE(r.remove_writer_proxy(writers[0]));
    for (std::size_t i = 0; i < writers.size(); ++i) {
        const auto* state = r.find_writer(writers[i]);
        if (i == 0 || i == 2) {
            EXPECT_EQ(state, nullptr);
            continue;
        }
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->proxy.remote_writer_guid, writers[i]);
        const auto got = r.handle_data(writers[i].prefix, data(1));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].writer_guid, writers[i]);
    }
}

}  // namespace
}  // namespace kaldrin::rtps
