#pragma once
// The floor of the network benchmarks: datagrams per second and round trips
// through two plain loopback UDP sockets, with nothing of the system in
// between. Shared by the benchmarks that compare themselves with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace kaldrin::bench {

// Datagrams in flight per throughput round: well within the receive buffer.
inline int batch_for(std::size_t size) {
    // 256 KiB divided by the size plus 1024 bytes of allowance, clamped to 1..32: 64 B gives 240,
    // capped to 32; 60000 B gives 262144 / 61024 = 4.
    const std::size_t fit = (256 * 1024) / (size + 1024);
    return static_cast<int>(fit < 1 ? 1 : fit > 32 ? 32 : fit);
}

struct PlainSocket {
    int fd = -1;
    sockaddr_in addr{};
    // With timeout true, a receive waits at most 1 s and then fails, so a lost datagram skips the
    // run instead of hanging it.
    explicit PlainSocket(bool timeout) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // addr's port is zero here, so bind picks a free port; getsockname then writes the real
        // port back into addr.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // Asks for a 1 MiB receive buffer; the result is unchecked and the kernel may grant less.
        int rcv = 1048576;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        if (timeout) {
            timeval tv{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
    }
    ~PlainSocket() { ::close(fd); }
    bool send_to(const sockaddr_in& to, const std::vector<std::uint8_t>& p) const {
        // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE; any non-negative result counts as
        // sent.
        return ::sendto(fd, p.data(), p.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0;
    }
    ssize_t recv_from(std::uint8_t* buf, std::size_t cap, sockaddr_in* from) const {
        socklen_t len = sizeof *from;
        return ::recvfrom(fd, buf, cap, 0, reinterpret_cast<sockaddr*>(from), &len);
    }
};

inline void BM_PlainSocketThroughput(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    PlainSocket rx(true);
    PlainSocket tx(true);
    const std::vector<std::uint8_t> payload(size, 0xAB);
    const int kBatch = batch_for(size);
    // 65507 bytes is the largest UDP payload over IPv4, so no datagram is truncated.
    std::vector<std::uint8_t> buf(65507);
    sockaddr_in from{};
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            // The whole batch is sent before any receive, so up to 32 datagrams queue in rx's
            // buffer.
            if (!tx.send_to(rx.addr, payload)) state.SkipWithError("send failed");
        }
        for (int i = 0; i < kBatch; ++i) {
            if (rx.recv_from(buf.data(), buf.size(), &from) < 0) state.SkipWithError("recv failed");
        }
    }
    // Each iteration moves kBatch datagrams, so items are scaled by it.
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<std::int64_t>(size));
}

inline void BM_PlainSocketRoundTrip(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    PlainSocket a(true);
    PlainSocket b(true);
    std::atomic<bool> stop{false};
    // The echo thread checks stop only between receives; the 1 s receive timeout guarantees it
    // checks again.
    std::thread echo([&] {
        std::vector<std::uint8_t> buf(65507);
        sockaddr_in from{};
        while (!stop.load(std::memory_order_relaxed)) {
            const ssize_t n = b.recv_from(buf.data(), buf.size(), &from);
            if (n >= 0) {
                ::sendto(b.fd, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&from), sizeof from);
            }
        }
    });
    const std::vector<std::uint8_t> payload(size, 0xCD);
    std::vector<std::uint8_t> buf(65507);
    sockaddr_in from{};
    for (auto _ : state) {
        if (!a.send_to(b.addr, payload)) state.SkipWithError("send failed");
        if (a.recv_from(buf.data(), buf.size(), &from) < 0) state.SkipWithError("recv failed");
    }
    // The extra datagram wakes the echo thread's pending receive so join returns without waiting
    // out the timeout.
    stop = true;
    a.send_to(b.addr, payload);
    echo.join();
    state.SetItemsProcessed(state.iterations());
}

}  // namespace kaldrin::bench
