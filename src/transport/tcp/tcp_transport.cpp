#include "transport/tcp/tcp_transport.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "transport/tcp/metrics.hpp"

namespace kaldrin::transport {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bytes one pass reads from one connection before it turns to the others.
constexpr std::size_t READ_BUDGET_PER_PASS = 256 * 1024;
// Reads land here first unless a large payload is in progress.
constexpr std::size_t SCRATCH_SIZE = 64 * 1024;
// A payload with at least this much still to come is read straight into
// its own buffer.
constexpr std::size_t DIRECT_READ_MIN = 4096;
// After a failed accept (descriptors exhausted, ...) the listener rests
// instead of waking the loop again at once.
constexpr auto LISTENER_REST = 100ms;

Locator tcp_locator(const SocketAddress& a) noexcept {
    return a.v6 ? Locator::with_ipv6(LocatorKind::Tcpv6, a.address, a.port)
                : Locator::with_ipv4(LocatorKind::Tcpv4, a.ipv4(), a.port);
}

int set_int_option(int fd, int level, int name, int value) noexcept {
    return ::setsockopt(fd, level, name, &value, sizeof value);
}

timespec until(Clock::time_point deadline, Clock::time_point now) noexcept {
    if (deadline <= now) return timespec{0, 0};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

constexpr SendError write_failed() noexcept { return SendError::io("tcp write failed"); }

}  // namespace

// --- errors -----------------------------------------------------------------

TcpTransportError TcpTransportError::handshake(HandshakeError e) noexcept {
    TcpTransportError t;
    t.kind_ = Kind::Handshake;
    t.handshake_ = e;
    return t;
}

TcpTransportError TcpTransportError::bind(int error_number) noexcept {
    TcpTransportError t;
    t.kind_ = Kind::Bind;
    t.os_error_ = error_number;
    return t;
}

TcpTransportError TcpTransportError::accept(int error_number) noexcept {
    TcpTransportError t;
    t.kind_ = Kind::Accept;
    t.os_error_ = error_number;
    return t;
}

TcpTransportError TcpTransportError::framing(FramingError e) noexcept {
    TcpTransportError t;
    t.kind_ = Kind::Framing;
    t.framing_ = e;
    return t;
}

TcpTransportError TcpTransportError::fixed(std::string_view text) noexcept {
    TcpTransportError t;
    t.kind_ = Kind::Fixed;
    t.text_ = text;
    return t;
}

std::string TcpTransportError::to_string() const {
    std::string out;
    switch (kind_) {
        case Kind::Handshake: return handshake_.to_string();
        case Kind::Bind: out = "tcp bind: "; break;
        case Kind::Accept: out = "tcp accept: "; break;
        case Kind::Framing: return framing_.to_string();
        case Kind::Fixed: return std::string(text_);
    }
    out += os_error_text(os_error_);
    return out;
}

// --- peer connections -------------------------------------------------------

void PeerConn::grow_backoff() noexcept {
    backoff_ms = backoff_ms == 0 ? TCP_BACKOFF_FIRST_MS : std::min(backoff_ms * 2, TCP_BACKOFF_MAX_MS);
}

void PeerConn::drop_writer() noexcept {
    if (!writer) return;
    // Frames are written whole or not at all by send; nothing is buffered.
    (void)::shutdown(writer->fd(), SHUT_RDWR);
    writer.reset();
}

// --- accepting side state ---------------------------------------------------

namespace {

// One inbound connection: first the handshake, then frames.
struct ServedConn {
    Socket socket;
    Locator source;
    bool handshaking = true;
    HandshakeBytes request{};
    std::size_t request_got = 0;
    HandshakeBytes response{};
    bool responding = false;
    std::size_t response_sent = 0;
    // The failure the handshake ends with once the response is out.
    std::optional<HandshakeError> refusal;
    Clock::time_point accepted;
    Clock::time_point last_progress;
    // When the last complete frame came in (the accept until the first).
    Clock::time_point last_frame;
    FrameDecoder decoder;
    // What the decoder's partial frame holds as counted in the budget.
    std::size_t partial_counted = 0;
    // Ended in this pass (also when dropped over the partial-frame budget
    // while another connection was served); closed at the end of the pass.
    bool dropped = false;

