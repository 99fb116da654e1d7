// A process of its own for the entity tests that need a fresh process or a
// peer that can die. Modes (first argument):
//   first-handles   makes an offline participant and a topic first and prints
//                   "builtin H..", "participant H", "topic H"
//   handle-wrap     sets the entity handle counter to 2^64 - 1 and prints the
//                   next three handles
#include <cstdio>
#include <cstring>
#include <string>

#include "dcps/entities/builtin_subscriber.hpp"
#include "dcps/entities/entity_state.hpp"
#include "dcps/entities/participant_factory.hpp"
#include "dcps/services/raw_bytes.hpp"

using namespace kaldrin;

namespace {

int first_handles() {
    auto p = dcps::DomainParticipantFactory::instance().create_participant_offline(0, {});
    const auto& b = *p.builtin_subscriber();
    std::printf("builtin %llu %llu %llu %llu %llu %llu %llu %llu %llu\n",
                static_cast<unsigned long long>(b.subscriber().instance_handle()),
                static_cast<unsigned long long>(b.participant_reader()->topic().instance_handle()),
                static_cast<unsigned long long>(b.participant_reader()->instance_handle()),
                static_cast<unsigned long long>(b.topic_reader()->topic().instance_handle()),
                static_cast<unsigned long long>(b.topic_reader()->instance_handle()),
                static_cast<unsigned long long>(b.publication_reader()->topic().instance_handle()),
                static_cast<unsigned long long>(b.publication_reader()->instance_handle()),
                static_cast<unsigned long long>(b.subscription_reader()->topic().instance_handle()),
                static_cast<unsigned long long>(b.subscription_reader()->instance_handle()));
    std::printf("participant %llu\n", static_cast<unsigned long long>(p.instance_handle()));
    auto t = p.create_topic<dcps::RawBytes>("first");
    std::printf("topic %llu\n", static_cast<unsigned long long>(t->instance_handle()));
    return 0;
}

int handle_wrap() {
    dcps::testing::set_next_entity_handle(~dcps::InstanceHandle{0});
    const auto a = dcps::allocate_entity_handle();
    const auto b = dcps::allocate_entity_handle();
    const auto c = dcps::EntityState::create()->handle;
    std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
                static_cast<unsigned long long>(c));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "first-handles") return first_handles();
    if (mode == "handle-wrap") return handle_wrap();
    return 2;
}
