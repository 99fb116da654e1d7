/*
 * Turns environment text into the runtime's start-up settings. from_env starts from a
 * default-constructed RuntimeConfig and overwrites a field only when its variable is present and
 * parses, so each variable succeeds or fails on its own. resolve_user_transport and
 * expand_initial_peers read their variables when they are called, not when from_env runs.
 * Malformed input is never reported: one bad piece drops the whole data representation offer,
 * while a peer list drops only its bad pieces.
 */
#include "dcps/runtime_config.hpp"

#include <algorithm>
#include <string>

namespace kaldrin::dcps {

namespace {

using foundation::parse_env_u32;
using foundation::parse_env_u64;
using foundation::parse_ipv4;
using foundation::trim_white_space;

constexpr std::uint32_t DEFAULT_PEER_PARTICIPANTS = 10;
constexpr std::uint32_t MAX_PEER_PARTICIPANTS = 120;
// A bare peer address yields port METATRAFFIC_BASE_PORT + DOMAIN_GAIN * domain + PARTICIPANT_GAIN
// * i; for domain 1 and index 3 that is 7410 + 250 + 6 = 7666.
constexpr std::int64_t METATRAFFIC_BASE_PORT = 7410;
constexpr std::int64_t DOMAIN_GAIN = 250;
constexpr std::int64_t PARTICIPANT_GAIN = 2;

// Returns an upper-cased copy in which only a to z change, so other bytes, including multibyte
// UTF-8, pass through untouched.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Unequal lengths are rejected before any byte is read; after that, "FaLsE" matches "false", but
// non-ASCII bytes must match exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Calls f on every piece of `text` between commas (empty pieces included).
template <class F>
void for_each_comma_piece(std::string_view text, F&& f) {
    std::size_t start = 0;
    // Example: "a,,b," gives "a", "", "b", ""; an empty text still gives one empty piece.
    for (;;) {
        const std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) {
            f(text.substr(start));
            return;
        }
        f(text.substr(start, comma - start));
        start = comma + 1;
    }
}

}  // namespace

const char* user_transport_kind_name(UserTransportKind kind) noexcept {
    switch (kind) {
        case UserTransportKind::UdpV4: return "UDPv4";
        case UserTransportKind::UdpV6: return "UDPv6";
        case UserTransportKind::TcpV4: return "TCPv4";
        case UserTransportKind::TcpV6: return "TCPv6";
    }
    return "UDPv4";
}

std::optional<UserTransportKind> parse_user_transport_kind(std::string_view text) noexcept {
    if (text == "UDPv4") return UserTransportKind::UdpV4;
    if (text == "UDPv6") return UserTransportKind::UdpV6;
    if (text == "TCPv4") return UserTransportKind::TcpV4;
    if (text == "TCPv6") return UserTransportKind::TcpV6;
    return std::nullopt;
}

// Ids keep the order written, duplicates included, so "2, xcdr,2" gives [2, 0, 2]. After a piece
// fails, the remaining pieces are still visited but ignored.
std::optional<std::vector<std::int16_t>> parse_data_representation_offer(std::string_view text) {
    std::vector<std::int16_t> ids;
    bool valid = true;
    for_each_comma_piece(text, [&](std::string_view piece) {
        if (!valid) return;
        const std::string name = ascii_upper(trim_white_space(piece));
        if (name == "XCDR" || name == "XCDR1" || name == "1") {
            ids.push_back(DATA_REPRESENTATION_XCDR);
        } else if (name == "XCDR2" || name == "2") {
            ids.push_back(DATA_REPRESENTATION_XCDR2);
        } else {
            valid = false;
        }
    });
    if (!valid) return std::nullopt;
    return ids;
}

std::uint32_t max_peer_participants_from(const std::optional<std::string>& value) noexcept {
    if (!value) return DEFAULT_PEER_PARTICIPANTS;
    const auto n = parse_env_u32(*value);
    if (!n) return DEFAULT_PEER_PARTICIPANTS;
    return std::clamp<std::uint32_t>(*n, 1, MAX_PEER_PARTICIPANTS);
}

