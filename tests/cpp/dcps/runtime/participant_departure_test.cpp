// Remote participants and endpoints that depart while a live runtime knows
// them: a participant pushed out of a full participant cache loses its
// matches like one whose lease passed, and a departure that happens while a
// matching call has read the endpoint but not yet wired it, while an
// introduction to the TypeLookup writers has read the participant but not
// yet made its writers, or while a participant just put into the cache has
// not yet been introduced to SEDP and TypeLookup, leaves no proxy and no
// writer behind. Remote peers
// are raw UDP sockets sending crafted datagrams; each test has its own
// domain id.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <thread>

#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/participant_departure.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/spdp_handling.hpp"
#include "dcps/runtime/type_lookup_service.hpp"
#include "discovery/metrics.hpp"
#include "user_endpoint_support.hpp"

namespace kaldrin::dcps {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 4> LOCALHOST{127, 0, 0, 1};

std::uint16_t meta_port(std::int32_t domain) { return *domain_ports(domain)->metatraffic_unicast(0); }

bool knows(const DcpsRuntime& rt, const rtps::GuidPrefix& p) {
    const auto ps = rt.discovered_participants();
    return std::any_of(ps.begin(), ps.end(), [&](const auto& d) { return d.prefix() == p; });
}

bool in_endpoint_cache(DcpsRuntime& rt, const rtps::Guid& endpoint) {
    auto sedp = rt.sedp->lock();
    if (!sedp) return false;
    const auto& cache = (*sedp)->cache();
    return cache.publications().contains(endpoint) || cache.subscriptions().contains(endpoint);
}

// Whether SEDP talks to the participant of `p`: our publications reader
// has a proxy of its publications writer.
bool sedp_talks_to(DcpsRuntime& rt, const rtps::GuidPrefix& p) {
    auto sedp = rt.sedp->lock();
    if (!sedp) return false;
    const rtps::Guid writer{p, rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER};
    return (*sedp)->publications_reader().reliable_reader().find_writer(writer) != nullptr;
}

// An announcement with an infinite lease: a forgery that never expires.
std::vector<std::uint8_t> everlasting_announcement(const test::CraftedPeer& peer) {
    auto record = peer.record();
    record.lease_duration = rtps::records::DURATION_INFINITE;
    discovery::SpdpBeacon beacon{record, 1, rtps::VendorId{{0x01, 0x10}}};
    return *beacon.serialize();
}

// SEDP DATA of one subscription record of `peer`.
std::vector<std::uint8_t> sedp_subscription(const test::CraftedPeer& peer, const std::string& topic,
                                            std::uint8_t key) {
    rtps::records::SubscriptionBuiltinTopicData sub;
    sub.endpoint_guid = rtps::Guid{peer.prefix, rtps::EntityId{{0, 0, key}, rtps::EntityKind::UserReaderWithKey}};
    sub.participant_guid = rtps::Guid{peer.prefix, rtps::ENTITYID_PARTICIPANT};
    sub.topic_name = topic;
    sub.type_name = test::SHAPE_TYPE;
    rtps::DataSubmessage d;
    d.reader_id = rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_READER;
    d.writer_id = rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER;
    d.writer_sn = 1;
    d.serialized_payload = rtps::make_shared_octets(*sub.to_pl_cdr_le());
    return *rtps::encode_data_datagram(peer.prefix, rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}},
                                       std::span<const rtps::DataSubmessage>(&d, 1));
}

rtps::Guid remote_writer(const test::CraftedPeer& peer, std::uint8_t key) {
    return rtps::Guid{peer.prefix, rtps::EntityId{{0, 0, key}, rtps::EntityKind::UserWriterWithKey}};
}

