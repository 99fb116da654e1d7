#pragma once
// A data reader's sample channel: what the runtime has received for the
// reader and the reader has not taken yet, bounded by the reader's HISTORY.
//
//   auto [tx, rx] = make_sample_channel(SampleBound::keep_last(1, keyed, "ShapeType"));
//   tx.send(item);            // never blocks; false once the receiver is gone
//   tx.room();                // how many more items a KEEP_ALL reader holds
//   rx.try_recv();            // the oldest item, or nothing
//   rx.recv_until(deadline);  // waits for one
//
// KEEP_LAST depth: each instance (named by the key hash of its sample: the
// key of a shape, one instance for an unkeyed type) keeps its newest `depth`
// samples; a new sample of a full instance replaces the oldest one of that
// instance. Lifecycle changes never replace a sample: one that follows
// another change of the same instance with no sample between is merged into
// it, so an instance holds at most one change more than samples.
//
// KEEP_ALL up to `max_samples` items: send never drops, the feeding roads
// keep to room() instead, or offer() an item, which queues it only when
// there is room (the reliable reader engine holds back what does not fit,
// unacknowledged; a routed local writer keeps it in its history). A road
// that held something back marks the channel (mark_held, or offer with
// `hold`); the reader's take sees the mark (take_held) and asks the runtime
// to release what now fits. What a best-effort road dropped for lack of
// room is counted on the channel (count_lost) for the reader's SAMPLE_LOST.
//
// Senders are copyable; the receiver is move-only. When the last sender is
// gone a waiting receiver returns at once with nothing; when the receiver is
// gone sends are dropped and waits for room end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dcps/runtime/user_sample.hpp"

namespace kaldrin::dcps {

// Items a KEEP_ALL reader holds when its resource limits set no bound.
inline constexpr std::size_t DEFAULT_KEEP_ALL_MAX_SAMPLES = 1024;

struct SampleBound {
    bool keep_all = true;
    // KEEP_LAST: samples per instance (at least 1).
    std::size_t depth = 1;
    // KEEP_ALL: items held at most.
    std::size_t max_samples = DEFAULT_KEEP_ALL_MAX_SAMPLES;
    // How a sample names its instance (KEEP_LAST only).
    bool keyed = false;
    std::string type_name{};

    static SampleBound keep_last(std::size_t depth, bool keyed, std::string type_name) {
        return SampleBound{false, depth == 0 ? 1 : depth, 0, keyed, std::move(type_name)};
    }
    static SampleBound keep_all_up_to(std::size_t max_samples) {
        return SampleBound{true, 0, max_samples == 0 ? DEFAULT_KEEP_ALL_MAX_SAMPLES : max_samples, false, {}};
    }
};

// The instance of an item: its lifecycle key hash, or the key of its sample.
rtps::KeyHash instance_of(const UserSample& item, bool keyed, const std::string& type_name);

// What became of an offered item.
enum class Offered : std::uint8_t {
    Queued,
    // A KEEP_ALL history is full: nothing was queued.
    NoRoom,
    // The receiver is gone: dropped.
    Closed,
};

namespace detail {

struct KeyHashHasher {
    std::size_t operator()(const rtps::KeyHash& k) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : k) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

class SampleChannelState {
public:
    explicit SampleChannelState(SampleBound bound) : bound_(std::move(bound)) {}

    bool send(UserSample item);
    Offered offer(UserSample item, bool hold);
    void count_lost();
    std::uint64_t lost() const;
    std::size_t room() const;
    bool wait_for_room(std::chrono::steady_clock::time_point until);
    std::optional<UserSample> try_recv();
    template <class Wait>
    std::optional<UserSample> recv_with(Wait&& wait);
    std::vector<UserSample> drain();
    bool senders_alive() const;
    std::size_t size() const;
    void mark_held();
    bool take_held();

    void attach_sender();
    void detach_sender();
    void close_receiver();

    const SampleBound& bound() const noexcept { return bound_; }

    mutable std::mutex mutex;
    std::condition_variable ready;
    std::condition_variable room_made;

private:
    struct Entry {
        std::optional<UserSample> item;  // empty: replaced, waiting to be compacted away
        rtps::KeyHash key{};
    };

    std::optional<UserSample> pop_locked();
    void push_locked(UserSample item);
    void push_keep_last(UserSample item);
    void compact();
    void reset_if_empty();

