#pragma once
// UdpTransport: the Transport over one bound UDP socket. It serves every UDP
// socket of a live participant: the SPDP multicast receive socket, the
// metatraffic socket, the UDPv4/UDPv6 user transport, the extra user receive
// sockets and the socket that sends to multicast groups.
//
// Sends go either straight from the bound socket or, with the connected-socket
// cache on (the default), through one connected socket per destination that
// is kept for later sends (datagrams then leave from that socket's own
// ephemeral port). The cache keeps at most `cache_capacity` destinations and
// evicts by first insertion, never by use. Lookups and sends on cached
// sockets run under the cache's read lock, so concurrent senders do not block
// each other; insertion takes the write lock after the read lock was released.
//
// Packets, bytes, send errors and cache activity are counted in the
// process-wide metrics registry (transport/metrics.hpp).
//
// Sockets are close-on-exec; sends never raise SIGPIPE. Multicast receive
// sockets do not receive groups joined by other sockets (IP_MULTICAST_ALL 0),
// and an IPv4 transport bound to one interface also sends multicast from it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/env.hpp"
#include "foundation/guarded.hpp"
#include "foundation/time.hpp"
#include "transport/socket.hpp"
#include "transport/transport.hpp"

namespace kaldrin::transport {

using foundation::EnvLookup;
using foundation::Ipv4Address;
using foundation::Ipv6Address;
using foundation::process_env;

// The largest UDP payload the transport sends (the IPv4 limit, used for both
// families).
inline constexpr std::size_t UDP_MAX_PAYLOAD = 65507;
// Receive buffer sizes: the largest payload a datagram of the family can
// carry, so that nothing is ever truncated.
inline constexpr std::size_t UDP_V4_RECV_BUFFER = 65507;
inline constexpr std::size_t UDP_V6_RECV_BUFFER = 65527;

// Settings of a UDP transport.
struct UdpTransportConfig {
    // Send buffer given to each new cached socket; nothing keeps the system's.
    std::optional<std::uint64_t> cache_send_buffer = 262144;
    // Receive buffer of the bound socket; nothing keeps the system's.
    std::optional<std::uint64_t> recv_buffer = 1048576;
    // Destinations the connected-socket cache keeps (0: at most one, each new
    // destination replacing the previous one).
    std::uint64_t cache_capacity = 16;
    bool cache_enabled = true;
    // The bound socket gets SO_DONTROUTE.
    bool dont_route = false;

    // The defaults with the environment applied, read afresh at each call:
    //   KALDRIN_UDP_CACHE_ENABLE   "0" exactly turns the cache off
    //   KALDRIN_UDP_CACHE_MAX      unsigned 64-bit count, default 16
    //   KALDRIN_UDP_CACHE_SNDBUF   bytes, default 262144, 0 keeps the system's
    //   KALDRIN_UDP_RCVBUF         bytes, default 1048576, 0 keeps the system's
    //   KALDRIN_UDP_DONTROUTE      "1" exactly sets SO_DONTROUTE
    static UdpTransportConfig from_env(const EnvLookup& env = process_env);

    friend bool operator==(const UdpTransportConfig&, const UdpTransportConfig&) = default;
};

// How the multicast bind retries an address that is in use or not (yet)
// available: the waits between its four attempts and how it waits. Tests
// pass a `wait` that records instead of sleeping.
struct MulticastBindRetry {
    // After the first, second and third attempt.
    std::array<foundation::Duration, 3> backoff = {foundation::Duration::from_millis(100),
                                                   foundation::Duration::from_millis(300),
                                                   foundation::Duration::from_millis(700)};
    // Blocks the calling thread for the given time.
    std::function<void(foundation::Duration)> wait = sleep_for;

    static void sleep_for(foundation::Duration d);
};

// The failure of a bind or of with_timeout: the operating-system error of the
// failing step, or one of the fixed texts.
class UdpTransportError {
public:
    static UdpTransportError os(int error_number) noexcept { return UdpTransportError(error_number, {}); }
    static UdpTransportError fixed(std::string_view text) noexcept { return UdpTransportError(0, text); }

    bool is_os() const noexcept { return errno_ != 0; }
    // The errno of an operating-system error, else 0.
    int os_error() const noexcept { return errno_; }
    // The fixed text, else empty.
    std::string_view fixed_text() const noexcept { return text_; }
    // The fixed text, or the system's description with "(os error N)".
    std::string to_string() const;

    friend bool operator==(const UdpTransportError&, const UdpTransportError&) = default;

private:
    UdpTransportError(int e, std::string_view t) noexcept : errno_(e), text_(t) {}
    int errno_;
    std::string_view text_;
};

// Connected sockets by destination, with first-in-first-out eviction.
// Invariant: every destination in the map occurs exactly once in the order
// queue and the queue holds nothing else. Nothing is reserved up front, so
// any capacity (up to 2^64 - 1) is fine.
class ConnectedSocketCache {
public:
    ConnectedSocketCache(std::uint64_t capacity, std::optional<std::uint64_t> send_buffer)
        : send_buffer_(send_buffer), capacity_(capacity) {}

    // The connected socket for `dest`, or nullptr.
    const Socket* find(const SocketAddress& dest) const noexcept;
    // Inserts (dest, socket); true when an entry was evicted. A destination
    // already cached gets the new socket and keeps its place in the order.
    bool insert(const SocketAddress& dest, Socket socket);

