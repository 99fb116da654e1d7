#pragma once
// Helpers of the live runtime tests: GUID prefixes, thread counts, raw UDP
// sockets that play a remote peer, and child processes that run a runtime of
// their own (kaldrin_helper_runtime_peer).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "discovery/spdp_beacon.hpp"
#include "rtps/records/participant_data.hpp"
#include "rtps/records/publication_data.hpp"
#include "rtps/wire/datagram.hpp"
#include "rtps/wire/inline_qos.hpp"
#include "rtps/wire/message_builder.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A prefix unique to one test: `tag` in the first byte, the process id after.
inline rtps::GuidPrefix test_prefix(std::uint8_t tag) {
    rtps::GuidPrefix p;
    p.bytes = {0x4B, tag, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const auto pid = static_cast<std::uint32_t>(::getpid());
    std::memcpy(p.bytes.data() + 4, &pid, 4);
    const auto t = static_cast<std::uint32_t>(Clock::now().time_since_epoch().count());
    std::memcpy(p.bytes.data() + 8, &t, 4);
    return p;
}

inline std::string prefix_hex(const rtps::GuidPrefix& p) {
    std::string out;
    char buf[3];
    for (auto b : p.bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

inline std::optional<rtps::GuidPrefix> prefix_from_hex(const std::string& hex) {
    if (hex.size() != 24) return std::nullopt;
    rtps::GuidPrefix p;
    for (std::size_t i = 0; i < 12; ++i) {
        unsigned v = 0;
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return std::nullopt;
        p.bytes[i] = static_cast<std::uint8_t>(v);
    }
    return p;
}

// Live runtimes send SPDP to a multicast group: only inside the private
// network namespace of scripts/netns-run does that stay on this machine.
inline bool in_private_network() {
    const char* v = std::getenv("KALDRIN_IN_NETNS");
    return v != nullptr && std::string(v) == "1";
}

// Threads of this process that are not on their way out. A joined thread
// can still be listed for a moment: the kernel wakes its joiner before it
// removes the thread, but only after it marked the thread as exiting
// (PF_EXITING in the flags field of its stat line).
inline std::size_t thread_count() {
    constexpr unsigned long EXITING = 0x4;
    std::size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream stat_file(std::string("/proc/self/task/") + e->d_name + "/stat");
            std::string line;
            if (!std::getline(stat_file, line)) continue;  // gone meanwhile
            // "tid (name) state ppid pgrp session tty tpgid flags ...": the
            // name may hold spaces and parentheses.
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            unsigned long flags = 0;
            if (std::sscanf(line.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %lu", &flags) != 1) continue;
            n += (flags & EXITING) == 0;
        }
        ::closedir(d);
    }
    return n;
}

// The OS names of this process's threads.
inline std::vector<std::string> os_thread_names() {
    std::vector<std::string> out;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            out.push_back(name);
        }
        ::closedir(d);
    }
    return out;
}

// Polls `pred` every 5 ms until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// A plain IPv4 UDP socket playing a remote peer.
class RawUdp {
public:
    struct Received {
        std::vector<std::uint8_t> bytes;
        std::uint16_t source_port = 0;
        Clock::time_point at;
    };

    // Bound to 127.0.0.1:port (0: ephemeral), or 0.0.0.0:port with address
    // and port reuse when `shared` (to listen beside the runtimes on the SPDP
    // port).
    explicit RawUdp(std::uint16_t port = 0, bool shared = false) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("socket");
        const int one = 1;
        if (shared) {
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = shared ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd_);
            throw std::runtime_error("bind");
        }
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    RawUdp(const RawUdp&) = delete;
    RawUdp& operator=(const RawUdp&) = delete;
    ~RawUdp() { ::close(fd_); }

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

    // Joins `group` on the loopback interface; only that group is received.
    void join(std::array<std::uint8_t, 4> group) {
        ip_mreq m{};
        std::memcpy(&m.imr_multiaddr, group.data(), 4);
        m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        if (::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) throw std::runtime_error("join");
        const int zero = 0;
        ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
    }

    void send_to(std::array<std::uint8_t, 4> ip, std::uint16_t port, std::span<const std::uint8_t> bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        std::memcpy(&a.sin_addr, ip.data(), 4);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    std::optional<Received> recv(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        Received r;
        r.bytes.resize(65536);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) return std::nullopt;
        r.bytes.resize(static_cast<std::size_t>(n));
        r.source_port = ntohs(from.sin_port);
        r.at = Clock::now();
        return r;
    }

    // Every datagram that arrives within `window`.
    std::vector<Received> collect(std::chrono::milliseconds window) const {
        std::vector<Received> out;
        const auto until = Clock::now() + window;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left <= 0ms) break;
            if (auto r = recv(left)) out.push_back(std::move(*r));
        }
        return out;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A remote participant played by a raw socket: its announcement, its
// disposal and SEDP records, all crafted with the wire codecs.
struct CraftedPeer {
    explicit CraftedPeer(std::uint8_t tag) : prefix(test_prefix(tag)) {}

