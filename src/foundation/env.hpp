#pragma once
// Reading settings from environment variables.
//
// Settings never fail: a variable that is unset, not valid UTF-8 or not of
// the expected form leaves the default in place. The readers take an
// EnvLookup so that tests can hand them a table instead of the process
// environment.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kaldrin::foundation {

using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;

// The value of a variable, or nothing when it is unset or not valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment (getenv), with the UTF-8 rule above.
std::optional<std::string> process_env(const char* name);

// Unsigned decimal integers: an optional single leading '+', then one or more
// ASCII digits 0-9 and nothing else (no blanks, no '-'); leading zeros are
// fine; the value must fit the type.
std::optional<std::uint64_t> parse_env_u64(std::string_view text) noexcept;
std::optional<std::uint32_t> parse_env_u32(std::string_view text) noexcept;
std::optional<std::uint16_t> parse_env_u16(std::string_view text) noexcept;

// An IPv4 address in its standard textual form: four dot-separated decimal
// octets 0-255, each without a leading zero ("0" itself is fine), shorter
// than 16 bytes, nothing before or after.
std::optional<Ipv4Address> parse_ipv4(std::string_view text) noexcept;

// `text` without leading and trailing Unicode white space (the White_Space
// property: ASCII blanks and controls 9-13, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace kaldrin::foundation
