/*
 * Maintains a writer's bookkeeping for one remote reader: acknowledgements prune pending requests,
 * fragment requests are handed out one at a time, and destination locators come from a cached
 * shared copy.
 */
#include "rtps/engine/reader_proxy.hpp"

#include <limits>

namespace kaldrin::rtps {

void ReaderProxy::acked_changes_set(SequenceNumber base) {
    // base - 1 without overflow: a base at the lowest value acknowledges nothing.
    if (base != std::numeric_limits<SequenceNumber>::min() && base - 1 > highest_acked) {
        highest_acked = base - 1;
    }
    // Pruning runs even when highest_acked does not rise: with base 5 and highest_acked 7, it
    // stays 7 and requests up to 7 are erased.
    requested_changes.erase_up_to(highest_acked);
    requested_fragments.erase(requested_fragments.begin(), requested_fragments.upper_bound(highest_acked));
}

std::optional<std::pair<SequenceNumber, FragmentNumber>> ReaderProxy::next_requested_fragment() {
    if (requested_fragments.empty()) return std::nullopt;
    auto entry = requested_fragments.begin();
    auto n = entry->second.pop_front();
    if (!n) return std::nullopt;  // entries are never left empty
    const SequenceNumber sn = entry->first;
    // Erasing the emptied entry keeps the rule that no map entry holds an empty set.
    if (entry->second.empty()) requested_fragments.erase(entry);
    return std::pair<SequenceNumber, FragmentNumber>{sn, *n};
}

const LocatorTargets& ReaderProxy::targets() const {
    const std::vector<Locator>& list = multicast_locators.empty() ? unicast_locators : multicast_locators;
    // Compared by value, so an unchanged locator list reuses the cached copy.
    if (!cached_targets || *cached_targets != list) cached_targets = std::make_shared<const std::vector<Locator>>(list);
    return cached_targets;
}

}  // namespace kaldrin::rtps