    Clock::time_point budget_end() const { return accepted + TCP_SERVER_HANDSHAKE_BUDGET; }
    Clock::time_point io_due() const { return last_progress + TCP_SERVER_HANDSHAKE_IO_TIMEOUT; }
};

// How serving a connection ended: with success (end of stream) or an error.
struct Ended {
    std::optional<TcpTransportError> error;
};

// A handshake step finished at `now` with `error` (none: accepted). A
// handshake finished after its budget fails, whatever its outcome.
std::optional<Ended> finish_handshake(ServedConn& c, Clock::time_point now, std::optional<HandshakeError> error) {
    if (now > c.budget_end()) error = HandshakeError::from_io(handshake_budget_exceeded());
    if (error) return Ended{TcpTransportError::handshake(*error)};
    c.handshaking = false;
    return std::nullopt;
}

std::optional<Ended> serve_handshake(ServedConn& c, Clock::time_point now) {
    const int fd = c.socket.fd();
    for (;;) {
        if (c.responding) {
            while (c.response_sent < c.response.size()) {
                const ssize_t n = ::send(fd, c.response.data() + c.response_sent, c.response.size() - c.response_sent,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) {
                    c.response_sent += static_cast<std::size_t>(n);
                    c.last_progress = now;
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
                return finish_handshake(c, now, HandshakeError::from_io(IoError::os(n < 0 ? errno : EPIPE)));
            }
            return finish_handshake(c, now, c.refusal);
        }
        const ssize_t n = ::recv(fd, c.request.data() + c.request_got, c.request.size() - c.request_got, 0);
        if (n == 0) return finish_handshake(c, now, HandshakeError::from_io(IoError::unexpected_eof()));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            return finish_handshake(c, now, HandshakeError::from_io(IoError::os(errno)));
        }
        c.request_got += static_cast<std::size_t>(n);
        c.last_progress = now;
        if (c.request_got < c.request.size()) continue;
        RequestVerdict verdict = answer_request(c.request);
        if (!verdict.response) return finish_handshake(c, now, verdict.error);
        c.response = *verdict.response;
        c.refusal = verdict.error;
        c.responding = true;
    }
}

// A handshake that is still waiting: its deadlines.
std::optional<Ended> check_handshake_deadlines(const ServedConn& c, Clock::time_point now) {
    if (now > c.budget_end()) {
        return Ended{TcpTransportError::handshake(HandshakeError::from_io(handshake_budget_exceeded()))};
    }
    if (now >= c.io_due()) return Ended{TcpTransportError::handshake(HandshakeError::from_io(IoError::os(EAGAIN)))};
    return std::nullopt;
}

using ServedConns = std::vector<std::unique_ptr<ServedConn>>;

// The bytes held in partial frames over all served connections, kept within
// a budget: a payload buffer that would take the total past it drops the
// connection holding the most, which may be the one asking.
struct PartialFrames {
    std::size_t budget = TCP_PARTIAL_FRAME_BUDGET;
    std::size_t held = 0;

    // Brings the count of `c` up to what its decoder holds now.
    void recount(ServedConn& c) noexcept {
        const std::size_t now = c.decoder.payload_capacity();
        held = held - c.partial_counted + now;
        c.partial_counted = now;
    }
    // `c` leaves: what it held no longer counts.
    void forget(ServedConn& c) noexcept {
        held -= c.partial_counted;
        c.partial_counted = 0;
    }
};

// Asked by the decoder of one served connection before its payload buffer
// is allocated or grows.
class BudgetedGrowth final : public PayloadGrowth {
public:
    BudgetedGrowth(PartialFrames& partial, ServedConns& conns, ServedConn& self) noexcept
        : partial_(partial), conns_(conns), self_(self) {}

