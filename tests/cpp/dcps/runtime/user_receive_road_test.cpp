// The user-data receive road of a live runtime: what other implementations
// send (a Cyclone DDS dispose without key hash), hostile datagrams, a
// TypeLookup request beside user traffic, and the allocation-free in-order
// path. Each test has its own domain id (140 to 145, 176, 86).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/receive_loops.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/user_receive_road.hpp"
#include "dcps/services/shape_type.hpp"
#include "rtps/engine/reliable_reader.hpp"
#include "rtps/wire/message_builder.hpp"
#include "support/counting_allocator.hpp"
#include "support/fixtures.hpp"
#include "user_endpoint_support.hpp"

namespace kaldrin::dcps {
namespace {

using namespace std::chrono_literals;
using test::reader_config;
using test::receive;
using test::receive_for;
using test::writer_config;

constexpr std::array<std::uint8_t, 4> LOCALHOST{127, 0, 0, 1};

// The DATA of the first submessage of a captured datagram.
rtps::DataSubmessage first_data(const std::vector<std::uint8_t>& datagram) {
    auto parsed = rtps::decode_datagram(datagram);
    EXPECT_TRUE(parsed);
    for (const auto& sub : parsed->submessages) {
        if (const auto* d = std::get_if<rtps::DataSubmessage>(&sub)) return *d;
    }
    ADD_FAILURE() << "no DATA";
    return {};
}

rtps::GuidPrefix prefix_of(const std::vector<std::uint8_t>& datagram) {
    return rtps::decode_datagram(datagram)->guid_prefix;
}

// Gives the reader a writer proxy for `writer`, as a match would.
void match_writer(DcpsRuntime& rt, const rtps::EntityId& reader, const rtps::Guid& writer, bool reliable,
                  std::uint16_t port = 9) {
    auto s = rt.reader_slot(reader)->lock();
    ASSERT_TRUE(s);
    rtps::WriterProxy p;
    p.remote_writer_guid = writer;
    p.unicast_locators = {rtps::Locator::udpv4(127, 0, 0, 1, port)};
    p.reliability_kind = reliable ? rtps::ReliabilityKind::Reliable : rtps::ReliabilityKind::BestEffort;
    (*s)->reader.add_writer_proxy(p);
}

TEST(UserReceiveRoad, CycloneDisposeWithoutKeyHashNamesTheInstanceByItsKey) {
    auto rt = test::start_runtime(140, 1);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto r = rt->register_user_reader_kind(reader_config("Square", test::SHAPE_TYPE), true);
    ASSERT_TRUE(r);
    const auto dispose = test::read_rtps_fixture("cyclone/18-user-dispose.bin");
    const auto unregister = test::read_rtps_fixture("cyclone/19-user-unregister.bin");
    const auto data = first_data(dispose);
    ASSERT_FALSE(rtps::key_hash_of(data).has_value());  // no PID_KEY_HASH: only the key-only payload
    // Best effort: the captured numbers need no earlier ones.
    match_writer(*rt, r->first, rtps::Guid{prefix_of(dispose), data.writer_id}, false);
    handle_user_datagram(rt, dispose, rt->protocol_now());
    handle_user_datagram(rt, unregister, rt->protocol_now());
    const auto got = receive(r->second, 2, 1s);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_NE(got[0].lifecycle(), nullptr);
    ASSERT_NE(got[1].lifecycle(), nullptr);
    EXPECT_EQ(got[0].lifecycle()->kind, rtps::ChangeKind::NotAliveDisposed);
    EXPECT_EQ(got[1].lifecycle()->kind, rtps::ChangeKind::NotAliveDisposedUnregistered);
    // The key hash our writers give BLUE and RED, which is also what Fast DDS
    // sends as PID_KEY_HASH for the same instances.
    EXPECT_EQ(got[0].lifecycle()->key_hash, ShapeType::key({"BLUE", 0, 0, 0}).hash);
    EXPECT_EQ(got[1].lifecycle()->key_hash, ShapeType::key({"RED", 0, 0, 0}).hash);
    EXPECT_EQ(got[0].lifecycle()->key_hash,
              *rtps::key_hash_of(first_data(test::read_rtps_fixture("fastdds/13-user-dispose.bin"))));
    EXPECT_EQ(got[1].lifecycle()->key_hash,
              *rtps::key_hash_of(first_data(test::read_rtps_fixture("fastdds/14-user-unregister.bin"))));
}

TEST(UserReceiveRoad, KeyHashOfASerializedKey) {
    const auto blue = ShapeType::key({"BLUE", 0, 0, 0}).hash;
    // CDR little-endian and big-endian, XCDR2, delimited XCDR2, a whole sample.
    const std::vector<std::vector<std::uint8_t>> payloads = {
        {0, 1, 0, 3, 5, 0, 0, 0, 'B', 'L', 'U', 'E', 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 5, 'B', 'L', 'U', 'E', 0},
        {0, 7, 0, 0, 5, 0, 0, 0, 'B', 'L', 'U', 'E', 0},
        {0, 9, 0, 0, 9, 0, 0, 0, 5, 0, 0, 0, 'B', 'L', 'U', 'E', 0},
        {0, 1, 0, 0, 5, 0, 0, 0, 'B', 'L', 'U', 'E', 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0},
    };
    for (const auto& p : payloads) EXPECT_EQ(key_hash_of_serialized_key(test::SHAPE_TYPE, true, p), blue);
    // An unkeyed type has one instance, named by zero.
    EXPECT_EQ(key_hash_of_serialized_key(test::RAW_TYPE, false, payloads[0]), rtps::KeyHash{});
    // Never the raw payload bytes, even for a type the runtime cannot read.
    const auto other = key_hash_of_serialized_key("Other", true, payloads[0]);
    EXPECT_NE(std::vector<std::uint8_t>(other.begin(), other.end()),
              std::vector<std::uint8_t>(payloads[0].begin(), payloads[0].end()));
}

// A raw-bytes DATA of `writer` with sequence number `sn`, in a datagram of `prefix`.
std::vector<std::uint8_t> data_datagram(const rtps::GuidPrefix& prefix, const rtps::EntityId& writer,
                                        const rtps::EntityId& reader, rtps::SequenceNumber sn,
                                        std::vector<std::uint8_t> payload) {
    rtps::DataSubmessage d;
    d.reader_id = reader;
    d.writer_id = writer;
    d.writer_sn = sn;
    d.serialized_payload = rtps::make_shared_octets(payload);
    return *rtps::encode_data_datagram(prefix, rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}},
                                       std::span<const rtps::DataSubmessage>(&d, 1));
}