// A full participant cache makes room for a newcomer by pushing out the
// participant heard from least recently; that one departs like one whose
// lease passed (its endpoints are unmatched), and a legitimate participant
// that comes after a flood of everlasting forgeries is matched. The cache
// holds three participants here instead of 1024.
TEST(FullParticipantCache, PushedOutParticipantIsUnmatchedAndANewcomerGetsIn) {
    const std::int32_t domain = 53;
    auto rt = test::start_runtime(domain, 0x53);
    ASSERT_TRUE(rt);
    test::Shutdown done{{rt}};
    {
        auto cache = rt->participants_cache->lock();
        ASSERT_TRUE(cache);
        **cache = discovery::DiscoveredParticipantsCache(3);
    }
    const auto& evicted_total = *discovery::discovery_metrics().participants_evicted;
    const auto evicted_before = evicted_total.get();
    auto r = rt->register_user_reader_kind(test::reader_config("Square", test::SHAPE_TYPE), true);
    ASSERT_TRUE(r);
    const auto meta = meta_port(domain);

    test::CraftedPeer honest(0x54);
    honest.socket.send_to(LOCALHOST, meta, honest.announcement());
    ASSERT_TRUE(test::eventually([&] { return knows(*rt, honest.prefix); }, 2s));
    honest.socket.send_to(LOCALHOST, meta, honest.sedp_publication("Square", 1, 5));
    ASSERT_TRUE(test::wait_matched_reader(*rt, r->first, 1, 3s));
    EXPECT_TRUE(sedp_talks_to(*rt, honest.prefix));

    // One-shot forgeries that never expire, heard after the honest
    // participant: the third one finds the cache full.
    std::vector<std::unique_ptr<test::CraftedPeer>> forged;
    for (std::uint8_t i = 0; i < 3; ++i) {
        forged.push_back(std::make_unique<test::CraftedPeer>(static_cast<std::uint8_t>(0x55 + i)));
        forged.back()->socket.send_to(LOCALHOST, meta, everlasting_announcement(*forged.back()));
        ASSERT_TRUE(test::eventually([&] { return knows(*rt, forged.back()->prefix); }, 2s)) << int(i);
    }
    EXPECT_FALSE(knows(*rt, honest.prefix));
    EXPECT_EQ(rt->discovered_participants().size(), 3u);
    EXPECT_EQ(evicted_total.get() - evicted_before, 1u);
    // Its endpoints went with it: unmatched and out of the endpoint cache.
    EXPECT_TRUE(test::eventually([&] { return rt->user_reader_matched_publication_handles(r->first).empty(); }, 2s));
    {
        auto s = rt->reader_slot(r->first)->lock();
        ASSERT_TRUE(s);
        EXPECT_EQ((*s)->reader.find_writer(remote_writer(honest, 5)), nullptr);
    }
    EXPECT_FALSE(in_endpoint_cache(*rt, remote_writer(honest, 5)));
    EXPECT_FALSE(sedp_talks_to(*rt, honest.prefix));

    // A legitimate participant that starts after the flood is discovered and
    // matched.
    test::CraftedPeer newcomer(0x58);
    newcomer.socket.send_to(LOCALHOST, meta, newcomer.announcement());
    ASSERT_TRUE(test::eventually([&] { return knows(*rt, newcomer.prefix); }, 2s));
    newcomer.socket.send_to(LOCALHOST, meta, newcomer.sedp_publication("Square", 1, 6));
    ASSERT_TRUE(test::wait_matched_reader(*rt, r->first, 1, 3s));
    const auto handles = rt->user_reader_matched_publication_handles(r->first);
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0], handle_of_guid(remote_writer(newcomer, 6)));
    EXPECT_EQ(evicted_total.get() - evicted_before, 2u);
}

// How a participant departs in the tests below: it announces its disposal,
// or its lease (100 s) passes.
enum class Departure { Disposal, LeasePassed };

void depart(const std::shared_ptr<DcpsRuntime>& rt, const rtps::GuidPrefix& participant, Departure how) {
    if (how == Departure::Disposal) {
        (void)forget_participant(rt, participant);
        return;
    }
    const auto later = rt->protocol_now().saturating_add(foundation::Duration::from_parts(200, 0));
    (void)forget_expired_participants(rt, later);
}