    bool allow(std::size_t held, std::size_t wanted) override {
        // The decoder may have finished a frame since it was last counted.
        partial_.held = partial_.held - self_.partial_counted + held;
        self_.partial_counted = held;
        while (partial_.held - held + wanted > partial_.budget) {
            ServedConn* largest = nullptr;
            for (const auto& other : conns_) {
                if (!other || other.get() == &self_ || other->dropped) continue;
                if (largest == nullptr || other->partial_counted > largest->partial_counted) largest = other.get();
            }
            tcp_counters().partial_frame_drops->inc();
            // On a tie the one asking for more goes.
            if (largest == nullptr || largest->partial_counted <= held) return false;
            partial_.forget(*largest);
            largest->decoder = FrameDecoder{};  // frees its buffer now
            largest->dropped = true;
        }
        partial_.held = partial_.held - held + wanted;
        self_.partial_counted = wanted;
        return true;
    }

private:
    PartialFrames& partial_;
    ServedConns& conns_;
    ServedConn& self_;
};

std::optional<Ended> serve_frames(ServedConn& c, std::uint8_t* scratch, std::vector<SharedBytes>& frames,
                                  PayloadGrowth& growth) {
    const int fd = c.socket.fd();
    std::size_t budget = READ_BUDGET_PER_PASS;
    while (budget > 0) {
        std::span<std::uint8_t> direct;
        if (c.decoder.payload_remaining() >= DIRECT_READ_MIN) {
            auto window = c.decoder.payload_window(budget, &growth);
            if (!window) return Ended{TcpTransportError::framing(window.error())};
            direct = *window;
        }
        ssize_t n;
        std::size_t asked;
        if (!direct.empty()) {
            asked = direct.size();
            n = ::recv(fd, direct.data(), asked, 0);
            if (n > 0) c.decoder.commit(static_cast<std::size_t>(n), frames);
        } else {
            asked = std::min(SCRATCH_SIZE, budget);
            n = ::recv(fd, scratch, asked, 0);
            if (n > 0) {
                auto fed = c.decoder.feed({scratch, static_cast<std::size_t>(n)}, frames, &growth);
                if (!fed) return Ended{TcpTransportError::framing(fed.error())};
            }
        }
        if (n > 0) {
            // Less than asked: the socket is drained for now, and the next
            // wait tells when more has come.
            if (static_cast<std::size_t>(n) < asked) return std::nullopt;
            budget -= std::min(budget, static_cast<std::size_t>(n));
            continue;
        }
        // The end of the stream, between frames or inside one (the partial
        // frame is dropped), ends the connection normally.
        if (n == 0) return Ended{};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return Ended{TcpTransportError::framing(FramingError::from_io(IoError::os(errno)))};
    }
    return std::nullopt;
}

}  // namespace

struct TcpTransport::ServerState {
    TcpServeLimits limits;
    ServedConns conns;
    PartialFrames partial;
    Clock::time_point listener_rest_until{};
    std::unique_ptr<std::uint8_t[]> scratch = std::make_unique_for_overwrite<std::uint8_t[]>(SCRATCH_SIZE);
    std::vector<SharedBytes> frames;
    std::vector<pollfd> fds;
};

// --- transport --------------------------------------------------------------

TcpTransport::TcpTransport(PrivateTag, Socket listener, Locator locator)
    : listener_(std::move(listener)),
      locator_(locator),
      server_(std::make_unique<foundation::Guarded<ServerState>>()) {}

TcpTransport::~TcpTransport() = default;

std::expected<std::shared_ptr<TcpTransport>, TcpTransportError> TcpTransport::bind_v4(const Ipv4Address& address,
                                                                                      std::uint16_t port) {
    return listen_on(SocketAddress::v4_addr(address, port));
}

std::expected<std::shared_ptr<TcpTransport>, TcpTransportError> TcpTransport::bind_v6(const Ipv6Address& address,
                                                                                      std::uint16_t port) {
    return listen_on(SocketAddress::v6_addr(address, port));
}

std::expected<std::shared_ptr<TcpTransport>, TcpTransportError> TcpTransport::listen_on(const SocketAddress& address) {
    const int fd = ::socket(address.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) return std::unexpected(TcpTransportError::bind(errno));
    Socket sock(fd);
    if (set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0) return std::unexpected(TcpTransportError::bind(errno));
    const NativeAddress native = to_native(address);
    if (::bind(fd, native.get(), native.len) != 0) return std::unexpected(TcpTransportError::bind(errno));
    if (::listen(fd, TCP_LISTEN_BACKLOG) != 0) return std::unexpected(TcpTransportError::bind(errno));
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        return std::unexpected(TcpTransportError::bind(errno));
    }
    if (!address.v6 && bound.ss_family == AF_INET6) {
        return std::unexpected(TcpTransportError::fixed("got V6 address on V4 bind"));
    }
    if (address.v6 && bound.ss_family != AF_INET6) {
        return std::unexpected(TcpTransportError::fixed("got V4 address on V6 bind"));
    }
    return std::make_shared<TcpTransport>(PrivateTag{}, std::move(sock), tcp_locator(from_native(bound)));
}