std::vector<std::uint8_t> framed(std::initializer_list<std::uint8_t> body) {
    std::vector<std::uint8_t> out{0, 1, 0, 0};
    out.insert(out.end(), body);
    return out;
}

// Appends one submessage (id, flags with E set, body) to a datagram.
void append_submessage(std::vector<std::uint8_t>& datagram, std::uint8_t id, std::uint8_t flags,
                       const std::vector<std::uint8_t>& body) {
    datagram.push_back(id);
    datagram.push_back(static_cast<std::uint8_t>(flags | 0x01));
    datagram.push_back(static_cast<std::uint8_t>(body.size()));
    datagram.push_back(static_cast<std::uint8_t>(body.size() >> 8));
    datagram.insert(datagram.end(), body.begin(), body.end());
}

void le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void ids(std::vector<std::uint8_t>& out, const rtps::EntityId& reader, const rtps::EntityId& writer) {
    for (auto b : reader.to_bytes()) out.push_back(b);
    for (auto b : writer.to_bytes()) out.push_back(b);
}

TEST(UserReceiveRoad, HostileDatagramsChangeNothingAndCrashNothing) {
    auto rt = test::start_runtime(141, 2);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto r = rt->register_user_reader_kind(reader_config("H"), false);
    auto w = rt->register_user_writer_kind(writer_config("Hw"), false);
    auto local = rt->register_user_reader_kind(reader_config("Hw"), false);
    ASSERT_TRUE(r && w && local);
    test::RawUdp peer;
    const rtps::GuidPrefix prefix = test::same_host_prefix(99);
    const rtps::EntityId writer_id{{0, 0, 7}, rtps::EntityKind::UserWriterNoKey};
    match_writer(*rt, r->first, rtps::Guid{prefix, writer_id}, true, peer.port());
    const auto user_port = static_cast<std::uint16_t>(rt->user_unicast->local_locator().port);

    std::vector<std::vector<std::uint8_t>> hostile;
    const auto good = data_datagram(prefix, writer_id, r->first, 1, framed({1, 2, 3}));
    // Truncated at every length, and bytes that are no RTPS message at all.
    for (std::size_t n = 0; n < good.size(); ++n) hostile.emplace_back(good.begin(), good.begin() + n);
    std::mt19937 rng(7);
    for (int i = 0; i < 200; ++i) {
        std::vector<std::uint8_t> junk(rng() % 200);
        for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
        if (i % 2 == 0 && junk.size() >= 20) std::copy_n(good.begin(), 20, junk.begin());  // a valid header
        hostile.push_back(std::move(junk));
    }
    // Forged numbers: zero, negative and the largest sequence numbers.
    for (rtps::SequenceNumber sn : {rtps::SequenceNumber{0}, rtps::SequenceNumber{-1}, INT64_MIN}) {
        hostile.push_back(data_datagram(prefix, writer_id, r->first, sn, framed({6, 6})));
    }
    // Unknown entity ids: a reader nobody registered, a writer the reader
    // never matched, acknowledgements to writers that do not exist.
    hostile.push_back(data_datagram(
        prefix, writer_id, rtps::EntityId{{0xAA, 0xBB, 0xCC}, rtps::EntityKind::UserReaderNoKey}, 1, framed({7})));
    hostile.push_back(data_datagram(prefix, rtps::EntityId{{9, 9, 9}, rtps::EntityKind::UserWriterNoKey},
                                    rtps::ENTITYID_UNKNOWN, 1, framed({8})));
    {
        auto dg = std::vector<std::uint8_t>(good.begin(), good.begin() + 20);
        std::vector<std::uint8_t> ack;
        ids(ack, rtps::EntityId{{1, 2, 3}, rtps::EntityKind::UserReaderNoKey},
            rtps::EntityId{{0x7F, 0x7F, 0x7F}, rtps::EntityKind::UserWriterNoKey});
        le32(ack, 0x7FFFFFFF);  // base high
        le32(ack, 0xFFFFFFFF);  // base low
        le32(ack, 256);         // numBits
        for (int i = 0; i < 8; ++i) le32(ack, 0xFFFFFFFF);
        le32(ack, 1);  // count
        append_submessage(dg, 0x06, 0, ack);
        hostile.push_back(dg);
        // The same request to our real writer, from a reader it never matched.
        std::vector<std::uint8_t> ack2;
        ids(ack2, rtps::EntityId{{1, 2, 3}, rtps::EntityKind::UserReaderNoKey}, *w);
        le32(ack2, 0);
        le32(ack2, 1);
        le32(ack2, 32);
        le32(ack2, 0xFFFFFFFF);
        le32(ack2, 1);
        auto dg2 = std::vector<std::uint8_t>(good.begin(), good.begin() + 20);
        append_submessage(dg2, 0x06, 0, ack2);
        hostile.push_back(dg2);
    }
    {
        // A DATA_FRAG claiming a 4 GiB sample in 64 KiB fragments, fragment 0.
        std::vector<std::uint8_t> frag;
        frag.push_back(0);
        frag.push_back(0);
        frag.push_back(28);
        frag.push_back(0);
        ids(frag, r->first, writer_id);
        le32(frag, 0);
        le32(frag, 2);  // sn
        le32(frag, 0);  // fragment starting number
        frag.push_back(1);
        frag.push_back(0);  // fragments in submessage
        frag.push_back(0xFF);
        frag.push_back(0xFF);    // fragment size
        le32(frag, 0xFFFFFFFF);  // sample size
        frag.insert(frag.end(), 16, 0xEE);
        auto dg = std::vector<std::uint8_t>(good.begin(), good.begin() + 20);
        append_submessage(dg, 0x16, 0, frag);
        hostile.push_back(dg);
        // A HEARTBEAT whose first number lies beyond its last, to an unknown reader.
        std::vector<std::uint8_t> hb;
        ids(hb, rtps::EntityId{{4, 4, 4}, rtps::EntityKind::UserReaderNoKey}, writer_id);
        le32(hb, 0x7FFFFFFF);
        le32(hb, 0xFFFFFFFF);
        le32(hb, 0);
        le32(hb, 1);
        le32(hb, 1);
        auto dg2 = std::vector<std::uint8_t>(good.begin(), good.begin() + 20);
        append_submessage(dg2, 0x07, 0, hb);
        hostile.push_back(dg2);
    }
    // Straight into the road, and through the socket into the receive thread.
    for (const auto& h : hostile) handle_user_datagram(rt, h, rt->protocol_now());
    for (const auto& h : hostile) peer.send_to(LOCALHOST, user_port, h);

    // Nothing was delivered, and the road still works afterwards.
    EXPECT_TRUE(receive_for(r->second, 300ms).empty());
    for (rtps::SequenceNumber sn = 1; sn <= 3; ++sn) {
        peer.send_to(LOCALHOST, user_port,
                     data_datagram(prefix, writer_id, r->first, sn, framed({static_cast<std::uint8_t>(sn)})));
    }
    const auto got = receive(r->second, 3, 2s);
    ASSERT_EQ(got.size(), 3u);
    for (std::uint8_t i = 0; i < 3; ++i)
        EXPECT_EQ(test::body_of(got[i]), std::vector<std::uint8_t>{std::uint8_t(i + 1)});
    EXPECT_TRUE(receive_for(r->second, 100ms).empty());
    {
        auto s = rt->writer_slot(*w)->lock();
        ASSERT_TRUE(s);
        EXPECT_TRUE((*s)->writer.reader_proxies().empty());
    }
    ASSERT_TRUE(rt->write_user_sample_borrowed(*w, std::vector<std::uint8_t>{5}));
    EXPECT_EQ(receive(local->second, 1, 1s).size(), 1u);
}

