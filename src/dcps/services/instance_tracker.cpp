/*
 * Tracks instances by key hash, giving each a handle, a life-cycle state, registration and sample
 * counts, timestamps and an exclusive owner. Inner holds two maps behind one lock: records by key
 * hash, and a by_handle index back to the key hash. find_or_create fills both, and autopurge
 * erases from both. The handle counter is a separate atomic, and copies of a tracker share both it
 * and Inner. Registrations and samples bring an instance back to Alive and count a generation;
 * dispose and unregister move it to a NOT_ALIVE state; autopurge removes NOT_ALIVE records once
 * their delay has passed.
 */
#include "dcps/services/instance_tracker.hpp"

#include <chrono>
#include <limits>

namespace kaldrin::dcps {

namespace {

template <class T>
void saturating_increment(T& v) {
    // Stops at the type's maximum instead of wrapping to 0.
    if (v < std::numeric_limits<T>::max()) ++v;
}

// Leaving a NOT_ALIVE state counts one more generation of that state.
void count_generation(InstanceRecord& r) {
    // Called before the state is set to Alive, so r.state is still the NOT_ALIVE state being left.
    // Any state other than disposed counts as no-writers.
    if (r.state == InstanceState::NotAliveDisposed) {
        saturating_increment(r.disposed_generation_count);
    } else {
        saturating_increment(r.no_writers_generation_count);
    }
}

// now - then in nanoseconds, 0 when now is earlier.
Nanos128 elapsed(InstanceTime now, InstanceTime then) {
    const Nanos128 a = now.as_nanos();
    const Nanos128 b = then.as_nanos();
    // Clamps at 0 when the clock moved backwards, so delays are never negative.
    return a > b ? a - b : 0;
}

}  // namespace

InstanceTime InstanceTime::now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    std::int64_t secs = ns / 1'000'000'000;
    std::int64_t rem = ns % 1'000'000'000;
    // Same normalization as for wall-clock time: -1.5 s becomes -2 s and 500000000 ns.
    if (rem < 0) {
        rem += 1'000'000'000;
        secs -= 1;
    }
    // Seconds outside the int32 range saturate to the nearest bound with 0 nanoseconds.
    if (secs > std::numeric_limits<std::int32_t>::max()) return {std::numeric_limits<std::int32_t>::max(), 0};
    if (secs < std::numeric_limits<std::int32_t>::min()) return {std::numeric_limits<std::int32_t>::min(), 0};
    return {static_cast<std::int32_t>(secs), static_cast<std::uint32_t>(rem)};
}

InstanceTracker::InstanceTracker() : InstanceTracker(1) {}

InstanceTracker::InstanceTracker(InstanceHandle next)
    : inner_(std::make_shared<foundation::Guarded<Inner>>()),
      next_handle_(std::make_shared<std::atomic<InstanceHandle>>(next)) {}

InstanceTracker InstanceTracker::starting_at(InstanceHandle next) { return InstanceTracker(next); }

InstanceHandle InstanceTracker::allocate_handle() {
    for (;;) {
        // Relaxed ordering is enough because only uniqueness matters. When the counter wraps it
        // yields 0, which is skipped, as it is for a tracker started at 0.
        const InstanceHandle h = next_handle_->fetch_add(1, std::memory_order_relaxed);
        if (h != 0) return h;
    }
}

std::pair<InstanceRecord*, bool> InstanceTracker::find_or_create(Inner& inner, const KeyHash& key_hash,
                                                                 std::vector<std::uint8_t>& key_holder) {
    auto it = inner.records.find(key_hash);
    bool created = false;
    if (it == inner.records.end()) {
        InstanceRecord r;
        // The holder is taken only when a record is created; for an existing record the stored
        // holder is kept and the caller's vector is left as it was.
        r.key_holder = std::move(key_holder);
        r.handle = allocate_handle();
        it = inner.records.emplace(key_hash, std::move(r)).first;
        created = true;
    }
    // Assigned on every call. For an existing record the handle and key hash do not change, so the
    // entry stays the same.
    inner.by_handle[it->second.handle] = key_hash;
    return {&it->second, created};
}

