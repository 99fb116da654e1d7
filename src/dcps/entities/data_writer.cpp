/*
 * Implements the writer record shared by every sample type and the two DataWriter types built from
 * it. write serializes a sample, then publish_body counts it, stores it in the durability backend
 * when there is one, and hands the body to the runtime when the writer has both a runtime and an
 * entity id; otherwise the body goes to a bounded local queue guarded by a mutex and a condition
 * variable. Dispose and unregister resolve a handle against the instance tracker and send the
 * lifecycle change before changing the tracker. The status polls compare the runtime's count with
 * the last one kept in an atomic and dispatch to the listener chain without holding a writer lock.
 */
#include "dcps/entities/data_writer.hpp"

#include <chrono>
#include <thread>

#include "dcps/entities/participant.hpp"
#include "dcps/entities/status_polls.hpp"
#include "dcps/entities/wall_clock.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/services/in_memory_durability.hpp"
#include "dcps/services/metrics.hpp"
#include "dcps/services/on_disk_durability.hpp"
#include "dcps/services/raw_bytes.hpp"
#include "dcps/services/shape_type.hpp"

namespace kaldrin::dcps {

namespace {

constexpr std::string_view QUEUE_POISONED = "datawriter queue poisoned";
constexpr std::string_view QUEUE_FULL = "datawriter queue full (best-effort or no max_blocking_time)";
constexpr std::string_view INSTANCE_NOT_REGISTERED = "instance not registered";
constexpr std::string_view HANDLE_MISMATCH = "handle does not match instance key";
constexpr std::string_view UNKNOWN_INSTANCE_HANDLE = "unknown instance handle";

// The reliability max blocking time in nanoseconds (negative seconds count as
// 0; the infinite value is taken literally, a wait without practical end).
std::uint64_t blocking_nanos(const qos::QosDuration& d) noexcept {
    // The fraction counts 1/2^32 s, so seconds 2 and fraction 2^31 give 2'000'000'000 + (2^31 *
    // 10^9 >> 32) = 2'500'000'000 ns; a fraction below 2^32 times 10^9 still fits in 64 bits.
    const std::uint64_t secs = d.seconds < 0 ? 0 : static_cast<std::uint64_t>(d.seconds);
    return secs * 1'000'000'000ull + ((static_cast<std::uint64_t>(d.fraction) * 1'000'000'000ull) >> 32);
}

}  // namespace

// None of the initializers reads another member, so their order here need not match the
// declaration order in the header.
DataWriterBase::DataWriterBase(Parts parts)
    : topic_(std::move(parts.topic)),
      participant_(std::move(parts.participant)),
      entity_(EntityState::create()),
      publisher_(std::move(parts.publisher)),
      local_queue_(std::make_shared<foundation::Guarded<std::deque<std::vector<std::uint8_t>>>>()),
      local_queue_space_(std::make_shared<std::condition_variable>()),
      instances_(std::move(parts.instances)),
      qos_(std::move(parts.qos)),
      runtime_(std::move(parts.runtime)),
      durability_(std::move(parts.durability)),
      entity_id_(parts.entity_id) {}

cdr::KeyHashAndHolder DataWriterBase::keyhash_and_holder(std::string_view colour) {
    return cdr::string_key_hash_and_holder(colour);
}

DdsResult<std::shared_ptr<DurabilityBackend>> DataWriterBase::build_durability_backend(const qos::DataWriterQos& qos,
                                                                                       std::string_view topic_name) {
    // Any kind other than TRANSIENT or PERSISTENT yields an empty pointer, and publish_body then
    // skips the store.
    switch (qos.durability.kind) {
        case qos::DurabilityKind::Transient: return std::make_shared<InMemoryDurabilityBackend>(qos.durability_service);
        case qos::DurabilityKind::Persistent: {
            auto backend = OnDiskDurabilityBackend::create(durability_root_from_env(), qos.durability_service);
            if (!backend) return std::unexpected(backend.error());
            // A topic directory that cannot be prepared fails the creation as the backend's own
            // failure does.
            if (auto ready = (*backend)->prepare_topic(topic_name); !ready) return std::unexpected(ready.error());
            return std::shared_ptr<DurabilityBackend>(std::move(*backend));
        }
        default: return std::shared_ptr<DurabilityBackend>();
    }
}

// Unlike queue_locally and unregister_key, which fall back to default QoS on a poisoned lock, this
// returns the last stored QoS either way.
qos::DataWriterQos DataWriterBase::qos() const { return *qos_.lock_ignoring_poison(); }

std::size_t DataWriterBase::local_queue_len() const {
    auto guard = local_queue_->lock();
    // A poisoned queue reports 0 bodies.
    return guard ? (*guard)->size() : 0;
}

