#pragma once
// TcpTransport: the Transport for user data over TCPv4 or TCPv6.
//
// It listens on one port. The accept loop (run by the owner on its own
// thread, see accept_loop) serves every inbound connection at once: it runs
// the accepting side of the handshake, cuts each connection's stream into
// frames and queues every frame as a ReceivedDatagram, which recv drains.
// Outbound messages go over one connection per destination, opened by send
// with the connecting side of the handshake and kept in a peer pool of at
// most 256 destinations (the smallest address is evicted first). Connections
// are one-way: one opened by send only carries frames to the peer, an
// accepted one only frames from it.
//
// Bounds:
// - send never blocks for long on a silent peer: connecting, the handshake
//   and each frame write wait at most 2 s each. Any failure of these makes
//   the destination back off before the next connection attempt: 50 ms,
//   then doubling up to 5 s, reset by a successful handshake.
// - recv waits at most 1 s; the accept loop tests its stop flag at least
//   once a second, also while it serves connections.
// - The inbound queue keeps at most 1024 datagrams and 64 MiB of payload;
//   beyond either the oldest datagrams are dropped. A frame's buffer grows
//   as its bytes arrive, so an announced length alone reserves little.
// - Partial frames hold at most 64 MiB over all served connections: a
//   buffer that would grow past that drops the connection holding the most
//   (counted in "dds_transport_tcp_partial_frame_drops_total").
// - The accepting side's handshake waits at most 200 ms per read or write
//   and 2 s in all; at most 256 connections are served at once. A new
//   connection at that limit closes the idlest served one (no complete
//   frame for the longest time; one still handshaking counts from its
//   accept), counted in "dds_transport_tcp_idle_evictions_total".
//
// Sockets are close-on-exec; writes never raise SIGPIPE.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/env.hpp"
#include "foundation/guarded.hpp"
#include "foundation/thread.hpp"
#include "transport/socket.hpp"
#include "transport/tcp/framing.hpp"
#include "transport/tcp/handshake.hpp"
#include "transport/transport.hpp"

namespace kaldrin::transport {

// The name of the thread that runs the accept loop.
inline constexpr std::string_view TCP_ACCEPT_THREAD_NAME = "kald-tcp-accept";

inline constexpr std::size_t TCP_PEER_POOL_CAPACITY = 256;
inline constexpr std::size_t TCP_INBOUND_MAX_DATAGRAMS = 1024;
inline constexpr std::size_t TCP_INBOUND_MAX_BYTES = 64u << 20;
inline constexpr std::size_t TCP_MAX_SERVED_CONNECTIONS = 256;
// Bytes held in partial frames over all served connections.
inline constexpr std::size_t TCP_PARTIAL_FRAME_BUDGET = 64u << 20;
inline constexpr int TCP_LISTEN_BACKLOG = 128;
// The connecting side's bound on connecting, on the handshake and on each
// frame write.
inline constexpr std::chrono::milliseconds TCP_CLIENT_TIMEOUT{2000};
// The longest wait of recv and of one pass of the accept loop.
inline constexpr std::chrono::milliseconds TCP_WAIT_SLICE{1000};
inline constexpr std::uint64_t TCP_BACKOFF_FIRST_MS = 50;
inline constexpr std::uint64_t TCP_BACKOFF_MAX_MS = 5000;

// Bounds of the accepting side. The runtime keeps the defaults; tests scale
// them down.
struct TcpServeLimits {
    // Connections served at once (at least 1).
    std::size_t max_connections = TCP_MAX_SERVED_CONNECTIONS;
    // Bytes held in partial frames over all served connections.
    std::size_t partial_frame_budget = TCP_PARTIAL_FRAME_BUDGET;
};

// The failure of a bind or of accept_one.
class TcpTransportError {
public:
    enum class Kind : std::uint8_t {
        Handshake,  // the handshake of an accepted connection failed
        Bind,       // operating-system error while binding or listening
        Accept,     // operating-system error while accepting or setting an option
        Framing,    // reading frames from an accepted connection failed
        Fixed,      // "got V6 address on V4 bind", "got V4 address on V6 bind"
    };

    static TcpTransportError handshake(HandshakeError e) noexcept;
    static TcpTransportError bind(int error_number) noexcept;
    static TcpTransportError accept(int error_number) noexcept;
    static TcpTransportError framing(FramingError e) noexcept;
    static TcpTransportError fixed(std::string_view text) noexcept;

    Kind kind() const noexcept { return kind_; }
    const HandshakeError& handshake_error() const noexcept { return handshake_; }
    const FramingError& framing_error() const noexcept { return framing_; }
    int os_error() const noexcept { return os_error_; }
    std::string_view fixed_text() const noexcept { return text_; }
    std::string to_string() const;