// --- send -------------------------------------------------------------------

std::expected<void, SendError> TcpTransport::send(const Locator& dest, std::span<const std::uint8_t> payload) {
    SocketAddress to;
    if (dest.kind == LocatorKind::Tcpv6 || dest.kind == LocatorKind::Tcpv4) {
        if (dest.port > 65535) return std::unexpected(SendError::io("tcp locator port > u16::MAX"));
        const auto port = static_cast<std::uint16_t>(dest.port);
        to = dest.kind == LocatorKind::Tcpv6 ? SocketAddress::v6_addr(dest.address, port)
                                             : SocketAddress::v4_addr(dest.ipv4(), port);
    } else {
        return std::unexpected(SendError::unsupported_locator());
    }

    auto cell = peer_for(to);
    if (!cell) return std::unexpected(cell.error());
    // Sends to one destination take turns; the pool is not locked here.
    auto guard = (*cell)->lock();
    if (!guard) return std::unexpected(SendError::io("peer conn poisoned"));
    PeerConn& peer = **guard;

    if (!peer.writer) {
        if (auto connected = connect_peer(peer); !connected) return connected;
    }
    if (payload.size() > TCP_MAX_FRAME_PAYLOAD) {
        peer.grow_backoff();
        peer.drop_writer();
        const std::uint64_t size = payload.size() > 0xFFFFFFFFull ? 0xFFFFFFFFull : payload.size();
        return std::unexpected(SendError::payload_too_large(size, TCP_MAX_FRAME_PAYLOAD));
    }
    const auto header = encode_frame_header(static_cast<std::uint32_t>(payload.size()));
    if (auto written = write_all(peer.writer->fd(), header, payload, Clock::now() + TCP_CLIENT_TIMEOUT); !written) {
        peer.grow_backoff();
        peer.drop_writer();
        // A broken connection is made afresh at the next send; a peer that
        // stopped reading is left alone for the back-off first.
        if (written.error().timed_out()) peer.last_attempt = Clock::now();
        return std::unexpected(write_failed());
    }
    return {};
}

