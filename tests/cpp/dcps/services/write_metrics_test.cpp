// The per-topic write metrics under the default topic-label policy (the full
// topic name).
#include <gtest/gtest.h>

#include "dcps/services/metrics.hpp"
#include "monitor/config.hpp"

namespace kaldrin::dcps {
namespace {

TEST(WriteMetrics, OneCounterPerTopic) {
    auto a1 = topic_counter(SAMPLES_WRITTEN_TOTAL, "metrics-A", SAMPLES_WRITTEN_TOTAL_HELP);
    auto a2 = topic_counter(SAMPLES_WRITTEN_TOTAL, "metrics-A", SAMPLES_WRITTEN_TOTAL_HELP);
    auto b = topic_counter(SAMPLES_WRITTEN_TOTAL, "metrics-B", SAMPLES_WRITTEN_TOTAL_HELP);
    EXPECT_EQ(a1.get(), a2.get());  // two writers of one topic add to one counter
    EXPECT_NE(a1.get(), b.get());
    a1->inc();
    a2->inc();
    b->inc();
    EXPECT_EQ(a1->get(), 2u);
    EXPECT_EQ(b->get(), 1u);
    EXPECT_EQ(a1->name(), "dds_dcps_samples_written_total");
    EXPECT_EQ(a1->labels(), monitor::Labels{}.with("topic", "metrics-A"));
    EXPECT_EQ(b->labels(), monitor::Labels{}.with("topic", "metrics-B"));
    // The same object the registry hands out for that name and label.
    EXPECT_EQ(monitor::DEFAULT_REGISTRY->counter(SAMPLES_WRITTEN_TOTAL, monitor::Labels{}.with("topic", "metrics-A")),
              a1);
    EXPECT_EQ(monitor::DEFAULT_REGISTRY->help("dds_dcps_samples_written_total"),
              "Geschriebene Samples (kaldrin-monitor-1.1 §2.3)");
}

TEST(WriteMetrics, SizeHistogramRecordsBytes) {
    auto h = topic_histogram(SAMPLE_SIZE_BYTES, "metrics-H", SAMPLE_SIZE_BYTES_HELP);
    EXPECT_EQ(h, topic_histogram(SAMPLE_SIZE_BYTES, "metrics-H", SAMPLE_SIZE_BYTES_HELP));
    h->record_ns(0);
    h->record_ns(1024);
    auto s = h->snapshot();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->count, 2u);
    EXPECT_EQ(s->min, 0u);
    EXPECT_EQ(s->sum, 1024u);
    EXPECT_EQ(s->buckets[0], 1u);  // a sample of 0 bytes
    EXPECT_EQ(s->buckets[4], 1u);  // 1000 < 1024 <= 10000
    EXPECT_EQ(h->name(), "dds_dcps_sample_size_bytes");
    EXPECT_EQ(h->labels(), monitor::Labels{}.with("topic", "metrics-H"));
    EXPECT_EQ(monitor::DEFAULT_REGISTRY->help("dds_dcps_sample_size_bytes"),
              "Sample-Groessen (kaldrin-monitor-1.1 §2.3)");
}

}  // namespace
}  // namespace kaldrin::dcps
