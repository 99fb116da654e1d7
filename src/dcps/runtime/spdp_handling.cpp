#include "dcps/runtime/spdp_handling.hpp"

#include <functional>
#include <variant>

#include "dcps/runtime/builtin_feed.hpp"
#include "dcps/runtime/participant_departure.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/test_pause.hpp"
#include "dcps/runtime/tick.hpp"

namespace kaldrin::dcps {

namespace {

// The tests' pause between putting a participant into the cache and
// introducing it.
TestPause<const rtps::GuidPrefix&> g_introduction_pause;

}  // namespace

void pause_before_introducing(const rtps::GuidPrefix& participant) { g_introduction_pause.reach(participant); }

namespace testing {
void pause_participant_introduction(std::function<void(const rtps::GuidPrefix&)> pause) {
    g_introduction_pause.set(std::move(pause));
}
void clear_participant_introduction_pause() { pause_participant_introduction(nullptr); }
}  // namespace testing

void answer_new_participant(const std::shared_ptr<DcpsRuntime>& rt, const discovery::DiscoveredParticipant& p) {
    const auto targets = wlp_unicast_targets(std::span<const discovery::DiscoveredParticipant>(&p, 1));
    if (targets.empty()) return;
    std::optional<std::vector<std::uint8_t>> bytes;
    if (auto beacon = rt->spdp_beacon.lock()) {
        if (auto encoded = (*beacon)->serialize()) bytes = std::move(*encoded);
    }
    if (bytes) (void)rt->metatraffic->send(targets.front(), *bytes);
}

namespace {

// Answers to the announcements of a participant that has not answered us
// yet, the first one included: a peer that starts announcing before it
// knows us learns of us from one of them even when a few are lost, while
// one that never answers (or does not exist) buys its locators no more than
// these few datagrams from us.
constexpr std::uint32_t UNANSWERED_PARTICIPANT_ANSWERS = 5;

// Whether we serve SEDP readers of the participant and none of them has
// answered yet: it may not know us (our first answer to it lost).
bool awaits_sedp_answer(DcpsRuntime& rt, const rtps::GuidPrefix& participant) {
    auto sedp = rt.sedp->lock();
    return sedp && (*sedp)->answered_by(participant) == false;
}

// A participant seen for the first time: SEDP starts talking to it, and it
// gets our announcement now instead of at the next periodic one. Our
// TypeLookup writers wait until it answers (introduce_to_type_lookup). A
// participant that departed since it was put into the cache (a disposal, a
// lease that passed, an eviction) gets no proxy: the cache is read under
// each lock the proxies are made under (still_discovered).
void introduce(const std::shared_ptr<DcpsRuntime>& rt, const discovery::DiscoveredParticipant& p) {
    pause_before_introducing(p.prefix());
    if (auto sedp = rt->sedp->lock()) {
        if (still_discovered(*rt, p.prefix())) (*sedp)->on_participant_discovered(p);
    }
    if (auto readers = rt->type_lookup_readers->lock()) {
        if (still_discovered(*rt, p.prefix())) (*readers)->on_participant_discovered(p);
    }
    answer_new_participant(rt, p);
    // The new proxies' first HEARTBEATs and acknowledgements leave with the
    // next tick, now.
    rt->raise_tick_wake();
}

void feed_secure_stack(const std::shared_ptr<DcpsRuntime>& rt, const discovery::DiscoveredParticipant& p) {
    const auto stack = rt->security_builtin_snapshot();
    if (!stack) return;
    std::vector<rtps::OutboundDatagram> out;
    {
        auto guard = stack->lock();
        if (!guard) return;
        auto& s = **guard;
        s.note_remote_vendor(p.sender_prefix, p.sender_vendor_id);
        s.handle_remote_endpoints(p.sender_prefix, p.data);
        if (p.data.identity_token) {
            auto result = s.begin_handshake_with(p.sender_prefix, p.data.participant_guid, *p.data.identity_token);
            if (result) out = std::move(*result);
        }
    }
    send_datagrams(*rt->metatraffic, out);
}

}  // namespace

void handle_spdp_datagram(const std::shared_ptr<DcpsRuntime>& rt, std::span<const std::uint8_t> datagram) {
    std::optional<discovery::SpdpMessage> message;
    if (auto reader = rt->spdp_reader.lock()) {
        auto parsed = (*reader)->parse_datagram(datagram);
        if (parsed) message = std::move(*parsed);
    }
    if (!message) return;

    if (const auto* disposal = std::get_if<discovery::ParticipantDisposal>(&*message)) {
        if (disposal->sender_prefix == rt->guid_prefix) return;
        (void)forget_participant(rt, disposal->prefix);
        return;
    }
    auto& participant = std::get<discovery::DiscoveredParticipant>(*message);
    if (participant.sender_prefix == rt->guid_prefix) return;

    discovery::ParticipantInsertResult inserted{discovery::ParticipantInsert::Replaced, std::nullopt};
    const auto now = rt->protocol_now();
    if (auto cache = rt->participants_cache->lock()) inserted = (*cache)->insert(participant, now);
    // A full cache made room by pushing out the participant heard from least
    // recently: it departs like one whose lease passed.
    if (inserted.evicted) release_departed_participant(rt, inserted.evicted->prefix());
    if (inserted.outcome == discovery::ParticipantInsert::Added) {
        introduce(rt, participant);
    } else if (awaits_sedp_answer(*rt, participant.sender_prefix)) {
        // Known, but it has not answered us: our answer to it may have been
        // lost, and it may be announcing because it knows nobody yet.
        bool answer = false;
        if (auto cache = rt->participants_cache->lock()) {
            answer = (*cache)->take_answer(participant.prefix(), now, rt->config.initial_announce_period,
                                           UNANSWERED_PARTICIPANT_ANSWERS);
        }
        if (answer) answer_new_participant(rt, participant);
    }
    feed_secure_stack(rt, participant);
    feed_builtin_participant(*rt, participant.data);
}

}  // namespace kaldrin::dcps
