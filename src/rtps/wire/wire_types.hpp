#pragma once
// RTPS wire value types: participant and endpoint identity (GuidPrefix,
// EntityId, Guid), transport addresses (Locator), sample and fragment numbers,
// the header fields ProtocolVersion and VendorId, WireTime, and WireCodecError,
// the error of every RTPS codec.
//
// API summary
//   GuidPrefix{bytes}, EntityId{entity_key, entity_kind}, Guid{prefix, entity_id}:
//     plain values, ordered (keys of ordered maps) and hashable (std::hash).
//   entity_kind_from_octet(o) / entity_kind_octet(k): unknown octets read as Unknown.
//   Well-known ids: ENTITYID_PARTICIPANT, ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER, ...
//   Locator{kind, port, address}: Locator::udpv4(a, b, c, d, port), Locator::invalid().
//   SequenceNumber (int64_t) / FragmentNumber (uint32_t): plain numbers;
//     sequence_number_from_parts(high, low), sequence_number_high/low(sn).
//   WireCodecError: kind + the fields of that kind; factories unexpected_eof(),
//     bad_magic(), unknown_locator_kind(), invalid(), unsupported_encapsulation(),
//     unsupported(); to_string().
//   to_string(x) / to_string_pretty(x) / operator<<: the diagnostic printed forms.
//   WireReader / WireWriter: bounds-checked cursor and appender in either byte
//     order, shared by all RTPS codecs.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kaldrin::rtps {

// ---------------------------------------------------------------------------
// Identity

// The 12-octet identity of one participant, shared by all its entities.
struct GuidPrefix {
    std::array<std::uint8_t, 12> bytes{};

    friend constexpr bool operator==(const GuidPrefix&, const GuidPrefix&) = default;
    friend constexpr auto operator<=>(const GuidPrefix&, const GuidPrefix&) = default;
};

inline constexpr GuidPrefix GUIDPREFIX_UNKNOWN{};

enum class EntityKind : std::uint8_t {
    Unknown = 0x00,
    UserWriterWithKey = 0x02,
    UserWriterNoKey = 0x03,
    UserReaderNoKey = 0x04,
    UserReaderWithKey = 0x07,
    Participant = 0xC1,
    BuiltinWriterWithKey = 0xC2,
    BuiltinWriterNoKey = 0xC3,
    BuiltinReaderNoKey = 0xC4,
    BuiltinReaderWithKey = 0xC7,
};

// Any octet outside the ten known kinds (group kinds included) reads as Unknown.
constexpr EntityKind entity_kind_from_octet(std::uint8_t octet) noexcept {
    switch (octet) {
        case 0x02: return EntityKind::UserWriterWithKey;
        case 0x03: return EntityKind::UserWriterNoKey;
        case 0x04: return EntityKind::UserReaderNoKey;
        case 0x07: return EntityKind::UserReaderWithKey;
        case 0xC1: return EntityKind::Participant;
        case 0xC2: return EntityKind::BuiltinWriterWithKey;
        case 0xC3: return EntityKind::BuiltinWriterNoKey;
        case 0xC4: return EntityKind::BuiltinReaderNoKey;
        case 0xC7: return EntityKind::BuiltinReaderWithKey;
        default: return EntityKind::Unknown;
    }
}
constexpr std::uint8_t entity_kind_octet(EntityKind kind) noexcept { return static_cast<std::uint8_t>(kind); }
// "Participant", "UserWriterWithKey", ...
std::string_view entity_kind_name(EntityKind kind) noexcept;

struct EntityId {
    std::array<std::uint8_t, 3> entity_key{};
    EntityKind entity_kind = EntityKind::Unknown;

