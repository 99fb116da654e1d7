#pragma once
// DiscoveredParticipantsCache: the remote participants a runtime knows, keyed
// by the participant GUID prefix inside each record (not the sender prefix),
// walked in ascending prefix order.
//
//   DiscoveredParticipantsCache cache;                 // at most 1024 participants
//   auto r = cache.insert(participant, now);           // r.outcome Added: introduce it to SEDP ...
//   if (r.evicted) ...                                 // pushed out: it departs
//   for (auto& gone : cache.expire(now)) ...           // leases that passed
//   cache.remove(prefix);                              // it announced its disposal
//   cache.snapshot();                                  // copies, in key order
//
// Each announcement refreshes its participant's lease: a participant is
// forgotten by `expire` once its announced lease duration has passed since
// its latest announcement (`now` is the caller's monotonic time, as
// everywhere in discovery). An infinite lease, or one that is not positive,
// never expires.
//
// A full cache makes room for a new participant: the one heard from least
// recently (ties: the lower prefix) is pushed out, handed back to the caller
// (who lets it depart like a participant whose lease passed) and counted.
// Honest participants announce periodically and stay; a flood of one-shot
// announcements, even with infinite leases, cannot lock newcomers out.
//
// Plain value: the runtime guards it with its own mutex. The gauge
// "dds_discovery_participants_known" follows the size whenever a participant
// is added or forgotten; "dds_discovery_participants_evicted_total" counts
// the participants pushed out.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "discovery/discovered_participant.hpp"
#include "foundation/time.hpp"
#include "rtps/records/record_codecs.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::discovery {

inline constexpr std::size_t MAX_DISCOVERED_PARTICIPANTS = 1024;

enum class ParticipantInsert : std::uint8_t {
    Added,     // the prefix was new
    Replaced,  // the stored participant was replaced and its lease refreshed
};

struct ParticipantInsertResult {
    ParticipantInsert outcome = ParticipantInsert::Added;
    // The participant pushed out of the full cache to make room for the new
    // one, if any.
    std::optional<DiscoveredParticipant> evicted;
};

// An announced lease duration as a span of protocol time; nothing for the
// infinite duration and for one that is not positive (never expires).
std::optional<foundation::Duration> lease_span(const rtps::records::Duration& lease) noexcept;

class DiscoveredParticipantsCache {
public:
    struct Entry {
        DiscoveredParticipant participant;
        // Time of the latest announcement.
        foundation::Duration last_seen;
        // last_seen + lease; nothing when the lease never expires.
        std::optional<foundation::Duration> expires_at;
        // Our announcements sent to it in answer to its own (the first one
        // when it was added), and when the last one went.
        std::uint32_t answers = 1;
        foundation::Duration answered_at{};
    };
    using Map = std::map<rtps::GuidPrefix, Entry>;

    // At least one participant is kept, whatever `max_participants` says.
    explicit DiscoveredParticipantsCache(std::size_t max_participants = MAX_DISCOVERED_PARTICIPANTS)
        : max_participants_(max_participants == 0 ? 1 : max_participants) {}

    ParticipantInsertResult insert(DiscoveredParticipant participant, foundation::Duration now);
    // Forgets one participant; the removed one, or nothing when unknown.
    std::optional<DiscoveredParticipant> remove(const rtps::GuidPrefix& prefix);
    // Forgets every participant whose lease ended at or before `now`; the
    // forgotten ones in the order their leases ended.
    std::vector<DiscoveredParticipant> expire(foundation::Duration now);
    // When the next lease ends, if any does.
    std::optional<foundation::Duration> next_expiry() const noexcept;

    // Whether an announcement of a known participant at `now` is answered
    // with ours: while fewer than `most` answers went to it and the last one
    // at least `interval` ago. Counts the answer.
    bool take_answer(const rtps::GuidPrefix& prefix, foundation::Duration now, foundation::Duration interval,
                     std::uint32_t most) noexcept;

    const DiscoveredParticipant* find(const rtps::GuidPrefix& prefix) const noexcept;
    bool contains(const rtps::GuidPrefix& prefix) const noexcept { return entries_.contains(prefix); }
    // Copies of the participants, in key order.
    std::vector<DiscoveredParticipant> snapshot() const;
    const Map& entries() const noexcept { return entries_; }
    std::size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    std::size_t max_participants() const noexcept { return max_participants_; }
    // Participants pushed out to make room for new ones (saturating).
    std::uint64_t evicted() const noexcept { return evicted_; }

private:
    void publish_size() const;
    // Removes the entry `it` from the map and both indexes.
    DiscoveredParticipant erase(Map::iterator it);

    Map entries_;
    // (lease end, prefix) of every participant whose lease can end.
    std::set<std::pair<foundation::Duration, rtps::GuidPrefix>> deadlines_;
    // (latest announcement, prefix) of every participant: the first is the
    // one heard from least recently.
    std::set<std::pair<foundation::Duration, rtps::GuidPrefix>> heard_;
    std::size_t max_participants_;
    std::uint64_t evicted_ = 0;
};

}  // namespace kaldrin::discovery
