#pragma once
// DataReader<T>: the application's end of one topic, for samples of T
// (RawBytes or ShapeType; the built-in topic readers use the built-in topic
// records).
//
//   auto r = subscriber.create_datareader(topic, qos).value();
//   r->wait_for_data(Duration::from_millis(500));      // moves one item into the inbox
//   auto samples = r->take();                           // DdsResult<std::vector<T>>
//   r->matched_publication_count();                     // may call the subscription-matched listener
//
// A live reader is registered with its participant's runtime, which puts the
// received samples and lifecycle changes on the reader's channel, bounded by
// the reader's HISTORY (sample_channel.hpp): KEEP_LAST keeps the newest
// `depth` samples of each instance, KEEP_ALL up to `max_samples` (1024 when
// the resource limits set none), holding reliable writers back when full;
// a take that makes room lets them go on. take()
// empties the inbox (items wait_for_data moved there) and then the channel:
// lifecycle changes update the reader's instance tracker, the time-based
// filter (ShapeType) and exclusive ownership drop samples, the rest are
// decoded and returned in arrival order. A sample that does not decode is
// dropped and counted; the others of the same take are returned.
//
// A reader of an offline participant has no channel and never receives
// anything. Listener calls happen only inside the polls (wait_for_data, the
// matched count and its wait, the two status getters), with no reader lock
// held.
//
// Locks: rx (the channel's receiving end) is taken before the inbox, the QoS
// and the tracker, never the other way round; a wait_for_data holds rx while
// it blocks, so a concurrent take waits for it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "cdr/key_hash.hpp"
#include "dcps/entities/entity_state.hpp"
#include "dcps/entities/status_polls.hpp"
#include "dcps/entities/subscriber.hpp"
#include "dcps/entities/topic.hpp"
#include "dcps/error.hpp"
#include "dcps/runtime/builtin_sinks.hpp"
#include "dcps/runtime/sample_channel.hpp"
#include "dcps/services/dds_type.hpp"
#include "dcps/services/instance_tracker.hpp"
#include "dcps/services/listener_dispatch.hpp"
#include "foundation/guarded.hpp"
#include "foundation/time.hpp"
#include "foundation/wait_check.hpp"
#include "qos/entity_qos.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

// A reader's inbox: items taken off the channel by wait_for_data (a built-in
// reader's inbox is the sink the runtime pushes into).
using ReaderInbox = SampleInbox;

// What a received lifecycle change does to its instance.
enum class LifecycleChange : std::uint8_t { None, Dispose, Unregister, DisposeAndUnregister };

// The change of a lifecycle item's kind: 2 dispose, 3 unregister, 4 both.
LifecycleChange lifecycle_change_of(rtps::ChangeKind kind) noexcept;

class DataReaderBase {
public:
    struct Parts {
        std::shared_ptr<TopicInner> topic;
        std::shared_ptr<ParticipantInner> participant;
        qos::DataReaderQos qos;
        Subscriber subscriber;
        std::shared_ptr<ReaderInbox> inbox;
        std::shared_ptr<DcpsRuntime> runtime;
        // Live readers only: the receiving end of the channel the runtime
        // feeds, and the reader's entity id.
        std::optional<UserSampleReceiver> rx;
        std::optional<rtps::EntityId> entity_id;
    };

    // Draws the reader's entity handle.
    explicit DataReaderBase(Parts parts);
    DataReaderBase(const DataReaderBase&) = delete;
    DataReaderBase& operator=(const DataReaderBase&) = delete;
    virtual ~DataReaderBase() = default;

    // Returns at once when the inbox holds an item (no listener call);
    // otherwise waits at most `timeout` for one channel item, moves a sample
    // into the inbox (a lifecycle change is applied instead) and dispatches
    // data-on-readers, then data-available. Errors: Timeout, PreconditionNotMet
    // "datareader inbox poisoned", "datareader rx poisoned", "datareader rx
    // disconnected". Offline: Timeout at once unless the inbox holds an item.
    // With `check` (foundation/wait_check.hpp) the wait goes in slices,
    // taking rx for each; cut short, it fails with Timeout and has moved
    // nothing.
    DdsResult<void> wait_for_data(foundation::Duration timeout, const foundation::WaitCheck& check = {});
    // Succeeds once at least `min_count` writers are matched; Timeout when
    // the time is up first. `check`: as above.
    DdsResult<void> wait_for_matched_publication(std::uint64_t min_count, foundation::Duration timeout,
                                                 const foundation::WaitCheck& check = {});
    // Matched writers; 0 without runtime. Dispatches subscription matched
    // when the count differs from the last poll's (always at the first).
    std::uint64_t matched_publication_count();
    // The runtime's counts (0 without runtime); a change is dispatched.
    std::uint64_t sample_lost_status();
    std::uint64_t requested_deadline_missed_status();

