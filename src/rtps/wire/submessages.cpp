/*
 * Encodes and decodes the bodies of RTPS submessages, along with the sequence- and fragment-number
 * sets they embed and a pool that recycles payload buffers. Writers return the body octets plus
 * the flags byte, with E set for little-endian. Readers take a body and its flags, use E to pick
 * the byte order, and check a minimum length first so the fixed fields can be dereferenced
 * unchecked. Variable-length parts are bounded against the remaining body before anything is
 * allocated for them. Decoded DATA and DATA_FRAG payloads go through copy_octets, optionally
 * backed by an OctetsPool whose buffers are reused once no one else holds them.
 */
#include "rtps/wire/submessages.hpp"

#include <algorithm>
#include <atomic>

namespace kaldrin::rtps {

namespace {

// The E flag carries the body's byte order: set means little-endian.
constexpr bool is_le(std::uint8_t flags) noexcept { return (flags & submessage_flag::E) != 0; }

// Rounds up to whole 32-bit words: 0 gives 0, 1 and 32 give 1, 33 gives 2. Widening to size_t
// first keeps num_bits + 31 from wrapping near UINT32_MAX.
std::size_t words_for(std::uint32_t num_bits) noexcept { return (std::size_t{num_bits} + 31) / 32; }

// Builds an end-of-data error typed for the caller's result, recording how many octets were needed
// and at which offset.
template <typename T>
WireResult<T> eof(std::size_t needed, std::size_t offset) {
    return std::unexpected(WireCodecError::unexpected_eof(needed, offset));
}

// Remaining octets from pos (0 when pos is past the end).
std::size_t remaining_from(std::span<const std::uint8_t> body, std::size_t pos) noexcept {
    return pos < body.size() ? body.size() - pos : 0;
}

// Compares the viewed contents by size and then octet by octet, so two payloads held in different
// buffers are equal when their octets match.
bool same_octets(const SharedOctets& a, const SharedOctets& b) noexcept {
    auto x = octets_of(a);
    auto y = octets_of(b);
    return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}

}  // namespace

// ---------------------------------------------------------------------------
// OctetsPool

SharedOctets OctetsPool::copy(std::span<const std::uint8_t> bytes) {
    // Returns the first pooled buffer that only the pool holds (use_count 1), overwriting its
    // contents. Otherwise it allocates a new buffer and, when pooling is enabled, keeps it for
    // later reuse.
    for (auto& buffer : buffers_) {
        if (buffer.use_count() != 1) continue;
        // Only the pool holds it: whoever released it is done reading (the
        // fence orders the refill after those reads; use_count is a relaxed
        // load).
        std::atomic_thread_fence(std::memory_order_acquire);
        // assign reuses the vector's existing capacity when it is large enough, which is what
        // makes recycling pay off.
        buffer->assign(bytes.begin(), bytes.end());
        return buffer;
    }
    auto fresh = std::make_shared<std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    // With max_buffers_ at 0 nothing is kept, so every call allocates.
    if (max_buffers_ == 0) return fresh;
    if (buffers_.size() < max_buffers_) {
        buffers_.push_back(fresh);
    } else {
        // Every buffer is still held: the oldest place goes to the new one.
        buffers_[next_replace_] = fresh;
        // Replacement slots cycle round-robin. With max_buffers_ 2 and both slots held, the next
        // calls replace slot 0, then 1, then 0 again. Holders of a replaced buffer keep it alive
        // through their own shared pointer.
        next_replace_ = (next_replace_ + 1) % max_buffers_;
    }
    return fresh;
}

// ---------------------------------------------------------------------------
// Number sets

template <typename Number>
void NumberSet<Number>::write_to(std::vector<std::uint8_t>& out, bool little_endian) const {
    // Writes the base, then num_bits clamped to RTPS_BITMAP_MAX_BITS, then the bitmap words. Words
    // missing from bitmap are written as 0. Example: num_bits 40 with a one-word bitmap writes two
    // words, the second zero.
    WireWriter w(out, little_endian);
    NumberSetBase<Number>::write(w, base);
    const std::uint32_t nb = num_bits < RTPS_BITMAP_MAX_BITS ? num_bits : RTPS_BITMAP_MAX_BITS;
    w.u32(nb);
    const std::size_t words = words_for(nb);
    for (std::size_t i = 0; i < words; ++i) w.u32(i < bitmap.size() ? bitmap[i] : 0);
}

// Must use the same clamp as write_to, because callers reserve body space with it.
template <typename Number>
std::size_t NumberSet<Number>::wire_size() const noexcept {
    return NumberSetBase<Number>::WIRE_SIZE + 4 +
           4 * words_for(num_bits < RTPS_BITMAP_MAX_BITS ? num_bits : RTPS_BITMAP_MAX_BITS);
}

// pos and the returned end are offsets into the whole body. The reader is given pos as its base,
// so error offsets also count from the start of body.
template <typename Number>
WireResult<typename NumberSet<Number>::Read> NumberSet<Number>::read_from(std::span<const std::uint8_t> body,
                                                                          std::size_t pos, bool little_endian) {
    constexpr std::size_t base_size = NumberSetBase<Number>::WIRE_SIZE;
    // Checked before body.subspan(pos), which must not be called with pos past the end.
    if (remaining_from(body, pos) < base_size) return eof<Read>(base_size, pos);
    WireReader r(body.subspan(pos), little_endian, pos);
    Read out;
    out.set.base = NumberSetBase<Number>::read(r);
    auto nb = r.u32();
    if (!nb) return std::unexpected(nb.error());
    // Unlike write_to, which clamps, a count over the cap on input is rejected as invalid.
    if (*nb > RTPS_BITMAP_MAX_BITS) return std::unexpected(WireCodecError::invalid(NumberSetBase<Number>::CAP_TEXT));
    const std::size_t words = words_for(*nb);
    // Checked before the words are allocated.
    if (auto ok = r.require(4 * words); !ok) return std::unexpected(ok.error());
    out.set.bitmap.resize(words);
    // These unchecked reads are covered by the require(4 * words) above.
    for (std::size_t i = 0; i < words; ++i) out.set.bitmap[i] = *r.u32();
    out.set.num_bits = *nb;
    // end points just past the last bitmap word, where the submessage's next field starts.
    out.end = pos + r.position();
    return out;
}

template <typename Number>
bool NumberSet<Number>::bit(std::uint32_t i) const noexcept {
    // Bits run from the most significant end of each word. Bit 0 is the top bit of word 0, and bit
    // 33 is word 1 shifted right by 30.
    if (i >= num_bits) return false;
    const std::size_t word = i / 32;
    if (word >= bitmap.size()) return false;
    return (bitmap[word] >> (31 - (i % 32))) & 1u;
}

template <typename Number>
std::uint32_t NumberSet<Number>::bit_limit() const noexcept {
    // The smaller of num_bits and the bits the bitmap actually holds. Example: num_bits 64 with a
    // one-word bitmap gives 32.
    const std::uint64_t cap = std::uint64_t{32} * bitmap.size();
    return num_bits < cap ? num_bits : static_cast<std::uint32_t>(cap);
}

template <typename Number>
bool NumberSet<Number>::contains(Number n) const noexcept {
    // The distance from base is taken in 64 bits. Testing it against bit_limit, which fits in 32
    // bits, makes the later narrowing cast exact. Example: base 10 and n 15 test bit 5.
    if (n < base) return false;
    const std::uint64_t d = static_cast<std::uint64_t>(n) - static_cast<std::uint64_t>(base);
    return d < bit_limit() && bit(static_cast<std::uint32_t>(d));
}

template <typename Number>
std::vector<Number> NumberSet<Number>::members() const {
    std::vector<Number> out;
    // Members are collected in the order for_each_member visits them.
    for_each_member([&](Number n) { out.push_back(n); });
    return out;
}

template <typename Number>
NumberSet<Number> NumberSet<Number>::from_missing(Number base, std::span<const Number> missing) {
    NumberSet s;
    s.base = base;
    // An empty list, or one whose last entry is below base, gives a set holding only base.
    if (missing.empty() || missing.back() < base) return s;
    const std::uint64_t span = static_cast<std::uint64_t>(missing.back()) - static_cast<std::uint64_t>(base);
    s.num_bits = span >= RTPS_BITMAP_MAX_BITS ? RTPS_BITMAP_MAX_BITS : static_cast<std::uint32_t>(span + 1);
    s.bitmap.assign(words_for(s.num_bits), 0);
    for (Number m : missing) {
        if (m < base) continue;
        const std::uint64_t d = static_cast<std::uint64_t>(m) - static_cast<std::uint64_t>(base);
        if (d >= s.num_bits) continue;
        s.bitmap[d / 32] |= 1u << (31 - d % 32);
    }
    return s;
}

// Explicit instantiations let the template definitions in this file link for the two number types.
template struct NumberSet<SequenceNumber>;
template struct NumberSet<FragmentNumber>;

// ---------------------------------------------------------------------------
// DATA

std::uint8_t DataSubmessage::flags(bool little_endian) const noexcept {
    // Example: a dispose with key_flag set and a payload gets E/Q as applicable plus K, but no D.
    std::uint8_t f = little_endian ? submessage_flag::E : 0;
    if (inline_qos) f |= submessage_flag::DATA_Q;
    // D means "the payload is serialized data": never on a key-only
    // (dispose/unregister) DATA and never on a DATA without payload.
    if (!key_flag && !octets_of(serialized_payload).empty()) f |= submessage_flag::DATA_D;
    if (key_flag) f |= submessage_flag::DATA_K;
    if (non_standard_payload_flag) f |= submessage_flag::DATA_N;
    return f;
}

// Writes the fixed part and then the inline QoS list, if there is one. write_body appends the
// payload right after this, so the QoS must come before the payload.
void DataSubmessage::append_head(std::vector<std::uint8_t>& out, bool little_endian) const {
    WireWriter w(out, little_endian);
    w.u16(extra_flags);
    w.u16(16);  // octetsToInlineQos: from the end of this field to the inline QoS
    w.entity_id(reader_id);
    w.entity_id(writer_id);
    w.sequence_number(writer_sn);
    if (inline_qos) inline_qos->write_to(out, little_endian);
}

std::vector<std::uint8_t> DataSubmessage::write_head(bool little_endian) const {
    std::vector<std::uint8_t> out;
    // Reserves the fixed part plus the encoded QoS list, which is what append_head writes.
    out.reserve(FIXED_SIZE + (inline_qos ? inline_qos->encoded_size() : 0));
    append_head(out, little_endian);
    return out;
}

// Computed without encoding anything. Unlike encoded_size, it counts every parameter, including
// values over MAX_VALUE_LENGTH that write_to leaves out. A list holding such a value therefore
// yields a size past anything a submessage can carry, and framing refuses it on that basis.
std::size_t DataSubmessage::body_size() const noexcept {
    std::size_t n = FIXED_SIZE + octets_of(serialized_payload).size();
    if (inline_qos) {
        n += 4;  // sentinel
        for (const auto& p : inline_qos->parameters) n += 4 + ((p.value.size() + 3) & ~std::size_t{3});
    }
    return n;
}

SubmessageBody DataSubmessage::write_body(bool little_endian) const {
    SubmessageBody b;
    // Head, then the payload copied verbatim with no padding added; the flags come from flags() so
    // D and K follow the payload and key_flag.
    b.body.reserve(FIXED_SIZE + (inline_qos ? inline_qos->encoded_size() : 0) + octets_of(serialized_payload).size());
    append_head(b.body, little_endian);
    auto payload = octets_of(serialized_payload);
    b.body.insert(b.body.end(), payload.begin(), payload.end());
    b.flags = flags(little_endian);
    return b;
}

WireResult<DataSubmessage> DataSubmessage::read_body_with_flags(std::span<const std::uint8_t> body, std::uint8_t flags,
                                                                OctetsPool* pool) {
    // One length check up front lets the fixed-field reads below dereference without checking each
    // one.
    if (body.size() < FIXED_SIZE) return eof<DataSubmessage>(FIXED_SIZE, 0);
    const bool le = is_le(flags);
    WireReader r(body, le);
    DataSubmessage d;
    d.extra_flags = *r.u16();
    (void)r.skip(2);  // octetsToInlineQos is not consulted
    d.reader_id = *r.entity_id();
    d.writer_id = *r.entity_id();
    d.writer_sn = *r.sequence_number();
    std::size_t payload_at = FIXED_SIZE;
    if (flags & submessage_flag::DATA_Q) {
        // The inline QoS is taken to start right after the fixed part. Its consumed count,
        // sentinel included, tells where the payload begins.
        auto qos = ParameterList::decode_prefix(body.subspan(FIXED_SIZE), le);
        if (!qos) return std::unexpected(qos.error());
        payload_at += qos->consumed;
        d.inline_qos = std::move(qos->list);
    }
    // Everything after the fixed part and any QoS is payload, possibly empty. The D flag is not
    // read; presence follows from the remaining octets.
    d.serialized_payload = copy_octets(body.subspan(payload_at), pool);
    d.key_flag = (flags & submessage_flag::DATA_K) != 0;
    d.non_standard_payload_flag = (flags & submessage_flag::DATA_N) != 0;
    return d;
}

// Payloads are compared by content through same_octets, not by buffer identity.
bool operator==(const DataSubmessage& a, const DataSubmessage& b) {
    return a.reader_id == b.reader_id && a.writer_id == b.writer_id && a.writer_sn == b.writer_sn &&
           a.inline_qos == b.inline_qos && same_octets(a.serialized_payload, b.serialized_payload) &&
           a.extra_flags == b.extra_flags && a.key_flag == b.key_flag &&
           a.non_standard_payload_flag == b.non_standard_payload_flag;
}

// ---------------------------------------------------------------------------
// DATA_FRAG

std::uint8_t DataFragSubmessage::flags(bool little_endian) const noexcept {
    // No D flag exists for DATA_FRAG; Q comes straight from inline_qos_flag.
    std::uint8_t f = little_endian ? submessage_flag::E : 0;
    if (inline_qos_flag) f |= submessage_flag::DATA_FRAG_Q;
    if (key_flag) f |= submessage_flag::DATA_FRAG_K;
    if (non_standard_payload_flag) f |= submessage_flag::DATA_FRAG_N;
    if (reserved_flag) f |= submessage_flag::DATA_FRAG_RESERVED;
    return f;
}

std::vector<std::uint8_t> DataFragSubmessage::write_head(bool little_endian) const {
    std::vector<std::uint8_t> out;
    out.reserve(FIXED_SIZE);
    append_head(out, little_endian);
    return out;
}

void DataFragSubmessage::append_head(std::vector<std::uint8_t>& out, bool little_endian) const {
    WireWriter w(out, little_endian);
    w.u16(extra_flags);
    w.u16(28);  // octetsToInlineQos: no inline QoS, the fragment follows the fixed part
    w.entity_id(reader_id);
    w.entity_id(writer_id);
    w.sequence_number(writer_sn);
    w.u32(fragment_starting_num);
    w.u16(fragments_in_submessage);
    w.u16(fragment_size);
    w.u32(sample_size);
}

// The fragment octets follow the fixed head directly.
SubmessageBody DataFragSubmessage::write_body(bool little_endian) const {
    SubmessageBody b;
    b.body = write_head(little_endian);
    auto frag = octets_of(serialized_payload);
    b.body.insert(b.body.end(), frag.begin(), frag.end());
    b.flags = flags(little_endian);
    return b;
}

WireResult<DataFragSubmessage> DataFragSubmessage::read_body(std::span<const std::uint8_t> body, std::uint8_t flags,
                                                             OctetsPool* pool) {
    if (body.size() < FIXED_SIZE) return eof<DataFragSubmessage>(FIXED_SIZE, 0);
    const bool le = is_le(flags);
    const bool q = (flags & submessage_flag::DATA_FRAG_Q) != 0;
    WireReader r(body, le);
    DataFragSubmessage d;
    d.extra_flags = *r.u16();
    const std::uint16_t octets_to_inline_qos = *r.u16();
    // The offset is checked only when Q is clear. With Q set, decoding stops below after the fixed
    // fields are read.
    if (!q && octets_to_inline_qos != 28) {
        return std::unexpected(WireCodecError::invalid("DATA_FRAG.octetsToInlineQos must equal 28 when Q=false"));
    }
    d.reader_id = *r.entity_id();
    d.writer_id = *r.entity_id();
    d.writer_sn = *r.sequence_number();
    d.fragment_starting_num = *r.u32();
    d.fragments_in_submessage = *r.u16();
    d.fragment_size = *r.u16();
    d.sample_size = *r.u32();
    if (q) return std::unexpected(WireCodecError::unsupported("DATA_FRAG with inline_qos"));
    // The fragment is taken as the rest of the body, with no check against fragment_size or
    // sample_size.
    d.serialized_payload = copy_octets(body.subspan(FIXED_SIZE), pool);
    d.inline_qos_flag = false;
    d.key_flag = (flags & submessage_flag::DATA_FRAG_K) != 0;
    d.non_standard_payload_flag = (flags & submessage_flag::DATA_FRAG_N) != 0;
    d.reserved_flag = (flags & submessage_flag::DATA_FRAG_RESERVED) != 0;
    return d;
}

bool operator==(const DataFragSubmessage& a, const DataFragSubmessage& b) {
    return a.reader_id == b.reader_id && a.writer_id == b.writer_id && a.writer_sn == b.writer_sn &&
           a.fragment_starting_num == b.fragment_starting_num &&
           a.fragments_in_submessage == b.fragments_in_submessage && a.fragment_size == b.fragment_size &&
           a.sample_size == b.sample_size && same_octets(a.serialized_payload, b.serialized_payload) &&
           a.extra_flags == b.extra_flags && a.inline_qos_flag == b.inline_qos_flag && a.key_flag == b.key_flag &&
           a.non_standard_payload_flag == b.non_standard_payload_flag && a.reserved_flag == b.reserved_flag;
}

// ---------------------------------------------------------------------------
// HEARTBEAT

SubmessageBody HeartbeatSubmessage::write_body(bool little_endian) const {
    SubmessageBody b;
    // The 28 extra octets cover the three group sequence numbers and the writer count, and each
    // writer-set entry adds 12.
    b.body.reserve(FIXED_SIZE + (group_info ? 28 + 12 * group_info->writer_set.size() : 0));
    WireWriter w(b.body, little_endian);
    w.entity_id(reader_id);
    w.entity_id(writer_id);
    w.sequence_number(first_sn);
    w.sequence_number(last_sn);
    w.u32(count);
    b.flags = little_endian ? submessage_flag::E : 0;
    if (final_flag) b.flags |= submessage_flag::HEARTBEAT_F;
    if (liveliness_flag) b.flags |= submessage_flag::HEARTBEAT_L;
    // Group info is appended after count only when present, and the G flag is set alongside it.
    if (group_info) {
        b.flags |= submessage_flag::HEARTBEAT_G;
        w.sequence_number(group_info->current_gsn);
        w.sequence_number(group_info->first_gsn);
        w.sequence_number(group_info->last_gsn);
        const std::size_t n = group_info->writer_set.size();
        w.u32(n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n));
        for (const auto& e : group_info->writer_set) w.bytes(e);
    }
    return b;
}

