// The protocol tick and its scheduler in a live runtime: the idle and busy
// periods, wake-ups, the engines of the endpoint slots, the liveliness and
// secure built-in seams, announcements of local endpoints, and the phase dump.
#include <gtest/gtest.h>

#include <mutex>
#include <variant>

#include "dcps/runtime/phase_timing.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/send_trace.hpp"
#include "rtps/wire/datagram.hpp"
#include "runtime_test_support.hpp"
#include "security/test_authentication_plugin.hpp"

namespace kaldrin::dcps {
namespace {

using foundation::Duration;
using rtps::Locator;
using test::Clock;
using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 4> LOCALHOST{127, 0, 0, 1};
constexpr foundation::Ipv4Address GROUP{239, 255, 0, 1};

std::shared_ptr<DcpsRuntime> must_start(std::int32_t domain, std::uint8_t tag, RuntimeConfig config) {
    if (!test::in_private_network()) {
        ADD_FAILURE() << "live runtime tests run in the private network namespace (scripts/netns-run)";
        return nullptr;
    }
    auto rt = DcpsRuntime::start(domain, test::test_prefix(tag), std::move(config));
    if (!rt) ADD_FAILURE() << "start failed: " << rt.error();
    return rt ? *rt : nullptr;
}

// A configuration whose SPDP schedule never bounds the tick.
RuntimeConfig slow_spdp() {
    RuntimeConfig c;
    c.initial_announce_count = 0;
    c.spdp_announce_period = Duration::from_parts(60, 0);
    c.tick_period = Duration::from_millis(20);
    return c;
}

std::uint64_t ticks_during(DcpsRuntime& rt, std::chrono::milliseconds window) {
    const auto before = rt.ticks_completed.load();
    std::this_thread::sleep_for(window);
    return rt.ticks_completed.load() - before;
}

rtps::Guid user_writer_guid(const DcpsRuntime& rt) {
    return rtps::Guid{rt.guid_prefix, rtps::EntityId{{0, 0, 1}, rtps::EntityKind::UserWriterNoKey}};
}

void add_writer_slot(DcpsRuntime& rt) {
    rtps::ReliableWriterConfig config;
    config.writer_guid = user_writer_guid(rt);
    auto slot = std::make_shared<foundation::Guarded<UserWriterSlot>>(UserWriterSlot{rtps::ReliableWriter(config)});
    auto map = rt.writer_slots->lock();
    ASSERT_TRUE(map);
    (**map)[config.writer_guid.entity_id] = std::move(slot);
}

template <class Sub>
std::vector<Sub> submessages_of(std::span<const std::uint8_t> bytes) {
    std::vector<Sub> out;
    const auto parsed = rtps::decode_datagram(bytes);
    if (!parsed) return out;
    for (const auto& s : parsed->submessages) {
        if (const auto* m = std::get_if<Sub>(&s)) out.push_back(*m);
    }
    return out;
}

rtps::SubmessageBody heartbeat_body(rtps::EntityId reader, rtps::EntityId writer, rtps::SequenceNumber last,
                                    std::int32_t count) {
    rtps::HeartbeatSubmessage hb;
    hb.reader_id = reader;
    hb.writer_id = writer;
    hb.first_sn = 1;
    hb.last_sn = last;
    hb.count = count;
    return hb.write_body(true);
}

std::vector<std::uint8_t> one_submessage(const rtps::GuidPrefix& from, std::uint8_t id,
                                         const rtps::SubmessageBody& body) {
    rtps::MessageBuilder builder(65000, rtps::VendorId{{0x01, 0x10}}, from, nullptr);
    if (builder.try_add_submessage(id, body.flags, body.body) != rtps::TryAddOutcome::added()) return {};
    return builder.finish()->bytes;
}

// A quiet runtime, with or without user endpoints, sleeps until something is
// due (here: nothing but its idle limit, about once a second). New work is
// served at once all the same: a participant it discovers gets its SEDP
// endpoints' first acknowledgements and HEARTBEATs, and a HEARTBEAT to its
// SEDP reader its ACKNACK, each within a few tick periods and not a second
// later (checked three times, so a periodic tick that happens to fall right
// after cannot pass it); a HEARTBEAT to its TypeLookup request reader is
// acknowledged at once.
TEST(Tick, QuietRuntimeSleepsAndStillServesAtOnce) {
    auto rt = must_start(70, 40, slow_spdp());
    ASSERT_TRUE(rt);
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(ticks_during(*rt, 2000ms), 4u) << "no endpoints";
    add_writer_slot(*rt);
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(ticks_during(*rt, 2000ms), 4u) << "a writer without readers";

    test::CraftedPeer peer(90);
    const std::uint16_t meta = rt->metatraffic->local_locator().port;
    const auto is_sedp = [](const rtps::EntityId& id) {
        return id == rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER ||
               id == rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER;
    };
    const auto t0 = Clock::now();
    peer.socket.send_to(LOCALHOST, meta, peer.announcement());
    std::optional<Clock::time_point> first_sedp;
    for (const auto& r : peer.socket.collect(1500ms)) {
        bool sedp = false;
        for (const auto& a : submessages_of<rtps::AckNackSubmessage>(r.bytes)) sedp = sedp || is_sedp(a.writer_id);
        for (const auto& h : submessages_of<rtps::HeartbeatSubmessage>(r.bytes)) sedp = sedp || is_sedp(h.writer_id);
        if (sedp && !first_sedp) first_sedp = r.at;
    }
    ASSERT_TRUE(first_sedp) << "the discovered participant never heard from our SEDP endpoints";
    EXPECT_LT(*first_sedp - t0, 200ms);

    for (std::int32_t count = 1; count <= 3; ++count) {
        std::this_thread::sleep_for(300ms);
        const auto sent = Clock::now();
        peer.socket.send_to(LOCALHOST, meta,
                            one_submessage(peer.prefix, rtps::submessage_id::HEARTBEAT,
                                           heartbeat_body(rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER,
                                                          rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER, 1,
                                                          100 + count)));
        std::optional<Clock::time_point> answered;
        for (const auto& r : peer.socket.collect(1200ms)) {
            for (const auto& a : submessages_of<rtps::AckNackSubmessage>(r.bytes)) {
                if (a.writer_id == rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER && a.reader_sn_state.bit(0) &&
                    !answered)
                    answered = r.at;
            }
        }
        ASSERT_TRUE(answered) << "HEARTBEAT " << count << " was never answered";
        EXPECT_LT(*answered - sent, 150ms) << "HEARTBEAT " << count;
    }

    // A HEARTBEAT of the peer's TypeLookup request writer is answered at
    // once by our request reader: it asks for the requests it lacks.
    const auto typelookup_acks = [&](bool final_flag, std::int32_t count) {
        rtps::HeartbeatSubmessage hb;
        hb.reader_id = rtps::ENTITYID_TL_SVC_REQ_READER;
        hb.writer_id = rtps::ENTITYID_TL_SVC_REQ_WRITER;
        hb.first_sn = 1;
        hb.last_sn = 2;
        hb.count = count;
        hb.final_flag = final_flag;
        peer.socket.send_to(LOCALHOST, meta,
                            one_submessage(peer.prefix, rtps::submessage_id::HEARTBEAT, hb.write_body(true)));
        std::vector<rtps::AckNackSubmessage> acks;
        for (const auto& r : peer.socket.collect(400ms)) {
            for (const auto& a : submessages_of<rtps::AckNackSubmessage>(r.bytes)) {
                if (a.writer_id == rtps::ENTITYID_TL_SVC_REQ_WRITER) acks.push_back(a);
            }
        }
        return acks;
    };
    const auto asked = typelookup_acks(false, 1);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].reader_id, rtps::ENTITYID_TL_SVC_REQ_READER);
    EXPECT_EQ(asked[0].reader_sn_state.base, 1);
    EXPECT_EQ(asked[0].reader_sn_state.num_bits, 2u);
    rt->shutdown();
}