std::expected<std::shared_ptr<TcpTransport::PeerCell>, SendError> TcpTransport::peer_for(const SocketAddress& dest) {
    // Declared before the guard: an evicted entry is released after the pool
    // is unlocked (its connection closes when no other sender holds it).
    std::shared_ptr<PeerCell> evicted;
    auto guard = pool_.lock();
    if (!guard) return std::unexpected(SendError::io("peer pool poisoned"));
    PeerPool& pool = **guard;
    if (const auto it = pool.find(dest); it != pool.end()) return it->second;
    if (pool.size() >= TCP_PEER_POOL_CAPACITY) {
        evicted = std::move(pool.begin()->second);
        pool.erase(pool.begin());
    }
    PeerConn fresh;
    fresh.addr = dest;
    auto cell = std::make_shared<PeerCell>(std::move(fresh));
    pool.emplace(dest, cell);
    return cell;
}

std::expected<void, SendError> TcpTransport::connect_peer(PeerConn& peer) {
    // The back-off counts from the start of the last attempt or, when that
    // attempt failed, from its failure: a peer that lets the connect or the
    // handshake run into its 2 s bound is not tried again at once.
    const auto now = Clock::now();
    if (peer.backoff_ms != 0 && peer.last_attempt &&
        now - *peer.last_attempt < std::chrono::milliseconds(peer.backoff_ms)) {
        return std::unexpected(write_failed());
    }
    peer.last_attempt = now;

    const int fd = ::socket(peer.addr.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
        peer.grow_backoff();
        return std::unexpected(write_failed());
    }
    Socket sock(fd);
    const NativeAddress to = to_native(peer.addr);
    if (::connect(fd, to.get(), to.len) != 0) {
        // A non-blocking connect goes on in the background, also when a
        // signal interrupted the call.
        bool connected = false;
        if (errno == EINPROGRESS || errno == EINTR) {
            if (wait_ready(fd, POLLOUT, now + TCP_CLIENT_TIMEOUT)) {
                int err = 0;
                socklen_t len = sizeof err;
                connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
        }
        if (!connected) {
            peer.grow_backoff();
            peer.last_attempt = Clock::now();
            return std::unexpected(write_failed());
        }
    }
    if (set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1) != 0) return std::unexpected(write_failed());
    if (!client_handshake(fd, Clock::now() + TCP_CLIENT_TIMEOUT)) {
        peer.grow_backoff();
        peer.last_attempt = Clock::now();
        return std::unexpected(write_failed());
    }
    peer.writer = std::move(sock);
    peer.backoff_ms = 0;
    return {};
}

// --- receive ----------------------------------------------------------------

std::expected<ReceivedDatagram, RecvError> TcpTransport::recv() {
    const auto deadline = Clock::now() + TCP_WAIT_SLICE;
    auto guard = inbound_.lock();
    if (!guard) return std::unexpected(RecvError::io("inbound queue poisoned"));
    InboundState& in = **guard;
    const auto pop = [&in] {
        ReceivedDatagram d = std::move(in.queue.front());
        in.queue.pop_front();
        in.bytes -= d.data.size();
        return d;
    };
    for (;;) {
        if (!in.queue.empty()) return pop();
        const auto status = inbound_ready_.wait_until(guard->native(), deadline);
        if (inbound_.is_poisoned()) return std::unexpected(RecvError::io("inbound queue poisoned"));
        if (status == std::cv_status::timeout) {
            if (!in.queue.empty()) return pop();
            return std::unexpected(RecvError::timeout());
        }
    }
}

void TcpTransport::enqueue(std::vector<SharedBytes>& frames, const Locator& source) {
    if (frames.empty()) return;
    const std::size_t count = frames.size();
    {
        auto guard = inbound_.lock();
        // A queue left inconsistent by a failed holder: the frames are dropped.
        if (guard) {
            InboundState& in = **guard;
            for (auto& frame : frames) {
                // Oldest first, until the new datagram fits both bounds (a
                // frame is at most 16 MiB, so one always fits).
                while (!in.queue.empty() && (in.queue.size() >= TCP_INBOUND_MAX_DATAGRAMS ||
                                             in.bytes + frame.size() > TCP_INBOUND_MAX_BYTES)) {
                    in.bytes -= in.queue.front().data.size();
                    in.queue.pop_front();
                }
                in.bytes += frame.size();
                in.queue.push_back(ReceivedDatagram{source, std::move(frame)});
            }
        }
    }
    frames.clear();
    for (std::size_t i = 0; i < count; ++i) inbound_ready_.notify_one();
}

