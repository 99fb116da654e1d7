#pragma once
// Where the runtime feeds the participant's four built-in topic readers
// (participant, topic, publication, subscription).
//
//   SampleInbox: a mutex-guarded list of UserSample items waiting to be
//   taken. Every data reader has one beside its sample channel, and its take
//   drains both; the runtime pushes into the inboxes of the built-in readers.
//   An inbox keeps at most its newest `capacity` items (1024 by default):
//   pushing into a full inbox drops the oldest item first, so discovery
//   traffic that nobody takes never grows it without bound.
//
//   BuiltinSinks: four shared inbox handles, in the order participant, topic,
//   publication, subscription. The built-in subscriber keeps one set, the
//   runtime a copy (DcpsRuntime::attach_builtin_sinks); the inboxes live as
//   long as any handle.
//
//   BuiltinSinks sinks;                                   // four empty inboxes
//   sinks.push_participant(sample);                       // encoded, appended
//   for (auto& item : sinks.participant()->take_all()) …  // a reader's take
//
// A pushed item is a UserSample::Data with a zero writer GUID, strength 0,
// the encoded record as the whole payload (no encapsulation header) and
// xcdr2 false. Pushes run on the runtime's receive threads; each inbox's
// lock is held only to append or to drain.
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "dcps/error.hpp"
#include "dcps/runtime/user_sample.hpp"
#include "dcps/services/builtin_topics.hpp"
#include "foundation/guarded.hpp"

namespace kaldrin::dcps {

// Items a built-in reader's inbox keeps at most.
inline constexpr std::size_t BUILTIN_INBOX_CAPACITY = 1024;

class SampleInbox {
public:
    explicit SampleInbox(std::size_t capacity = BUILTIN_INBOX_CAPACITY) : capacity_(capacity == 0 ? 1 : capacity) {}

    // Appends one item, dropping the oldest first when the inbox is full.
    // Error: PreconditionNotMet "builtin sink mutex poisoned" (nothing queued).
    DdsResult<void> push(UserSample item);
    // Every waiting item, oldest first; the inbox is left empty. Nothing when
    // the lock is poisoned.
    std::vector<UserSample> take_all();
    // Items waiting now (0 when the lock is poisoned).
    std::size_t size() const;
    std::size_t capacity() const noexcept { return capacity_; }
    // Whether a holder of the lock ended with a fatal error (the inbox's
    // content is then unknown and left alone).
    bool poisoned() const { return items_.is_poisoned(); }

private:
    mutable foundation::Guarded<std::deque<UserSample>> items_;
    std::size_t capacity_;
};

using InboxRef = std::shared_ptr<SampleInbox>;

class BuiltinSinks {
public:
    // Four new, empty inboxes with the built-in bound.
    BuiltinSinks();

    // Each encodes the record and appends it to its reader's inbox. Errors:
    // WireError "encode error: ..." when the record does not encode,
    // PreconditionNotMet "builtin sink mutex poisoned"; nothing is queued.
    DdsResult<void> push_participant(const builtin_topics::ParticipantBuiltinTopicData& sample) const;
    DdsResult<void> push_topic(const builtin_topics::TopicBuiltinTopicData& sample) const;
    DdsResult<void> push_publication(const builtin_topics::PublicationBuiltinTopicData& sample) const;
    DdsResult<void> push_subscription(const builtin_topics::SubscriptionBuiltinTopicData& sample) const;

    const InboxRef& participant() const noexcept { return participant_; }
    const InboxRef& topic() const noexcept { return topic_; }
    const InboxRef& publication() const noexcept { return publication_; }
    const InboxRef& subscription() const noexcept { return subscription_; }

    // The same four inboxes.
    friend bool operator==(const BuiltinSinks&, const BuiltinSinks&) = default;

private:
    InboxRef participant_;
    InboxRef topic_;
    InboxRef publication_;
    InboxRef subscription_;
};

}  // namespace kaldrin::dcps