    // The 4 wire octets: key then kind.
    constexpr std::array<std::uint8_t, 4> to_bytes() const noexcept {
        return {entity_key[0], entity_key[1], entity_key[2], entity_kind_octet(entity_kind)};
    }
    static constexpr EntityId from_bytes(const std::array<std::uint8_t, 4>& b) noexcept {
        return EntityId{{b[0], b[1], b[2]}, entity_kind_from_octet(b[3])};
    }
    // The entity id as the 32-bit number of its four wire octets, big-endian
    // (0x000100c2 for the SPDP writer).
    constexpr std::uint32_t as_u32() const noexcept {
        return (std::uint32_t{entity_key[0]} << 24) | (std::uint32_t{entity_key[1]} << 16) |
               (std::uint32_t{entity_key[2]} << 8) | entity_kind_octet(entity_kind);
    }
    static constexpr EntityId from_u32(std::uint32_t v) noexcept {
        return from_bytes({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                           static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    }
    constexpr bool is_unknown() const noexcept {
        return entity_key == std::array<std::uint8_t, 3>{} && entity_kind == EntityKind::Unknown;
    }

    friend constexpr bool operator==(const EntityId&, const EntityId&) = default;
    // Key octets first (unsigned 24-bit big-endian), then the kind octet.
    friend constexpr auto operator<=>(const EntityId&, const EntityId&) = default;
};

// The reliability kind as RTPS carries it (DDS values): records announce it and
// a writer proxy remembers the remote writer's.
enum class ReliabilityKind : std::uint32_t { BestEffort = 1, Reliable = 2 };

namespace detail {
constexpr EntityId eid(std::uint8_t k0, std::uint8_t k1, std::uint8_t k2, EntityKind kind) {
    return EntityId{{k0, k1, k2}, kind};
}
}  // namespace detail

// The unknown entity: as reader id it addresses every reader of the destination.
inline constexpr EntityId ENTITYID_UNKNOWN{};
inline constexpr EntityId ENTITYID_PARTICIPANT = detail::eid(0, 0, 1, EntityKind::Participant);
inline constexpr EntityId ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER =
    detail::eid(0, 0, 3, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER =
    detail::eid(0, 0, 3, EntityKind::BuiltinReaderWithKey);
inline constexpr EntityId ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_WRITER =
    detail::eid(0, 0, 4, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_READER =
    detail::eid(0, 0, 4, EntityKind::BuiltinReaderWithKey);
inline constexpr EntityId ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER =
    detail::eid(0, 1, 0, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER =
    detail::eid(0, 1, 0, EntityKind::BuiltinReaderWithKey);
inline constexpr EntityId ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER =
    detail::eid(0, 2, 0, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_READER =
    detail::eid(0, 2, 0, EntityKind::BuiltinReaderWithKey);
inline constexpr EntityId ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_WRITER =
    detail::eid(0, 2, 1, EntityKind::BuiltinWriterNoKey);
inline constexpr EntityId ENTITYID_P2P_BUILTIN_PARTICIPANT_STATELESS_READER =
    detail::eid(0, 2, 1, EntityKind::BuiltinReaderNoKey);
inline constexpr EntityId ENTITYID_TL_SVC_REQ_WRITER = detail::eid(0, 3, 0, EntityKind::BuiltinWriterNoKey);
inline constexpr EntityId ENTITYID_TL_SVC_REQ_READER = detail::eid(0, 3, 0, EntityKind::BuiltinReaderNoKey);
inline constexpr EntityId ENTITYID_TL_SVC_REPLY_WRITER = detail::eid(0, 3, 1, EntityKind::BuiltinWriterNoKey);
inline constexpr EntityId ENTITYID_TL_SVC_REPLY_READER = detail::eid(0, 3, 1, EntityKind::BuiltinReaderNoKey);
inline constexpr EntityId ENTITYID_SEDP_BUILTIN_PUBLICATIONS_SECURE_WRITER =
    detail::eid(0xFF, 0, 3, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId ENTITYID_SEDP_BUILTIN_PUBLICATIONS_SECURE_READER =
    detail::eid(0xFF, 0, 3, EntityKind::BuiltinReaderWithKey);
inline constexpr EntityId ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_SECURE_WRITER =
    detail::eid(0xFF, 0, 4, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId ENTITYID_SEDP_BUILTIN_SUBSCRIPTIONS_SECURE_READER =
    detail::eid(0xFF, 0, 4, EntityKind::BuiltinReaderWithKey);
inline constexpr EntityId ENTITYID_SPDP_RELIABLE_BUILTIN_PARTICIPANT_SECURE_WRITER =
    detail::eid(0xFF, 1, 1, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId ENTITYID_SPDP_RELIABLE_BUILTIN_PARTICIPANT_SECURE_READER =
    detail::eid(0xFF, 1, 1, EntityKind::BuiltinReaderWithKey);
inline constexpr EntityId ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_SECURE_WRITER =
    detail::eid(0xFF, 2, 0, EntityKind::BuiltinWriterWithKey);
inline constexpr EntityId ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_SECURE_READER =
    detail::eid(0xFF, 2, 0, EntityKind::BuiltinReaderWithKey);
inline constexpr EntityId ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_WRITER =
    detail::eid(0xFF, 2, 2, EntityKind::BuiltinWriterNoKey);
inline constexpr EntityId ENTITYID_P2P_BUILTIN_PARTICIPANT_VOLATILE_MESSAGE_SECURE_READER =
    detail::eid(0xFF, 2, 2, EntityKind::BuiltinReaderNoKey);

struct Guid {
    GuidPrefix prefix{};
    EntityId entity_id{};

    // The 16 wire octets: prefix then entity id.
    std::array<std::uint8_t, 16> to_bytes() const noexcept;
    static Guid from_bytes(const std::array<std::uint8_t, 16>& b) noexcept;

    friend constexpr bool operator==(const Guid&, const Guid&) = default;
    // By prefix, then by entity id.
    friend constexpr auto operator<=>(const Guid&, const Guid&) = default;
};

inline constexpr Guid GUID_UNKNOWN{};

// ---------------------------------------------------------------------------
// Addresses

enum class LocatorKind : std::int32_t {
    Invalid = -1,
    Reserved = 0,
    UdpV4 = 1,
    UdpV6 = 2,
    Tcpv4 = 4,
    Tcpv6 = 8,
    Shm = static_cast<std::int32_t>(0x81000000u),
    Uds = static_cast<std::int32_t>(0x81000001u),
    Tsn = static_cast<std::int32_t>(0x81000002u),
};

// The kind for a known value, nothing for any other value.
std::optional<LocatorKind> locator_kind_from_i32(std::int32_t value) noexcept;
// "UdpV4", "Shm", ... ; a value outside the table prints as its decimal number.
std::string locator_kind_name(LocatorKind kind);

struct Locator {
    LocatorKind kind = LocatorKind::Invalid;
    std::uint32_t port = 0;
    // IPv4: octets 12..15 in network order, the first twelve zero.
    std::array<std::uint8_t, 16> address{};

    static constexpr Locator invalid() noexcept { return Locator{}; }
    static constexpr Locator udpv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                                   std::uint32_t port) noexcept {
        Locator l{LocatorKind::UdpV4, port, {}};
        l.address[12] = a;
        l.address[13] = b;
        l.address[14] = c;
        l.address[15] = d;
        return l;
    }
    static constexpr Locator with_ipv4(LocatorKind kind, std::array<std::uint8_t, 4> ip, std::uint32_t port) noexcept {
        Locator l{kind, port, {}};
        for (std::size_t i = 0; i < 4; ++i) l.address[12 + i] = ip[i];
        return l;
    }
    static constexpr Locator with_ipv6(LocatorKind kind, std::array<std::uint8_t, 16> ip, std::uint32_t port) noexcept {
        return Locator{kind, port, ip};
    }
    // Octets 12..15 of the address.
    constexpr std::array<std::uint8_t, 4> ipv4() const noexcept {
        return {address[12], address[13], address[14], address[15]};
    }

    friend constexpr bool operator==(const Locator&, const Locator&) = default;
    friend constexpr auto operator<=>(const Locator&, const Locator&) = default;
};

// ---------------------------------------------------------------------------
// Numbering

// Number of a change of one writer. On the wire: high word (signed 32-bit),
// low word (unsigned 32-bit); value = high * 2^32 + low.
using SequenceNumber = std::int64_t;
// Number of a fragment within one sample, counted from 1.
using FragmentNumber = std::uint32_t;

constexpr SequenceNumber sequence_number_from_parts(std::int32_t high, std::uint32_t low) noexcept {
    return static_cast<SequenceNumber>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) | low);
}
constexpr std::int32_t sequence_number_high(SequenceNumber sn) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(sn) >> 32));
}
constexpr std::uint32_t sequence_number_low(SequenceNumber sn) noexcept {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(sn));
}

// ---------------------------------------------------------------------------
// Header fields and time

struct VendorId {
    std::array<std::uint8_t, 2> bytes{};
    friend constexpr bool operator==(const VendorId&, const VendorId&) = default;
    friend constexpr auto operator<=>(const VendorId&, const VendorId&) = default;
};
inline constexpr VendorId VENDORID_UNKNOWN{};
// The vendor id this system sends in every header and participant record.
inline constexpr VendorId VENDORID_KALDRIN{{0x01, 0xF0}};

struct ProtocolVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    friend constexpr bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
    friend constexpr auto operator<=>(const ProtocolVersion&, const ProtocolVersion&) = default;
};
// The version this system sends in every header.
inline constexpr ProtocolVersion PROTOCOLVERSION_2_5{2, 5};

// Seconds, then a fraction in units of 2^-32 s; carried as read.
struct WireTime {
    std::int32_t seconds = 0;
    std::uint32_t fraction = 0;
    friend constexpr bool operator==(const WireTime&, const WireTime&) = default;
    friend constexpr auto operator<=>(const WireTime&, const WireTime&) = default;
};
inline constexpr WireTime WIRE_TIME_ZERO{};
// Stands for an infinite duration where a QoS duration is carried.
inline constexpr WireTime WIRE_TIME_INFINITE{0x7FFFFFFF, 0xFFFFFFFFu};

// ---------------------------------------------------------------------------
// Errors

enum class WireCodecErrorKind : std::uint8_t {
    UnexpectedEof,
    BadMagic,
    UnknownLocatorKind,
    Invalid,
    UnsupportedEncapsulation,
    Unsupported,
};

// One error of an RTPS codec. Only the fields of its kind are meaningful; the
// others stay zero. `text` is the fixed text of Invalid (its message) and of
// Unsupported (its `what`); it always refers to a string literal.
struct WireCodecError {
    WireCodecErrorKind kind = WireCodecErrorKind::Invalid;
    std::size_t needed = 0;               // UnexpectedEof
    std::size_t offset = 0;               // UnexpectedEof
    std::array<std::uint8_t, 4> found{};  // BadMagic
    std::int32_t locator_kind = 0;        // UnknownLocatorKind
    std::string_view text;                // Invalid, Unsupported
    std::uint8_t b0 = 0;                  // UnsupportedEncapsulation
    std::uint8_t b1 = 0;                  // UnsupportedEncapsulation

