#pragma once
// Phase timing of the user-data write and receive paths.
//
// Process-wide totals shared by every runtime, filled only while
// KALDRIN_PHASE_TIMING is exactly "1" (read once per process). A runtime that
// is destroyed with KALDRIN_PHASE_DUMP exactly "1" prints them on standard
// error; since the counters are process-wide, each dump shows the totals of
// all runtimes so far.
#include <array>
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace kaldrin::dcps {

inline constexpr std::size_t PHASE_SUB_COUNT = 5;

struct PhaseCounters {
    std::atomic<std::uint64_t> handle_user_ns{0};
    std::atomic<std::uint64_t> handle_user_calls{0};
    std::atomic<std::uint64_t> write_user_ns{0};
    std::atomic<std::uint64_t> write_user_calls{0};
    std::array<std::atomic<std::uint64_t>, PHASE_SUB_COUNT> write_sub_ns{};
    std::array<std::atomic<std::uint64_t>, PHASE_SUB_COUNT> handle_sub_ns{};
};

// The process-wide counters (PHASE_HANDLE_USER_NS, PHASE_HANDLE_USER_CALLS,
// PHASE_WRITE_USER_NS, PHASE_WRITE_USER_CALLS, PHASE_WRITE_SUB_NS,
// PHASE_HANDLE_SUB_NS).
PhaseCounters& phase_counters();

// KALDRIN_PHASE_TIMING is exactly "1"; read on the first call, cached after.
bool phase_timing_enabled();

// A plain snapshot of the counters, for the dump.
struct PhaseTotals {
    std::uint64_t handle_user_ns = 0;
    std::uint64_t handle_user_calls = 0;
    std::uint64_t write_user_ns = 0;
    std::uint64_t write_user_calls = 0;
    std::array<std::uint64_t, PHASE_SUB_COUNT> write_sub_ns{};
};
PhaseTotals phase_totals();

// The dump text: the receive line, the write line, then the first four write
// sub-phases that have time and calls.
std::string format_phase_dump(const PhaseTotals& totals);

// KALDRIN_PHASE_DUMP is exactly "1" (read at each call).
bool phase_dump_requested();

}  // namespace kaldrin::dcps
