/*
 * Encodes and decodes participant generic messages in CDR, little-endian on encode. Encoding runs
 * from encode_generic_message or to_cdr_le through ParticipantGenericMessage::encode_into into a
 * cdr::BufferWriter. Decoding runs from decode_generic_message through from_cdr_le. There a single
 * generic_message::Cursor is passed down, field by field in wire order, to decode_message_identity
 * and the token decoder. Each read advances the cursor's position, so the decode calls must follow
 * the body layout exactly. Every decode failure returns at once.
 */
#include "security/generic_message.hpp"

#include <algorithm>
#include <array>

#include "foundation/utf8.hpp"

namespace kaldrin::security {

namespace {

// The fixed text is a string literal, so the error can be built without allocation on every
// truncated read.
SecurityError truncated() { return SecurityError::codec("generic_message: truncated"); }

// A holder is at least three length / count words.
constexpr std::size_t MIN_HOLDER_BYTES = 12;

// GUIDs are written as their 16 raw bytes with no alignment, matching Cursor::read_guid.
void write_guid(cdr::BufferWriter& w, const rtps::Guid& g) {
    const auto bytes = g.to_bytes();
    w.write_bytes(bytes);
}

}  // namespace

namespace generic_message {

// Rounds pos_ up to a multiple of 4, e.g. 97 becomes 100. The result may equal the size, so an
// empty remainder is allowed here.
std::expected<void, SecurityError> Cursor::align4() {
    const std::size_t at = (pos_ + 3) & ~std::size_t{3};
    if (at > bytes_.size()) return std::unexpected(truncated());
    pos_ = at;
    return {};
}

// Aligns first and then reads, e.g. pos_ 97 reads bytes 100 to 103 and leaves pos_ at 104. The
// two-part check avoids unsigned underflow when the aligned position passes the end. On failure
// pos_ is left unchanged.
std::expected<std::uint32_t, SecurityError> Cursor::read_u32() {
    const std::size_t at = (pos_ + 3) & ~std::size_t{3};
    if (at > bytes_.size() || bytes_.size() - at < 4) return std::unexpected(truncated());
    const std::uint8_t* p = bytes_.data() + at;
    pos_ = at + 4;
    if (little_endian_) {
        return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    }
    return std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[0]} << 24;
}

// Rounds up to 8 and assembles the value byte by byte. Byte i of the stored order lands in bits
// 8*i for little-endian; for big-endian the source index is reversed, so the first stored byte
// becomes the most significant.
std::expected<std::int64_t, SecurityError> Cursor::read_i64() {
    const std::size_t at = (pos_ + 7) & ~std::size_t{7};
    if (at > bytes_.size() || bytes_.size() - at < 8) return std::unexpected(truncated());
    const std::uint8_t* p = bytes_.data() + at;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        const std::uint64_t b = p[little_endian_ ? i : 7 - i];
        v |= b << (8 * i);
    }
    pos_ = at + 8;
    return static_cast<std::int64_t>(v);
}

// No alignment is applied, since every GUID in the body lies at a multiple of 8 when the preceding
// fields decode cleanly.
std::expected<rtps::Guid, SecurityError> Cursor::read_guid() {
    if (bytes_.size() - pos_ < 16) return std::unexpected(truncated());
    std::array<std::uint8_t, 16> b{};
    std::copy_n(bytes_.data() + pos_, 16, b.begin());
    pos_ += 16;
    return rtps::Guid::from_bytes(b);
}

// The length counts the terminating NUL, so "dds.sec.auth" arrives as 13. The zero case is refused
// before the final-byte check, which would otherwise read from an empty span.
std::expected<std::string, SecurityError> Cursor::decode_string() {
    auto len = read_u32();
    if (!len) return std::unexpected(len.error());
    if (*len == 0) return std::unexpected(SecurityError::codec("generic_message: zero-length string (no NUL)"));
    if (*len > MAX_CLASS_ID_LENGTH) return std::unexpected(SecurityError::codec("generic_message: string > cap"));
    // pos_ was just advanced by read_u32, so it is within the buffer and this subtraction cannot
    // wrap.
    if (bytes_.size() - pos_ < *len) return std::unexpected(truncated());
    const auto bytes = bytes_.subspan(pos_, *len);
    if (bytes.back() != 0) return std::unexpected(SecurityError::codec("generic_message: missing terminating NUL"));
    const auto text = bytes.first(bytes.size() - 1);
    if (!foundation::is_valid_utf8(text)) return std::unexpected(SecurityError::codec("generic_message: non-utf8"));
    // The cursor moves past the text only after every check passes. A failed text leaves pos_ just
    // after its length word.
    pos_ += *len;
    return std::string(text.begin(), text.end());
}

}  // namespace generic_message

// The i64 follows the 16-byte GUID, already at a multiple of 8 when the identity starts at an
// 8-aligned offset as in the body.
void encode_message_identity(cdr::BufferWriter& w, const MessageIdentity& id) {
    write_guid(w, id.source_guid);
    w.write_i64(id.sequence_number);
}