    const SampleBound bound_;
    // Oldest first, from head_; replaced entries stay empty until compacted.
    std::vector<Entry> entries_;
    std::size_t head_ = 0;
    std::size_t live_ = 0;
    // KEEP_LAST: samples held per instance.
    std::unordered_map<rtps::KeyHash, std::size_t, KeyHashHasher> per_instance_;
    std::size_t senders_ = 0;
    // Items best-effort roads dropped for lack of room (saturating).
    std::uint64_t lost_ = 0;
    bool receiver_alive_ = true;
    bool held_ = false;
};

template <class Wait>
std::optional<UserSample> SampleChannelState::recv_with(Wait&& wait) {
    std::unique_lock lock(mutex);
    wait(lock, [&] { return live_ > 0 || senders_ == 0; });
    auto item = pop_locked();
    lock.unlock();
    if (item) room_made.notify_all();
    return item;
}

}  // namespace detail

class SampleSender {
public:
    SampleSender(const SampleSender& o) : state_(o.state_) { state_->attach_sender(); }
    SampleSender(SampleSender&& o) noexcept : state_(std::move(o.state_)) {}
    SampleSender& operator=(SampleSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~SampleSender() {
        if (state_) state_->detach_sender();
    }

    // Queues the item (KEEP_LAST: replacing the oldest sample of a full
    // instance). False, and dropped, when the receiver is gone.
    bool send(UserSample item) const { return state_->send(std::move(item)); }
    // Items a KEEP_ALL reader still has room for (0 when full or beyond);
    // unlimited for KEEP_LAST and once the receiver is gone.
    std::size_t room() const { return state_->room(); }
    // Waits until there is room (the receiver being gone counts) or `until`;
    // true when there is room.
    bool wait_for_room(std::chrono::steady_clock::time_point until) const { return state_->wait_for_room(until); }
    // Queues the item when the history has room for it (a KEEP_LAST one
    // always has). Without room nothing is queued; with `hold` the channel is
    // then marked held, in the same step, so the reader's next take asks for
    // what the road keeps back.
    Offered offer(UserSample item, bool hold) const { return state_->offer(std::move(item), hold); }
    // A road held back what the channel had no room for.
    void mark_held() const { state_->mark_held(); }
    // A best-effort road dropped an item that found no room; and how many
    // it has dropped in all.
    void count_lost() const { state_->count_lost(); }
    std::uint64_t lost() const { return state_->lost(); }
    const SampleBound& bound() const noexcept { return state_->bound(); }

private:
    friend std::pair<SampleSender, class SampleReceiver> make_sample_channel(SampleBound bound);
    explicit SampleSender(std::shared_ptr<detail::SampleChannelState> s) : state_(std::move(s)) {
        state_->attach_sender();
    }
    std::shared_ptr<detail::SampleChannelState> state_;
};

class SampleReceiver {
public:
    SampleReceiver(SampleReceiver&&) noexcept = default;
    SampleReceiver& operator=(SampleReceiver&&) noexcept = default;
    SampleReceiver(const SampleReceiver&) = delete;
    ~SampleReceiver() {
        if (state_) state_->close_receiver();
    }

    std::optional<UserSample> try_recv() { return state_->try_recv(); }
    // Waits for an item until `deadline`; nothing on time-out or when every
    // sender is gone and nothing is queued.
    template <class Clock, class Dur>
    std::optional<UserSample> recv_until(std::chrono::time_point<Clock, Dur> deadline) {
        return state_->recv_with([&](auto& lock, auto pred) { state_->ready.wait_until(lock, deadline, pred); });
    }
    std::optional<UserSample> recv() {
        return state_->recv_with([&](auto& lock, auto pred) { state_->ready.wait(lock, pred); });
    }
    std::vector<UserSample> drain() { return state_->drain(); }
    bool senders_alive() const { return state_->senders_alive(); }
    // Items queued now.
    std::size_t size() const { return state_->size(); }
    // Whether a road held something back since the last call (and clears it).
    bool take_held() { return state_->take_held(); }

private:
    friend std::pair<SampleSender, SampleReceiver> make_sample_channel(SampleBound bound);
    explicit SampleReceiver(std::shared_ptr<detail::SampleChannelState> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::SampleChannelState> state_;
};

std::pair<SampleSender, SampleReceiver> make_sample_channel(SampleBound bound);

// The two ends of a reader's sample channel: the runtime keeps the sender in
// the reader's slot (and in the routes that feed it), the data reader the
// receiver.
using UserSampleSender = SampleSender;
using UserSampleReceiver = SampleReceiver;

}  // namespace kaldrin::dcps