// A wake-up runs a tick at once; a stream of wake-ups never leaves extra
// periodic ticks behind: afterwards the thread is back at its idle period.
TEST(Tick, WakeUpsRunATickAtOnceAndLeaveNoChain) {
    auto rt = must_start(71, 41, slow_spdp());
    ASSERT_TRUE(rt);
    std::this_thread::sleep_for(100ms);
    const auto before = rt->ticks_completed.load();
    rt->raise_tick_wake();
    rt->raise_tick_wake();
    EXPECT_TRUE(test::eventually([&] { return rt->ticks_completed.load() > before; }, 100ms));

    const auto stream_start = rt->ticks_completed.load();
    std::uint64_t wakes = 0;
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < 500ms) {
        rt->raise_tick_wake();
        ++wakes;
        std::this_thread::sleep_for(2ms);
    }
    // Coalesced: never more ticks than wake-ups (plus the periodic ones).
    EXPECT_LE(rt->ticks_completed.load() - stream_start, wakes + 4);
    std::this_thread::sleep_for(50ms);
    // Back at its idle pace, about once a second.
    const auto after = ticks_during(*rt, 2000ms);
    EXPECT_GE(after, 1u);
    EXPECT_LE(after, 4u);
    rt->shutdown();
}

TEST(Tick, FixedSleepTicksEveryPeriodAndIgnoresWakeUps) {
    RuntimeConfig config = slow_spdp();
    config.scheduler_tick = false;
    config.tick_period = Duration::from_millis(50);
    auto rt = must_start(72, 42, config);
    ASSERT_TRUE(rt);
    std::this_thread::sleep_for(30ms);
    const auto before = rt->ticks_completed.load();
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < 1000ms) {
        rt->raise_tick_wake();
        std::this_thread::sleep_for(1ms);
    }
    const auto n = rt->ticks_completed.load() - before;
    EXPECT_GE(n, 16u);
    EXPECT_LE(n, 21u);
    // Nothing clears the wake-up flag without the scheduler.
    EXPECT_TRUE(rt->tick_wake.load());
    rt->shutdown();
}

