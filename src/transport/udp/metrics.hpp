#pragma once
// The UDP transport's counters in the process-wide metrics registry, shared
// by every UdpTransport of the process and registered once, on the first
// send or receive of any of them.
#include <memory>

#include "monitor/registry.hpp"

namespace kaldrin::transport {

struct UdpCounters {
    std::shared_ptr<monitor::Counter> packets_sent;
    std::shared_ptr<monitor::Counter> packets_received;
    std::shared_ptr<monitor::Counter> bytes_sent;
    std::shared_ptr<monitor::Counter> bytes_received;
    std::shared_ptr<monitor::Counter> send_errors;
    std::shared_ptr<monitor::Counter> cache_hits;
    std::shared_ptr<monitor::Counter> cache_misses;
    std::shared_ptr<monitor::Counter> cache_evictions;
};

// The counter set; the first call records the help texts and obtains the
// counters from DEFAULT_REGISTRY (thread-safe, runs once).
const UdpCounters& udp_counters();

}  // namespace kaldrin::transport
