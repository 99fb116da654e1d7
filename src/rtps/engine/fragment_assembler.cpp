/*
 * Reassembles samples that arrive as DATA_FRAG submessages. FragmentAssembler keeps one
 * FragmentBuffer per pending writer sequence number in pending_. insert checks each fragment's
 * geometry against caps_, finds or creates the buffer, copies the bytes in and records their
 * fragment numbers, and returns the whole sample once every fragment has arrived. A buffer either
 * reserves the whole sample up front or allocates CHUNK_SIZE slices as bytes arrive;
 * reserved_bytes_ sums the up-front reservations and erase releases them. Refused fragments bump a
 * saturating counter and record the reason, missing_fragments reports a pending sample's holes as
 * a FragmentNumberSet, and the remove calls drop pending samples.
 */
#include "rtps/engine/fragment_assembler.hpp"

#include <algorithm>
#include <cstring>

namespace kaldrin::rtps {

namespace {

// Rounds up, for example ceil_div(10, 4) = 3. A zero divisor gives 0, so a zero fragment size
// yields zero fragments rather than a fault. Callers pass 32-bit and 16-bit values, so a + b - 1
// cannot wrap in 64 bits.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return b == 0 ? 0 : (a + b - 1) / b; }

}  // namespace

std::string_view fragment_drop_reason_name(FragmentDropReason reason) noexcept {
    switch (reason) {
        case FragmentDropReason::SampleTooLarge: return "SampleTooLarge";
        case FragmentDropReason::BadFragmentSize: return "BadFragmentSize";
        case FragmentDropReason::BadStartingNumber: return "BadStartingNumber";
        case FragmentDropReason::BeyondSample: return "BeyondSample";
        case FragmentDropReason::BadLength: return "BadLength";
        case FragmentDropReason::InconsistentSample: return "InconsistentSample";
        case FragmentDropReason::NoFragments: return "NoFragments";
        case FragmentDropReason::Evicted: return "Evicted";
        case FragmentDropReason::NoRoom: return "NoRoom";
    }
    // Reached only for a value outside the enumerators, which gets an empty name.
    return "";
}

// ---------------------------------------------------------------------------
// FragmentBuffer

FragmentBuffer::FragmentBuffer(std::uint32_t sample_size, std::uint16_t fragment_size, bool contiguous)
    : sample_size_(sample_size),
      total_fragments_(static_cast<std::uint32_t>(ceil_div(sample_size, fragment_size))),
      fragment_size_(fragment_size),
      contiguous_(contiguous) {
    // A contiguous buffer holds the whole sample, zero-filled, at once. A chunked buffer starts
    // with one null slot per CHUNK_SIZE slice (the last slice may be shorter), and store allocates
    // each slice when it is first touched.
    if (contiguous_) {
        data_.assign(sample_size_, 0);
    } else {
        chunks_.resize(static_cast<std::size_t>(ceil_div(sample_size_, CHUNK_SIZE)));
    }
}

FragmentBuffer FragmentBuffer::create(std::uint32_t sample_size, std::uint16_t fragment_size) {
    return FragmentBuffer(sample_size, fragment_size, true);
}

FragmentBuffer FragmentBuffer::create_chunked(std::uint32_t sample_size, std::uint16_t fragment_size) {
    return FragmentBuffer(sample_size, fragment_size, false);
}

bool FragmentBuffer::complete() const noexcept {
    // A zero-size sample has no fragments and is never complete.
    if (total_fragments_ == 0) return false;
    // Only numbers 1..total_fragments are ever stored, so a single interval
    // from 1 to the total is the complete set.
    return received_.interval_count() == 1 && received_.front() == FragmentNumber{1} &&
           received_.back() == total_fragments_;
}

std::size_t FragmentBuffer::allocated_bytes() const noexcept {
    if (contiguous_) return data_.size();
    std::size_t total = 0;
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        if (!chunks_[i]) continue;
        // Only allocated slices count, and the last slice holds just the remainder of sample_size,
        // so a fully allocated sample counts exactly sample_size bytes.
        total += std::min<std::size_t>(CHUNK_SIZE, sample_size_ - i * CHUNK_SIZE);
    }
    return total;
}

