/*
 * Each EndpointTable keeps two structures for one record kind: entries_ maps an endpoint GUID to
 * its record and receive time, and by_participant_ holds, for each GUID prefix, a set of (receive
 * time, GUID) pairs ordered oldest first. insert, remove and remove_participant change both
 * together, so the first element of a participant's set is always its eviction candidate.
 * DiscoveredEndpointsCache forwards each call to the publication or subscription table and scans
 * both tables for topic conflicts.
 */
#include "discovery/discovered_endpoints_cache.hpp"

namespace kaldrin::discovery {

template <class Record>
EndpointInsert<Record> EndpointTable<Record>::insert(Record record, foundation::Duration received_at) {
    const rtps::Guid guid = record.endpoint_guid;
    EndpointInsert<Record> result;

    // An update re-keys the set entry to the new receive time, keeping it in step with entries_.
    // It never evicts, even when the participant is at its limit.
    if (auto it = entries_.find(guid); it != entries_.end()) {
        if (auto set = by_participant_.find(guid.prefix); set != by_participant_.end()) {
            set->second.erase({it->second.received_at, guid});
            set->second.emplace(received_at, guid);
        }
        it->second.data = std::move(record);
        it->second.received_at = received_at;
        return result;
    }

    ByReceipt& set = by_participant_[guid.prefix];
    // A limit of 0 acts as 1, so a participant keeps at least its newest endpoint. With limit 2
    // and entries received at 5 and 7, a new GUID at 9 evicts the entry at 5; on equal times the
    // lower GUID goes first, by pair order.
    const std::uint64_t most = max_per_participant_ == 0 ? 1 : max_per_participant_;
    if (!set.empty() && set.size() >= most) {
        const rtps::Guid oldest = set.begin()->second;
        set.erase(set.begin());
        if (auto gone = entries_.find(oldest); gone != entries_.end()) {
            // The evicted record is handed back so the caller can unmatch it.
            result.evicted = std::move(gone->second.data);
            entries_.erase(gone);
        }
    }
    set.emplace(received_at, guid);
    entries_.emplace(guid, DiscoveredEndpoint<Record>{std::move(record), received_at});
    result.added = true;
    return result;
}

template <class Record>
std::optional<Record> EndpointTable<Record>::remove(const rtps::Guid& endpoint) {
    auto it = entries_.find(endpoint);
    if (it == entries_.end()) return std::nullopt;
    if (auto set = by_participant_.find(endpoint.prefix); set != by_participant_.end()) {
        // The set is keyed by (time, GUID), so the stored time is read before the entry is
        // destroyed. An emptied set is dropped, so count_of reports 0 for that participant.
        set->second.erase({it->second.received_at, endpoint});
        if (set->second.empty()) by_participant_.erase(set);
    }
    std::optional<Record> gone = std::move(it->second.data);
    entries_.erase(it);
    return gone;
}

template <class Record>
std::vector<Record> EndpointTable<Record>::remove_participant(const rtps::GuidPrefix& prefix) {
    std::vector<Record> gone;
    by_participant_.erase(prefix);
    // A participant's endpoints are adjacent in GUID order.
    auto it = entries_.lower_bound(rtps::Guid{prefix, rtps::EntityId{}});
    // The scan stops at the first GUID with another prefix; records come out in GUID order.
    while (it != entries_.end() && it->first.prefix == prefix) {
        gone.push_back(std::move(it->second.data));
        it = entries_.erase(it);
    }
    return gone;
}

template <class Record>
std::size_t EndpointTable<Record>::count_of(const rtps::GuidPrefix& prefix) const noexcept {
    auto it = by_participant_.find(prefix);
    return it == by_participant_.end() ? 0 : it->second.size();
}

// Explicit instantiations for the two record kinds that the header declares extern.
template class EndpointTable<rtps::records::PublicationBuiltinTopicData>;
template class EndpointTable<rtps::records::SubscriptionBuiltinTopicData>;

RemovedEndpoints DiscoveredEndpointsCache::remove_participant(const rtps::GuidPrefix& prefix) {
    return RemovedEndpoints{publications_.remove_participant(prefix), subscriptions_.remove_participant(prefix)};
}

// A linear scan of both tables that stops at the first match; it returns false when no entry has
// the topic name.
bool DiscoveredEndpointsCache::topic_name_conflicts(std::string_view topic_name, std::string_view type_name) const {
    for (const auto& [guid, entry] : publications_.entries()) {
        if (entry.data.topic_name == topic_name && entry.data.type_name != type_name) return true;
    }
    for (const auto& [guid, entry] : subscriptions_.entries()) {
        if (entry.data.topic_name == topic_name && entry.data.type_name != type_name) return true;
    }
    return false;
}

}  // namespace kaldrin::discovery
