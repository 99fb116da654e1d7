/*
 * Tests the process-wide RTPS counter set returned by rtps_counters(). A catalogue table ties each
 * counter member to its expected name, help text and labels. A death test checks in a fresh
 * process that nothing is registered until the first HEARTBEAT is counted, and another test checks
 * names, labels and identity with the default registry. CountingSites drives one ReliableWriter
 * through a fixed sequence of steps and compares Snapshot differences before and after each step,
 * so the steps depend on one another's writer state and must run in order.
 */
#include "rtps/engine/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "rtps/engine/reliable_writer.hpp"
#include "rtps/writer_test_support.hpp"

namespace kaldrin::rtps {
namespace {

using namespace kaldrin::rtps::test;
using Pairs = std::vector<std::pair<std::string_view, std::string>>;

// member is a pointer to a member of RtpsCounters, so one row can read the same counter from any
// set.
struct Expected {
    std::shared_ptr<monitor::Counter> RtpsCounters::*member;
    std::string_view name;
    std::string_view help;
    Pairs labels;
};

// Built once on first call as a function-local static and shared by all tests.
const std::vector<Expected>& catalogue() {
    static const std::vector<Expected> c = {
        {&RtpsCounters::heartbeats_sent,
         "dds_rtps_heartbeats_sent_total",
         "Heartbeats sent (kaldrin-monitor-1.1 §2.2)",
         {{"writer_kind", "reliable"}}},
        {&RtpsCounters::acknacks_received,
         "dds_rtps_acknacks_received_total",
         "Acknacks received (kaldrin-monitor-1.1 §2.2)",
         {{"writer_kind", "reliable"}}},
        {&RtpsCounters::retransmits,
         "dds_rtps_retransmits_total",
         "Retransmissions (kaldrin-monitor-1.1 §2.2)",
         {{"writer_kind", "reliable"}}},
        {&RtpsCounters::fragmented_samples,
         "dds_rtps_fragmented_samples_total",
         "Fragmentierte Samples (kaldrin-monitor-1.1 §2.2)",
         {{"writer_kind", "reliable"}}},
        {&RtpsCounters::samples_dropped,
         "dds_rtps_samples_dropped_total",
         "Samples gedropped (kaldrin-monitor-1.1 §2.2)",
         {{"reason", "history_limit"}, {"writer_kind", "reliable"}}},
        {&RtpsCounters::unknown_submessages,
         "dds_rtps_unknown_submessages_total",
         "Unbekannte Submessage-Kinds (kaldrin-monitor-1.1 §2.2)",
         {{"vendor_id", "unknown"}}},
    };
    return c;
}

// Builds Labels by calling with() on the moved-from value, one pair at a time in the listed order.
monitor::Labels labels_of(const Pairs& pairs) {
    monitor::Labels l;
    for (const auto& [k, v] : pairs) l = std::move(l).with(k, v);
    return l;
}

// Runs in a fresh process, so the set is registered for the first time here.
TEST(RtpsCountersDeathTest, RegisteredWhenTheFirstHeartbeatIsCounted) {
    // The threadsafe style re-runs the test binary for the child. The distinct exit codes show
    // which check failed: 1 early registration, 2 a failed write, 3 registration by pushed DATA, 4
    // a failed tick, 5 a wrong help text, 6 a wrong value.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto registry = monitor::default_registry();
            auto none_registered = [&] {
                for (const auto& e : catalogue()) {
                    if (registry->help(e.name)) return false;
                }
                return true;
            };
            if (!none_registered()) std::exit(1);
            ReliableWriter w(config());
            if (!w.write(payload_of(8))) std::exit(2);
            w.add_reader_proxy(proxy(1, 1));
            if (!w.write(payload_of(8))) std::exit(2);  // pushed DATA counts nothing
            if (!none_registered()) std::exit(3);
            if (!w.tick(ms(0))) std::exit(4);  // the first HEARTBEAT
            for (const auto& e : catalogue()) {
                if (registry->help(e.name) != e.help) std::exit(5);
                const auto value = (rtps_counters().*e.member)->get();
                // After the single HEARTBEAT only the heartbeat counter is 1; every other counter
                // is 0.
                if (value != (e.name == "dds_rtps_heartbeats_sent_total" ? 1u : 0u)) std::exit(6);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(RtpsCounters, NamesHelpTextsAndLabels) {
    const auto& set = rtps_counters();
    auto registry = monitor::default_registry();
    for (const auto& e : catalogue()) {
        const auto& counter = set.*e.member;
        ASSERT_TRUE(counter) << e.name;
        EXPECT_EQ(counter->name(), e.name);
        EXPECT_EQ(counter->labels().pairs(), e.labels) << e.name;
        EXPECT_EQ(registry->help(e.name), e.help);
        // The handle is the registry's own metric under that name and label set.
        EXPECT_EQ(registry->counter(e.name, labels_of(e.labels)).get(), counter.get()) << e.name;
    }
    // Both calls return the same address, so there is one counter set.
    EXPECT_EQ(&rtps_counters(), &set);  // one set per process
}

// Reads the six counters in one fixed order; subtracting two snapshots gives the per-step change
// that the steps below expect.
struct Snapshot {
    std::uint64_t hb, ack, re, frag, dropped, unknown;
    static Snapshot take() {
        const auto& c = rtps_counters();
        return {c.heartbeats_sent->get(),    c.acknacks_received->get(), c.retransmits->get(),
                c.fragmented_samples->get(), c.samples_dropped->get(),   c.unknown_submessages->get()};
    }
    Snapshot operator-(const Snapshot& o) const {
        return {hb - o.hb, ack - o.ack, re - o.re, frag - o.frag, dropped - o.dropped, unknown - o.unknown};
    }
    bool operator==(const Snapshot&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Snapshot& s) {
    return os << "{hb " << s.hb << ", ack " << s.ack << ", re " << s.re << ", frag " << s.frag << ", dropped "
              << s.dropped << ", unknown " << s.unknown << "}";
}

// The first write is 3000 octets in three fragments, and the third write evicts change 1 from the
// two-deep history.
TEST(RtpsCounters, CountingSites) {
    // Two readers, a history of two where change 1 (3000 octets, three
    // fragments) was pushed and has since been evicted.
    ReliableWriter w(config(1472, 1344, HistoryLimit::keep_last(2)));
    w.add_reader_proxy(proxy(1));
    w.add_reader_proxy(proxy(2));
    ASSERT_TRUE(w.write(payload_of(3000)));
    ASSERT_TRUE(w.write(payload_of(3000)));
    ASSERT_TRUE(w.write(payload_of(8)));

    struct Step {
        const char* what;
        std::function<void()> act;
        Snapshot delta;
    };
    // Each delta lists heartbeats, acknacks, retransmits, fragmented samples, dropped samples and
    // unknown submessages, in that order.
    const Step steps[] = {
        {"tick with heartbeats due for two readers", [&] { ASSERT_TRUE(w.tick(ms(0))); }, {2, 0, 0, 0, 0, 0}},
        {"acknack from a reader without proxy",
         [&] { w.handle_acknack(reader_guid(7), 1, std::vector<SequenceNumber>{1}); },
         {0, 1, 0, 0, 0, 0}},
        {"acknack counted also when it requests nothing (it shows the pushed changes dropped: one heartbeat owed)",
         [&] {
             w.handle_acknack(reader_guid(1), 1, {});
             ASSERT_TRUE(w.tick(ms(5)));
         },
         {1, 1, 0, 0, 0, 0}},
        {"request for a gone change answered with GAP",
         [&] {
             w.handle_acknack(reader_guid(1), 1, std::vector<SequenceNumber>{1});
             ASSERT_TRUE(w.tick(ms(10)));
         },
         {0, 1, 1, 0, 0, 0}},
        {"two requested fragments resent",
         [&] {
             NackFragSubmessage nf;
             nf.writer_id = WRITER_ID;
             nf.writer_sn = 2;
             nf.fragment_number_state = FragmentNumberSet::from_missing(1, std::vector<FragmentNumber>{1, 3});
             // The missing fragments 1 and 3 of change 2 are resent on the tick, counting two
             // retransmissions and two fragmented samples.
             w.handle_nackfrag(reader_guid(2), nf);
             ASSERT_TRUE(w.tick(ms(20)));
         },
         {0, 0, 2, 2, 0, 0}},
        {"whole repair of a fragmented change counts one retransmission",
         [&] {
             w.handle_acknack(reader_guid(2), 1, std::vector<SequenceNumber>{2});
             ASSERT_TRUE(w.tick(ms(30)));
         },
         {0, 1, 1, 0, 0, 0}},
        {"write_with_heartbeat counts one heartbeat per reader",
         [&] { ASSERT_TRUE(w.write_with_heartbeat(payload_of(8), ms(40))); },
         {2, 0, 0, 0, 0, 0}},
        {"plain writes and evictions count nothing", [&] { ASSERT_TRUE(w.write(payload_of(8))); }, {0, 0, 0, 0, 0, 0}},
    };
    // The steps share one writer, so each delta depends on the steps before it.
    for (const auto& s : steps) {
        const Snapshot before = Snapshot::take();
        s.act();
        EXPECT_EQ(Snapshot::take() - before, s.delta) << s.what;
    }
}

}  // namespace
}  // namespace kaldrin::rtps
