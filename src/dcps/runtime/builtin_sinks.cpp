/*
 * Implements the bounded inboxes through which built-in topic samples reach their readers, and the
 * set of four sinks that encodes each discovery sample into one of them. A push encodes the sample
 * first, with no lock held. It then wraps the bytes as a writerless UserSample that covers the
 * whole buffer, and locks the inbox only to evict and append. take_all moves every waiting item
 * out under that same lock and leaves the inbox empty.
 */
#include "dcps/runtime/builtin_sinks.hpp"

namespace kaldrin::dcps {

namespace {

// The encoded record as a built-in sample: no writer, no strength, the whole
// buffer is the body.
UserSample builtin_sample(std::vector<std::uint8_t>&& encoded) {
    UserSample::Data data;
    // The length is read before `encoded` is moved from.
    const std::size_t length = encoded.size();
    data.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(encoded));
    data.start = 0;
    data.end = length;
    return UserSample{std::move(data)};
}

// Encodes before the inbox is locked; the lock is held only to append.
template <class Sample>
DdsResult<void> push_encoded(SampleInbox& inbox, const Sample& sample) {
    std::vector<std::uint8_t> encoded;
    // An encode failure becomes a wire error and returns before the inbox is touched, so nothing
    // is queued.
    if (auto ok = Sample::encode(sample, encoded); !ok)
        return std::unexpected(DdsError::wire_error(ok.error().to_string()));
    return inbox.push(builtin_sample(std::move(encoded)));
}

}  // namespace

DdsResult<void> SampleInbox::push(UserSample item) {
    auto guard = items_.lock();
    if (!guard) return std::unexpected(DdsError::precondition_not_met("builtin sink mutex poisoned"));
    auto& items = **guard;
    while (items.size() >= capacity_) items.pop_front();
    items.push_back(std::move(item));
    return {};
}

std::vector<UserSample> SampleInbox::take_all() {
    std::vector<UserSample> out;
    auto guard = items_.lock();
    // A poisoned lock yields an empty result and leaves the waiting items where they are.
    if (!guard) return out;
    auto& items = **guard;
    out.reserve(items.size());
    // Items are moved out oldest first. The moved-from entries are then cleared, so the inbox ends
    // empty.
    for (auto& item : items) out.push_back(std::move(item));
    items.clear();
    return out;
}

std::size_t SampleInbox::size() const {
    auto guard = items_.lock();
    return guard ? (*guard)->size() : 0;
}

BuiltinSinks::BuiltinSinks()
    : participant_(std::make_shared<SampleInbox>()),
      topic_(std::make_shared<SampleInbox>()),
      publication_(std::make_shared<SampleInbox>()),
      subscription_(std::make_shared<SampleInbox>()) {}

DdsResult<void> BuiltinSinks::push_participant(const builtin_topics::ParticipantBuiltinTopicData& sample) const {
    return push_encoded(*participant_, sample);
}

DdsResult<void> BuiltinSinks::push_topic(const builtin_topics::TopicBuiltinTopicData& sample) const {
    return push_encoded(*topic_, sample);
}

DdsResult<void> BuiltinSinks::push_publication(const builtin_topics::PublicationBuiltinTopicData& sample) const {
    return push_encoded(*publication_, sample);
}

DdsResult<void> BuiltinSinks::push_subscription(const builtin_topics::SubscriptionBuiltinTopicData& sample) const {
    return push_encoded(*subscription_, sample);
}

}  // namespace kaldrin::dcps
