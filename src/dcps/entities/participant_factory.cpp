/*
 * Runs the process-wide participant factory: a never-freed singleton that keeps, per domain id,
 * every participant it has created. Both creation paths build a participant and then call track.
 * tracked returns a copy of one domain's list.
 */
#include "dcps/entities/participant_factory.hpp"

#include "dcps/runtime_config.hpp"

namespace kaldrin::dcps {

DomainParticipantFactory& DomainParticipantFactory::instance() {
    // Allocated with new and never deleted, so the factory outlives static destruction.
    // Initialisation of the function-local static happens once, even across threads.
    static DomainParticipantFactory* const factory = new DomainParticipantFactory();
    return *factory;
}

DdsResult<DomainParticipant> DomainParticipantFactory::create_participant(std::int32_t domain_id,
                                                                          const qos::DomainParticipantQos& qos) {
    RuntimeConfig config = RuntimeConfig::from_env();
    // The QoS user data replaces whatever the environment-derived config carried.
    config.user_data = qos.user_data.value;
    auto participant = DomainParticipant::new_with_runtime(domain_id, qos, std::move(config));
    if (!participant) return participant;
    track(*participant);
    return participant;
}

DomainParticipant DomainParticipantFactory::create_participant_offline(std::int32_t domain_id,
                                                                       const qos::DomainParticipantQos& qos) {
    DomainParticipant participant = DomainParticipant::new_offline(domain_id, qos);
    track(participant);
    return participant;
}

void DomainParticipantFactory::track(const DomainParticipant& participant) {
    auto guard = by_domain_.lock();
    if (!guard) return;
    (**guard)[participant.domain_id()].push_back(participant);
}

std::vector<DomainParticipant> DomainParticipantFactory::tracked(std::int32_t domain_id) const {
    auto guard = by_domain_.lock();
    if (!guard) return {};
    const auto it = (*guard)->find(domain_id);
    // Returns a copy of the list; each copied DomainParticipant still shares its record with the
    // tracked one.
    return it == (*guard)->end() ? std::vector<DomainParticipant>{} : it->second;
}

}  // namespace kaldrin::dcps