TEST(UserReceiveRoad, TypeLookupRequestBesideUserTrafficDropsNothing) {
    auto rt = test::start_runtime(142, 3);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto r = rt->register_user_reader_kind(reader_config("TLB"), false);
    ASSERT_TRUE(r);
    test::RawUdp peer;
    const rtps::GuidPrefix prefix = test::same_host_prefix(98);
    const rtps::EntityId writer_id{{0, 0, 3}, rtps::EntityKind::UserWriterNoKey};
    match_writer(*rt, r->first, rtps::Guid{prefix, writer_id}, true, peer.port());
    // One datagram: a TypeLookup request DATA (its body decodes as no
    // request), then the user DATA.
    rtps::DataSubmessage request;
    request.reader_id = rtps::ENTITYID_TL_SVC_REQ_READER;
    request.writer_id = rtps::ENTITYID_TL_SVC_REQ_WRITER;
    request.writer_sn = 1;
    request.serialized_payload = rtps::make_shared_octets(std::vector<std::uint8_t>{0, 1, 0, 0, 1, 2, 3, 4});
    rtps::DataSubmessage user;
    user.reader_id = r->first;
    user.writer_id = writer_id;
    user.writer_sn = 1;
    user.serialized_payload = rtps::make_shared_octets(framed({42}));
    const std::array<rtps::DataSubmessage, 2> both{request, user};
    const auto datagram =
        *rtps::encode_data_datagram(prefix, rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}}, both);
    peer.send_to(LOCALHOST, static_cast<std::uint16_t>(rt->user_unicast->local_locator().port), datagram);
    const auto got = receive(r->second, 1, 2s);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(test::body_of(got[0]), std::vector<std::uint8_t>{42});
}

