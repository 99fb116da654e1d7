#pragma once
// Stream plumbing of the TCP transport: I/O errors, bounded waits, a
// buffered reader with read_exact_or_eof, gathered writes with a deadline,
// and the frame format.
//
// Every message after the handshake travels as one frame: the payload
// length N as an unsigned 32-bit big-endian number, then the N payload
// bytes (one RTPS message, unchanged). N may be 0; the largest N is 16 MiB
// (16777216) itself.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/transport.hpp"

namespace kaldrin::transport {

using SteadyTime = std::chrono::steady_clock::time_point;

// Largest frame payload, on both sides.
inline constexpr std::uint32_t TCP_MAX_FRAME_PAYLOAD = 16777216;
inline constexpr std::size_t TCP_FRAME_HEADER_LEN = 4;
// Size of the buffer of a BufferedReader.
inline constexpr std::size_t TCP_STREAM_BUFFER = 8192;

// A failed read or write on a stream: the operating-system error number
// (ETIMEDOUT when a deadline passed), or a fixed text of ours (an early end
// of stream, the handshake's time budget) with the number of its kind.
struct IoError {
    int code = 0;
    std::string_view text;  // refers to a string literal; empty: the system's text

    static constexpr IoError os(int code) noexcept { return IoError{code, {}}; }
    static constexpr IoError with_text(int code, std::string_view text) noexcept { return IoError{code, text}; }
    // The stream ended before the bytes asked for.
    static IoError unexpected_eof() noexcept;

    // A deadline or a socket timeout ended the operation.
    bool timed_out() const noexcept;
    // The fixed text, or the system's description with "(os error N)".
    std::string to_string() const;

    friend bool operator==(const IoError&, const IoError&) = default;
};

// The failure of reading a frame.
struct FramingError {
    enum class Kind : std::uint8_t { Io, TooLarge };
    Kind kind = Kind::Io;
    IoError io;                // Io
    std::uint32_t length = 0;  // TooLarge: the length read

    static FramingError from_io(IoError e) noexcept { return FramingError{Kind::Io, e, 0}; }
    static FramingError too_large(std::uint32_t length) noexcept { return FramingError{Kind::TooLarge, {}, length}; }
    // "frame i/o error: ..." or "frame too large: N bytes (limit 16777216)".
    std::string to_string() const;

    friend bool operator==(const FramingError&, const FramingError&) = default;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `deadline`
// passes: true when ready, ETIMEDOUT when the deadline passed, else the
// error of the wait. Interrupted waits go on.
std::expected<void, IoError> wait_ready(int fd, short events, SteadyTime deadline);

// Reads through an 8192-byte buffer. With a deadline every read waits for
// input at most until then; without one it reads as the descriptor does.
class BufferedReader {
public:
    explicit BufferedReader(int fd, std::optional<SteadyTime> deadline = std::nullopt);

    // Up to out.size() bytes; 0 at the end of the stream. Interrupted reads
    // are retried.
    std::expected<std::size_t, IoError> read(std::span<std::uint8_t> out);
    // Bytes read from the stream but not handed out yet.
    std::size_t buffered() const noexcept { return end_ - pos_; }

private:
    int fd_;
    std::optional<SteadyTime> deadline_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

enum class ReadOutcome : std::uint8_t {
    Filled,       // the whole buffer was read
    EndOfStream,  // the stream ended first; the bytes read are dropped
};

// Reads until `out` is full. An end of stream before that, at the first byte
// or later, gives EndOfStream; any other failure is returned. A zero-length
// buffer is Filled at once.
std::expected<ReadOutcome, IoError> read_exact_or_eof(BufferedReader& reader, std::span<std::uint8_t> out);

// Writes `first` then `second` completely, gathered into as few system calls
// as the socket takes, without raising SIGPIPE. The descriptor must be
// non-blocking; each wait for room ends at `deadline` (ETIMEDOUT).
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> first,
                                       std::span<const std::uint8_t> second, SteadyTime deadline);

// The 4 big-endian length bytes in front of a payload of `length` bytes.
std::array<std::uint8_t, TCP_FRAME_HEADER_LEN> encode_frame_header(std::uint32_t length) noexcept;

// Asked by a FrameDecoder before it allocates or enlarges the buffer of the
// payload in progress, so that an owner can bound what partial frames hold.
class PayloadGrowth {
public:
    // The decoder holds `held` bytes for its payload in progress (0 when it
    // starts a new one) and would hold `wanted`. False refuses the growth.
    virtual bool allow(std::size_t held, std::size_t wanted) = 0;

protected:
    ~PayloadGrowth() = default;
};

// The failure of a decoder whose payload growth was refused.
FramingError partial_frames_over_budget() noexcept;

// Cuts a byte stream into frames as it arrives. A payload's buffer is
// allocated as its bytes come in (up to 64 KiB at once, then doubling), so a
// length announced by a peer never reserves more than twice what the peer
// actually sent; a finished frame is a buffer of exactly its length.
class FrameDecoder {
public:
    // Consumes `bytes` and appends every frame they complete to `out`. With
    // `growth`, every payload allocation asks it first; a refusal fails with
    // partial_frames_over_budget(). After an error the decoder is not used
    // again.
    std::expected<void, FramingError> feed(std::span<const std::uint8_t> bytes, std::vector<SharedBytes>& out,
                                           PayloadGrowth* growth = nullptr);

    // Room to receive the next bytes of the payload in progress straight
    // into, at most `max` bytes; empty when no payload is in progress. When
    // the buffer has to grow first, `growth` is asked as by feed.
    std::expected<std::span<std::uint8_t>, FramingError> payload_window(std::size_t max,
                                                                        PayloadGrowth* growth = nullptr);
    // Records `n` bytes received into payload_window; appends the frame to
    // `out` when it is complete.
    void commit(std::size_t n, std::vector<SharedBytes>& out);

    // Between the first byte of a frame and its last.
    bool mid_frame() const noexcept { return header_got_ > 0 || in_payload_; }
    // Bytes of the payload in progress still to come (0 when none).
    std::size_t payload_remaining() const noexcept { return in_payload_ ? length_ - got_ : 0; }
    // Bytes held for the payload in progress.
    std::size_t payload_capacity() const noexcept { return in_payload_ ? capacity_ : 0; }

private:
    bool begin_payload(std::vector<SharedBytes>& out, PayloadGrowth* growth);
    bool grow(PayloadGrowth* growth);
    void finish(std::vector<SharedBytes>& out);

    std::array<std::uint8_t, TCP_FRAME_HEADER_LEN> header_{};
    std::size_t header_got_ = 0;
    bool in_payload_ = false;
    std::size_t length_ = 0;
    std::size_t got_ = 0;
    std::size_t capacity_ = 0;
    std::shared_ptr<std::uint8_t[]> payload_;
};

}  // namespace kaldrin::transport