    friend bool operator==(const TcpTransportError&, const TcpTransportError&) = default;

private:
    Kind kind_ = Kind::Fixed;
    HandshakeError handshake_;
    FramingError framing_;
    int os_error_ = 0;
    std::string_view text_;
};

// The outbound state of one destination.
struct PeerConn {
    // The handshaken connection (non-blocking), while one is open.
    std::optional<Socket> writer;
    // When the last connection attempt began, or when it failed (also when a
    // frame write ran into its bound); nothing before the first attempt.
    std::optional<std::chrono::steady_clock::time_point> last_attempt;
    SocketAddress addr;
    // Current reconnect back-off; 0 when none.
    std::uint64_t backoff_ms = 0;

    // 50 ms from none, else doubled, at most 5000 ms.
    void grow_backoff() noexcept;
    // Takes the connection away: shuts it down in both directions and closes it.
    void drop_writer() noexcept;
};

class TcpTransport final : public Transport {
    struct PrivateTag {};

public:
    // Listens on (address, port) with address reuse and a backlog of 128;
    // port 0 asks for an ephemeral port.
    static std::expected<std::shared_ptr<TcpTransport>, TcpTransportError> bind_v4(const Ipv4Address& address,
                                                                                   std::uint16_t port);
    static std::expected<std::shared_ptr<TcpTransport>, TcpTransportError> bind_v6(const Ipv6Address& address,
                                                                                   std::uint16_t port);

    std::expected<void, SendError> send(const Locator& dest, std::span<const std::uint8_t> payload) override;
    // The oldest queued datagram, waiting at most 1 s for one.
    std::expected<ReceivedDatagram, RecvError> recv() override;
    Locator local_locator() const override { return locator_; }

    // One pass of the accepting side: waits at most 1 s for a new connection
    // or input on a served one (less when a handshake is due sooner), then
    // accepts what is waiting, reads what arrived and queues every complete
    // frame. Returns the first failure of the pass (a failed accept, or a
    // served connection that ended with an error; such a connection is
    // closed, the others go on). When `stop` is found set after the wait,
    // every served connection is closed and the pass returns success.
    std::expected<void, TcpTransportError> accept_one(const std::atomic<bool>& stop);

    // The body of the accept thread: accept_one until `stop` (read relaxed)
    // is found set, dropping every error; ends within about a second of the
    // flag being set, with every served connection closed.
    void accept_loop(const std::atomic<bool>& stop);

    // Replaces the bounds of the accepting side, from its next pass on (it
    // waits for a pass in progress). Served connections beyond a lowered
    // limit are closed, idlest first, when the next one comes in.
    void set_serve_limits(const TcpServeLimits& limits);

    // --- diagnostics -----------------------------------------------------
    // Pool destinations in pool order.
    std::vector<SocketAddress> peer_addresses() const;
    struct PeerStatus {
        bool connected = false;
        std::uint64_t backoff_ms = 0;
    };
    std::optional<PeerStatus> peer_status(const SocketAddress& addr) const;
    struct InboundStats {
        std::size_t datagrams = 0;
        std::size_t bytes = 0;
    };
    InboundStats inbound_stats() const;
    // Inbound connections being served (handshaking or carrying frames).
    std::size_t served_connections() const noexcept { return served_count_.load(std::memory_order_relaxed); }
    // Bytes held in partial frames over all served connections, as of the
    // end of the last pass of the accepting side.
    std::size_t partial_frame_bytes() const noexcept { return partial_bytes_.load(std::memory_order_relaxed); }
    int listener_handle() const noexcept { return listener_.fd(); }
    // Leave a lock poisoned, as a holder failing mid-update would.
    void poison_inbound_for_testing();
    void poison_peer_pool_for_testing();

    TcpTransport(PrivateTag, Socket listener, Locator locator);
    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

private:
    struct InboundState {
        std::deque<ReceivedDatagram> queue;
        std::size_t bytes = 0;
    };
    struct ServerState;
    using PeerCell = foundation::Guarded<PeerConn>;
    using PeerPool = std::map<SocketAddress, std::shared_ptr<PeerCell>>;

    static std::expected<std::shared_ptr<TcpTransport>, TcpTransportError> listen_on(const SocketAddress& address);

    std::expected<std::shared_ptr<PeerCell>, SendError> peer_for(const SocketAddress& dest);
    std::expected<void, SendError> connect_peer(PeerConn& peer);
    void enqueue(std::vector<SharedBytes>& frames, const Locator& source);

    Socket listener_;
    Locator locator_;
    // Mutable: the diagnostics lock them too.
    mutable foundation::Guarded<PeerPool> pool_;
    mutable foundation::Guarded<InboundState> inbound_;
    std::condition_variable inbound_ready_;
    std::unique_ptr<foundation::Guarded<ServerState>> server_;
    std::atomic<std::size_t> served_count_{0};
    std::atomic<std::size_t> partial_bytes_{0};
};

// Starts the accept loop of `transport` on a thread named "kald-tcp-accept".
// The thread holds the transport and the flag; setting the flag ends it
// within about a second (join the returned handle). Nothing when the system
// cannot start a thread.
std::optional<foundation::NamedThread> start_accept_thread(std::shared_ptr<TcpTransport> transport,
                                                           std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace kaldrin::transport
