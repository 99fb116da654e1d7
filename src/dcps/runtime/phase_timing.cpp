/*
 * Keeps process-wide atomic timing counters for the user-data receive and write paths, switched on
 * by environment variables, and turns a snapshot of them into dump text. Callers add to
 * phase_counters() while phase_timing_enabled() holds. phase_totals() copies the counters into
 * plain numbers, and format_phase_dump() renders them as one line per path and one line per write
 * sub-phase.
 */
#include "dcps/runtime/phase_timing.hpp"

#include <cstdio>

#include "foundation/env.hpp"

namespace kaldrin::dcps {

PhaseCounters& phase_counters() {
    // Never destroyed: runtimes may still count while the process exits.
    static PhaseCounters* counters = new PhaseCounters();
    return *counters;
}

bool phase_timing_enabled() {
    // A function-local static is initialised once, even with several threads, so a later change to
    // the variable has no effect.
    static const bool enabled = foundation::process_env("KALDRIN_PHASE_TIMING") == std::optional<std::string>("1");
    return enabled;
}

bool phase_dump_requested() { return foundation::process_env("KALDRIN_PHASE_DUMP") == std::optional<std::string>("1"); }

PhaseTotals phase_totals() {
    // Relaxed loads read each counter on its own, so totals read while runtimes still count need
    // not come from one instant.
    const auto& c = phase_counters();
    PhaseTotals t;
    t.handle_user_ns = c.handle_user_ns.load(std::memory_order_relaxed);
    t.handle_user_calls = c.handle_user_calls.load(std::memory_order_relaxed);
    t.write_user_ns = c.write_user_ns.load(std::memory_order_relaxed);
    t.write_user_calls = c.write_user_calls.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < PHASE_SUB_COUNT; ++i)
        t.write_sub_ns[i] = c.write_sub_ns[i].load(std::memory_order_relaxed);
    return t;
}

namespace {

double average_us(std::uint64_t total_ns, std::uint64_t calls) {
    // Example: 3 calls taking 4500 ns in all average 4500 / 3 / 1000 = 1.5 µs. Zero calls give 0.0
    // instead of dividing by zero.
    return calls == 0 ? 0.0 : static_cast<double>(total_ns) / static_cast<double>(calls) / 1000.0;
}
double total_ms(std::uint64_t total_ns) { return static_cast<double>(total_ns) / 1'000'000.0; }

std::string line(const char* head, std::uint64_t calls, std::uint64_t total_ns) {
    char buf[256];
    // snprintf writes at most 255 characters plus the terminator into the buffer.
    std::snprintf(buf, sizeof buf, "%s%llu  avg=%.3fus  total=%.1fms\n", head, static_cast<unsigned long long>(calls),
                  average_us(total_ns, calls), total_ms(total_ns));
    return buf;
}

// Each exactly 23 characters.
constexpr const char* SUB_PHASE_NAMES[4] = {
    "  ├─ slot_lookup       ",
    "  ├─ slot_lock_acquire ",
    "  ├─ writer.write+frame",
    "  └─ dispatch (UDP+...)",
};

}  // namespace

std::string format_phase_dump(const PhaseTotals& t) {
    std::string out;
    out += line("[KALDRIN_PHASE] handle_user_datagram:  N=", t.handle_user_calls, t.handle_user_ns);
    out += line("[KALDRIN_PHASE] write_user_sample:      N=", t.write_user_calls, t.write_user_ns);
    for (std::size_t i = 0; i < 4; ++i) {
        const std::uint64_t s = t.write_sub_ns[i];
        // A sub-phase is left out when it has no time, or when there are no write calls to average
        // over.
        if (s == 0 || t.write_user_calls == 0) continue;
        char buf[256];
        std::snprintf(buf, sizeof buf, "[KALDRIN_PHASE] %s avg=%.3fus  total=%.1fms\n", SUB_PHASE_NAMES[i],
                      average_us(s, t.write_user_calls), total_ms(s));
        out += buf;
    }
    return out;
}

}  // namespace kaldrin::dcps
