/*
 * Implements the TCP stream plumbing: deadline-bounded waits with ppoll, a buffered reader,
 * gathered non-blocking writes and the incremental frame decoder. Reads and writes with a deadline
 * never block in the system call. On EAGAIN they call wait_ready, which recomputes the time left
 * each round and turns an expired deadline into ETIMEDOUT. FrameDecoder keeps its header bytes,
 * payload buffer and counts across feed calls, so a frame may be split anywhere between them. Its
 * payload_window/commit pair is the same path feed uses internally.
 */
#include "transport/tcp/framing.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "transport/socket.hpp"

namespace kaldrin::transport {

namespace {

// A payload buffer starts at most this large and then doubles.
constexpr std::size_t FIRST_PAYLOAD_CHUNK = 65536;

// Time left as a timespec for ppoll, clamped at zero so a passed deadline polls once without
// waiting; 1.5 s left gives {1, 500000000}.
timespec until(SteadyTime deadline) noexcept {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return timespec{0, 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

}  // namespace

IoError IoError::unexpected_eof() noexcept { return with_text(0, "unexpected end of stream"); }

// EAGAIN and EWOULDBLOCK count because a blocking socket with a receive or send timeout reports
// its expiry with them.
bool IoError::timed_out() const noexcept { return code == ETIMEDOUT || code == EAGAIN || code == EWOULDBLOCK; }

std::string IoError::to_string() const {
    if (!text.empty()) return std::string(text);
    return os_error_text(code);
}

std::string FramingError::to_string() const {
    std::string out;
    if (kind == Kind::TooLarge) {
        out = "frame too large: ";
        out += std::to_string(length);
        out += " bytes (limit ";
        out += std::to_string(TCP_MAX_FRAME_PAYLOAD);
        out += ')';
    } else {
        out = "frame i/o error: ";
        out += io.to_string();
    }
    return out;
}

std::expected<void, IoError> wait_ready(int fd, short events, SteadyTime deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const timespec ts = until(deadline);
        // The timeout is recomputed on every pass, so retries after EINTR never extend past the
        // deadline. A positive count also covers error and hang-up states; the caller's next recv
        // or send then reports the error.
        const int rc = ::ppoll(&p, 1, &ts, nullptr);
        if (rc > 0) return {};
        if (rc == 0) return std::unexpected(IoError::os(ETIMEDOUT));
        if (errno != EINTR) return std::unexpected(IoError::os(errno));
    }
}

// The buffer is left uninitialised; only bytes between pos_ and end_ are ever read.
BufferedReader::BufferedReader(int fd, std::optional<SteadyTime> deadline)
    : fd_(fd), deadline_(deadline), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(TCP_STREAM_BUFFER)) {}

std::expected<std::size_t, IoError> BufferedReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    // The stream is touched only when nothing is buffered, so a call returns at most what one recv
    // delivered: with 10000 bytes waiting and a 9000-byte request, it returns 8192.
    if (pos_ == end_) {
        for (;;) {
            // With a deadline, MSG_DONTWAIT keeps recv from blocking and the wait happens in
            // wait_ready instead; without one, the descriptor's own mode applies.
            const ssize_t n = ::recv(fd_, buffer_.get(), TCP_STREAM_BUFFER, deadline_ ? MSG_DONTWAIT : 0);
            if (n >= 0) {
                pos_ = 0;
                end_ = static_cast<std::size_t>(n);
                break;
            }
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline_) {
                if (auto w = wait_ready(fd_, POLLIN, *deadline_); !w) return std::unexpected(w.error());
                continue;
            }
            return std::unexpected(IoError::os(errno));
        }
        // recv returned 0, the end of stream; pos_ equals end_, so a later call asks the socket
        // again.
        if (end_ == 0) return 0;
    }
    const std::size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buffer_.get() + pos_, n);
    pos_ += n;
    return n;
}

std::expected<ReadOutcome, IoError> read_exact_or_eof(BufferedReader& reader, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    // Loops because each read hands out at most one buffer refill.
    while (got < out.size()) {
        auto n = reader.read(out.subspan(got));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return ReadOutcome::EndOfStream;
        got += *n;
    }
    return ReadOutcome::Filled;
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> first,
                                       std::span<const std::uint8_t> second, SteadyTime deadline) {
    // const_cast only satisfies iovec's non-const field; sendmsg does not write through it.
    iovec iov[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                    {const_cast<std::uint8_t*>(second.data()), second.size()}};
    std::size_t at = 0;  // first iovec with bytes left
    while (at < 2 && iov[at].iov_len == 0) ++at;
    while (at < 2) {
        msghdr msg{};
        msg.msg_iov = iov + at;
        msg.msg_iovlen = 2 - at;
        // MSG_DONTWAIT makes each call non-blocking, so waits for room go through wait_ready and
        // end at the deadline; MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (auto w = wait_ready(fd, POLLOUT, deadline); !w) return std::unexpected(w.error());
                continue;
            }
            return std::unexpected(IoError::os(errno));
        }
        // Advances past what was sent: with 4 header bytes, a 100-byte payload and 50 sent, the
        // first iovec is used up with 46 left over, and the second resumes at byte 46 with 54
        // left.
        auto left = static_cast<std::size_t>(n);
        while (at < 2 && left >= iov[at].iov_len) {
            left -= iov[at].iov_len;
            iov[at].iov_len = 0;
            ++at;
        }
        if (at < 2) {
            iov[at].iov_base = static_cast<std::uint8_t*>(iov[at].iov_base) + left;
            iov[at].iov_len -= left;
            while (at < 2 && iov[at].iov_len == 0) ++at;
        }
    }
    return {};
}

