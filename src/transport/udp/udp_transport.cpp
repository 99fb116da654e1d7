/*
 * Moves RTPS messages over UDP with POSIX datagram sockets. The bind functions create a
 * close-on-exec socket, apply options and read back the bound address to build the locator, so
 * port 0 yields the real port. send checks the locator and size, then sends in one of two ways.
 * Without a cache it uses sendto on the bound socket. With a cache it uses a connected socket per
 * destination, kept in a ConnectedSocketCache behind a reader-writer guard. Hits share the read
 * lock; a miss builds, connects and sends on a new socket, then inserts it under the exclusive
 * lock. recv reads whole datagrams and counts them in the shared UDP counters.
 */
#include "transport/udp/udp_transport.hpp"

#include "foundation/hash.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <thread>

#include "transport/udp/metrics.hpp"

namespace kaldrin::transport {

namespace {

// Defaults for from_env: 16 cached destinations, a 262144-byte send buffer for cached sockets and
// a 1048576-byte receive buffer.
constexpr std::uint64_t DEFAULT_CACHE_CAPACITY = 16;
constexpr std::uint64_t DEFAULT_CACHE_SEND_BUFFER = 262144;
constexpr std::uint64_t DEFAULT_RECV_BUFFER = 1048576;

// Socket option values are C ints: larger sizes are clamped to what
// setsockopt takes (the kernel clamps further to its own maximum).
int clamp_to_int(std::uint64_t v) noexcept {
    // For example, a configured 3000000000 becomes 2147483647.
    return v > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v);
}

// Returns setsockopt's result: 0, or -1 with errno set.
int set_int_option(int fd, int level, int name, int value) noexcept {
    return ::setsockopt(fd, level, name, &value, sizeof value);
}

std::expected<Socket, int> make_socket(int family) noexcept {
    // errno is read right after the failing call, before anything else can overwrite it.
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return std::unexpected(errno);
    return Socket(fd);
}

sockaddr_in to_sockaddr_v4(const Ipv4Address& a, std::uint16_t port) noexcept {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The port goes to network byte order; the four address bytes are copied in their stored
    // order.
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, a.data(), 4);
    return sa;
}

sockaddr_in6 to_sockaddr_v6(const Ipv6Address& a, std::uint16_t port, std::uint32_t flowinfo,
                            std::uint32_t scope) noexcept {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    // Flow information is converted to network order; the scope id stays in host order, as
    // sockaddr_in6 expects.
    sa.sin6_flowinfo = htonl(flowinfo);
    std::memcpy(&sa.sin6_addr, a.data(), 16);
    sa.sin6_scope_id = scope;
    return sa;
}

// The locator of a socket address reported by the system.
Locator locator_from_native(const sockaddr_storage& ss) noexcept {
    // Any family other than AF_INET6 is read as IPv4. memcpy into the typed struct avoids reading
    // the storage through a cast pointer.
    if (ss.ss_family == AF_INET6) {
        sockaddr_in6 sa;
        std::memcpy(&sa, &ss, sizeof sa);
        Ipv6Address a;
        std::memcpy(a.data(), &sa.sin6_addr, 16);
        return Locator::with_ipv6(LocatorKind::UdpV6, a, ntohs(sa.sin6_port));
    }
    sockaddr_in sa;
    std::memcpy(&sa, &ss, sizeof sa);
    Ipv4Address a;
    std::memcpy(a.data(), &sa.sin_addr, 4);
    return Locator::with_ipv4(LocatorKind::UdpV4, a, ntohs(sa.sin_port));
}

bool is_ipv4_multicast(const Ipv4Address& a) noexcept { return (a[0] & 0xF0) == 0xE0; }
bool is_unspecified(const Ipv4Address& a) noexcept { return a == Ipv4Address{}; }

