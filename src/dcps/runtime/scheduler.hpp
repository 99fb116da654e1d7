#pragma once
// The timer queue of a tick thread.
//
//   auto [scheduler, handle] = Scheduler<TickEvent>::create();
//   handle.raise(now, TickEvent::Tick);        // from any thread, never blocks
//   scheduler.drain_channel();                 // raises enter the queue
//   for (auto e : scheduler.drain_due(now)) …  // due events, in (deadline, arrival) order
//
// Raises travel over an unbounded channel and enter a min-heap ordered by
// deadline, then by arrival number, so events raised for one instant leave in
// the order they were raised. Only the thread that owns the Scheduler touches
// the heap; handles are copied freely and used from any thread. A send to a
// scheduler that no longer exists fails, and every caller ignores that.
//
// `discard` removes the queued entries of one event kind: the tick loop calls
// it before it raises the next periodic entry, so a wake-up never leaves a
// second periodic chain behind (at most one periodic entry per event kind is
// ever queued).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/channel.hpp"
#include "foundation/time.hpp"

namespace kaldrin::dcps {

using Instant = std::chrono::steady_clock::time_point;

// The two events of the tick scheduler.
enum class TickEvent : std::uint8_t {
    Tick = 0,       // run the protocol tick
    Housekeep = 1,  // run the housekeeping of the local endpoints
};

// One message on a scheduler's channel: raise `event` at `at`, or end the loop.
template <class E>
struct RaiseMsg {
    enum class Kind : std::uint8_t { Raise, Shutdown };
    Kind kind = Kind::Shutdown;
    Instant at{};
    E event{};

    static RaiseMsg raise(Instant at, E event) { return RaiseMsg{Kind::Raise, at, event}; }
    static RaiseMsg shutdown() { return RaiseMsg{Kind::Shutdown, {}, {}}; }
};

// The sending side of a scheduler's channel.
template <class E>
class SchedulerHandle {
public:
    explicit SchedulerHandle(foundation::Sender<RaiseMsg<E>> tx) : tx_(std::move(tx)) {}

    // False when the scheduler is gone.
    bool raise(Instant at, E event) const { return tx_.send(RaiseMsg<E>::raise(at, event)); }
    bool shutdown() const { return tx_.send(RaiseMsg<E>::shutdown()); }

private:
    foundation::Sender<RaiseMsg<E>> tx_;
};

// What one wait for a message ended with.
enum class WaitOutcome : std::uint8_t {
    Raised,    // a raise entered the queue
    TimedOut,  // nothing arrived in time
    Shutdown,  // a shutdown message arrived
    Closed,    // no handle is left
};

template <class E>
class Scheduler {
public:
    // How long a wait lasts when nothing is queued.
    static constexpr std::chrono::milliseconds IDLE_WAIT{250};

    struct Entry {
        Instant deadline;
        std::uint64_t arrival;
        E event;
    };

    // A scheduler with an empty queue and its handle.
    static std::pair<Scheduler, SchedulerHandle<E>> create() {
        auto [tx, rx] = foundation::make_channel<RaiseMsg<E>>();
        return {Scheduler(std::move(rx)), SchedulerHandle<E>(std::move(tx))};
    }

    Scheduler(Scheduler&&) noexcept = default;
    Scheduler& operator=(Scheduler&&) noexcept = default;

    // Takes every waiting message without blocking; raises enter the queue.
    // True when a shutdown message was among them (messages after it are
    // still taken).
    bool drain_channel() {
        bool shutdown = false;
        for (auto& msg : rx_.drain()) {
            if (msg.kind == RaiseMsg<E>::Kind::Shutdown) {
                shutdown = true;
            } else {
                push(msg.at, msg.event);
            }
        }
        return shutdown;
    }

    // Removes and returns, in queue order, every event due at or before `now`.
    std::vector<E> drain_due(Instant now) {
        std::vector<E> due;
        while (!heap_.empty() && heap_.front().deadline <= now) {
            std::pop_heap(heap_.begin(), heap_.end(), later);
            due.push_back(heap_.back().event);
            heap_.pop_back();
        }
        return due;
    }

    // Waits for one message: until the earliest queued deadline, or for
    // IDLE_WAIT when nothing is queued. A deadline the clock cannot represent
    // waits without limit.
    WaitOutcome wait_one(Instant now) {
        std::optional<RaiseMsg<E>> msg;
        if (heap_.empty()) {
            const auto until = foundation::deadline_after(now, foundation::Duration::from_chrono(IDLE_WAIT));
            msg = until ? rx_.recv_until(*until) : rx_.recv();
        } else {
            msg = rx_.recv_until(std::max(now, heap_.front().deadline));
        }
        if (!msg) return rx_.senders_alive() ? WaitOutcome::TimedOut : WaitOutcome::Closed;
        if (msg->kind == RaiseMsg<E>::Kind::Shutdown) return WaitOutcome::Shutdown;
        push(msg->at, msg->event);
        return WaitOutcome::Raised;
    }

    // Removes every queued entry of `event`; returns how many there were.
    std::size_t discard(E event) {
        const auto before = heap_.size();
        std::erase_if(heap_, [&](const Entry& e) { return e.event == event; });
        std::make_heap(heap_.begin(), heap_.end(), later);
        return before - heap_.size();
    }

    // The queued entries of `event`.
    std::size_t queued(E event) const {
        return static_cast<std::size_t>(
            std::count_if(heap_.begin(), heap_.end(), [&](const Entry& e) { return e.event == event; }));
    }
    std::size_t size() const noexcept { return heap_.size(); }
    std::optional<Instant> earliest_deadline() const {
        if (heap_.empty()) return std::nullopt;
        return heap_.front().deadline;
    }

private:
    explicit Scheduler(foundation::Receiver<RaiseMsg<E>> rx) : rx_(std::move(rx)) {}

    // Heap comparator: the entry that should leave first sits at the front.
    static bool later(const Entry& a, const Entry& b) {
        if (a.deadline != b.deadline) return a.deadline > b.deadline;
        return a.arrival > b.arrival;
    }
    void push(Instant at, E event) {
        heap_.push_back(Entry{at, next_arrival_++, event});
        std::push_heap(heap_.begin(), heap_.end(), later);
    }

    foundation::Receiver<RaiseMsg<E>> rx_;
    std::vector<Entry> heap_;
    std::uint64_t next_arrival_ = 0;
};

}  // namespace kaldrin::dcps
