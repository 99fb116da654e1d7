#pragma once
// RTPS submessage bodies (the octets after the 4-octet submessage header) and
// the sequence-number / fragment-number sets several of them carry.
//
// API summary
//   SequenceNumberSet{base, num_bits, bitmap} / FragmentNumberSet{...}: the one
//     number-set template NumberSet<Number>; write_to(out, le);
//     read_from(body, pos, le) -> {set, end position}; members() (at most 256
//     numbers, ascending); contains(n); for_each_member(f);
//     from_missing(base, ascending missing list). Sets never expand ranges:
//     256 bits at most.
//   DataSubmessage, DataFragSubmessage, HeartbeatSubmessage, HeartbeatFragSubmessage,
//   AckNackSubmessage, NackFragSubmessage, GapSubmessage, InfoReplySubmessage:
//     X::write_body(le) -> SubmessageBody{body, flags} (the six the system sends);
//     X::read_body(body, flags) -> WireResult<X> (DATA: read_body_with_flags);
//     `flags` is the submessage-header flags octet, bit 0 = E (little-endian).
//   submessage_id::* constants; SharedOctets (shared immutable payload octets).
// Errors count offsets from the start of the body, except that an inline QoS
// error is passed on as the parameter-list decoder reports it (offsets from
// the start of the list, body offset 20). Payloads and fragments are copied
// once from the body into a shared buffer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "rtps/wire/parameter_list.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps {

namespace submessage_id {
inline constexpr std::uint8_t PAD = 0x01;
inline constexpr std::uint8_t ACKNACK = 0x06;
inline constexpr std::uint8_t HEARTBEAT = 0x07;
inline constexpr std::uint8_t GAP = 0x08;
inline constexpr std::uint8_t INFO_TS = 0x09;
inline constexpr std::uint8_t INFO_SRC = 0x0C;
inline constexpr std::uint8_t INFO_DST = 0x0E;
inline constexpr std::uint8_t INFO_REPLY = 0x0F;
inline constexpr std::uint8_t NACK_FRAG = 0x12;
inline constexpr std::uint8_t HEARTBEAT_FRAG = 0x13;
inline constexpr std::uint8_t DATA = 0x15;
inline constexpr std::uint8_t DATA_FRAG = 0x16;
inline constexpr std::uint8_t HEADER_EXTENSION = 0x80;
}  // namespace submessage_id

// Flag bits of the submessage header.
namespace submessage_flag {
inline constexpr std::uint8_t E = 0x01;  // little-endian length and body
// On a submessage id this system does not know: refuse the whole message
// rather than skip it.
inline constexpr std::uint8_t MUST_UNDERSTAND = 0x80;
// DATA
inline constexpr std::uint8_t DATA_Q = 0x02;
inline constexpr std::uint8_t DATA_D = 0x04;
inline constexpr std::uint8_t DATA_K = 0x08;
inline constexpr std::uint8_t DATA_N = 0x10;
// DATA_FRAG
inline constexpr std::uint8_t DATA_FRAG_Q = 0x02;
inline constexpr std::uint8_t DATA_FRAG_K = 0x04;
inline constexpr std::uint8_t DATA_FRAG_N = 0x08;
// A bit RTPS leaves unused in DATA_FRAG; carried as read and written back.
inline constexpr std::uint8_t DATA_FRAG_RESERVED = 0x10;
// HEARTBEAT
inline constexpr std::uint8_t HEARTBEAT_F = 0x02;
inline constexpr std::uint8_t HEARTBEAT_L = 0x04;
inline constexpr std::uint8_t HEARTBEAT_G = 0x08;
// ACKNACK
inline constexpr std::uint8_t ACKNACK_F = 0x02;
// GAP
inline constexpr std::uint8_t GAP_GROUP_INFO = 0x04;
inline constexpr std::uint8_t GAP_FILTERED_COUNT = 0x08;
// INFO_REPLY
inline constexpr std::uint8_t INFO_REPLY_M = 0x02;
// INFO_TS
inline constexpr std::uint8_t INFO_TS_I = 0x02;
}  // namespace submessage_flag

// Shared, immutable octets (a DATA payload or a DATA_FRAG fragment). Null
// stands for no octets.
using SharedOctets = std::shared_ptr<const std::vector<std::uint8_t>>;