// Sends one datagram, retrying only when a signal interrupted the call.
// A connected socket reports the ICMP "port unreachable" of an EARLIER
// datagram as ECONNREFUSED on the next send, which then sends nothing: a
// peer that came back on the port of one that died would lose its first
// datagram. That error belongs to the past, so the send is made once more.
ssize_t send_retrying(int fd, std::span<const std::uint8_t> payload, const sockaddr* to, socklen_t to_len) noexcept {
    bool refused_before = false;
    for (;;) {
        // A null destination means a connected socket, so plain send is used. MSG_NOSIGNAL keeps a
        // failed write from raising SIGPIPE.
        const ssize_t n = to == nullptr ? ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL)
                                        : ::sendto(fd, payload.data(), payload.size(), MSG_NOSIGNAL, to, to_len);
        if (n >= 0) return n;
        if (errno == EINTR) continue;
        // Only one refusal per call is absorbed, and only on connected sockets. A second
        // ECONNREFUSED means the current datagram was refused too and is returned as a failure.
        if (errno == ECONNREFUSED && to == nullptr && !refused_before) {
            refused_before = true;
            continue;
        }
        // Returns -1 with errno untouched, for the caller to report.
        return n;
    }
}

// The cache of a new transport, as the configuration asks.
std::unique_ptr<foundation::RwGuarded<ConnectedSocketCache>> make_cache(const UdpTransportConfig& config) {
    // A null cache makes send take the send_uncached path.
    if (!config.cache_enabled) return nullptr;
    return std::make_unique<foundation::RwGuarded<ConnectedSocketCache>>(std::in_place, config.cache_capacity,
                                                                         config.cache_send_buffer);
}

std::expected<sockaddr_storage, int> bound_address(int fd) noexcept {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // getsockname reports the port the system actually chose, which differs from the one asked
    // when port 0 was asked.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::unexpected(errno);
    return ss;
}

// One attempt of the multicast bind: a socket joined to the group, or the
// error that ended the attempt (the socket is closed then).
std::expected<std::pair<Socket, sockaddr_storage>, UdpTransportError> multicast_attempt(const Ipv4Address& group,
                                                                                        std::uint16_t port,
                                                                                        const Ipv4Address& interface) {
    // Each attempt builds a fresh socket. Every early return destroys `sock`, which closes it, so
    // a retry never reuses a half-configured socket.
    auto sock = make_socket(AF_INET);
    if (!sock) return std::unexpected(UdpTransportError::os(sock.error()));
    const int fd = sock->fd();
    // Address and port reuse let several sockets of the host bind the same multicast port.
    // Loopback delivers the host's own multicast to its other participants. These three options
    // must succeed; the first failure's errno is reported.
    if (set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0 || set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1) != 0 ||
        set_int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1) != 0) {
        return std::unexpected(UdpTransportError::os(errno));
    }
    // Receive only the groups joined on this socket: without this, Linux hands
    // a socket bound to 0.0.0.0:port the traffic of every group any socket of
    // the host joined on that port, mixing participants of different groups.
    (void)set_int_option(fd, IPPROTO_IP, IP_MULTICAST_ALL, 0);
    // The socket binds to the wildcard address on the port, not to the group; membership below
    // selects the group.
    const auto sa = to_sockaddr_v4(Ipv4Address{}, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        return std::unexpected(UdpTransportError::os(errno));
    }
    ip_mreq mreq{};
    std::memcpy(&mreq.imr_multiaddr, group.data(), 4);
    std::memcpy(&mreq.imr_interface, interface.data(), 4);
    // Joins the group on the given interface; a wildcard interface leaves the choice of interface
    // to the system.
    if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
        return std::unexpected(UdpTransportError::os(errno));
    }
    // With a specific interface, outgoing multicast also leaves from it; a failure to set this is
    // ignored.
    if (!is_unspecified(interface)) {
        in_addr ifaddr{};
        std::memcpy(&ifaddr, interface.data(), 4);
        (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
    }
    auto bound = bound_address(fd);
    if (!bound) return std::unexpected(UdpTransportError::os(bound.error()));
    if (bound->ss_family == AF_INET6) {
        return std::unexpected(UdpTransportError::fixed("got V6 address on V4 multicast bind"));
    }
    return std::pair<Socket, sockaddr_storage>(std::move(*sock), *bound);
}

// Three outcomes. An absent or unparsable variable gives `fallback`. A value of 0 gives nothing,
// which leaves the system's buffer size alone. Any other number is used as given. For example "0"
// yields nullopt and "abc" yields the fallback.
std::optional<std::uint64_t> buffer_size_from_env(const EnvLookup& env, const char* name, std::uint64_t fallback) {
    const auto value = env(name);
    if (!value) return fallback;
    const auto parsed = foundation::parse_env_u64(*value);
    if (!parsed) return fallback;
    if (*parsed == 0) return std::nullopt;
    return *parsed;
}

}  // namespace

