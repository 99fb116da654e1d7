/*
 * Builds, hashes and converts the SocketAddress values declared alongside, and manages the
 * descriptor lifetime of Socket. v4_addr and v6_addr make the portable form. to_native turns it
 * into a sockaddr of its exact length for the socket calls, and from_native reads back what the
 * system reports, so an address survives the round trip. The Socket members close the owned
 * descriptor at most once, and release() hands ownership along.
 */
#include "transport/socket.hpp"

#include "foundation/hash.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>

namespace kaldrin::transport {

SocketAddress SocketAddress::v4_addr(const Ipv4Address& a, std::uint16_t port) noexcept {
    SocketAddress s;
    s.v6 = false;
    for (std::size_t i = 0; i < 4; ++i) s.address[12 + i] = a[i];
    s.port = port;
    return s;
}

SocketAddress SocketAddress::v6_addr(const Ipv6Address& a, std::uint16_t port) noexcept {
    SocketAddress s;
    s.v6 = true;
    s.address = a;
    s.port = port;
    return s;
}

std::size_t SocketAddressHash::operator()(const SocketAddress& a) const noexcept {
    // FNV-1a over the fields; destinations are few, the hash only needs to spread.
    foundation::Fnv1a64 h;
    // Every field that the defaulted operator== compares is fed, so equal addresses always hash
    // equal; IPv4 addresses feed their zero flowinfo and scope too.
    h.add(static_cast<std::uint8_t>(a.v6 ? 6 : 4));
    h.add(a.address);
    h.add(static_cast<std::uint8_t>(a.port >> 8));
    h.add(static_cast<std::uint8_t>(a.port));
    for (int s = 0; s < 32; s += 8) h.add(static_cast<std::uint8_t>(a.flowinfo >> s));
    for (int s = 0; s < 32; s += 8) h.add(static_cast<std::uint8_t>(a.scope_id >> s));
    return static_cast<std::size_t>(h.value());
}

NativeAddress to_native(const SocketAddress& a) noexcept {
    NativeAddress n;
    if (a.v6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(a.port);
        sa.sin6_flowinfo = htonl(a.flowinfo);
        std::memcpy(&sa.sin6_addr, a.address.data(), 16);
        // The scope is an interface index and stays in host order, unlike port and flowinfo.
        sa.sin6_scope_id = a.scope_id;
        std::memcpy(&n.storage, &sa, sizeof sa);
        n.len = sizeof sa;
    } else {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(a.port);
        // Only the last four address bytes are used; flowinfo and scope_id have no place in
        // sockaddr_in.
        std::memcpy(&sa.sin_addr, a.address.data() + 12, 4);
        std::memcpy(&n.storage, &sa, sizeof sa);
        n.len = sizeof sa;
    }
    return n;
}

SocketAddress from_native(const sockaddr_storage& ss) noexcept {
    if (ss.ss_family == AF_INET6) {
        sockaddr_in6 sa;
        std::memcpy(&sa, &ss, sizeof sa);
        SocketAddress a;
        a.v6 = true;
        std::memcpy(a.address.data(), &sa.sin6_addr, 16);
        a.port = ntohs(sa.sin6_port);
        a.flowinfo = ntohl(sa.sin6_flowinfo);
        a.scope_id = sa.sin6_scope_id;
        return a;
    }
    sockaddr_in sa;
    std::memcpy(&sa, &ss, sizeof sa);
    SocketAddress a;
    // Any family other than AF_INET6 is read as AF_INET. Flowinfo and scope stay zero, as v4_addr
    // leaves them, so a round trip through to_native compares equal.
    std::memcpy(a.address.data() + 12, &sa.sin_addr, 4);
    a.port = ntohs(sa.sin_port);
    return a;
}

Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        // The self check matters: without it the held descriptor would be closed and then taken
        // back by release().
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.release();
    }
    return *this;
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

void Socket::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    // Setting -1 keeps the destructor from closing the same number again, which may have been
    // reused by then.
    fd_ = -1;
}

std::string os_error_text(int error_number) {
    char buf[256];
    // GNU strerror_r returns the text (possibly not in buf).
    const char* text = ::strerror_r(error_number, buf, sizeof buf);
    std::string out(text);
    out += " (os error ";
    out += std::to_string(error_number);
    out += ')';
    return out;
}

}  // namespace kaldrin::transport