// Clears a test pause however the test ends.
struct PauseCleared {
    void (*clear)();
    ~PauseCleared() { clear(); }
};

// A remote endpoint whose participant departs after a matching call read it
// from the discovery cache and before that call wired it: the departure's
// unmatching waits for the wiring and removes it, so no proxy and no match
// remain. The pause between reading and wiring is held open until the
// departure has taken the endpoint out of the cache (and, when it can, has
// finished).
TEST(DepartureDuringMatching, LeavesNoProxyBehind) {
    struct Side {
        const char* name;
        std::int32_t domain;
        bool local_writer;  // else a local reader
    };
    for (const Side side : {Side{"local reader, remote writer", 54, false}, Side{"local writer, remote reader", 55, true}}) {
        SCOPED_TRACE(side.name);
        auto rt = test::start_runtime(side.domain, static_cast<std::uint8_t>(0x60 + side.domain));
        ASSERT_TRUE(rt);
        test::Shutdown done{{rt}};
        const auto meta = meta_port(side.domain);
        test::CraftedPeer peer(static_cast<std::uint8_t>(0x70 + side.domain));
        peer.socket.send_to(LOCALHOST, meta, peer.announcement());
        ASSERT_TRUE(test::eventually([&] { return knows(*rt, peer.prefix); }, 2s));
        const rtps::Guid remote =
            side.local_writer
                ? rtps::Guid{peer.prefix, rtps::EntityId{{0, 0, 5}, rtps::EntityKind::UserReaderWithKey}}
                : remote_writer(peer, 5);
        peer.socket.send_to(LOCALHOST, meta,
                            side.local_writer ? sedp_subscription(peer, "Square", 5)
                                              : peer.sedp_publication("Square", 1, 5));
        ASSERT_TRUE(test::eventually([&] { return in_endpoint_cache(*rt, remote); }, 2s));

        std::promise<void> paused;
        auto paused_now = paused.get_future();
        std::atomic<bool> fired{false};
        std::atomic<bool> departed{false};
        PauseCleared cleared{testing::clear_matching_pause};
        testing::pause_matching_before_wiring([&] {
            if (fired.exchange(true)) return;
            paused.set_value();
            (void)test::eventually([&] { return !in_endpoint_cache(*rt, remote); }, 2s);
            (void)test::eventually([&] { return departed.load(); }, 300ms);
        });
        std::thread departure([&] {
            if (paused_now.wait_for(5s) != std::future_status::ready) return;
            (void)forget_participant(rt, peer.prefix);
            departed = true;
        });
        // Registration matches at once, on this thread.
        std::optional<rtps::EntityId> local;
        if (side.local_writer) {
            auto w = rt->register_user_writer_kind(test::writer_config("Square", test::SHAPE_TYPE), true);
            if (w) local = *w;
        } else {
            auto r = rt->register_user_reader_kind(test::reader_config("Square", test::SHAPE_TYPE), true);
            if (r) local = r->first;
        }
        departure.join();
        testing::clear_matching_pause();
        ASSERT_TRUE(local);
        EXPECT_TRUE(fired.load());
        EXPECT_TRUE(departed.load());
        EXPECT_FALSE(knows(*rt, peer.prefix));
        EXPECT_FALSE(in_endpoint_cache(*rt, remote));
        if (side.local_writer) {
            EXPECT_TRUE(rt->user_writer_matched_subscription_handles(*local).empty());
            auto s = rt->writer_slot(*local)->lock();
            ASSERT_TRUE(s);
            EXPECT_TRUE((*s)->writer.reader_proxies().empty());
        } else {
            EXPECT_TRUE(rt->user_reader_matched_publication_handles(*local).empty());
            auto s = rt->reader_slot(*local)->lock();
            ASSERT_TRUE(s);
            EXPECT_EQ((*s)->reader.find_writer(remote), nullptr);
        }
    }
}

