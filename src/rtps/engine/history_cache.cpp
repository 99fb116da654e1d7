/*
 * Implements the ring that keeps a history's changes in ascending order, and the cache policy that
 * decides which change leaves when a new one arrives. insert_returning_evicted first refuses
 * duplicates and a zero depth. Under KeepLast it applies the per-instance depth, then the sample
 * limit; under KeepAll it evicts only an acknowledged change. Only then does it place the change
 * through HistoryChanges::insert. The superseded_ count, superseded_octets_ and lowest_superseded_
 * follow the superseded_by marks, and every path that removes a marked change calls
 * forget_superseded so they stay in step.
 */
#include "rtps/engine/history_cache.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace kaldrin::rtps {

// ---------------------------------------------------------------------------
// HistoryChanges

bool HistoryChanges::contiguous() const noexcept {
    // Numbers are distinct and ascending, so the span equals size_ - 1 only without holes: 5,6,7
    // gives 7 - 5 == 3 - 1.
    return static_cast<std::uint64_t>(at(size_ - 1).first) - static_cast<std::uint64_t>(at(0).first) == size_ - 1;
}

std::size_t HistoryChanges::lower_index(SequenceNumber sn) const noexcept {
    // After these two checks sn lies above the lowest held number and at or below the highest,
    // which the binary search below relies on.
    if (size_ == 0 || at(0).first >= sn) return 0;
    if (at(size_ - 1).first < sn) return size_;
    // A history without holes (a writer's): the place is the distance from the lowest.
    if (contiguous())
        return static_cast<std::size_t>(static_cast<std::uint64_t>(sn) - static_cast<std::uint64_t>(at(0).first));
    // The loop keeps at(lo) < sn <= at(hi), so hi ends on the first entry not below sn. When the
    // history is contiguous (handled above), sn 12 in 10..14 gives index 2 directly.
    std::size_t lo = 0, hi = size_ - 1;  // at(lo) < sn <= at(hi)
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (at(mid).first < sn) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return hi;
}

std::size_t HistoryChanges::upper_index(SequenceNumber sn) const noexcept {
    // The same idea as lower_index, but it finds the first entry above sn; for a contiguous
    // 10..14, sn 12 gives 3.
    if (size_ == 0 || at(0).first > sn) return 0;
    if (at(size_ - 1).first <= sn) return size_;
    if (contiguous()) {
        return static_cast<std::size_t>(static_cast<std::uint64_t>(sn) - static_cast<std::uint64_t>(at(0).first)) + 1;
    }
    std::size_t lo = 0, hi = size_ - 1;  // at(lo) <= sn < at(hi)
    while (hi - lo > 1) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (at(mid).first <= sn) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return hi;
}

HistoryChanges::iterator HistoryChanges::find(SequenceNumber sn) noexcept {
    const std::size_t i = lower_index(sn);
    return i < size_ && at(i).first == sn ? iterator(this, i) : end();
}

HistoryChanges::const_iterator HistoryChanges::find(SequenceNumber sn) const noexcept {
    const std::size_t i = lower_index(sn);
    return i < size_ && at(i).first == sn ? const_iterator(this, i) : end();
}

void HistoryChanges::grow() {
    // Capacity starts at 8 and doubles, staying a power of two so the mask in at() wraps the ring.
    // Entries are repacked from slot 0, which is why head_ resets.
    std::vector<value_type> bigger(slots_.empty() ? 8 : 2 * slots_.size());
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(at(i));
    slots_ = std::move(bigger);
    head_ = 0;
}

void HistoryChanges::insert(SequenceNumber sn, CacheChange change) {
    if (size_ == slots_.size()) grow();
    std::size_t i = size_;
    ++size_;
    // Entries above sn move up by one, from the top.
    while (i > 0 && at(i - 1).first > sn) {
        at(i) = std::move(at(i - 1));
        --i;
    }
    at(i) = value_type(sn, std::move(change));
}

CacheChange HistoryChanges::pop_front() {
    // The slot is reset so its shared payload is released now rather than when the slot is next
    // overwritten.
    CacheChange out = std::move(at(0).second);
    at(0).second = CacheChange{};
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
    return out;
}