// --- configuration ----------------------------------------------------------

UdpTransportConfig UdpTransportConfig::from_env(const EnvLookup& env) {
    // Each variable is optional; one that is absent keeps the default.
    UdpTransportConfig c;
    // Any value other than "0" enables the cache.
    if (const auto v = env("KALDRIN_UDP_CACHE_ENABLE")) c.cache_enabled = *v != "0";
    c.cache_capacity = DEFAULT_CACHE_CAPACITY;
    if (const auto v = env("KALDRIN_UDP_CACHE_MAX")) {
        // An unparsable value keeps the default of 16.
        if (const auto n = foundation::parse_env_u64(*v)) c.cache_capacity = *n;
    }
    c.cache_send_buffer = buffer_size_from_env(env, "KALDRIN_UDP_CACHE_SNDBUF", DEFAULT_CACHE_SEND_BUFFER);
    c.recv_buffer = buffer_size_from_env(env, "KALDRIN_UDP_RCVBUF", DEFAULT_RECV_BUFFER);
    // Only the exact value "1" turns on SO_DONTROUTE; any other value turns it off.
    if (const auto v = env("KALDRIN_UDP_DONTROUTE")) c.dont_route = *v == "1";
    return c;
}

std::string UdpTransportError::to_string() const {
    // A fixed error returns its constant text; an OS error returns the system's text for its
    // errno.
    if (!is_os()) return std::string(text_);
    return os_error_text(errno_);
}

// --- connected-socket cache -------------------------------------------------

const Socket* ConnectedSocketCache::find(const SocketAddress& dest) const noexcept {
    // An empty cache answers without a lookup. The returned pointer points into the map, so it is
    // used only while the caller's guard is held.
    if (sockets_.empty()) return nullptr;
    const auto it = sockets_.find(dest);
    return it == sockets_.end() ? nullptr : &it->second;
}

// Returns whether an entry was evicted. Replacing a destination already present never counts as
// full. Example with capacity 2 and order A, B: inserting C evicts A, leaves B, C and returns
// true; inserting B again swaps its socket and keeps the order.
bool ConnectedSocketCache::insert(const SocketAddress& dest, Socket socket) {
    const bool present = sockets_.contains(dest);
    const bool full =
        sockets_.empty() ? capacity_ == 0 : (!present && static_cast<std::uint64_t>(sockets_.size()) >= capacity_);
    bool evicted = false;
    if (full && !order_.empty()) {
        const SocketAddress oldest = order_.front();
        order_.pop_front();
        sockets_.erase(oldest);  // closes its socket
        evicted = true;
    }
    const auto it = sockets_.find(dest);
    if (it != sockets_.end()) {
        // Same destination: new socket, same place in the order.
        it->second = std::move(socket);
        return evicted;
    }
    // Allocate the queue slot first so that a failed allocation leaves the
    // map and the queue consistent.
    order_.push_back(dest);
    try {
        sockets_.emplace(dest, std::move(socket));
    } catch (...) {
        order_.pop_back();
        throw;
    }
    return evicted;
}

// --- transport --------------------------------------------------------------

UdpTransport::UdpTransport(Socket socket, Locator locator, std::unique_ptr<CacheCell> cache,
                           std::optional<Ipv4Address> multicast_interface) noexcept
    : socket_(std::move(socket)),
      locator_(locator),
      cache_(std::move(cache)),
      multicast_interface_(multicast_interface) {}

// Uses the configuration from_env builds from its default lookup, read again on every call.
std::expected<UdpTransport, UdpTransportError> UdpTransport::bind_v4(const Ipv4Address& address, std::uint16_t port) {
    return bind_v4_with_config(address, port, UdpTransportConfig::from_env());
}