    static constexpr WireCodecError unexpected_eof(std::size_t needed, std::size_t offset) noexcept {
        WireCodecError e;
        e.kind = WireCodecErrorKind::UnexpectedEof;
        e.needed = needed;
        e.offset = offset;
        return e;
    }
    static constexpr WireCodecError bad_magic(std::array<std::uint8_t, 4> found) noexcept {
        WireCodecError e;
        e.kind = WireCodecErrorKind::BadMagic;
        e.found = found;
        return e;
    }
    static constexpr WireCodecError unknown_locator_kind(std::int32_t kind) noexcept {
        WireCodecError e;
        e.kind = WireCodecErrorKind::UnknownLocatorKind;
        e.locator_kind = kind;
        return e;
    }
    static constexpr WireCodecError invalid(std::string_view message) noexcept {
        WireCodecError e;
        e.kind = WireCodecErrorKind::Invalid;
        e.text = message;
        return e;
    }
    static constexpr WireCodecError unsupported_encapsulation(std::uint8_t b0, std::uint8_t b1) noexcept {
        WireCodecError e;
        e.kind = WireCodecErrorKind::UnsupportedEncapsulation;
        e.b0 = b0;
        e.b1 = b1;
        return e;
    }
    static constexpr WireCodecError unsupported(std::string_view what) noexcept {
        WireCodecError e;
        e.kind = WireCodecErrorKind::Unsupported;
        e.text = what;
        return e;
    }

