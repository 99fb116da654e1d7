#pragma once
// Per-topic metrics of the DCPS write path, in the process-wide registry.
//
//   topic_counter(SAMPLES_WRITTEN_TOTAL, topic, SAMPLES_WRITTEN_TOTAL_HELP)->inc();
//   topic_histogram(SAMPLE_SIZE_BYTES, topic, SAMPLE_SIZE_BYTES_HELP)->record_ns(body.size());
//
// Each call sets the help text and looks the metric up (creating it on first
// use) under the label "topic" as the monitor configuration's topic-label
// policy gives it (no label when the policy omits the topic). Nothing is
// cached: every write repeats the lookup. The name and help text must be
// static texts (string literals): the registry keeps views of them.
#include <memory>
#include <string_view>

#include "monitor/histogram.hpp"
#include "monitor/registry.hpp"

namespace kaldrin::dcps {

// Counter: 1 per write that got past serialization.
inline constexpr std::string_view SAMPLES_WRITTEN_TOTAL = "dds_dcps_samples_written_total";
inline constexpr std::string_view SAMPLES_WRITTEN_TOTAL_HELP = "Geschriebene Samples (kaldrin-monitor-1.1 §2.3)";
// Histogram: the serialized size of each written sample in bytes (recorded
// with record_ns, so the decade buckets apply to bytes).
inline constexpr std::string_view SAMPLE_SIZE_BYTES = "dds_dcps_sample_size_bytes";
inline constexpr std::string_view SAMPLE_SIZE_BYTES_HELP = "Sample-Groessen (kaldrin-monitor-1.1 §2.3)";

std::shared_ptr<monitor::Counter> topic_counter(std::string_view name, std::string_view topic, std::string_view help);
std::shared_ptr<monitor::LabeledHistogram> topic_histogram(std::string_view name, std::string_view topic,
                                                           std::string_view help);

}  // namespace kaldrin::dcps
