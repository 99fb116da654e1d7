#pragma once
// RuntimeConfig: the start-up settings of one DcpsRuntime.
//
// A default-constructed RuntimeConfig holds the fixed defaults.
// RuntimeConfig::from_env() applies the environment on top, reading it afresh
// at each call; the runtime's start reads three more variables through
// resolve_user_transport() and expand_initial_peers(). No setting is ever
// reported as wrong: a variable that is unset, not valid UTF-8 or not of the
// expected form leaves its default.
//
//   KALDRIN_TICK_PERIOD_MS              tick_period (ms, default 5)
//   KALDRIN_INITIAL_ANNOUNCE_COUNT      initial_announce_count (default 10)
//   KALDRIN_INITIAL_ANNOUNCE_PERIOD_MS  initial_announce_period (ms, default 200)
//   KALDRIN_SPDP_MC_GROUP               spdp_multicast_group (default 239.255.0.1)
//   KALDRIN_INTERFACE                   interface (default 0.0.0.0)
//   KALDRIN_NO_MULTICAST                non-empty: multicast = false
//   KALDRIN_MAX_SAMPLE_BYTES            max_sample_bytes (default 16777216)
//   KALDRIN_SECURE_SPDP                 "1": secure_spdp = true
//   KALDRIN_DATA_REPR_OFFER             data_representation_offer (default [2])
//   KALDRIN_SCHEDULER_TICK              "false" (any case) or "0": fixed-sleep tick
//   KALDRIN_USER_TRANSPORT              UDPv4 | UDPv6 | TCPv4 | TCPv6 (at start)
//   KALDRIN_PEERS, KALDRIN_MAX_PEER_PARTICIPANTS   initial peers (at start)
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/env.hpp"
#include "foundation/observability.hpp"
#include "foundation/time.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

using foundation::EnvLookup;
using foundation::Ipv4Address;

// The transport that carries user data.
enum class UserTransportKind : std::uint8_t {
    UdpV4 = 0,
    UdpV6 = 1,
    TcpV4 = 2,
    TcpV6 = 3,
};

// "UDPv4", "UDPv6", "TCPv4", "TCPv6".
const char* user_transport_kind_name(UserTransportKind kind) noexcept;
// Exactly one of the four names (case-sensitive, no trimming), else nothing.
std::optional<UserTransportKind> parse_user_transport_kind(std::string_view text) noexcept;

// DDS data representation ids.
inline constexpr std::int16_t DATA_REPRESENTATION_XCDR = 0;
inline constexpr std::int16_t DATA_REPRESENTATION_XCDR2 = 2;

struct RuntimeConfig {
    // SPDP announcements also go to these; start appends KALDRIN_PEERS.
    std::vector<rtps::Locator> initial_peers;
    // A non-empty list gives a layered user transport over these kinds.
    std::vector<UserTransportKind> user_transports;
    // The participant QoS user data, set by the participant factory.
    std::vector<std::uint8_t> user_data;
    // Receiver of the runtime's observability events.
    std::shared_ptr<foundation::Sink> sink = foundation::null_sink();
    // Representations an endpoint offers when its own configuration names
    // none; the first one chooses the sample encoding.
    std::vector<std::int16_t> data_representation_offer{DATA_REPRESENTATION_XCDR2};
    foundation::Duration tick_period = foundation::Duration::from_millis(5);
    foundation::Duration spdp_announce_period = foundation::Duration::from_parts(5, 0);
    foundation::Duration initial_announce_period = foundation::Duration::from_millis(200);
    // Period of the automatic liveliness pulses; zero: a third of lease_duration.
    foundation::Duration wlp_assert_period = foundation::Duration::zero();
    foundation::Duration lease_duration = foundation::Duration::from_parts(100, 0);
    // Fragment reassembly limit of every user reader.
    std::uint64_t max_sample_bytes = 16777216;
    std::uint64_t extra_user_recv_sockets = 0;
    std::uint32_t initial_announce_count = 10;
    Ipv4Address spdp_multicast_group{239, 255, 0, 1};
    // The address every IPv4 socket binds to and that is announced; 0.0.0.0
    // means unspecified.
    Ipv4Address interface{};
    // Stored, consulted by nothing: multicast is always bound and used.
    bool multicast = true;
    bool secure_builtin_endpoints = false;
    // Stored, consulted by nothing.
    bool secure_spdp = false;
    // Representation negotiation tries every offered id (true) or only the first.
    bool negotiate_all_offered = true;
    bool no_tick_thread = false;
    // Scheduler tick thread (true) or fixed-sleep tick thread (false).
    bool scheduler_tick = true;
    // The single user transport, when user_transports is empty.
    std::optional<UserTransportKind> user_transport;

    // The defaults with the environment applied. Cannot fail.
    static RuntimeConfig from_env(const EnvLookup& env = foundation::process_env);

    // The user transport kind: `user_transport` when set, else
    // KALDRIN_USER_TRANSPORT (read now), else UDPv4. Start asks only when
    // `user_transports` is empty (a non-empty list gives a layered transport).
    UserTransportKind resolve_user_transport(const EnvLookup& env = foundation::process_env) const;

    // `initial_peers` followed by the locators of KALDRIN_PEERS for the
    // domain, with KALDRIN_MAX_PEER_PARTICIPANTS indices per bare address.
    std::vector<rtps::Locator> expand_initial_peers(std::int64_t domain_id,
                                                    const EnvLookup& env = foundation::process_env) const;
};

// KALDRIN_DATA_REPR_OFFER: comma-separated "XCDR", "XCDR1", "1" (id 0) and
// "XCDR2", "2" (id 2), each piece trimmed and compared in any letter case;
// one bad or empty piece discards the whole value (nothing returned).
std::optional<std::vector<std::int16_t>> parse_data_representation_offer(std::string_view text);

// KALDRIN_MAX_PEER_PARTICIPANTS: unset or unparsable gives 10, 0 gives 1,
// more than 120 gives 120.
std::uint32_t max_peer_participants_from(const std::optional<std::string>& value) noexcept;

// KALDRIN_PEERS for domain `domain_id`: "a.b.c.d:port" gives one UDPv4
// locator; a bare "a.b.c.d" gives one per participant index i < n, on the
// metatraffic port 7410 + 250 * domain + 2 * i (ports outside 0..65535 left
// out); other pieces are skipped.
std::vector<rtps::Locator> parse_initial_peers(std::string_view text, std::int64_t domain_id,
                                               std::uint32_t participants_per_address);

}  // namespace kaldrin::dcps