void FragmentBuffer::store(std::uint64_t offset, std::span<const std::uint8_t> bytes, FragmentNumber first,
                           FragmentNumber last) {
    // No bounds check here: insert passes only ranges that bytes_to_copy has kept within
    // sample_size.
    if (!bytes.empty()) {
        if (contiguous_) {
            std::memcpy(data_.data() + offset, bytes.data(), bytes.size());
        } else {
            std::size_t done = 0;
            // The copy may span several slices. Each pass fills from within to the end of one
            // slice, or to the end of the bytes, then moves on to the next slice.
            while (done < bytes.size()) {
                const std::uint64_t at = offset + done;
                const std::size_t index = static_cast<std::size_t>(at / CHUNK_SIZE);
                const std::size_t within = static_cast<std::size_t>(at % CHUNK_SIZE);
                const std::size_t chunk_len = std::min<std::size_t>(CHUNK_SIZE, sample_size_ - index * CHUNK_SIZE);
                auto& chunk = chunks_[index];
                if (!chunk) chunk = std::make_unique<std::uint8_t[]>(chunk_len);  // zero-filled
                const std::size_t n = std::min(bytes.size() - done, chunk_len - within);
                std::memcpy(chunk.get() + within, bytes.data() + done, n);
                done += n;
            }
        }
    }
    // The numbers are recorded even when bytes is empty, so complete and missing_fragments see
    // them.
    received_.insert_range(first, last);
}

std::vector<std::uint8_t> FragmentBuffer::take_data() {
    // The contiguous path moves the bytes out and leaves this buffer empty. insert calls take_data
    // once, just before it erases the entry.
    if (contiguous_) return std::move(data_);
    std::vector<std::uint8_t> out(sample_size_);
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
        if (!chunks_[i]) continue;  // cannot happen for a complete sample; the bytes stay zero
        const std::size_t chunk_len = std::min<std::size_t>(CHUNK_SIZE, sample_size_ - i * CHUNK_SIZE);
        std::memcpy(out.data() + i * CHUNK_SIZE, chunks_[i].get(), chunk_len);
    }
    // Slices are freed once their bytes have been copied.
    chunks_.clear();
    return out;
}

// ---------------------------------------------------------------------------
// FragmentAssembler

namespace {

// How many of a fragment's bytes go into its sample: all of its fragments'
// worth when it does not end with the sample's last fragment, else the rest
// of the sample (further bytes are ignored). Nothing when the bytes do not
// have that length or reach past the end of the sample.
std::optional<std::uint64_t> bytes_to_copy(std::uint64_t offset, std::uint16_t count, std::uint16_t fragment_size,
                                           std::uint32_t sample_size, std::uint64_t total_fragments,
                                           FragmentNumber last, std::size_t available) {
    std::uint64_t to_copy = 0;
    bool length_ok = false;
    // A range that ends before the sample's last fragment must carry exactly count * fragment_size
    // bytes. The range holding the last fragment copies only up to sample_size and ignores any
    // bytes past that. For sample 10 with fragment size 4 (3 fragments): start 1, count 2 needs
    // exactly 8 bytes; start 3, count 1 has offset 8 and copies 2 bytes from any payload of 2 or
    // more.
    if (total_fragments > last) {
        to_copy = std::uint64_t{count} * fragment_size;
        length_ok = available == to_copy;
    } else if (offset <= sample_size) {
        to_copy = sample_size - offset;
        length_ok = available >= to_copy;
    }
    // Also rejects any range whose copy would run past sample_size.
    if (!length_ok || offset + to_copy > sample_size) return std::nullopt;
    return to_copy;
}

}  // namespace

bool FragmentAssembler::well_formed(const DataFragSubmessage& fragment) noexcept {
    const std::uint16_t fragment_size = fragment.fragment_size;
    const FragmentNumber start = fragment.fragment_starting_num;
    const std::uint16_t count = fragment.fragments_in_submessage;
    // Checks the same geometry that insert does, without the caps, the pending state or the drop
    // counter.
    if (fragment_size == 0 || count == 0 || start == 0) return false;
    // Computed in 64 bits, so start + count - 1 cannot wrap for a start near the 32-bit maximum.
    const std::uint64_t last = std::uint64_t{start} + count - 1;
    const std::uint64_t total = ceil_div(fragment.sample_size, fragment_size);
    if (last > total) return false;
    const std::uint64_t offset = std::uint64_t{start - 1} * fragment_size;
    return bytes_to_copy(offset, count, fragment_size, fragment.sample_size, total, static_cast<FragmentNumber>(last),
                         octets_of(fragment.serialized_payload).size())
        .has_value();
}