// Whether our TypeLookup writers have a stream for the participant of `p`.
bool type_lookup_writes_to(DcpsRuntime& rt, const rtps::GuidPrefix& p) {
    auto writers = rt.type_lookup_writers->lock();
    return writers && (*writers)->knows(p);
}

// Whether a HEARTBEAT of one of our `writers` reaches `socket` within
// `window`.
bool hears_heartbeat(const test::RawUdp& socket, std::chrono::milliseconds window,
                     std::initializer_list<rtps::EntityId> writers) {
    const auto until = std::chrono::steady_clock::now() + window;
    for (auto left = window; left > 0ms;
         left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now())) {
        const auto got = socket.recv(left);
        if (!got) continue;
        const auto parsed = rtps::decode_datagram(got->bytes);
        if (!parsed) continue;
        for (const auto& sub : parsed->submessages) {
            const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&sub);
            if (hb != nullptr && std::find(writers.begin(), writers.end(), hb->writer_id) != writers.end()) {
                return true;
            }
        }
    }
    return false;
}

// Whether a HEARTBEAT of our TypeLookup request writer reaches `socket`
// within `window`.
bool hears_type_lookup_heartbeat(const test::RawUdp& socket, std::chrono::milliseconds window) {
    return hears_heartbeat(socket, window, {rtps::ENTITYID_TL_SVC_REQ_WRITER});
}

// Reads `socket` until nothing arrived for a while: what was sent before
// now is gone.
void drain(const test::RawUdp& socket) {
    while (!socket.collect(150ms).empty()) {
    }
}


// A participant that departs after an introduction to our TypeLookup writers
// read it from the participant cache and before the writers were made for it
// keeps no writer: nothing of ours heartbeats it afterwards. The pause
// between reading and making is held open until the departure has taken the
// participant out of the cache (and, when it can, has finished). A
// participant introduced the same way that stays does get its writers and
// their HEARTBEATs, so their absence is the departure's doing.
TEST(DepartureDuringTypeLookupIntroduction, LeavesNoWriterBehind) {
    struct Case {
        const char* name;
        std::int32_t domain;
        Departure how;
    };
    const Case departures[] = {
        {"disposal", 56, Departure::Disposal},
        {"lease passed", 57, Departure::LeasePassed},
    };
    for (const auto& departure : departures) {
        SCOPED_TRACE(departure.name);
        auto rt = test::start_runtime(departure.domain, static_cast<std::uint8_t>(0x60 + departure.domain));
        ASSERT_TRUE(rt);
        test::Shutdown done{{rt}};
        const auto meta = meta_port(departure.domain);
        test::CraftedPeer stays(static_cast<std::uint8_t>(0x80 + departure.domain));
        test::CraftedPeer leaves(static_cast<std::uint8_t>(0x90 + departure.domain));
        // The one that stays never expires; the one that leaves has a lease
        // of 100 s. Both announce TypeLookup request readers.
        stays.socket.send_to(LOCALHOST, meta, everlasting_announcement(stays));
        leaves.socket.send_to(LOCALHOST, meta, leaves.announcement());
        ASSERT_TRUE(test::eventually([&] { return knows(*rt, stays.prefix) && knows(*rt, leaves.prefix); }, 2s));
        // Announcements are not enough: no writer until an introduction.
        EXPECT_FALSE(type_lookup_writes_to(*rt, leaves.prefix));

        introduce_to_type_lookup(*rt, stays.prefix);
        EXPECT_TRUE(type_lookup_writes_to(*rt, stays.prefix));
        EXPECT_TRUE(hears_type_lookup_heartbeat(stays.socket, 1000ms));

        std::promise<void> paused;
        auto paused_now = paused.get_future();
        std::atomic<bool> fired{false};
        std::atomic<bool> departed{false};
        PauseCleared cleared{testing::clear_type_lookup_introduction_pause};
        testing::pause_type_lookup_introduction([&](const rtps::GuidPrefix& p) {
            if (p != leaves.prefix || fired.exchange(true)) return;
            paused.set_value();
            (void)test::eventually([&] { return !knows(*rt, leaves.prefix); }, 2s);
            (void)test::eventually([&] { return departed.load(); }, 300ms);
        });
        std::thread departing([&] {
            if (paused_now.wait_for(5s) != std::future_status::ready) return;
            depart(rt, leaves.prefix, departure.how);
            departed = true;
        });
        introduce_to_type_lookup(*rt, leaves.prefix);
        departing.join();
        testing::clear_type_lookup_introduction_pause();
        EXPECT_TRUE(fired.load());
        EXPECT_TRUE(departed.load());
        EXPECT_FALSE(knows(*rt, leaves.prefix));
        EXPECT_FALSE(type_lookup_writes_to(*rt, leaves.prefix));
        drain(leaves.socket);
        EXPECT_FALSE(hears_type_lookup_heartbeat(leaves.socket, 1000ms));
        // The one that stays is untouched.
        EXPECT_TRUE(knows(*rt, stays.prefix));
        EXPECT_TRUE(type_lookup_writes_to(*rt, stays.prefix));
    }
}