WireResult<HeartbeatSubmessage> HeartbeatSubmessage::read_body(std::span<const std::uint8_t> body, std::uint8_t flags) {
    if (body.size() < FIXED_SIZE) return eof<HeartbeatSubmessage>(FIXED_SIZE, 0);
    WireReader r(body, is_le(flags));
    HeartbeatSubmessage h;
    h.reader_id = *r.entity_id();
    h.writer_id = *r.entity_id();
    h.first_sn = *r.sequence_number();
    h.last_sn = *r.sequence_number();
    h.count = *r.u32();
    h.final_flag = (flags & submessage_flag::HEARTBEAT_F) != 0;
    h.liveliness_flag = (flags & submessage_flag::HEARTBEAT_L) != 0;
    if (flags & submessage_flag::HEARTBEAT_G) {
        // With G set, 56 octets must be present: the 28 reported as the offset plus 28 for the
        // three group sequence numbers and the writer count.
        if (body.size() < 56) return eof<HeartbeatSubmessage>(28, 28);
        HeartbeatGroupInfo g;
        g.current_gsn = *r.sequence_number();
        g.first_gsn = *r.sequence_number();
        g.last_gsn = *r.sequence_number();
        const std::uint32_t n = *r.u32();
        // The product is taken in 64 bits so 12 * n cannot wrap. Rejecting before resize keeps the
        // allocation bounded by the body. Example: n 3 needs 36 remaining octets.
        if (std::uint64_t{12} * n > r.remaining()) {
            return std::unexpected(WireCodecError::invalid("HEARTBEAT.groupInfo.writerSet length exceeds body"));
        }
        g.writer_set.resize(n);
        // Each unchecked array<12> read is covered by the length test above.
        for (auto& e : g.writer_set) e = *r.array<12>();
        h.group_info = std::move(g);
    }
    return h;
}

