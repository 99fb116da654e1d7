// The in-process discovery shortcut: runtimes of one process with the same
// domain and SPDP multicast group learn each other's endpoints at once, by
// putting the records straight into each other's discovery caches, without
// waiting for SPDP and SEDP. The network roads keep running beside it; a
// record that arrives both ways is stored twice under its GUID (the second
// replaces the first). Records that arrive this way feed no built-in topic.
#include <optional>

#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/inproc.hpp"
#include "dcps/runtime/participant_departure.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/spdp_handling.hpp"

namespace kaldrin::dcps {

namespace {

// Puts one peer endpoint into `target`'s caches and runs its matching pass.
// Each lock is taken alone: the participants cache, then the SEDP stack (and
// the TypeLookup writers and readers), then none while matching; but the
// participant cache is read again under the SEDP and TypeLookup locks. A
// participant that departed since it was put into the cache (a disposal, a
// lease that passed, an eviction) gets no proxy there and no endpoint into
// the endpoint cache: a departure takes it out of the participant cache
// before it takes those locks to remove what it had (still_discovered).
template <class Record, class Insert>
void inject(const std::shared_ptr<DcpsRuntime>& target, const discovery::DiscoveredParticipant& participant,
            const Record& record, bool (IgnoreFilter::*endpoint_ignored)(InstanceHandle) const, Insert insert) {
    if (const auto filter = target->ignore_filter_snapshot()) {
        if ((*filter.*endpoint_ignored)(handle_of_guid(record.endpoint_guid))) return;
        if (filter->is_participant_ignored(handle_of_guid(record.participant_guid))) return;
    }
    const auto now = target->protocol_now();
    discovery::ParticipantInsertResult inserted{discovery::ParticipantInsert::Replaced, std::nullopt};
    if (auto cache = target->participants_cache->lock()) inserted = (*cache)->insert(participant, now);
    const bool new_participant = inserted.outcome == discovery::ParticipantInsert::Added;
    // Room made in a full cache: the participant pushed out departs.
    if (inserted.evicted) release_departed_participant(target, inserted.evicted->prefix());
    if (new_participant) pause_before_introducing(participant.prefix());
    discovery::SedpEvents evicted;
    if (auto sedp = target->sedp->lock(); sedp && still_discovered(*target, participant.prefix())) {
        if (new_participant) (*sedp)->on_participant_discovered(participant);
        insert((*sedp)->cache(), record, now, evicted);
    }
    if (new_participant) {
        if (auto writers = target->type_lookup_writers->lock();
            writers && still_discovered(*target, participant.prefix())) {
            (*writers)->on_participant_discovered(participant);
        }
        if (auto readers = target->type_lookup_readers->lock();
            readers && still_discovered(*target, participant.prefix())) {
            (*readers)->on_participant_discovered(participant);
        }
    }
    // A participant known first this way gets our announcement now: its own
    // (perhaps already on its way) will find it known and go unanswered, and
    // without ours it would not talk SEDP to us over the network.
    if (new_participant) answer_new_participant(target, participant);
    // An endpoint pushed out by the per-participant limit leaves its matches.
    if (evicted.has_removals()) unmatch_removed_endpoints(target, evicted);
    run_matching_pass(target);
}

}  // namespace

void inproc_inject_publication(const std::shared_ptr<DcpsRuntime>& target,
                               const discovery::DiscoveredParticipant& participant,
                               const rtps::records::PublicationBuiltinTopicData& record) {
    inject(target, participant, record, &IgnoreFilter::is_publication_ignored,
           [](discovery::DiscoveredEndpointsCache& cache, const rtps::records::PublicationBuiltinTopicData& r,
              foundation::Duration now, discovery::SedpEvents& evicted) {
               auto inserted = cache.insert_publication(r, now);
               if (inserted.evicted) evicted.removed_publications.push_back(std::move(*inserted.evicted));
           });
}

void inproc_inject_subscription(const std::shared_ptr<DcpsRuntime>& target,
                                const discovery::DiscoveredParticipant& participant,
                                const rtps::records::SubscriptionBuiltinTopicData& record) {
    inject(target, participant, record, &IgnoreFilter::is_subscription_ignored,
           [](discovery::DiscoveredEndpointsCache& cache, const rtps::records::SubscriptionBuiltinTopicData& r,
              foundation::Duration now, discovery::SedpEvents& evicted) {
               auto inserted = cache.insert_subscription(r, now);
               if (inserted.evicted) evicted.removed_subscriptions.push_back(std::move(*inserted.evicted));
           });
}

void inproc_pull_from_peers(const std::shared_ptr<DcpsRuntime>& runtime) {
    for (const auto& peer :
         inproc::peers(static_cast<std::uint32_t>(runtime->domain_id), runtime->config.spdp_multicast_group)) {
        if (peer->guid_prefix == runtime->guid_prefix) continue;
        const auto participant = peer->self_as_discovered_participant();
        std::vector<rtps::records::PublicationBuiltinTopicData> publications;
        if (auto list = peer->announced_publications.lock()) publications = **list;
        std::vector<rtps::records::SubscriptionBuiltinTopicData> subscriptions;
        if (auto list = peer->announced_subscriptions.lock()) subscriptions = **list;
        for (const auto& p : publications) inproc_inject_publication(runtime, participant, p);
        for (const auto& s : subscriptions) inproc_inject_subscription(runtime, participant, s);
    }
}

}  // namespace kaldrin::dcps
