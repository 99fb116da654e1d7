#include "dcps/runtime/participant_departure.hpp"

#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/runtime.hpp"

namespace kaldrin::dcps {

// SEDP and the TypeLookup writers and readers forget the participant (its
// proxies go, so no heartbeat, repair or acknowledgement reaches it; its
// endpoints leave the endpoint cache) and the local endpoints unmatch what
// it had. Locks: the SEDP stack alone, then none.
void release_departed_participant(const std::shared_ptr<DcpsRuntime>& rt, const rtps::GuidPrefix& prefix) {
    discovery::SedpEvents removed;
    if (auto sedp = rt->sedp->lock()) removed = (*sedp)->on_participant_removed(prefix);
    if (auto writers = rt->type_lookup_writers->lock()) (*writers)->on_participant_removed(prefix);
    if (auto readers = rt->type_lookup_readers->lock()) (*readers)->on_participant_removed(prefix);
    if (removed.has_removals()) unmatch_removed_endpoints(rt, removed);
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

bool forget_participant(const std::shared_ptr<DcpsRuntime>& rt, const rtps::GuidPrefix& prefix) {
    std::optional<discovery::DiscoveredParticipant> removed;
    if (auto cache = rt->participants_cache->lock()) removed = (*cache)->remove(prefix);
    if (!removed) return false;
    release_departed_participant(rt, prefix);
    return true;
}

}  // namespace kaldrin::dcps