// ---------------------------------------------------------------------------
// HEARTBEAT_FRAG

WireResult<HeartbeatFragSubmessage> HeartbeatFragSubmessage::read_body(std::span<const std::uint8_t> body,
                                                                       std::uint8_t flags) {
    // 24 octets cover every field read below, so the dereferences need no checks.
    if (body.size() < 24) return eof<HeartbeatFragSubmessage>(24, 0);
    WireReader r(body, is_le(flags));
    HeartbeatFragSubmessage h;
    h.reader_id = *r.entity_id();
    h.writer_id = *r.entity_id();
    h.writer_sn = *r.sequence_number();
    h.last_fragment_num = *r.u32();
    h.count = *r.u32();
    return h;
}

// ---------------------------------------------------------------------------
// ACKNACK

SubmessageBody AckNackSubmessage::write_body(bool little_endian) const {
    SubmessageBody b;
    // Reserves two entity ids, the set's wire_size and the count.
    b.body.reserve(8 + reader_sn_state.wire_size() + 4);
    WireWriter w(b.body, little_endian);
    w.entity_id(reader_id);
    w.entity_id(writer_id);
    // w and write_to both append to b.body, so the count written next lands after the set.
    reader_sn_state.write_to(b.body, little_endian);
    w.u32(count);
    b.flags = little_endian ? submessage_flag::E : 0;
    if (final_flag) b.flags |= submessage_flag::ACKNACK_F;
    return b;
}

