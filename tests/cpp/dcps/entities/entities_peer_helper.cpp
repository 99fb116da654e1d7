// A process of its own for the entity tests that need a fresh process or a
// peer that can die. Modes (first argument), options after it:
//   first-handles    makes an offline participant and a topic first and
//                    prints "builtin H..", "participant H", "topic H"
//   handle-wrap      sets the entity handle counter to 2^64 - 1 and prints
//                    the next three handles
//   exchange-writer  --domain D: a live participant writes five bytes samples
//                    on "net-bytes" and RED, BLUE on "net-shapes" once each
//                    has a matched reader, disposes RED and unregisters BLUE;
//                    prints "done", then stays alive
//   owner            --domain D --strength S: a live participant (lease 1 s)
//                    with an EXCLUSIVE shape writer of that strength on
//                    "owned" writing RED (y = strength) every 20 ms; prints
//                    "ready"
//   reader           --domain D: a live participant (lease 1 s) with a
//                    bytes reader on "matched"; prints "ready"
// Live modes run until they are killed (at most 60 s).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "dcps/entities/builtin_subscriber.hpp"
#include "dcps/entities/data_reader.hpp"
#include "dcps/entities/data_writer.hpp"
#include "dcps/entities/entity_state.hpp"
#include "dcps/entities/participant_factory.hpp"
#include "dcps/services/raw_bytes.hpp"
#include "dcps/services/shape_type.hpp"

using namespace kaldrin;
using namespace std::chrono_literals;

namespace {

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int fail(const char* what, const dcps::DdsError& e) {
    std::printf("error %s %s\n", what, e.to_string().c_str());
    std::fflush(stdout);
    return 1;
}

void stay_alive() { std::this_thread::sleep_for(60s); }

int first_handles() {
    auto p = dcps::DomainParticipantFactory::instance().create_participant_offline(0, {});
    const auto& b = *p.builtin_subscriber();
    std::printf("builtin %llu %llu %llu %llu %llu %llu %llu %llu %llu\n", ull(b.subscriber().instance_handle()),
                ull(b.participant_reader()->topic().instance_handle()), ull(b.participant_reader()->instance_handle()),
                ull(b.topic_reader()->topic().instance_handle()), ull(b.topic_reader()->instance_handle()),
                ull(b.publication_reader()->topic().instance_handle()), ull(b.publication_reader()->instance_handle()),
                ull(b.subscription_reader()->topic().instance_handle()),
                ull(b.subscription_reader()->instance_handle()));
    std::printf("participant %llu\n", ull(p.instance_handle()));
    auto t = p.create_topic<dcps::RawBytes>("first");
    std::printf("topic %llu\n", ull(t->instance_handle()));
    return 0;
}

int handle_wrap() {
    dcps::testing::set_next_entity_handle(~dcps::InstanceHandle{0});
    const auto a = dcps::allocate_entity_handle();
    const auto b = dcps::allocate_entity_handle();
    const auto c = dcps::EntityState::create()->handle;
    std::printf("%llu %llu %llu\n", ull(a), ull(b), ull(c));
    return 0;
}

// A live participant whose peers forget it 1 s after it dies: it announces
// itself every 200 ms, well within its lease, while it lives.
dcps::DdsResult<dcps::DomainParticipant> short_lease_participant(std::int32_t domain) {
    auto config = dcps::RuntimeConfig::from_env();
    config.lease_duration = foundation::Duration::from_parts(1, 0);
    config.spdp_announce_period = foundation::Duration::from_millis(200);
    auto p = dcps::DomainParticipant::new_with_runtime(domain, {}, std::move(config));
    if (p) dcps::DomainParticipantFactory::instance().track(*p);
    return p;
}

int exchange_writer(std::int32_t domain) {
    auto p = dcps::DomainParticipantFactory::instance().create_participant(domain, {});
    if (!p) return fail("participant", p.error());
    auto pub = p->create_publisher({});
    // Deep enough to keep every sample and lifecycle change for repairs: the
    // reader may match this writer a moment after the writer matched it.
    qos::DataWriterQos q;
    q.history.depth = 8;
    auto bw = pub.create_datawriter(*p->create_topic<dcps::RawBytes>("net-bytes"), q);
    auto sw = pub.create_datawriter(*p->create_topic<dcps::ShapeType>("net-shapes"), q);
    if (!bw || !sw) return fail("writer", bw ? sw.error() : bw.error());
    const auto wait = foundation::Duration::from_parts(20, 0);
    if (!(*bw)->wait_for_matched_subscription(1, wait) || !(*sw)->wait_for_matched_subscription(1, wait)) {
        say("error no reader");
        return 1;
    }
    for (std::uint8_t i = 0; i < 5; ++i) (void)(*bw)->write(dcps::RawBytes{{i, 0xAB}});
    const dcps::ShapeType red{"RED", 1, 10, 30};
    const dcps::ShapeType blue{"BLUE", 2, 20, 30};
    (void)(*sw)->write(red);
    (void)(*sw)->write(blue);
    (void)(*sw)->dispose(red, (*sw)->register_instance(red));
    (void)(*sw)->unregister_instance(blue, (*sw)->register_instance(blue));
    say("done");
    stay_alive();
    return 0;
}

int owner(std::int32_t domain, std::int32_t strength) {
    auto p = short_lease_participant(domain);
    if (!p) return fail("participant", p.error());
    qos::DataWriterQos q;
    q.ownership.kind = qos::OwnershipKind::Exclusive;
    q.ownership_strength.value = strength;
    auto w = p->create_publisher({}).create_datawriter(*p->create_topic<dcps::ShapeType>("owned"), q);
    if (!w) return fail("writer", w.error());
    say("ready");
    const auto until = std::chrono::steady_clock::now() + 60s;
    for (std::int32_t x = 0; std::chrono::steady_clock::now() < until; ++x) {
        (void)(*w)->write(dcps::ShapeType{"RED", x, strength, 30});
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

int reader(std::int32_t domain) {
    auto p = short_lease_participant(domain);
    if (!p) return fail("participant", p.error());
    auto r = p->create_subscriber({}).create_datareader(*p->create_topic<dcps::RawBytes>("matched"), {});
    if (!r) return fail("reader", r.error());
    say("ready");
    stay_alive();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    std::map<std::string, std::string> opt;
    for (int i = 2; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
    const std::int32_t domain = opt.contains("--domain") ? std::stoi(opt["--domain"]) : 0;
    if (mode == "first-handles") return first_handles();
    if (mode == "handle-wrap") return handle_wrap();
    if (mode == "exchange-writer") return exchange_writer(domain);
    if (mode == "owner") return owner(domain, std::stoi(opt["--strength"]));
    if (mode == "reader") return reader(domain);
    return 2;
}
