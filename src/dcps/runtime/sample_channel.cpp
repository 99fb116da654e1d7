/*
 * Holds a reader's received items in one vector queue that senders append to and the single
 * receiver pops from head_, all under one mutex. The ready condition wakes receivers, and
 * room_made wakes senders waiting for KEEP_ALL room. KEEP_ALL appends everything; KEEP_LAST goes
 * through push_keep_last, which counts data samples per instance in per_instance_ and blanks
 * replaced entries in place instead of erasing them. Blank entries, and taken ones before head_,
 * count against live_ and are squeezed out by compact once they outnumber the live ones by more
 * than the slack. Notifications are sent after the lock is released.
 */
#include "dcps/runtime/sample_channel.hpp"

#include <span>

#include "cdr/key_hash.hpp"
#include "dcps/runtime/user_receive_road.hpp"

namespace kaldrin::dcps {

namespace {
// Replaced entries tolerated before the queue is compacted: besides this
// slack, at most as many as there are live ones.
constexpr std::size_t COMPACT_SLACK = 32;
// Instance counts kept when the channel empties.
constexpr std::size_t KEPT_INSTANCES = 64;
}  // namespace

rtps::KeyHash instance_of(const UserSample& item, bool keyed, const std::string& type_name) {
    if (const auto* lc = item.lifecycle()) return lc->key_hash;
    const auto* d = item.data();
    // A data item gets a key hash only when its span lies inside the payload with at least 4 bytes
    // before it; any other item, or an unkeyed type, falls into the single unkeyed instance.
    if (!keyed || d == nullptr || !d->payload || d->start < 4 || d->start > d->end || d->end > d->payload->size()) {
        return cdr::UNKEYED_KEY_HASH;
    }
    // The sample with its encapsulation header, as a serialized key is read.
    const std::span<const std::uint8_t> sample(d->payload->data() + d->start - 4, d->end - d->start + 4);
    return key_hash_of_serialized_key(type_name, true, sample);
}

namespace detail {

bool SampleChannelState::send(UserSample item) {
    {
        std::lock_guard lock(mutex);
        // Checked under the same lock that close_receiver empties the queue with, so nothing is
        // queued after that close.
        if (!receiver_alive_) return false;
        push_locked(std::move(item));
    }
    ready.notify_one();
    return true;
}

void SampleChannelState::push_locked(UserSample item) {
    if (!bound_.keep_all) {
        push_keep_last(std::move(item));
        return;
    }
    // When every entry has been taken, the vector is emptied so the queue starts again at index 0
    // instead of growing.
    if (head_ == entries_.size()) {
        entries_.clear();
        head_ = 0;
    }
    entries_.push_back(Entry{std::move(item), {}});
    ++live_;
    compact();
}

Offered SampleChannelState::offer(UserSample item, bool hold) {
    {
        std::lock_guard lock(mutex);
        if (!receiver_alive_) return Offered::Closed;
        // Only KEEP_ALL is bounded here. send skips this check, so live_ can go past max_samples,
        // which room() reports as 0.
        if (bound_.keep_all && live_ >= bound_.max_samples) {
            if (hold) held_ = true;
            return Offered::NoRoom;
        }
        push_locked(std::move(item));
    }
    ready.notify_one();
    return Offered::Queued;
}

void SampleChannelState::count_lost() {
    std::lock_guard lock(mutex);
    // Saturates at the maximum instead of wrapping to 0.
    if (lost_ != UINT64_MAX) ++lost_;
}

std::uint64_t SampleChannelState::lost() const {
    std::lock_guard lock(mutex);
    return lost_;
}

void SampleChannelState::push_keep_last(UserSample item) {
    const rtps::KeyHash key = instance_of(item, bound_.keyed, bound_.type_name);
    if (item.lifecycle()) {
        // Merged into the instance's latest item when that is a change too.
        for (std::size_t i = entries_.size(); i > head_; --i) {
            Entry& e = entries_[i - 1];
            if (!e.item || e.key != key) continue;
            if (const auto* previous = e.item->lifecycle()) {
                UserSample::Lifecycle merged{key, item.lifecycle()->kind};
                // Differing kinds merge into the combined kind, and equal kinds keep that kind.
                // The older entry is blanked and the merged change is queued at the tail.
                if (previous->kind != merged.kind) merged.kind = rtps::ChangeKind::NotAliveDisposedUnregistered;
                e.item.reset();
                --live_;
                item = UserSample{merged};
            }
            break;
        }
        entries_.push_back(Entry{std::move(item), key});
        ++live_;
        compact();
        return;
    }
    // Only data samples are counted, so lifecycle changes never count toward depth. The reference
    // stays valid because the map gets no insertion before it is used below.
    std::size_t& held = per_instance_[key];
    if (held >= bound_.depth) {
        // The oldest sample of the instance goes; a change just before it
        // and one just after it (no sample of the instance between) merge.
        std::optional<std::size_t> change_before;
        for (std::size_t i = head_; i < entries_.size(); ++i) {
            Entry& e = entries_[i];
            if (!e.item || e.key != key) continue;
            if (e.item->lifecycle()) {
                change_before = i;
                continue;
            }
            e.item.reset();
            --live_;
            --held;
            // Example with depth 1: an instance holds change A, a sample, then change B. The
            // sample is blanked, then A is merged into B's kind and blanked, leaving one change
            // where two became adjacent.
            if (change_before) {
                for (std::size_t j = i + 1; j < entries_.size(); ++j) {
                    Entry& next = entries_[j];
                    if (!next.item || next.key != key) continue;
                    if (auto* after = std::get_if<UserSample::Lifecycle>(&next.item->value)) {
                        const auto before_kind = entries_[*change_before].item->lifecycle()->kind;
                        if (before_kind != after->kind) after->kind = rtps::ChangeKind::NotAliveDisposedUnregistered;
                        entries_[*change_before].item.reset();
                        --live_;
                    }
                    break;
                }
            }
            break;
        }
    }
    entries_.push_back(Entry{std::move(item), key});
    ++live_;
    ++held;
    compact();
}

void SampleChannelState::compact() {
    // Taken entries before head_ and replaced ones after it.
    if (entries_.size() - live_ <= live_ + COMPACT_SLACK) return;
    std::size_t out = 0;
    for (std::size_t i = head_; i < entries_.size(); ++i) {
        if (entries_[i].item) {
            // Live entries keep their order, so oldest-first popping is unchanged, and head_
            // restarts at 0.
            if (out != i) entries_[out] = std::move(entries_[i]);
            ++out;
        }
    }
    entries_.resize(out);
    head_ = 0;
}

void SampleChannelState::reset_if_empty() {
    if (live_ != 0) return;
    entries_.clear();
    head_ = 0;
    if (per_instance_.size() > KEPT_INSTANCES) per_instance_.clear();
}

std::optional<UserSample> SampleChannelState::pop_locked() {
    while (head_ < entries_.size()) {
        Entry& e = entries_[head_++];
        if (!e.item) continue;
        UserSample item = std::move(*e.item);
        e.item.reset();
        --live_;
        // Only KEEP_LAST data samples were counted on push, so only they are uncounted here. The >
        // 0 test keeps a count from wrapping if the instance was already at zero.
        if (!bound_.keep_all && item.data()) {
            // Emptied instances keep their entry (no allocation for the next
            // sample of a steady stream) until the channel empties with
            // many of them.
            const auto it = per_instance_.find(e.key);
            if (it != per_instance_.end() && it->second > 0) --it->second;
        }
        // This is the same reset as reset_if_empty, done as soon as the last item is taken so the
        // next push starts at index 0.
        if (live_ == 0) {
            entries_.clear();
            head_ = 0;
            if (per_instance_.size() > KEPT_INSTANCES) per_instance_.clear();
        }
        return item;
    }
    reset_if_empty();
    return std::nullopt;
}

std::size_t SampleChannelState::room() const {
    std::lock_guard lock(mutex);
    // A reader that is gone holds nothing back: what is sent to it is
    // dropped, and its writers must not wait for it.
    if (!receiver_alive_ || !bound_.keep_all) return std::numeric_limits<std::size_t>::max();
    // Example: with max_samples 1024 and 1030 items queued by send, this gives 0 rather than a
    // wrapped huge value.
    return live_ >= bound_.max_samples ? 0 : bound_.max_samples - live_;
}

bool SampleChannelState::wait_for_room(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex);
    // Same condition as room() > 0. It is rechecked under the lock each time room_made wakes the
    // wait or the deadline passes.
    const auto has_room = [&] { return !receiver_alive_ || !bound_.keep_all || live_ < bound_.max_samples; };
    return room_made.wait_until(lock, until, has_room);
}

std::optional<UserSample> SampleChannelState::try_recv() {
    std::optional<UserSample> item;
    {
        std::lock_guard lock(mutex);
        item = pop_locked();
    }
    // Wakes every writer waiting in wait_for_room, after unlocking so they do not wake into a held
    // mutex.
    if (item) room_made.notify_all();
    return item;
}

std::vector<UserSample> SampleChannelState::drain() {
    std::vector<UserSample> out;
    {
        std::lock_guard lock(mutex);
        out.reserve(live_);
        while (auto item = pop_locked()) out.push_back(std::move(*item));
    }
    // Notifies even when nothing was drained.
    room_made.notify_all();
    return out;
}

bool SampleChannelState::senders_alive() const {
    std::lock_guard lock(mutex);
    return senders_ > 0;
}

std::size_t SampleChannelState::size() const {
    std::lock_guard lock(mutex);
    return live_;
}

void SampleChannelState::mark_held() {
    std::lock_guard lock(mutex);
    held_ = true;
}

bool SampleChannelState::take_held() {
    std::lock_guard lock(mutex);
    return std::exchange(held_, false);
}

void SampleChannelState::attach_sender() {
    std::lock_guard lock(mutex);
    ++senders_;
}

void SampleChannelState::detach_sender() {
    bool last;
    {
        std::lock_guard lock(mutex);
        last = --senders_ == 0;
    }
    // Wakes every receiver blocked in recv_with. Its predicate now holds with senders_ at 0, so it
    // returns nothing when the queue is empty.
    if (last) ready.notify_all();
}

void SampleChannelState::close_receiver() {
    {
        std::lock_guard lock(mutex);
        receiver_alive_ = false;
        // Queued items are dropped at once. With receiver_alive_ false, room() becomes unlimited
        // and waiting writers are released.
        entries_.clear();
        head_ = 0;
        live_ = 0;
        per_instance_.clear();
    }
    room_made.notify_all();
}

}  // namespace detail

std::pair<SampleSender, SampleReceiver> make_sample_channel(SampleBound bound) {
    // The sender's private constructor attaches it, so senders_ starts at 1 and reaches 0 only
    // when the last copy holding the state is destroyed.
    auto state = std::make_shared<detail::SampleChannelState>(std::move(bound));
    return {SampleSender(state), SampleReceiver(state)};
}

}  // namespace kaldrin::dcps
