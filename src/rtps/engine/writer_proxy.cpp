/*
 * Answers which numbers a remote writer announced that the reader has neither received nor had
 * declared irrelevant, using two interval sets. A lookup finds the interval holding a number, so
 * walks skip whole runs instead of single numbers. The missing, has-missing and ACKNACK-base
 * queries all scan from first_available_sn up to last_available_sn. Raising first_available_sn
 * erases both sets below it.
 */
#include "rtps/engine/writer_proxy.hpp"

#include <algorithm>
#include <limits>

namespace kaldrin::rtps {

namespace {

// Once an interval ends here there is no next number, so walks stop rather than overflow.
constexpr SequenceNumber MAX_SN = std::numeric_limits<SequenceNumber>::max();

// The end of the interval of `set` holding sn, if any.
std::optional<SequenceNumber> interval_end(const IntervalSet<SequenceNumber>& set, SequenceNumber sn) noexcept {
    const auto& ranges = set.ranges();
    // The interval before the first one starting above sn is the only one that can hold sn.
    // Example: ranges {3..5}, sn 4 gives 5; sn 6 gives nothing.
    auto it = ranges.upper_bound(sn);
    if (it == ranges.begin()) return std::nullopt;
    --it;
    if (it->second < sn) return std::nullopt;
    return it->second;
}

}  // namespace

bool WriterProxy::accounted_for(SequenceNumber sn) const noexcept {
    return received.contains(sn) || irrelevant.contains(sn);
}

std::optional<SequenceNumber> WriterProxy::first_unaccounted_from(SequenceNumber sn) const noexcept {
    // Each step jumps over a whole interval of one of the two sets, so the
    // walk costs the number of intervals crossed, not the numbers in them.
    SequenceNumber x = sn;
    for (;;) {
        auto end = interval_end(received, x);
        if (!end) end = interval_end(irrelevant, x);
        if (!end) return x;
        if (*end == MAX_SN) return std::nullopt;
        // Each hop may land in the other set. Example: received 1..3, irrelevant 4..6, from 1: 3,
        // then 6, then 7 is returned.
        x = *end + 1;
    }
}

std::vector<SequenceNumber> WriterProxy::missing_changes(std::size_t most) const {
    std::vector<SequenceNumber> out;
    // The default window (first 1, last 0) is empty.
    if (last_available_sn < first_available_sn || most == 0) return out;
    SequenceNumber x = first_available_sn;
    while (out.size() < most) {
        auto next = first_unaccounted_from(x);
        if (!next || *next > last_available_sn) break;
        out.push_back(*next);
        // Stopping here keeps next + 1 from overflowing when last_available_sn is MAX_SN.
        if (*next == last_available_sn) break;
        x = *next + 1;
    }
    return out;
}

bool WriterProxy::has_missing() const noexcept {
    if (last_available_sn < first_available_sn) return false;
    auto next = first_unaccounted_from(first_available_sn);
    return next && *next <= last_available_sn;
}

SequenceNumber WriterProxy::acknack_base() const noexcept {
    if (last_available_sn >= first_available_sn) {
        auto next = first_unaccounted_from(first_available_sn);
        if (next && *next <= last_available_sn) return *next;
    }
    return last_available_sn == MAX_SN ? MAX_SN : last_available_sn + 1;
}

void WriterProxy::mark_received(SequenceNumber sn) {
    if (sn >= first_available_sn) received.insert(sn);
}

void WriterProxy::mark_irrelevant(SequenceNumber lo, SequenceNumber hi) {
    irrelevant.insert_range(std::max(lo, first_available_sn), hi);
}

void WriterProxy::raise_first_available(SequenceNumber first) {
    if (first <= first_available_sn) return;
    first_available_sn = first;
    // Keeps both sets at or above first_available_sn.
    received.erase_up_to(first - 1);
    irrelevant.erase_up_to(first - 1);
}

void WriterProxy::raise_last_available(SequenceNumber last) noexcept {
    if (last > last_available_sn) last_available_sn = last;
}

}  // namespace kaldrin::rtps