void FragmentAssembler::refuse(FragmentDropReason reason) noexcept {
    // Saturates at UINT64_MAX instead of wrapping to zero.
    if (dropped_ != UINT64_MAX) ++dropped_;
    last_drop_reason_ = reason;
}

FragmentAssembler::Pending::iterator FragmentAssembler::erase(Pending::iterator it) {
    // Only contiguous buffers were added to reserved_bytes_, so only they are subtracted here.
    // Every removal goes through this function to keep the sum right.
    if (it->second.contiguous()) reserved_bytes_ -= it->second.sample_size();
    return pending_.erase(it);
}

std::optional<FragmentAssembler::Completed> FragmentAssembler::insert(const DataFragSubmessage& fragment) {
    const std::uint16_t fragment_size = fragment.fragment_size;
    const std::uint32_t sample_size = fragment.sample_size;
    const FragmentNumber start = fragment.fragment_starting_num;
    const std::uint16_t count = fragment.fragments_in_submessage;

    // The checks run in this order, so a fragment with several faults reports the first one met.
    if (fragment_size == 0 || fragment_size > caps_.max_fragment_size) {
        refuse(FragmentDropReason::BadFragmentSize);
        return std::nullopt;
    }
    if (count == 0) {
        refuse(FragmentDropReason::NoFragments);
        return std::nullopt;
    }
    if (sample_size > caps_.max_sample_size) {
        refuse(FragmentDropReason::SampleTooLarge);
        return std::nullopt;
    }
    if (start == 0) {
        refuse(FragmentDropReason::BadStartingNumber);
        return std::nullopt;
    }
    const std::uint64_t last_wide = std::uint64_t{start} + count - 1;
    // last_wide is 64-bit so the sum cannot wrap; the clamp brings it into FragmentNumber range
    // before it is compared with the fragment count.
    const FragmentNumber last = static_cast<FragmentNumber>(std::min<std::uint64_t>(last_wide, UINT32_MAX));
    const std::uint64_t fragment_count = ceil_div(sample_size, fragment_size);
    if (last > fragment_count) {
        refuse(FragmentDropReason::BeyondSample);
        return std::nullopt;
    }

    const SequenceNumber sn = fragment.writer_sn;
    auto it = pending_.find(sn);
    if (it != pending_.end()) {
        // Every fragment of one sequence number must repeat the sample and fragment sizes its
        // buffer was created with, because offsets and totals come from them.
        if (it->second.sample_size() != sample_size || it->second.fragment_size() != fragment_size) {
            refuse(FragmentDropReason::InconsistentSample);
            return std::nullopt;
        }
    } else {
        // At the pending limit, the lowest sequence number is evicted and counted as a drop, and
        // the new fragment still proceeds. With a limit of zero nothing can be held, so the
        // fragment is refused.
        if (pending_.size() >= caps_.max_pending_sns) {
            if (pending_.empty()) {
                refuse(FragmentDropReason::NoRoom);
                return std::nullopt;
            }
            erase(pending_.begin());
            refuse(FragmentDropReason::Evicted);
        }
        // Reserve the whole sample only within the allowance; past it the
        // bytes are allocated as fragments arrive.
        const bool whole =
            sample_size <= FragmentBuffer::CHUNK_SIZE ||
            (reserved_bytes_ <= caps_.max_sample_size && sample_size <= caps_.max_sample_size - reserved_bytes_);
        // Samples up to CHUNK_SIZE are always reserved whole, which can push reserved_bytes_ past
        // max_sample_size; the first test in whole keeps the subtraction from wrapping. Example:
        // with max_sample_size 1 000 000 and 700 000 bytes already reserved, a 400 000-byte sample
        // larger than CHUNK_SIZE goes chunked.
        FragmentBuffer buffer = whole ? FragmentBuffer::create(sample_size, fragment_size)
                                      : FragmentBuffer::create_chunked(sample_size, fragment_size);
        if (whole) reserved_bytes_ += sample_size;
        it = pending_.emplace(sn, std::move(buffer)).first;
    }

    FragmentBuffer& buffer = it->second;
    const std::uint64_t offset = std::uint64_t{start - 1} * fragment_size;
    const std::span<const std::uint8_t> bytes = octets_of(fragment.serialized_payload);
    // Measured against the buffer's sizes, which equal the fragment's own after the consistency
    // check.
    const auto to_copy = bytes_to_copy(offset, count, fragment_size, buffer.sample_size(), buffer.total_fragments(),
                                       last, bytes.size());
    // On this path, a buffer created or a sample evicted for this fragment stays that way.
    if (!to_copy) {
        refuse(FragmentDropReason::BadLength);
        return std::nullopt;
    }

    // Bytes beyond to_copy are cut off before storing.
    buffer.store(offset, bytes.first(static_cast<std::size_t>(*to_copy)), start, last);
    if (!buffer.complete()) return std::nullopt;
    // The data is taken before erase destroys the buffer; erase also releases any reservation.
    Completed done{sn, buffer.take_data()};
    erase(it);
    return done;
}