CacheChange HistoryChanges::erase_at(std::size_t index) {
    CacheChange out = std::move(at(index).second);
    // After the shift, slot 0 holds a moved-from entry, and pop_front discards it together with
    // the ring's head.
    for (std::size_t i = index; i > 0; --i) at(i) = std::move(at(i - 1));
    (void)pop_front();
    return out;
}

void HistoryChanges::drop_front(std::size_t n) {
    for (std::size_t i = 0; i < n && size_ > 0; ++i) (void)pop_front();
}

// ---------------------------------------------------------------------------
// HistoryCache

namespace {

// Whether two changes belong to one instance (no key: the one keyless
// instance). Compared as two words: this runs for many held changes per insert.
bool same_instance(const std::optional<KeyHash>& a, const std::optional<KeyHash>& b) noexcept {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    // The 16-byte key hash is copied into two words so the comparison needs no alignment and takes
    // two XORs.
    std::uint64_t x[2];
    std::uint64_t y[2];
    std::memcpy(x, a->data(), sizeof x);
    std::memcpy(y, b->data(), sizeof y);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0;
}

}  // namespace

std::expected<std::optional<CacheChange>, HistoryInsertError> HistoryCache::insert_returning_evicted(
    CacheChange change, std::optional<SequenceNumber> acknowledged_by) {
    const SequenceNumber sn = change.sequence_number;
    // Refusing before any eviction keeps the promise that a failed insert leaves the cache
    // unchanged.
    if (changes_.contains(sn)) return std::unexpected(HistoryInsertError::Duplicate);

    std::optional<CacheChange> evicted;
    if (history_limit_.kind == HistoryLimit::Kind::KeepLast) {
        if (history_limit_.depth == 0) return std::unexpected(HistoryInsertError::ZeroDepth);
        // Without acknowledgements every change counts as acknowledged.
        const SequenceNumber acknowledged = acknowledged_by.value_or(std::numeric_limits<SequenceNumber>::max());
        const std::uint64_t depth = history_limit_.depth;
        // The change's instance makes room first: its lowest change held
        // before this insert goes (even when the new change itself is lower).
        // A depth that reaches the sample limit is never reached by one
        // instance alone before the limit is.
        if (depth < max_samples_ && changes_.size() >= depth) {
            // Superseded changes every reader has acknowledged since go.
            if (superseded_ > 0 && lowest_superseded_ <= acknowledged) {
                // The counters are rebuilt from the survivors, so they are exact again after the
                // sweep.
                std::uint64_t kept = 0;
                std::uint64_t kept_octets = 0;
                SequenceNumber lowest = std::numeric_limits<SequenceNumber>::max();
                changes_.erase_if([&](SequenceNumber held_sn, const CacheChange& held) {
                    if (held.superseded_by == 0) return false;
                    if (held_sn <= acknowledged) return true;
                    ++kept;
                    kept_octets += held.payload_size();
                    lowest = std::min(lowest, held_sn);
                    return false;
                });
                superseded_ = kept;
                superseded_octets_ = kept_octets;
                lowest_superseded_ = lowest;
            }
            // An instance holds at most `depth` current changes, so walking
            // from the newest, the depth-th of its own is its oldest.
            std::uint64_t same = 0;
            std::size_t oldest = changes_.size();
            // Superseded changes are skipped because they no longer count toward the depth. With
            // depth 2 and instance A held at 4 and 7, a new A change stops at 4 (same becomes 2),
            // and 4 is the one pushed out.
            for (std::size_t i = changes_.size(); i-- > 0;) {
                const auto& held = changes_.begin()[static_cast<std::ptrdiff_t>(i)].second;
                if (held.superseded_by == 0 && same_instance(held.key_hash, change.key_hash) && ++same == depth) {
                    oldest = i;
                    break;
                }
            }
            if (same >= depth) {
                auto& pushed_out = *(changes_.begin() + static_cast<std::ptrdiff_t>(oldest));
                // A change a reader has not acknowledged is kept, marked with the new number.
                // evicted is then whatever the budget trim drops first, possibly nothing.
                if (pushed_out.first > acknowledged) {
                    pushed_out.second.superseded_by = sn;
                    ++superseded_;
                    superseded_octets_ += pushed_out.second.payload_size();
                    lowest_superseded_ = std::min(lowest_superseded_, pushed_out.first);
                    // Kept for repairs only within the budget.
                    evicted = trim_superseded();
                } else {
                    evicted = changes_.erase_at(oldest);
                }
            }
        }
        // The sample limit is applied only when the depth rule evicted nothing.
        if (!evicted && !changes_.empty() && changes_.size() >= max_samples_) {
            // Full: a superseded change goes before any instance's current one.
            std::size_t lowest = changes_.size();
            if (superseded_ > 0) {
                const auto it = std::find_if(changes_.begin(), changes_.end(),
                                             [](const auto& held) { return held.second.superseded_by != 0; });
                lowest = it.index();
                // The count said a superseded change existed but none is marked, so the counters
                // reset; lowest stays at size() and the lowest change goes instead.
                if (it == changes_.end()) superseded_ = superseded_octets_ = 0;
            }
            if (lowest < changes_.size()) {
                evicted = changes_.erase_at(lowest);
                forget_superseded(*evicted);
            } else {
                evicted = changes_.pop_front();
            }
        }
    } else if (changes_.size() >= max_samples_) {
        // KEEP_ALL: only a change every reader has acknowledged makes room.
        if (!acknowledged_by || changes_.empty() || changes_.front().first > *acknowledged_by) {
            return std::unexpected(HistoryInsertError::Full);
        }
        evicted = changes_.pop_front();
    }

    changes_.insert(sn, std::move(change));
    return evicted;
}