TEST(UserReceiveRoad, InOrderSamplesAllocateNothing) {
    auto rt = test::start_runtime(143, 4);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto r = rt->register_user_reader_kind(reader_config("A"), false);
    ASSERT_TRUE(r);
    const rtps::Guid writer{test::same_host_prefix(97), rtps::EntityId{{0, 0, 1}, rtps::EntityKind::UserWriterNoKey}};
    match_writer(*rt, r->first, writer, true);
    // The datagrams a writer engine makes for our reader, 64-byte samples.
    rtps::ReliableWriterConfig wc;
    wc.writer_guid = writer;
    wc.history_limit = rtps::HistoryLimit::keep_last(4);
    rtps::ReliableWriter engine(wc);
    rtps::ReaderProxy proxy;
    proxy.remote_reader_guid = rtps::Guid{rt->guid_prefix, r->first};
    proxy.unicast_locators = {rtps::Locator::udpv4(127, 0, 0, 1, 9)};
    engine.add_reader_proxy(proxy);
    constexpr int WARM = 300, MEASURED = 2000;
    std::vector<std::vector<std::uint8_t>> datagrams;
    datagrams.reserve(WARM + MEASURED);
    std::vector<std::uint8_t> frame(68, 0x11);
    frame[0] = 0x00;
    frame[1] = 0x07;  // CDR2 little-endian
    frame[2] = frame[3] = 0x00;
    for (int i = 0; i < WARM + MEASURED; ++i) datagrams.push_back(std::move(engine.write(frame)->at(0).bytes));

    UserRoadScratch scratch;
    const auto now = rt->protocol_now();
    const auto feed = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            const auto parsed = scratch.decoder.decode(datagrams[static_cast<std::size_t>(i)]);
            ASSERT_TRUE(parsed);
            dispatch_user_datagram(*rt, **parsed, now, scratch);
            auto s = r->second.try_recv();
            ASSERT_TRUE(s) << "sample " << i << " not delivered";
            ASSERT_EQ(s->data()->end - s->data()->start, 64u);
        }
    };
    feed(0, WARM);
    test::AllocationScope scope;
    feed(WARM, WARM + MEASURED);
    EXPECT_EQ(scope.count(), 0u) << scope.count() << " allocations for " << MEASURED << " samples";
}

