#pragma once
// Socket plumbing shared by the UDP and TCP transports: an owned descriptor,
// socket addresses with their ordering and hashing, the conversions to and
// from the form the socket calls take, and the text of an operating-system
// error.
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/env.hpp"

namespace kaldrin::transport {

using foundation::Ipv4Address;
using foundation::Ipv6Address;

// A destination: IPv4 address and port, or IPv6 address, port, flow
// information and scope. IPv4 addresses sit in the last four address bytes.
//
// Ordering: every IPv4 address before every IPv6 address; IPv4 addresses by
// their numeric value, then port; IPv6 addresses by their 16 bytes, then
// port, flow information and scope.
struct SocketAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    std::uint32_t flowinfo = 0;
    std::uint32_t scope_id = 0;

    static SocketAddress v4_addr(const Ipv4Address& a, std::uint16_t port) noexcept;
    static SocketAddress v6_addr(const Ipv6Address& a, std::uint16_t port) noexcept;
    Ipv4Address ipv4() const noexcept { return {address[12], address[13], address[14], address[15]}; }

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
    friend std::strong_ordering operator<=>(const SocketAddress&, const SocketAddress&) = default;
};

struct SocketAddressHash {
    std::size_t operator()(const SocketAddress& a) const noexcept;
};

// A socket address in the form the socket calls take.
struct NativeAddress {
    sockaddr_storage storage{};
    socklen_t len = 0;
    const sockaddr* get() const noexcept { return reinterpret_cast<const sockaddr*>(&storage); }
    sockaddr* get() noexcept { return reinterpret_cast<sockaddr*>(&storage); }
};

NativeAddress to_native(const SocketAddress& a) noexcept;
// The address of an AF_INET or AF_INET6 socket address reported by the system.
SocketAddress from_native(const sockaddr_storage& ss) noexcept;

// An owned socket descriptor, closed on destruction.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(Socket&& o) noexcept : fd_(o.release()) {}
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor now (nothing when none is held).
    void reset() noexcept;

private:
    int fd_ = -1;
};

// The system's description of `error_number` followed by "(os error N)".
std::string os_error_text(int error_number);

}  // namespace kaldrin::transport
