// The per-topic write metrics when the monitor configuration omits the topic
// label: every topic shares one unlabelled counter and one histogram. (The
// configuration can be set once per process, hence a program of its own.)
#include <gtest/gtest.h>

#include "dcps/services/metrics.hpp"
#include "monitor/config.hpp"

namespace kaldrin::dcps {
namespace {

TEST(WriteMetricsOmitted, TopicsShareUnlabelledMetrics) {
    ASSERT_TRUE(monitor::CONFIG.set(monitor::MonitorConfig{monitor::TopicLabelPolicy::omit()}));
    auto a = topic_counter(SAMPLES_WRITTEN_TOTAL, "A", SAMPLES_WRITTEN_TOTAL_HELP);
    auto b = topic_counter(SAMPLES_WRITTEN_TOTAL, "B", SAMPLES_WRITTEN_TOTAL_HELP);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a->labels().empty());
    EXPECT_EQ(topic_histogram(SAMPLE_SIZE_BYTES, "A", SAMPLE_SIZE_BYTES_HELP),
              topic_histogram(SAMPLE_SIZE_BYTES, "B", SAMPLE_SIZE_BYTES_HELP));
    EXPECT_TRUE(topic_histogram(SAMPLE_SIZE_BYTES, "A", SAMPLE_SIZE_BYTES_HELP)->labels().empty());
}

}  // namespace
}  // namespace kaldrin::dcps