// Every user writer's reliability tick runs on the protocol tick and what it
// returns leaves through the user transport; a write to a quiet writer wakes
// the sleeping tick for the HEARTBEAT that follows it.
TEST(Tick, WriterSlotHeartbeatsLeaveThroughTheUserTransport) {
    auto rt = must_start(73, 43, slow_spdp());
    ASSERT_TRUE(rt);
    test::RawUdp remote_reader;
    rtps::ReaderProxy proxy;
    proxy.remote_reader_guid =
        rtps::Guid{test::test_prefix(44), rtps::EntityId{{0, 0, 7}, rtps::EntityKind::UserReaderNoKey}};
    proxy.unicast_locators = {Locator::udpv4(127, 0, 0, 1, remote_reader.port()),
                              Locator{rtps::LocatorKind::Reserved, remote_reader.port(), {}}};
    add_writer_slot(*rt);
    {
        auto slot = rt->writer_slot(user_writer_guid(*rt).entity_id);
        ASSERT_TRUE(slot);
        auto guard = slot->lock();
        ASSERT_TRUE(guard);
        const std::vector<std::uint8_t> sample{0, 1, 0, 0, 'h', 'i'};
        ASSERT_TRUE((*guard)->writer.write(sample));
        (*guard)->writer.add_reader_proxy(proxy);
    }
    // As matching does once it wired a proxy: the quiet tick is woken.
    rt->raise_tick_wake();
    std::vector<rtps::HeartbeatSubmessage> heartbeats;
    std::uint16_t from_port = 0;
    for (const auto& r : remote_reader.collect(400ms)) {
        for (const auto& hb : submessages_of<rtps::HeartbeatSubmessage>(r.bytes)) {
            heartbeats.push_back(hb);
            from_port = r.source_port;
        }
    }
    ASSERT_FALSE(heartbeats.empty());
    EXPECT_EQ(heartbeats[0].writer_id, user_writer_guid(*rt).entity_id);
    EXPECT_EQ(heartbeats[0].reader_id, proxy.remote_reader_guid.entity_id);
    // Sent by the user transport (its own port, or its connected-socket
    // cache), not by the metatraffic socket.
    EXPECT_NE(from_port, rt->metatraffic->local_locator().port);

    // Once the reader acknowledged everything the writer is quiet and so is
    // the tick; a write wakes it, so a reader that lacks the sample hears of
    // it by a HEARTBEAT about a heartbeat period later, not a second later
    // (three times over).
    const std::uint16_t user_port = rt->user_unicast->local_locator().port;
    const auto acknowledge = [&](rtps::SequenceNumber upto) {
        rtps::AckNackSubmessage a;
        a.reader_id = proxy.remote_reader_guid.entity_id;
        a.writer_id = user_writer_guid(*rt).entity_id;
        a.reader_sn_state.base = upto + 1;
        a.count = static_cast<std::uint32_t>(upto + 10);
        a.final_flag = true;
        remote_reader.send_to(LOCALHOST, user_port,
                              one_submessage(proxy.remote_reader_guid.prefix, rtps::submessage_id::ACKNACK,
                                             a.write_body(true)));
    };
    const std::vector<std::uint8_t> body{'q', 'u', 'i', 'e', 't'};
    for (rtps::SequenceNumber sn = 1; sn <= 3; ++sn) {
        acknowledge(sn);
        (void)remote_reader.collect(200ms);
        EXPECT_LE(ticks_during(*rt, 1500ms), 3u) << "after acknowledging " << sn;
        ASSERT_TRUE(remote_reader.collect(10ms).empty()) << "a reader that lacks nothing is sent nothing";
        const auto written = Clock::now();
        ASSERT_TRUE(rt->write_user_sample_borrowed(user_writer_guid(*rt).entity_id, body));
        std::optional<Clock::time_point> heartbeat_at;
        for (const auto& r : remote_reader.collect(1200ms)) {
            for (const auto& hb : submessages_of<rtps::HeartbeatSubmessage>(r.bytes)) {
                if (hb.last_sn == sn + 1 && !heartbeat_at) heartbeat_at = r.at;
            }
        }
        ASSERT_TRUE(heartbeat_at) << "write " << sn;
        EXPECT_LT(*heartbeat_at - written, 400ms) << "write " << sn;
    }
    rt->shutdown();
}

