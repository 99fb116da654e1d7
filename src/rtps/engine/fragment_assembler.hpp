#pragma once
// FragmentAssembler: rebuilds the samples one remote writer sent as DATA_FRAG
// submessages.
//
//   FragmentAssembler a(AssemblerCaps{.max_pending_sns = 64,
//                                     .max_sample_size = 16 * 1024 * 1024,
//                                     .max_fragment_size = 0xFFFF});
//   if (auto done = a.insert(data_frag)) { done->first (sn), done->second (bytes) }
//   a.missing_fragments(sn);      // NACK_FRAG set of a pending sample
//   a.pending();                  // partly received samples, ascending
//   a.remove(sn); a.remove_range(lo, hi);   // owner drops samples it no longer wants
//   a.dropped(); a.last_drop_reason();
//
// The assembler never fails: a refused fragment is counted in `dropped` with
// its reason and forgotten. Memory is bounded by the caps, and a peer's
// announced sample size alone never reserves more than `max_sample_size`
// bytes over all pending samples: a sample whose size fits the remaining
// allowance gets its whole buffer at once (fragments land at their final
// offset, completion hands the buffer over without a copy); any other sample
// stores fragments in chunks allocated as they arrive and is joined once at
// completion.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "rtps/engine/reader_proxy.hpp"
#include "rtps/wire/submessages.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps {

struct AssemblerCaps {
    // Most sequence numbers pending at once; must be > 0 for a reader.
    std::uint64_t max_pending_sns = 64;
    // Largest accepted sample size in bytes.
    std::uint64_t max_sample_size = 16 * 1024 * 1024;
    // Largest accepted fragment size; 0xFFFF admits every non-zero size.
    std::uint16_t max_fragment_size = 0xFFFF;

    friend constexpr bool operator==(const AssemblerCaps&, const AssemblerCaps&) = default;
};

// Why a fragment was refused or a pending sample discarded (codes 0 to 8).
enum class FragmentDropReason : std::uint8_t {
    SampleTooLarge = 0,
    BadFragmentSize = 1,
    BadStartingNumber = 2,
    BeyondSample = 3,
    BadLength = 4,
    InconsistentSample = 5,
    NoFragments = 6,
    Evicted = 7,
    NoRoom = 8,
};

// "SampleTooLarge", "BadFragmentSize", ...
std::string_view fragment_drop_reason_name(FragmentDropReason reason) noexcept;

// One partly received sample.
class FragmentBuffer {
public:
    // Bytes per chunk of a sample stored in chunks.
    static constexpr std::size_t CHUNK_SIZE = 16 * 1024;

    // A zero-filled buffer of `sample_size` bytes allocated at once.
    static FragmentBuffer create(std::uint32_t sample_size, std::uint16_t fragment_size);
    // A buffer that allocates its bytes chunk by chunk as fragments arrive.
    static FragmentBuffer create_chunked(std::uint32_t sample_size, std::uint16_t fragment_size);

    std::uint32_t sample_size() const noexcept { return sample_size_; }
    std::uint16_t fragment_size() const noexcept { return fragment_size_; }
    // ceil(sample_size / fragment_size); 0 when the fragment size is 0.
    std::uint32_t total_fragments() const noexcept { return total_fragments_; }
    // Fragment numbers already stored.
    const IntervalSet<FragmentNumber>& received() const noexcept { return received_; }
    // total_fragments != 0 and every fragment 1..total_fragments stored.
    bool complete() const noexcept;
    // Whether the whole buffer was allocated up front.
    bool contiguous() const noexcept { return contiguous_; }
    // Bytes currently allocated for the sample.
    std::size_t allocated_bytes() const noexcept;

    // Copies `bytes` to `offset` (the caller checked the bounds) and records
    // fragments first..last as received.
    void store(std::uint64_t offset, std::span<const std::uint8_t> bytes, FragmentNumber first, FragmentNumber last);
    // The sample bytes (exactly sample_size of them); leaves the buffer empty.
    std::vector<std::uint8_t> take_data();

private:
    FragmentBuffer(std::uint32_t sample_size, std::uint16_t fragment_size, bool contiguous);

    std::vector<std::uint8_t> data_;                       // contiguous
    std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;  // chunked; null until touched
    IntervalSet<FragmentNumber> received_;
    std::uint32_t sample_size_ = 0;
    std::uint32_t total_fragments_ = 0;
    std::uint16_t fragment_size_ = 0;
    bool contiguous_ = true;
};

class FragmentAssembler {
public:
    using Pending = std::map<SequenceNumber, FragmentBuffer>;
    using Completed = std::pair<SequenceNumber, std::vector<std::uint8_t>>;

    explicit FragmentAssembler(AssemblerCaps caps) noexcept : caps_(caps) {}

    // Stores one DATA_FRAG; returns (sequence number, sample bytes) from the
    // call that completes the sample, nothing otherwise.
    std::optional<Completed> insert(const DataFragSubmessage& fragment);

    // Whether the fragment is a sound part of the sample it announces, caps
    // aside: a fragment size, at least one fragment, numbers within the
    // sample's fragment count and bytes of the length those fragments have.
    static bool well_formed(const DataFragSubmessage& fragment) noexcept;

    // The fragments of pending sample sn not yet received (base 1 and no
    // bits when sn is not pending). At most 256 numbers from the base.
    FragmentNumberSet missing_fragments(SequenceNumber sn) const;

    // Drops a pending sample (no count, no reason).
    void remove(SequenceNumber sn);
    // Drops every pending sample numbered lo..hi.
    void remove_range(SequenceNumber lo, SequenceNumber hi);
    // Drops every pending sample numbered <= sn.
    void remove_up_to(SequenceNumber sn);

    const Pending& pending() const noexcept { return pending_; }
    bool has_pending() const noexcept { return !pending_.empty(); }
    const AssemblerCaps& caps() const noexcept { return caps_; }
    std::uint64_t dropped() const noexcept { return dropped_; }
    std::optional<FragmentDropReason> last_drop_reason() const noexcept { return last_drop_reason_; }
    // Bytes held by buffers allocated whole, over all pending samples.
    std::uint64_t reserved_bytes() const noexcept { return reserved_bytes_; }

private:
    void refuse(FragmentDropReason reason) noexcept;
    Pending::iterator erase(Pending::iterator it);

    Pending pending_;
    AssemblerCaps caps_;
    std::uint64_t dropped_ = 0;
    std::optional<FragmentDropReason> last_drop_reason_;
    std::uint64_t reserved_bytes_ = 0;
};

}  // namespace kaldrin::rtps