InstanceHandle InstanceTracker::register_instance(const KeyHash& key_hash, std::vector<std::uint8_t> key_holder,
                                                  std::optional<InstanceTime> time) {
    auto g = inner_->lock_ignoring_poison();
    auto [r, created] = find_or_create(*g, key_hash, key_holder);
    // Only an existing record leaving a NOT_ALIVE state counts a generation; a newly created
    // record keeps InstanceRecord's default state.
    if (!created && r->state != InstanceState::Alive) {
        count_generation(*r);
        r->state = InstanceState::Alive;
    }
    // The registration count decides in unregister when the last writer has left.
    saturating_increment(r->registrations);
    if (time) r->last_update = time;
    return r->handle;
}

InstanceTracker::Observed InstanceTracker::observe_sample(const KeyHash& key_hash, std::vector<std::uint8_t> key_holder,
                                                          std::optional<InstanceTime> time) {
    auto g = inner_->lock_ignoring_poison();
    auto [r, created] = find_or_create(*g, key_hash, key_holder);
    if (!created && r->state != InstanceState::Alive) {
        count_generation(*r);
        // Marks the revived instance as new; nothing in this file clears the flag.
        r->is_new = true;
        r->state = InstanceState::Alive;
    }
    if (time) r->last_update = time;
    saturating_increment(r->samples);
    // created tells the caller whether this sample made a new record.
    return Observed{r->handle, created};
}

std::optional<InstanceHandle> InstanceTracker::lookup(const KeyHash& key_hash) const {
    auto g = inner_->lock_ignoring_poison();
    auto it = g->records.find(key_hash);
    if (it == g->records.end()) return std::nullopt;
    return it->second.handle;
}

std::optional<InstanceRecord> InstanceTracker::get_by_handle(InstanceHandle handle) const {
    auto g = inner_->lock_ignoring_poison();
    auto k = g->by_handle.find(handle);
    if (k == g->by_handle.end()) return std::nullopt;
    auto it = g->records.find(k->second);
    if (it == g->records.end()) return std::nullopt;
    // Returns a copy taken under the lock, so later changes do not show in it.
    return it->second;
}

bool InstanceTracker::dispose(InstanceHandle handle, std::optional<InstanceTime> time) {
    auto g = inner_->lock_ignoring_poison();
    auto k = g->by_handle.find(handle);
    if (k == g->by_handle.end()) return false;
    auto it = g->records.find(k->second);
    if (it == g->records.end()) return false;
    InstanceRecord& r = it->second;
    // The disposed state overrides any other state, and registrations are left unchanged.
    r.state = InstanceState::NotAliveDisposed;
    if (time) {
        r.last_update = time;
        r.disposed_at = time;
    }
    return true;
}

bool InstanceTracker::unregister(InstanceHandle handle, std::optional<InstanceTime> time) {
    auto g = inner_->lock_ignoring_poison();
    auto k = g->by_handle.find(handle);
    if (k == g->by_handle.end()) return false;
    auto it = g->records.find(k->second);
    if (it == g->records.end()) return false;
    InstanceRecord& r = it->second;
    const std::uint32_t before = r.registrations;
    if (r.registrations > 0) --r.registrations;
    // before < 2 means this call removed the last registration or there was none. With two
    // registrations, the first unregister leaves the instance Alive with one. A disposed instance
    // stays disposed.
    if (before < 2 && r.state != InstanceState::NotAliveDisposed) {
        r.state = InstanceState::NotAliveNoWriters;
        if (time) r.no_writers_at = time;
    }
    if (time) r.last_update = time;
    return true;
}