// A writer streaming through the runtime's write path to a remote reader in
// step: the tick runs about once a heartbeat period for it, not after every
// write and not every tick period. The reader either answers each HEARTBEAT
// at once (the newest sample is always on its way: the HEARTBEATs keep
// coming), or also acknowledges every sample as soon as it has it (as a
// reliable reader does when its writer waits for room), so each write makes
// it lack something afresh.
TEST(Tick, AStreamToAReaderInStepTicksAboutOnceAHeartbeatPeriod) {
    struct Case {
        const char* name;
        bool acknowledges_each_sample;
    };
    const std::vector<Case> cases = {
        {"answering each HEARTBEAT", false},
        {"acknowledging each sample", true},
    };
    auto rt = must_start(77, 51, slow_spdp());
    ASSERT_TRUE(rt);
    add_writer_slot(*rt);
    const auto slot = rt->writer_slot(user_writer_guid(*rt).entity_id);
    ASSERT_TRUE(slot);
    const std::uint16_t user_port = rt->user_unicast->local_locator().port;
    std::uint8_t tag = 52;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawUdp remote_reader;
        rtps::ReaderProxy proxy;
        proxy.remote_reader_guid =
            rtps::Guid{test::test_prefix(tag++), rtps::EntityId{{0, 0, 7}, rtps::EntityKind::UserReaderNoKey}};
        proxy.unicast_locators = {Locator::udpv4(127, 0, 0, 1, remote_reader.port())};
        {
            auto guard = slot->lock();
            ASSERT_TRUE(guard);
            for (const auto& p : std::vector<rtps::ReaderProxy>((*guard)->writer.reader_proxies())) {
                (*guard)->writer.remove_reader_proxy(p.remote_reader_guid);
            }
            // Matched in step with the writer's next sample.
            proxy.highest_acked = proxy.highest_sent = (*guard)->writer.last_sequence_number();
            (*guard)->writer.add_reader_proxy(proxy);
            ASSERT_EQ((*guard)->writer.heartbeat_period(), Duration::from_millis(100));
        }
        rt->raise_tick_wake();
        std::size_t heartbeats = 0;
        std::uint32_t count = 0;
        const auto acknowledge = [&](rtps::SequenceNumber upto) {
            rtps::AckNackSubmessage a;
            a.reader_id = proxy.remote_reader_guid.entity_id;
            a.writer_id = user_writer_guid(*rt).entity_id;
            a.reader_sn_state.base = upto + 1;
            a.count = ++count;
            a.final_flag = true;
            remote_reader.send_to(LOCALHOST, user_port,
                                  one_submessage(proxy.remote_reader_guid.prefix, rtps::submessage_id::ACKNACK,
                                                 a.write_body(true)));
        };
        // Takes what has arrived: answers each HEARTBEAT (acknowledging all
        // it announced), and acknowledges each sample when it does that.
        const auto take = [&] {
            while (auto r = remote_reader.recv(0ms)) {
                for (const auto& hb : submessages_of<rtps::HeartbeatSubmessage>(r->bytes)) {
                    ++heartbeats;
                    acknowledge(hb.last_sn);
                }
                for (const auto& d : submessages_of<rtps::DataSubmessage>(r->bytes)) {
                    if (c.acknowledges_each_sample) acknowledge(d.writer_sn);
                }
            }
        };
        std::this_thread::sleep_for(50ms);
        take();
        ASSERT_GE(heartbeats, 1u) << "the new reader's first HEARTBEAT";
        const std::size_t first_heartbeats = heartbeats;

        const std::vector<std::uint8_t> body{'s', 't', 'r', 'e', 'a', 'm'};
        const auto before = rt->ticks_completed.load();
        const auto t0 = Clock::now();
        std::size_t writes = 0;
        while (Clock::now() - t0 < 1000ms) {
            ASSERT_TRUE(rt->write_user_sample_borrowed(user_writer_guid(*rt).entity_id, body));
            ++writes;
            std::this_thread::sleep_for(1ms);
            take();
            // The acknowledgement is in before the next write.
            std::this_thread::sleep_for(1ms);
        }
        const auto ticks = rt->ticks_completed.load() - before;
        EXPECT_GE(writes, 100u);
        // Ten periods: ten to twenty ticks, a few more for the runtime's own
        // duties; ticking every tick period would be fifty.
        EXPECT_LE(ticks, 30u) << writes << " writes";
        if (!c.acknowledges_each_sample) {
            EXPECT_GE(heartbeats, first_heartbeats + 5u)
                << "the reader lacks the newest sample: it still hears HEARTBEATs";
        }
    }
    rt->shutdown();
}

