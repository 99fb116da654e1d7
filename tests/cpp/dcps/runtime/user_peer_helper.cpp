// A live runtime with user endpoints in a process of its own, for the tests
// that need a peer in another process (or one that can die). Reports on
// standard output, one line each:
//   ready PREFIX                 the runtime runs, its endpoints are registered
//   discovered PREFIX            a remote participant entered the participant cache
//   got INDEX SIZE               a sample arrived at --reader (INDEX: its first 4 bytes)
//   echo matched                 both echo endpoints have a remote match (each side of
//                                a match learns of it on its own: a test that waits for
//                                its own matches waits for this line too before writing)
//   stored COUNT                 --store-persistent is done (the process then exits)
//   error TEXT                   start failed; exit status 1
// Options: --domain D, --tag T (prefix tag, same host id as the tests),
// --lease-ms N, --seconds N, and the roles:
//   --reader TOPIC               a reliable raw-bytes reader
//   --writer TOPIC               a reliable raw-bytes writer (registered only)
//   --echo IN OUT                a reader of IN whose every sample is written to OUT
//   --echo-shape IN OUT          the same with keyed shape endpoints; dispose and
//                                unregister are echoed as well
//   --store-persistent DIR TOPIC COUNT SIZE
//                                a PERSISTENT writer storing COUNT numbered samples of
//                                SIZE bytes in an on-disk backend at DIR, as a data
//                                writer does (store, then write), then exit
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "dcps/runtime/runtime.hpp"
#include "dcps/services/on_disk_durability.hpp"
#include "runtime_test_support.hpp"
#include "user_endpoint_support.hpp"

using namespace kaldrin;

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::int32_t domain = 0;
    std::uint8_t tag = 0xE1;
    double seconds = 30;
    auto config = test::quiet_config();
    std::string reader_topic, writer_topic, echo_in, echo_out, store_dir, store_topic;
    bool echo_keyed = false;
    std::uint32_t store_count = 0;
    std::size_t store_size = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (key == "--domain") {
            domain = std::stoi(next());
        } else if (key == "--tag") {
            tag = static_cast<std::uint8_t>(std::stoi(next()));
        } else if (key == "--lease-ms") {
            const auto ms = std::stoull(next());
            config.lease_duration = foundation::Duration::from_millis(ms);
            // Announced well within the lease.
            config.spdp_announce_period = foundation::Duration::from_millis(ms / 4);
        } else if (key == "--seconds") {
            seconds = std::stod(next());
        } else if (key == "--reader") {
            reader_topic = next();
        } else if (key == "--writer") {
            writer_topic = next();
        } else if (key == "--echo" || key == "--echo-shape") {
            echo_keyed = key == "--echo-shape";
            echo_in = next();
            echo_out = next();
        } else if (key == "--store-persistent") {
            store_dir = next();
            store_topic = next();
            store_count = static_cast<std::uint32_t>(std::stoul(next()));
            store_size = std::stoul(next());
        }
    }
    if (!test::in_private_network()) {
        say("error not in the private network namespace (scripts/netns-run)");
        return 1;
    }
    auto started = dcps::DcpsRuntime::start(domain, test::same_host_prefix(tag), config);
    if (!started) {
        say("error " + started.error().to_string());
        return 1;
    }
    auto rt = *started;

    if (!store_dir.empty()) {
        qos::DurabilityServiceQosPolicy service;
        service.history_depth = 1000;
        auto backend = dcps::OnDiskDurabilityBackend::create(store_dir, service);
        if (!backend) {
            say("error " + backend.error().to_string());
            return 1;
        }
        auto wc = test::writer_config(store_topic);
        wc.durability_kind = dcps::DURABILITY_PERSISTENT;
        auto w = rt->register_user_writer_kind(wc, false, *backend);
        if (!w) return 1;
        for (std::uint32_t i = 1; i <= store_count; ++i) {
            auto body = test::numbered_body(i, store_size);
            (void)(*backend)->store(dcps::DurabilitySample{store_topic, body, dcps::WallClockTime::now(), {}, i});
            (void)rt->write_user_sample_borrowed(*w, body);
        }
        say("stored " + std::to_string(store_count));
        rt->shutdown();
        return 0;
    }

    std::optional<dcps::UserSampleReceiver> reader_rx;
    std::optional<dcps::UserSampleReceiver> echo_rx;
    std::optional<rtps::EntityId> echo_writer;
    std::optional<rtps::EntityId> echo_reader;
    if (!reader_topic.empty()) {
        auto r = rt->register_user_reader_kind(test::reader_config(reader_topic), false);
        if (r) reader_rx = std::move(r->second);
    }
    if (!writer_topic.empty()) (void)rt->register_user_writer_kind(test::writer_config(writer_topic), false);
    if (!echo_in.empty()) {
        const std::string type = echo_keyed ? test::SHAPE_TYPE : test::RAW_TYPE;
        auto w = rt->register_user_writer_kind(test::writer_config(echo_out, type), echo_keyed);
        auto r = rt->register_user_reader_kind(test::reader_config(echo_in, type), echo_keyed);
        if (w && r) {
            echo_writer = *w;
            echo_reader = r->first;
            echo_rx = std::move(r->second);
        }
    }
    say("ready " + test::prefix_hex(rt->guid_prefix));

    std::set<std::string> known;
    bool echo_matched = false;
    const auto until = test::Clock::now() + std::chrono::duration<double>(seconds);
    while (test::Clock::now() < until) {
        for (const auto& p : rt->discovered_participants()) {
            if (known.insert(test::prefix_hex(p.prefix())).second) say("discovered " + test::prefix_hex(p.prefix()));
        }
        if (echo_writer && !echo_matched && !rt->user_writer_matched_subscription_handles(*echo_writer).empty() &&
            !rt->user_reader_matched_publication_handles(*echo_reader).empty()) {
            echo_matched = true;
            say("echo matched");
        }
        const auto slice = test::Clock::now() + std::chrono::milliseconds(20);
        if (echo_rx) {
            while (auto s = echo_rx->recv_until(slice)) {
                if (const auto* l = s->lifecycle()) {
                    const std::uint32_t bits = l->kind == rtps::ChangeKind::NotAliveDisposed       ? 1
                                               : l->kind == rtps::ChangeKind::NotAliveUnregistered ? 2
                                                                                                   : 3;
                    (void)rt->write_user_lifecycle(*echo_writer, l->key_hash, bits);
                } else {
                    (void)rt->write_user_sample_borrowed(*echo_writer, test::body_of(*s));
                }
            }
        } else if (reader_rx) {
            while (auto s = reader_rx->recv_until(slice)) {
                const auto body = test::body_of(*s);
                say("got " + std::to_string(test::index_of(body)) + " " + std::to_string(body.size()));
            }
        } else {
            std::this_thread::sleep_until(slice);
        }
    }
    rt->shutdown();
    return 0;
}