// A reader that lost a fragment asks for it with NACK_FRAG; the fragment
// leaves while the request is handled, not at the writer's next tick (the
// tick here runs once a minute), and completes the sample.
TEST(UserReceiveRoad, LostFragmentsAreResentFromTheReceiveRoad) {
    auto config = test::quiet_config();
    config.tick_period = foundation::Duration::from_parts(60, 0);
    config.initial_announce_count = 0;  // SPDP once a minute too
    auto rt = test::start_runtime(145, 6, config);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto w = rt->register_user_writer_kind(writer_config("F"), false);
    ASSERT_TRUE(w);
    // Our reader, on a socket of the test, matched as a match would.
    test::RawUdp sink;
    const rtps::Guid reader{test::same_host_prefix(98), rtps::EntityId{{0, 0, 2}, rtps::EntityKind::UserReaderNoKey}};
    const rtps::Guid writer{rt->guid_prefix, *w};
    {
        auto s = rt->writer_slot(*w)->lock();
        ASSERT_TRUE(s);
        rtps::ReaderProxy proxy;
        proxy.remote_reader_guid = reader;
        proxy.unicast_locators = {rtps::Locator::udpv4(127, 0, 0, 1, sink.port())};
        (*s)->writer.add_reader_proxy(proxy);
    }
    rtps::ReliableReaderConfig rc;
    rc.guid = reader;
    rtps::ReliableReader engine(rc);
    rtps::WriterProxy wp;
    wp.remote_writer_guid = writer;
    wp.unicast_locators = {rt->user_unicast->local_locator()};
    engine.add_writer_proxy(wp);
    ASSERT_TRUE(engine.tick_outbound(foundation::Duration::zero()));  // its first ACKNACK, not needed here

    std::vector<std::uint8_t> body(100 * 1024);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i * 7 + (i >> 9));
    ASSERT_TRUE(rt->write_user_sample_borrowed(*w, body));
    const auto pushed = sink.collect(300ms);
    // The second datagram with fragments is lost (a HEARTBEAT of the
    // runtime's first tick may come between them).
    const auto carries_fragments = [](const std::vector<std::uint8_t>& bytes) {
        auto parsed = rtps::decode_datagram(bytes);
        return parsed && std::ranges::any_of(parsed->submessages, [](const auto& sub) {
                   return std::holds_alternative<rtps::DataFragSubmessage>(sub);
               });
    };
    std::vector<std::size_t> with_fragments;
    for (std::size_t i = 0; i < pushed.size(); ++i) {
        if (carries_fragments(pushed[i].bytes)) with_fragments.push_back(i);
    }
    ASSERT_GE(with_fragments.size(), 2u);
    const auto lost = with_fragments[1];
    std::vector<rtps::DeliveredSample> delivered;
    const auto feed = [&](const std::vector<std::uint8_t>& bytes) {
        auto parsed = rtps::decode_datagram(bytes);
        ASSERT_TRUE(parsed);
        for (const auto& sub : parsed->submessages) {
            if (const auto* f = std::get_if<rtps::DataFragSubmessage>(&sub)) {
                engine.handle_data_frag(parsed->guid_prefix, *f, foundation::Duration::zero(), delivered);
            }
        }
    };
    for (std::size_t i = 0; i < pushed.size(); ++i) {
        if (i != lost) feed(pushed[i].bytes);
    }
    ASSERT_TRUE(delivered.empty());
    auto requests = engine.tick_outbound(foundation::Duration::zero());
    ASSERT_TRUE(requests);
    ASSERT_FALSE(requests->empty());
    // The NACK_FRAG alone (its ACKNACK, which would also bring the repair,
    // stays behind).
    std::size_t nack_frags = 0;
    for (const auto& d : *requests) {
        auto parsed = rtps::decode_datagram(d.bytes);
        ASSERT_TRUE(parsed);
        if (!std::holds_alternative<rtps::NackFragSubmessage>(parsed->submessages.back())) continue;
        ++nack_frags;
        handle_user_datagram(rt, d.bytes, rt->protocol_now());
    }
    ASSERT_EQ(nack_frags, 1u);
    for (const auto& resent : sink.collect(500ms)) feed(resent.bytes);
    ASSERT_EQ(delivered.size(), 1u);
    ASSERT_TRUE(delivered[0].payload);
    EXPECT_EQ(std::vector<std::uint8_t>(delivered[0].payload->begin() + 4, delivered[0].payload->end()), body);
}

