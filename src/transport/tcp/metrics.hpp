#pragma once
// The TCP transport's counters in the process-wide metrics registry, shared
// by every TcpTransport of the process and registered once, on first use.
#include <memory>

#include "monitor/registry.hpp"

namespace kaldrin::transport {

struct TcpCounters {
    // Served connections closed because they were the idlest when a new
    // connection came in at the limit of served connections.
    std::shared_ptr<monitor::Counter> idle_evictions;
    // Served connections dropped because the bytes held in partial frames
    // over all connections would have passed their budget.
    std::shared_ptr<monitor::Counter> partial_frame_drops;
};

// The counter set; the first call records the help texts and obtains the
// counters from DEFAULT_REGISTRY (thread-safe, runs once).
const TcpCounters& tcp_counters();

}  // namespace kaldrin::transport