// Whether our TypeLookup readers take the TypeLookup writers of the
// participant of `p`.
bool type_lookup_reads_from(DcpsRuntime& rt, const rtps::GuidPrefix& p) {
    auto readers = rt.type_lookup_readers->lock();
    return readers && (*readers)->knows(p);
}

// What an introduction makes for a participant: SEDP proxies, TypeLookup
// readers, and, through the in-process shortcut, TypeLookup writers.
bool introduced(DcpsRuntime& rt, const rtps::GuidPrefix& p) {
    return sedp_talks_to(rt, p) || type_lookup_reads_from(rt, p) || type_lookup_writes_to(rt, p);
}

// The participant of `peer` as the in-process shortcut hands it over.
discovery::DiscoveredParticipant as_injected(const test::CraftedPeer& peer, bool everlasting) {
    discovery::DiscoveredParticipant p;
    p.data = peer.record();
    if (everlasting) p.data.lease_duration = rtps::records::DURATION_INFINITE;
    p.sender_prefix = peer.prefix;
    p.sender_vendor_id = rtps::VendorId{{0x01, 0x10}};
    return p;
}

// A publication record of `peer`.
rtps::records::PublicationBuiltinTopicData publication_of(const test::CraftedPeer& peer, std::uint8_t key) {
    rtps::records::PublicationBuiltinTopicData pub;
    pub.endpoint_guid = remote_writer(peer, key);
    pub.participant_guid = rtps::Guid{peer.prefix, rtps::ENTITYID_PARTICIPANT};
    pub.topic_name = "Square";
    pub.type_name = test::SHAPE_TYPE;
    return pub;
}