    std::size_t size() const noexcept { return sockets_.size(); }
    bool empty() const noexcept { return sockets_.empty(); }
    std::uint64_t capacity() const noexcept { return capacity_; }
    const std::optional<std::uint64_t>& send_buffer() const noexcept { return send_buffer_; }
    // Cached destinations, oldest insertion first.
    const std::deque<SocketAddress>& order() const noexcept { return order_; }

private:
    std::optional<std::uint64_t> send_buffer_;
    std::deque<SocketAddress> order_;
    std::unordered_map<SocketAddress, Socket, SocketAddressHash> sockets_;
    std::uint64_t capacity_;
};

class UdpTransport final : public Transport {
public:
    // Binds (address, port) with the environment's configuration.
    static std::expected<UdpTransport, UdpTransportError> bind_v4(const Ipv4Address& address, std::uint16_t port);
    // Binds (address, port); port 0 asks for an ephemeral port.
    static std::expected<UdpTransport, UdpTransportError> bind_v4_with_config(const Ipv4Address& address,
                                                                              std::uint16_t port,
                                                                              const UdpTransportConfig& config);
    static std::expected<UdpTransport, UdpTransportError> bind_v6_with_config(const Ipv6Address& address,
                                                                              std::uint16_t port,
                                                                              const UdpTransportConfig& config);
    // A socket that shares its port with others (address and port reuse). No
    // multicast-loopback, receive-buffer or don't-route option is set; the
    // cache settings come from the environment.
    static std::expected<UdpTransport, UdpTransportError> bind_v4_reuse(const Ipv4Address& address, std::uint16_t port);
    static std::expected<UdpTransport, UdpTransportError> bind_v4_reuse_with_config(const Ipv4Address& address,
                                                                                    std::uint16_t port,
                                                                                    const UdpTransportConfig& config);
    // Binds 0.0.0.0:port with address and port reuse and joins `group` on
    // `interface`. Address-in-use and address-not-available are retried
    // after 100, 300 and 700 ms (`retry`). The locator carries the group
    // address.
    static std::expected<UdpTransport, UdpTransportError> bind_multicast_v4(const Ipv4Address& group,
                                                                            std::uint16_t port,
                                                                            const Ipv4Address& interface);
    static std::expected<UdpTransport, UdpTransportError> bind_multicast_v4_with_config(
        const Ipv4Address& group, std::uint16_t port, const Ipv4Address& interface, const UdpTransportConfig& config,
        const MulticastBindRetry& retry = MulticastBindRetry{});

    // Sets the receive timeout: nothing waits forever; a zero duration fails
    // with "cannot set a 0 duration timeout"; otherwise whole seconds and
    // microseconds (truncated; below 1 µs becomes 1 µs; seconds clamped to
    // what the platform takes). On failure the transport is closed.
    static std::expected<UdpTransport, UdpTransportError> with_timeout(UdpTransport transport,
                                                                       std::optional<foundation::Duration> timeout);

    // A non-zero duration as the receive-timeout option takes it.
    struct SocketTimeout {
        std::int64_t seconds;
        std::int64_t micros;
        friend bool operator==(const SocketTimeout&, const SocketTimeout&) = default;
    };
    static SocketTimeout socket_timeout_for(const foundation::Duration& timeout) noexcept;

    UdpTransport(UdpTransport&&) noexcept = default;
    UdpTransport& operator=(UdpTransport&&) noexcept = default;
    ~UdpTransport() override = default;

    std::expected<void, SendError> send(const Locator& dest, std::span<const std::uint8_t> payload) override;
    std::expected<ReceivedDatagram, RecvError> recv() override;
    // Receives into `buffer` when it holds the family's largest payload
    // (UDP_V4_RECV_BUFFER / UDP_V6_RECV_BUFFER), else as recv() does.
    std::expected<ReceivedInto, RecvError> recv_into(std::span<std::uint8_t> buffer) override;
    Locator local_locator() const override { return locator_; }

    // --- diagnostics -----------------------------------------------------
    bool has_cache() const noexcept { return cache_ != nullptr; }
    // Cached destinations, oldest insertion first (empty without a cache or
    // when the cache lock is poisoned).
    std::vector<SocketAddress> cached_destinations() const;
    // The receive timeout given by with_timeout, as handed to the socket
    // (nothing: a receive waits until a datagram arrives).
    std::optional<foundation::Duration> receive_timeout() const noexcept { return timeout_; }
    int native_handle() const noexcept { return socket_.fd(); }
    // Leaves the cache lock poisoned, as a holder failing mid-update would,
    // so that the poisoned branches can be exercised.
    void poison_cache_for_testing();

private:
    using CacheCell = foundation::RwGuarded<ConnectedSocketCache>;

    UdpTransport(Socket socket, Locator locator, std::unique_ptr<CacheCell> cache,
                 std::optional<Ipv4Address> multicast_interface) noexcept;

    std::expected<void, SendError> send_uncached(const SocketAddress& dest, std::span<const std::uint8_t> payload);
    std::expected<void, SendError> send_miss(const SocketAddress& dest, std::span<const std::uint8_t> payload);
    // One recvmsg into `buffer`: the length and sender, or the error.
    std::expected<std::pair<std::size_t, Locator>, RecvError> receive_into(std::span<std::uint8_t> buffer);

    Socket socket_;
    Locator locator_;
    std::unique_ptr<CacheCell> cache_;
    // Interface that IPv4 multicast is sent from, when bound to one.
    std::optional<Ipv4Address> multicast_interface_;
    std::optional<foundation::Duration> timeout_;
};

}  // namespace kaldrin::transport