    rtps::records::ParticipantBuiltinTopicData record() const {
        rtps::records::ParticipantBuiltinTopicData p;
        p.participant_guid = rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT};
        p.vendor_id = rtps::VendorId{{0x01, 0x10}};
        p.metatraffic_unicast_locator = rtps::Locator::udpv4(127, 0, 0, 1, socket.port());
        p.default_unicast_locator = rtps::Locator::udpv4(127, 0, 0, 1, socket.port());
        p.builtin_endpoint_set = 0x00003C3F;
        p.lease_duration = {100, 0};
        return p;
    }
    std::vector<std::uint8_t> announcement() {
        discovery::SpdpBeacon beacon{record(), next_spdp_sn++, rtps::VendorId{{0x01, 0x10}}};
        return *beacon.serialize();
    }
    // An SPDP DATA with status info disposed and unregistered, key hash = the
    // participant GUID, no payload.
    std::vector<std::uint8_t> disposal() {
        rtps::DataSubmessage d;
        d.reader_id = rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_READER;
        d.writer_id = rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER;
        d.writer_sn = next_spdp_sn++;
        d.inline_qos = rtps::lifecycle_inline_qos(rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT}.to_bytes(),
                                                  rtps::STATUS_INFO_DISPOSED | rtps::STATUS_INFO_UNREGISTERED);
        return *rtps::encode_data_datagram(prefix, rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}},
                                           std::span<const rtps::DataSubmessage>(&d, 1));
    }
    // SEDP DATA of one publication record of ours with sequence number `sn`.
    std::vector<std::uint8_t> sedp_publication(const std::string& topic, rtps::SequenceNumber sn = 1,
                                               std::uint8_t key = 1) const {
        rtps::records::PublicationBuiltinTopicData pub;
        pub.endpoint_guid = rtps::Guid{prefix, rtps::EntityId{{0, 0, key}, rtps::EntityKind::UserWriterWithKey}};
        pub.participant_guid = rtps::Guid{prefix, rtps::ENTITYID_PARTICIPANT};
        pub.topic_name = topic;
        pub.type_name = "ShapeType";
        rtps::DataSubmessage d;
        d.reader_id = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER;
        d.writer_id = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER;
        d.writer_sn = sn;
        d.serialized_payload = rtps::make_shared_octets(*pub.to_pl_cdr_le());
        return *rtps::encode_data_datagram(prefix, rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}},
                                           std::span<const rtps::DataSubmessage>(&d, 1));
    }

    // An ACKNACK of its SEDP publications reader that acknowledges
    // everything of our publications writer: it answers, so it gets our
    // periodic announcements and liveliness pulses.
    std::vector<std::uint8_t> sedp_acknowledgement() const {
        rtps::AckNackSubmessage a;
        a.reader_id = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER;
        a.writer_id = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER;
        a.reader_sn_state.base = 1;
        a.count = 1;
        a.final_flag = true;
        rtps::MessageBuilder b(1500, rtps::VendorId{{0x01, 0x10}}, prefix, rtps::make_targets({}));
        const auto body = a.write_body(true);
        (void)b.try_add_submessage(rtps::submessage_id::ACKNACK, body.flags, body.body);
        return b.finish()->bytes;
    }

    rtps::GuidPrefix prefix;
    RawUdp socket;
    rtps::SequenceNumber next_spdp_sn = 1;
};

#ifdef KALDRIN_TEST_HELPER_DIR
// A child process running kaldrin_helper_runtime_peer: one live runtime that
// reports on its standard output ("ready PREFIX META_PORT USER_PORT",
// "discovered PREFIX", "forgot PREFIX", "stopped ..."). Killed and reaped
// when the object goes.
class ChildPeer {
public:
    // `helper`: the helper program's name after "kaldrin_helper_".
    ChildPeer(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
              const std::string& helper = "runtime_peer") {
        const std::string exe = std::string(KALDRIN_TEST_HELPER_DIR) + "/kaldrin_helper_" + helper;
        // Everything the child needs is made before the fork: this process
        // runs threads (live runtimes), and one of them may hold the
        // allocator's or the environment's lock at the moment of the fork, so
        // the child makes no call but dup2, execve and _exit.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_strings;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string_view entry(*e);
            const auto name = entry.substr(0, entry.find('='));
            const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
            if (!replaced) env_strings.emplace_back(entry);
        }
        for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_strings) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
    }
    ChildPeer(const ChildPeer&) = delete;
    ChildPeer& operator=(const ChildPeer&) = delete;
    ~ChildPeer() {
        kill(SIGKILL);
        wait();
        if (fd_ >= 0) ::close(fd_);
    }

    // The next line, or nothing after `timeout` (or at end of output).
    std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        for (;;) {
            if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The first line starting with `head`, or nothing.
    std::optional<std::string> wait_for(const std::string& head, std::chrono::milliseconds timeout) {
        const auto until = Clock::now() + timeout;
        while (Clock::now() < until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            auto line = read_line(left);
            if (!line) return std::nullopt;
            if (line->rfind(head, 0) == 0) return line;
        }
        return std::nullopt;
    }

    void kill(int sig) {
        if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
    }
    // Exit status (or 128 + signal).
    int wait() {
        if (pid_ <= 0 || reaped_) return status_;
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    std::string buffer_;
};
#endif

}  // namespace kaldrin::test