std::expected<MessageIdentity, SecurityError> decode_message_identity(generic_message::Cursor& c) {
    MessageIdentity id;
    auto guid = c.read_guid();
    if (!guid) return std::unexpected(guid.error());
    id.source_guid = *guid;
    auto sn = c.read_i64();
    if (!sn) return std::unexpected(sn.error());
    id.sequence_number = *sn;
    return id;
}

// Field order here must match from_cdr_le exactly, since the decoder has no field tags.
void ParticipantGenericMessage::encode_into(cdr::BufferWriter& w) const {
    encode_message_identity(w, message_identity);
    encode_message_identity(w, related_message_identity);
    write_guid(w, destination_participant_guid);
    write_guid(w, destination_endpoint_guid);
    write_guid(w, source_endpoint_guid);
    // Class ids of 4 GiB and more cannot be written; callers never hold such.
    (void)w.write_string(message_class_id);
    // The cast truncates counts above 4294967295, which the decoder would refuse anyway above 64.
    w.write_u32(static_cast<std::uint32_t>(message_data.size()));
    for (const auto& h : message_data) {
        // Each holder starts at a multiple of 4, mirroring the align4 call before each holder in
        // the decoder.
        w.align(4);
        h.encode_into(w);
    }
}

std::vector<std::uint8_t> ParticipantGenericMessage::to_cdr_le() const {
    // Alignment origin 0, because the body starts at the first byte of this buffer.
    cdr::BufferWriter w(true, 8, 0);
    encode_into(w);
    return std::move(w).into_bytes();
}

std::expected<ParticipantGenericMessage, SecurityError> ParticipantGenericMessage::from_cdr_le(
    std::span<const std::uint8_t> body) {
    // The size cap is checked before any parsing, so an oversized body costs nothing to refuse.
    if (body.size() > generic_message::MAX_BODY_BYTES) {
        return std::unexpected(SecurityError::codec("generic_message: payload exceeds DoS cap"));
    }
    generic_message::Cursor c(body, true);
    ParticipantGenericMessage m;
    auto id = decode_message_identity(c);
    if (!id) return std::unexpected(id.error());
    m.message_identity = *id;
    auto related = decode_message_identity(c);
    if (!related) return std::unexpected(related.error());
    m.related_message_identity = *related;
    // The three GUIDs are read in wire order through pointers into m, so one error path serves all
    // of them.
    for (rtps::Guid* g : {&m.destination_participant_guid, &m.destination_endpoint_guid, &m.source_endpoint_guid}) {
        auto guid = c.read_guid();
        if (!guid) return std::unexpected(guid.error());
        *g = *guid;
    }
    auto class_id = c.decode_string();
    if (!class_id) return std::unexpected(class_id.error());
    m.message_class_id = std::move(*class_id);

    auto count = c.read_u32();
    if (!count) return std::unexpected(count.error());
    if (*count > generic_message::MAX_DATA_HOLDERS) {
        return std::unexpected(SecurityError::codec("generic_message: message_data sequence too long"));
    }
    // The reservation is bounded by what the remaining bytes could hold. For example, a claimed
    // count of 64 with 100 bytes left reserves only 8, so a false count cannot force a large
    // allocation.
    m.message_data.reserve(std::min<std::size_t>(*count, c.rest().size() / MIN_HOLDER_BYTES));
    for (std::uint32_t i = 0; i < *count; ++i) {
        if (auto a = c.align4(); !a) return std::unexpected(a.error());
        // decode_consumed returns the holder and the number of bytes it used. The cursor is
        // advanced by that count so the next holder is read after it.
        auto holder = token::decode_consumed(c.rest(), c.little_endian());
        if (!holder) return std::unexpected(holder.error());
        m.message_data.push_back(std::move(holder->first));
        c.advance(holder->second);
    }
    return m;
}

std::vector<std::uint8_t> encode_generic_message(const ParticipantGenericMessage& msg) {
    // Origin 4: alignment counts from the first body byte, after the header.
    cdr::BufferWriter w(true, 8, 4);
    const std::uint8_t header[4] = {0x00, 0x01, 0x00, 0x00};
    w.write_bytes(header);
    msg.encode_into(w);
    return std::move(w).into_bytes();
}

std::expected<ParticipantGenericMessage, SecurityError> decode_generic_message(std::span<const std::uint8_t> payload) {
    if (payload.size() < 4) {
        return std::unexpected(SecurityError::codec("generic_message: encapsulation-header truncated"));
    }
    // Only the representation identifier is checked; bytes 2 and 3 are skipped without inspection.
    if (payload[0] != 0x00 || payload[1] != 0x01) {
        return std::unexpected(SecurityError::codec("generic_message: only CDR_LE encapsulation supported"));
    }
    return ParticipantGenericMessage::from_cdr_le(payload.subspan(4));
}

}  // namespace kaldrin::security