std::array<std::uint8_t, TCP_FRAME_HEADER_LEN> encode_frame_header(std::uint32_t length) noexcept {
    // Most significant byte first: 300 gives {0, 0, 1, 44}.
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

// --- FrameDecoder -----------------------------------------------------------

FramingError partial_frames_over_budget() noexcept {
    // ENOBUFS gives the error its code; to_string shows the fixed text.
    return FramingError::from_io(IoError::with_text(ENOBUFS, "partial frames over their memory budget"));
}

std::expected<void, FramingError> FrameDecoder::feed(std::span<const std::uint8_t> bytes,
                                                     std::vector<SharedBytes>& out, PayloadGrowth* growth) {
    while (!bytes.empty()) {
        if (!in_payload_) {
            const std::size_t take = std::min(bytes.size(), TCP_FRAME_HEADER_LEN - header_got_);
            std::memcpy(header_.data() + header_got_, bytes.data(), take);
            header_got_ += take;
            bytes = bytes.subspan(take);
            // Header bytes may arrive split across feed calls; header_got_ keeps the count until
            // all four are in.
            if (header_got_ < TCP_FRAME_HEADER_LEN) break;
            const std::uint32_t length = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                                         (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
            // Checked before any allocation, so an oversized length fails without reserving
            // memory.
            if (length > TCP_MAX_FRAME_PAYLOAD) return std::unexpected(FramingError::too_large(length));
            header_got_ = 0;
            length_ = length;
            if (!begin_payload(out, growth)) return std::unexpected(partial_frames_over_budget());
            // Continue rather than break: the same bytes may hold the payload and further frames,
            // and a zero-length frame has already been appended.
            continue;
        }
        while (!bytes.empty() && in_payload_) {
            // The window never extends past the payload's length, because capacity_ never exceeds
            // length_, so bytes of the next header stay in bytes for the outer loop.
            const auto window = payload_window(bytes.size(), growth);
            if (!window) return std::unexpected(window.error());
            std::memcpy(window->data(), bytes.data(), window->size());
            bytes = bytes.subspan(window->size());
            commit(window->size(), out);
        }
    }
    return {};
}

bool FrameDecoder::begin_payload(std::vector<SharedBytes>& out, PayloadGrowth* growth) {
    got_ = 0;
    if (length_ == 0) {
        // An empty frame is complete at once; in_payload_ stays false so the next byte starts a
        // header.
        out.push_back(SharedBytes());
        return true;
    }
    // Trace for a 200000-byte payload: 65536 now, then grow gives 131072 and finally 200000,
    // capped by min at the length.
    const std::size_t first = std::min(length_, FIRST_PAYLOAD_CHUNK);
    // A refusal leaves in_payload_ false; the decoder is not fed again after the error.
    if (growth != nullptr && !growth->allow(0, first)) return false;
    in_payload_ = true;
    capacity_ = first;
    payload_ = std::make_shared_for_overwrite<std::uint8_t[]>(capacity_);
    return true;
}

bool FrameDecoder::grow(PayloadGrowth* growth) {
    const std::size_t next = std::min(length_, capacity_ * 2);
    // Called only when the buffer is full, so got_ equals capacity_ and all held bytes are copied.
    if (growth != nullptr && !growth->allow(capacity_, next)) return false;
    auto bigger = std::make_shared_for_overwrite<std::uint8_t[]>(next);
    std::memcpy(bigger.get(), payload_.get(), got_);
    payload_ = std::move(bigger);
    capacity_ = next;
    return true;
}

std::expected<std::span<std::uint8_t>, FramingError> FrameDecoder::payload_window(std::size_t max,
                                                                                  PayloadGrowth* growth) {
    // Empty when no payload is in progress or max is 0; feed never reaches that case with bytes
    // left.
    if (!in_payload_ || max == 0) return std::span<std::uint8_t>{};
    if (got_ == capacity_ && !grow(growth)) return std::unexpected(partial_frames_over_budget());
    return std::span<std::uint8_t>{payload_.get() + got_, std::min(max, capacity_ - got_)};
}

void FrameDecoder::commit(std::size_t n, std::vector<SharedBytes>& out) {
    got_ += n;
    // n must not exceed the last window's size; equality with length_ is the only completion test.
    if (got_ == length_) finish(out);
}

void FrameDecoder::finish(std::vector<SharedBytes>& out) {
    // The buffer is exactly the payload's length: growth stops at it.
    out.emplace_back(std::shared_ptr<const std::uint8_t[]>(std::move(payload_)), length_);
    // Reset so mid_frame() is false and payload_remaining() and payload_capacity() read 0 until
    // the next header.
    in_payload_ = false;
    length_ = 0;
    got_ = 0;
    capacity_ = 0;
}

}  // namespace kaldrin::transport
