#pragma once
// IgnoreFilter: the participant's sets of ignored participant, topic,
// publication and subscription handles. The participant owns it and fills it
// (ignore_participant, ...); the runtime keeps a shared reference and asks it
// before it feeds discovered entities to the built-in topics. Each set has its
// own lock; a set whose lock was left poisoned answers "not ignored".
#include <cstdint>
#include <set>

#include "dcps/services/instance_handle.hpp"
#include "foundation/guarded.hpp"

namespace kaldrin::dcps {

class IgnoreFilter {
public:
    bool is_participant_ignored(InstanceHandle h) const { return contains(participants_, h); }
    bool is_topic_ignored(InstanceHandle h) const { return contains(topics_, h); }
    bool is_publication_ignored(InstanceHandle h) const { return contains(publications_, h); }
    bool is_subscription_ignored(InstanceHandle h) const { return contains(subscriptions_, h); }

    void ignore_participant(InstanceHandle h) { insert(participants_, h); }
    void ignore_topic(InstanceHandle h) { insert(topics_, h); }
    void ignore_publication(InstanceHandle h) { insert(publications_, h); }
    void ignore_subscription(InstanceHandle h) { insert(subscriptions_, h); }

private:
    using Set = foundation::Guarded<std::set<InstanceHandle>>;
    static bool contains(Set& set, InstanceHandle h) {
        auto guard = set.lock();
        return guard && (*guard)->contains(h);
    }
    static void insert(Set& set, InstanceHandle h) {
        if (auto guard = set.lock()) (*guard)->insert(h);
    }

    // Locked for reading too: the lock of a set is its own business.
    mutable Set participants_;
    mutable Set topics_;
    mutable Set publications_;
    mutable Set subscriptions_;
};

}  // namespace kaldrin::dcps
