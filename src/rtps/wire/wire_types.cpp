/*
 * Turns the basic RTPS wire types into text, octets and hashes, and holds the out-of-line parts of
 * WireReader and WireWriter. For printing, a value is first built into a small Node tree, which is
 * then rendered either compactly on one line or "pretty" with one item per line. to_string,
 * to_string_pretty and operator<< all go through that tree or through the kind-name tables. Every
 * WireReader method checks with require that enough octets remain before it touches pos_, so a
 * failed read leaves the position unchanged. WireWriter appends in its le_ byte order, and the
 * std::hash specializations fold octet arrays four at a time through hash_combine.
 */
#include "rtps/wire/wire_types.hpp"

#include "foundation/hash.hpp"

#include <ostream>
#include <utility>

namespace kaldrin::rtps {

namespace {

// A small tree of a value's printed form, rendered either on one line or one
// field per line (indented by four spaces, each line ending in a comma).
struct Node {
    enum class Type { Atom, List, Record, Tuple } type = Type::Atom;
    std::string text;                                  // Atom: the text; Record/Tuple: the name
    std::vector<std::pair<std::string, Node>> fields;  // Record
    std::vector<Node> items;                           // List, Tuple

    // atom() keeps the default Atom type; record() and tuple() set their type and store the name
    // in text.
    static Node atom(std::string t) {
        Node n;
        n.text = std::move(t);
        return n;
    }
    static Node record(std::string name, std::vector<std::pair<std::string, Node>> f) {
        Node n;
        n.type = Type::Record;
        n.text = std::move(name);
        n.fields = std::move(f);
        return n;
    }
    static Node tuple(std::string name, std::vector<Node> i) {
        Node n;
        n.type = Type::Tuple;
        n.text = std::move(name);
        n.items = std::move(i);
        return n;
    }
    // Each octet becomes a decimal atom. std::to_string promotes the uint8_t to int, so octet 65
    // prints as "65", not as a character.
    template <std::size_t N>
    static Node octets(const std::array<std::uint8_t, N>& a) {
        Node n;
        n.type = Type::List;
        n.items.reserve(N);
        for (auto b : a) n.items.push_back(atom(std::to_string(b)));
        return n;
    }
};

// Compact form. A Record with fields renders as "Name { a: 1, b: [2, 3] }" and a Tuple as "Name(x,
// y)". A Record with no fields prints only its name, without braces.
void render(const Node& n, std::string& out) {
    switch (n.type) {
        case Node::Type::Atom: out += n.text; return;
        case Node::Type::List:
            out += '[';
            for (std::size_t i = 0; i < n.items.size(); ++i) {
                if (i) out += ", ";
                render(n.items[i], out);
            }
            out += ']';
            return;
        case Node::Type::Tuple:
            out += n.text;
            out += "(";
            for (std::size_t i = 0; i < n.items.size(); ++i) {
                if (i) out += ", ";
                render(n.items[i], out);
            }
            out += ')';
            return;
        case Node::Type::Record:
            out += n.text;
            if (n.fields.empty()) return;
            out += " { ";
            for (std::size_t i = 0; i < n.fields.size(); ++i) {
                if (i) out += ", ";
                out += n.fields[i].first;
                out += ": ";
                render(n.fields[i].second, out);
            }
            out += " }";
            return;
    }
}

// Four spaces per level, so level 2 appends eight.
void indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 4, ' '); }