// --- write ---------------------------------------------------------------------

DdsResult<void> DataWriterBase::publish_body(std::vector<std::uint8_t> body, const cdr::KeyHash& key_hash,
                                             const foundation::WaitCheck& check) {
    // Counted before the store and the send, so a write that then fails with Timeout or
    // OutOfResources is still counted.
    topic_counter(SAMPLES_WRITTEN_TOTAL, topic_->name, SAMPLES_WRITTEN_TOTAL_HELP)->inc();
    topic_histogram(SAMPLE_SIZE_BYTES, topic_->name, SAMPLE_SIZE_BYTES_HELP)->record_ns(body.size());

    // A store that fails is reported by the write, after the sample went on:
    // the live readers still get it, the caller learns it is not kept.
    DdsResult<void> stored;
    if (durability_) {
        // fetch_add gives each store its own number, even between concurrent writes; the first is
        // 1.
        const std::uint64_t seq = durability_seq_.fetch_add(1, std::memory_order_relaxed);
        stored = durability_->store(DurabilitySample{topic_->name, body, WallClockTime::now(), key_hash, seq});
    }

    DdsResult<void> sent = (runtime_ && entity_id_)
                               ? runtime_->write_user_sample_borrowed(*entity_id_, body, key_hash, check)
                               : queue_locally(std::move(body), check);
    // A send error takes precedence over a store error; only when the sample went on does a failed
    // store come back.
    if (!sent) return sent;
    return stored;
}

DdsResult<void> DataWriterBase::queue_locally(std::vector<std::uint8_t> body, const foundation::WaitCheck& check) {
    qos::DataWriterQos q;
    // On a poisoned QoS lock the default-constructed QoS decides the limit, reliability and
    // blocking time.
    if (auto guard = qos_.lock()) q = **guard;
    // A max_samples of 0 or below means no limit: has_room is then always true.
    const std::int32_t limit = q.resource_limits.max_samples;
    const bool reliable = q.reliability.kind == qos::ReliabilityKind::Reliable;
    const std::uint64_t max_blocking_ns = blocking_nanos(q.reliability.max_blocking_time);

    auto guard = local_queue_->lock();
    if (!guard) return std::unexpected(DdsError::precondition_not_met(QUEUE_POISONED));
    auto has_room = [&](const std::deque<std::vector<std::uint8_t>>& queue) {
        return limit <= 0 || queue.size() < static_cast<std::size_t>(limit);
    };
    if (has_room(**guard)) {
        (*guard)->push_back(std::move(body));
        return {};
    }
    // Without RELIABLE, or with a blocking time of 0, a full queue fails at once instead of
    // waiting.
    if (!reliable || max_blocking_ns == 0) return std::unexpected(DdsError::out_of_resources(QUEUE_FULL));

    // An empty deadline means no end: the loop then waits until notified (or checked) rather than
    // timing out.
    const auto deadline =
        foundation::deadline_after(std::chrono::steady_clock::now(), foundation::Duration::from_nanos(max_blocking_ns));
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // The deadline is tested before each wait, so a wait that ends just past it fails here on
        // the next round.
        if (deadline && now >= *deadline) return std::unexpected(DdsError::timeout());
        // With a check, the wait goes in slices; the check runs without the
        // queue lock.
        auto until = deadline;
        // With a check, a wait lasts at most WAIT_CHECK_PERIOD unless the deadline is nearer; with
        // a 5 s deadline the loop wakes every period to run the check.
        if (check && (!until || now + foundation::WAIT_CHECK_PERIOD < *until)) {
            until = now + foundation::WAIT_CHECK_PERIOD;
        }
        if (until) {
            // Both waits release the queue mutex while blocked and hold it again on return; a
            // wakeup without room simply goes round the loop.
            local_queue_space_->wait_until(guard->native(), *until);
        } else {
            local_queue_space_->wait(guard->native());
        }
        // The queue may have been poisoned while this thread was waiting, so this is tested again
        // after each wakeup.
        if (local_queue_->is_poisoned()) return std::unexpected(DdsError::precondition_not_met(QUEUE_POISONED));
        if (has_room(**guard)) {
            (*guard)->push_back(std::move(body));
            return {};
        }
        if (check) {
            // The check runs without the queue lock, and the lock is taken again before the next
            // wait, which needs it held.
            guard->native().unlock();
            if (check()) return std::unexpected(DdsError::timeout());
            guard->native().lock();
        }
    }
}