// A liveliness endpoint that records what the runtime does with it.
class RecordingLiveliness final : public LivelinessEndpoint {
public:
    void enqueue_pulse(PendingPulse pulse) override {
        std::lock_guard lock(mutex);
        queued.push_back(pulse.kind);
    }
    std::expected<std::optional<std::vector<std::uint8_t>>, rtps::WireCodecError> tick(Duration) override {
        std::lock_guard lock(mutex);
        if (queued.empty()) return std::optional<std::vector<std::uint8_t>>();
        queued.erase(queued.begin());
        return std::optional<std::vector<std::uint8_t>>(PULSE);
    }
    std::expected<bool, rtps::WireCodecError> handle_datagram(std::span<const std::uint8_t>, Duration) override {
        std::lock_guard lock(mutex);
        ++handled;
        return false;
    }
    std::vector<WlpResend> wlp_acknack_resends(std::span<const std::uint8_t> d) override {
        if (d.size() == RESEND_TRIGGER.size() && std::equal(d.begin(), d.end(), RESEND_TRIGGER.begin())) {
            std::lock_guard lock(mutex);
            return {WlpResend{requester, RESEND}};
        }
        return {};
    }

    static inline const std::vector<std::uint8_t> PULSE{'P', 'U', 'L', 'S', 'E'};
    static inline const std::vector<std::uint8_t> RESEND{'A', 'G', 'A', 'I', 'N'};
    static inline const std::vector<std::uint8_t> RESEND_TRIGGER{'A', 'C', 'K'};
    std::mutex mutex;
    std::vector<std::uint32_t> queued;
    int handled = 0;
    // Who the resends are for.
    rtps::GuidPrefix requester;
};

std::size_t count_bytes(const std::vector<test::RawUdp::Received>& got, const std::vector<std::uint8_t>& bytes) {
    return static_cast<std::size_t>(
        std::count_if(got.begin(), got.end(), [&](const auto& r) { return r.bytes == bytes; }));
}

