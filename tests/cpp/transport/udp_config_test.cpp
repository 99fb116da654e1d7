// Environment rules of the UDP transport settings and the shared
// number/address parsers. No sockets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/env.hpp"
#include "transport/udp/udp_transport.hpp"

namespace {

using kaldrin::foundation::EnvLookup;
using kaldrin::transport::UdpTransportConfig;

// Answers only for the one variable named and reports every other name as unset, so each case
// changes exactly one setting. The name is copied into a std::string, so the lookup compares by
// content, not by pointer.
EnvLookup one(const char* name, std::string value) {
    return [name = std::string(name), value = std::move(value)](const char* asked) -> std::optional<std::string> {
        if (name == asked) return value;
        return std::nullopt;
    };
}

// The lookup for an environment with nothing set. from_env then yields the same config as default
// construction.
const EnvLookup kNone = [](const char*) -> std::optional<std::string> { return std::nullopt; };

TEST(UdpTransportConfig, Defaults) {
    const auto c = UdpTransportConfig::from_env(kNone);
    EXPECT_EQ(c.cache_send_buffer, std::optional<std::uint64_t>(262144));
    EXPECT_EQ(c.recv_buffer, std::optional<std::uint64_t>(1048576));
    EXPECT_EQ(c.cache_capacity, 16u);
    EXPECT_TRUE(c.cache_enabled);
    EXPECT_FALSE(c.dont_route);
    EXPECT_EQ(c, UdpTransportConfig{});
}

TEST(UdpTransportConfig, CacheEnable) {
    // Only the exact text "0" disables the cache. "00", words like "no" or "false", the empty
    // string and a value with a leading space all leave it enabled.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"0", false}, {"00", true}, {"no", true}, {"false", true}, {"", true}, {" 0", true}, {"1", true},
    };
    for (const auto& [value, enabled] : cases) {
        SCOPED_TRACE(std::string("«") + value + "»");
        EXPECT_EQ(UdpTransportConfig::from_env(one("KALDRIN_UDP_CACHE_ENABLE", value)).cache_enabled, enabled);
    }
}

TEST(UdpTransportConfig, CacheMax) {
    // Accepted forms are decimal digits with an optional leading plus, and 0 is kept as given. A
    // minus sign, surrounding spaces, trailing letters, a lone sign, the empty string and any
    // value above 18446744073709551615 all fall back to the default capacity of 16.
    const std::vector<std::pair<const char*, std::uint64_t>> cases = {
        {"+8", 8},
        {"8", 8},
        {"0", 0},
        {"-1", 16},
        {" 8", 16},
        {"8 ", 16},
        {"", 16},
        {"+", 16},
        {"8x", 16},
        {"18446744073709551615", 18446744073709551615u},
        {"18446744073709551616", 16},
    };
    for (const auto& [value, capacity] : cases) {
        SCOPED_TRACE(std::string("«") + value + "»");
        EXPECT_EQ(UdpTransportConfig::from_env(one("KALDRIN_UDP_CACHE_MAX", value)).cache_capacity, capacity);
    }
}

TEST(UdpTransportConfig, BufferSizes) {
    struct Case {
        const char* value;
        std::optional<std::uint64_t> sndbuf;
        std::optional<std::uint64_t> rcvbuf;
    };
    // 0, also written +0, turns the buffer setting off (nullopt). Unparsable, negative or
    // overflowing text falls back to the defaults, 262144 for the send buffer and 1048576 for the
    // receive buffer.
    const std::vector<Case> cases = {
        {"0", std::nullopt, std::nullopt},
        {"+0", std::nullopt, std::nullopt},
        {"4096", 4096, 4096},
        {"4k", 262144, 1048576},
        {"", 262144, 1048576},
        {"-5", 262144, 1048576},
        {"18446744073709551615", 18446744073709551615u, 18446744073709551615u},
        {"99999999999999999999", 262144, 1048576},
    };
    // Each variable is set alone and the other buffer is checked to stay at its default, so
    // neither variable leaks into the other field.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("«") + c.value + "»");
        const auto snd = UdpTransportConfig::from_env(one("KALDRIN_UDP_CACHE_SNDBUF", c.value));
        EXPECT_EQ(snd.cache_send_buffer, c.sndbuf);
        EXPECT_EQ(snd.recv_buffer, std::optional<std::uint64_t>(1048576));
        const auto rcv = UdpTransportConfig::from_env(one("KALDRIN_UDP_RCVBUF", c.value));
        EXPECT_EQ(rcv.recv_buffer, c.rcvbuf);
        EXPECT_EQ(rcv.cache_send_buffer, std::optional<std::uint64_t>(262144));
    }
}

TEST(UdpTransportConfig, DontRoute) {
    // Only the exact text "1" enables dont_route; "01", "true", the empty string and "1 " with a
    // trailing space do not.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"1", true}, {"01", false}, {"true", false}, {"", false}, {"1 ", false},
    };
    for (const auto& [value, on] : cases) {
        SCOPED_TRACE(std::string("«") + value + "»");
        EXPECT_EQ(UdpTransportConfig::from_env(one("KALDRIN_UDP_DONTROUTE", value)).dont_route, on);
    }
}

// Uses the real process environment through the no-argument from_env, which is read afresh on each
// call, so first and second see different values. The variables are unset before any expectation,
// so a failing check cannot leave them set for later tests.
TEST(UdpTransportConfig, ReadsTheProcessEnvironmentAtEveryCall) {
    ASSERT_EQ(::setenv("KALDRIN_UDP_CACHE_MAX", "+3", 1), 0);
    ASSERT_EQ(::setenv("KALDRIN_UDP_CACHE_ENABLE", "0", 1), 0);
    const auto first = UdpTransportConfig::from_env();
    ASSERT_EQ(::setenv("KALDRIN_UDP_CACHE_ENABLE", "\xff", 1), 0);  // not UTF-8: the default
    const auto second = UdpTransportConfig::from_env();
    ::unsetenv("KALDRIN_UDP_CACHE_MAX");
    ::unsetenv("KALDRIN_UDP_CACHE_ENABLE");
    EXPECT_EQ(first.cache_capacity, 3u);
    EXPECT_FALSE(first.cache_enabled);
    EXPECT_TRUE(second.cache_enabled);
    // With both variables unset again, the capacity is back to the default 16.
    EXPECT_EQ(UdpTransportConfig::from_env().cache_capacity, 16u);
}

}  // namespace