// Pretty form. Each list, tuple or record item goes on its own line at level + 1 and ends with a
// comma, and the closing bracket returns to the indent of level. A GuidPrefix at level 0 comes out
// as "GuidPrefix(", then "    [", then each octet indented eight spaces, then "    ],", then ")".
void render_pretty(const Node& n, std::string& out, int level) {
    switch (n.type) {
        case Node::Type::Atom: out += n.text; return;
        case Node::Type::List:
            // An empty list stays on one line as "[]" instead of opening and closing on separate
            // lines.
            if (n.items.empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            for (const auto& item : n.items) {
                indent(out, level + 1);
                render_pretty(item, out, level + 1);
                out += ",\n";
            }
            indent(out, level);
            out += ']';
            return;
        case Node::Type::Tuple:
            out += n.text;
            out += "(\n";
            for (const auto& item : n.items) {
                indent(out, level + 1);
                render_pretty(item, out, level + 1);
                out += ",\n";
            }
            indent(out, level);
            out += ')';
            return;
        case Node::Type::Record:
            out += n.text;
            if (n.fields.empty()) return;
            out += " {\n";
            for (const auto& [name, value] : n.fields) {
                indent(out, level + 1);
                out += name;
                out += ": ";
                render_pretty(value, out, level + 1);
                out += ",\n";
            }
            indent(out, level);
            out += '}';
            return;
    }
}

std::string compact(const Node& n) {
    std::string s;
    render(n, s);
    return s;
}
std::string pretty(const Node& n) {
    std::string s;
    render_pretty(n, s, 0);
    return s;
}

// A GuidPrefix prints as a tuple whose single item is the list of its 12 octets.
Node node(const GuidPrefix& v) { return Node::tuple("GuidPrefix", {Node::octets(v.bytes)}); }
// entity_kind appears by its name from entity_kind_name, and entity_key appears as a decimal octet
// list.
Node node(const EntityId& v) {
    return Node::record("EntityId", {{"entity_key", Node::octets(v.entity_key)},
                                     {"entity_kind", Node::atom(std::string(entity_kind_name(v.entity_kind)))}});
}
Node node(const Guid& v) {
    return Node::record("Guid", {{"prefix", node(v.prefix)}, {"entity_id", node(v.entity_id)}});
}
// The kind appears by name, or as its number when it is not a listed kind, because
// locator_kind_name falls back to the number.
Node node(const Locator& v) {
    return Node::record("Locator", {{"kind", Node::atom(locator_kind_name(v.kind))},
                                    {"port", Node::atom(std::to_string(v.port))},
                                    {"address", Node::octets(v.address)}});
}

}  // namespace

// Values outside the listed enumerators reach the return after the switch and also print as
// "Unknown".
std::string_view entity_kind_name(EntityKind kind) noexcept {
    switch (kind) {
        case EntityKind::Unknown: return "Unknown";
        case EntityKind::UserWriterWithKey: return "UserWriterWithKey";
        case EntityKind::UserWriterNoKey: return "UserWriterNoKey";
        case EntityKind::UserReaderNoKey: return "UserReaderNoKey";
        case EntityKind::UserReaderWithKey: return "UserReaderWithKey";
        case EntityKind::Participant: return "Participant";
        case EntityKind::BuiltinWriterWithKey: return "BuiltinWriterWithKey";
        case EntityKind::BuiltinWriterNoKey: return "BuiltinWriterNoKey";
        case EntityKind::BuiltinReaderNoKey: return "BuiltinReaderNoKey";
        case EntityKind::BuiltinReaderWithKey: return "BuiltinReaderWithKey";
    }
    return "Unknown";
}

// Casts first, then matches the listed kinds. A raw value maps to a kind only when it equals one
// of the nine enumerators; any other value gives nullopt. WireReader::locator relies on this to
// reject unknown kinds.
std::optional<LocatorKind> locator_kind_from_i32(std::int32_t value) noexcept {
    switch (static_cast<LocatorKind>(value)) {
        case LocatorKind::Invalid:
        case LocatorKind::Reserved:
        case LocatorKind::UdpV4:
        case LocatorKind::UdpV6:
        case LocatorKind::Tcpv4:
        case LocatorKind::Tcpv6:
        case LocatorKind::Shm:
        case LocatorKind::Uds:
        case LocatorKind::Tsn: return static_cast<LocatorKind>(value);
    }
    return std::nullopt;
}