std::expected<UdpTransport, UdpTransportError> UdpTransport::bind_v4_with_config(const Ipv4Address& address,
                                                                                 std::uint16_t port,
                                                                                 const UdpTransportConfig& config) {
    auto sock = make_socket(AF_INET);
    if (!sock) return std::unexpected(UdpTransportError::os(sock.error()));
    const int fd = sock->fd();
    const auto sa = to_sockaddr_v4(address, port);
    // The socket is bound first; the options after it are best-effort and their failures are
    // ignored.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        return std::unexpected(UdpTransportError::os(errno));
    }
    (void)set_int_option(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1);
    if (config.recv_buffer) (void)set_int_option(fd, SOL_SOCKET, SO_RCVBUF, clamp_to_int(*config.recv_buffer));
    if (config.dont_route) (void)set_int_option(fd, SOL_SOCKET, SO_DONTROUTE, 1);
    // The locator comes from the address the system reports, so it carries the real port after an
    // ephemeral bind.
    auto bound = bound_address(fd);
    if (!bound) return std::unexpected(UdpTransportError::os(bound.error()));
    if (bound->ss_family == AF_INET6) return std::unexpected(UdpTransportError::fixed("got V6 address on V4 bind"));
    // Bound to one interface: multicast leaves from it too, like unicast.
    std::optional<Ipv4Address> mc_if;
    // Only a specific unicast bind address fixes the multicast interface; a wildcard or multicast
    // bind address leaves the choice to the system. The address is kept so send_miss sets it on
    // every connected socket aimed at a multicast group.
    if (!is_unspecified(address) && !is_ipv4_multicast(address)) {
        mc_if = address;
        in_addr ifaddr{};
        std::memcpy(&ifaddr, address.data(), 4);
        (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
    }
    auto cache = make_cache(config);
    return UdpTransport(std::move(*sock), locator_from_native(*bound), std::move(cache), mc_if);
}

std::expected<UdpTransport, UdpTransportError> UdpTransport::bind_v6_with_config(const Ipv6Address& address,
                                                                                 std::uint16_t port,
                                                                                 const UdpTransportConfig& config) {
    auto sock = make_socket(AF_INET6);
    if (!sock) return std::unexpected(UdpTransportError::os(sock.error()));
    const int fd = sock->fd();
    // Binds with zero flow information and scope id 0.
    const auto sa = to_sockaddr_v6(address, port, 0, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        return std::unexpected(UdpTransportError::os(errno));
    }
    (void)set_int_option(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1);
    if (config.recv_buffer) (void)set_int_option(fd, SOL_SOCKET, SO_RCVBUF, clamp_to_int(*config.recv_buffer));
    if (config.dont_route) (void)set_int_option(fd, SOL_SOCKET, SO_DONTROUTE, 1);
    auto bound = bound_address(fd);
    if (!bound) return std::unexpected(UdpTransportError::os(bound.error()));
    if (bound->ss_family != AF_INET6) return std::unexpected(UdpTransportError::fixed("got V4 address on V6 bind"));
    // IPv6 keeps no multicast interface, so send_miss never sets one on its sockets.
    auto cache = make_cache(config);
    return UdpTransport(std::move(*sock), locator_from_native(*bound), std::move(cache), std::nullopt);
}

std::expected<UdpTransport, UdpTransportError> UdpTransport::bind_v4_reuse(const Ipv4Address& address,
                                                                           std::uint16_t port) {
    return bind_v4_reuse_with_config(address, port, UdpTransportConfig::from_env());
}

std::expected<UdpTransport, UdpTransportError> UdpTransport::bind_v4_reuse_with_config(
    const Ipv4Address& address, std::uint16_t port, const UdpTransportConfig& config) {
    auto sock = make_socket(AF_INET);
    if (!sock) return std::unexpected(UdpTransportError::os(sock.error()));
    const int fd = sock->fd();
    // Both reuse options must be set before bind for a second socket to share the address and
    // port; a failure to set either aborts the bind. Here `config` only shapes the cache; the
    // receive-buffer and don't-route options are not applied.
    if (set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1) != 0 || set_int_option(fd, SOL_SOCKET, SO_REUSEPORT, 1) != 0) {
        return std::unexpected(UdpTransportError::os(errno));
    }
    const auto sa = to_sockaddr_v4(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        return std::unexpected(UdpTransportError::os(errno));
    }
    auto bound = bound_address(fd);
    if (!bound) return std::unexpected(UdpTransportError::os(bound.error()));
    if (bound->ss_family == AF_INET6) {
        return std::unexpected(UdpTransportError::fixed("got V6 address on V4 reuse-bind"));
    }
    auto cache = make_cache(config);
    return UdpTransport(std::move(*sock), locator_from_native(*bound), std::move(cache), std::nullopt);
}

std::expected<UdpTransport, UdpTransportError> UdpTransport::bind_multicast_v4(const Ipv4Address& group,
                                                                               std::uint16_t port,
                                                                               const Ipv4Address& interface) {
    return bind_multicast_v4_with_config(group, port, interface, UdpTransportConfig::from_env());
}

