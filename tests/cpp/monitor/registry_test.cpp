/*
 * Tests Registry, which hands out shared Counter, Gauge and LabeledHistogram handles keyed by
 * family, name and label set, and stores help texts by name. Repeated lookups with an equal key
 * return the same object, so updates through one handle show through every other. The families do
 * not share keys. Later tests cover exact totals under concurrent first use, a poisoned family
 * that falls back to fresh unregistered metrics while the others keep working, and the single
 * process-wide default registry.
 */
#include "monitor/registry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kaldrin::monitor {
namespace {

TEST(Registry, SameNameAndLabelsGiveTheSameMetric) {
    Registry r;
    auto a = r.counter("dds_test_total", Labels{}.with("topic", "Square"));
    auto b = r.counter("dds_test_total", Labels{}.with("topic", "Square"));
    // Equal pointers show both lookups share one Counter, so 1 + 4 reads as 5 through either
    // handle.
    EXPECT_EQ(a.get(), b.get());
    a->inc();
    b->add(4);
    EXPECT_EQ(a->get(), 5u);

    auto g1 = r.gauge("dds_test_gauge");
    // Leaving out the labels gives the same key as an empty Labels.
    auto g2 = r.gauge("dds_test_gauge", Labels{});
    EXPECT_EQ(g1.get(), g2.get());
    g1->set(7);
    EXPECT_EQ(g2->get(), 7u);

    auto h1 = r.histogram("dds_test_hist", Labels{}.with("topic", "T"));
    auto h2 = r.histogram("dds_test_hist", Labels{}.with("topic", "T"));
    EXPECT_EQ(h1.get(), h2.get());
    h1->record_ns(1);
    EXPECT_EQ(h2->snapshot()->count, 1u);
}

TEST(Registry, LabelOrderDoesNotMatter) {
    Registry r;
    auto a = r.counter("c", Labels{}.with("topic", "T").with("kind", "w"));
    auto b = r.counter("c", Labels{}.with("kind", "w").with("topic", "T"));
    EXPECT_EQ(a.get(), b.get());
}

TEST(Registry, DifferentNamesOrLabelsGiveDistinctMetrics) {
    Registry r;
    struct Case {
        std::string_view name;
        Labels labels;
    };
    const std::vector<Case> cases = {
        {"c", Labels{}},
        {"c2", Labels{}},
        {"c", Labels{}.with("topic", "A")},
        {"c", Labels{}.with("topic", "B")},
        {"c", Labels{}.with("topics", "A")},
        {"c", Labels{}.with("topic", "A").with("kind", "w")},
    };
    std::set<Counter*> seen;
    for (const auto& c : cases) {
        auto m = r.counter(c.name, c.labels);
        // A failed insert would mean two different keys mapped to one metric. topic versus topics,
        // and an extra label, each need their own metric.
        EXPECT_TRUE(seen.insert(m.get()).second) << c.name;
        EXPECT_EQ(m->name(), c.name);
        EXPECT_EQ(m->labels(), c.labels);
        EXPECT_EQ(m->get(), 0u);
    }
}

TEST(Registry, FamiliesAreIndependent) {
    Registry r;
    // A counter and a gauge may share a name without sharing storage.
    auto c = r.counter("same_name");
    auto g = r.gauge("same_name");
    c->add(3);
    g->set(9);
    EXPECT_EQ(r.counter("same_name")->get(), 3u);
    EXPECT_EQ(r.gauge("same_name")->get(), 9u);
}

TEST(Registry, HelpTextsKeepTheLastOne) {
    Registry r;
    EXPECT_FALSE(r.help("dds_x_total").has_value());
    r.set_help("dds_x_total", "erste Fassung (kaldrin-monitor-1.1 §2.3)");
    r.set_help("dds_x_total", "zweite Fassung (kaldrin-monitor-1.1 §2.3)");
    r.set_help("dds_y_total", "other");
    EXPECT_EQ(r.help("dds_x_total"), "zweite Fassung (kaldrin-monitor-1.1 §2.3)");
    EXPECT_EQ(r.help("dds_y_total"), "other");
}

TEST(Counter, WrapsModuloTwoToTheSixtyFour) {
    Registry r;
    auto c = r.counter("wrap");
    // max + 2 wraps to 1 modulo 2^64 instead of saturating, unlike the histogram sum.
    c->add(std::numeric_limits<std::uint64_t>::max());
    c->add(2);
    EXPECT_EQ(c->get(), 1u);
}

TEST(Gauge, EachUpdateReplacesTheValue) {
    Registry r;
    auto g = r.gauge("g");
    g->set(10);
    g->set(3);
    EXPECT_EQ(g->get(), 3u);
}

TEST(Registry, ConcurrentIncrementsGiveTheExactTotal) {
    Registry r;
    constexpr int kThreads = 8, kPer = 100000;
    std::vector<std::thread> threads;
    std::vector<Counter*> seen(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&r, &seen, t] {
            // Each thread looks the counter up itself: first use races too.
            auto c = r.counter("dds_race_total", Labels{}.with("topic", "T"));
            seen[t] = c.get();
            for (int i = 0; i < kPer; ++i) c->inc();
            c->add(2);
        });
    }
    for (auto& th : threads) th.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    // Eight threads each add 100000 + 2, so the total must be 800016. A lost update, or a second
    // Counter created by the racing first lookups, shows up as a shortfall.
    EXPECT_EQ(r.counter("dds_race_total", Labels{}.with("topic", "T"))->get(), std::uint64_t{kThreads} * (kPer + 2));
}

