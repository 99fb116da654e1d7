#pragma once
// DomainParticipantFactory: the one process-wide entry point for creating
// participants. It keeps every participant it made (under its domain id, in
// creation order) for the life of the process, so participants, their
// runtimes and the runtimes' threads live until the process ends.
//
//   auto& f = DomainParticipantFactory::instance();
//   auto live = f.create_participant(0, qos::DomainParticipantQos{});   // DdsResult<DomainParticipant>
//   DomainParticipant off = f.create_participant_offline(0, {});
#include <cstdint>
#include <map>
#include <vector>

#include "dcps/entities/participant.hpp"
#include "dcps/error.hpp"
#include "foundation/guarded.hpp"
#include "qos/entity_qos.hpp"

namespace kaldrin::dcps {

class DomainParticipantFactory {
public:
    // The process-wide factory, created by the first call; never destroyed.
    static DomainParticipantFactory& instance();

    // A live participant: the runtime configuration from the environment,
    // with the QoS user data; remembered on success. Errors: those of the
    // runtime's start (e.g. BadParameter "domain_id too large for SPDP port
    // mapping"); nothing is remembered then.
    DdsResult<DomainParticipant> create_participant(std::int32_t domain_id, const qos::DomainParticipantQos& qos);
    // An offline participant (no runtime, sockets or threads), remembered.
    DomainParticipant create_participant_offline(std::int32_t domain_id, const qos::DomainParticipantQos& qos);
    // Remembers a participant under its domain id (a poisoned map forgets it).
    void track(const DomainParticipant& participant);

    // The participants remembered for a domain, in creation order.
    std::vector<DomainParticipant> tracked(std::int32_t domain_id) const;

private:
    DomainParticipantFactory() = default;

    mutable foundation::Guarded<std::map<std::int32_t, std::vector<DomainParticipant>>> by_domain_;
};

}  // namespace kaldrin::dcps