WireResult<AckNackSubmessage> AckNackSubmessage::read_body(std::span<const std::uint8_t> body, std::uint8_t flags) {
    if (body.size() < 8) return eof<AckNackSubmessage>(8, 0);
    const bool le = is_le(flags);
    WireReader r(body, le);
    AckNackSubmessage a;
    a.reader_id = *r.entity_id();
    a.writer_id = *r.entity_id();
    // The set starts at offset 8, after the two entity ids. A second reader, based at set->end,
    // picks up the count so its error offset is absolute.
    auto set = SequenceNumberSet::read_from(body, 8, le);
    if (!set) return std::unexpected(set.error());
    // Checked before subspan(set->end), which the reader below needs at least 4 octets past.
    if (remaining_from(body, set->end) < 4) return eof<AckNackSubmessage>(4, set->end);
    WireReader c(body.subspan(set->end), le, set->end);
    a.count = *c.u32();
    a.reader_sn_state = std::move(set->set);
    a.final_flag = (flags & submessage_flag::ACKNACK_F) != 0;
    return a;
}

// ---------------------------------------------------------------------------
// NACK_FRAG

SubmessageBody NackFragSubmessage::write_body(bool little_endian) const {
    SubmessageBody b;
    b.body.reserve(16 + fragment_number_state.wire_size() + 4);
    WireWriter w(b.body, little_endian);
    w.entity_id(reader_id);
    w.entity_id(writer_id);
    w.sequence_number(writer_sn);
    fragment_number_state.write_to(b.body, little_endian);
    w.u32(count);
    b.flags = little_endian ? submessage_flag::E : 0;
    return b;
}

