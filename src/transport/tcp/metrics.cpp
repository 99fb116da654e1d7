/*
 * Registers the TCP transport's two counters in the process-wide default registry, each with its
 * help text and the label transport=tcp. The first call to tcp_counters builds the resulting set
 * on the heap, and every later call returns that same set by reference.
 */
#include "transport/tcp/metrics.hpp"

namespace kaldrin::transport {

namespace {

TcpCounters register_tcp_counters() {
    auto& registry = *monitor::DEFAULT_REGISTRY;
    registry.set_help("dds_transport_tcp_idle_evictions_total",
                      "Idle TCP connections closed to serve a new one");
    registry.set_help("dds_transport_tcp_partial_frame_drops_total",
                      "TCP connections dropped over the partial-frame budget");

    // Makes a new label set for each counter, so each registration gets its own object.
    const auto tcp = [] { return monitor::Labels{}.with("transport", "tcp"); };
    TcpCounters c;
    c.idle_evictions = registry.counter("dds_transport_tcp_idle_evictions_total", tcp());
    c.partial_frame_drops = registry.counter("dds_transport_tcp_partial_frame_drops_total", tcp());
    return c;
}

}  // namespace

const TcpCounters& tcp_counters() {
    // Intentionally never destroyed, like the registry it points into.
    static const TcpCounters* const counters = new TcpCounters(register_tcp_counters());
    return *counters;
}

}  // namespace kaldrin::transport
