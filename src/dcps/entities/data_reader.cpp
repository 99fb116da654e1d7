#include "dcps/entities/data_reader.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "dcps/entities/participant.hpp"
#include "dcps/entities/status_polls.hpp"
#include "dcps/entities/wall_clock.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/services/raw_bytes.hpp"
#include "dcps/services/shape_type.hpp"

namespace kaldrin::dcps {

namespace {

constexpr std::string_view INBOX_POISONED = "datareader inbox poisoned";
constexpr std::string_view RX_POISONED = "datareader rx poisoned";
constexpr std::string_view RX_DISCONNECTED = "datareader rx disconnected";

// A QoS duration in nanoseconds for the tracker: infinite stays infinite.
Nanos128 tracker_nanos(const qos::QosDuration& d) noexcept {
    const auto ns = qos::to_nanos(d);
    return ns ? Nanos128{*ns} : INFINITE_NANOS;
}

// The body of a data item, or nothing when its range lies outside its buffer.
std::optional<std::span<const std::uint8_t>> body_of(const UserSample::Data& d) {
    const std::size_t size = d.payload ? d.payload->size() : 0;
    if (d.start > d.end || d.end > size) return std::nullopt;
    if (d.start == d.end) return std::span<const std::uint8_t>();
    return std::span<const std::uint8_t>(d.payload->data() + d.start, d.end - d.start);
}

// Decodes one sample. A ShapeType sample that follows its 4-byte
// encapsulation header is read in the byte order and form the header names
// (CDR or CDR2, either byte order, with or without the XCDR2 delimiter).
template <class T>
DecodeResult<T> decode_sample(const UserSample::Data& d, std::span<const std::uint8_t> body) {
    if constexpr (std::is_same_v<T, ShapeType>) {
        if (d.start >= 4) {
            return ShapeType::decode_encapsulated(
                std::span<const std::uint8_t>(d.payload->data() + d.start - 4, d.end - d.start + 4));
        }
    }
    return T::decode(body);
}

}  // namespace

LifecycleChange lifecycle_change_of(rtps::ChangeKind kind) noexcept {
    switch (kind) {
        case rtps::ChangeKind::NotAliveDisposed: return LifecycleChange::Dispose;
        case rtps::ChangeKind::NotAliveUnregistered: return LifecycleChange::Unregister;
        case rtps::ChangeKind::NotAliveDisposedUnregistered: return LifecycleChange::DisposeAndUnregister;
        default: return LifecycleChange::None;
    }
}

DataReaderBase::DataReaderBase(Parts parts)
    : topic_(std::move(parts.topic)),
      participant_(std::move(parts.participant)),
      qos_(std::move(parts.qos)),
      entity_(EntityState::create()),
      subscriber_(std::move(parts.subscriber)),
      inbox_(parts.inbox ? std::move(parts.inbox) : std::make_shared<ReaderInbox>()),
      runtime_(std::move(parts.runtime)),
      has_rx_(parts.rx.has_value()),
      rx_(std::move(parts.rx)),
      entity_id_(parts.entity_id) {}

qos::DataReaderQos DataReaderBase::qos() const { return *qos_.lock_ignoring_poison(); }

bool DataReaderBase::exclusive_ownership() const {
    return qos_.lock_ignoring_poison()->ownership.kind == qos::OwnershipKind::Exclusive;
}

Nanos128 DataReaderBase::minimum_separation() const {
    return tracker_nanos(qos_.lock_ignoring_poison()->time_based_filter.minimum_separation);
}

// --- take --------------------------------------------------------------------------

void DataReaderBase::autopurge_now() {
    const InstanceTime now = wall_clock_instance_time();
    Nanos128 disposed = INFINITE_NANOS;
    Nanos128 no_writers = INFINITE_NANOS;
    {
        auto guard = qos_.lock_ignoring_poison();
        disposed = tracker_nanos(guard->reader_data_lifecycle.autopurge_disposed_samples_delay);
        no_writers = tracker_nanos(guard->reader_data_lifecycle.autopurge_nowriter_samples_delay);
    }
    if (disposed == INFINITE_NANOS && no_writers == INFINITE_NANOS) return;
    instances_.autopurge(now, disposed, no_writers);
}

void DataReaderBase::push_lifecycle(const cdr::KeyHash& key_hash, std::vector<std::uint8_t> holder,
                                    LifecycleChange change) {
    const InstanceTime now = wall_clock_instance_time();
    const InstanceHandle handle = instances_.observe_sample(key_hash, std::move(holder), now).handle;
    switch (change) {
        case LifecycleChange::Dispose: instances_.dispose(handle, now); break;
        case LifecycleChange::Unregister: instances_.unregister(handle, now); break;
        case LifecycleChange::DisposeAndUnregister:
            // Both: the instance has no writers left and is disposed.
            instances_.unregister(handle, now);
            instances_.dispose(handle, now);
            break;
        case LifecycleChange::None: break;
    }
}

bool DataReaderBase::time_based_filter_pass(const cdr::KeyHashAndHolder& key, Nanos128 minimum_separation) {
    if (minimum_separation == 0) return true;
    const InstanceTime now = wall_clock_instance_time();
    if (!instances_.should_deliver_under_time_based_filter(key.hash, now, minimum_separation)) return false;
    instances_.observe_sample(key.hash, key.holder, now);
    instances_.record_delivery(key.hash, now);
    return true;
}

bool DataReaderBase::passes_exclusive_ownership(const cdr::KeyHashAndHolder& key, const rtps::Guid& writer,
                                                std::int32_t strength) {
    instances_.observe_sample(key.hash, key.holder, std::nullopt);
    return instances_.should_accept_sample_under_exclusive_ownership(key.hash, writer, strength);
}

void DataReaderBase::resume() {
    if (runtime_ && entity_id_) runtime_->resume_user_reader(*entity_id_);
}

std::vector<rtps::Guid> DataReaderBase::departed_writers() {
    if (!runtime_ || !entity_id_) return {};
    return runtime_->take_departed_writers(*entity_id_);
}

void DataReaderBase::release_ownership_of(const std::vector<rtps::Guid>& writers) {
    for (const auto& writer : writers) instances_.release_ownership(writer);
}

template <class OnData>
DdsResult<void> DataReaderBase::drain(OnData&& on_data) {
    auto handle_item = [&](UserSample& item) {
        if (const auto* lc = item.lifecycle()) {
            push_lifecycle(lc->key_hash, std::vector<std::uint8_t>(lc->key_hash.begin(), lc->key_hash.end()),
                           lifecycle_change_of(lc->kind));
        } else if (const auto* data = item.data()) {
            on_data(*data);
        }
    };

    if (inbox_->poisoned()) return std::unexpected(DdsError::precondition_not_met(INBOX_POISONED));
    if (!has_rx_) {
        for (auto& item : inbox_->take_all()) handle_item(item);
        return {};
    }

    // The inbox is emptied under rx: a wait moves an item from the channel
    // into the inbox under rx too, so the inbox this take empties holds
    // every item older than the ones it then drains from the channel. (An
    // inbox taken before rx could miss an item a waiting thread was moving,
    // and a later take would hand that older item out after these.)
    auto guard = rx_.lock();
    if (!guard) return std::unexpected(DdsError::precondition_not_met(RX_POISONED));
    for (auto& item : inbox_->take_all()) handle_item(item);
    auto& rx = **guard;
    if (!rx) return {};
    // What the history holds now, and no more: the runtime refills the room
    // this drain makes while it runs, and those samples are the next take's.
    for (std::size_t held = rx->size(); held > 0; --held) {
        auto item = rx->try_recv();
        if (!item) break;
        handle_item(*item);
    }
    // The history has room again: what the runtime held back for it comes
    // now, and its writers may send on.
    if (rx->take_held()) resume();
    return {};
}

template <class T>
DdsResult<std::vector<T>> DataReader<T>::take()
    requires DdsType<T>
{
    autopurge_now();
    const Nanos128 separation = KeyedDdsType<T> ? minimum_separation() : 0;
    const bool exclusive = exclusive_ownership();
    // Writers that left since the last take give up what they owned.
    const std::vector<rtps::Guid> departed = exclusive ? departed_writers() : std::vector<rtps::Guid>{};
    release_ownership_of(departed);

    std::vector<T> out;
    auto on_data = [&](const UserSample::Data& d) {
        const auto body = body_of(d);
        if (!body) return;
        auto value = decode_sample<T>(d, *body);
        if (!value) {
            // One bad sample costs only itself.
            count_undecodable();
            return;
        }
        if (separation != 0 || exclusive) {
            const cdr::KeyHashAndHolder key = key_hash_and_holder(*value);
            if (!time_based_filter_pass(key, separation)) return;
            if (exclusive && !passes_exclusive_ownership(key, d.writer_guid, d.ownership_strength)) return;
        }
        out.push_back(std::move(*value));
    };
    if (auto drained = drain(on_data); !drained) return std::unexpected(drained.error());
    // Samples a departed writer sent before it left may have taken the
    // ownership back during the drain: release it again.
    release_ownership_of(departed);
    return out;
}

// --- waits, matches and statuses ------------------------------------------------------

DdsResult<void> DataReaderBase::wait_for_data(foundation::Duration timeout, const foundation::WaitCheck& check) {
    using Clock = std::chrono::steady_clock;
    if (!has_rx_) {
        if (inbox_->size() > 0) return {};
        return std::unexpected(DdsError::timeout());
    }
    if (inbox_->poisoned()) return std::unexpected(DdsError::precondition_not_met(INBOX_POISONED));
    if (inbox_->size() > 0) return {};
    // The deadline runs from the first time rx is held.
    std::optional<std::optional<Clock::time_point>> deadline;
    for (;;) {
        {
            auto guard = rx_.lock();
            if (!guard) return std::unexpected(DdsError::precondition_not_met(RX_POISONED));
            // Another thread's wait may have moved an item while this one
            // waited for rx.
            if (inbox_->size() > 0) return {};
            auto& rx = **guard;
            if (rx->take_held()) resume();
            const auto now = Clock::now();
            if (!deadline) deadline = foundation::deadline_after(now, timeout);
            // With a check, the wait goes in slices, and rx is released for
            // the check.
            auto until = *deadline;
            if (check && (!until || now + foundation::WAIT_CHECK_PERIOD < *until)) {
                until = now + foundation::WAIT_CHECK_PERIOD;
            }
            std::optional<UserSample> item = until ? rx->recv_until(*until) : rx->recv();
            if (item) {
                if (const auto* lc = item->lifecycle()) {
                    push_lifecycle(lc->key_hash, std::vector<std::uint8_t>(lc->key_hash.begin(), lc->key_hash.end()),
                                   lifecycle_change_of(lc->kind));
                } else if (!inbox_->push(std::move(*item))) {
                    return std::unexpected(DdsError::precondition_not_met(INBOX_POISONED));
                }
                break;
            }
            if (!rx->senders_alive()) return std::unexpected(DdsError::precondition_not_met(RX_DISCONNECTED));
            if (!check || (*deadline && Clock::now() >= **deadline)) return std::unexpected(DdsError::timeout());
        }
        if (check()) return std::unexpected(DdsError::timeout());
    }
    const ReaderListenerChain chain = listener_chain();
    dispatch_data_on_readers(chain, instance_handle());
    dispatch_data_available(chain, instance_handle());
    return {};
}

std::uint64_t DataReaderBase::matched_publication_count() {
    if (!runtime_ || !entity_id_) return 0;
    const std::uint64_t n = runtime_->user_reader_matched_publication_handles(*entity_id_).size();
    if (auto status = matched_change<SubscriptionMatchedStatus>(last_matched_count_, n)) {
        dispatch_subscription_matched(listener_chain(), instance_handle(), *status);
    }
    return n;
}

DdsResult<void> DataReaderBase::wait_for_matched_publication(std::uint64_t min_count, foundation::Duration timeout,
                                                             const foundation::WaitCheck& check) {
    return wait_for_matched(runtime_.get(), [this] { return matched_publication_count(); }, min_count, timeout,
                            check);
}

std::uint64_t DataReaderBase::sample_lost_status() {
    if (!runtime_ || !entity_id_) return 0;
    const std::uint64_t c = runtime_->user_reader_sample_lost(*entity_id_);
    if (auto change = count_change(last_sample_lost_count_, c)) {
        dispatch_sample_lost(listener_chain(), instance_handle(), change->total_count, change->total_count_change);
    }
    return c;
}

std::uint64_t DataReaderBase::requested_deadline_missed_status() {
    if (!runtime_ || !entity_id_) return 0;
    const std::uint64_t c = runtime_->user_reader_requested_deadline_missed(*entity_id_);
    if (auto change = count_change(last_requested_deadline_missed_count_, c)) {
        dispatch_requested_deadline_missed(
            listener_chain(), instance_handle(),
            RequestedDeadlineMissedStatus{change->total_count, change->total_count_change, 0});
    }
    return c;
}

// --- listeners ---------------------------------------------------------------------

void DataReaderBase::set_listener(std::shared_ptr<DataReaderListener> listener, StatusMask mask) {
    ListenerSlot<DataReaderListener> previous{std::move(listener), mask};
    auto guard = listener_.lock();
    if (!guard) return;
    std::swap(**guard, previous);
}

ReaderListenerChain DataReaderBase::listener_chain() const {
    ListenerSlot<DataReaderListener> own;
    if (auto guard = listener_.lock()) own = **guard;
    return subscriber_.snapshot_reader_chain(std::move(own));
}

template DdsResult<std::vector<RawBytes>> DataReader<RawBytes>::take();
template DdsResult<std::vector<ShapeType>> DataReader<ShapeType>::take();

}  // namespace kaldrin::dcps
