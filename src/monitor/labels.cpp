/*
 * Keeps label pairs unique by key and sorted by key after every insertion, so equality and hash
 * depend only on the set of pairs, not on the order keys were added.
 */
#include "monitor/labels.hpp"

#include "foundation/hash.hpp"

#include <algorithm>
#include <functional>

namespace kaldrin::monitor {

void Labels::set(std::string_view key, std::string value) {
    for (auto& p : pairs_) {
        if (p.first == key) {
            p.second = std::move(value);
            return;
        }
    }
    pairs_.emplace_back(key, std::move(value));
    // Only a new key can change the order, and since keys are unique the stable sort never meets a
    // tie.
    if (pairs_.size() >= 2) {
        // std::string_view compares like memcmp (unsigned bytes), then by length.
        std::stable_sort(pairs_.begin(), pairs_.end(), [](const Pair& a, const Pair& b) { return a.first < b.first; });
    }
}

Labels Labels::with(std::string_view key, std::string value) && {
    set(key, std::move(value));
    return std::move(*this);
}

Labels Labels::with(std::string_view key, std::string value) const& {
    Labels copy = *this;
    copy.set(key, std::move(value));
    return copy;
}

std::optional<std::string_view> Labels::get(std::string_view key) const noexcept {
    for (const auto& p : pairs_) {
        if (p.first == key) return std::string_view(p.second);
    }
    return std::nullopt;
}

std::size_t Labels::hash() const noexcept {
    // Seeding with the pair count and combining key and value hashes in sorted order makes equal
    // label sets hash alike.
    std::size_t h = pairs_.size();
    std::hash<std::string_view> hs;
    for (const auto& p : pairs_) {
        h = foundation::hash_combine(h, hs(p.first));
        h = foundation::hash_combine(h, hs(std::string_view(p.second)));
    }
    return h;
}

}  // namespace kaldrin::monitor