// A participant that departs after it was put into the participant cache
// (by its announcement, or by the in-process shortcut with one of its
// endpoints) and before SEDP and TypeLookup were introduced to it gets no
// proxy there, and its endpoint stays out of the endpoint cache: nothing of
// ours heartbeats it afterwards. The pause between the insert and the
// introduction is held open until the departure has finished. A participant
// introduced the same way that stays does get its proxies and their
// HEARTBEATs, so their absence is the departure's doing.
TEST(DepartureDuringParticipantIntroduction, LeavesNoProxyBehind) {
    enum class Road { Announcement, InProcess };
    struct Case {
        const char* name;
        std::int32_t domain;
        Road road;
        Departure departure;
    };
    const Case cases[] = {
        {"announcement, disposal", 58, Road::Announcement, Departure::Disposal},
        {"announcement, lease passed", 59, Road::Announcement, Departure::LeasePassed},
        {"in-process shortcut, disposal", 68, Road::InProcess, Departure::Disposal},
        {"in-process shortcut, lease passed", 69, Road::InProcess, Departure::LeasePassed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto rt = test::start_runtime(c.domain, static_cast<std::uint8_t>(0x60 + c.domain));
        ASSERT_TRUE(rt);
        test::Shutdown done{{rt}};
        const auto meta = meta_port(c.domain);
        test::CraftedPeer stays(static_cast<std::uint8_t>(0x80 + c.domain));
        test::CraftedPeer leaves(static_cast<std::uint8_t>(0x90 + c.domain));
        // The one that stays never expires; the one that leaves has a lease
        // of 100 s.
        const auto arrive = [&](test::CraftedPeer& peer, bool everlasting) {
            if (c.road == Road::Announcement) {
                peer.socket.send_to(LOCALHOST, meta,
                                    everlasting ? everlasting_announcement(peer) : peer.announcement());
            } else {
                inproc_inject_publication(rt, as_injected(peer, everlasting), publication_of(peer, 5));
            }
        };
        // SEDP writers always have something to heartbeat.
        ASSERT_TRUE(rt->register_user_writer_kind(test::writer_config("Square", test::SHAPE_TYPE), true));

        arrive(stays, true);
        ASSERT_TRUE(test::eventually([&] { return knows(*rt, stays.prefix); }, 2s));
        EXPECT_TRUE(test::eventually([&] { return sedp_talks_to(*rt, stays.prefix); }, 1s));
        EXPECT_TRUE(type_lookup_reads_from(*rt, stays.prefix));
        EXPECT_EQ(type_lookup_writes_to(*rt, stays.prefix), c.road == Road::InProcess);
        if (c.road == Road::InProcess) {
            EXPECT_TRUE(in_endpoint_cache(*rt, remote_writer(stays, 5)));
        }
        EXPECT_TRUE(hears_heartbeat(stays.socket, 1000ms,
                                    {rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER,
                                     rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER}));

        std::promise<void> paused;
        auto paused_now = paused.get_future();
        std::atomic<bool> fired{false};
        std::atomic<bool> departed{false};
        PauseCleared cleared{testing::clear_participant_introduction_pause};
        testing::pause_participant_introduction([&](const rtps::GuidPrefix& p) {
            if (p != leaves.prefix || fired.exchange(true)) return;
            paused.set_value();
            (void)test::eventually([&] { return departed.load(); }, 3s);
        });
        std::thread departing([&] {
            if (paused_now.wait_for(5s) != std::future_status::ready) return;
            depart(rt, leaves.prefix, c.departure);
            departed = true;
        });
        arrive(leaves, false);
        departing.join();
        EXPECT_TRUE(fired.load());
        EXPECT_TRUE(departed.load());
        EXPECT_FALSE(knows(*rt, leaves.prefix));
        // An announcement is introduced on the receive thread: give it time
        // to make what it would make.
        EXPECT_FALSE(test::eventually([&] { return introduced(*rt, leaves.prefix); }, 500ms));
        testing::clear_participant_introduction_pause();
        EXPECT_FALSE(in_endpoint_cache(*rt, remote_writer(leaves, 5)));
        drain(leaves.socket);
        EXPECT_FALSE(hears_heartbeat(leaves.socket, 1000ms,
                                     {rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER,
                                      rtps::ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER,
                                      rtps::ENTITYID_TL_SVC_REQ_WRITER, rtps::ENTITYID_TL_SVC_REPLY_WRITER}));
        // The one that stays is untouched.
        EXPECT_TRUE(knows(*rt, stays.prefix));
        EXPECT_TRUE(sedp_talks_to(*rt, stays.prefix));
        EXPECT_TRUE(type_lookup_reads_from(*rt, stays.prefix));
    }
}

}  // namespace
}  // namespace kaldrin::dcps
