// Two runtimes, each in a process of its own (kaldrin_helper_user_data_peer),
// exchanging reliable user data over the user transports other than the
// default: TCPv4, TCPv6, and layered transports with UDP and TCP legs. Samples
// of several sizes (one needs fragments) arrive whole, and each runtime then
// shuts down within the bound with every thread joined (the TCP accept
// threads and the layered transport's receive threads included). Inside the
// private network namespace of scripts/netns-run; each test has its own
// domain.
#include <gtest/gtest.h>

#include <map>

#include "runtime_test_support.hpp"

namespace kaldrin::dcps {
namespace {

using test::ChildPeer;
using namespace std::chrono_literals;

constexpr int COUNT = 24;
// The 70000-byte sample travels in fragments.
const std::string kSizes = "100,1024,70000";

struct Peer {
    std::unique_ptr<ChildPeer> child;
    // From its "ready" line: the kind and port of its announced user locator.
    int kind = 0;
    std::uint32_t port = 0;
};

Peer start_peer(std::int32_t domain, std::vector<std::string> transport, std::vector<std::string> roles) {
    std::vector<std::string> args = {
        "--domain", std::to_string(domain), "--count", std::to_string(COUNT), "--sizes", kSizes, "--seconds", "20"};
    args.insert(args.end(), transport.begin(), transport.end());
    args.insert(args.end(), roles.begin(), roles.end());
    Peer p;
    p.child = std::make_unique<ChildPeer>(args, std::vector<std::pair<std::string, std::string>>{}, "user_data_peer");
    const auto ready = p.child->wait_for("ready ", 5s);
    if (!ready) {
        ADD_FAILURE() << "peer did not start";
        return p;
    }
    char prefix[32];
    unsigned port = 0;
    if (std::sscanf(ready->c_str(), "ready %31s %d %u", prefix, &p.kind, &port) != 3) ADD_FAILURE() << *ready;
    p.port = port;
    return p;
}

// Reads the peer's lines until "received N" with N = `count`; fails on any
// "bad" or "error" line.
void expect_received(Peer& p, int count, std::chrono::milliseconds timeout) {
    const auto until = test::Clock::now() + timeout;
    const std::string want = "received " + std::to_string(count);
    while (test::Clock::now() < until) {
        const auto line =
            p.child->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - test::Clock::now()));
        if (!line) break;
        EXPECT_NE(line->rfind("bad", 0), 0u) << *line;
        EXPECT_NE(line->rfind("error", 0), 0u) << *line;
        if (*line == want) return;
    }
    ADD_FAILURE() << "no '" << want << "' within " << timeout.count() << " ms";
}

// Asks the peer to shut down and checks that it did within the bound and
// left only its main thread.
void expect_clean_stop(Peer& p) {
    p.child->kill(SIGUSR1);
    const auto line = p.child->wait_for("stopped ", 5s);
    ASSERT_TRUE(line) << "no stop report";
    double seconds = -1;
    std::size_t threads = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "stopped %lf %zu", &seconds, &threads), 2) << *line;
    EXPECT_LT(seconds, 1.6) << *line;
    EXPECT_EQ(threads, 1u) << *line;
    EXPECT_EQ(p.child->wait(), 0);
}

void one_way(std::int32_t domain, const std::string& kind, int expected_kind) {
    ASSERT_TRUE(test::in_private_network()) << "run through scripts/netns-run";
    auto reader = start_peer(domain, {"--transport", kind}, {"--read", "exchange"});
    auto writer = start_peer(domain, {"--transport", kind}, {"--write", "exchange"});
    ASSERT_TRUE(reader.child && writer.child);
    EXPECT_EQ(reader.kind, expected_kind);
    EXPECT_EQ(writer.kind, expected_kind);
    EXPECT_TRUE(writer.child->wait_for("written ", 10s));
    expect_received(reader, COUNT, 10s);
    expect_clean_stop(writer);
    expect_clean_stop(reader);
}

TEST(UserTransportExchange, TcpV4) { one_way(172, "TCPv4", 4); }

TEST(UserTransportExchange, TcpV6) { one_way(173, "TCPv6", 8); }

// A announces its TCP leg, B its UDP leg: B's samples (and A's
// acknowledgements of them) reach A only over TCP, A's reach B only over UDP,
// so every leg of both runtimes sends and receives.
TEST(UserTransportExchange, LayeredUdpAndTcpLegsBothWays) {
    ASSERT_TRUE(test::in_private_network()) << "run through scripts/netns-run";
    const std::int32_t domain = 174;
    auto a = start_peer(domain, {"--layered", "TCPv4,UDPv4"}, {"--write", "a-to-b", "--read", "b-to-a"});
    auto b = start_peer(domain, {"--layered", "UDPv4,TCPv4"}, {"--write", "b-to-a", "--read", "a-to-b"});
    ASSERT_TRUE(a.child && b.child);
    EXPECT_EQ(a.kind, 4);
    EXPECT_EQ(b.kind, 1);
    expect_received(a, COUNT, 10s);
    expect_received(b, COUNT, 10s);
    expect_clean_stop(a);
    expect_clean_stop(b);
}

// A layered writer reaches a TCP-only reader through its TCP leg. The
// reader's acknowledgements cannot come back (the writer announces its UDP
// leg, which a TCP-only runtime cannot reach), so the writer never counts it
// as matched, although it sends to it; it writes only once both have
// matched, and keeps its last samples instead of keeping all (a KEEP_ALL
// writer would rightly wait for the acknowledgements).
TEST(UserTransportExchange, LayeredWriterToSingleTcpReader) {
    ASSERT_TRUE(test::in_private_network()) << "run through scripts/netns-run";
    const std::int32_t domain = 175;
    auto reader = start_peer(domain, {"--transport", "TCPv6"}, {"--read", "exchange"});
    auto writer =
        start_peer(domain, {"--layered", "UDPv4,TCPv6"}, {"--write", "exchange", "--wait-go", "1", "--history", "64"});
    ASSERT_TRUE(reader.child && writer.child);
    EXPECT_EQ(writer.kind, 1);
    ASSERT_TRUE(reader.child->wait_for("reader-matched", 10s));
    ASSERT_TRUE(writer.child->wait_for("wired", 10s));
    writer.child->kill(SIGUSR2);
    expect_received(reader, COUNT, 10s);
    EXPECT_FALSE(writer.child->wait_for("matched", 300ms)) << "a reader never heard from counts as matched";
    expect_clean_stop(writer);
    expect_clean_stop(reader);
}

}  // namespace
}  // namespace kaldrin::dcps
