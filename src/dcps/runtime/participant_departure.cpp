#include "dcps/runtime/participant_departure.hpp"

#include "dcps/runtime/compatibility.hpp"
#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/runtime.hpp"

namespace kaldrin::dcps {

namespace {

// The types the remote endpoints of the cache announce.
std::vector<types::TypeIdentifier> announced_types(const discovery::DiscoveredEndpointsCache& cache) {
    std::vector<types::TypeIdentifier> out;
    for (const auto& [guid, entry] : cache.publications()) out.push_back(qos_of(entry.data).announced_type);
    for (const auto& [guid, entry] : cache.subscriptions()) out.push_back(qos_of(entry.data).announced_type);
    return out;
}

}  // namespace

// SEDP and the TypeLookup writers and readers forget the participant (its
// proxies go, so no heartbeat, repair or acknowledgement reaches it; its
// endpoints leave the endpoint cache), the peer types forget what it taught
// or failed to give, and the local endpoints unmatch what it had. The room
// its types held may let types that waited for it be asked for: the tick
// wakes for that. Locks: the SEDP stack alone, the peer types alone, then
// none.
void release_departed_participant(const std::shared_ptr<DcpsRuntime>& rt, const rtps::GuidPrefix& prefix) {
    discovery::SedpEvents removed;
    std::vector<types::TypeIdentifier> still_announced;
    if (auto sedp = rt->sedp->lock()) {
        removed = (*sedp)->on_participant_removed(prefix);
        still_announced = announced_types((*sedp)->cache());
    }
    std::optional<foundation::Duration> types_due;
    if (auto types = rt->peer_types->lock()) {
        (*types)->forget_peer(prefix, still_announced);
        types_due = (*types)->next_due();
    }
    if (auto writers = rt->type_lookup_writers->lock()) (*writers)->on_participant_removed(prefix);
    if (auto readers = rt->type_lookup_readers->lock()) (*readers)->on_participant_removed(prefix);
    if (removed.has_removals()) unmatch_removed_endpoints(rt, removed);
    rt->wake_tick_for(types_due);
}

std::vector<rtps::GuidPrefix> forget_expired_participants(const std::shared_ptr<DcpsRuntime>& rt,
                                                          foundation::Duration now) {
    std::vector<discovery::DiscoveredParticipant> gone;
    if (auto cache = rt->participants_cache->lock()) {
        const auto next = (*cache)->next_expiry();
        if (!next || *next > now) return {};
        gone = (*cache)->expire(now);
    }
    std::vector<rtps::GuidPrefix> prefixes;
    prefixes.reserve(gone.size());
    for (const auto& p : gone) {
        release_departed_participant(rt, p.prefix());
        prefixes.push_back(p.prefix());
    }
    return prefixes;
}

bool still_discovered(DcpsRuntime& rt, const rtps::GuidPrefix& prefix) {
    auto cache = rt.participants_cache->lock();
    return cache && (*cache)->find(prefix) != nullptr;
}

bool forget_participant(const std::shared_ptr<DcpsRuntime>& rt, const rtps::GuidPrefix& prefix) {
    std::optional<discovery::DiscoveredParticipant> removed;
    if (auto cache = rt->participants_cache->lock()) removed = (*cache)->remove(prefix);
    if (!removed) return false;
    release_departed_participant(rt, prefix);
    return true;
}

}  // namespace kaldrin::dcps