// The runtime's side of the liveliness endpoint: assertions queue a manual
// pulse, the tick sends it to the group and to every known participant,
// received metatraffic reaches the endpoint and its resends leave at once, to
// the participant that asked for them only.
TEST(Liveliness, PulsesAssertionsAndResends) {
    const std::int32_t domain = 74;
    auto rt = must_start(domain, 45, slow_spdp());
    ASSERT_TRUE(rt);
    auto* wlp = new RecordingLiveliness();
    **rt->wlp->lock() = std::unique_ptr<LivelinessEndpoint>(wlp);

    test::RawUdp group_listener(domain_ports(domain)->spdp_multicast, true);
    group_listener.join(GROUP);
    test::RawUdp peer;
    rtps::records::ParticipantBuiltinTopicData record;
    const auto peer_prefix = test::test_prefix(46);
    record.participant_guid = rtps::Guid{peer_prefix, rtps::ENTITYID_PARTICIPANT};
    record.metatraffic_unicast_locator = Locator::udpv4(127, 0, 0, 1, peer.port());
    discovery::SpdpBeacon beacon{record, 1, rtps::VendorId{{0x01, 0x10}}};
    peer.send_to(LOCALHOST, *domain_ports(domain)->metatraffic_unicast(0), *beacon.serialize());
    // A second participant, which asks for nothing.
    test::RawUdp bystander;
    record.participant_guid = rtps::Guid{test::test_prefix(49), rtps::ENTITYID_PARTICIPANT};
    record.metatraffic_unicast_locator = Locator::udpv4(127, 0, 0, 1, bystander.port());
    discovery::SpdpBeacon bystander_beacon{record, 1, rtps::VendorId{{0x01, 0x10}}};
    bystander.send_to(LOCALHOST, *domain_ports(domain)->metatraffic_unicast(0), *bystander_beacon.serialize());
    ASSERT_TRUE(test::eventually([&] { return rt->discovered_participants().size() == 2; }, 1s));
    (void)peer.collect(50ms);
    (void)bystander.collect(10ms);
    {
        std::lock_guard lock(wlp->mutex);
        wlp->requester = peer_prefix;
    }

    rt->assert_liveliness();
    EXPECT_TRUE(test::eventually(
        [&] {
            std::lock_guard lock(wlp->mutex);
            return wlp->queued.empty();
        },
        1s));
    EXPECT_EQ(count_bytes(group_listener.collect(300ms), RecordingLiveliness::PULSE), 1u);
    EXPECT_EQ(count_bytes(peer.collect(100ms), RecordingLiveliness::PULSE), 1u);
    EXPECT_EQ(count_bytes(bystander.collect(10ms), RecordingLiveliness::PULSE), 1u);

    const int handled_before = [&] {
        std::lock_guard lock(wlp->mutex);
        return wlp->handled;
    }();
    peer.send_to(LOCALHOST, *domain_ports(domain)->metatraffic_unicast(0), RecordingLiveliness::RESEND_TRIGGER);
    EXPECT_EQ(count_bytes(peer.collect(300ms), RecordingLiveliness::RESEND), 1u);
    // Only the participant that asked gets the resend.
    EXPECT_EQ(count_bytes(bystander.collect(10ms), RecordingLiveliness::RESEND), 0u);
    std::lock_guard lock(wlp->mutex);
    EXPECT_EQ(wlp->handled, handled_before + 1);
    rt->shutdown();
}

