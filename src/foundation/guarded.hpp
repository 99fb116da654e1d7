#pragma once
// Guarded<T>: shared state together with the mutex that protects it.
//
// A guard that is released while an exception (a FatalError) unwinds through
// its holder marks the state "poisoned": the holder may have left it half
// updated. Later `lock()` calls report that instead of handing the state out,
// so each caller can take its own poisoned branch (a fixed error text, a
// skipped update, an empty lookup). `lock_ignoring_poison()` is for the few
// places that go on with the state unchanged.
//
//   Guarded<std::map<int, int>> m;
//   if (auto g = m.lock()) { (**g)[1] = 2; } else { /* poisoned */ }
//
// With Mutex = std::shared_mutex, `read()` takes a shared lock; only exclusive
// guards poison, as only they can leave the state inconsistent.
#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace kaldrin::foundation {

struct Poisoned {};

template <class T, class Mutex = std::mutex>
class Guarded {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
                owner_->poisoned_.store(true, std::memory_order_release);
            }
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // The underlying lock, for waiting on a condition variable.
        std::unique_lock<Mutex>& native() { return lock_; }

    private:
        friend class Guarded;
        explicit Guard(Guarded* owner) : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {}
        Guarded* owner_;
        std::unique_lock<Mutex> lock_;
        int exceptions_;
    };

    class ReadGuard {
    public:
        const T& operator*() const { return owner_->value_; }
        const T* operator->() const { return &owner_->value_; }

    private:
        friend class Guarded;
        explicit ReadGuard(const Guarded* owner) : owner_(owner), lock_(owner->mutex_) {}
        const Guarded* owner_;
        std::shared_lock<Mutex> lock_;
    };

    Guarded() = default;
    template <class... Args>
    explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Exclusive access, or Poisoned (nothing is held then).
    std::expected<Guard, Poisoned> lock() {
        Guard g(this);
        if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(Poisoned{});
        return g;
    }
    // Exclusive access whether or not the state is poisoned.
    Guard lock_ignoring_poison() { return Guard(this); }

    // Shared access (std::shared_mutex only), or Poisoned.
    std::expected<ReadGuard, Poisoned> read() const
        requires requires(Mutex& m) { m.lock_shared(); }
    {
        ReadGuard g(this);
        if (poisoned_.load(std::memory_order_acquire)) return std::unexpected(Poisoned{});
        return g;
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    mutable Mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

template <class T>
using RwGuarded = Guarded<T, std::shared_mutex>;

}  // namespace kaldrin::foundation