// --- accepting side ---------------------------------------------------------

void TcpTransport::set_serve_limits(const TcpServeLimits& limits) {
    auto guard = server_->lock_ignoring_poison();
    guard->limits = limits;
    guard->limits.max_connections = std::max<std::size_t>(limits.max_connections, 1);
    guard->partial.budget = limits.partial_frame_budget;
}

std::expected<void, TcpTransportError> TcpTransport::accept_one(const std::atomic<bool>& stop) {
    auto guard = server_->lock_ignoring_poison();
    ServerState& s = *guard;
    const auto close_all = [&] {
        s.conns.clear();
        s.partial.held = 0;
        served_count_.store(0, std::memory_order_relaxed);
        partial_bytes_.store(0, std::memory_order_relaxed);
    };
    const auto stopped = [&] {
        if (!stop.load(std::memory_order_relaxed)) return false;
        close_all();
        return true;
    };
    if (stopped()) return {};
    const auto start = Clock::now();

    // The listener is watched also at the limit: a new connection then
    // takes the place of the idlest served one.
    const bool listening = start >= s.listener_rest_until;
    auto wake = start + TCP_WAIT_SLICE;
    if (!listening) wake = std::min(wake, s.listener_rest_until);
    s.fds.clear();
    if (listening) s.fds.push_back(pollfd{listener_.fd(), POLLIN, 0});
    const std::size_t first_conn = s.fds.size();
    for (const auto& c : s.conns) {
        const short events = c->handshaking && c->responding ? POLLOUT : POLLIN;
        s.fds.push_back(pollfd{c->socket.fd(), events, 0});
        if (c->handshaking) wake = std::min(wake, std::min(c->io_due(), c->budget_end() + 1ms));
    }
    const timespec ts = until(wake, start);
    const int ready = ::ppoll(s.fds.data(), s.fds.size(), &ts, nullptr);
    const int poll_errno = errno;

    if (stopped()) return {};
    if (ready < 0 && poll_errno != EINTR) return std::unexpected(TcpTransportError::accept(poll_errno));

    const auto now = Clock::now();
    std::optional<TcpTransportError> first_error;
    const auto end_with = [&first_error](Ended ended) {
        if (ended.error && !first_error) first_error = std::move(ended.error);
    };

    // Served connections: input, handshake deadlines. Serving one may drop
    // another over the partial-frame budget; those are skipped and closed
    // below.
    for (std::size_t i = 0; i < s.conns.size(); ++i) {
        ServedConn& c = *s.conns[i];
        if (c.dropped) continue;
        const short revents = ready > 0 ? s.fds[first_conn + i].revents : 0;
        std::optional<Ended> ended;
        if (revents != 0) {
            if (c.handshaking) ended = serve_handshake(c, now);
            if (!ended && !c.handshaking) {
                BudgetedGrowth growth(s.partial, s.conns, c);
                ended = serve_frames(c, s.scratch.get(), s.frames, growth);
                s.partial.recount(c);
            }
            if (!s.frames.empty()) c.last_frame = now;
            enqueue(s.frames, c.source);
        }
        if (!ended && c.handshaking) ended = check_handshake_deadlines(c, now);
        if (ended) {
            end_with(std::move(*ended));
            s.partial.forget(c);
            c.decoder = FrameDecoder{};
            c.dropped = true;
        }
    }
    for (auto& c : s.conns) {
        if (!c->dropped) continue;
        s.partial.forget(*c);
        c.reset();  // closes the connection
    }
    std::erase(s.conns, nullptr);

    // New connections. At the limit each one closes the served connection
    // that has gone longest without a complete frame; one pass takes at
    // most as many as may be served, so it never displaces its own.
    if (listening && ready > 0 && (s.fds[0].revents & POLLIN) != 0) {
        for (std::size_t taken = 0; taken < s.limits.max_connections; ++taken) {
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            const int fd =
                ::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if (!first_error) first_error = TcpTransportError::accept(errno);
                s.listener_rest_until = now + LISTENER_REST;
                break;
            }
            Socket sock(fd);
            if (set_int_option(fd, IPPROTO_TCP, TCP_NODELAY, 1) != 0) {
                if (!first_error) first_error = TcpTransportError::accept(errno);
                continue;
            }
            while (s.conns.size() >= s.limits.max_connections) {
                const auto idlest = std::min_element(s.conns.begin(), s.conns.end(), [](const auto& a, const auto& b) {
                    return a->last_frame < b->last_frame;
                });
                s.partial.forget(**idlest);
                s.conns.erase(idlest);  // closes the connection
                tcp_counters().idle_evictions->inc();
            }
            auto c = std::make_unique<ServedConn>();
            c->socket = std::move(sock);
            c->source = tcp_locator(from_native(peer));
            c->accepted = now;
            c->last_progress = now;
            c->last_frame = now;
            s.conns.push_back(std::move(c));
        }
    }
    served_count_.store(s.conns.size(), std::memory_order_relaxed);
    partial_bytes_.store(s.partial.held, std::memory_order_relaxed);
    if (first_error) return std::unexpected(std::move(*first_error));
    return {};
}

