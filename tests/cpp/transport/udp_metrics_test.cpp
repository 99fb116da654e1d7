// When the UDP transport's counter set appears in the process-wide registry:
// on the first datagram sent or received by any UDP transport, not at bind
// time and not for sends refused before anything is handed to the system.
// This program must not touch a transport before its one test. Run inside a
// private network namespace (scripts/netns-run); it sends only to 127.0.0.1.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "monitor/registry.hpp"
#include "transport/udp/udp_transport.hpp"

namespace {

using kaldrin::foundation::Duration;
using kaldrin::monitor::DEFAULT_REGISTRY;
using kaldrin::transport::Locator;
using kaldrin::transport::LocatorKind;
using kaldrin::transport::RecvError;
using kaldrin::transport::SendError;
using kaldrin::transport::UdpTransport;
using kaldrin::transport::UdpTransportConfig;

constexpr const char* kHelpNames[] = {
    "dds_transport_packets_sent_total",   "dds_transport_packets_received_total", "dds_transport_bytes_sent_total",
    "dds_transport_bytes_received_total", "dds_transport_send_errors_total",
};

bool any_help_recorded() {
    for (const char* name : kHelpNames) {
        if (DEFAULT_REGISTRY->help(name).has_value()) return true;
    }
    return false;
}

TEST(UdpCounterRegistration, HappensOnTheFirstDatagramOnly) {
    UdpTransportConfig config;
    auto bound = UdpTransport::bind_v4_with_config({127, 0, 0, 1}, 0, config);
    ASSERT_TRUE(bound.has_value());
    auto rx = UdpTransport::with_timeout(std::move(*bound), Duration::from_millis(20));
    ASSERT_TRUE(rx.has_value());
    auto tx = UdpTransport::bind_v4_with_config({127, 0, 0, 1}, 0, config);
    ASSERT_TRUE(tx.has_value());
    EXPECT_FALSE(any_help_recorded()) << "binding registers nothing";

    // Refused before step 4 of a send, and a receive that times out.
    const std::vector<std::uint8_t> small(4, 1);
    const std::vector<std::uint8_t> huge(65508, 1);
    EXPECT_EQ(tx->send(Locator{LocatorKind::Shm, 7400, {}}, small).error(), SendError::unsupported_locator());
    EXPECT_EQ(tx->send(Locator::udpv4(127, 0, 0, 1, 70000), small).error(), SendError::unsupported_locator());
    EXPECT_EQ(tx->send(rx->local_locator(), huge).error(), SendError::payload_too_large(65508, 65507));
    EXPECT_EQ(rx->recv().error(), RecvError::timeout());
    EXPECT_FALSE(any_help_recorded()) << "refused sends and timeouts register nothing";

    ASSERT_TRUE(tx->send(rx->local_locator(), small).has_value());
    for (const char* name : kHelpNames) {
        EXPECT_TRUE(DEFAULT_REGISTRY->help(name).has_value()) << name;
    }
    const auto sent = DEFAULT_REGISTRY->counter("dds_transport_packets_sent_total",
                                                kaldrin::monitor::Labels{}.with("transport", "udp"));
    EXPECT_EQ(sent->get(), 1u);
    ASSERT_TRUE(rx->recv().has_value());
    const auto received = DEFAULT_REGISTRY->counter("dds_transport_bytes_received_total",
                                                    kaldrin::monitor::Labels{}.with("transport", "udp"));
    EXPECT_EQ(received->get(), 4u);
}

}  // namespace