// Returns std::string rather than a view because an unlisted kind prints as its decimal value,
// which is built at run time.
std::string locator_kind_name(LocatorKind kind) {
    switch (kind) {
        case LocatorKind::Invalid: return "Invalid";
        case LocatorKind::Reserved: return "Reserved";
        case LocatorKind::UdpV4: return "UdpV4";
        case LocatorKind::UdpV6: return "UdpV6";
        case LocatorKind::Tcpv4: return "Tcpv4";
        case LocatorKind::Tcpv6: return "Tcpv6";
        case LocatorKind::Shm: return "Shm";
        case LocatorKind::Uds: return "Uds";
        case LocatorKind::Tsn: return "Tsn";
    }
    return std::to_string(static_cast<std::int32_t>(kind));
}

// Layout is the 12 prefix octets followed by the 4 octets of entity_id.to_bytes(). from_bytes
// below reads the same layout back.
std::array<std::uint8_t, 16> Guid::to_bytes() const noexcept {
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < 12; ++i) out[i] = prefix.bytes[i];
    auto e = entity_id.to_bytes();
    for (std::size_t i = 0; i < 4; ++i) out[12 + i] = e[i];
    return out;
}

Guid Guid::from_bytes(const std::array<std::uint8_t, 16>& b) noexcept {
    Guid g;
    for (std::size_t i = 0; i < 12; ++i) g.prefix.bytes[i] = b[i];
    g.entity_id = EntityId::from_bytes({b[12], b[13], b[14], b[15]});
    return g;
}

// Each kind formats only the fields it uses. For example, UnexpectedEof with needed 4 at offset 10
// gives "UnexpectedEof { needed: 4, offset: 10 }", and BadMagic renders found as a compact decimal
// octet list.
std::string WireCodecError::to_string() const {
    std::string s;
    switch (kind) {
        case WireCodecErrorKind::UnexpectedEof:
            s = "UnexpectedEof { needed: " + std::to_string(needed) + ", offset: " + std::to_string(offset) + " }";
            break;
        case WireCodecErrorKind::BadMagic: s = "BadMagic { found: " + compact(Node::octets(found)) + " }"; break;
        case WireCodecErrorKind::UnknownLocatorKind:
            s = "UnknownLocatorKind { kind: " + std::to_string(locator_kind) + " }";
            break;
        case WireCodecErrorKind::Invalid: s = "Invalid(\"" + std::string(text) + "\")"; break;
        case WireCodecErrorKind::UnsupportedEncapsulation:
            s = "UnsupportedEncapsulation { b0: " + std::to_string(b0) + ", b1: " + std::to_string(b1) + " }";
            break;
        case WireCodecErrorKind::Unsupported: s = "Unsupported(\"" + std::string(text) + "\")"; break;
    }
    return s;
}

// All these text forms use the compact rendering; the _pretty variants below use the indented
// form.
std::string to_string(EntityKind v) { return std::string(entity_kind_name(v)); }
std::string to_string(LocatorKind v) { return locator_kind_name(v); }
std::string to_string(const GuidPrefix& v) { return compact(node(v)); }
std::string to_string(const EntityId& v) { return compact(node(v)); }
std::string to_string(const Guid& v) { return compact(node(v)); }
std::string to_string(const Locator& v) { return compact(node(v)); }
std::string to_string(const WireCodecError& v) { return v.to_string(); }
std::string to_string_pretty(const GuidPrefix& v) { return pretty(node(v)); }
std::string to_string_pretty(const EntityId& v) { return pretty(node(v)); }
std::string to_string_pretty(const Guid& v) { return pretty(node(v)); }
std::string to_string_pretty(const Locator& v) { return pretty(node(v)); }

std::ostream& operator<<(std::ostream& os, EntityKind v) { return os << entity_kind_name(v); }
std::ostream& operator<<(std::ostream& os, LocatorKind v) { return os << locator_kind_name(v); }
std::ostream& operator<<(std::ostream& os, const GuidPrefix& v) { return os << to_string(v); }
std::ostream& operator<<(std::ostream& os, const EntityId& v) { return os << to_string(v); }
std::ostream& operator<<(std::ostream& os, const Guid& v) { return os << to_string(v); }
std::ostream& operator<<(std::ostream& os, const Locator& v) { return os << to_string(v); }
std::ostream& operator<<(std::ostream& os, const WireCodecError& v) { return os << v.to_string(); }