WireResult<NackFragSubmessage> NackFragSubmessage::read_body(std::span<const std::uint8_t> body, std::uint8_t flags) {
    // 28 octets is only a floor; the set's own length and the trailing count are checked
    // separately below.
    if (body.size() < 28) return eof<NackFragSubmessage>(28, 0);
    const bool le = is_le(flags);
    WireReader r(body, le);
    NackFragSubmessage n;
    n.reader_id = *r.entity_id();
    n.writer_id = *r.entity_id();
    n.writer_sn = *r.sequence_number();
    auto set = FragmentNumberSet::read_from(body, 16, le);
    if (!set) return std::unexpected(set.error());
    if (remaining_from(body, set->end) < 4) return eof<NackFragSubmessage>(4, set->end);
    WireReader c(body.subspan(set->end), le, set->end);
    n.count = *c.u32();
    n.fragment_number_state = std::move(set->set);
    return n;
}

// ---------------------------------------------------------------------------
// GAP

SubmessageBody GapSubmessage::write_body(bool little_endian) const {
    SubmessageBody b;
    // 20 covers the largest optional tail: 16 octets of group info plus a 4-octet filtered count.
    b.body.reserve(16 + gap_list.wire_size() + 20);
    WireWriter w(b.body, little_endian);
    w.entity_id(reader_id);
    w.entity_id(writer_id);
    w.sequence_number(gap_start);
    gap_list.write_to(b.body, little_endian);
    b.flags = little_endian ? submessage_flag::E : 0;
    // The order here is set, group info, filtered count, and read_body consumes the optional parts
    // in the same order.
    if (group_info) {
        b.flags |= submessage_flag::GAP_GROUP_INFO;
        w.sequence_number(group_info->gap_start_gsn);
        w.sequence_number(group_info->gap_end_gsn);
    }
    if (filtered_count) {
        b.flags |= submessage_flag::GAP_FILTERED_COUNT;
        w.u32(*filtered_count);
    }
    return b;
}