// With a secure built-in stack installed: each announced participant is
// noted and its secure endpoints matched; the lower GUID begins the handshake
// with a participant that carries an identity token (the request goes to that
// participant); the stack is polled on every tick, and the secure submessages
// that arrive on the metatraffic socket reach its endpoints.
TEST(SecureStack, AnnouncementsHandshakesPollsAndRouting) {
    const std::int32_t domain = 75;
    auto rt = must_start(domain, 47, slow_spdp());
    ASSERT_TRUE(rt);
    const rtps::Guid local{rt->guid_prefix, rtps::ENTITYID_PARTICIPANT};
    auto owned = std::make_unique<security::test::TestAuthenticationPlugin>();
    auto* plugin = owned.get();
    const auto shared = security::share_plugin(std::move(owned));
    security::SecurityBuiltinStackConfig c;
    c.local_guid = local;
    c.plugin = shared;
    c.local_identity = *plugin->validate_local_identity(local);
    auto cell = std::make_shared<SecureStackCell>(std::in_place, c);
    **rt->security_stack.lock() = cell;

    // A peer with a higher GUID that announces every secure endpoint and an
    // identity token.
    test::RawUdp peer;
    const auto peer_prefix = test::test_prefix(48);
    const rtps::Guid peer_guid{peer_prefix, rtps::ENTITYID_PARTICIPANT};
    ASSERT_LT(local, peer_guid);
    rtps::records::ParticipantBuiltinTopicData record;
    record.participant_guid = peer_guid;
    record.metatraffic_unicast_locator = Locator::udpv4(127, 0, 0, 1, peer.port());
    record.builtin_endpoint_set = BUILTIN_ENDPOINT_SET | security::BUILTIN_ENDPOINT_STATELESS_WRITER |
                                  security::BUILTIN_ENDPOINT_STATELESS_READER |
                                  security::BUILTIN_ENDPOINT_VOLATILE_SECURE_WRITER |
                                  security::BUILTIN_ENDPOINT_VOLATILE_SECURE_READER;
    record.identity_token = security::test::identity_token_for(peer_guid);
    discovery::SpdpBeacon beacon{record, 1, rtps::VendorId{{0x01, 0x0F}}};
    const auto meta = *domain_ports(domain)->metatraffic_unicast(0);
    peer.send_to(LOCALHOST, meta, *beacon.serialize());

    std::size_t requests = 0;
    for (const auto& r : peer.collect(300ms)) {
        for (const auto& d : submessages_of<rtps::DataSubmessage>(r.bytes)) {
            requests += d.writer_id == rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER;
        }
    }
    EXPECT_EQ(requests, 1u) << "the handshake request goes to the peer at once";
    {
        auto stack = cell->lock();
        ASSERT_TRUE(stack);
        EXPECT_EQ((*stack)->remote_vendors().at(peer_prefix), (rtps::VendorId{{0x01, 0x0F}}));
        EXPECT_TRUE((*stack)->handshakes().contains(peer_prefix));
    }

    // The peer's volatile-secure writer heartbeats our reader: the stack's
    // acknowledgement leaves on the next tick's poll.
    rtps::HeartbeatSubmessage hb;
    hb.reader_id = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER;
    hb.writer_id = rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER;
    hb.first_sn = 1;
    hb.last_sn = 3;
    hb.count = 1;
    rtps::MessageBuilder builder(65000, rtps::VendorId{{0x01, 0x0F}}, peer_prefix, nullptr);
    const auto body = hb.write_body(true);
    ASSERT_EQ(builder.try_add_submessage(rtps::submessage_id::HEARTBEAT, body.flags, body.body),
              rtps::TryAddOutcome::added());
    peer.send_to(LOCALHOST, meta, builder.finish()->bytes);
    bool acknowledged = false;
    for (const auto& r : peer.collect(600ms)) {
        for (const auto& a : submessages_of<rtps::AckNackSubmessage>(r.bytes)) {
            acknowledged =
                acknowledged || (a.writer_id == rtps::ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER &&
                                 a.reader_sn_state.base == 1 && a.reader_sn_state.bit(0));
        }
    }
    EXPECT_TRUE(acknowledged);
    rt->shutdown();
}

