#include "discovery/discovered_participants_cache.hpp"

#include "discovery/metrics.hpp"

namespace kaldrin::discovery {

std::optional<foundation::Duration> lease_span(const rtps::records::Duration& lease) noexcept {
    if (lease == rtps::records::DURATION_INFINITE) return std::nullopt;
    if (lease.seconds < 0 || (lease.seconds == 0 && lease.fraction == 0)) return std::nullopt;
    // fraction / 2^32 s in nanoseconds, rounded down.
    const std::uint64_t nanos = (std::uint64_t{lease.fraction} * 1'000'000'000ull) >> 32;
    return foundation::Duration::from_parts(static_cast<std::uint64_t>(lease.seconds), nanos);
}

void DiscoveredParticipantsCache::publish_size() const { discovery_metrics().participants_known->set(entries_.size()); }

ParticipantInsert DiscoveredParticipantsCache::insert(DiscoveredParticipant participant, foundation::Duration now) {
    const rtps::GuidPrefix key = participant.prefix();
    std::optional<foundation::Duration> expires_at;
    if (auto lease = lease_span(participant.data.lease_duration)) expires_at = now.saturating_add(*lease);

    auto it = entries_.find(key);
    if (it != entries_.end()) {
        Entry& entry = it->second;
        if (entry.expires_at) deadlines_.erase({*entry.expires_at, key});
        entry.participant = std::move(participant);
        entry.last_seen = now;
        entry.expires_at = expires_at;
        if (expires_at) deadlines_.emplace(*expires_at, key);
        return ParticipantInsert::Replaced;
    }
    if (entries_.size() >= max_participants_) {
        if (refused_ != UINT64_MAX) ++refused_;
        return ParticipantInsert::Refused;
    }
    entries_.emplace(key, Entry{std::move(participant), now, expires_at});
    if (expires_at) deadlines_.emplace(*expires_at, key);
    publish_size();
    return ParticipantInsert::Added;
}

std::optional<DiscoveredParticipant> DiscoveredParticipantsCache::remove(const rtps::GuidPrefix& prefix) {
    auto it = entries_.find(prefix);
    if (it == entries_.end()) return std::nullopt;
    if (it->second.expires_at) deadlines_.erase({*it->second.expires_at, prefix});
    DiscoveredParticipant gone = std::move(it->second.participant);
    entries_.erase(it);
    publish_size();
    return gone;
}

std::vector<DiscoveredParticipant> DiscoveredParticipantsCache::expire(foundation::Duration now) {
    std::vector<DiscoveredParticipant> gone;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const rtps::GuidPrefix prefix = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        auto it = entries_.find(prefix);
        gone.push_back(std::move(it->second.participant));
        entries_.erase(it);
    }
    if (!gone.empty()) publish_size();
    return gone;
}

std::optional<foundation::Duration> DiscoveredParticipantsCache::next_expiry() const noexcept {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
}

const DiscoveredParticipant* DiscoveredParticipantsCache::find(const rtps::GuidPrefix& prefix) const noexcept {
    auto it = entries_.find(prefix);
    return it == entries_.end() ? nullptr : &it->second.participant;
}

std::vector<DiscoveredParticipant> DiscoveredParticipantsCache::snapshot() const {
    std::vector<DiscoveredParticipant> out;
    out.reserve(entries_.size());
    for (const auto& [prefix, entry] : entries_) out.push_back(entry.participant);
    return out;
}

}  // namespace kaldrin::discovery
