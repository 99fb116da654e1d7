#pragma once
// Helpers of the live entity tests: live participants that refuse to start
// outside the private network namespace, bounded waits for samples, and
// child processes running kaldrin_helper_entities_peer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "dcps/entities/data_reader.hpp"
#include "dcps/entities/participant_factory.hpp"

namespace kaldrin::test {

inline bool in_private_network() {
    const char* v = std::getenv("KALDRIN_IN_NETNS");
    return v != nullptr && std::string(v) == "1";
}

// A live participant of the factory, or nothing (with a test failure).
inline std::optional<dcps::DomainParticipant> live_participant(std::int32_t domain) {
    if (!in_private_network()) {
        ADD_FAILURE() << "live entity tests run in the private network namespace (scripts/netns-run)";
        return std::nullopt;
    }
    auto p = dcps::DomainParticipantFactory::instance().create_participant(domain, {});
    if (!p) {
        ADD_FAILURE() << "participant: " << p.error();
        return std::nullopt;
    }
    return *p;
}

// Takes until at least `n` samples came or `timeout` passed.
template <class T>
std::vector<T> take_at_least(dcps::DataReader<T>& reader, std::size_t n, std::chrono::milliseconds timeout) {
    std::vector<T> out;
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
        (void)reader.wait_for_data(foundation::Duration::from_millis(50));
        auto got = reader.take();
        if (!got) {
            ADD_FAILURE() << "take: " << got.error();
            break;
        }
        for (auto& v : *got) out.push_back(std::move(v));
    }
    return out;
}

#ifdef KALDRIN_TEST_HELPER_DIR
// A child process running kaldrin_helper_entities_peer with `args`; its
// standard output is read line by line. Killed and reaped when it goes.
class EntitiesPeer {
public:
    explicit EntitiesPeer(std::vector<std::string> args) {
        const std::string exe = std::string(KALDRIN_TEST_HELPER_DIR) + "/kaldrin_helper_entities_peer";
        // Everything the child needs is made before the fork: the child of a
        // process with running threads may only make async-signal-safe calls
        // (another thread may have held the allocator's lock at the fork).
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(exe.c_str()));
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execve(exe.c_str(), argv.data(), environ);
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
    }
    EntitiesPeer(const EntitiesPeer&) = delete;
    EntitiesPeer& operator=(const EntitiesPeer&) = delete;
    ~EntitiesPeer() {
        kill();
        if (fd_ >= 0) ::close(fd_);
    }

    // The first line starting with `head`, or nothing after `timeout`.
    std::optional<std::string> wait_for(const std::string& head, std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                seen_ += line + "\n";
                if (line.rfind(head, 0) == 0) return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // Every line read so far (for failure messages).
    const std::string& seen() const { return seen_; }

    void kill() {
        if (pid_ <= 0 || reaped_) return;
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        reaped_ = true;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool reaped_ = false;
    std::string buffer_;
    std::string seen_;
};
#endif

}  // namespace kaldrin::test
