#pragma once
// HistoryCache: the change store of the reliability engine.
//
//   HistoryCache h(HistoryLimit::keep_last(32), 1024);
//   auto r = h.insert_returning_evicted(CacheChange{payload, 1, ChangeKind::Alive});
//   if (!r) ... r.error() is HistoryInsertError::{Full, Duplicate, ZeroDepth}
//   if (*r) ... (**r) is the evicted change (lowest number), handed back
//   h.max_sn(), h.min_sn(), h.find(sn), h.remove_up_to(sn), h.changes()
//
// Changes ordered by sequence number, with a depth rule (KeepLast) or a sample
// limit (KeepAll). They live in a ring that grows to the largest size the
// cache reached and is reused from then on: a writer that stores, evicts and
// acknowledges in number order never allocates for its history once warm. It takes no lock: its owner (a writer or reader
// engine) is always used under the caller's mutex. Payloads are shared,
// immutable buffers, so storing, evicting and looking up a change never copies
// sample bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps {

// The serialized bytes of a change, shared by the history, retransmissions and
// the writer's buffer pool. Immutable once stored.
using ChangePayload = std::shared_ptr<const std::vector<std::uint8_t>>;

using KeyHash = std::array<std::uint8_t, 16>;

// What a change means (numbered as RTPS ChangeKind_t; 1 is never produced).
enum class ChangeKind : std::uint8_t {
    Alive = 0,
    NotAliveDisposed = 2,
    NotAliveUnregistered = 3,
    NotAliveDisposedUnregistered = 4,
};

struct CacheChange {
    // Serialized sample; for a lifecycle change written by a writer, the
    // 16-byte key hash followed by the serialized key its DATA carries (if
    // any).
    ChangePayload payload{};
    SequenceNumber sequence_number = 0;
    ChangeKind kind = ChangeKind::Alive;
    // The change's instance: on the reader side the key hash from the inline
    // QoS of a received DATA; on the writer side the key hash of the sample
    // or lifecycle change, when the writer was told it. Changes without one
    // count as one instance of their own.
    std::optional<KeyHash> key_hash{};

    // Writer-side bookkeeping (untouched by the reader):
    // the status bits a lifecycle change was written with, so a repair resends
    // the very same lifecycle DATA;
    std::uint32_t status_info = 0;
    // the fragment size and datagram size this sample was first fragmented
    // with (0 until then). A sample keeps its fragmentation for life: readers
    // reassemble by it, so repairs must cut the same fragments even after the
    // writer's fragmentation settings changed.
    std::uint32_t fragment_size = 0;
    std::uint64_t fragment_mtu = 0;
    // Nonzero: a newer change of its instance (this number) pushed it out of
    // the instance's KEEP_LAST depth, but a reader still had to acknowledge
    // it, so it stays for that reader's repairs (while the superseded
    // changes fit the cache's octet budget). Readers that joined after it
    // was pushed out get a GAP for it.
    SequenceNumber superseded_by = 0;

    std::size_t payload_size() const noexcept { return payload ? payload->size() : 0; }
    bool is_lifecycle() const noexcept { return kind != ChangeKind::Alive; }
};

struct HistoryLimit {
    enum class Kind : std::uint8_t { KeepAll, KeepLast };
    Kind kind = Kind::KeepAll;
    std::uint64_t depth = 0;  // KeepLast only

    static constexpr HistoryLimit keep_all() noexcept { return {Kind::KeepAll, 0}; }
    static constexpr HistoryLimit keep_last(std::uint64_t depth) noexcept { return {Kind::KeepLast, depth}; }
    friend constexpr bool operator==(const HistoryLimit&, const HistoryLimit&) = default;
};

enum class HistoryInsertError : std::uint8_t { Full, Duplicate, ZeroDepth };

// The changes of a history, ascending by number, as (number, change) pairs.
// A ring over one buffer: adding above the highest number and removing the
// lowest cost no allocation and no moves; a number in between is placed by
// shifting the entries above it.
class HistoryChanges {
public:
    using value_type = std::pair<SequenceNumber, CacheChange>;

