// A live runtime in a process of its own, for the tests that need a peer
// that can die. Reports on standard output, one line each:
//   ready PREFIX META_PORT USER_PORT
//   discovered PREFIX      (a remote participant entered the cache)
//   forgot PREFIX          (it left the cache)
//   stopped SECONDS        (after --seconds, the shutdown took SECONDS)
//   error TEXT             (start failed; exit status 1)
// Options: --domain D, --prefix HEX (24 digits), --lease-ms N,
// --spdp-period-ms N, --initial-period-ms N, --seconds N. The environment
// (KALDRIN_PEERS, KALDRIN_SPDP_MC_GROUP, ...) applies as for any runtime.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime_config.hpp"
#include "runtime_test_support.hpp"

using namespace kaldrin;

int main(int argc, char** argv) {
    std::int32_t domain = 0;
    rtps::GuidPrefix prefix = test::test_prefix(0xEE);
    double seconds = 30;
    auto config = dcps::RuntimeConfig::from_env();
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--domain") {
            domain = std::stoi(value);
        } else if (key == "--prefix") {
            if (auto p = test::prefix_from_hex(value)) prefix = *p;
        } else if (key == "--lease-ms") {
            config.lease_duration = foundation::Duration::from_millis(std::stoull(value));
        } else if (key == "--spdp-period-ms") {
            config.spdp_announce_period = foundation::Duration::from_millis(std::stoull(value));
        } else if (key == "--initial-period-ms") {
            config.initial_announce_period = foundation::Duration::from_millis(std::stoull(value));
        } else if (key == "--seconds") {
            seconds = std::stod(value);
        }
    }
    if (!test::in_private_network()) {
        std::printf("error not in the private network namespace (scripts/netns-run)\n");
        return 1;
    }
    auto rt = dcps::DcpsRuntime::start(domain, prefix, config);
    if (!rt) {
        std::printf("error %s\n", rt.error().to_string().c_str());
        std::fflush(stdout);
        return 1;
    }
    std::printf("ready %s %u %u\n", test::prefix_hex(prefix).c_str(), (*rt)->metatraffic->local_locator().port,
                (*rt)->user_unicast->local_locator().port);
    std::fflush(stdout);
    std::set<std::string> known;
    const auto until = test::Clock::now() + std::chrono::duration<double>(seconds);
    while (test::Clock::now() < until) {
        std::set<std::string> now;
        for (const auto& p : (*rt)->discovered_participants()) now.insert(test::prefix_hex(p.prefix()));
        for (const auto& p : now) {
            if (!known.contains(p)) std::printf("discovered %s\n", p.c_str());
        }
        for (const auto& p : known) {
            if (!now.contains(p)) std::printf("forgot %s\n", p.c_str());
        }
        std::fflush(stdout);
        known = std::move(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto t0 = test::Clock::now();
    (*rt)->shutdown();
    std::printf("stopped %.3f\n", std::chrono::duration<double>(test::Clock::now() - t0).count());
    std::fflush(stdout);
    return 0;
}
