#pragma once
// What a status poll reports: each writer and reader remembers the count its
// last poll saw and reports a change exactly once, to whichever poll sees it
// first (the memory is exchanged atomically).
//
//   std::atomic<std::uint64_t> last{NEVER_POLLED};
//   if (auto s = matched_change<PublicationMatchedStatus>(last, n)) dispatch(*s);
//   if (auto c = count_change(last_lost, c_now)) dispatch(c->total_count, c->total_count_change);
//
// Counts are cut to their low 32 bits in a status; a change is never
// negative except the current-count change of a matched status.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "dcps/error.hpp"
#include "dcps/runtime/runtime.hpp"
#include "foundation/time.hpp"
#include "foundation/wait_check.hpp"

namespace kaldrin::dcps {

// The matched-count memory before the first poll: the first poll always
// reports, also when nothing is matched.
inline constexpr std::uint64_t NEVER_POLLED = ~std::uint64_t{0};

// The low 32 bits of a count as a status field.
constexpr std::int32_t status_count(std::uint64_t v) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
}

struct CountChange {
    std::int32_t total_count = 0;
    std::int32_t total_count_change = 0;
    friend bool operator==(const CountChange&, const CountChange&) = default;
};

// A total count (sample lost, deadline missed, liveliness lost): the change
// since the last poll, or nothing when there is none.
inline std::optional<CountChange> count_change(std::atomic<std::uint64_t>& last, std::uint64_t now) noexcept {
    const std::uint64_t old = last.exchange(now, std::memory_order_acq_rel);
    if (old == now) return std::nullopt;
    return CountChange{status_count(now), now > old ? status_count(now - old) : 0};
}

// A matched count: total the larger of the old (never polled: 0) and the
// new count, its increase, the current count and its change; the last
// handle 0. S is PublicationMatchedStatus or SubscriptionMatchedStatus.
template <class S>
std::optional<S> matched_change(std::atomic<std::uint64_t>& last, std::uint64_t n) noexcept {
    const std::uint64_t old = last.exchange(n, std::memory_order_acq_rel);
    if (old == n) return std::nullopt;
    const std::uint64_t base = (old >> 63) != 0 ? 0 : old;
    S s{};
    s.total_count = status_count(base > n ? base : n);
    s.total_count_change = n > base ? status_count(n - base) : 0;
    s.current_count = status_count(n);
    s.current_count_change = status_count(n - base);
    return s;
}

// Waits until `count()` (a matched count, which also reports its change)
// reaches `min_count`, or the timeout passes. With a runtime the wait sleeps
// on its match events, in slices, so a match that lands between a count and
// the start of the wait is seen at the next count at the latest; without one
// it polls. `check` is asked after each slice (foundation/wait_check.hpp).
template <class Count>
DdsResult<void> wait_for_matched(DcpsRuntime* runtime, Count&& count, std::uint64_t min_count,
                                 foundation::Duration timeout, const foundation::WaitCheck& check = {}) {
    constexpr auto OFFLINE_MATCH_POLL = std::chrono::milliseconds(20);
    constexpr auto MATCH_EVENT_SLICE = foundation::Duration::from_millis(100);
    static_assert(OFFLINE_MATCH_POLL <= foundation::WAIT_CHECK_PERIOD);
    const foundation::Duration slice =
        check ? foundation::Duration::from_chrono(foundation::WAIT_CHECK_PERIOD) : MATCH_EVENT_SLICE;
    const auto deadline = foundation::deadline_after(std::chrono::steady_clock::now(), timeout);
    for (;;) {
        if (count() >= min_count) return {};
        const auto now = std::chrono::steady_clock::now();
        if (deadline && now >= *deadline) return std::unexpected(DdsError::timeout());
        if (runtime) {
            const foundation::Duration left =
                deadline ? foundation::Duration::from_chrono(*deadline - now) : foundation::Duration::max();
            runtime->wait_match_event(std::min(left, slice));
        } else {
            std::this_thread::sleep_for(OFFLINE_MATCH_POLL);
        }
        if (check && check()) return std::unexpected(DdsError::timeout());
    }
}

}  // namespace kaldrin::dcps