TEST(Registry, ConcurrentLookupsOfManyKeysKeepOneMetricPerKey) {
    // Every thread creates and finds metrics of all families under many label
    // sets at once, the way per-topic metrics are looked up on every write.
    Registry r;
    constexpr int kThreads = 8, kRounds = 200, kTopics = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&r] {
            for (int i = 0; i < kRounds; ++i) {
                // Over 200 rounds, i % 50 hits each topic four times per thread, so each counter
                // and histogram ends at 8 * 4 = 32.
                const std::string topic = "T" + std::to_string(i % kTopics);
                // set_help runs in every round so that help writes race against the metric
                // lookups.
                r.set_help("dds_many_total", "Anzahl (kaldrin-monitor-1.1 §2.3)");
                r.counter("dds_many_total", Labels{}.with("topic", topic))->inc();
                r.gauge("dds_many_gauge", Labels{}.with("topic", topic))->set(7);
                r.histogram("dds_many_hist", Labels{}.with("topic", topic))->record_ns(5);
            }
        });
    }
    for (auto& th : threads) th.join();
    const std::uint64_t per_topic = std::uint64_t{kThreads} * (kRounds / kTopics);
    for (int k = 0; k < kTopics; ++k) {
        const Labels l = Labels{}.with("topic", "T" + std::to_string(k));
        EXPECT_EQ(r.counter("dds_many_total", l)->get(), per_topic) << k;
        EXPECT_EQ(r.gauge("dds_many_gauge", l)->get(), 7u) << k;
        auto s = r.histogram("dds_many_hist", l)->snapshot();
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->count, per_topic) << k;
    }
    EXPECT_TRUE(r.help("dds_many_total").has_value());
}

TEST(Registry, PoisonedFamilyHandsOutFreshUnregisteredMetrics) {
    Registry r;
    auto before = r.counter("c");
    before->add(5);
    auto gauge_before = r.gauge("g");
    r.poison_for_testing(Registry::Family::Counters);

    // With the counter family poisoned, each lookup builds a new Counter with the requested name
    // and labels, and the registry does not keep it. So x, y and before are three different
    // objects.
    auto x = r.counter("c");
    auto y = r.counter("c");
    EXPECT_NE(x.get(), before.get());
    EXPECT_NE(x.get(), y.get());
    EXPECT_EQ(x->get(), 0u);
    EXPECT_EQ(x->name(), "c");
    x->inc();  // lost: nobody else sees it
    EXPECT_EQ(y->get(), 0u);
    EXPECT_EQ(before->get(), 5u);  // handles taken earlier stay usable

    // The other families are not affected.
    EXPECT_EQ(r.gauge("g").get(), gauge_before.get());
}

TEST(Registry, EveryPoisonedFamilyTakesItsBranch) {
    {
        Registry r;
        auto g = r.gauge("g", Labels{}.with("topic", "T"));
        r.poison_for_testing(Registry::Family::Gauges);
        auto g2 = r.gauge("g", Labels{}.with("topic", "T"));
        // The fresh gauge still carries the requested labels.
        EXPECT_NE(g.get(), g2.get());
        EXPECT_EQ(g2->labels().get("topic"), "T");
    }
    {
        Registry r;
        auto h = r.histogram("h");
        r.poison_for_testing(Registry::Family::Histograms);
        auto h2 = r.histogram("h");
        EXPECT_NE(h.get(), h2.get());
        auto s = h2->snapshot();
        ASSERT_TRUE(s.has_value());
        // The fresh histogram starts empty, with min at the largest value.
        EXPECT_EQ(s->min, std::numeric_limits<std::uint64_t>::max());
        EXPECT_EQ(s->name, "h");
    }
    {
        Registry r;
        r.set_help("n", "first");
        r.poison_for_testing(Registry::Family::Help);
        r.set_help("n", "second");  // does nothing, reports nothing
        EXPECT_FALSE(r.help("n").has_value());
        // Poisoning the help family leaves counter lookups shared.
        EXPECT_EQ(r.counter("n").get(), r.counter("n").get());
    }
}

TEST(DefaultRegistry, IsOneProcessWideInstance) {
    std::vector<std::thread> threads;
    std::vector<Registry*> seen(8);
    for (int t = 0; t < 8; ++t) {
        // Eight threads resolve DEFAULT_REGISTRY at once, and all must see the same Registry.
        threads.emplace_back([&seen, t] { seen[t] = DEFAULT_REGISTRY.get().get(); });
    }
    for (auto& th : threads) th.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(default_registry().get(), seen[0]);
    EXPECT_EQ(&*DEFAULT_REGISTRY, seen[0]);

    auto c = DEFAULT_REGISTRY->counter("dds_default_registry_test_total");
    c->inc();
    // The default registry outlives each test, so this counter name must stay unused elsewhere for
    // the count to read 1.
    EXPECT_EQ(default_registry()->counter("dds_default_registry_test_total")->get(), 1u);
}

}  // namespace
}  // namespace kaldrin::monitor