// A transport whose first receive waits a while and then returns one
// datagram; every later receive times out at once. It notes the runtime's
// protocol time just before its first receive returns.
class SlowTransport final : public transport::Transport {
public:
    SlowTransport(std::shared_ptr<DcpsRuntime> rt, std::vector<std::uint8_t> datagram, std::chrono::milliseconds wait)
        : rt_(std::move(rt)), datagram_(std::move(datagram)), wait_(wait) {}

    std::expected<void, transport::SendError> send(const rtps::Locator&, std::span<const std::uint8_t>) override {
        return {};
    }
    std::expected<transport::ReceivedDatagram, transport::RecvError> recv() override {
        if (served_.exchange(true)) {
            std::this_thread::sleep_for(5ms);
            return std::unexpected(transport::RecvError::timeout());
        }
        called_at_ns = rt_->protocol_now().as_nanos_saturating();
        std::this_thread::sleep_for(wait_);
        returned_at_ns = rt_->protocol_now().as_nanos_saturating();
        return transport::ReceivedDatagram{rtps::Locator::udpv4(127, 0, 0, 1, 9),
                                           transport::SharedBytes::copy_of(datagram_)};
    }
    rtps::Locator local_locator() const override { return rtps::Locator::udpv4(127, 0, 0, 1, 9); }