WireResult<GapSubmessage> GapSubmessage::read_body(std::span<const std::uint8_t> body, std::uint8_t flags) {
    // 16 octets cover the ids and gap_start; read_from checks the set's own length.
    if (body.size() < 16) return eof<GapSubmessage>(16, 0);
    const bool le = is_le(flags);
    WireReader r(body, le);
    GapSubmessage g;
    g.reader_id = *r.entity_id();
    g.writer_id = *r.entity_id();
    g.gap_start = *r.sequence_number();
    auto set = SequenceNumberSet::read_from(body, 16, le);
    if (!set) return std::unexpected(set.error());
    // t starts where the set ended. With neither optional flag set, any trailing octets are
    // ignored.
    WireReader t(body.subspan(set->end), le, set->end);
    if (flags & submessage_flag::GAP_GROUP_INFO) {
        // Both group sequence numbers are required before the unchecked reads below.
        if (auto ok = t.require(16); !ok) return std::unexpected(ok.error());
        GapGroupInfo gi;
        gi.gap_start_gsn = *t.sequence_number();
        gi.gap_end_gsn = *t.sequence_number();
        g.group_info = gi;
    }
    if (flags & submessage_flag::GAP_FILTERED_COUNT) {
        auto fc = t.u32();
        if (!fc) return std::unexpected(fc.error());
        g.filtered_count = *fc;
    }
    g.gap_list = std::move(set->set);
    return g;
}