bool InstanceTracker::should_accept_sample_under_exclusive_ownership(const KeyHash& key_hash, const rtps::Guid& writer,
                                                                     std::int32_t strength) {
    auto g = inner_->lock_ignoring_poison();
    auto it = g->records.find(key_hash);
    // An unknown instance is accepted without recording an owner.
    if (it == g->records.end()) return true;
    auto& owner = it->second.owner;
    // With no owner, or against a stronger writer, this writer takes ownership.
    if (!owner || strength > owner->strength) {
        owner = InstanceOwner{writer, strength};
        return true;
    }
    if (strength < owner->strength) return false;
    const auto mine = writer.to_bytes();
    const auto theirs = owner->writer.to_bytes();
    // At equal strength the lexicographically larger GUID byte array wins and becomes the owner.
    // The current owner itself is accepted, and a smaller GUID is refused.
    if (mine > theirs) {
        owner = InstanceOwner{writer, strength};
        return true;
    }
    return mine == theirs;
}

std::size_t InstanceTracker::release_ownership(const rtps::Guid& writer) {
    auto g = inner_->lock_ignoring_poison();
    std::size_t released = 0;
    for (auto& [key, r] : g->records) {
        // Records this writer owned are left without an owner, so the next sample's writer claims
        // them.
        if (r.owner && r.owner->writer == writer) {
            r.owner.reset();
            ++released;
        }
    }
    return released;
}

bool InstanceTracker::should_deliver_under_time_based_filter(const KeyHash& key_hash, InstanceTime now,
                                                             Nanos128 minimum_separation_ns) const {
    // A separation of zero disables the filter without taking the lock.
    if (minimum_separation_ns == 0) return true;
    auto g = inner_->lock_ignoring_poison();
    auto it = g->records.find(key_hash);
    if (it == g->records.end() || !it->second.last_delivery) return true;
    const Nanos128 now_ns = now.as_nanos();
    const Nanos128 last_ns = it->second.last_delivery->as_nanos();
    // If the clock went back behind the last delivery, the sample is delivered rather than held
    // back.
    if (now_ns < last_ns) return true;
    // Example: last delivery at 10.0 s, now 10.4 s, separation 500 ms; 400 ms < 500 ms, so the
    // sample is not delivered.
    return now_ns - last_ns >= minimum_separation_ns;
}

void InstanceTracker::record_delivery(const KeyHash& key_hash, InstanceTime now) {
    auto g = inner_->lock_ignoring_poison();
    auto it = g->records.find(key_hash);
    // An unknown key is ignored; the caller records a time only after it actually delivers.
    if (it != g->records.end()) it->second.last_delivery = now;
}

std::size_t InstanceTracker::autopurge(InstanceTime now, Nanos128 disposed_delay_ns, Nanos128 no_writers_delay_ns) {
    auto g = inner_->lock_ignoring_poison();
    std::size_t removed = 0;
    for (auto it = g->records.begin(); it != g->records.end();) {
        const InstanceRecord& r = it->second;
        bool purge = false;
        // A NOT_ALIVE record without a timestamp is never purged; this happens when dispose or
        // unregister ran without a time.
        if (r.state == InstanceState::NotAliveDisposed && r.disposed_at) {
            // INFINITE_NANOS disables purging. Example: disposed at 100 s, now 105 s, delay 5e9
            // ns; elapsed 5e9 >= 5e9, so the record is purged.
            purge = disposed_delay_ns != INFINITE_NANOS && elapsed(now, *r.disposed_at) >= disposed_delay_ns;
        } else if (r.state == InstanceState::NotAliveNoWriters && r.no_writers_at) {
            purge = no_writers_delay_ns != INFINITE_NANOS && elapsed(now, *r.no_writers_at) >= no_writers_delay_ns;
        }
        if (purge) {
            // The handle index entry is erased first, because r refers into the record that the
            // next line destroys.
            g->by_handle.erase(r.handle);
            it = g->records.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

std::size_t InstanceTracker::size() const {
    auto g = inner_->lock_ignoring_poison();
    // Counts records of every state, including NOT_ALIVE ones not yet purged.
    return g->records.size();
}

}  // namespace kaldrin::dcps
