#pragma once
// IntervalSet<T>: an ordered set of integers kept as disjoint closed
// intervals. A set naming a huge range costs one entry, never one entry per
// number, so sets filled from outside input stay small.
//
//   IntervalSet<std::int64_t> s;
//   s.insert_range(1, 1'000'000'000);  // one interval
//   s.contains(5); s.erase_up_to(10); s.pop_front(); s.count();
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>

namespace kaldrin::foundation {

template <typename T>
class IntervalSet {
    static_assert(std::is_integral_v<T>);

public:
    using Map = std::map<T, T>;  // first -> last, inclusive; disjoint, never adjacent

    bool empty() const noexcept { return ranges_.empty(); }
    std::size_t interval_count() const noexcept { return ranges_.size(); }
    const Map& ranges() const noexcept { return ranges_; }
    void clear() noexcept { ranges_.clear(); }

    // Number of members, saturating at UINT64_MAX.
    std::uint64_t count() const noexcept {
        std::uint64_t total = 0;
        for (const auto& [lo, hi] : ranges_) {
            const std::uint64_t n = span_size(lo, hi);
            if (n == UINT64_MAX || total > UINT64_MAX - n) return UINT64_MAX;
            total += n;
        }
        return total;
    }

    bool contains(T v) const noexcept {
        auto it = ranges_.upper_bound(v);
        if (it == ranges_.begin()) return false;
        return std::prev(it)->second >= v;
    }

    std::optional<T> front() const noexcept {
        if (ranges_.empty()) return std::nullopt;
        return ranges_.begin()->first;
    }
    std::optional<T> back() const noexcept {
        if (ranges_.empty()) return std::nullopt;
        return ranges_.rbegin()->second;
    }

    void insert(T v) { insert_range(v, v); }

    // Adds [lo, hi]; nothing when lo > hi. Merges with overlapping and
    // adjacent intervals. The common cases (extending an interval, most
    // often the last one, by the next number) change that interval in place
    // and allocate nothing.
    void insert_range(T lo, T hi) {
        if (lo > hi) return;
        auto next = ranges_.upper_bound(lo);  // first interval starting above lo
        typename Map::iterator target;
        if (next != ranges_.begin() && reaches(std::prev(next)->second, lo)) {
            target = std::prev(next);  // starts at or below lo and touches it
            if (target->second >= hi) return;
        } else {
            target = ranges_.emplace_hint(next, lo, hi);
        }
        // Swallow the intervals that [lo, hi] overlaps or touches on the right.
        while (next != ranges_.end() && reaches(hi, next->first)) {
            if (next->second > hi) hi = next->second;
            next = ranges_.erase(next);
        }
        target->second = hi;
    }

    // Removes every member <= v.
    void erase_up_to(T v) {
        while (!ranges_.empty() && ranges_.begin()->first <= v) {
            auto first = ranges_.begin();
            if (first->second > v) {
                // Trim in place: re-key the node rather than allocate a new one.
                auto node = ranges_.extract(first);
                node.key() = static_cast<T>(v + 1);  // still the lowest
                ranges_.insert(ranges_.begin(), std::move(node));
                break;
            }
            ranges_.erase(first);
        }
    }

    // Removes every member > v.
    void erase_above(T v) {
        while (!ranges_.empty() && ranges_.rbegin()->second > v) {
            auto last = std::prev(ranges_.end());
            if (last->first <= v) {
                last->second = v;
                break;
            }
            ranges_.erase(last);
        }
    }

    // Takes the lowest member.
    std::optional<T> pop_front() {
        if (ranges_.empty()) return std::nullopt;
        auto first = ranges_.begin();
        const T lo = first->first;
        if (first->second > lo) {
            auto node = ranges_.extract(first);
            node.key() = static_cast<T>(lo + 1);  // still the lowest
            ranges_.insert(ranges_.begin(), std::move(node));
        } else {
            ranges_.erase(first);
        }
        return lo;
    }

    // Takes the lowest interval whole.
    std::optional<std::pair<T, T>> pop_front_range() {
        if (ranges_.empty()) return std::nullopt;
        auto node = ranges_.extract(ranges_.begin());
        return std::pair<T, T>{node.key(), node.mapped()};
    }

    friend bool operator==(const IntervalSet&, const IntervalSet&) = default;

private:
    static constexpr T HIGHEST = std::numeric_limits<T>::max();

    // Whether an interval ending at `end` covers or touches `v` (v <= end + 1,
    // without overflow).
    static bool reaches(T end, T v) noexcept { return v <= end || (end < HIGHEST && v == end + 1); }

    static std::uint64_t span_size(T lo, T hi) noexcept {
        using U = std::make_unsigned_t<T>;
        const std::uint64_t d = static_cast<std::uint64_t>(static_cast<U>(hi) - static_cast<U>(lo));
        return d == UINT64_MAX ? UINT64_MAX : d + 1;
    }

    Map ranges_;
};

}  // namespace kaldrin::foundation