    // The Invalid message / the Unsupported what.
    std::string_view message() const noexcept { return text; }
    std::string_view what() const noexcept { return text; }

    // Diagnostic form, e.g. "UnexpectedEof { needed: 4, offset: 20 }" or
    // "Invalid(\"...\")".
    std::string to_string() const;

    friend bool operator==(const WireCodecError&, const WireCodecError&) = default;
};

template <typename T>
using WireResult = std::expected<T, WireCodecError>;

// ---------------------------------------------------------------------------
// Printed forms

std::string to_string(EntityKind v);
std::string to_string(LocatorKind v);
std::string to_string(const GuidPrefix& v);
std::string to_string(const EntityId& v);
std::string to_string(const Guid& v);
std::string to_string(const Locator& v);
std::string to_string(const WireCodecError& v);
// The multi-line form: one field (or octet) per line, indented by four spaces.
std::string to_string_pretty(const GuidPrefix& v);
std::string to_string_pretty(const EntityId& v);
std::string to_string_pretty(const Guid& v);
std::string to_string_pretty(const Locator& v);

std::ostream& operator<<(std::ostream& os, EntityKind v);
std::ostream& operator<<(std::ostream& os, LocatorKind v);
std::ostream& operator<<(std::ostream& os, const GuidPrefix& v);
std::ostream& operator<<(std::ostream& os, const EntityId& v);
std::ostream& operator<<(std::ostream& os, const Guid& v);
std::ostream& operator<<(std::ostream& os, const Locator& v);
std::ostream& operator<<(std::ostream& os, const WireCodecError& v);

// ---------------------------------------------------------------------------
// Wire cursor and appender

// 16 / 32-bit numbers at p in either byte order.
constexpr std::uint16_t wire_load16(const std::uint8_t* p, bool le) noexcept {
    return le ? static_cast<std::uint16_t>(p[0] | (p[1] << 8)) : static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
constexpr std::uint32_t wire_load32(const std::uint8_t* p, bool le) noexcept {
    if (le) {
        return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
               (std::uint32_t{p[3]} << 24);
    }
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// A read cursor over octets in one byte order. Every read checks that the
// field fits first and otherwise returns UnexpectedEof with the field's size
// and its position (plus `base_offset`, so errors can count from the start of
// an enclosing message or body).
class WireReader {
public:
    WireReader(std::span<const std::uint8_t> data, bool little_endian, std::size_t base_offset = 0) noexcept
        : data_(data), le_(little_endian), base_(base_offset) {}

    std::size_t position() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return data_.size() - pos_; }
    std::size_t size() const noexcept { return data_.size(); }
    bool little_endian() const noexcept { return le_; }
    // Offset of the cursor as errors report it.
    std::size_t error_offset() const noexcept { return base_ + pos_; }
    std::span<const std::uint8_t> data() const noexcept { return data_; }
    std::span<const std::uint8_t> rest() const noexcept { return data_.subspan(pos_); }

    // Fails with UnexpectedEof(n, error_offset()) when fewer than n remain.
    WireResult<void> require(std::size_t n) const noexcept {
        if (remaining() < n) return std::unexpected(WireCodecError::unexpected_eof(n, error_offset()));
        return {};
    }
    WireResult<void> skip(std::size_t n) noexcept;
    WireResult<std::span<const std::uint8_t>> bytes(std::size_t n) noexcept;
    template <std::size_t N>
    WireResult<std::array<std::uint8_t, N>> array() noexcept {
        auto s = bytes(N);
        if (!s) return std::unexpected(s.error());
        std::array<std::uint8_t, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = (*s)[i];
        return out;
    }

    WireResult<std::uint8_t> u8() noexcept {
        if (auto r = require(1); !r) return std::unexpected(r.error());
        return data_[pos_++];
    }
    WireResult<std::uint16_t> u16() noexcept {
        if (auto r = require(2); !r) return std::unexpected(r.error());
        const auto v = wire_load16(data_.data() + pos_, le_);
        pos_ += 2;
        return v;
    }
    WireResult<std::int16_t> i16() noexcept;
    WireResult<std::uint32_t> u32() noexcept {
        if (auto r = require(4); !r) return std::unexpected(r.error());
        const auto v = wire_load32(data_.data() + pos_, le_);
        pos_ += 4;
        return v;
    }
    WireResult<std::int32_t> i32() noexcept;
    WireResult<std::uint64_t> u64() noexcept;
    WireResult<SequenceNumber> sequence_number() noexcept {
        if (auto r = require(8); !r) return std::unexpected(r.error());
        const std::uint8_t* p = data_.data() + pos_;
        const auto high = static_cast<std::int32_t>(wire_load32(p, le_));
        const auto low = wire_load32(p + 4, le_);
        pos_ += 8;
        return sequence_number_from_parts(high, low);
    }
    WireResult<EntityId> entity_id() noexcept {
        if (auto r = require(4); !r) return std::unexpected(r.error());
        const std::uint8_t* p = data_.data() + pos_;
        pos_ += 4;
        return EntityId{{p[0], p[1], p[2]}, entity_kind_from_octet(p[3])};
    }
    WireResult<GuidPrefix> guid_prefix() noexcept;
    WireResult<Guid> guid() noexcept;
    WireResult<VendorId> vendor_id() noexcept;
    WireResult<ProtocolVersion> protocol_version() noexcept;
    WireResult<WireTime> wire_time() noexcept;
    // A 24-octet locator; a kind outside LocatorKind is UnknownLocatorKind.
    WireResult<Locator> locator() noexcept;
    // A 24-octet locator whose kind is kept as read, known or not (callers
    // that filter kinds themselves).
    WireResult<Locator> locator_any_kind() noexcept;

private:
    std::span<const std::uint8_t> data_;
    bool le_;
    std::size_t base_;
    std::size_t pos_ = 0;
};

// Appends wire forms to a byte vector in one byte order.
class WireWriter {
public:
    WireWriter(std::vector<std::uint8_t>& out, bool little_endian) noexcept : out_(out), le_(little_endian) {}

    std::vector<std::uint8_t>& buffer() noexcept { return out_; }
    std::size_t size() const noexcept { return out_.size(); }
    bool little_endian() const noexcept { return le_; }

    void bytes(std::span<const std::uint8_t> b);
    void zeros(std::size_t n);
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(le_ ? v : v >> 8),
                                   static_cast<std::uint8_t>(le_ ? v >> 8 : v)};
        append_small(b, 2);
    }
    void i16(std::int16_t v) { u16(static_cast<std::uint16_t>(v)); }
    void u32(std::uint32_t v) {
        std::uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(v >> (le_ ? 8 * i : 8 * (3 - i)));
        append_small(b, 4);
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v);
    void sequence_number(SequenceNumber sn) {
        i32(sequence_number_high(sn));
        u32(sequence_number_low(sn));
    }
    void entity_id(const EntityId& id) {
        const auto b = id.to_bytes();
        append_small(b.data(), b.size());
    }
    void guid_prefix(const GuidPrefix& p);
    void guid(const Guid& g);
    void vendor_id(const VendorId& v);
    void protocol_version(const ProtocolVersion& v);
    void wire_time(const WireTime& t);
    void locator(const Locator& l);
    // Overwrites a 16-bit number already written at `at`.
    void patch_u16(std::size_t at, std::uint16_t v);

private:
    // The few octets of one field (inline on the hot encoding paths).
    void append_small(const std::uint8_t* p, std::size_t n) {
        const std::size_t at = out_.size();
        out_.resize(at + n);
        std::memcpy(out_.data() + at, p, n);
    }

    std::vector<std::uint8_t>& out_;
    bool le_;
};

}  // namespace kaldrin::rtps

template <>
struct std::hash<kaldrin::rtps::GuidPrefix> {
    std::size_t operator()(const kaldrin::rtps::GuidPrefix& p) const noexcept;
};
template <>
struct std::hash<kaldrin::rtps::EntityId> {
    std::size_t operator()(const kaldrin::rtps::EntityId& e) const noexcept { return e.as_u32(); }
};
template <>
struct std::hash<kaldrin::rtps::Guid> {
    std::size_t operator()(const kaldrin::rtps::Guid& g) const noexcept;
};
template <>
struct std::hash<kaldrin::rtps::Locator> {
    std::size_t operator()(const kaldrin::rtps::Locator& l) const noexcept;
};
