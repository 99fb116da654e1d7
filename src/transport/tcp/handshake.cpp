/*
 * Builds and checks the handshake messages exchanged before any frame. Each message starts with a
 * four-byte magic and the version bytes set by with_magic; a response adds a big-endian reason
 * code in bytes 12-15, zero when accepting. The connecting side runs client_handshake, which sends
 * the request and reads the response under one deadline. The accepting side passes the received
 * request to answer_request and sends whatever response it gets back. Failures are HandshakeError
 * values, rendered by filled() into one-line texts.
 */
#include "transport/tcp/handshake.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace kaldrin::transport {

namespace {

constexpr std::array<std::uint8_t, 4> REQUEST_MAGIC{'K', 'A', 'L', 'D'};
constexpr std::array<std::uint8_t, 4> ACCEPT_MAGIC{'K', 'L', 'A', '+'};
constexpr std::array<std::uint8_t, 4> REFUSE_MAGIC{'K', 'L', 'A', '-'};

// Only the first four bytes decide the message kind.
std::array<std::uint8_t, 4> magic_of(const HandshakeBytes& b) noexcept { return {b[0], b[1], b[2], b[3]}; }

// Bytes 4-11 shared by request and response: version 1.0, 0x01 0x0F, zeros.
HandshakeBytes with_magic(const std::array<std::uint8_t, 4>& magic) noexcept {
    HandshakeBytes b{};
    std::memcpy(b.data(), magic.data(), 4);
    b[4] = TCP_HANDSHAKE_MAJOR;
    b[5] = TCP_HANDSHAKE_MINOR;
    b[6] = 0x01;
    b[7] = 0x0F;
    return b;
}

std::string byte_list(const std::array<std::uint8_t, 4>& bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ", ";
        // Decimal values: {1, 2, 3, 4} gives "[1, 2, 3, 4]".
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

std::string version_text(const HandshakeError::Version& v) {
    std::string out = "(";
    // A version pair {2, 3} gives "(2, 3)".
    out += std::to_string(v.first);
    out += ", ";
    out += std::to_string(v.second);
    out += ')';
    return out;
}

// `pattern` with each "{}" replaced by the next of `fields`, in order.
std::string filled(std::string_view pattern, std::initializer_list<std::string_view> fields) {
    std::string out;
    auto next = fields.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A "{}" with no field left is copied literally and extra fields are ignored: "a {} b {}"
        // with {"x"} gives "a x b {}".
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next != fields.end()) {
            out += *next++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

}  // namespace

RejectReason reject_reason_from_code(std::uint32_t code) noexcept {
    switch (code) {
        case 1: return RejectReason::VersionMismatch;
        case 2: return RejectReason::ResourceLimit;
        case 3: return RejectReason::LogicalPortConflict;
        case 4: return RejectReason::VendorNotAccepted;
        // Codes outside 1-4, zero included, read as Unknown, so a code not listed here still
        // yields a rejection.
        default: return RejectReason::Unknown;
    }
}

std::string_view to_string(RejectReason reason) noexcept {
    switch (reason) {
        case RejectReason::VersionMismatch: return "VersionMismatch";
        case RejectReason::ResourceLimit: return "ResourceLimit";
        case RejectReason::LogicalPortConflict: return "LogicalPortConflict";
        case RejectReason::VendorNotAccepted: return "VendorNotAccepted";
        case RejectReason::Unknown: break;
    }
    // Reached for Unknown and for any value outside the enumerators.
    return "Unknown";
}

HandshakeError HandshakeError::from_io(IoError e) noexcept {
    // Each factory sets kind and only the fields of that kind; the others keep their defaults.
    HandshakeError h;
    h.kind = Kind::Io;
    h.io = e;
    return h;
}

HandshakeError HandshakeError::bad_magic(std::array<std::uint8_t, 4> magic) noexcept {
    HandshakeError h;
    h.kind = Kind::BadMagic;
    h.magic = magic;
    return h;
}

HandshakeError HandshakeError::version_mismatch(Version peer, Version local) noexcept {
    HandshakeError h;
    h.kind = Kind::VersionMismatch;
    h.peer = peer;
    h.local = local;
    return h;
}

HandshakeError HandshakeError::rejected(RejectReason reason) noexcept {
    HandshakeError h;
    h.kind = Kind::Rejected;
    h.reason = reason;
    return h;
}

HandshakeError HandshakeError::unexpected_response_magic(std::array<std::uint8_t, 4> magic) noexcept {
    HandshakeError h;
    h.kind = Kind::UnexpectedResponseMagic;
    h.magic = magic;
    return h;
}

std::string HandshakeError::to_string() const {
    switch (kind) {
        case Kind::Io: break;
        case Kind::BadMagic: return filled("handshake bad magic: {}", {byte_list(magic)});
        case Kind::VersionMismatch:
            return filled("handshake version mismatch: peer {}, local {}", {version_text(peer), version_text(local)});
        // Qualified because the member to_string would otherwise hide the free overload for
        // RejectReason.
        case Kind::Rejected: return filled("handshake rejected: {}", {transport::to_string(reason)});
        case Kind::UnexpectedResponseMagic:
            return filled("handshake unexpected response magic: {}", {byte_list(magic)});
    }
    // Io is handled after the switch, so any other stored kind value also renders as an i/o error.
    return filled("handshake i/o error: {}", {io.to_string()});
}

HandshakeBytes handshake_request() noexcept { return with_magic(REQUEST_MAGIC); }

HandshakeBytes handshake_response(std::optional<RejectReason> refusal) noexcept {
    HandshakeBytes b = with_magic(refusal ? REFUSE_MAGIC : ACCEPT_MAGIC);
    // An accepting response carries code 0 in bytes 12-15.
    const auto code = refusal ? static_cast<std::uint32_t>(*refusal) : 0u;
    b[12] = static_cast<std::uint8_t>(code >> 24);
    b[13] = static_cast<std::uint8_t>(code >> 16);
    b[14] = static_cast<std::uint8_t>(code >> 8);
    b[15] = static_cast<std::uint8_t>(code);
    return b;
}

RequestVerdict answer_request(const HandshakeBytes& request) noexcept {
    // Wrong magic gives no response at all, only the error, so the caller sends nothing back.
    if (magic_of(request) != REQUEST_MAGIC) return {std::nullopt, HandshakeError::bad_magic(magic_of(request))};
    // Only major and minor are compared; bytes 6-7 and the rest of the request are not checked.
    if (request[4] != TCP_HANDSHAKE_MAJOR || request[5] != TCP_HANDSHAKE_MINOR) {
        // A mismatch yields both a refusal for the peer and the error for the local side.
        return {handshake_response(RejectReason::VersionMismatch),
                HandshakeError::rejected(RejectReason::VersionMismatch)};
    }
    return {handshake_response(std::nullopt), std::nullopt};
}

std::expected<void, HandshakeError> check_response(const HandshakeBytes& response) noexcept {
    const auto magic = magic_of(response);
    // An accept is taken on its magic alone; its version and code bytes are not inspected.
    if (magic == ACCEPT_MAGIC) return {};
    if (magic == REFUSE_MAGIC) {
        // Big-endian, the reverse of the encoding in handshake_response.
        const std::uint32_t code = (std::uint32_t{response[12]} << 24) | (std::uint32_t{response[13]} << 16) |
                                   (std::uint32_t{response[14]} << 8) | std::uint32_t{response[15]};
        return std::unexpected(HandshakeError::rejected(reject_reason_from_code(code)));
    }
    return std::unexpected(HandshakeError::unexpected_response_magic(magic));
}

std::expected<void, HandshakeError> client_handshake(int fd, SteadyTime deadline) {
    const int one = 1;
    // TCP_NODELAY is set before the request goes out, so it and later small frames are sent
    // without Nagle's delay.
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        return std::unexpected(HandshakeError::from_io(IoError::os(errno)));
    }
    const HandshakeBytes request = handshake_request();
    // The empty second span makes write_all send the request alone.
    if (auto w = write_all(fd, request, {}, deadline); !w) {
        return std::unexpected(HandshakeError::from_io(w.error()));
    }
    // Built after the write with the same deadline, so reading the response is bounded by the time
    // the whole handshake started with.
    BufferedReader reader(fd, deadline);
    HandshakeBytes response{};
    auto r = read_exact_or_eof(reader, response);
    if (!r) return std::unexpected(HandshakeError::from_io(r.error()));
    // An early end, after zero or some response bytes, becomes the fixed unexpected-eof error.
    if (*r == ReadOutcome::EndOfStream) return std::unexpected(HandshakeError::from_io(IoError::unexpected_eof()));
    return check_response(response);
}

IoError handshake_budget_exceeded() noexcept {
    // ETIMEDOUT makes IoError::timed_out() report true for it, as for a passed deadline.
    return IoError::with_text(ETIMEDOUT, "handshake exceeded total budget (slow-loris)");
}

}  // namespace kaldrin::transport
