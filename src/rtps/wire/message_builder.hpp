#pragma once
// Outgoing RTPS messages: MessageBuilder fills one message up to the MTU,
// submessage by submessage, and finishes it into an OutboundDatagram (the
// octets and the shared list of locators to send them to).
//
// API summary
//   LocatorTargets = shared_ptr<const vector<Locator>> (one list shared by all
//     datagrams built for the same destinations)
//   OutboundDatagram{bytes, targets}
//   OutboundResult = expected<vector<OutboundDatagram>, WireCodecError>
//   MessageBuilder b(mtu, vendor_id, guid_prefix, targets[, &pool]);   // fatal when mtu < 20
//   b.address_to(reader_prefix);   // every message starts with INFO_DST(reader_prefix)
//   DatagramBufferPool: message buffers handed back after sending, reused
//   b.try_add_submessage_split(id, flags, head, tail) -> TryAddOutcome
//       Added | TooLarge (body > 65535) | DoesNotFit{needed, available}
//   b.add_with_roll_over(finished, id, flags, head, tail[, alignment]) -> WireResult<void>
//       adds, finishing the current message into `finished` and starting a
//       fresh one when the submessage does not fit (with
//       SubmessageAlignment::Four also when the message length is not a
//       multiple of 4)
//   b.finish() -> optional<OutboundDatagram> (nothing when no submessage was added)
//   rtps_header(version, vendor_id, prefix) -> the 20 header octets
//   info_dst_submessage(prefix) -> the 16 octets of an INFO_DST
//
// The message buffer is allocated when the first submessage of a message is
// added (capacity: the MTU, at most 256 KiB), not when the builder is created
// or finished: a builder that ends up empty costs no allocation.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps {

// Destination locators shared by every datagram built for the same readers.
// (Same alias as in reader_proxy.hpp.) The reference count is the ordinary
// atomic one of shared_ptr, so a datagram may be handed to another thread
// (another runtime of the process, a local reader) without care.
using LocatorTargets = std::shared_ptr<const std::vector<Locator>>;

inline LocatorTargets make_targets(std::vector<Locator> locators) {
    return std::make_shared<const std::vector<Locator>>(std::move(locators));
}

// A finished message and where to send it: the caller sends `bytes` to every
// locator of `targets` whose kind its transport serves.
struct OutboundDatagram {
    std::vector<std::uint8_t> bytes;
    LocatorTargets targets;

    std::span<const Locator> target_locators() const noexcept {
        return targets ? std::span<const Locator>(*targets) : std::span<const Locator>();
    }
};

// What an engine operation (writer, reader, discovery) returns: the datagrams
// to send, in order, or the error that ended the operation (what it had built
// by then is discarded).
using OutboundResult = std::expected<std::vector<OutboundDatagram>, WireCodecError>;

// The protocol magic at the start of every message.
inline constexpr char RTPS_MAGIC[] = "RTPS";
inline constexpr std::size_t RTPS_HEADER_SIZE = 20;
inline constexpr std::size_t SUBMESSAGE_HEADER_SIZE = 4;
inline constexpr std::size_t MAX_SUBMESSAGE_BODY = 65535;
// An INFO_DST submessage: header and the 12-octet prefix.
inline constexpr std::size_t INFO_DST_SIZE = 16;

// The 20-octet message header: "RTPS", the version, the vendor id, the prefix.
std::array<std::uint8_t, RTPS_HEADER_SIZE> rtps_header(ProtocolVersion version, VendorId vendor_id,
                                                       const GuidPrefix& guid_prefix) noexcept;

// Where add_with_roll_over may place a submessage: anywhere (the framing
// itself needs no alignment), or only at a message length that is a multiple
// of 4 (writers that keep every submessage 4-aligned).
enum class SubmessageAlignment : std::uint8_t { Any, Four };

struct TryAddOutcome {
    enum class Kind : std::uint8_t { Added, TooLarge, DoesNotFit };
    Kind kind = Kind::Added;
    std::size_t needed = 0;     // DoesNotFit: body length + 4
    std::size_t available = 0;  // DoesNotFit: mtu - current length (0 when already longer)

    static constexpr TryAddOutcome added() noexcept { return {}; }
    static constexpr TryAddOutcome too_large() noexcept { return {Kind::TooLarge, 0, 0}; }
    static constexpr TryAddOutcome does_not_fit(std::size_t needed, std::size_t available) noexcept {
        return {Kind::DoesNotFit, needed, available};
    }
    friend bool operator==(const TryAddOutcome&, const TryAddOutcome&) = default;
};

