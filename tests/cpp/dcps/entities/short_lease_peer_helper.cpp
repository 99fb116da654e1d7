// A peer process for the Python end-to-end tests: a live participant whose
// peers forget it 1 s after it is gone (a Python participant announces the
// fixed 100 s lease; this one announces itself every 200 ms), with a bytes
// writer and a bytes reader on one topic.
//
//   kaldrin_helper_short_lease_peer DOMAIN TOPIC
//
// Prints "ready" once both endpoints exist, then ends without a word to its
// peers when its standard input closes or after 60 s.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "dcps/entities/data_reader.hpp"
#include "dcps/entities/data_writer.hpp"
#include "dcps/entities/participant_factory.hpp"
#include "dcps/runtime_config.hpp"
#include "dcps/services/raw_bytes.hpp"

using namespace kaldrin;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DOMAIN TOPIC\n", argv[0]);
        return 2;
    }
    const std::int32_t domain = std::atoi(argv[1]);
    auto config = dcps::RuntimeConfig::from_env();
    config.lease_duration = foundation::Duration::from_parts(1, 0);
    config.spdp_announce_period = foundation::Duration::from_millis(200);  // well inside its lease
    auto p = dcps::DomainParticipant::new_with_runtime(domain, {}, std::move(config));
    if (!p) {
        std::printf("error %s\n", p.error().to_string().c_str());
        return 1;
    }
    dcps::DomainParticipantFactory::instance().track(*p);
    auto topic = p->create_topic<dcps::RawBytes>(argv[2]);
    auto writer = p->create_publisher({}).create_datawriter(*topic, {});
    auto reader = p->create_subscriber({}).create_datareader(*topic, {});
    if (!writer || !reader) {
        std::printf("error endpoints\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::_Exit(0);
    }).detach();
    while (std::getchar() != EOF) {}
    std::_Exit(0);  // gone without a word: its peers notice when its lease passes
}
