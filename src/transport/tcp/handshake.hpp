#pragma once
// The 16-byte handshake that opens every connection of the TCP transport, in
// each direction once, before any frame.
//
// Request (connecting side):  "KALD", major 1, minor 0, 0x01 0x0F, 8 zero bytes
// Response (accepting side):  "KLA+" (accepted) or "KLA-" (refused), major 1,
//                             minor 0, 0x01 0x0F, 4 zero bytes, then the
//                             reject reason, unsigned 32-bit big-endian
//                             (0 when accepting)
//
// Bytes 6-15 of the request and 4-11 of the response are ignored on receipt.
// The accepting side refuses only a version other than 1.0, with reason 1;
// a request without the "KALD" magic gets no response at all.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "transport/tcp/framing.hpp"

namespace kaldrin::transport {

inline constexpr std::size_t TCP_HANDSHAKE_LEN = 16;
using HandshakeBytes = std::array<std::uint8_t, TCP_HANDSHAKE_LEN>;

inline constexpr std::uint8_t TCP_HANDSHAKE_MAJOR = 1;
inline constexpr std::uint8_t TCP_HANDSHAKE_MINOR = 0;

// The accepting side: each read and write of the handshake may wait 200 ms,
// the whole handshake 2 s from the accept.
inline constexpr std::chrono::milliseconds TCP_SERVER_HANDSHAKE_IO_TIMEOUT{200};
inline constexpr std::chrono::milliseconds TCP_SERVER_HANDSHAKE_BUDGET{2000};

// Why the accepting side refused. Codes 0 and above 4 read as Unknown.
enum class RejectReason : std::uint32_t {
    Unknown = 0,
    VersionMismatch = 1,
    ResourceLimit = 2,
    LogicalPortConflict = 3,
    VendorNotAccepted = 4,
};

RejectReason reject_reason_from_code(std::uint32_t code) noexcept;
// The variant name: "VersionMismatch", ...
std::string_view to_string(RejectReason reason) noexcept;

// The failure of either side of the handshake.
struct HandshakeError {
    enum class Kind : std::uint8_t { Io, BadMagic, VersionMismatch, Rejected, UnexpectedResponseMagic };
    using Version = std::pair<std::uint8_t, std::uint8_t>;  // (major, minor)

    Kind kind = Kind::Io;
    IoError io;                                   // Io
    std::array<std::uint8_t, 4> magic{};          // BadMagic, UnexpectedResponseMagic
    Version peer{};                               // VersionMismatch
    Version local{};                              // VersionMismatch
    RejectReason reason = RejectReason::Unknown;  // Rejected

    static HandshakeError from_io(IoError e) noexcept;
    static HandshakeError bad_magic(std::array<std::uint8_t, 4> magic) noexcept;
    static HandshakeError version_mismatch(Version peer, Version local) noexcept;
    static HandshakeError rejected(RejectReason reason) noexcept;
    static HandshakeError unexpected_response_magic(std::array<std::uint8_t, 4> magic) noexcept;

    //   handshake i/o error: Connection reset by peer (os error 104)
    //   handshake bad magic: [1, 2, 3, 4]
    //   handshake version mismatch: peer (2, 0), local (1, 0)
    //   handshake rejected: VersionMismatch
    //   handshake unexpected response magic: [75, 76, 65, 63]
    std::string to_string() const;

    friend bool operator==(const HandshakeError&, const HandshakeError&) = default;
};

// The request the connecting side sends.
HandshakeBytes handshake_request() noexcept;
// The response of the accepting side: "KLA+" with reason 0, or "KLA-" with
// the reason's code.
HandshakeBytes handshake_response(std::optional<RejectReason> refusal) noexcept;

// What the accepting side does with a request: the response to write (none
// for a bad magic) and, when the handshake fails, its error.
struct RequestVerdict {
    std::optional<HandshakeBytes> response;
    std::optional<HandshakeError> error;
};
RequestVerdict answer_request(const HandshakeBytes& request) noexcept;

// The connecting side's reading of a response: "KLA+" accepts; "KLA-" is
// Rejected with the reason of bytes 12-15; any other magic is
// UnexpectedResponseMagic.
std::expected<void, HandshakeError> check_response(const HandshakeBytes& response) noexcept;

// The connecting side's handshake on a fresh, non-blocking connection: sets
// TCP no-delay, writes the request and reads the response, everything by
// `deadline`.
std::expected<void, HandshakeError> client_handshake(int fd, SteadyTime deadline);

// The text of the accepting side's time budget, an error of the timed-out
// kind that replaces the outcome of a handshake finished after the budget.
IoError handshake_budget_exceeded() noexcept;

}  // namespace kaldrin::transport