std::optional<CacheChange> HistoryCache::trim_superseded() {
    std::optional<CacheChange> first;
    // Entries are ascending, so the first marked one found is the oldest superseded change. Only
    // the first dropped is returned; the others are released here.
    while (superseded_octets_ > superseded_budget_ && superseded_ > 0) {
        const auto it = std::find_if(changes_.begin(), changes_.end(),
                                     [](const auto& held) { return held.second.superseded_by != 0; });
        if (it == changes_.end()) {
            superseded_ = superseded_octets_ = 0;
            break;
        }
        CacheChange dropped = changes_.erase_at(it.index());
        forget_superseded(dropped);
        if (!first) first = std::move(dropped);
    }
    return first;
}

void HistoryCache::forget_superseded(const CacheChange& change) noexcept {
    if (change.superseded_by == 0) return;
    if (superseded_ > 0) --superseded_;
    // The subtraction is clamped so the octet count cannot wrap below zero.
    superseded_octets_ -= std::min<std::uint64_t>(superseded_octets_, change.payload_size());
}

std::uint64_t HistoryCache::remove_up_to(SequenceNumber sn) {
    // Entries are ascending, so this index counts the changes numbered <= sn: held 3, 5, 9 with sn
    // 6 gives 2.
    const std::size_t n = changes_.upper_bound(sn).index();
    if (superseded_ > 0) {
        for (auto it = changes_.begin(); it != changes_.begin() + static_cast<std::ptrdiff_t>(n); ++it) {
            forget_superseded(it->second);
        }
    }
    changes_.drop_front(n);
    return n;
}

std::optional<SequenceNumber> HistoryCache::max_sn() const noexcept {
    if (changes_.empty()) return std::nullopt;
    return changes_.back().first;
}

std::optional<SequenceNumber> HistoryCache::min_sn() const noexcept {
    if (changes_.empty()) return std::nullopt;
    return changes_.front().first;
}

// The pointer refers into a ring slot, and a later insert or erase may move that entry, so it must
// not be kept across such calls.
const CacheChange* HistoryCache::find(SequenceNumber sn) const noexcept {
    auto it = changes_.find(sn);
    return it == changes_.end() ? nullptr : &it->second;
}

CacheChange* HistoryCache::find_mut(SequenceNumber sn) noexcept {
    auto it = changes_.find(sn);
    return it == changes_.end() ? nullptr : &it->second;
}

}  // namespace kaldrin::rtps