// A local writer's record is kept, announced to the SEDP readers of every
// matched participant at once, and reported as an error (still kept) when
// the SEDP stack is unusable.
TEST(Announce, PublicationReachesMatchedSedpReaders) {
    const std::int32_t domain = 76;
    auto rt = must_start(domain, 49, slow_spdp());
    ASSERT_TRUE(rt);
    test::RawUdp peer;
    const auto peer_prefix = test::test_prefix(50);
    rtps::records::ParticipantBuiltinTopicData record;
    record.participant_guid = rtps::Guid{peer_prefix, rtps::ENTITYID_PARTICIPANT};
    record.metatraffic_unicast_locator = Locator::udpv4(127, 0, 0, 1, peer.port());
    record.builtin_endpoint_set = BUILTIN_ENDPOINT_SET;
    discovery::SpdpBeacon beacon{record, 1, rtps::VendorId{{0x01, 0x10}}};
    peer.send_to(LOCALHOST, *domain_ports(domain)->metatraffic_unicast(0), *beacon.serialize());
    ASSERT_TRUE(test::eventually([&] { return !rt->discovered_participants().empty(); }, 1s));

    rtps::records::PublicationBuiltinTopicData pub;
    pub.endpoint_guid = user_writer_guid(*rt);
    pub.participant_guid = rtps::Guid{rt->guid_prefix, rtps::ENTITYID_PARTICIPANT};
    pub.topic_name = "Square";
    pub.type_name = "ShapeType";
    ASSERT_TRUE(rt->announce_publication(pub));
    bool announced = false;
    for (const auto& r : peer.collect(300ms)) {
        for (const auto& d : submessages_of<rtps::DataSubmessage>(r.bytes)) {
            if (d.writer_id != rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER || !d.serialized_payload) continue;
            const auto decoded = rtps::records::PublicationBuiltinTopicData::from_pl_cdr_le(*d.serialized_payload);
            announced = announced || (decoded && decoded->topic_name == "Square");
        }
    }
    EXPECT_TRUE(announced);

    // Poison the SEDP lock as a failing holder would.
    try {
        auto guard = rt->sedp->lock();
        throw 1;
    } catch (int) {}
    pub.topic_name = "Circle";
    const auto result = rt->announce_publication(pub);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DdsError::precondition_not_met("sedp poisoned"));
    rtps::records::SubscriptionBuiltinTopicData sub;
    sub.endpoint_guid = rtps::Guid{rt->guid_prefix, rtps::EntityId{{0, 0, 2}, rtps::EntityKind::UserReaderNoKey}};
    sub.topic_name = "Circle";
    sub.type_name = "ShapeType";
    EXPECT_EQ(rt->announce_subscription(sub).error(), DdsError::precondition_not_met("sedp poisoned"));
    const auto list = rt->announced_publications.lock();
    ASSERT_TRUE(list);
    ASSERT_EQ((*list)->size(), 2u);
    EXPECT_EQ((*list)->back().topic_name, "Circle");
    EXPECT_EQ((*rt->announced_subscriptions.lock())->size(), 1u);
    rt->shutdown();
}

TEST(PhaseDump, Lines) {
    PhaseTotals none;
    EXPECT_EQ(format_phase_dump(none),
              "[KALDRIN_PHASE] handle_user_datagram:  N=0  avg=0.000us  total=0.0ms\n"
              "[KALDRIN_PHASE] write_user_sample:      N=0  avg=0.000us  total=0.0ms\n");
    PhaseTotals t;
    t.handle_user_calls = 4;
    t.handle_user_ns = 10'000;
    t.write_user_calls = 2;
    t.write_user_ns = 3'000'000;
    t.write_sub_ns = {1'000, 0, 5'000'000, 2'000, 7};
    EXPECT_EQ(format_phase_dump(t),
              "[KALDRIN_PHASE] handle_user_datagram:  N=4  avg=2.500us  total=0.0ms\n"
              "[KALDRIN_PHASE] write_user_sample:      N=2  avg=1500.000us  total=3.0ms\n"
              "[KALDRIN_PHASE]   ├─ slot_lookup        avg=0.500us  total=0.0ms\n"
              "[KALDRIN_PHASE]   ├─ writer.write+frame avg=2500.000us  total=5.0ms\n"
              "[KALDRIN_PHASE]   └─ dispatch (UDP+...) avg=1.000us  total=0.0ms\n");
}

}  // namespace
}  // namespace kaldrin::dcps

namespace kaldrin::dcps {
namespace {

TEST(SendTrace, LineOfAFailedUserSend) {
    EXPECT_EQ(format_failed_user_send(rtps::Locator::udpv4(127, 0, 0, 1, 7411),
                                      transport::SendError::io("udp connect failed")),
              "[TRACE] user_unicast.send(Locator { kind: UdpV4, port: 7411, address: [0, 0, 0, 0, 0, 0, 0, 0, 0, "
              "0, 0, 0, 127, 0, 0, 1] }) failed: Io { message: \"udp connect failed\" }\n");
}

}  // namespace
}  // namespace kaldrin::dcps
