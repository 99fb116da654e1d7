/*
 * Holds the shared code of the transport boundary. SharedBytes::copy_of copies a span into one
 * shared allocation. SendError and RecvError render the text forms their declarations show,
 * quoting an Io message through append_quoted. Transport::recv_into is the fallback for transports
 * that cannot receive straight into a caller's buffer: it hands recv's own buffer over instead.
 */
#include "transport/transport.hpp"

#include <cstdio>
#include <cstring>
#include <ostream>

namespace kaldrin::transport {

namespace {

// Writes `text` between double quotes, escaping quotes, backslashes and
// control characters (the same text form as the other errors' debug texts).
void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char ch : text) {
        // Testing the unsigned value keeps bytes 0x80 and above out of the control-character test
        // below, so UTF-8 bytes pass through unchanged even where char is signed.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
    // The bytes are left uninitialized because they are overwritten next. An empty span skips
    // memcpy, whose source pointer may be null then.
    auto owner = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    if (!bytes.empty()) std::memcpy(owner.get(), bytes.data(), bytes.size());
    return SharedBytes(std::move(owner), bytes.size());
}

std::string SendError::to_string() const {
    switch (kind) {
        case Kind::PayloadTooLarge:
            return "PayloadTooLarge { size: " + std::to_string(size) + ", limit: " + std::to_string(limit) + " }";
        case Kind::UnsupportedLocator: return "UnsupportedLocator";
        case Kind::Io: {
            std::string out = "Io { message: ";
            append_quoted(out, message);
            out += " }";
            return out;
        }
    }
    // Reached only for a kind value outside the three enumerators the switch covers.
    return "Io";
}

std::string RecvError::to_string() const {
    if (kind == Kind::Timeout) return "Timeout";
    std::string out = "Io { message: ";
    append_quoted(out, message);
    out += " }";
    return out;
}

std::ostream& operator<<(std::ostream& os, const SendError& e) { return os << e.to_string(); }
std::ostream& operator<<(std::ostream& os, const RecvError& e) { return os << e.to_string(); }

// The caller's buffer is never written. The datagram's buffer is moved into `kept`, then `bytes`
// is pointed at the buffer `kept` holds. Moving `out` on return keeps the same heap buffer, so the
// span stays valid while `kept` lives.
std::expected<ReceivedInto, RecvError> Transport::recv_into(std::span<std::uint8_t>) {
    auto datagram = recv();
    if (!datagram) return std::unexpected(datagram.error());
    ReceivedInto out{datagram->source, {}, std::move(datagram->data)};
    out.bytes = out.kept.span();
    return out;
}

}  // namespace kaldrin::transport