// Blocks the calling thread for `d`.
void MulticastBindRetry::sleep_for(foundation::Duration d) { std::this_thread::sleep_for(d.to_chrono()); }

std::expected<UdpTransport, UdpTransportError> UdpTransport::bind_multicast_v4_with_config(
    const Ipv4Address& group, std::uint16_t port, const Ipv4Address& interface, const UdpTransportConfig& config,
    const MulticastBindRetry& retry) {
    // One attempt more than the back-off entries. For example three entries allow four attempts,
    // with backoff[0], backoff[1] and backoff[2] waited between them.
    constexpr std::size_t attempts = std::tuple_size_v<decltype(retry.backoff)> + 1;
    for (std::size_t attempt = 0;; ++attempt) {
        auto r = multicast_attempt(group, port, interface);
        if (r) {
            auto cache = make_cache(config);
            const Locator bound = locator_from_native(r->second);
            // The locator names the group, with the port the socket actually got.
            const Locator locator = Locator::with_ipv4(LocatorKind::UdpV4, group, bound.port);
            std::optional<Ipv4Address> mc_if;
            if (!is_unspecified(interface)) mc_if = interface;
            return UdpTransport(std::move(r->first), locator, std::move(cache), mc_if);
        }
        const auto& err = r.error();
        // Only EADDRINUSE and EADDRNOTAVAIL are retried; any other error, or the last attempt's
        // error, is returned at once.
        const bool retryable = err.is_os() && (err.os_error() == EADDRINUSE || err.os_error() == EADDRNOTAVAIL);
        if (!retryable || attempt + 1 >= attempts) return std::unexpected(err);
        // Without a wait function the next attempt starts immediately.
        if (retry.wait) retry.wait(retry.backoff[attempt]);
    }
}

UdpTransport::SocketTimeout UdpTransport::socket_timeout_for(const foundation::Duration& timeout) noexcept {
    using Sec = decltype(timeval{}.tv_sec);
    constexpr auto MAX_SEC = static_cast<std::uint64_t>(std::numeric_limits<Sec>::max());
    // Seconds are capped at the largest value timeval's field can hold; nanoseconds are truncated
    // to microseconds. For example 1.5 s gives 1 s and 500000 µs.
    SocketTimeout t{static_cast<std::int64_t>(timeout.secs > MAX_SEC ? MAX_SEC : timeout.secs),
                    static_cast<std::int64_t>(timeout.nanos / 1000)};
    // A timeout shorter than 1 µs would round to the zero timeval that disables the timeout, so it
    // is raised to 1 µs; 500 ns becomes 0 s and 1 µs.
    if (t.seconds == 0 && t.micros == 0) t.micros = 1;
    return t;
}

