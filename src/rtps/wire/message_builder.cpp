/*
 * Builds outgoing RTPS messages. rtps_header writes the fixed header, and MessageBuilder appends
 * submessages with little-endian framing to a buffer that is opened only on the first add, taken
 * from a DatagramBufferPool when one is given. finish hands that buffer and the shared targets out
 * as an OutboundDatagram. add_with_roll_over wraps try_add_submessage_split, finishing the current
 * message and retrying in a fresh one. When address_to was called, open writes the INFO_DST from
 * info_dst_submessage right after the header.
 */
#include "rtps/wire/message_builder.hpp"

#include <algorithm>

#include "foundation/fatal.hpp"
#include "rtps/wire/submessages.hpp"

namespace kaldrin::rtps {

namespace {
// A message buffer is reserved at the MTU; an absurd MTU must not turn into an
// absurd allocation (a message never grows past what was added to it).
constexpr std::size_t MAX_INITIAL_RESERVE = 256 * 1024;

// Picks the error text by submessage id; ids not listed get the generic text.
std::string_view too_large_text(std::uint8_t id) noexcept {
    switch (id) {
        case submessage_id::DATA: return "DATA body exceeds u16::MAX";
        case submessage_id::HEARTBEAT: return "HEARTBEAT body exceeds u16::MAX";
        case submessage_id::GAP: return "GAP body exceeds u16::MAX";
        default: return "submessage body exceeds u16::MAX";
    }
}
}  // namespace

std::array<std::uint8_t, RTPS_HEADER_SIZE> rtps_header(ProtocolVersion version, VendorId vendor_id,
                                                       const GuidPrefix& guid_prefix) noexcept {
    std::array<std::uint8_t, RTPS_HEADER_SIZE> h{};
    // Copies only the four magic characters, not the string's terminating nul.
    for (std::size_t i = 0; i < 4; ++i) h[i] = static_cast<std::uint8_t>(RTPS_MAGIC[i]);
    h[4] = version.major;
    h[5] = version.minor;
    h[6] = vendor_id.bytes[0];
    h[7] = vendor_id.bytes[1];
    for (std::size_t i = 0; i < 12; ++i) h[8 + i] = guid_prefix.bytes[i];
    return h;
}

std::vector<std::uint8_t> DatagramBufferPool::take(std::size_t capacity) {
    std::vector<std::uint8_t> out;
    // The most recently returned buffer first: it is the likeliest in cache.
    for (std::size_t i = buffers_.size(); i-- > 0;) {
        if (buffers_[i].capacity() < capacity) continue;
        out = std::move(buffers_[i]);
        buffers_.erase(buffers_.begin() + static_cast<std::ptrdiff_t>(i));
        // clear drops the old contents but keeps the capacity, which is the point of pooling.
        out.clear();
        return out;
    }
    out.reserve(capacity);
    return out;
}

void DatagramBufferPool::give_back(std::vector<std::uint8_t>&& buffer) {
    // A full pool drops the buffer, and a buffer with no capacity is never kept because it could
    // satisfy no take.
    if (buffers_.size() >= max_buffers_ || buffer.capacity() == 0) return;
    // Reserving the full size once keeps later push_back calls from reallocating the pool's own
    // vector.
    if (buffers_.capacity() < max_buffers_) buffers_.reserve(max_buffers_);
    buffers_.push_back(std::move(buffer));
}

MessageBuilder::MessageBuilder(std::size_t mtu, VendorId vendor_id, const GuidPrefix& guid_prefix,
                               LocatorTargets targets, DatagramBufferPool* buffers)
    : header_(rtps_header(PROTOCOLVERSION_2_5, vendor_id, guid_prefix)),
      targets_(std::move(targets)),
      buffers_pool_(buffers),
      mtu_(mtu),
      vendor_id_(vendor_id),
      guid_prefix_(guid_prefix) {
    if (mtu < RTPS_HEADER_SIZE) fatal("MTU must accommodate at least the 20-byte RTPS header");
}

void MessageBuilder::open() {
    // An mtu of 1500 reserves 1500 octets; an mtu of 1,000,000 reserves only 262144.
    const std::size_t capacity = std::min(mtu_, MAX_INITIAL_RESERVE);
    // The pool is used only when the current buffer lacks room, so a buffer that already has
    // enough capacity is reused in place.
    if (buffers_pool_ != nullptr && buffer_.capacity() < capacity) buffer_ = buffers_pool_->take(capacity);
    buffer_.reserve(capacity);
    // assign overwrites whatever the buffer held, so a pooled or reused buffer starts clean.
    buffer_.assign(header_.begin(), header_.end());
    if (destination_) {
        const auto dst = info_dst_submessage(*destination_);
        buffer_.insert(buffer_.end(), dst.begin(), dst.end());
    }
}

void MessageBuilder::address_to(const GuidPrefix& destination) noexcept { destination_ = destination; }

TryAddOutcome MessageBuilder::try_add_submessage_split(std::uint8_t id, std::uint8_t flags,
                                                       std::span<const std::uint8_t> head,
                                                       std::span<const std::uint8_t> tail) {
    const std::size_t body = head.size() + tail.size();
    if (body > MAX_SUBMESSAGE_BODY) return TryAddOutcome::too_large();
    const std::size_t len = length();
    // Testing len > mtu_ first keeps mtu_ - len from wrapping. With mtu 100, length 90 and an
    // 8-octet body, 10 < 12 gives does_not_fit(12, 10).
    if (len > mtu_ || mtu_ - len < SUBMESSAGE_HEADER_SIZE + body) {
        return TryAddOutcome::does_not_fit(body + SUBMESSAGE_HEADER_SIZE, len < mtu_ ? mtu_ - len : 0);
    }
    // length() already counts the header and INFO_DST before open, so the fit check above matches
    // what open then writes.
    if (buffer_.empty()) open();
    buffer_.push_back(id);
    buffer_.push_back(static_cast<std::uint8_t>(flags | submessage_flag::E));
    // The length is written low octet first, matching the forced E flag: a body of 300 gives 0x2C,
    // 0x01.
    buffer_.push_back(static_cast<std::uint8_t>(body));
    buffer_.push_back(static_cast<std::uint8_t>(body >> 8));
    buffer_.insert(buffer_.end(), head.begin(), head.end());
    buffer_.insert(buffer_.end(), tail.begin(), tail.end());
    ++submessage_count_;
    return TryAddOutcome::added();
}

WireResult<void> MessageBuilder::add_with_roll_over(std::vector<OutboundDatagram>& finished, std::uint8_t id,
                                                    std::uint8_t flags, std::span<const std::uint8_t> head,
                                                    std::span<const std::uint8_t> tail, SubmessageAlignment alignment) {
    if (head.size() + tail.size() > MAX_SUBMESSAGE_BODY) {
        return std::unexpected(WireCodecError::invalid(too_large_text(id)));
    }
    // With Four and a current length of 22, the submessage is not placed here and goes straight to
    // a fresh message.
    const bool placeable = alignment == SubmessageAlignment::Any || length() % 4 == 0;
    if (placeable && try_add_submessage_split(id, flags, head, tail).kind == TryAddOutcome::Kind::Added) return {};
    // A fresh message starts at 20 (or 36) octets, a multiple of 4, so only the size
    // can keep the submessage out of it.
    if (auto dg = finish()) finished.push_back(std::move(*dg));
    if (try_add_submessage_split(id, flags, head, tail).kind != TryAddOutcome::Kind::Added) {
        return std::unexpected(WireCodecError::invalid("submessage does not fit into fresh datagram"));
    }
    return {};
}

std::optional<OutboundDatagram> MessageBuilder::finish() {
    if (submessage_count_ == 0) return std::nullopt;
    // targets_ is copied, not moved, so every message of this builder shares the same locator
    // list.
    OutboundDatagram dg{std::move(buffer_), targets_};
    // A moved-from vector is valid but unspecified: make it empty, without
    // allocating, so the next message opens its own buffer on its first add.
    buffer_.clear();
    submessage_count_ = 0;
    return dg;
}

std::array<std::uint8_t, INFO_DST_SIZE> info_dst_submessage(const GuidPrefix& prefix) noexcept {
    // The length 12 is written as 12, 0, which is little-endian because the E flag is set.
    std::array<std::uint8_t, INFO_DST_SIZE> out{submessage_id::INFO_DST, submessage_flag::E, 12, 0};
    for (std::size_t i = 0; i < 12; ++i) out[4 + i] = prefix.bytes[i];
    return out;
}

}  // namespace kaldrin::rtps
