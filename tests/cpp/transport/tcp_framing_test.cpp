// The TCP transport's wire formats: the 16-byte handshake in both
// directions, the length-prefixed frames and the stream reading beneath them.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "transport/tcp/framing.hpp"
#include "transport/tcp/handshake.hpp"

namespace {

using namespace std::chrono_literals;
using kaldrin::transport::answer_request;
using kaldrin::transport::BufferedReader;
using kaldrin::transport::check_response;
using kaldrin::transport::encode_frame_header;
using kaldrin::transport::FrameDecoder;
using kaldrin::transport::FramingError;
using kaldrin::transport::handshake_request;
using kaldrin::transport::handshake_response;
using kaldrin::transport::HandshakeBytes;
using kaldrin::transport::HandshakeError;
using kaldrin::transport::IoError;
using kaldrin::transport::partial_frames_over_budget;
using kaldrin::transport::PayloadGrowth;
using kaldrin::transport::read_exact_or_eof;
using kaldrin::transport::ReadOutcome;
using kaldrin::transport::reject_reason_from_code;
using kaldrin::transport::RejectReason;
using kaldrin::transport::SharedBytes;
using kaldrin::transport::TCP_MAX_FRAME_PAYLOAD;

using Bytes = std::vector<std::uint8_t>;

// Fills a 16-byte handshake from the front with the listed bytes and leaves every byte after them
// zero, so hs({'K', 'L', 'A', '-'}) is that magic followed by twelve zero bytes.
HandshakeBytes hs(std::initializer_list<std::uint8_t> b) {
    HandshakeBytes out{};
    std::copy(b.begin(), b.end(), out.begin());
    return out;
}

// Copies a decoded frame into a plain vector, so EXPECT_EQ can compare it with the expected
// payload and print both on a mismatch.
Bytes to_vec(const SharedBytes& b) { return Bytes(b.begin(), b.end()); }

// --- handshake bytes ----------------------------------------------------------

TEST(TcpHandshake, RequestAndResponseBytes) {
    // Each case holds the encoder's output and the exact 16 bytes it must equal; the name labels a
    // failing case in the output.
    struct Case {
        const char* name;
        HandshakeBytes got;
        HandshakeBytes want;
    };
    // In these tables the request and all responses share bytes 4-7 and differ in the magic, and
    // only a refusal sets bytes 12-15: its reason code, big-endian, so VersionMismatch puts 1 in
    // byte 15 and VendorNotAccepted puts 4.
    const Case cases[] = {
        {"request", handshake_request(), hs({'K', 'A', 'L', 'D', 1, 0, 0x01, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"accept", handshake_response(std::nullopt),
         hs({'K', 'L', 'A', '+', 1, 0, 0x01, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0})},
        {"refuse: version", handshake_response(RejectReason::VersionMismatch),
         hs({'K', 'L', 'A', '-', 1, 0, 0x01, 0x0F, 0, 0, 0, 0, 0, 0, 0, 1})},
        {"refuse: vendor", handshake_response(RejectReason::VendorNotAccepted),
         hs({'K', 'L', 'A', '-', 1, 0, 0x01, 0x0F, 0, 0, 0, 0, 0, 0, 0, 4})},
    };
    // Comparing whole arrays also catches a stray byte in the zero tail, not just in the magic.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The two responses are built once with the encoder and serve as the expected answers; every
// version refusal below expects the VersionMismatch response.
TEST(TcpHandshake, AcceptingSideAnswersRequests) {
    const auto accept = handshake_response(std::nullopt);
    const auto refuse = handshake_response(RejectReason::VersionMismatch);
    // An empty response means nothing is sent back, and an empty error means the request was
    // accepted. A version refusal has both: a response that tells the peer why, and an error for
    // the local side.
    struct Case {
        const char* name;
        HandshakeBytes request;
        std::optional<HandshakeBytes> response;
        std::optional<HandshakeError> error;
    };
    // Only the magic and bytes 4-5 decide the outcome. The magic is compared case-sensitively, and
    // a wrong version still gets a refusal, while a wrong magic gets no response at all.
    const Case cases[] = {
        {"1.0", handshake_request(), accept, std::nullopt},
        // Bytes 6-15 are ignored.
        {"1.0, other trailer", hs({'K', 'A', 'L', 'D', 1, 0, 0xFF, 0xEE, 1, 2, 3, 4, 0xDE, 0xAD, 0xBE, 0xEF}), accept,
         std::nullopt},
        {"2.0", hs({'K', 'A', 'L', 'D', 2, 0, 0x01, 0x0F}), refuse,
         HandshakeError::rejected(RejectReason::VersionMismatch)},
        {"1.1", hs({'K', 'A', 'L', 'D', 1, 1, 0x01, 0x0F}), refuse,
         HandshakeError::rejected(RejectReason::VersionMismatch)},
        // No response at all to a foreign magic.
        {"bad magic", hs({'H', 'T', 'T', 'P', 1, 0}), std::nullopt, HandshakeError::bad_magic({'H', 'T', 'T', 'P'})},
        {"lower case", hs({'k', 'a', 'l', 'd', 1, 0}), std::nullopt, HandshakeError::bad_magic({'k', 'a', 'l', 'd'})},
    };
    // Both fields are checked on every case, so an accepted request must carry no error and a
    // foreign magic must carry no response.
    for (const auto& c : cases) {
        const auto v = answer_request(c.request);
        EXPECT_EQ(v.response, c.response) << c.name;
        EXPECT_EQ(v.error, c.error) << c.name;
    }
}

TEST(TcpHandshake, ConnectingSideReadsResponses) {
    struct Case {
        const char* name;
        HandshakeBytes response;
        std::optional<HandshakeError> error;
    };
    // The reason comes from bytes 12-15 read big-endian, and any code without a name becomes
    // Unknown. Any magic other than KLA+ or KLA- fails with unexpected_response_magic and the four
    // bytes that were received, including the request magic echoed back.
    const Case cases[] = {
        {"accepted", handshake_response(std::nullopt), std::nullopt},
        // Bytes 4-11 are ignored, and so is a reason beside KLA+.
        {"accepted, odd bytes", hs({'K', 'L', 'A', '+', 9, 9, 9, 9, 9, 9, 9, 9, 0, 0, 0, 3}), std::nullopt},
        {"reason 1", hs({'K', 'L', 'A', '-', 1, 0, 1, 15, 0, 0, 0, 0, 0, 0, 0, 1}),
         HandshakeError::rejected(RejectReason::VersionMismatch)},
        {"reason 2", hs({'K', 'L', 'A', '-', 1, 0, 1, 15, 0, 0, 0, 0, 0, 0, 0, 2}),
         HandshakeError::rejected(RejectReason::ResourceLimit)},
        {"reason 3", hs({'K', 'L', 'A', '-', 1, 0, 1, 15, 0, 0, 0, 0, 0, 0, 0, 3}),
         HandshakeError::rejected(RejectReason::LogicalPortConflict)},
        {"reason 4", hs({'K', 'L', 'A', '-', 1, 0, 1, 15, 0, 0, 0, 0, 0, 0, 0, 4}),
         HandshakeError::rejected(RejectReason::VendorNotAccepted)},
        {"reason 0", hs({'K', 'L', 'A', '-'}), HandshakeError::rejected(RejectReason::Unknown)},
        {"reason 7", hs({'K', 'L', 'A', '-', 1, 0, 1, 15, 0, 0, 0, 0, 0, 0, 0, 7}),
         HandshakeError::rejected(RejectReason::Unknown)},
        // The reason is big-endian: 0x01000000 is no known code.
        {"reason 1 little-endian", hs({'K', 'L', 'A', '-', 1, 0, 1, 15, 0, 0, 0, 0, 1, 0, 0, 0}),
         HandshakeError::rejected(RejectReason::Unknown)},
        {"request echoed", handshake_request(), HandshakeError::unexpected_response_magic({'K', 'A', 'L', 'D'})},
        {"KLA?", hs({'K', 'L', 'A', '?'}), HandshakeError::unexpected_response_magic({'K', 'L', 'A', '?'})},
    };
    for (const auto& c : cases) {
        const auto r = check_response(c.response);
        // ASSERT rather than EXPECT, so error() is only read from a result that really failed.
        if (c.error) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(r.has_value()) << c.name;
        }
    }
}

TEST(TcpHandshake, ReasonCodes) {
    // Codes 1 to 4 have names; 0, 5 and the largest 32-bit value all map to Unknown, so no code
    // makes the conversion fail.
    const std::pair<std::uint32_t, RejectReason> cases[] = {
        {0, RejectReason::Unknown},           {1, RejectReason::VersionMismatch},
        {2, RejectReason::ResourceLimit},     {3, RejectReason::LogicalPortConflict},
        {4, RejectReason::VendorNotAccepted}, {5, RejectReason::Unknown},
        {0xFFFFFFFF, RejectReason::Unknown},
    };
    for (const auto& [code, reason] : cases) EXPECT_EQ(reject_reason_from_code(code), reason) << code;
}

TEST(TcpHandshake, ErrorTexts) {
    // The i/o texts embed the system's message and error number. Byte arrays such as a magic print
    // as decimal values, so 'K', 'L', 'A', '?' appears as 75, 76, 65, 63.
    const std::pair<HandshakeError, std::string> cases[] = {
        {HandshakeError::from_io(IoError::os(ECONNRESET)),
         "handshake i/o error: Connection reset by peer (os error 104)"},
        {HandshakeError::from_io(IoError::unexpected_eof()), "handshake i/o error: unexpected end of stream"},
        {HandshakeError::from_io(kaldrin::transport::handshake_budget_exceeded()),
         "handshake i/o error: handshake exceeded total budget (slow-loris)"},
        {HandshakeError::bad_magic({1, 2, 3, 4}), "handshake bad magic: [1, 2, 3, 4]"},
        {HandshakeError::version_mismatch({2, 0}, {1, 0}), "handshake version mismatch: peer (2, 0), local (1, 0)"},
        {HandshakeError::rejected(RejectReason::VersionMismatch), "handshake rejected: VersionMismatch"},
        {HandshakeError::rejected(RejectReason::ResourceLimit), "handshake rejected: ResourceLimit"},
        {HandshakeError::rejected(RejectReason::LogicalPortConflict), "handshake rejected: LogicalPortConflict"},
        {HandshakeError::rejected(RejectReason::VendorNotAccepted), "handshake rejected: VendorNotAccepted"},
        {HandshakeError::rejected(RejectReason::Unknown), "handshake rejected: Unknown"},
        {HandshakeError::unexpected_response_magic({'K', 'L', 'A', '?'}),
         "handshake unexpected response magic: [75, 76, 65, 63]"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.to_string(), text);
    // Running out of the total handshake budget counts as a timeout, the same as a socket
    // deadline.
    EXPECT_TRUE(kaldrin::transport::handshake_budget_exceeded().timed_out());
}

// --- frames -------------------------------------------------------------------

TEST(TcpFraming, HeaderIsBigEndianLength) {
    // The header is the payload length as four big-endian bytes. TCP_MAX_FRAME_PAYLOAD encodes as
    // 1, 0, 0, 0, which is 2^24 = 16777216, the limit that the error text further down quotes.
    const std::pair<std::uint32_t, std::array<std::uint8_t, 4>> cases[] = {
        {0, {0, 0, 0, 0}},
        {1, {0, 0, 0, 1}},
        {1024, {0, 0, 4, 0}},
        {0x01020304, {1, 2, 3, 4}},
        {TCP_MAX_FRAME_PAYLOAD, {1, 0, 0, 0}},
    };
    for (const auto& [len, bytes] : cases) EXPECT_EQ(encode_frame_header(len), bytes) << len;
}

// A frame is its 4-byte header followed by the payload. The test sizes all fit the 32-bit cast.
Bytes frame(const Bytes& payload) {
    const auto h = encode_frame_header(static_cast<std::uint32_t>(payload.size()));
    Bytes out(h.begin(), h.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Byte i is seed + 13*i modulo 256, so pattern(3, 1) is {1, 14, 27}. Different seeds give
// different bytes, so a frame handed out in the wrong order fails the comparison.
Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
    return v;
}

TEST(TcpFraming, DecoderCutsAStreamSplitAnywhere) {
    // The stream contains an empty frame (a header alone), a one-byte frame, and a 70000-byte
    // frame that is larger than the 65536 the decoder reserves first, so the decoder must split it
    // and grow its buffer.
    const std::vector<Bytes> payloads = {pattern(5, 1), {}, pattern(1, 2), pattern(70000, 3), pattern(300, 4)};
    Bytes stream;
    for (const auto& p : payloads) {
        const auto f = frame(p);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Whole, byte by byte, and in chunks that straddle headers and payloads.
    for (const std::size_t chunk :
         {stream.size(), std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{65537}}) {
        SCOPED_TRACE(chunk);
        // A fresh decoder for each chunk size, because a decoder keeps a partial frame between
        // feeds.
        FrameDecoder d;
        std::vector<SharedBytes> out;
        for (std::size_t at = 0; at < stream.size(); at += chunk) {
            // The last chunk is whatever is left of the stream, so it is usually shorter than
            // chunk.
            const std::size_t n = std::min(chunk, stream.size() - at);
            ASSERT_TRUE(d.feed({stream.data() + at, n}, out).has_value());
        }
        ASSERT_EQ(out.size(), payloads.size());
        for (std::size_t i = 0; i < payloads.size(); ++i) EXPECT_EQ(to_vec(out[i]), payloads[i]) << i;
        // Once the whole stream has been fed, no half frame may be left waiting.
        EXPECT_FALSE(d.mid_frame());
    }
}

TEST(TcpFraming, LengthsAtAndAboveTheLimit) {
    {
        // 16777216 itself is a frame; its buffer is exactly its length.
        FrameDecoder d;
        // Exactly the limit is accepted, and the payload is handed out whole in a single buffer.
        std::vector<SharedBytes> out;
        const Bytes payload = pattern(TCP_MAX_FRAME_PAYLOAD, 9);
        const auto f = frame(payload);
        ASSERT_TRUE(d.feed(f, out).has_value());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].size(), TCP_MAX_FRAME_PAYLOAD);
        EXPECT_TRUE(std::equal(out[0].begin(), out[0].end(), payload.begin(), payload.end()));
    }
    // Three lengths over the limit: the limit plus one, every bit set, and only the top bit set.
    const std::array<std::uint8_t, 4> too_large[] = {{1, 0, 0, 1}, {0xFF, 0xFF, 0xFF, 0xFF}, {0x80, 0, 0, 0}};
    for (const auto& header : too_large) {
        FrameDecoder d;
        std::vector<SharedBytes> out;
        // A complete frame ahead of the bad header is still handed out.
        Bytes stream = frame(pattern(3, 5));
        stream.insert(stream.end(), header.begin(), header.end());
        const auto r = d.feed(stream, out);
        ASSERT_FALSE(r.has_value());
        // The length is reassembled big-endian, because the error has to report the announced
        // length exactly as the header gave it.
        const std::uint32_t len = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                  (std::uint32_t{header[2]} << 8) | header[3];
        EXPECT_EQ(r.error(), FramingError::too_large(len));
        EXPECT_EQ(out.size(), 1u);
    }
    EXPECT_EQ(FramingError::too_large(16777217).to_string(), "frame too large: 16777217 bytes (limit 16777216)");
}

// A header alone may announce the full 16 MiB, but the decoder reserves at most 64 KiB. After 1
// MiB has arrived it holds between 1 and 2 MiB, so the memory used follows the bytes received, not
// the length that was announced.
TEST(TcpFraming, AnnouncedLengthReservesOnlyWhatArrives) {
    FrameDecoder d;
    std::vector<SharedBytes> out;
    const auto header = encode_frame_header(TCP_MAX_FRAME_PAYLOAD);
    ASSERT_TRUE(d.feed(header, out).has_value());
    EXPECT_TRUE(d.mid_frame());
    EXPECT_EQ(d.payload_remaining(), TCP_MAX_FRAME_PAYLOAD);
    EXPECT_LE(d.payload_capacity(), 65536u);
    // Feeding 1 MiB of it keeps the buffer within twice what came.
    const Bytes mib(1 << 20, 0x5A);
    ASSERT_TRUE(d.feed(mib, out).has_value());
    EXPECT_LE(d.payload_capacity(), 2u << 20);
    EXPECT_GE(d.payload_capacity(), 1u << 20);
    EXPECT_TRUE(out.empty());
}

// payload_window(n) hands out writable space of at most n bytes inside the payload buffer, so a
// socket can read straight into it. commit(n) counts those bytes and hands out the frame once it
// is complete.
TEST(TcpFraming, DirectWindowFillsThePayload) {
    FrameDecoder d;
    std::vector<SharedBytes> out;
    const Bytes payload = pattern(200000, 7);
    ASSERT_TRUE(d.feed(encode_frame_header(200000), out).has_value());
    // Asking for zero bytes gets an empty window, even though a frame is waiting for data.
    EXPECT_TRUE(d.payload_window(0)->empty());
    std::size_t at = 0;
    while (at < payload.size()) {
        auto w = *d.payload_window(50000);
        ASSERT_FALSE(w.empty());
        ASSERT_LE(w.size(), 50000u);
        // The min keeps the copy within the payload even if a window is longer than what is left
        // to write.
        const std::size_t n = std::min(w.size(), payload.size() - at);
        std::memcpy(w.data(), payload.data() + at, n);
        d.commit(n, out);
        at += n;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(to_vec(out[0]), payload);
    // Once the frame has been committed, no frame is in progress, so even a request for 100 bytes
    // gets an empty window.
    EXPECT_TRUE(d.payload_window(100)->empty());
}

// Grants payload growth while the decoder would hold at most `limit` bytes,
// and records every request.
struct CappedGrowth final : PayloadGrowth {
    // The decoder calls allow with held, the buffer size it has now, and wanted, the size it would
    // grow to. Each call is recorded, and any request above limit is refused.
    std::size_t limit;
    std::vector<std::pair<std::size_t, std::size_t>> asked;
    explicit CappedGrowth(std::size_t l) : limit(l) {}
    bool allow(std::size_t held, std::size_t wanted) override {
        asked.emplace_back(held, wanted);
        return wanted <= limit;
    }
};

TEST(TcpFraming, PayloadGrowthIsAskedBeforeEveryAllocation) {
    // Whole frames: each payload asks once for its first buffer (an empty
    // one asks nothing), a large one again at each doubling.
    {
        CappedGrowth growth(1 << 20);
        FrameDecoder d;
        std::vector<SharedBytes> out;
        Bytes stream = frame(pattern(100, 1));
        const Bytes empty_frame = frame({});
        const Bytes big = frame(pattern(200000, 2));
        stream.insert(stream.end(), empty_frame.begin(), empty_frame.end());
        stream.insert(stream.end(), big.begin(), big.end());
        ASSERT_TRUE(d.feed(stream, out, &growth).has_value());
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(to_vec(out[2]), pattern(200000, 2));
        using P = std::pair<std::size_t, std::size_t>;
        // Worked through: the 100-byte frame asks once for exactly 100 and the empty frame asks
        // for nothing. The 200000-byte frame asks for 65536, then doubles to 131072, then asks for
        // 200000 instead of 262144, because growth is capped at the frame's length.
        EXPECT_EQ(growth.asked, (std::vector<P>{{0, 100}, {0, 65536}, {65536, 131072}, {131072, 200000}}));
    }
    // A refusal fails the feed, through feed and through the direct window
    // alike; the buffer stays as it was and no frame comes out.
    struct Case {
        const char* name;
        bool direct;
        std::size_t limit;
        std::size_t held_after;
    };
    // For a 300000-byte payload the requests are 65536, 131072 and then 262144. A limit of 1000
    // refuses the first request, so nothing is held. A limit of 131072 allows two requests and
    // refuses the third, so 131072 stays held.
    const Case cases[] = {
        {"first buffer refused", false, 1000, 0},
        {"doubling refused via feed", false, 131072, 131072},
        {"doubling refused via window", true, 131072, 131072},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CappedGrowth growth(c.limit);
        FrameDecoder d;
        std::vector<SharedBytes> out;
        const Bytes payload = pattern(300000, 3);
        // A default-constructed expected<void> holds a value, so the direct loop below starts out
        // as running.
        std::expected<void, FramingError> result;
        if (c.direct) {
            ASSERT_TRUE(d.feed(encode_frame_header(300000), out, &growth).has_value());
            std::size_t at = 0;
            while (result && at < payload.size()) {
                // Each window asks for everything still missing and passes the growth policy, so a
                // refused growth comes back as the window's error.
                auto w = d.payload_window(payload.size() - at, &growth);
                if (!w) {
                    result = std::unexpected(w.error());
                    break;
                }
                std::memcpy(w->data(), payload.data() + at, w->size());
                d.commit(w->size(), out);
                at += w->size();
            }
        } else {
            result = d.feed(frame(payload), out, &growth);
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), partial_frames_over_budget());
        // A refused growth leaves the buffer at the size it had before the failed request.
        EXPECT_EQ(d.payload_capacity(), c.held_after);
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(partial_frames_over_budget().to_string(), "frame i/o error: partial frames over their memory budget");
}

// --- reading a stream ---------------------------------------------------------

struct Pair {
    // a is the writing end of a connected Unix stream pair and b the reading end. A descriptor of
    // -1 means it is closed, and the destructor skips it.
    int a = -1, b = -1;
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, &a), 0); }
    ~Pair() {
        if (a >= 0) ::close(a);
        if (b >= 0) ::close(b);
    }
    // The write must take every byte in a single call, so the reader sees all of them at once.
    void write(const Bytes& bytes) const { ASSERT_EQ(::write(a, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void close_writer() {
        ::close(a);
        a = -1;
    }
};

TEST(TcpFraming, ReadExactOrEof) {
    {
        Pair p;
        const Bytes sent = pattern(10, 1);
        p.write(sent);
        // One read by the socket takes in all 10 bytes that were sent, so the 6 bytes the caller
        // did not ask for remain in the reader's buffer.
        BufferedReader r(p.b);
        std::array<std::uint8_t, 4> four{};
        auto got = read_exact_or_eof(r, four);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, ReadOutcome::Filled);
        EXPECT_EQ(Bytes(four.begin(), four.end()), Bytes(sent.begin(), sent.begin() + 4));
        // The rest of what the stream gave is kept in the buffer.
        EXPECT_EQ(r.buffered(), 6u);
        // A zero-length buffer is filled at once.
        EXPECT_EQ(read_exact_or_eof(r, std::span<std::uint8_t>{}), ReadOutcome::Filled);
    }
    {
        // The stream ends inside the buffer: EndOfStream, not an error.
        Pair p;
        // Three bytes arrive and then the stream ends, one byte short of the four asked for. This
        // counts as end of stream, not as an error.
        p.write(pattern(3, 1));
        p.close_writer();
        BufferedReader r(p.b);
        std::array<std::uint8_t, 4> four{};
        EXPECT_EQ(read_exact_or_eof(r, four), ReadOutcome::EndOfStream);
    }
    {
        // ... and at its first byte.
        Pair p;
        p.close_writer();
        BufferedReader r(p.b);
        std::array<std::uint8_t, 1> one{};
        EXPECT_EQ(read_exact_or_eof(r, one), ReadOutcome::EndOfStream);
    }
}

TEST(TcpFraming, ReadWithADeadlineTimesOut) {
    Pair p;
    p.write(pattern(2, 1));
    const auto start = std::chrono::steady_clock::now();
    // The deadline is 150 ms from start. Only 2 of the 4 bytes come and the writer stays open, so
    // the read waits until the deadline and then fails with ETIMEDOUT.
    BufferedReader r(p.b, start + 150ms);
    std::array<std::uint8_t, 4> four{};
    const auto got = read_exact_or_eof(r, four);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), IoError::os(ETIMEDOUT));
    EXPECT_TRUE(got.error().timed_out());
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound allows some clock slack, and the upper bound fails a read that ignored the
    // deadline or blocked on.
    EXPECT_GE(waited, 140ms);
    EXPECT_LT(waited, 1s);
}

}  // namespace