inline std::span<const std::uint8_t> octets_of(const SharedOctets& p) noexcept {
    return p ? std::span<const std::uint8_t>(*p) : std::span<const std::uint8_t>();
}
inline SharedOctets make_shared_octets(std::span<const std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

// Payload buffers for a receive loop, recycled: a buffer handed out earlier is
// refilled once nobody else holds it any more (the sample was delivered and
// dropped), so a steady stream of samples decodes without allocating. Keeps
// at most `max_buffers` buffers; one pool per receive loop (not shared between
// threads).
class OctetsPool {
public:
    explicit OctetsPool(std::size_t max_buffers = 16) : max_buffers_(max_buffers) {}

    // Shared octets holding a copy of `bytes`.
    SharedOctets copy(std::span<const std::uint8_t> bytes);

private:
    std::vector<std::shared_ptr<std::vector<std::uint8_t>>> buffers_;
    std::size_t max_buffers_;
    std::size_t next_replace_ = 0;
};

// Shared octets holding a copy of `bytes`, from `pool` when there is one.
inline SharedOctets copy_octets(std::span<const std::uint8_t> bytes, OctetsPool* pool) {
    return pool != nullptr ? pool->copy(bytes) : make_shared_octets(bytes);
}

inline constexpr std::uint32_t RTPS_BITMAP_MAX_BITS = 256;

// A body written by a submessage writer and the flags octet for its header.
struct SubmessageBody {
    std::vector<std::uint8_t> body;
    std::uint8_t flags = 0;
};

// The wire form of a set's base number: a SequenceNumber (high, low words) or
// a FragmentNumber (one unsigned word), and the text of the cap error.
template <typename Number>
struct NumberSetBase;
template <>
struct NumberSetBase<SequenceNumber> {
    static constexpr std::size_t WIRE_SIZE = 8;
    static constexpr std::string_view CAP_TEXT = "SequenceNumberSet.numBits exceeds RTPS_BITMAP_MAX_BITS (256)";
    static void write(WireWriter& w, SequenceNumber base) { w.sequence_number(base); }
    static SequenceNumber read(WireReader& r) { return *r.sequence_number(); }
};
template <>
struct NumberSetBase<FragmentNumber> {
    static constexpr std::size_t WIRE_SIZE = 4;
    static constexpr std::string_view CAP_TEXT = "FragmentNumberSet.numBits exceeds RTPS_BITMAP_MAX_BITS (256)";
    static void write(WireWriter& w, FragmentNumber base) { w.u32(base); }
    static FragmentNumber read(WireReader& r) { return *r.u32(); }
};

// A set of numbers base .. base + 255 as RTPS carries it (SequenceNumberSet,
// FragmentNumberSet). Bit i (0 <= i < num_bits) stands for base + i; it lives
// in word i / 32 at bit 31 - i % 32. A word beyond the end of `bitmap` counts
// as zero.
template <typename Number>
struct NumberSet {
    Number base = 0;
    std::uint32_t num_bits = 0;
    std::vector<std::uint32_t> bitmap;

    struct Read {
        NumberSet set;
        std::size_t end = 0;  // position just after the set
        friend bool operator==(const Read&, const Read&) = default;
    };

    // Wire form: base, num_bits, then ceil(num_bits / 32) words. A `bitmap`
    // shorter than that is written with zero words, and num_bits is written
    // at most 256, so the octets always agree with the count.
    void write_to(std::vector<std::uint8_t>& out, bool little_endian) const;
    // Octets write_to produces.
    std::size_t wire_size() const noexcept;
    static WireResult<Read> read_from(std::span<const std::uint8_t> body, std::size_t pos, bool little_endian);

    bool bit(std::uint32_t i) const noexcept;
    // min(num_bits, 32 * bitmap.size()): no bit at or past it can be set.
    std::uint32_t bit_limit() const noexcept;
    bool contains(Number n) const noexcept;
    // The numbers whose bit is set, ascending (at most 32 per bitmap word).
    // Numbers past the largest Number are left out.
    std::vector<Number> members() const;
    template <typename F>
    void for_each_member(F&& f) const {
        const std::uint32_t n = bit_limit();
        for (std::uint32_t i = 0; i < n; ++i) {
            if (!bit(i)) continue;
            if (base > std::numeric_limits<Number>::max() - static_cast<Number>(i)) return;
            f(static_cast<Number>(base + static_cast<Number>(i)));
        }
    }
    // The set of `missing` (ascending) relative to base, as a reader sends it:
    // num_bits = min(last - base + 1, 256) (0 for an empty list or last <
    // base); numbers below base or from base + 256 on are left out.
    static NumberSet from_missing(Number base, std::span<const Number> missing);

    friend bool operator==(const NumberSet&, const NumberSet&) = default;
};

using SequenceNumberSet = NumberSet<SequenceNumber>;
using FragmentNumberSet = NumberSet<FragmentNumber>;
extern template struct NumberSet<SequenceNumber>;
extern template struct NumberSet<FragmentNumber>;

// DATA (0x15).
struct DataSubmessage {
    EntityId reader_id;
    EntityId writer_id;
    SequenceNumber writer_sn = 0;
    std::optional<ParameterList> inline_qos;
    SharedOctets serialized_payload;  // may be null or empty
    std::uint16_t extra_flags = 0;
    bool key_flag = false;
    bool non_standard_payload_flag = false;

    // Fixed part of the body before the inline QoS.
    static constexpr std::size_t FIXED_SIZE = 20;

    // Flags: E (when little-endian), Q with inline QoS, K, N, and D only on a
    // DATA that carries a payload and no key (a dispose/unregister never has D).
    std::uint8_t flags(bool little_endian) const noexcept;
    SubmessageBody write_body(bool little_endian) const;
    // The body up to the payload (fixed part and inline QoS), so a builder can
    // append the shared payload without copying it first.
    std::vector<std::uint8_t> write_head(bool little_endian) const;
    // As write_head, appended to `out`.
    void append_head(std::vector<std::uint8_t>& out, bool little_endian) const;
    // Octets the body needs to carry every field: the size write_body writes,
    // except for an inline QoS value longer than a parameter length can
    // express (65532 octets). Such a value counts in full here, which puts the
    // body above 65535 octets, so framing refuses the DATA ("... exceeds
    // u16::MAX") instead of sending it without that parameter.
    std::size_t body_size() const noexcept;
    // The payload is copied into fresh shared octets, or into a buffer of
    // `pool`.
    static WireResult<DataSubmessage> read_body_with_flags(std::span<const std::uint8_t> body, std::uint8_t flags,
                                                           OctetsPool* pool = nullptr);

    friend bool operator==(const DataSubmessage& a, const DataSubmessage& b);
};

// DATA_FRAG (0x16).
struct DataFragSubmessage {
    EntityId reader_id;
    EntityId writer_id;
    SequenceNumber writer_sn = 0;
    FragmentNumber fragment_starting_num = 0;
    std::uint16_t fragments_in_submessage = 0;
    std::uint16_t fragment_size = 0;
    std::uint32_t sample_size = 0;
    SharedOctets serialized_payload;  // the fragment octets
    std::uint16_t extra_flags = 0;
    // The flag bits besides E, carried as read and written back: Q, K, N and
    // the unused 0x10 (submessage_flag::DATA_FRAG_*).
    bool inline_qos_flag = false;
    bool key_flag = false;
    bool non_standard_payload_flag = false;
    bool reserved_flag = false;

    static constexpr std::size_t FIXED_SIZE = 32;

    std::uint8_t flags(bool little_endian) const noexcept;
    SubmessageBody write_body(bool little_endian) const;
    // The 32-octet fixed part (the body up to the fragment octets).
    std::vector<std::uint8_t> write_head(bool little_endian) const;
    // As write_head, appended to `out`.
    void append_head(std::vector<std::uint8_t>& out, bool little_endian) const;
    static WireResult<DataFragSubmessage> read_body(std::span<const std::uint8_t> body, std::uint8_t flags,
                                                    OctetsPool* pool = nullptr);

    friend bool operator==(const DataFragSubmessage& a, const DataFragSubmessage& b);
};

struct HeartbeatGroupInfo {
    SequenceNumber current_gsn = 0;
    SequenceNumber first_gsn = 0;
    SequenceNumber last_gsn = 0;
    std::vector<std::array<std::uint8_t, 12>> writer_set;
    friend bool operator==(const HeartbeatGroupInfo&, const HeartbeatGroupInfo&) = default;
};

// HEARTBEAT (0x07).
struct HeartbeatSubmessage {
    EntityId reader_id;
    EntityId writer_id;
    SequenceNumber first_sn = 0;
    SequenceNumber last_sn = 0;
    std::uint32_t count = 0;
    bool final_flag = false;
    bool liveliness_flag = false;
    std::optional<HeartbeatGroupInfo> group_info;

    static constexpr std::size_t FIXED_SIZE = 28;

    SubmessageBody write_body(bool little_endian) const;
    static WireResult<HeartbeatSubmessage> read_body(std::span<const std::uint8_t> body, std::uint8_t flags);
    friend bool operator==(const HeartbeatSubmessage&, const HeartbeatSubmessage&) = default;
};

// HEARTBEAT_FRAG (0x13), read only.
struct HeartbeatFragSubmessage {
    EntityId reader_id;
    EntityId writer_id;
    SequenceNumber writer_sn = 0;
    FragmentNumber last_fragment_num = 0;
    std::uint32_t count = 0;

    static WireResult<HeartbeatFragSubmessage> read_body(std::span<const std::uint8_t> body, std::uint8_t flags);
    friend bool operator==(const HeartbeatFragSubmessage&, const HeartbeatFragSubmessage&) = default;
};

// ACKNACK (0x06).
struct AckNackSubmessage {
    EntityId reader_id;
    EntityId writer_id;
    SequenceNumberSet reader_sn_state;
    std::uint32_t count = 0;
    bool final_flag = false;

    SubmessageBody write_body(bool little_endian) const;
    static WireResult<AckNackSubmessage> read_body(std::span<const std::uint8_t> body, std::uint8_t flags);
    friend bool operator==(const AckNackSubmessage&, const AckNackSubmessage&) = default;
};

// NACK_FRAG (0x12).
struct NackFragSubmessage {
    EntityId reader_id;
    EntityId writer_id;
    SequenceNumber writer_sn = 0;
    FragmentNumberSet fragment_number_state;
    std::uint32_t count = 0;

    SubmessageBody write_body(bool little_endian) const;
    static WireResult<NackFragSubmessage> read_body(std::span<const std::uint8_t> body, std::uint8_t flags);
    friend bool operator==(const NackFragSubmessage&, const NackFragSubmessage&) = default;
};

struct GapGroupInfo {
    SequenceNumber gap_start_gsn = 0;
    SequenceNumber gap_end_gsn = 0;
    friend bool operator==(const GapGroupInfo&, const GapGroupInfo&) = default;
};

// GAP (0x08). The irrelevant numbers are gap_start .. gap_list.base - 1 plus
// the members of gap_list; receivers handle the range as a range.
struct GapSubmessage {
    EntityId reader_id;
    EntityId writer_id;
    SequenceNumber gap_start = 0;
    SequenceNumberSet gap_list;
    std::optional<GapGroupInfo> group_info;
    std::optional<std::uint32_t> filtered_count;

    SubmessageBody write_body(bool little_endian) const;
    static WireResult<GapSubmessage> read_body(std::span<const std::uint8_t> body, std::uint8_t flags);
    // The contiguous part as a closed range [gap_start, gap_list.base - 1],
    // nothing when it is empty. Constant cost whatever its width.
    std::optional<std::pair<SequenceNumber, SequenceNumber>> gap_range() const noexcept {
        if (gap_list.base <= gap_start) return std::nullopt;
        return std::pair<SequenceNumber, SequenceNumber>{gap_start, gap_list.base - 1};
    }
    friend bool operator==(const GapSubmessage&, const GapSubmessage&) = default;
};

// INFO_REPLY (0x0F), read only.
struct InfoReplySubmessage {
    std::vector<Locator> unicast_locator_list;
    std::optional<std::vector<Locator>> multicast_locator_list;

    // One locator list at `pos`; advances `pos` past it.
    static WireResult<std::vector<Locator>> read_locator_list(std::span<const std::uint8_t> body, std::size_t& pos,
                                                              bool little_endian);
    static WireResult<InfoReplySubmessage> read_body(std::span<const std::uint8_t> body, std::uint8_t flags);
    friend bool operator==(const InfoReplySubmessage&, const InfoReplySubmessage&) = default;
};

}  // namespace kaldrin::rtps