    template <bool Const>
    class Iter {
    public:
        using Owner = std::conditional_t<Const, const HistoryChanges, HistoryChanges>;
        using iterator_category = std::random_access_iterator_tag;
        using value_type = HistoryChanges::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;

        Iter() = default;
        Iter(Owner* owner, std::size_t index) : owner_(owner), index_(index) {}
        operator Iter<true>() const { return Iter<true>(owner_, index_); }

        reference operator*() const { return owner_->at(index_); }
        pointer operator->() const { return &owner_->at(index_); }
        reference operator[](difference_type n) const { return owner_->at(index_ + n); }
        Iter& operator++() { return ++index_, *this; }
        Iter operator++(int) { return Iter(owner_, index_++); }
        Iter& operator--() { return --index_, *this; }
        Iter operator--(int) { return Iter(owner_, index_--); }
        Iter& operator+=(difference_type n) { return index_ += n, *this; }
        Iter& operator-=(difference_type n) { return index_ -= n, *this; }
        friend Iter operator+(Iter it, difference_type n) { return it += n; }
        friend Iter operator+(difference_type n, Iter it) { return it += n; }
        friend Iter operator-(Iter it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iter& a, const Iter& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const Iter& a, const Iter& b) { return a.index_ == b.index_; }
        friend auto operator<=>(const Iter& a, const Iter& b) { return a.index_ <=> b.index_; }
        std::size_t index() const noexcept { return index_; }

    private:
        Owner* owner_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    iterator begin() noexcept { return iterator(this, 0); }
    iterator end() noexcept { return iterator(this, size_); }
    const_iterator begin() const noexcept { return const_iterator(this, 0); }
    const_iterator end() const noexcept { return const_iterator(this, size_); }
    value_type& front() noexcept { return at(0); }
    const value_type& front() const noexcept { return at(0); }
    value_type& back() noexcept { return at(size_ - 1); }
    const value_type& back() const noexcept { return at(size_ - 1); }

    // The first entry numbered at least / above sn.
    iterator lower_bound(SequenceNumber sn) noexcept { return iterator(this, lower_index(sn)); }
    const_iterator lower_bound(SequenceNumber sn) const noexcept { return const_iterator(this, lower_index(sn)); }
    iterator upper_bound(SequenceNumber sn) noexcept { return iterator(this, upper_index(sn)); }
    const_iterator upper_bound(SequenceNumber sn) const noexcept { return const_iterator(this, upper_index(sn)); }
    iterator find(SequenceNumber sn) noexcept;
    const_iterator find(SequenceNumber sn) const noexcept;
    bool contains(SequenceNumber sn) const noexcept { return find(sn) != end(); }

