// Datagrams per second through two TcpTransports on loopback (the receiver's
// accept loop on its own thread, as a runtime runs it), beside the UDP
// transport and plain sockets (the floor) in the same run.
// Run inside a private network namespace: scripts/netns-run bench_tcp_transport
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "transport/tcp/tcp_transport.hpp"
#include "transport/udp/udp_transport.hpp"

namespace {

using kaldrin::foundation::Duration;
using kaldrin::foundation::Ipv4Address;
using kaldrin::transport::Locator;
using kaldrin::transport::TcpTransport;
using kaldrin::transport::UdpTransport;
using kaldrin::transport::UdpTransportConfig;

// Every socket below binds here with port 0, so the kernel picks a free port; the real address is
// read back afterwards.
constexpr Ipv4Address kLo{127, 0, 0, 1};

// Datagrams in flight per round: within the UDP receive buffer, so that no
// datagram is lost; the same for every contender.
int batch_for(std::size_t size) {
    // Each datagram is counted at its size plus 1024 bytes against 256 KiB. For example, 1024
    // gives 262144/2048 = 128, 64000 gives 262144/65024 = 4, and 65536 gives 262144/66560 = 3.
    const std::size_t fit = (256 * 1024) / (size + 1024);
    // The result is clamped to 1..32, so size 1024 runs 32 per round; it is 1 only when one
    // datagram plus its allowance exceeds 256 KiB.
    return static_cast<int>(fit < 1 ? 1 : fit > 32 ? 32 : fit);
}

// Each iteration moves a whole batch, so the counts are scaled by it. For example, 10 iterations
// with a batch of 4 at 64000 bytes give 40 items and 2,560,000 bytes; headers and framing are not
// counted.
void report(benchmark::State& state, int batch, std::size_t size) {
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * static_cast<std::int64_t>(size));
}

// --- TcpTransport -------------------------------------------------------------

void BM_TcpTransportThroughput(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    auto rx = TcpTransport::bind_v4(kLo, 0);
    auto tx = TcpTransport::bind_v4(kLo, 0);
    // Nothing can be measured without both endpoints, so setup failure ends the process.
    if (!rx || !tx) std::abort();
    // The flag is shared with the accept thread started next; storing true at the end, before the
    // join, is what lets that thread finish.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto accept = kaldrin::transport::start_accept_thread(*rx, stop);
    if (!accept) std::abort();
    const std::vector<std::uint8_t> payload(size, 0xAB);
    const Locator dest = (*rx)->local_locator();
    const int batch = batch_for(size);
    // All of a round is sent before any is received, so at most one batch is ever queued between
    // the two.
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            // SkipWithError does not leave the loops; the rest of the batch still runs, and the
            // range-for stops at its next check.
            if (!(*tx)->send(dest, payload)) state.SkipWithError("send failed");
        }
        for (int i = 0; i < batch; ++i) {
            auto d = (*rx)->recv();
            if (!d) state.SkipWithError("recv failed");
            // This keeps the received value observable, so the receive cannot be treated as dead
            // code.
            benchmark::DoNotOptimize(d);
        }
    }
    stop->store(true);
    // The accept thread is signalled and joined before the transports go out of scope.
    accept->join();
    report(state, batch, size);
}

// --- UdpTransport -------------------------------------------------------------

void BM_UdpTransportThroughput(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    // Both endpoints are built the same way, and each is wrapped with a receive timeout.
    const auto make = [] {
        auto t = UdpTransport::bind_v4_with_config(kLo, 0, UdpTransportConfig{});
        if (!t) std::abort();
        auto timed = UdpTransport::with_timeout(std::move(*t), Duration::from_parts(1, 0));
        if (!timed) std::abort();
        return std::move(*timed);
    };
    auto rx = make();
    auto tx = make();
    const std::vector<std::uint8_t> payload(size, 0xAB);
    const Locator dest = rx.local_locator();
    const int batch = batch_for(size);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            if (!tx.send(dest, payload)) state.SkipWithError("send failed");
        }
        for (int i = 0; i < batch; ++i) {
            auto d = rx.recv();
            if (!d) state.SkipWithError("recv failed");
            benchmark::DoNotOptimize(d);
        }
    }
    // Reported like the TCP run, so the rows can be compared item for item.
    report(state, batch, size);
}

// --- plain sockets (the floor) ------------------------------------------------

