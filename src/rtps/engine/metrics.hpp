#pragma once
// The RTPS counter set: seven process-wide counters of the metrics registry,
// shared by every writer of every participant. Registered together, once per
// process, by whichever thread counts first; counting is one relaxed atomic add.
//
//   rtps_counters().heartbeats_sent->inc();
//
// Nothing in the system reads them back.
#include <memory>
#include <string_view>

#include "monitor/registry.hpp"

namespace kaldrin::rtps {

inline constexpr std::string_view METRIC_HEARTBEATS_SENT = "dds_rtps_heartbeats_sent_total";
inline constexpr std::string_view METRIC_ACKNACKS_RECEIVED = "dds_rtps_acknacks_received_total";
inline constexpr std::string_view METRIC_RETRANSMITS = "dds_rtps_retransmits_total";
inline constexpr std::string_view METRIC_FRAGMENTED_SAMPLES = "dds_rtps_fragmented_samples_total";
inline constexpr std::string_view METRIC_SAMPLES_DROPPED = "dds_rtps_samples_dropped_total";
inline constexpr std::string_view METRIC_UNKNOWN_SUBMESSAGES = "dds_rtps_unknown_submessages_total";

inline constexpr std::string_view HELP_HEARTBEATS_SENT = "Heartbeats sent (kaldrin-monitor-1.1 §2.2)";
inline constexpr std::string_view HELP_ACKNACKS_RECEIVED = "Acknacks received (kaldrin-monitor-1.1 §2.2)";
inline constexpr std::string_view HELP_RETRANSMITS = "Retransmissions (kaldrin-monitor-1.1 §2.2)";
inline constexpr std::string_view HELP_FRAGMENTED_SAMPLES = "Fragmentierte Samples (kaldrin-monitor-1.1 §2.2)";
inline constexpr std::string_view HELP_SAMPLES_DROPPED = "Samples gedropped (kaldrin-monitor-1.1 §2.2)";
inline constexpr std::string_view HELP_UNKNOWN_SUBMESSAGES = "Unbekannte Submessage-Kinds (kaldrin-monitor-1.1 §2.2)";

inline constexpr std::string_view LABEL_WRITER_KIND = "writer_kind";
inline constexpr std::string_view LABEL_REASON = "reason";
inline constexpr std::string_view LABEL_VENDOR_ID = "vendor_id";

struct RtpsCounters {
    // +1 for every HEARTBEAT a writer builds.
    std::shared_ptr<monitor::Counter> heartbeats_sent;
    // +1 for every ACKNACK handed to a writer, with or without a matching proxy.
    std::shared_ptr<monitor::Counter> acknacks_received;
    // +1 for every requested change taken by a tick (DATA, DATA_FRAG or GAP)
    // and for every requested fragment resent.
    std::shared_ptr<monitor::Counter> retransmits;
    // +1 for every requested fragment resent.
    std::shared_ptr<monitor::Counter> fragmented_samples;
    // Registered only; stays 0.
    std::shared_ptr<monitor::Counter> samples_dropped;
    // Same metric, reason "sample_too_large": +1 for every sample a reader
    // gives up because it can never reassemble it (too large for its caps).
    std::shared_ptr<monitor::Counter> samples_too_large;
    // Registered only; stays 0.
    std::shared_ptr<monitor::Counter> unknown_submessages;
};

// The process-wide set, registered in the default registry on first call
// (concurrent first callers wait for the one registering).
const RtpsCounters& rtps_counters();

}  // namespace kaldrin::rtps