    std::atomic<std::uint64_t> called_at_ns{0};
    std::atomic<std::uint64_t> returned_at_ns{0};

private:
    std::shared_ptr<DcpsRuntime> rt_;
    std::vector<std::uint8_t> datagram_;
    std::chrono::milliseconds wait_;
    std::atomic<bool> served_{false};
};

// The receive loop hands the road the time the datagram arrived, not the
// time it began to wait for one: a reader's deadline runs from the arrival.
TEST(UserReceiveRoad, ArrivalTimeIsTakenWhenTheDatagramHasArrived) {
    auto rt = test::start_runtime(176, 6);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto config = reader_config("Arrival");
    config.deadline = qos::QosDuration{1, 0};
    auto r = rt->register_user_reader_kind(config, false);
    ASSERT_TRUE(r);
    const rtps::Guid writer{test::same_host_prefix(97), rtps::EntityId{{0, 0, 1}, rtps::EntityKind::UserWriterNoKey}};
    match_writer(*rt, r->first, writer, false);
    auto transport = std::make_shared<SlowTransport>(
        rt, data_datagram(writer.prefix, writer.entity_id, r->first, 1, framed({1, 2, 3})), 400ms);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::thread loop([&] { recv_user_data_loop(rt, transport, stop); });
    const auto got = receive(r->second, 1, 2s);
    stop->store(true);
    loop.join();
    ASSERT_EQ(got.size(), 1u);
    std::optional<foundation::Duration> arrival;
    if (auto s = rt->reader_slot(r->first)->lock()) arrival = (*s)->last_arrival;
    ASSERT_TRUE(arrival);
    EXPECT_GE(arrival->as_nanos_saturating(), transport->returned_at_ns.load());
    EXPECT_GE(arrival->as_nanos_saturating(), transport->called_at_ns.load() + 350'000'000u);
}

// Two threads feed one reader at once, as the receive thread and the
// in-process hand-off of a writer of the same process do: one releases a run
// of held samples, the other the sample after that run. The reader's channel
// gets the writer's samples in order whatever the timing: the second thread
// cannot put its sample on the channel before the first has put its run.
TEST(UserReceiveRoad, ConcurrentRoadsKeepTheWritersOrder) {
    auto rt = test::start_runtime(144, 5);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto r = rt->register_user_reader_kind(reader_config("O"), false);
    ASSERT_TRUE(r);
    const rtps::Guid writer{test::same_host_prefix(96), rtps::EntityId{{0, 0, 1}, rtps::EntityKind::UserWriterNoKey}};
    match_writer(*rt, r->first, writer, true);
    rtps::ReliableWriterConfig wc;
    wc.writer_guid = writer;
    wc.history_limit = rtps::HistoryLimit::keep_last(4);
    rtps::ReliableWriter engine(wc);
    rtps::ReaderProxy proxy;
    proxy.remote_reader_guid = rtps::Guid{rt->guid_prefix, r->first};
    proxy.unicast_locators = {rtps::Locator::udpv4(127, 0, 0, 1, 9)};
    engine.add_reader_proxy(proxy);

    constexpr std::uint32_t ROUNDS = 300, RUN = 160;
    // DATA of samples 1 .. ROUNDS * RUN, each naming its number.
    std::vector<std::vector<std::uint8_t>> datagrams;
    for (std::uint32_t i = 1; i <= ROUNDS * RUN; ++i) {
        auto frame = test::numbered_body(i, 16);
        frame.insert(frame.begin(), {0x00, 0x07, 0x00, 0x00});
        datagrams.push_back(std::move(engine.write(frame)->at(0).bytes));
    }
    const auto feed = [&](std::uint32_t sn) { handle_user_datagram(rt, datagrams[sn - 1], rt->protocol_now()); };

    std::uint32_t expected = 1;
    for (std::uint32_t round = 0; round < ROUNDS; ++round) {
        const std::uint32_t first = round * RUN + 1;
        // Held: everything of the run but its first sample.
        for (std::uint32_t sn = first + 1; sn < first + RUN - 1; ++sn) feed(sn);
        std::atomic<bool> go{false};
        // The second thread comes a little later each round, so that some
        // rounds find the first one inside the road.
        const std::uint32_t delay = round % 100;
        std::thread releaser([&] {
            while (!go.load()) std::this_thread::yield();
            feed(first);  // releases first .. first + RUN - 2
        });
        std::thread follower([&] {
            while (!go.load()) std::this_thread::yield();
            const auto until = test::Clock::now() + std::chrono::nanoseconds(delay * 250);
            while (test::Clock::now() < until) {}
            feed(first + RUN - 1);
        });
        go = true;
        releaser.join();
        follower.join();
        for (auto& item : r->second.drain()) {
            ASSERT_EQ(test::index_of(test::body_of(item)), expected) << "round " << round;
            ++expected;
        }
    }
    EXPECT_EQ(expected, ROUNDS * RUN + 1);
}


