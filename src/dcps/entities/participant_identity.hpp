#pragma once
// Identity of a live participant: the 12-byte GUID prefix its runtime
// announces.
//
//   bytes 0-3   host id, little-endian (FNV-1a 32 of the host name)
//   bytes 4-7   process id, little-endian
//   bytes 8-11  time-and-counter word, little-endian: the real-time clock's
//               nanoseconds mod 2^32 plus the participant counter times 2^24
//
//   rtps::GuidPrefix p = next_participant_guid_prefix();
//
// The host id is computed once per process, by the first caller; the counter
// moves once per live participant construction, so two participants made in
// the same nanosecond still differ (byte 11).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/env.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

// Where the host id comes from; the process's own sources by default.
struct HostIdSources {
    // gethostname into a zero-filled 256-byte buffer: the bytes up to the
    // first zero byte; nothing when the call fails.
    std::function<std::optional<std::string>()> hostname;
    // HOSTNAME, COMPUTERNAME (unset or not UTF-8: nothing).
    foundation::EnvLookup env;
    // The whole of /etc/hostname; nothing when it cannot be read.
    std::function<std::optional<std::string>()> etc_hostname;
    // Nanoseconds since 1970 on the real-time clock, mod 2^32 (0 before 1970).
    std::function<std::uint32_t()> realtime_nanos_low;
    std::uint32_t process_id = 0;

    static HostIdSources of_process();
};

// The host id from these sources: the FNV-1a 32 hash of the first usable
// name among the host name (non-empty, valid UTF-8), HOSTNAME, COMPUTERNAME
// (valid UTF-8; an empty value ends the search) and /etc/hostname (trimmed);
// when there is none (or it is empty), t + pid * 0x9E3779B1 mod 2^32 with t
// from the real-time clock.
std::uint32_t compute_host_id(const HostIdSources& sources);

// The process's host id, computed by the first call and kept.
std::uint32_t participant_host_id();

// (t + n * 2^24) mod 2^32: the counter's low 8 bits added into the top byte.
constexpr std::uint32_t time_and_counter_word(std::uint32_t t, std::uint32_t n) noexcept { return t + (n << 24); }

// The prefix laid out from its three words.
rtps::GuidPrefix make_guid_prefix(std::uint32_t host_id, std::uint32_t process_id,
                                  std::uint32_t time_and_counter) noexcept;

// A new live participant's prefix: host id, getpid(), the clock and the
// process-wide participant counter (advanced by this call).
rtps::GuidPrefix next_participant_guid_prefix();

}  // namespace kaldrin::dcps