    // Places the change by its number (which must not be held yet).
    void insert(SequenceNumber sn, CacheChange change);
    // Takes the lowest entry out (the cache must not be empty).
    CacheChange pop_front();
    // Takes the entry at `index` (below size()) out; the entries below it
    // move up by one.
    CacheChange erase_at(std::size_t index);
    // Drops every entry for which pred(number, change) holds; the others
    // keep their order.
    template <class Pred>
    void erase_if(Pred pred) {
        std::size_t kept_from = size_;
        for (std::size_t r = size_; r-- > 0;) {
            if (pred(at(r).first, at(r).second)) continue;
            if (--kept_from != r) at(kept_from) = std::move(at(r));
        }
        drop_front(kept_from);
    }
    // Drops the n lowest entries.
    void drop_front(std::size_t n);

private:
    value_type& at(std::size_t i) noexcept { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    const value_type& at(std::size_t i) const noexcept { return slots_[(head_ + i) & (slots_.size() - 1)]; }
    // Whether the held numbers have no holes (size_ > 0).
    bool contiguous() const noexcept;
    std::size_t lower_index(SequenceNumber sn) const noexcept;
    std::size_t upper_index(SequenceNumber sn) const noexcept;
    void grow();

    // A power of two in size (or empty); entries head_ .. head_ + size_ - 1.
    std::vector<value_type> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

class HistoryCache {
public:
    using Map = HistoryChanges;

    HistoryCache(HistoryLimit history_limit, std::uint64_t max_samples) noexcept
        : history_limit_(history_limit), max_samples_(max_samples) {}

    // Stores one change. `acknowledged` is the highest number every reader
    // that acknowledges has acknowledged (a writer's cache); a cache without
    // acknowledgements (a reader's) passes nothing.
    //
    // Under KeepLast the depth counts per instance (the change's key hash):
    // when the cache already holds `depth` current changes of the new
    // change's instance, the lowest of them is pushed out; otherwise, when it
    // holds max_samples changes in all, the lowest one is evicted. A change
    // pushed out above `acknowledged` stays, marked superseded, until that
    // number reaches it or the superseded changes held pass the superseded
    // budget (octets of payload), which drops the oldest of them first; one
    // at or below it is evicted.
    //
    // Under KeepAll a full cache evicts its lowest change only when it is at
    // or below `acknowledged`; otherwise (and always without `acknowledged`)
    // it refuses the change with Full: it never drops a change a reader
    // still needs.
    //
    // The evicted change (at most one) is returned; other changes dropped on
    // the way are released. On failure the cache is unchanged and the change
    // is dropped.
    std::expected<std::optional<CacheChange>, HistoryInsertError> insert_returning_evicted(
        CacheChange change, std::optional<SequenceNumber> acknowledged = std::nullopt);

    // Drops every change numbered <= sn; returns how many were dropped.
    std::uint64_t remove_up_to(SequenceNumber sn);

    std::optional<SequenceNumber> max_sn() const noexcept;
    std::optional<SequenceNumber> min_sn() const noexcept;

    const CacheChange* find(SequenceNumber sn) const noexcept;
    // For the owner's bookkeeping fields only; never change `sequence_number`.
    CacheChange* find_mut(SequenceNumber sn) noexcept;

    const Map& changes() const noexcept { return changes_; }
    // For walking changes while updating their bookkeeping fields; keys and
    // sequence numbers must stay as they are.
    Map& changes_mut() noexcept { return changes_; }
    std::size_t size() const noexcept { return changes_.size(); }
    bool empty() const noexcept { return changes_.empty(); }
    HistoryLimit history_limit() const noexcept { return history_limit_; }
    std::uint64_t max_samples() const noexcept { return max_samples_; }
    // Replaces the depth rule and the sample limit for later inserts; the
    // changes held now all stay (a smaller limit takes effect one eviction
    // per insert).
    void set_limits(HistoryLimit history_limit, std::uint64_t max_samples) noexcept {
        history_limit_ = history_limit;
        max_samples_ = max_samples;
    }
    // The most octets of payload the superseded changes may hold together
    // (unlimited unless set); past it the oldest of them go. Takes effect
    // with the next change superseded.
    void set_superseded_budget(std::uint64_t octets) noexcept { superseded_budget_ = octets; }
    std::uint64_t superseded_budget() const noexcept { return superseded_budget_; }
    // Superseded changes held, and their payload octets.
    std::uint64_t superseded_count() const noexcept { return superseded_; }
    std::uint64_t superseded_octets() const noexcept { return superseded_octets_; }

private:
    HistoryLimit history_limit_;
    Map changes_;
    std::uint64_t max_samples_;
    // Drops superseded changes, oldest first, until their octets are within
    // the budget; returns the first one dropped.
    std::optional<CacheChange> trim_superseded();
    // Forgets a superseded change that leaves the cache.
    void forget_superseded(const CacheChange& change) noexcept;

    // The superseded changes held, their payload octets, and the lowest of
    // their numbers (at most the lowest held: changes also leave by other
    // ways), so a look for acknowledged ones is made only when one can be
    // there.
    std::uint64_t superseded_ = 0;
    std::uint64_t superseded_octets_ = 0;
    std::uint64_t superseded_budget_ = std::numeric_limits<std::uint64_t>::max();
    SequenceNumber lowest_superseded_ = std::numeric_limits<SequenceNumber>::max();
};

}  // namespace kaldrin::rtps