void TcpTransport::accept_loop(const std::atomic<bool>& stop) {
    while (!stop.load(std::memory_order_relaxed)) (void)accept_one(stop);
    auto guard = server_->lock_ignoring_poison();
    guard->conns.clear();
    guard->partial.held = 0;
    served_count_.store(0, std::memory_order_relaxed);
    partial_bytes_.store(0, std::memory_order_relaxed);
}

// --- diagnostics ------------------------------------------------------------

std::vector<SocketAddress> TcpTransport::peer_addresses() const {
    auto guard = pool_.lock();
    if (!guard) return {};
    std::vector<SocketAddress> out;
    out.reserve((*guard)->size());
    for (const auto& [addr, cell] : **guard) out.push_back(addr);
    return out;
}

std::optional<TcpTransport::PeerStatus> TcpTransport::peer_status(const SocketAddress& addr) const {
    std::shared_ptr<PeerCell> cell;
    {
        auto guard = pool_.lock();
        if (!guard) return std::nullopt;
        const auto it = (*guard)->find(addr);
        if (it == (*guard)->end()) return std::nullopt;
        cell = it->second;
    }
    auto peer = cell->lock();
    if (!peer) return std::nullopt;
    return PeerStatus{(*peer)->writer.has_value(), (*peer)->backoff_ms};
}

TcpTransport::InboundStats TcpTransport::inbound_stats() const {
    auto guard = inbound_.lock();
    if (!guard) return {};
    return InboundStats{(*guard)->queue.size(), (*guard)->bytes};
}

void TcpTransport::poison_inbound_for_testing() {
    try {
        auto guard = inbound_.lock_ignoring_poison();
        throw 0;
    } catch (int) {}
}

void TcpTransport::poison_peer_pool_for_testing() {
    try {
        auto guard = pool_.lock_ignoring_poison();
        throw 0;
    } catch (int) {}
}

std::optional<foundation::NamedThread> start_accept_thread(std::shared_ptr<TcpTransport> transport,
                                                           std::shared_ptr<const std::atomic<bool>> stop) {
    try {
        return foundation::NamedThread(
            std::string(TCP_ACCEPT_THREAD_NAME),
            [transport = std::move(transport), stop = std::move(stop)] { transport->accept_loop(*stop); });
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace kaldrin::transport
