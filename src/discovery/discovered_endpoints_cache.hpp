#pragma once
// DiscoveredEndpointsCache: the latest publication record of every discovered
// remote writer and the latest subscription record of every discovered remote
// reader, by endpoint GUID, each with the time it was received. Matching and
// the discovered-topic queries walk `publications()` and `subscriptions()` in
// GUID order.
//
//   DiscoveredEndpointsCache cache;                        // 256 per participant and kind
//   auto r = cache.insert_publication(record, now);        // r.added; r.evicted
//   cache.remove_publication(guid);                        // a disposed writer
//   cache.remove_participant(prefix);                      // a participant that went away
//   cache.topic_name_conflicts("Square", "ShapeType");
//
// The participant of an endpoint is the prefix of its endpoint GUID. Each
// participant keeps at most its limit of publications (and of subscriptions):
// a new endpoint beyond it pushes out that participant's least recently
// received one (ties: the lower GUID), which the insert hands back so the
// caller can unmatch it. An update replaces the record and its time in place
// and never evicts.
//
// No lock of its own: it lives in the SedpStack, under the stack's mutex.
// `now` is the caller's monotonic time.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/time.hpp"
#include "rtps/records/publication_data.hpp"
#include "rtps/records/subscription_data.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::discovery {

inline constexpr std::uint64_t MAX_ENDPOINTS_PER_PARTICIPANT = 256;

template <class Record>
struct DiscoveredEndpoint {
    Record data;
    foundation::Duration received_at;
};
using DiscoveredPublication = DiscoveredEndpoint<rtps::records::PublicationBuiltinTopicData>;
using DiscoveredSubscription = DiscoveredEndpoint<rtps::records::SubscriptionBuiltinTopicData>;

template <class Record>
struct EndpointInsert {
    // The endpoint GUID was new (false: an existing entry was replaced).
    bool added = false;
    // The record pushed out by the per-participant limit, if any.
    std::optional<Record> evicted;
};

// The records of one kind, with the per-participant bookkeeping that makes
// the eviction choice a first-element lookup.
template <class Record>
class EndpointTable {
public:
    using Map = std::map<rtps::Guid, DiscoveredEndpoint<Record>>;

    explicit EndpointTable(std::uint64_t max_per_participant) : max_per_participant_(max_per_participant) {}

    EndpointInsert<Record> insert(Record record, foundation::Duration received_at);
    std::optional<Record> remove(const rtps::Guid& endpoint);
    // Every record of the participant, in GUID order.
    std::vector<Record> remove_participant(const rtps::GuidPrefix& prefix);

    const Map& entries() const noexcept { return entries_; }
    std::size_t count_of(const rtps::GuidPrefix& prefix) const noexcept;
    std::uint64_t max_per_participant() const noexcept { return max_per_participant_; }

private:
    using ByReceipt = std::set<std::pair<foundation::Duration, rtps::Guid>>;

    Map entries_;
    std::map<rtps::GuidPrefix, ByReceipt> by_participant_;
    std::uint64_t max_per_participant_;
};

struct RemovedEndpoints {
    std::vector<rtps::records::PublicationBuiltinTopicData> publications;
    std::vector<rtps::records::SubscriptionBuiltinTopicData> subscriptions;
};

class DiscoveredEndpointsCache {
public:
    explicit DiscoveredEndpointsCache(std::uint64_t max_publications_per_participant = MAX_ENDPOINTS_PER_PARTICIPANT,
                                      std::uint64_t max_subscriptions_per_participant = MAX_ENDPOINTS_PER_PARTICIPANT)
        : publications_(max_publications_per_participant), subscriptions_(max_subscriptions_per_participant) {}

    EndpointInsert<rtps::records::PublicationBuiltinTopicData> insert_publication(
        rtps::records::PublicationBuiltinTopicData record, foundation::Duration received_at) {
        return publications_.insert(std::move(record), received_at);
    }
    EndpointInsert<rtps::records::SubscriptionBuiltinTopicData> insert_subscription(
        rtps::records::SubscriptionBuiltinTopicData record, foundation::Duration received_at) {
        return subscriptions_.insert(std::move(record), received_at);
    }
    // The removed record, or nothing when the GUID is unknown.
    std::optional<rtps::records::PublicationBuiltinTopicData> remove_publication(const rtps::Guid& endpoint) {
        return publications_.remove(endpoint);
    }
    std::optional<rtps::records::SubscriptionBuiltinTopicData> remove_subscription(const rtps::Guid& endpoint) {
        return subscriptions_.remove(endpoint);
    }
    // Every endpoint of one participant, removed.
    RemovedEndpoints remove_participant(const rtps::GuidPrefix& prefix);

    // Whether a known publication or subscription carries this topic name
    // (bytewise) with another type name.
    bool topic_name_conflicts(std::string_view topic_name, std::string_view type_name) const;

    const std::map<rtps::Guid, DiscoveredPublication>& publications() const noexcept { return publications_.entries(); }
    const std::map<rtps::Guid, DiscoveredSubscription>& subscriptions() const noexcept {
        return subscriptions_.entries();
    }
    std::size_t publications_of(const rtps::GuidPrefix& prefix) const noexcept {
        return publications_.count_of(prefix);
    }
    std::size_t subscriptions_of(const rtps::GuidPrefix& prefix) const noexcept {
        return subscriptions_.count_of(prefix);
    }
    std::uint64_t max_publications_per_participant() const noexcept { return publications_.max_per_participant(); }
    std::uint64_t max_subscriptions_per_participant() const noexcept { return subscriptions_.max_per_participant(); }

private:
    EndpointTable<rtps::records::PublicationBuiltinTopicData> publications_;
    EndpointTable<rtps::records::SubscriptionBuiltinTopicData> subscriptions_;
};

extern template class EndpointTable<rtps::records::PublicationBuiltinTopicData>;
extern template class EndpointTable<rtps::records::SubscriptionBuiltinTopicData>;

}  // namespace kaldrin::discovery
