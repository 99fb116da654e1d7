#pragma once
// An unbounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = make_channel<int>();
//   tx.send(1);                        // never blocks; false once the receiver is gone
//   rx.try_recv();                     // std::optional<int>, never blocks
//   rx.recv_until(deadline);           // waits until an item, the deadline, or no sender is left
//   rx.drain();                        // everything queued now, in order
//
// Senders are copyable; the receiver is move-only. When the last sender is
// gone, a waiting receiver returns at once with nothing.
//
// The queue is a ring that keeps its capacity: a steady stream whose items
// are taken as they come allocates nothing once the ring has grown to the
// largest backlog (a ring grown beyond 4096 slots is let go when it empties).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace kaldrin::foundation {

namespace detail {

// First-in first-out storage of a channel: a power-of-two ring of slots.
template <class T>
class RingQueue {
public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    void push_back(T value) {
        if (size_ == slots_.size()) grow();
        slots_[(head_ + size_) & (slots_.size() - 1)].emplace(std::move(value));
        ++size_;
    }
    // The queue must not be empty.
    T pop_front() {
        auto& slot = slots_[head_];
        T value = std::move(*slot);
        slot.reset();
        head_ = (head_ + 1) & (slots_.size() - 1);
        if (--size_ == 0) settle();
        return value;
    }
    void clear() {
        for (auto& slot : slots_) slot.reset();
        size_ = 0;
        settle();
    }

private:
    static constexpr std::size_t KEPT_CAPACITY = 4096;

    void grow() {
        std::vector<std::optional<T>> bigger(slots_.empty() ? 16 : slots_.size() * 2);
        for (std::size_t i = 0; i < size_; ++i) {
            bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        }
        slots_ = std::move(bigger);
        head_ = 0;
    }
    void settle() {
        head_ = 0;
        if (slots_.size() > KEPT_CAPACITY) std::vector<std::optional<T>>().swap(slots_);
    }

    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable ready;
    RingQueue<T> queue;
    std::size_t senders = 0;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <class T>
class Sender {
public:
    Sender(const Sender& o) : state_(o.state_) { attach(); }
    Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
    Sender& operator=(Sender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Queues the value. Returns false (and drops it) when the receiver is gone.
    bool send(T value) const {
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->ready.notify_one();
        return true;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) { attach(); }
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        bool last;
        {
            std::lock_guard lock(state_->mutex);
            last = --state_->senders == 0;
        }
        if (last) state_->ready.notify_all();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->queue.clear();
    }

    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    // Waits for an item until `deadline`; std::nullopt on time-out or when
    // every sender is gone and nothing is queued.
    template <class Clock, class Dur>
    std::optional<T> recv_until(std::chrono::time_point<Clock, Dur> deadline) {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    // Waits without a deadline.
    std::optional<T> recv() {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop_locked();
    }

    std::vector<T> drain() {
        std::vector<T> out;
        std::lock_guard lock(state_->mutex);
        out.reserve(state_->queue.size());
        while (!state_->queue.empty()) out.push_back(state_->queue.pop_front());
        return out;
    }

    bool senders_alive() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders > 0;
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
    std::optional<T> pop_locked() {
        if (state_->queue.empty()) return std::nullopt;
        return state_->queue.pop_front();
    }
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kaldrin::foundation
