// A live runtime exchanging user data in a process of its own, over the user
// transport its options choose. Reports on standard output, one line each:
//   ready PREFIX KIND PORT   the announced user locator (kind as a number)
//   wired                    the writer sends to a remote reader (which may
//                            not count as matched yet)
//   matched                  the writer has a matched reader
//   reader-matched           the reader has a matched writer
//   written N                the writer wrote its N samples
//   received N               the reader holds N distinct good samples so far
//   bad TEXT                 a sample that is not what the writer wrote
//   stopped SECONDS THREADS  after SIGUSR1 (or --seconds): shutdown took
//                            SECONDS; THREADS threads were left in the process
//   error TEXT               start or registration failed (exit status 1)
// Options: --domain D; --transport KIND (the single user transport) or
// --layered KIND,KIND,... (a layered one), kinds UDPv4, UDPv6, TCPv4, TCPv6;
// --write TOPIC and --read TOPIC (either or both); --count N samples of
// --sizes S,S,... bytes (cycled; each at least 8); --seconds N at most;
// --wait-go 1: the writer writes only after SIGUSR2, once a reader is wired
// (for a reader that cannot acknowledge, so never counts as matched, and
// must have matched the writer before the first sample).
// Sample i carries i and its size in its first 8 bytes, then a pattern.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime_config.hpp"
#include "runtime_test_support.hpp"

using namespace kaldrin;
using namespace std::chrono_literals;

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_go = 0;
void on_stop(int) { g_stop = 1; }
void on_go(int) { g_go = 1; }

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

std::vector<std::uint8_t> sample_body(std::uint32_t index, std::uint32_t size) {
    std::vector<std::uint8_t> b(size);
    put_u32(b, 0, index);
    put_u32(b, 4, size);
    for (std::size_t j = 8; j < size; ++j) b[j] = static_cast<std::uint8_t>(index * 7 + j);
    return b;
}

// The index of a good sample, or nothing.
std::optional<std::uint32_t> check_body(const std::uint8_t* p, std::size_t n) {
    if (n < 8 || get_u32(p + 4) != n) return std::nullopt;
    const auto index = get_u32(p);
    for (std::size_t j = 8; j < n; ++j) {
        if (p[j] != static_cast<std::uint8_t>(index * 7 + j)) return std::nullopt;
    }
    return index;
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::int32_t domain = 0;
    double seconds = 30;
    std::string write_topic, read_topic;
    std::uint32_t count = 10;
    std::vector<std::uint32_t> sizes{64};
    bool wait_go = false;
    std::optional<std::uint32_t> history_depth;  // KEEP_ALL unless given
    auto config = dcps::RuntimeConfig::from_env();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--domain") {
            domain = std::stoi(value);
        } else if (key == "--transport") {
            config.user_transport = dcps::parse_user_transport_kind(value);
        } else if (key == "--layered") {
            for (const auto& k : split(value)) {
                if (auto kind = dcps::parse_user_transport_kind(k)) config.user_transports.push_back(*kind);
            }
        } else if (key == "--write") {
            write_topic = value;
        } else if (key == "--read") {
            read_topic = value;
        } else if (key == "--count") {
            count = static_cast<std::uint32_t>(std::stoul(value));
        } else if (key == "--sizes") {
            sizes.clear();
            for (const auto& s : split(value)) sizes.push_back(std::max<std::uint32_t>(8, std::stoul(s)));
        } else if (key == "--wait-go") {
            wait_go = value == "1";
        } else if (key == "--seconds") {
            seconds = std::stod(value);
        } else if (key == "--history") {
            history_depth = static_cast<std::uint32_t>(std::stoul(value));
        }
    }
    if (!test::in_private_network()) {
        say("error not in the private network namespace (scripts/netns-run)");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    ::sigaction(SIGUSR1, &sa, nullptr);
    sa.sa_handler = on_go;
    ::sigaction(SIGUSR2, &sa, nullptr);

    const auto prefix = test::test_prefix(0xD0);
    auto started = dcps::DcpsRuntime::start(domain, prefix, config);
    if (!started) {
        say("error " + started.error().to_string());
        return 1;
    }
    auto rt = *started;
    say("ready " + test::prefix_hex(prefix) + " " + std::to_string(static_cast<std::int32_t>(rt->user_locator.kind)) +
        " " + std::to_string(rt->user_locator.port));

    std::optional<rtps::EntityId> writer;
    if (!write_topic.empty()) {
        dcps::UserWriterConfig w;
        w.topic_name = write_topic;
        w.type_name = "kaldrin::RawBytes";
        w.reliable = true;
        // KEEP_ALL by default: every sample is repaired, and the writer waits
        // for acknowledgements when too much is in flight.
        w.history_depth = history_depth;
        // A write waits for acknowledgements as long as a loaded machine may
        // take to send them, instead of failing after the default 100 ms.
        w.max_blocking_time = qos::QosDuration{10, 0};
        auto id = rt->register_user_writer_kind(std::move(w), false);
        if (!id) {
            say("error " + id.error().to_string());
            return 1;
        }
        writer = *id;
    }
    std::optional<rtps::EntityId> reader;
    std::optional<dcps::UserSampleReceiver> samples;
    if (!read_topic.empty()) {
        dcps::UserReaderConfig r;
        r.topic_name = read_topic;
        r.type_name = "kaldrin::RawBytes";
        r.reliable = true;
        auto reg = rt->register_user_reader_kind(std::move(r), false);
        if (!reg) {
            say("error " + reg.error().to_string());
            return 1;
        }
        reader = reg->first;
        samples.emplace(std::move(reg->second));
    }

    bool wired = false;
    bool matched = false;
    bool reader_matched = false;
    bool written = false;
    std::set<std::uint32_t> good;
    const auto until = test::Clock::now() + std::chrono::duration<double>(seconds);
    while (!g_stop && test::Clock::now() < until) {
        if (writer && !wired) {
            auto slot = rt->writer_slot(*writer)->lock();
            wired = slot && !(*slot)->writer.reader_proxies().empty();
            if (wired) say("wired");
        }
        if (writer && !matched && !rt->user_writer_matched_subscription_handles(*writer).empty()) {
            matched = true;
            say("matched");
        }
        if (reader && !reader_matched && !rt->user_reader_matched_publication_handles(*reader).empty()) {
            reader_matched = true;
            say("reader-matched");
        }
        if (writer && (wait_go ? wired && g_go : matched) && !written) {
            for (std::uint32_t i = 0; i < count; ++i) {
                const auto body = sample_body(i, sizes[i % sizes.size()]);
                if (auto r = rt->write_user_sample_borrowed(*writer, body); !r)
                    say("bad write " + r.error().to_string());
            }
            written = true;
            say("written " + std::to_string(count));
        }
        if (samples) {
            const auto before = good.size();
            for (auto& s : samples->drain()) {
                const auto* d = s.data();
                if (d == nullptr || !d->payload || d->end > d->payload->size() || d->start > d->end) {
                    say("bad item");
                    continue;
                }
                const auto index = check_body(d->payload->data() + d->start, d->end - d->start);
                if (!index) {
                    say("bad sample of " + std::to_string(d->end - d->start) + " bytes");
                    continue;
                }
                good.insert(*index);
            }
            if (good.size() != before) say("received " + std::to_string(good.size()));
        }
        std::this_thread::sleep_for(2ms);
    }
    const auto t0 = test::Clock::now();
    rt->shutdown();
    const double took = std::chrono::duration<double>(test::Clock::now() - t0).count();
    char line[96];
    std::snprintf(line, sizeof line, "stopped %.3f %zu", took, test::thread_count());
    say(line);
    return 0;
}
