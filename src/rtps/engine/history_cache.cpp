#include "rtps/engine/history_cache.hpp"

#include <algorithm>
#include <utility>

namespace kaldrin::rtps {

std::expected<std::optional<CacheChange>, HistoryInsertError> HistoryCache::insert_returning_evicted(
    CacheChange change) {
    const SequenceNumber sn = change.sequence_number;
    if (changes_.contains(sn)) return std::unexpected(HistoryInsertError::Duplicate);

    std::optional<CacheChange> evicted;
    if (history_limit_.kind == HistoryLimit::Kind::KeepLast) {
        if (history_limit_.depth == 0) return std::unexpected(HistoryInsertError::ZeroDepth);
        const std::uint64_t limit = std::min(history_limit_.depth, max_samples_);
        // The lowest change held before this insert makes room, even when the
        // new change itself is lower (it may then become the lowest).
        if (!changes_.empty() && changes_.size() >= limit) {
            // The evicted change's map node carries the new one, so a full
            // KeepLast history stores without allocating.
            auto node = changes_.extract(changes_.begin());
            evicted = std::move(node.mapped());
            node.key() = sn;
            node.mapped() = std::move(change);
            changes_.insert(changes_.end(), std::move(node));
            return evicted;
        }
    } else if (changes_.size() >= max_samples_) {
        return std::unexpected(HistoryInsertError::Full);
    }

    changes_.emplace(sn, std::move(change));
    return evicted;
}

std::uint64_t HistoryCache::remove_up_to(SequenceNumber sn) {
    const std::size_t before = changes_.size();
    changes_.erase(changes_.begin(), changes_.upper_bound(sn));
    return before - changes_.size();
}

std::optional<SequenceNumber> HistoryCache::max_sn() const noexcept {
    if (changes_.empty()) return std::nullopt;
    return changes_.rbegin()->first;
}

std::optional<SequenceNumber> HistoryCache::min_sn() const noexcept {
    if (changes_.empty()) return std::nullopt;
    return changes_.begin()->first;
}

const CacheChange* HistoryCache::find(SequenceNumber sn) const noexcept {
    auto it = changes_.find(sn);
    return it == changes_.end() ? nullptr : &it->second;
}

CacheChange* HistoryCache::find_mut(SequenceNumber sn) noexcept {
    auto it = changes_.find(sn);
    return it == changes_.end() ? nullptr : &it->second;
}

}  // namespace kaldrin::rtps