FragmentNumberSet FragmentAssembler::missing_fragments(SequenceNumber sn) const {
    auto it = pending_.find(sn);
    // An unknown sequence number or a zero-fragment sample gives an empty set based at 1.
    if (it == pending_.end() || it->second.total_fragments() == 0) {
        return FragmentNumberSet{1, 0, {}};
    }
    const FragmentBuffer& buffer = it->second;
    const FragmentNumber total = buffer.total_fragments();
    // Only the first 256 missing numbers from the base can be reported; the
    // walk stops there, so a sample of millions of fragments costs no more.
    std::vector<FragmentNumber> missing;
    missing.reserve(RTPS_BITMAP_MAX_BITS);
    std::optional<FragmentNumber> base;
    // The first missing number becomes the base. A number RTPS_BITMAP_MAX_BITS or more past the
    // base ends the walk.
    auto add = [&](FragmentNumber n) {
        if (!base) base = n;
        if (std::uint64_t{n} - *base >= RTPS_BITMAP_MAX_BITS) return false;
        missing.push_back(n);
        return true;
    };
    // Walk the holes between the received intervals.
    std::uint64_t next = 1;  // lowest number not yet known to be received
    bool more = true;
    // Example: total 10 with 1-3 and 6-7 received. The holes give 4 and 5, the tail loop gives 8
    // to 10, so the base is 4 and the missing numbers are 4, 5, 8, 9 and 10.
    for (const auto& [lo, hi] : buffer.received().ranges()) {
        for (std::uint64_t n = next; n < lo && more; ++n) more = add(static_cast<FragmentNumber>(n));
        if (!more) break;
        next = std::uint64_t{hi} + 1;
    }
    // Numbers after the last received interval, up to the total, are missing too.
    for (std::uint64_t n = next; n <= total && more; ++n) more = add(static_cast<FragmentNumber>(n));
    if (!base) {
        // With nothing missing, the base is placed one past the total and held at UINT32_MAX so it
        // cannot wrap to 0.
        const FragmentNumber none_missing = total == UINT32_MAX ? UINT32_MAX : total + 1;
        return FragmentNumberSet::from_missing(none_missing, {});
    }
    return FragmentNumberSet::from_missing(*base, missing);
}

void FragmentAssembler::remove(SequenceNumber sn) {
    auto it = pending_.find(sn);
    // An unknown sequence number is ignored.
    if (it != pending_.end()) erase(it);
}

void FragmentAssembler::remove_range(SequenceNumber lo, SequenceNumber hi) {
    // Both bounds are inclusive; an inverted range removes nothing.
    if (lo > hi) return;
    auto it = pending_.lower_bound(lo);
    while (it != pending_.end() && it->first <= hi) it = erase(it);
}

void FragmentAssembler::remove_up_to(SequenceNumber sn) {
    // Walks from the lowest key and removes every entry up to and including sn, each through erase
    // so its reservation is released.
    auto it = pending_.begin();
    while (it != pending_.end() && it->first <= sn) it = erase(it);
}

}  // namespace kaldrin::rtps