// ---------------------------------------------------------------------------
// WireReader

WireResult<void> WireReader::skip(std::size_t n) noexcept {
    // require fails when fewer than n octets remain. pos_ moves only after it succeeds, so a short
    // read leaves the reader where it was.
    if (auto r = require(n); !r) return r;
    pos_ += n;
    return {};
}

// The result views data_ without copying, so it is valid only as long as the octets the reader was
// built on.
WireResult<std::span<const std::uint8_t>> WireReader::bytes(std::size_t n) noexcept {
    if (auto r = require(n); !r) return std::unexpected(r.error());
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
}

// Reads the unsigned value and keeps its bits, so 0xFFFF becomes -1.
WireResult<std::int16_t> WireReader::i16() noexcept {
    auto v = u16();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int16_t>(*v);
}

WireResult<std::int32_t> WireReader::i32() noexcept {
    auto v = u32();
    if (!v) return std::unexpected(v.error());
    return static_cast<std::int32_t>(*v);
}

// Reads two 32-bit halves in the reader's byte order: little-endian puts the low half first,
// big-endian the high half first. Big-endian octets 00 00 00 01 00 00 00 02 give hi 1 and lo 2,
// which is 0x0000000100000002.
WireResult<std::uint64_t> WireReader::u64() noexcept {
    if (auto r = require(8); !r) return std::unexpected(r.error());
    const std::uint8_t* p = data_.data() + pos_;
    std::uint64_t lo = wire_load32(le_ ? p : p + 4, le_);
    std::uint64_t hi = wire_load32(le_ ? p + 4 : p, le_);
    pos_ += 8;
    return (hi << 32) | lo;
}

WireResult<GuidPrefix> WireReader::guid_prefix() noexcept {
    auto a = array<12>();
    if (!a) return std::unexpected(a.error());
    return GuidPrefix{*a};
}

// Guid::from_bytes splits the 16 octets into the 12-octet prefix and the 4-octet entity id.
WireResult<Guid> WireReader::guid() noexcept {
    auto a = array<16>();
    if (!a) return std::unexpected(a.error());
    return Guid::from_bytes(*a);
}

WireResult<VendorId> WireReader::vendor_id() noexcept {
    auto a = array<2>();
    if (!a) return std::unexpected(a.error());
    return VendorId{*a};
}

WireResult<ProtocolVersion> WireReader::protocol_version() noexcept {
    auto a = array<2>();
    if (!a) return std::unexpected(a.error());
    return ProtocolVersion{(*a)[0], (*a)[1]};
}

// The signed seconds come first, then the unsigned fraction, each in the reader's byte order.
WireResult<WireTime> WireReader::wire_time() noexcept {
    if (auto r = require(8); !r) return std::unexpected(r.error());
    const std::uint8_t* p = data_.data() + pos_;
    WireTime t{static_cast<std::int32_t>(wire_load32(p, le_)), wire_load32(p + 4, le_)};
    pos_ += 8;
    return t;
}

// Unlike locator(), this accepts whatever kind value the first word holds. The port follows, and
// the 16 address octets are copied in wire order whatever the byte order.
WireResult<Locator> WireReader::locator_any_kind() noexcept {
    if (auto r = require(24); !r) return std::unexpected(r.error());
    const std::uint8_t* p = data_.data() + pos_;
    Locator l;
    l.kind = static_cast<LocatorKind>(static_cast<std::int32_t>(wire_load32(p, le_)));
    l.port = wire_load32(p + 4, le_);
    for (std::size_t i = 0; i < 16; ++i) l.address[i] = p[8 + i];
    pos_ += 24;
    return l;
}

