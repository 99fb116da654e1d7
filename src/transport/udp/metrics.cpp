/*
 * Registers the UDP transport's counters in the default registry and keeps them for the rest of
 * the process. register_udp_counters first records help texts for the five shared transport
 * metrics, then obtains eight counters, all labelled transport="udp". udp_counters runs it once,
 * under the thread-safe initialization of a function-local static, and returns that same set to
 * every caller.
 */
#include "transport/udp/metrics.hpp"

namespace kaldrin::transport {

namespace {

UdpCounters register_udp_counters() {
    auto& registry = *monitor::DEFAULT_REGISTRY;
    registry.set_help("dds_transport_packets_sent_total", "RTPS packets sent (kaldrin-monitor-1.1 §2.1)");
    registry.set_help("dds_transport_packets_received_total", "RTPS packets received (kaldrin-monitor-1.1 §2.1)");
    registry.set_help("dds_transport_bytes_sent_total", "Bytes sent (kaldrin-monitor-1.1 §2.1)");
    registry.set_help("dds_transport_bytes_received_total", "Bytes received (kaldrin-monitor-1.1 §2.1)");
    registry.set_help("dds_transport_send_errors_total", "Send errors (kaldrin-monitor-1.1 §2.1)");

    // The three connected-socket cache counters below get no help text here; only the five shared
    // metrics do.
    const auto udp = [] { return monitor::Labels{}.with("transport", "udp"); };
    UdpCounters c;
    c.packets_sent = registry.counter("dds_transport_packets_sent_total", udp());
    c.packets_received = registry.counter("dds_transport_packets_received_total", udp());
    c.bytes_sent = registry.counter("dds_transport_bytes_sent_total", udp());
    c.bytes_received = registry.counter("dds_transport_bytes_received_total", udp());
    // Send errors carry error_kind="io" as well as the transport label, so every UDP send failure
    // lands in this one series.
    c.send_errors = registry.counter("dds_transport_send_errors_total",
                                     monitor::Labels{}.with("error_kind", "io").with("transport", "udp"));
    c.cache_hits = registry.counter("dds_transport_udp_connected_cache_hits_total", udp());
    c.cache_misses = registry.counter("dds_transport_udp_connected_cache_misses_total", udp());
    c.cache_evictions = registry.counter("dds_transport_udp_connected_cache_evictions_total", udp());
    return c;
}

}  // namespace

const UdpCounters& udp_counters() {
    // Intentionally never destroyed, like the registry it points into.
    static const UdpCounters* const counters = new UdpCounters(register_udp_counters());
    return *counters;
}

}  // namespace kaldrin::transport