std::vector<rtps::Locator> parse_initial_peers(std::string_view text, std::int64_t domain_id,
                                               std::uint32_t participants_per_address) {
    std::vector<rtps::Locator> out;
    for_each_comma_piece(text, [&](std::string_view raw) {
        const std::string_view piece = trim_white_space(raw);
        if (piece.empty()) return;
        const std::size_t colon = piece.rfind(':');
        if (colon != std::string_view::npos) {
            const auto address = parse_ipv4(piece.substr(0, colon));
            const auto port = foundation::parse_env_u16(piece.substr(colon + 1));
            if (address && port) {
                out.push_back(rtps::Locator::with_ipv4(rtps::LocatorKind::UdpV4, *address, *port));
                return;
            }
        }
        const auto address = parse_ipv4(piece);
        if (!address) return;
        // Ports are computed exactly and only those in 0..65535 are kept. The
        // domain checks come first so that 250 * domain_id cannot overflow:
        // above 262 every port exceeds 65535, and far below 0 no index of a
        // 32-bit count reaches port 0.
        if (domain_id > 65535 / DOMAIN_GAIN || domain_id < -(std::int64_t{1} << 40)) return;
        // Domain 262 passes the check but gives base 72910, so the loop stops at once and adds
        // nothing.
        const std::int64_t base = METATRAFFIC_BASE_PORT + DOMAIN_GAIN * domain_id;
        // For a negative base this is the smallest i with base + 2 * i >= 0. Domain -30 gives base
        // -90 and first 45, so the first port kept is 0, and n <= 45 adds nothing.
        const std::int64_t first = base >= 0 ? 0 : (-base + PARTICIPANT_GAIN - 1) / PARTICIPANT_GAIN;
        for (std::int64_t i = first; i < static_cast<std::int64_t>(participants_per_address); ++i) {
            const std::int64_t port = base + PARTICIPANT_GAIN * i;
            if (port > 65535) break;  // ports only grow with i
            out.push_back(
                rtps::Locator::with_ipv4(rtps::LocatorKind::UdpV4, *address, static_cast<std::uint32_t>(port)));
        }
    });
    return out;
}

// Each variable writes its own field, so their order does not matter; fields with no variable
// here, such as initial_peers or lease_duration, keep their defaults.
RuntimeConfig RuntimeConfig::from_env(const EnvLookup& env) {
    RuntimeConfig c;
    if (const auto v = env("KALDRIN_TICK_PERIOD_MS")) {
        if (const auto ms = parse_env_u64(*v)) c.tick_period = foundation::Duration::from_millis(*ms);
    }
    if (const auto v = env("KALDRIN_INITIAL_ANNOUNCE_COUNT")) {
        if (const auto n = parse_env_u32(*v)) c.initial_announce_count = *n;
    }
    if (const auto v = env("KALDRIN_INITIAL_ANNOUNCE_PERIOD_MS")) {
        if (const auto ms = parse_env_u64(*v)) c.initial_announce_period = foundation::Duration::from_millis(*ms);
    }
    if (const auto v = env("KALDRIN_SPDP_MC_GROUP")) {
        if (const auto a = parse_ipv4(*v)) c.spdp_multicast_group = *a;
    }
    if (const auto v = env("KALDRIN_INTERFACE")) {
        if (const auto a = parse_ipv4(*v)) c.interface = *a;
    }
    if (const auto v = env("KALDRIN_NO_MULTICAST")) {
        // Any non-empty text counts, "0" and "false" included; an empty value leaves multicast on.
        if (!v->empty()) c.multicast = false;
    }
    if (const auto v = env("KALDRIN_MAX_SAMPLE_BYTES")) {
        if (const auto n = parse_env_u64(*v)) c.max_sample_bytes = *n;
    }
    if (const auto v = env("KALDRIN_SECURE_SPDP")) {
        // Only the exact text "1" turns it on; "true" or " 1" leave it off.
        if (*v == "1") c.secure_spdp = true;
    }
    if (const auto v = env("KALDRIN_DATA_REPR_OFFER")) {
        // A valid list replaces the default wholesale; an invalid one keeps [2].
        if (auto ids = parse_data_representation_offer(*v)) c.data_representation_offer = std::move(*ids);
    }
    if (const auto v = env("KALDRIN_SCHEDULER_TICK")) {
        // This variable can only turn the scheduler tick off; any other text leaves it on.
        if (equals_ignore_ascii_case(*v, "false") || *v == "0") c.scheduler_tick = false;
    }
    return c;
}

// Precedence is the field, then the variable, then UDPv4; an unrecognised variable value falls
// through to UDPv4.
UserTransportKind RuntimeConfig::resolve_user_transport(const EnvLookup& env) const {
    if (user_transport) return *user_transport;
    if (const auto v = env("KALDRIN_USER_TRANSPORT")) {
        if (const auto kind = parse_user_transport_kind(*v)) return *kind;
    }
    return UserTransportKind::UdpV4;
}

std::vector<rtps::Locator> RuntimeConfig::expand_initial_peers(std::int64_t domain_id, const EnvLookup& env) const {
    std::vector<rtps::Locator> out = initial_peers;
    const auto peers = env("KALDRIN_PEERS");
    if (!peers) return out;
    const std::uint32_t n = max_peer_participants_from(env("KALDRIN_MAX_PEER_PARTICIPANTS"));
    auto extra = parse_initial_peers(*peers, domain_id, n);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

}  // namespace kaldrin::dcps