template <class T>
DdsResult<void> DataWriter<T>::write(const T& sample, const foundation::WaitCheck& check) {
    std::vector<std::uint8_t> body;
    // Encoding fails before publish_body, so a sample that cannot be serialized is neither counted
    // nor stored.
    if (auto encoded = T::encode(sample, body); !encoded) {
        return std::unexpected(DdsError::wire_error(encoded.error().to_string()));
    }
    // The sample's instance: the writer's history keeps its depth per
    // instance, and the durability record names it.
    cdr::KeyHash key_hash = cdr::UNKEYED_KEY_HASH;
    // An unkeyed type gives every sample the same key hash, so all its samples fall in one
    // instance.
    if constexpr (KeyedDdsType<T>) key_hash = T::key(sample).hash;
    return publish_body(std::move(body), key_hash, check);
}

// --- instances -------------------------------------------------------------------

InstanceHandle DataWriterBase::register_key(cdr::KeyHashAndHolder key) {
    // The instance is stamped with the wall-clock time of the call.
    return instances_.register_instance(key.hash, std::move(key.holder), wall_clock_instance_time());
}

DdsResult<InstanceHandle> DataWriterBase::resolve_handle(const cdr::KeyHash& key_hash, InstanceHandle handle) const {
    // 0 stands for a key the tracker does not hold. Handle 0 with a known key gives the tracker's
    // handle; a given handle is returned when the key is unknown or maps to it, e.g. handle 7 for
    // a key held as 7, and fails for a key held as 9.
    const InstanceHandle found = instances_.lookup(key_hash).value_or(0);
    if (handle == 0) {
        if (found == 0) return std::unexpected(DdsError::bad_parameter(INSTANCE_NOT_REGISTERED));
        return found;
    }
    if (found != 0 && found != handle) return std::unexpected(DdsError::bad_parameter(HANDLE_MISMATCH));
    return handle;
}

DdsResult<void> DataWriterBase::send_lifecycle(const cdr::KeyHashAndHolder& key, std::uint32_t flags,
                                               const foundation::WaitCheck& check) const {
    // Offline nothing is sent and the change counts as sent.
    if (!runtime_ || !entity_id_) return {};
    // A reliable KEEP_ALL writer whose readers hold its history full waits
    // for them as a write does, and reports its timeout.
    auto sent = runtime_->write_user_lifecycle(*entity_id_, key.hash, flags, key.holder, check);
    // Only a Timeout is passed on; any other runtime error is dropped and the caller goes on to
    // change the tracker.
    if (!sent && sent.error().kind() == DdsError::Kind::Timeout) return sent;
    return {};
}

DdsResult<void> DataWriterBase::dispose_key(const cdr::KeyHashAndHolder& key, InstanceHandle handle,
                                            const foundation::WaitCheck& check) {
    // The time is read before the send, so the tracker records when the call began, not when a
    // blocked send finished.
    const InstanceTime now = wall_clock_instance_time();
    auto resolved = resolve_handle(key.hash, handle);
    if (!resolved) return std::unexpected(resolved.error());
    // An unknown handle is refused before anything is sent.
    if (!instances_.get_by_handle(*resolved)) return std::unexpected(DdsError::bad_parameter(UNKNOWN_INSTANCE_HANDLE));
    // Sent first: a dispose that timed out changed nothing and may be retried.
    if (auto sent = send_lifecycle(key, LIFECYCLE_DISPOSED, check); !sent) return sent;
    if (!instances_.dispose(*resolved, now)) return std::unexpected(DdsError::bad_parameter(UNKNOWN_INSTANCE_HANDLE));
    return {};
}

DdsResult<void> DataWriterBase::unregister_key(const cdr::KeyHashAndHolder& key, InstanceHandle handle,
                                               const foundation::WaitCheck& check) {
    const InstanceTime now = wall_clock_instance_time();
    auto resolved = resolve_handle(key.hash, handle);
    if (!resolved) return std::unexpected(resolved.error());
    bool autodispose = true;
    // A poisoned QoS lock leaves autodispose on.
    if (auto guard = qos_.lock()) autodispose = (*guard)->writer_data_lifecycle.autodispose_unregistered_instances;
    if (!instances_.get_by_handle(*resolved)) return std::unexpected(DdsError::bad_parameter(UNKNOWN_INSTANCE_HANDLE));
    // With autodispose the flags are 3 (both), otherwise 2.
    const std::uint32_t flags = autodispose ? LIFECYCLE_UNREGISTERED | LIFECYCLE_DISPOSED : LIFECYCLE_UNREGISTERED;
    // Sent first: an unregister that timed out changed nothing and may be
    // retried.
    if (auto sent = send_lifecycle(key, flags, check); !sent) return sent;
    // The instance is disposed before it is unregistered, the same order as the flags sent to the
    // readers.
    if (autodispose && !instances_.dispose(*resolved, now)) {
        return std::unexpected(DdsError::bad_parameter(UNKNOWN_INSTANCE_HANDLE));
    }
    if (!instances_.unregister(*resolved, now)) {
        return std::unexpected(DdsError::bad_parameter(UNKNOWN_INSTANCE_HANDLE));
    }
    return {};
}

