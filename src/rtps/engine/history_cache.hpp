#pragma once
// HistoryCache: the change store of the reliability engine.
//
//   HistoryCache h(HistoryLimit::keep_last(32), 1024);
//   auto r = h.insert_returning_evicted(CacheChange{payload, 1, ChangeKind::Alive});
//   if (!r) ... r.error() is HistoryInsertError::{Full, Duplicate, ZeroDepth}
//   if (*r) ... (**r) is the evicted change (lowest number), handed back
//   h.max_sn(), h.min_sn(), h.find(sn), h.remove_up_to(sn), h.changes()
//
// An ordered map SequenceNumber -> CacheChange with a depth rule (KeepLast)
// or a sample limit (KeepAll). It takes no lock: its owner (a writer or reader
// engine) is always used under the caller's mutex. Payloads are shared,
// immutable buffers, so storing, evicting and looking up a change never copies
// sample bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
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
    // 16-byte key hash.
    ChangePayload payload{};
    SequenceNumber sequence_number = 0;
    ChangeKind kind = ChangeKind::Alive;
    // Key hash from the inline QoS of a received DATA (reader side); absent
    // for every change a writer stores.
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

class HistoryCache {
public:
    using Map = std::map<SequenceNumber, CacheChange>;

    HistoryCache(HistoryLimit history_limit, std::uint64_t max_samples) noexcept
        : history_limit_(history_limit), max_samples_(max_samples) {}

    // Stores one change. Under KeepLast, when the cache already holds
    // min(depth, max_samples) changes, the lowest one is evicted and returned.
    // On failure the cache is unchanged and the change is dropped.
    std::expected<std::optional<CacheChange>, HistoryInsertError> insert_returning_evicted(CacheChange change);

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

private:
    HistoryLimit history_limit_;
    Map changes_;
    std::uint64_t max_samples_;
};

}  // namespace kaldrin::rtps