// Peeks at the kind without moving pos_, so an unknown kind is reported before any octet of the
// locator is consumed. The second require inside locator_any_kind is then already satisfied.
WireResult<Locator> WireReader::locator() noexcept {
    if (auto r = require(24); !r) return std::unexpected(r.error());
    auto raw = static_cast<std::int32_t>(wire_load32(data_.data() + pos_, le_));
    if (!locator_kind_from_i32(raw)) return std::unexpected(WireCodecError::unknown_locator_kind(raw));
    return locator_any_kind();
}

// ---------------------------------------------------------------------------
// WireWriter

void WireWriter::bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
void WireWriter::zeros(std::size_t n) { out_.insert(out_.end(), n, std::uint8_t{0}); }
// Mirrors WireReader::u64: little-endian writes the low word first, big-endian the high word
// first.
void WireWriter::u64(std::uint64_t v) {
    if (le_) {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    } else {
        u32(static_cast<std::uint32_t>(v >> 32));
        u32(static_cast<std::uint32_t>(v));
    }
}

void WireWriter::guid_prefix(const GuidPrefix& p) { bytes(p.bytes); }
void WireWriter::guid(const Guid& g) {
    guid_prefix(g.prefix);
    entity_id(g.entity_id);
}
void WireWriter::vendor_id(const VendorId& v) { bytes(v.bytes); }
void WireWriter::protocol_version(const ProtocolVersion& v) {
    u8(v.major);
    u8(v.minor);
}
void WireWriter::wire_time(const WireTime& t) {
    i32(t.seconds);
    u32(t.fraction);
}
// Writes the same 24-octet layout that locator_any_kind reads: kind, port, then the address octets
// as they are.
void WireWriter::locator(const Locator& l) {
    i32(static_cast<std::int32_t>(l.kind));
    u32(l.port);
    bytes(l.address);
}

// Overwrites two octets already written at `at`, so at + 1 must lie inside the buffer; vector's
// operator[] does not check this. In little-endian 0x1234 is written as 34 12, in big-endian as 12
// 34.
void WireWriter::patch_u16(std::size_t at, std::uint16_t v) {
    if (le_) {
        out_[at] = static_cast<std::uint8_t>(v);
        out_[at + 1] = static_cast<std::uint8_t>(v >> 8);
    } else {
        out_[at] = static_cast<std::uint8_t>(v >> 8);
        out_[at + 1] = static_cast<std::uint8_t>(v);
    }
}

}  // namespace kaldrin::rtps

namespace {
using kaldrin::foundation::hash_combine;
// Packs the array four octets at a time into a word, first octet most significant (01 02 03 04
// gives 0x01020304), and folds each word into h. A last group shorter than four just packs fewer
// octets. A 12-octet prefix folds three words and a 16-octet address four.
template <std::size_t N>
std::size_t hash_octets(std::size_t h, const std::array<std::uint8_t, N>& a) noexcept {
    for (std::size_t i = 0; i < N; i += 4) {
        std::uint64_t w = 0;
        for (std::size_t j = i; j < i + 4 && j < N; ++j) w = (w << 8) | a[j];
        h = hash_combine(h, w);
    }
    return h;
}
}  // namespace

std::size_t std::hash<kaldrin::rtps::GuidPrefix>::operator()(const kaldrin::rtps::GuidPrefix& p) const noexcept {
    return hash_octets(0, p.bytes);
}
// Hashes the prefix the same way as GuidPrefix, then folds in the entity id as one 32-bit value.
std::size_t std::hash<kaldrin::rtps::Guid>::operator()(const kaldrin::rtps::Guid& g) const noexcept {
    return hash_combine(hash_octets(0, g.prefix.bytes), g.entity_id.as_u32());
}
// Folds in kind, port and address in that order, starting from 0.
std::size_t std::hash<kaldrin::rtps::Locator>::operator()(const kaldrin::rtps::Locator& l) const noexcept {
    std::size_t h = hash_combine(0, static_cast<std::uint32_t>(l.kind));
    h = hash_combine(h, l.port);
    return hash_octets(h, l.address);
}