    void set_listener(std::shared_ptr<DataReaderListener> listener, StatusMask mask);
    ReaderListenerChain listener_chain() const;

    InstanceHandle instance_handle() const noexcept { return entity_->handle; }
    const std::string& topic_name() const noexcept { return topic_->name; }
    const Subscriber& subscriber() const noexcept { return subscriber_; }
    const std::shared_ptr<DcpsRuntime>& runtime() const noexcept { return runtime_; }
    const std::optional<rtps::EntityId>& entity_id() const noexcept { return entity_id_; }
    qos::DataReaderQos qos() const;
    const InstanceTracker& instances() const noexcept { return instances_; }
    const std::shared_ptr<ReaderInbox>& inbox() const noexcept { return inbox_; }
    // Samples dropped by take because they did not decode.
    std::uint64_t undecodable_samples() const noexcept { return undecodable_.load(std::memory_order_relaxed); }

protected:
    // Applies a received lifecycle change to the instance of `key_hash`
    // (created when the tracker does not hold it).
    void push_lifecycle(const cdr::KeyHash& key_hash, std::vector<std::uint8_t> holder, LifecycleChange change);
    // ShapeType's time-based filter: whether a sample of `key` passes at the
    // minimum separation (in ns, INFINITE_NANOS allowed); a passing sample is
    // recorded as the instance's last delivery.
    bool time_based_filter_pass(const cdr::KeyHashAndHolder& key, Nanos128 minimum_separation);
    // Exclusive ownership: whether a sample of `key` from `writer` passes.
    bool passes_exclusive_ownership(const cdr::KeyHashAndHolder& key, const rtps::Guid& writer, std::int32_t strength);
    // Step 1 of take: autopurge unless both delays are infinite.
    void autopurge_now();
    // Minimum separation of the time-based filter, in ns.
    Nanos128 minimum_separation() const;
    // The matched writers that left this reader since the last call (the
    // runtime keeps them until asked); none without runtime.
    std::vector<rtps::Guid> departed_writers();
    // Asks the runtime for what it held back while the history was full.
    void resume();
    // Clears the exclusive ownership these writers hold, so the next sample
    // of a remaining writer takes it over.
    void release_ownership_of(const std::vector<rtps::Guid>& writers);

    // One take, generic over how a data item becomes a value: `on_data`
    // returns false for an item that did not decode.
    template <class OnData>
    DdsResult<void> drain(OnData&& on_data);

    void count_undecodable() noexcept { undecodable_.fetch_add(1, std::memory_order_relaxed); }

    // Whether the QoS asks for EXCLUSIVE ownership.
    bool exclusive_ownership() const;

private:
    const std::shared_ptr<TopicInner> topic_;
    const std::shared_ptr<ParticipantInner> participant_;
    mutable foundation::Guarded<qos::DataReaderQos> qos_;
    const std::shared_ptr<EntityState> entity_;
    const Subscriber subscriber_;
    mutable foundation::Guarded<ListenerSlot<DataReaderListener>> listener_;
    const std::shared_ptr<ReaderInbox> inbox_;
    const std::shared_ptr<DcpsRuntime> runtime_;
    const bool has_rx_;
    foundation::Guarded<std::optional<UserSampleReceiver>> rx_;
    InstanceTracker instances_;
    const std::optional<rtps::EntityId> entity_id_;
    std::atomic<std::uint64_t> last_matched_count_{NEVER_POLLED};
    std::atomic<std::uint64_t> last_requested_deadline_missed_count_{0};
    std::atomic<std::uint64_t> last_sample_lost_count_{0};
    std::atomic<std::uint64_t> undecodable_{0};
};

template <class T>
class DataReader final : public DataReaderBase {
public:
    DataReader(Topic<T> topic, Parts parts) : DataReaderBase(std::move(parts)), topic_(std::move(topic)) {}

    // Every sample received since the last take, in arrival order (inbox
    // first), with lifecycle changes applied, the time-based filter and
    // exclusive ownership enforced. Errors: PreconditionNotMet "datareader
    // inbox poisoned", "datareader rx poisoned".
    DdsResult<std::vector<T>> take()
        requires DdsType<T>;

    const Topic<T>& topic() const noexcept { return topic_; }

private:
    const Topic<T> topic_;
};

}  // namespace kaldrin::dcps
