// SEDP stacks exchanging their records over the in-memory lossy network:
// convergence, a late joiner, the per-participant limit, and a participant
// that goes away and comes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "discovery/sedp_stack.hpp"
#include "discovery_test_support.hpp"
#include "support/memory_network.hpp"

namespace kaldrin::discovery {
namespace {

using namespace test;
using kaldrin::test::MemoryNetwork;

// One participant's SEDP stack on the network, with everything its
// datagrams reported.
struct Peer {
    GuidPrefix prefix;
    Locator locator;
    SedpStack stack;
    std::vector<SedpEvents> events;
    std::uint64_t decode_errors = 0;

    Peer(std::uint32_t n) : Peer(n, meta_locator(n)) {}
    Peer(std::uint32_t n, Locator at) : prefix(prefix_of(n)), locator(at), stack(prefix, rtps::VENDORID_KALDRIN) {}

    DiscoveredParticipant as_participant() const { return participant(prefix, KALDRIN_BUILTIN_ENDPOINTS, locator); }

    std::size_t removed_publications() const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.removed_publications.size();
        return n;
    }
};

class Exchange : public ::testing::Test {
protected:
    MemoryNetwork net{20240601};
    std::deque<Peer> peers;

    void SetUp() override { net.set_faults({.drop = 0.2, .duplicate = 0.05, .min_delay = ms(1), .max_delay = ms(20)}); }

    Peer& join(std::uint32_t n) { return join_at(n, meta_locator(n)); }
    // A participant on the given locator; one that was there before is
    // silenced (its process ended without a word).
    Peer& join_at(std::uint32_t n, Locator at) {
        Peer& p = peers.emplace_back(n, at);
        net.add_node(p.locator, {.receive =
                                     [&p](std::span<const std::uint8_t> bytes, Duration now) {
                                         auto e = p.stack.handle_datagram(bytes, now);
                                         if (!e) {
                                             ++p.decode_errors;
                                             return;
                                         }
                                         if (!e->empty()) p.events.push_back(std::move(*e));
                                     },
                                 .tick = [&p](Duration now) { return p.stack.tick(now); }});
        return p;
    }

    // What SPDP would do: each learns of the other.
    static void meet(Peer& a, Peer& b) {
        a.stack.on_participant_discovered(b.as_participant());
        b.stack.on_participant_discovered(a.as_participant());
    }

    void announce_writers(Peer& p, std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t i = from; i <= to; ++i) {
            ASSERT_TRUE(net.send(p.stack.announce_publication(publication(writer_guid(p.prefix, i)))));
        }
    }
    void announce_readers(Peer& p, std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t i = from; i <= to; ++i) {
            ASSERT_TRUE(net.send(p.stack.announce_subscription(subscription(reader_guid(p.prefix, i)))));
        }
    }

    // Whether `at` knows exactly the given endpoints of `of`.
    static bool knows(const Peer& at, const Peer& of, std::size_t writers, std::size_t readers) {
        return at.stack.cache().publications_of(of.prefix) == writers &&
               at.stack.cache().subscriptions_of(of.prefix) == readers;
    }
};

TEST_F(Exchange, TwoStacksConvergeOverALossyNetwork) {
    Peer& a = join(1);
    Peer& b = join(2);
    meet(a, b);
    announce_writers(a, 1, 5);
    announce_readers(a, 1, 3);
    announce_readers(b, 1, 4);
    ASSERT_TRUE(net.run_until([&] { return knows(b, a, 5, 3) && knows(a, b, 0, 4); }, ms(30 * 1000)))
        << "b knows " << b.stack.cache().publications().size() << " / " << b.stack.cache().subscriptions().size();
    EXPECT_GT(net.stats().dropped, 0u);

    // Every record was reported once it arrived, and nothing was refused.
    std::set<Guid> reported;
    for (const auto& e : b.events) {
        for (const auto& r : e.publications) reported.insert(r.endpoint_guid);
        for (const auto& r : e.subscriptions) reported.insert(r.endpoint_guid);
    }
    EXPECT_EQ(reported.size(), 8u);
    for (const Peer* p : {&a, &b}) {
        EXPECT_EQ(p->decode_errors, 0u);
        EXPECT_EQ(p->stack.counters().undecodable_samples, 0u);
        EXPECT_EQ(p->stack.counters().foreign_records, 0u);
    }
    EXPECT_EQ(net.stats().decode_errors, 0u);
    EXPECT_EQ(net.stats().engine_errors, 0u);

    // Later announcements still get through.
    announce_writers(b, 1, 2);
    ASSERT_TRUE(net.run_until([&] { return knows(a, b, 2, 4); }, ms(30 * 1000)));
}

TEST_F(Exchange, AnAnnouncementOfAnotherParticipantsEndpointIsDropped) {
    Peer& a = join(1);
    Peer& b = join(2);
    meet(a, b);
    const GuidPrefix victim = prefix_of(9);
    auto spoofed = publication(writer_guid(victim, 1));
    spoofed.topic_name = "Hijacked";
    ASSERT_TRUE(net.send(a.stack.announce_publication(spoofed)));
    announce_writers(a, 1, 2);
    ASSERT_TRUE(net.run_until([&] { return knows(b, a, 2, 0); }, ms(30 * 1000)));
    net.run_for(ms(1000));
    EXPECT_EQ(b.stack.cache().publications().size(), 2u);
    EXPECT_EQ(b.stack.cache().publications_of(victim), 0u);
    EXPECT_EQ(b.stack.counters().foreign_records, 1u);
}