template <class T>
InstanceHandle DataWriter<T>::register_instance(const T& sample)
    requires KeyedDdsType<T>
{
    // T::key yields the key hash and holder from the sample; the typed operations below forward it
    // the same way.
    return register_key(T::key(sample));
}

template <class T>
DdsResult<void> DataWriter<T>::dispose(const T& sample, InstanceHandle handle, const foundation::WaitCheck& check)
    requires KeyedDdsType<T>
{
    return dispose_key(T::key(sample), handle, check);
}

template <class T>
DdsResult<void> DataWriter<T>::unregister_instance(const T& sample, InstanceHandle handle,
                                                   const foundation::WaitCheck& check)
    requires KeyedDdsType<T>
{
    return unregister_key(T::key(sample), handle, check);
}

// --- matches and statuses ----------------------------------------------------------

std::uint64_t DataWriterBase::matched_subscription_count() {
    if (!runtime_ || !entity_id_) return 0;
    // The count is the number of matched subscription handles the runtime reports for this writer.
    const std::uint64_t n = runtime_->user_writer_matched_subscription_handles(*entity_id_).size();
    // last_matched_count_ starts at NEVER_POLLED, so the first poll differs from it and dispatches
    // even when 0 readers are matched.
    if (auto status = matched_change<PublicationMatchedStatus>(last_matched_count_, n)) {
        dispatch_publication_matched(listener_chain(), instance_handle(), *status);
    }
    return n;
}

DdsResult<void> DataWriterBase::wait_for_matched_subscription(std::uint64_t min_count, foundation::Duration timeout,
                                                              const foundation::WaitCheck& check) {
    // Each poll goes through matched_subscription_count, so waiting can dispatch publication
    // matched too.
    return wait_for_matched(runtime_.get(), [this] { return matched_subscription_count(); }, min_count, timeout,
                            check);
}

std::uint64_t DataWriterBase::get_liveliness_lost_status() {
    if (!runtime_ || !entity_id_) return 0;
    const std::uint64_t c = runtime_->user_writer_liveliness_lost(*entity_id_);
    // The last count starts at 0 rather than NEVER_POLLED, so a first poll that reads 0 has
    // nothing to dispatch.
    if (auto change = count_change(last_liveliness_lost_count_, c)) {
        dispatch_liveliness_lost(listener_chain(), instance_handle(), change->total_count, change->total_count_change);
    }
    return c;
}

DdsResult<void> DataWriterBase::assert_liveliness() {
    if (!runtime_ || !entity_id_) return {};
    return runtime_->assert_writer_liveliness(*entity_id_);
}

std::uint64_t DataWriterBase::get_offered_deadline_missed_status() {
    if (!runtime_ || !entity_id_) return 0;
    const std::uint64_t c = runtime_->user_writer_offered_deadline_missed(*entity_id_);
    if (auto change = count_change(last_offered_deadline_missed_count_, c)) {
        dispatch_offered_deadline_missed(
            listener_chain(), instance_handle(),
            OfferedDeadlineMissedStatus{change->total_count, change->total_count_change, 0});
    }
    return c;
}

// --- listeners -------------------------------------------------------------------

void DataWriterBase::set_listener(std::shared_ptr<DataWriterListener> listener, StatusMask mask) {
    // The new slot is built before the lock is taken.
    ListenerSlot<DataWriterListener> previous{std::move(listener), mask};
    auto guard = listener_.lock();
    if (!guard) return;
    // After the swap, `previous` holds the old listener; it was declared before the guard, so it
    // is destroyed after the guard has released the lock. On a poisoned lock the new listener is
    // dropped the same way.
    std::swap(**guard, previous);
    // The replaced listener is released after the lock.
}

WriterListenerChain DataWriterBase::listener_chain() const {
    ListenerSlot<DataWriterListener> own;
    // The own slot is copied under the lock, which is released before the publisher builds the
    // chain; a poisoned lock leaves the slot empty.
    if (auto guard = listener_.lock()) own = **guard;
    return publisher_.snapshot_writer_chain(std::move(own));
}

// Explicit instantiation makes the member templates defined in this file available to other
// translation units for these two types.
template class DataWriter<RawBytes>;
template class DataWriter<ShapeType>;

}  // namespace kaldrin::dcps