// Message buffers handed back after sending, for the next messages: a sender
// that returns what it sent builds without allocating, and large buffers
// (fragments of big samples) stay mapped instead of going back to the system
// and faulting in again. Keeps at most `max_buffers`; not thread-safe (it
// belongs to one engine, used under its owner's lock).
class DatagramBufferPool {
public:
    explicit DatagramBufferPool(std::size_t max_buffers = 8) : max_buffers_(max_buffers) {}

    // An empty buffer with room for at least `capacity` octets.
    std::vector<std::uint8_t> take(std::size_t capacity);
    // Keeps the buffer for a later take (dropped when the pool is full).
    void give_back(std::vector<std::uint8_t>&& buffer);
    std::size_t size() const noexcept { return buffers_.size(); }

private:
    std::vector<std::vector<std::uint8_t>> buffers_;
    std::size_t max_buffers_;
};

class MessageBuilder {
public:
    // Writes the 20-octet header (version 2.5). An mtu below 20 is a caller
    // configuration error: fatal "MTU must accommodate at least the 20-byte RTPS header".
    // Message buffers come from `buffers` when given.
    MessageBuilder(std::size_t mtu, VendorId vendor_id, const GuidPrefix& guid_prefix, LocatorTargets targets,
                   DatagramBufferPool* buffers = nullptr);

    // The body is head followed by tail (a DATA head and its shared payload
    // need not be joined first). The E flag is forced on; the length is
    // written little-endian.
    TryAddOutcome try_add_submessage_split(std::uint8_t id, std::uint8_t flags, std::span<const std::uint8_t> head,
                                           std::span<const std::uint8_t> tail);
    TryAddOutcome try_add_submessage(std::uint8_t id, std::uint8_t flags, std::span<const std::uint8_t> body) {
        return try_add_submessage_split(id, flags, body, {});
    }

    // Every message of this builder from now on names the participant
    // `destination` in an INFO_DST right after the header (messages meant for
    // the readers of one participant: a receiver that is another participant
    // on the same locators skips them). Call before the first submessage.
    void address_to(const GuidPrefix& destination) noexcept;

    // Adds the submessage; when it does not fit (or, with
    // SubmessageAlignment::Four, when the message length is not a multiple of
    // 4), finishes this message into `finished` (dropped when it holds no
    // submessage), starts a fresh one with the same mtu, vendor id, prefix and
    // targets, and adds it there. Fails with Invalid
    // "<DATA|HEARTBEAT|GAP|submessage> body exceeds u16::MAX" for a body over
    // 65535 octets (nothing written, nothing finished), or "submessage does
    // not fit into fresh datagram" when even an empty message is too small.
    WireResult<void> add_with_roll_over(std::vector<OutboundDatagram>& finished, std::uint8_t id, std::uint8_t flags,
                                        std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail = {},
                                        SubmessageAlignment alignment = SubmessageAlignment::Any);

    // The finished message when it holds at least one submessage. The builder
    // then starts over with an empty message (header only); the buffer of the
    // next message is allocated only when a submessage is added to it.
    std::optional<OutboundDatagram> finish();

    std::size_t mtu() const noexcept { return mtu_; }
    // Octets of the message so far (20 for a message without submessages,
    // 36 with an INFO_DST).
    std::size_t length() const noexcept { return buffer_.empty() ? start_length() : buffer_.size(); }
    std::size_t submessage_count() const noexcept { return submessage_count_; }
    // The message octets so far, header included.
    std::span<const std::uint8_t> buffer() const noexcept {
        return buffer_.empty() ? std::span<const std::uint8_t>(header_) : std::span<const std::uint8_t>(buffer_);
    }
    const LocatorTargets& targets() const noexcept { return targets_; }
    const GuidPrefix& guid_prefix() const noexcept { return guid_prefix_; }
    VendorId vendor_id() const noexcept { return vendor_id_; }

private:
    // Allocates the buffer of the current message and writes the header
    // (and the INFO_DST).
    void open();
    std::size_t start_length() const noexcept { return RTPS_HEADER_SIZE + (destination_ ? INFO_DST_SIZE : 0); }

    std::array<std::uint8_t, RTPS_HEADER_SIZE> header_;
    // Empty until the first submessage of the current message is added.
    std::vector<std::uint8_t> buffer_;
    LocatorTargets targets_;
    DatagramBufferPool* buffers_pool_;
    std::size_t mtu_;
    std::size_t submessage_count_ = 0;
    VendorId vendor_id_;
    GuidPrefix guid_prefix_;
    std::optional<GuidPrefix> destination_;
};

// The 16 octets of an INFO_DST naming `prefix`: 0x0E, flags E, length 12, prefix.
std::array<std::uint8_t, INFO_DST_SIZE> info_dst_submessage(const GuidPrefix& prefix) noexcept;

}  // namespace kaldrin::rtps
