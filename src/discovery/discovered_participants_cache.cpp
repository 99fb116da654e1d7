/*
 * Tracks discovered participants by GUID prefix, alongside two ordered side sets. deadlines_ holds
 * (lease expiry, prefix) for participants with a finite lease, and heard_ holds (last seen,
 * prefix). erase is the one removal path that clears an entry from all three structures, and
 * insert re-keys both sets when it replaces an entry. When the cache is full, insert evicts the
 * least recently heard participant; expire drains deadlines in time order; take_answer rate-limits
 * answers per participant. The known-participants metric is republished whenever the count
 * changes.
 */
#include "discovery/discovered_participants_cache.hpp"

#include "discovery/metrics.hpp"

namespace kaldrin::discovery {

// An infinite, negative or zero lease yields no expiry, so such a participant stays until it is
// removed or evicted. A fraction of 0x80000000 gives (2^31 × 10^9) >> 32 = 500,000,000 ns. The
// product stays below 2^62, so it cannot overflow.
std::optional<foundation::Duration> lease_span(const rtps::records::Duration& lease) noexcept {
    if (lease == rtps::records::DURATION_INFINITE) return std::nullopt;
    if (lease.seconds < 0 || (lease.seconds == 0 && lease.fraction == 0)) return std::nullopt;
    // fraction / 2^32 s in nanoseconds, rounded down.
    const std::uint64_t nanos = (std::uint64_t{lease.fraction} * 1'000'000'000ull) >> 32;
    return foundation::Duration::from_parts(static_cast<std::uint64_t>(lease.seconds), nanos);
}

void DiscoveredParticipantsCache::publish_size() const { discovery_metrics().participants_known->set(entries_.size()); }

// The caller must pass a valid iterator. The deadline is erased only when the entry has one, and
// the participant is moved out before the entry is destroyed.
DiscoveredParticipant DiscoveredParticipantsCache::erase(Map::iterator it) {
    const rtps::GuidPrefix prefix = it->first;
    if (it->second.expires_at) deadlines_.erase({*it->second.expires_at, prefix});
    heard_.erase({it->second.last_seen, prefix});
    DiscoveredParticipant gone = std::move(it->second.participant);
    entries_.erase(it);
    return gone;
}

ParticipantInsertResult DiscoveredParticipantsCache::insert(DiscoveredParticipant participant,
                                                            foundation::Duration now) {
    const rtps::GuidPrefix key = participant.prefix();
    std::optional<foundation::Duration> expires_at;
    // Saturating addition keeps a very long lease from wrapping past the end of time.
    if (auto lease = lease_span(participant.data.lease_duration)) expires_at = now.saturating_add(*lease);

    auto it = entries_.find(key);
    // A re-announcement moves both side-set keys to the new times. It leaves the answer count and
    // answer time untouched and does not change the size.
    if (it != entries_.end()) {
        Entry& entry = it->second;
        if (entry.expires_at) deadlines_.erase({*entry.expires_at, key});
        heard_.erase({entry.last_seen, key});
        entry.participant = std::move(participant);
        entry.last_seen = now;
        entry.expires_at = expires_at;
        if (expires_at) deadlines_.emplace(*expires_at, key);
        heard_.emplace(now, key);
        return {ParticipantInsert::Replaced, std::nullopt};
    }
    ParticipantInsertResult result{ParticipantInsert::Added, std::nullopt};
    // At the limit, the first element of heard_ (the participant heard longest ago) is removed and
    // returned. The eviction counter stops at UINT64_MAX.
    if (entries_.size() >= max_participants_) {
        result.evicted = erase(entries_.find(heard_.begin()->second));
        if (evicted_ != UINT64_MAX) ++evicted_;
        discovery_metrics().participants_evicted->inc();
    }
    entries_.emplace(key, Entry{std::move(participant), now, expires_at, 1, now});
    if (expires_at) deadlines_.emplace(*expires_at, key);
    heard_.emplace(now, key);
    publish_size();
    return result;
}

// Grants an answer only to a known participant that has had fewer than `most` answers and whose
// last answer is at least `interval` old. A grant counts the answer and restarts the interval.
// With interval 1 s and a last answer at 10 s, a call at 10.5 s is refused and a call at 11 s is
// granted.
bool DiscoveredParticipantsCache::take_answer(const rtps::GuidPrefix& prefix, foundation::Duration now,
                                              foundation::Duration interval, std::uint32_t most) noexcept {
    auto it = entries_.find(prefix);
    if (it == entries_.end()) return false;
    Entry& entry = it->second;
    if (entry.answers >= most || now < entry.answered_at.saturating_add(interval)) return false;
    ++entry.answers;
    entry.answered_at = now;
    return true;
}

std::optional<DiscoveredParticipant> DiscoveredParticipantsCache::remove(const rtps::GuidPrefix& prefix) {
    auto it = entries_.find(prefix);
    if (it == entries_.end()) return std::nullopt;
    DiscoveredParticipant gone = erase(it);
    publish_size();
    return gone;
}

std::vector<DiscoveredParticipant> DiscoveredParticipantsCache::expire(foundation::Duration now) {
    std::vector<DiscoveredParticipant> gone;
    // Deadlines are ordered, so the loop stops at the first one still in the future; a deadline
    // equal to `now` counts as expired.
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        gone.push_back(erase(entries_.find(deadlines_.begin()->second)));
    }
    if (!gone.empty()) publish_size();
    return gone;
}

// Returns the earliest lease deadline, or nothing when no participant has a finite lease.
std::optional<foundation::Duration> DiscoveredParticipantsCache::next_expiry() const noexcept {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
}

// The pointer is valid until that participant is removed, evicted or expired; a replacing insert
// changes its contents in place.
const DiscoveredParticipant* DiscoveredParticipantsCache::find(const rtps::GuidPrefix& prefix) const noexcept {
    auto it = entries_.find(prefix);
    return it == entries_.end() ? nullptr : &it->second.participant;
}

// Returns copies of every participant, in prefix order.
std::vector<DiscoveredParticipant> DiscoveredParticipantsCache::snapshot() const {
    std::vector<DiscoveredParticipant> out;
    out.reserve(entries_.size());
    for (const auto& [prefix, entry] : entries_) out.push_back(entry.participant);
    return out;
}

}  // namespace kaldrin::discovery
