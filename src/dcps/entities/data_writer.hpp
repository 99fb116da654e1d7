#pragma once
// DataWriter<T>: the application's writer of samples of T (RawBytes or
// ShapeType) on one topic.
//
//   auto w = publisher.create_datawriter(topic, qos).value();
//   w->write(ShapeType{"RED", 1, 2, 30});                 // live: to the runtime; offline: the local queue
//   InstanceHandle h = w->register_instance(shape);       // keyed types only
//   w->dispose(shape, h);  w->unregister_instance(shape, 0);
//   w->matched_subscription_count();                      // may call the publication-matched listener
//   w->wait_for_matched_subscription(1, Duration::from_millis(500));
//
// A live writer is registered with its participant's runtime (announced and
// matched there) and hands every serialized body to it; a writer of an
// offline participant keeps the bodies in a bounded local queue that nothing
// drains. A TRANSIENT or PERSISTENT writer stores each sample in its
// durability backend before handing it on.
//
// Listener calls happen only inside the polls (matched count, the waits, the
// two status getters), on the calling thread, with no writer lock held: each
// poll remembers the count it saw last and dispatches when it changed.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "cdr/key_hash.hpp"
#include "dcps/entities/entity_state.hpp"
#include "dcps/entities/publisher.hpp"
#include "dcps/entities/status_polls.hpp"
#include "dcps/entities/topic.hpp"
#include "dcps/error.hpp"
#include "dcps/services/dds_type.hpp"
#include "dcps/services/durability_backend.hpp"
#include "dcps/services/instance_tracker.hpp"
#include "dcps/services/listener_dispatch.hpp"
#include "foundation/guarded.hpp"
#include "foundation/time.hpp"
#include "foundation/wait_check.hpp"
#include "qos/entity_qos.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

// Lifecycle flags of a dispose or unregister, as the status info carries them.
inline constexpr std::uint32_t LIFECYCLE_DISPOSED = 1;
inline constexpr std::uint32_t LIFECYCLE_UNREGISTERED = 2;

// The writer's record and every operation that does not depend on the
// sample type.
class DataWriterBase {
public:
    // What a creation hands the record; the entity handle is drawn by the
    // constructor.
    struct Parts {
        std::shared_ptr<TopicInner> topic;
        std::shared_ptr<ParticipantInner> participant;
        Publisher publisher;
        qos::DataWriterQos qos;
        std::shared_ptr<DcpsRuntime> runtime;
        std::shared_ptr<DurabilityBackend> durability;
        std::optional<rtps::EntityId> entity_id;
        InstanceTracker instances;
    };

    explicit DataWriterBase(Parts parts);
    DataWriterBase(const DataWriterBase&) = delete;
    DataWriterBase& operator=(const DataWriterBase&) = delete;
    virtual ~DataWriterBase() = default;

    // The key hash and key holder of a colour: the colour written as a
    // big-endian CDR string into an empty key holder, and the MD5 of the
    // holder bytes.
    static cdr::KeyHashAndHolder keyhash_and_holder(std::string_view colour);

    // The durability backend of the QoS: TRANSIENT an in-memory one,
    // PERSISTENT one on disk under KALDRIN_DURABILITY_DIR (else the temporary
    // directory's "kaldrin-durability") with the topic's directory ready,
    // other kinds none. A PERSISTENT directory that cannot be created or is
    // refused is an error: the writer would lose its durability silently.
    static DdsResult<std::shared_ptr<DurabilityBackend>> build_durability_backend(const qos::DataWriterQos& qos,
                                                                                  std::string_view topic_name);

    // Matched readers (remote and of the same runtime; a reliable remote
    // reader once its first ACKNACK came, dcps/runtime/matching.hpp);
    // 0 without runtime.
    // Dispatches publication matched when the count differs from the last
    // poll's (the first poll of a live writer always does).
    std::uint64_t matched_subscription_count();
    // Succeeds once at least `min_count` readers are matched; Timeout when
    // the time is up first. The count is tested before the deadline. `check`:
    // foundation/wait_check.hpp.
    DdsResult<void> wait_for_matched_subscription(std::uint64_t min_count, foundation::Duration timeout,
                                                  const foundation::WaitCheck& check = {});
    // The runtime's counts (0 without runtime); a change since the last poll
    // is dispatched.
    std::uint64_t get_liveliness_lost_status();
    std::uint64_t get_offered_deadline_missed_status();
    // Asserts the writer's liveliness (DcpsRuntime::assert_writer_liveliness);
    // does nothing without runtime. Errors: the runtime's.
    DdsResult<void> assert_liveliness();

    // Replaces the writer's listener and mask (none empties the slot; a mask
    // of 0 is kept and selects nothing).
    void set_listener(std::shared_ptr<DataWriterListener> listener, StatusMask mask);
    WriterListenerChain listener_chain() const;