// A HEARTBEAT meant for another participant (one that had our ports before
// us) does not move our reader; one meant for us does.
TEST(UserReceiveRoad, SubmessagesAddressedToAnotherParticipantAreSkipped) {
    auto rt = test::start_runtime(86, 3);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    auto r = rt->register_user_reader_kind(reader_config("Addressed"), false);
    ASSERT_TRUE(r);
    const rtps::GuidPrefix writer_prefix = test::same_host_prefix(98);
    const rtps::GuidPrefix someone_else = test::same_host_prefix(97);
    const rtps::EntityId writer_id{{0, 0, 8}, rtps::EntityKind::UserWriterNoKey};
    match_writer(*rt, r->first, rtps::Guid{writer_prefix, writer_id}, true);

    // INFO_DST naming `to`, then a HEARTBEAT announcing first..last.
    auto heartbeat_to = [&](const rtps::GuidPrefix& to, rtps::SequenceNumber first, rtps::SequenceNumber last) {
        const auto header = rtps::rtps_header(rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}}, writer_prefix);
        std::vector<std::uint8_t> dg(header.begin(), header.end());
        const auto dst = rtps::info_dst_submessage(to);
        dg.insert(dg.end(), dst.begin(), dst.end());
        rtps::HeartbeatSubmessage hb;
        hb.reader_id = r->first;
        hb.writer_id = writer_id;
        hb.first_sn = first;
        hb.last_sn = last;
        hb.count = 1;
        const auto body = hb.write_body(true);
        append_submessage(dg, rtps::submessage_id::HEARTBEAT, body.flags, body.body);
        return dg;
    };
    // "1 is gone" to someone else: 1 still arrives.
    handle_user_datagram(rt, heartbeat_to(someone_else, 2, 1), rt->protocol_now());
    handle_user_datagram(rt, data_datagram(writer_prefix, writer_id, r->first, 1, framed({1})), rt->protocol_now());
    // "2 is gone" to us: 2 is passed over, 3 follows.
    handle_user_datagram(rt, heartbeat_to(rt->guid_prefix, 3, 2), rt->protocol_now());
    handle_user_datagram(rt, data_datagram(writer_prefix, writer_id, r->first, 2, framed({2})), rt->protocol_now());
    handle_user_datagram(rt, data_datagram(writer_prefix, writer_id, r->first, 3, framed({3})), rt->protocol_now());
    const auto got = receive(r->second, 2, 2s);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(test::body_of(got[0]), std::vector<std::uint8_t>{1});
    EXPECT_EQ(test::body_of(got[1]), std::vector<std::uint8_t>{3});
    EXPECT_TRUE(receive_for(r->second, 100ms).empty());
}

}  // namespace
}  // namespace kaldrin::dcps
