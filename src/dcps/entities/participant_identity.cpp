/*
 * Builds the GUID prefix of live participants from a host id, the process id and a
 * time-and-counter word, each laid out little-endian. The host id comes from injectable
 * HostIdSources, so its choice can be driven by stand-alone sources; it falls back to a
 * clock-and-pid mix when no name is usable. of_process binds the real system calls.
 * next_participant_guid_prefix combines the cached host id with getpid, the clock and a
 * process-wide atomic counter.
 */
#include "dcps/entities/participant_identity.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string_view>

#include "foundation/hash.hpp"
#include "foundation/utf8.hpp"

namespace kaldrin::dcps {

namespace {

std::atomic<std::uint32_t> PREFIX_COUNTER{0};

std::uint32_t realtime_nanos_low_now() {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // A clock before 1970 gives 0; otherwise the count is truncated to its low 32 bits.
    return ns < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns));
}

std::optional<std::string> gethostname_bytes() {
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size()) != 0) return std::nullopt;
    std::size_t n = 0;
    while (n < buf.size() && buf[n] != '\0') ++n;
    return std::string(buf.data(), n);
}

std::optional<std::string> read_etc_hostname() {
    std::ifstream in("/etc/hostname", std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only a hard read error rejects the text; reaching the end of the file does not.
    if (in.bad()) return std::nullopt;
    return text;
}

void put_u32_le(std::uint8_t* out, std::uint32_t v) {
    // Example: 0x01020304 is written as the bytes 04 03 02 01.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The name the host id is hashed from, or nothing for the fallback.
std::optional<std::string> chosen_host_name(const HostIdSources& s) {
    if (s.hostname) {
        // An empty or non-UTF-8 host name falls through to the environment variables.
        if (auto name = s.hostname(); name && !name->empty() && foundation::is_valid_utf8(*name)) return name;
    }
    if (s.env) {
        // A variable that is set and valid UTF-8 ends the search, even empty.
        if (auto v = s.env("HOSTNAME")) return v;
        if (auto v = s.env("COMPUTERNAME")) return v;
    }
    if (s.etc_hostname) {
        auto text = s.etc_hostname();
        if (!text || !foundation::is_valid_utf8(*text)) return std::nullopt;
        // The trimmed text may be empty; compute_host_id then takes the fallback.
        return std::string(foundation::trim_white_space(*text));
    }
    return std::nullopt;
}

}  // namespace

HostIdSources HostIdSources::of_process() {
    return HostIdSources{gethostname_bytes, foundation::process_env, read_etc_hostname, realtime_nanos_low_now,
                         static_cast<std::uint32_t>(::getpid())};
}

std::uint32_t compute_host_id(const HostIdSources& sources) {
    // An empty chosen name, for example HOSTNAME set to "", also takes the fallback.
    if (auto name = chosen_host_name(sources); name && !name->empty()) {
        return foundation::fnv1a_32(std::string_view(*name));
    }
    const std::uint32_t t = sources.realtime_nanos_low ? sources.realtime_nanos_low() : 0;
    // Unsigned arithmetic wraps mod 2^32. Without a clock source, t is 0 and only the pid term
    // remains.
    return t + sources.process_id * 0x9E3779B1u;
}

std::uint32_t participant_host_id() {
    // The static local makes the first caller compute the value once; later calls return it
    // unchanged.
    static const std::uint32_t host_id = compute_host_id(HostIdSources::of_process());
    return host_id;
}

rtps::GuidPrefix make_guid_prefix(std::uint32_t host_id, std::uint32_t process_id,
                                  std::uint32_t time_and_counter) noexcept {
    rtps::GuidPrefix p;
    put_u32_le(p.bytes.data(), host_id);
    put_u32_le(p.bytes.data() + 4, process_id);
    put_u32_le(p.bytes.data() + 8, time_and_counter);
    return p;
}

rtps::GuidPrefix next_participant_guid_prefix() {
    const std::uint32_t host = participant_host_id();
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const std::uint32_t t = realtime_nanos_low_now();
    // Relaxed order suffices because only distinct values matter. Example: t = 0x000000FF with n =
    // 2 gives the word 0x020000FF. Counters that differ by 256 land on the same top byte.
    const std::uint32_t n = PREFIX_COUNTER.fetch_add(1, std::memory_order_relaxed);
    return make_guid_prefix(host, pid, time_and_counter_word(t, n));
}

}  // namespace kaldrin::dcps