// ---------------------------------------------------------------------------
// INFO_REPLY

WireResult<std::vector<Locator>> InfoReplySubmessage::read_locator_list(std::span<const std::uint8_t> body,
                                                                        std::size_t& pos, bool little_endian) {
    // pos is advanced only on success, to just past the list, so the caller can read the next list
    // from there.
    if (remaining_from(body, pos) < 4) return eof<std::vector<Locator>>(4, pos);
    WireReader r(body.subspan(pos), little_endian, pos);
    const std::uint32_t n = *r.u32();
    // 24 octets per locator, multiplied in 64 bits. The check bounds the reserve below by the body
    // size.
    if (std::uint64_t{24} * n > r.remaining()) {
        return std::unexpected(WireCodecError::invalid("InfoReply.locatorList length exceeds body"));
    }
    std::vector<Locator> out;
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        auto l = r.locator();
        if (!l) return std::unexpected(l.error());
        out.push_back(*l);
    }
    pos += r.position();
    return out;
}

WireResult<InfoReplySubmessage> InfoReplySubmessage::read_body(std::span<const std::uint8_t> body, std::uint8_t flags) {
    const bool le = is_le(flags);
    std::size_t pos = 0;
    InfoReplySubmessage ir;
    // The unicast list is read first, then the multicast list only when M is set; octets after the
    // last list are ignored.
    auto uni = read_locator_list(body, pos, le);
    if (!uni) return std::unexpected(uni.error());
    if (flags & submessage_flag::INFO_REPLY_M) {
        auto multi = read_locator_list(body, pos, le);
        if (!multi) return std::unexpected(multi.error());
        ir.multicast_locator_list = std::move(*multi);
    }
    ir.unicast_locator_list = std::move(*uni);
    return ir;
}

}  // namespace kaldrin::rtps