TEST_F(Exchange, ALateJoinerLearnsWhatWasAnnouncedBeforeIt) {
    Peer& a = join(1);
    announce_writers(a, 1, 10);
    announce_readers(a, 1, 2);
    net.run_for(ms(1 * 1000));

    Peer& late = join(3);
    meet(a, late);
    announce_readers(late, 1, 1);
    ASSERT_TRUE(net.run_until([&] { return knows(late, a, 10, 2) && knows(a, late, 0, 1); }, ms(30 * 1000)));
    // The records arrived in the order they were written.
    std::vector<Guid> order;
    for (const auto& e : late.events) {
        for (const auto& r : e.publications) order.push_back(r.endpoint_guid);
    }
    ASSERT_EQ(order.size(), 10u);
    for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(order[i], writer_guid(a.prefix, i + 1));
}

TEST_F(Exchange, AParticipantWithMoreThan256WritersKeepsItsNewest256) {
    Peer& a = join(1);
    Peer& b = join(2);
    meet(a, b);
    announce_writers(a, 1, 300);
    ASSERT_TRUE(net.run_until(
        [&] {
            const auto& pubs = b.stack.cache().publications();
            return pubs.contains(writer_guid(a.prefix, 300)) && pubs.size() == 256;
        },
        ms(60 * 1000)));
    net.run_for(ms(2 * 1000));
    const auto& pubs = b.stack.cache().publications();
    ASSERT_EQ(pubs.size(), 256u);
    EXPECT_EQ(pubs.begin()->first, writer_guid(a.prefix, 45));
    EXPECT_EQ(pubs.rbegin()->first, writer_guid(a.prefix, 300));
    // What the limit pushed out was reported as removed; the writer's own
    // history (256) may have given up the oldest records before they arrived.
    EXPECT_EQ(b.stack.counters().evicted_endpoints, b.removed_publications());
    EXPECT_LE(b.stack.counters().evicted_endpoints, 44u);
}

TEST_F(Exchange, AParticipantThatWentAwayIsMatchedAfreshWhenItReturns) {
    Peer& a = join(1);
    Peer& b = join(2);
    meet(a, b);
    announce_writers(a, 1, 3);
    announce_readers(b, 1, 2);
    ASSERT_TRUE(net.run_until([&] { return knows(b, a, 3, 0) && knows(a, b, 0, 2); }, ms(30 * 1000)));

    // b's lease passes at a, and a's at b.
    const SedpEvents gone = a.stack.on_participant_removed(b.prefix);
    EXPECT_EQ(gone.removed_subscriptions.size(), 2u);
    b.stack.on_participant_removed(a.prefix);
    EXPECT_TRUE(a.stack.cache().subscriptions().empty());
    EXPECT_TRUE(b.stack.cache().publications().empty());
    net.run_for(ms(1 * 1000));
    EXPECT_TRUE(a.stack.cache().subscriptions().empty());

    // Both announce again: everything is exchanged anew.
    meet(a, b);
    ASSERT_TRUE(net.run_until([&] { return knows(b, a, 3, 0) && knows(a, b, 0, 2); }, ms(30 * 1000)));
}


TEST_F(Exchange, AParticipantOnTheLocatorsOfOneThatEndedSilentlyLearnsOurEndpoints) {
    // Each side in turn is the one restarted on the same locators.
    for (const bool writer_side_restarts : {false, true}) {
        SCOPED_TRACE(writer_side_restarts ? "the announcing side restarts" : "the other side restarts");
        SetUp();  // the lossy network again
        const std::uint32_t base = writer_side_restarts ? 10 : 20;
        Peer* a = &join(base + 1);
        Peer* b = &join(base + 2);
        meet(*a, *b);
        announce_writers(*a, 1, 3);
        announce_readers(*b, 1, 2);
        ASSERT_TRUE(net.run_until([&] { return knows(*b, *a, 3, 0) && knows(*a, *b, 0, 2); }, ms(30 * 1000)));
        net.run_for(ms(500));  // every acknowledgement is in

        // One of them ends without a word: the other keeps it (and goes on
        // serving it) until its lease ends. A new participant binds the same
        // locators and is discovered.
        Peer*& gone = writer_side_restarts ? a : b;
        Peer& stays = writer_side_restarts ? *b : *a;
        // A network without loss or reordering: what the old participant is
        // still sent reaches the new one in the order it was sent, the
        // HEARTBEATs to the old one (announcing that the first records are
        // acknowledged) before those to the new one.
        net.set_faults({});
        Peer& fresh = join_at(base + 3, gone->locator);
        gone = &fresh;
        meet(stays, fresh);
        if (writer_side_restarts) {
            announce_writers(fresh, 1, 3);
        } else {
            announce_readers(fresh, 1, 2);
        }
        // Within a few announcement periods, both ways.
        ASSERT_TRUE(net.run_until([&] { return knows(*b, *a, 3, 0) && knows(*a, *b, 0, 2); }, ms(3 * 1000)))
            << "the new participant knows " << fresh.stack.cache().publications_of(stays.prefix) << " writers and "
            << fresh.stack.cache().subscriptions_of(stays.prefix) << " readers of the other";
        EXPECT_EQ(fresh.decode_errors, 0u);
    }
}

}  // namespace
}  // namespace kaldrin::discovery