    InstanceHandle instance_handle() const noexcept { return entity_->handle; }
    const std::string& topic_name() const noexcept { return topic_->name; }
    const Publisher& publisher() const noexcept { return publisher_; }
    const std::shared_ptr<DcpsRuntime>& runtime() const noexcept { return runtime_; }
    const std::optional<rtps::EntityId>& entity_id() const noexcept { return entity_id_; }
    const std::shared_ptr<DurabilityBackend>& durability() const noexcept { return durability_; }
    // A copy of the writer's QoS.
    qos::DataWriterQos qos() const;
    // The writer's instance tracker (a handle on the same table).
    const InstanceTracker& instances() const noexcept { return instances_; }
    // Bodies in the local queue of an offline writer.
    std::size_t local_queue_len() const;

protected:
    // Steps after serialization: metrics, durability store (with
    // `key_hash`), then the runtime or the local queue.
    DdsResult<void> publish_body(std::vector<std::uint8_t> body, const cdr::KeyHash& key_hash,
                                 const foundation::WaitCheck& check);
    // The two lifecycle operations on a key (the shared part of dispose and
    // unregister_instance).
    DdsResult<void> dispose_key(const cdr::KeyHashAndHolder& key, InstanceHandle handle,
                                const foundation::WaitCheck& check);
    DdsResult<void> unregister_key(const cdr::KeyHashAndHolder& key, InstanceHandle handle,
                                   const foundation::WaitCheck& check);
    InstanceHandle register_key(cdr::KeyHashAndHolder key);

private:
    DdsResult<void> queue_locally(std::vector<std::uint8_t> body, const foundation::WaitCheck& check);
    DdsResult<InstanceHandle> resolve_handle(const cdr::KeyHash& key_hash, InstanceHandle handle) const;
    // Sends the change of the instance with its key (hash and holder), so a
    // remote reader finds the instance either way.
    DdsResult<void> send_lifecycle(const cdr::KeyHashAndHolder& key, std::uint32_t flags,
                                   const foundation::WaitCheck& check) const;

    const std::shared_ptr<TopicInner> topic_;
    // Keeps the participant alive as long as the writer.
    const std::shared_ptr<ParticipantInner> participant_;
    const std::shared_ptr<EntityState> entity_;
    const Publisher publisher_;
    const std::shared_ptr<foundation::Guarded<std::deque<std::vector<std::uint8_t>>>> local_queue_;
    const std::shared_ptr<std::condition_variable> local_queue_space_;
    InstanceTracker instances_;
    mutable foundation::Guarded<qos::DataWriterQos> qos_;
    mutable foundation::Guarded<ListenerSlot<DataWriterListener>> listener_;
    std::atomic<std::uint64_t> last_matched_count_{NEVER_POLLED};
    std::atomic<std::uint64_t> last_offered_deadline_missed_count_{0};
    std::atomic<std::uint64_t> last_liveliness_lost_count_{0};
    const std::shared_ptr<DcpsRuntime> runtime_;
    const std::shared_ptr<DurabilityBackend> durability_;
    std::atomic<std::uint64_t> durability_seq_{1};
    const std::optional<rtps::EntityId> entity_id_;
};

template <class T>
class DataWriter final : public DataWriterBase {
public:
    DataWriter(Topic<T> topic, Parts parts) : DataWriterBase(std::move(parts)), topic_(std::move(topic)) {}

    // Serializes the sample, counts it ("dds_dcps_samples_written_total",
    // "dds_dcps_sample_size_bytes"), stores it when the writer is durable and
    // hands it to the runtime (offline: to the local queue, waiting at most
    // the max blocking time for room when RELIABLE). Errors: WireError for a
    // sample that cannot be serialized (nothing counted); the durability
    // store's error (the sample still went out); the runtime's error;
    // offline: OutOfResources, Timeout, PreconditionNotMet. A write that
    // waits (for acknowledgements, for room in a reader or in the local
    // queue) asks `check` while it waits (foundation/wait_check.hpp); cut
    // short, it fails with Timeout as when its max blocking time is up.
    DdsResult<void> write(const T& sample, const foundation::WaitCheck& check = {});

    // Keyed types only. The instance's handle, creating the instance in the
    // writer's tracker; nothing is sent.
    InstanceHandle register_instance(const T& sample)
        requires KeyedDdsType<T>;
    // Marks the instance disposed and sends the dispose to the matched
    // readers. `handle` 0: the handle of the sample's key. Errors:
    // BadParameter "instance not registered", "handle does not match
    // instance key", "unknown instance handle"; Timeout when a full history
    // held it back longer than max_blocking_time, or `check` cut its wait
    // short (the instance is then left as it was).
    DdsResult<void> dispose(const T& sample, InstanceHandle handle, const foundation::WaitCheck& check = {})
        requires KeyedDdsType<T>;
    // As dispose; with autodispose_unregistered_instances (the default) it
    // disposes too and sends both flags.
    DdsResult<void> unregister_instance(const T& sample, InstanceHandle handle,
                                        const foundation::WaitCheck& check = {})
        requires KeyedDdsType<T>;

    const Topic<T>& topic() const noexcept { return topic_; }

private:
    const Topic<T> topic_;
};

}  // namespace kaldrin::dcps