// Takes the transport by value and returns it on success; on failure it is destroyed, which closes
// its socket. No timeout writes a zero timeval, which clears any earlier receive timeout.
std::expected<UdpTransport, UdpTransportError> UdpTransport::with_timeout(UdpTransport transport,
                                                                          std::optional<foundation::Duration> timeout) {
    // A zero timeval means "no timeout".
    timeval tv{};
    std::optional<foundation::Duration> effective;
    if (timeout) {
        if (*timeout == foundation::Duration::zero()) {
            return std::unexpected(UdpTransportError::fixed("cannot set a 0 duration timeout"));
        }
        const SocketTimeout t = socket_timeout_for(*timeout);
        tv.tv_sec = static_cast<decltype(tv.tv_sec)>(t.seconds);
        tv.tv_usec = static_cast<decltype(tv.tv_usec)>(t.micros);
        // Records the value actually set after rounding, so 2.0000015 s is stored as 2.000001 s.
        effective = foundation::Duration::from_parts(static_cast<std::uint64_t>(t.seconds),
                                                     static_cast<std::uint64_t>(t.micros) * 1000);
    }
    if (::setsockopt(transport.socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        return std::unexpected(UdpTransportError::os(errno));
    }
    transport.timeout_ = effective;
    return transport;
}

std::vector<SocketAddress> UdpTransport::cached_destinations() const {
    if (!cache_) return {};
    auto guard = cache_->read();
    if (!guard) return {};
    // Oldest first, the order in which entries are evicted. The result is empty when the cache is
    // disabled or its lock is poisoned.
    const auto& order = (*guard)->order();
    return {order.begin(), order.end()};
}

void UdpTransport::poison_cache_for_testing() {
    if (!cache_) return;
    try {
        auto guard = cache_->lock_ignoring_poison();
        // Throwing while the guard is held makes the lock release during unwinding, which is how a
        // failing holder leaves it poisoned.
        throw 0;
    } catch (int) {}
}

std::expected<void, SendError> UdpTransport::send(const Locator& dest, std::span<const std::uint8_t> payload) {
    // Checked before the port is narrowed to 16 bits.
    if (dest.port > 65535) return std::unexpected(SendError::unsupported_locator());
    SocketAddress to;
    const auto port = static_cast<std::uint16_t>(dest.port);
    if (dest.kind == LocatorKind::UdpV4) {
        to = SocketAddress::v4_addr(dest.ipv4(), port);
    } else if (dest.kind == LocatorKind::UdpV6) {
        to = SocketAddress::v6_addr(dest.address, port);
    } else {
        return std::unexpected(SendError::unsupported_locator());
    }
    // The size check follows the locator check, so an unsupported locator is reported even for an
    // oversized payload.
    if (payload.size() > UDP_MAX_PAYLOAD) {
        return std::unexpected(SendError::payload_too_large(payload.size(), UDP_MAX_PAYLOAD));
    }
    // Counters are fetched before any send, so the first send of the process registers them.
    const UdpCounters& counters = udp_counters();

    if (!cache_) return send_uncached(to, payload);

    {
        // The read lock lets concurrent sends share cached sockets. A poisoned cache is treated as
        // a miss.
        auto guard = cache_->read();
        if (guard) {
            if (const Socket* cached = (*guard)->find(to)) {
                // A failed send on a cached socket is counted and reported, and the socket stays
                // cached.
                if (send_retrying(cached->fd(), payload, nullptr, 0) < 0) {
                    counters.send_errors->inc();
                    return std::unexpected(SendError::io("udp send (connected) failed"));
                }
                counters.packets_sent->inc();
                counters.bytes_sent->add(payload.size());
                counters.cache_hits->inc();
                return {};
            }
        }
    }
    // The read guard has gone out of scope by now; send_miss takes the cache's exclusive lock. Two
    // threads that miss the same destination at once each build a socket, and the second insert
    // replaces the first in place.
    counters.cache_misses->inc();
    return send_miss(to, payload);
}

std::expected<void, SendError> UdpTransport::send_uncached(const SocketAddress& dest,
                                                           std::span<const std::uint8_t> payload) {
    const UdpCounters& counters = udp_counters();
    const NativeAddress to = to_native(dest);
    // sendto on the bound socket, so the datagram carries the transport's own port as its source.
    // Cache hits and misses are not counted on this path.
    if (send_retrying(socket_.fd(), payload, to.get(), to.len) < 0) {
        counters.send_errors->inc();
        return std::unexpected(SendError::io("udp send_to (cache disabled) failed"));
    }
    counters.packets_sent->inc();
    counters.bytes_sent->add(payload.size());
    return {};
}

std::expected<void, SendError> UdpTransport::send_miss(const SocketAddress& dest,
                                                       std::span<const std::uint8_t> payload) {
    const UdpCounters& counters = udp_counters();
    // Each cached destination gets its own socket, bound below to the wildcard address and port 0.
    // The peer therefore sees an ephemeral source port, not the transport's bound port.
    auto sock = make_socket(dest.v6 ? AF_INET6 : AF_INET);
    // A socket or bind failure returns an error without counting a send error.
    if (!sock) return std::unexpected(SendError::io("udp connect-cache bind failed"));
    const int fd = sock->fd();
    {
        NativeAddress any;
        if (dest.v6) {
            const auto sa = to_sockaddr_v6(Ipv6Address{}, 0, 0, 0);
            std::memcpy(&any.storage, &sa, sizeof sa);
            any.len = sizeof sa;
        } else {
            const auto sa = to_sockaddr_v4(Ipv4Address{}, 0);
            std::memcpy(&any.storage, &sa, sizeof sa);
            any.len = sizeof sa;
        }
        if (::bind(fd, any.get(), any.len) != 0) return std::unexpected(SendError::io("udp connect-cache bind failed"));
    }
    {
        auto guard = cache_->read();
        if (guard) {
            // A poisoned cache skips the send-buffer option and the send still goes ahead.
            if (const auto& sndbuf = (*guard)->send_buffer()) {
                (void)set_int_option(fd, SOL_SOCKET, SO_SNDBUF, clamp_to_int(*sndbuf));
            }
        }
    }
    if (!dest.v6 && multicast_interface_ && is_ipv4_multicast(dest.ipv4())) {
        in_addr ifaddr{};
        std::memcpy(&ifaddr, multicast_interface_->data(), 4);
        (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
    }
    const NativeAddress to = to_native(dest);
    int rc;
    // connect on a datagram socket only fixes its peer; it is repeated when a signal interrupts
    // it. A failed connect returns without counting a send error.
    do {
        rc = ::connect(fd, to.get(), to.len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(SendError::io("udp connect failed"));
    // The socket is cached only after its first send succeeds; on failure it is closed when `sock`
    // goes out of scope.
    if (send_retrying(fd, payload, nullptr, 0) < 0) {
        counters.send_errors->inc();
        return std::unexpected(SendError::io("udp send (connect-cache miss) failed"));
    }
    {
        auto guard = cache_->lock();
        if (guard) {
            // An eviction closes the oldest destination's socket and is counted.
            if ((*guard)->insert(dest, std::move(*sock))) counters.cache_evictions->inc();
        }
        // A poisoned cache: the socket is closed here instead of being cached.
    }
    counters.packets_sent->inc();
    counters.bytes_sent->add(payload.size());
    return {};
}

std::expected<std::pair<std::size_t, Locator>, RecvError> UdpTransport::receive_into(std::span<std::uint8_t> buffer) {
    sockaddr_storage from{};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // recvmsg is used for the MSG_TRUNC flag as well as the sender address. Without a receive
    // timeout the call blocks until a datagram arrives.
    const ssize_t n = ::recvmsg(socket_.fd(), &msg, 0);
    if (n < 0) {
        // SO_RCVTIMEO expiry reports EAGAIN or EWOULDBLOCK; ETIMEDOUT is treated the same, as a
        // timeout rather than an I/O error.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) {
            return std::unexpected(RecvError::timeout());
        }
        return std::unexpected(RecvError::io("udp recv_from failed"));
    }
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        // Cannot happen with the buffer sized for the family; never hand on a
        // cut-off message.
        return std::unexpected(RecvError::io("udp recv_from failed"));
    }
    // Counted only for complete datagrams, after the truncation check.
    const UdpCounters& counters = udp_counters();
    counters.packets_received->inc();
    counters.bytes_received->add(static_cast<std::uint64_t>(n));
    return std::pair{static_cast<std::size_t>(n), locator_from_native(from)};
}

std::expected<ReceivedDatagram, RecvError> UdpTransport::recv() {
    // Sized for the family's largest payload, so nothing is cut off.
    std::uint8_t buffer[UDP_V6_RECV_BUFFER];
    // The stack buffer has the IPv6 size, but an IPv4 transport reads at most the IPv4 capacity; a
    // longer datagram is reported as truncated.
    const std::size_t capacity = locator_.kind == LocatorKind::UdpV6 ? UDP_V6_RECV_BUFFER : UDP_V4_RECV_BUFFER;
    const auto got = receive_into(std::span<std::uint8_t>(buffer, capacity));
    if (!got) return std::unexpected(got.error());
    // Copies exactly the received bytes into a new shared buffer, one allocation per datagram.
    return ReceivedDatagram{got->second, SharedBytes::copy_of(std::span<const std::uint8_t>(buffer, got->first))};
}

std::expected<ReceivedInto, RecvError> UdpTransport::recv_into(std::span<std::uint8_t> buffer) {
    const std::size_t capacity = locator_.kind == LocatorKind::UdpV6 ? UDP_V6_RECV_BUFFER : UDP_V4_RECV_BUFFER;
    // A buffer smaller than the family's capacity could cut off a message, so recv and its
    // allocation are used instead.
    if (buffer.size() < capacity) return Transport::recv_into(buffer);
    const auto got = receive_into(buffer.first(capacity));
    if (!got) return std::unexpected(got.error());
    // Nothing is allocated: `bytes` lies in the caller's buffer, and `kept` stays empty.
    return ReceivedInto{got->second, buffer.first(got->first), {}};
}

}  // namespace kaldrin::transport