sockaddr_in loopback(std::uint16_t port) {
    // The port is converted to network byte order; 0 leaves the choice to bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// A connected loopback TCP pair; a reader thread takes length-prefixed frames
// off it as a receiver must (bulk reads, each frame copied into a fresh
// buffer of its own) and counts them.
void BM_PlainTcpThroughput(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    // With a backlog of 1, the single connect below completes before accept is called, so no
    // second thread is needed for setup.
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0) std::abort();
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    const int tx = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(tx, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    const int rx = ::accept(lfd, nullptr, nullptr);
    // Used to set TCP_NODELAY on the sender, so small frames are not held back by Nagle's
    // algorithm.
    const int one = 1;
    ::setsockopt(tx, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The reader thread bumps and notifies this counter; the sending loop waits on it.
    std::atomic<std::int64_t> received{0};
    std::thread reader([&] {
        std::vector<std::uint8_t> chunk(65536);
        std::vector<std::uint8_t> pending;  // bytes of an unfinished frame
        for (;;) {
            // Returns 0 once tx is shut down at the end, and below 0 on error; either ends the
            // thread.
            const ssize_t got = ::recv(rx, chunk.data(), chunk.size(), 0);
            if (got <= 0) return;
            pending.insert(pending.end(), chunk.begin(), chunk.begin() + got);
            std::size_t at = 0;
            // Loops while a full header is present; a partial frame stays in pending for the next
            // recv.
            while (pending.size() - at >= 4) {
                const std::uint8_t* h = pending.data() + at;
                // The length is big-endian, matching the header built by the sender. For example,
                // bytes 00 00 FA 00 give 64000.
                const std::size_t n =
                    (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3];
                if (pending.size() - at < 4 + n) break;
                // No zeroing is needed, because memcpy fills all n bytes.
                auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(n);
                std::memcpy(buf.get(), h + 4, n);
                benchmark::DoNotOptimize(buf);
                // The release pairs with the acquire loads in the sender's wait loop.
                received.fetch_add(1, std::memory_order_release);
                received.notify_one();
                at += 4 + n;
            }
            // Only the consumed prefix is dropped, so a partial frame moves to the front and the
            // next scan starts at 0.
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
        }
    });
    std::vector<std::uint8_t> payload(size, 0xAB);
    // The size is sent big-endian in four bytes, the form the reader decodes.
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                                    static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    const int batch = batch_for(size);
    // A running total across iterations, compared with the reader's cumulative count.
    std::int64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            // The header comes first, then the payload. The const_cast is needed only because
            // iovec takes a non-const pointer; sendmsg reads through it.
            iovec iov[2] = {{const_cast<std::uint8_t*>(header), 4}, {payload.data(), size}};
            std::size_t left = 4 + size;
            // A stream socket may accept fewer bytes than asked, so sending repeats until the
            // whole frame is out.
            while (left > 0) {
                msghdr m{};
                m.msg_iov = iov;
                m.msg_iovlen = 2;
                // With MSG_NOSIGNAL, a closed peer gives an error return rather than SIGPIPE.
                const ssize_t n = ::sendmsg(tx, &m, MSG_NOSIGNAL);
                if (n <= 0) std::abort();
                left -= static_cast<std::size_t>(n);
                // Advance the two pieces past what went out.
                std::size_t done = static_cast<std::size_t>(n);
                // This skips what was sent across both pieces. For example, n = 3000 with a
                // 64000-byte payload empties the 4-byte header and leaves 61004 payload bytes
                // starting 2996 in.
                for (auto& v : iov) {
                    const std::size_t take = std::min(done, v.iov_len);
                    v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + take;
                    v.iov_len -= take;
                    done -= take;
                }
            }
        }
        sent += batch;
        // Blocks like recv of the transports does, rather than spinning.
        for (auto now = received.load(std::memory_order_acquire); now < sent;
             now = received.load(std::memory_order_acquire)) {
            // Blocks while the counter still equals now, then loads it again, until every frame
            // sent has been counted.
            received.wait(now, std::memory_order_acquire);
        }
    }
    ::shutdown(tx, SHUT_RDWR);
    // The shutdown before this join makes the reader's recv return 0, so the join does not hang.
    reader.join();
    ::close(tx);
    ::close(rx);
    ::close(lfd);
    report(state, batch, size);
}

void BM_PlainUdpThroughput(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const auto open = [] {
        // Each socket gets a 1 MiB receive buffer and a one-second receive timeout, so a lost
        // datagram makes recv fail instead of blocking forever.
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
        int rcv = 1048576;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        timeval tv{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return fd;
    };
    const int rx = open();
    const int tx = open();
    // Filled by getsockname with rx's kernel-chosen port.
    sockaddr_in to{};
    socklen_t len = sizeof to;
    ::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
    const std::vector<std::uint8_t> payload(size, 0xAB);
    // 65507 is the largest UDP payload over IPv4, so any datagram fits whole.
    std::vector<std::uint8_t> buf(65507);
    const int batch = batch_for(size);
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) {
            if (::sendto(tx, payload.data(), size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
                state.SkipWithError("send failed");
            }
        }
        for (int i = 0; i < batch; ++i) {
            if (::recv(rx, buf.data(), buf.size(), 0) < 0) state.SkipWithError("recv failed");
        }
    }
    ::close(rx);
    ::close(tx);
    report(state, batch, size);
}

}  // namespace

// 1 KiB, and 64000 bytes (the datagram size between participants of one
// host; UDP carries at most 65507) beside a full 64 KiB frame for TCP.
BENCHMARK(BM_TcpTransportThroughput)->Arg(1024)->Arg(64000)->Arg(65536)->UseRealTime();
// Same sizes as the TcpTransport row, so each transport figure sits beside its floor.
BENCHMARK(BM_PlainTcpThroughput)->Arg(1024)->Arg(64000)->Arg(65536)->UseRealTime();
BENCHMARK(BM_UdpTransportThroughput)->Arg(1024)->Arg(64000)->UseRealTime();
BENCHMARK(BM_PlainUdpThroughput)->Arg(1024)->Arg(64000)->UseRealTime();

BENCHMARK_MAIN();
