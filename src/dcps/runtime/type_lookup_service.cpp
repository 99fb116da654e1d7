#include "dcps/runtime/type_lookup_service.hpp"

#include <algorithm>
#include <atomic>
#include <variant>

#include "cdr/buffer.hpp"
#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/test_pause.hpp"
#include "dcps/runtime/tick.hpp"
#include "dcps/runtime/tick_due.hpp"
#include "discovery/type_lookup_readers.hpp"
#include "rtps/wire/datagram.hpp"
#include "rtps/wire/parameter_list.hpp"

namespace kaldrin::dcps {

namespace {

bool is_type_lookup_reader(const rtps::EntityId& id) noexcept {
    return id == rtps::ENTITYID_TL_SVC_REQ_READER || id == rtps::ENTITYID_TL_SVC_REPLY_READER;
}

// Submessages the user road delivers to an endpoint.
bool is_endpoint_submessage(const rtps::ParsedSubmessage& sub) {
    return std::holds_alternative<rtps::DataSubmessage>(sub) || std::holds_alternative<rtps::DataFragSubmessage>(sub) ||
           std::holds_alternative<rtps::HeartbeatSubmessage>(sub) ||
           std::holds_alternative<rtps::HeartbeatFragSubmessage>(sub) ||
           std::holds_alternative<rtps::AckNackSubmessage>(sub) ||
           std::holds_alternative<rtps::NackFragSubmessage>(sub) || std::holds_alternative<rtps::GapSubmessage>(sub);
}

// The body of a TypeLookup DATA: after a CDR_LE encapsulation header when it
// has one, else the whole payload.
std::span<const std::uint8_t> body_of(const rtps::DataSubmessage& data) {
    const auto payload = rtps::octets_of(data.serialized_payload);
    if (payload.size() >= 4 && payload[0] == 0x00 && payload[1] == 0x01) return payload.subspan(4);
    return payload;
}

template <class Message>
std::optional<Message> decode_body(std::span<const std::uint8_t> body) {
    cdr::BufferReader r(body, true, 8, 0);
    auto decoded = Message::decode_from(r);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

// A request to our request reader: answered at once.
void serve_request(const std::shared_ptr<DcpsRuntime>& rt, const rtps::GuidPrefix& source_prefix,
                   const rtps::DataSubmessage& data, const rtps::Locator& source) {
    const TypeLookupRequestIdentity request{rtps::Guid{source_prefix, data.writer_id}, data.writer_sn};
    const auto body = body_of(data);
    std::optional<discovery::TypeLookupReply> reply;
    if (auto types = decode_body<types::GetTypesRequest>(body)) {
        auto server = rt->type_lookup_server->lock();
        if (!server) return;
        reply.emplace((*server)->handle_get_types(*types));
    } else if (auto deps = decode_body<types::GetTypeDependenciesRequest>(body)) {
        auto server = rt->type_lookup_server->lock();
        if (!server) return;
        reply.emplace((*server)->handle_get_type_dependencies(*deps));
    } else {
        return;
    }
    (void)send_type_lookup_reply(*rt, source, std::move(*reply), request);
}

// A reply to our reply reader: handed to the request that waits for it. Its
// key is the sequence-number part of the related sample identity, else the
// reply's own sequence number.
void take_reply(const std::shared_ptr<DcpsRuntime>& rt, const rtps::DataSubmessage& data) {
    auto key = static_cast<discovery::RequestId>(data.writer_sn);
    if (data.inline_qos) {
        const auto masked = [](std::uint16_t pid) {
            return static_cast<std::uint16_t>(pid & ~(rtps::pid::MUST_UNDERSTAND_BIT | rtps::pid::VENDOR_SPECIFIC_BIT));
        };
        for (const auto& p : data.inline_qos->parameters) {
            if (masked(p.pid) != rtps::pid::PID_RELATED_SAMPLE_IDENTITY || p.value.size() < 24) continue;
            std::uint64_t k = 0;
            for (int i = 7; i >= 0; --i) k = (k << 8) | p.value[16 + static_cast<std::size_t>(i)];
            key = k;
            break;
        }
    }
    const auto body = body_of(data);
    std::optional<discovery::TypeLookupReply> reply;
    if (auto types = decode_body<types::GetTypesReply>(body)) {
        reply.emplace(std::move(*types));
    } else if (auto deps = decode_body<types::GetTypeDependenciesReply>(body)) {
        reply.emplace(std::move(*deps));
    } else {
        return;
    }
    auto client = rt->type_lookup_client->lock();
    if (!client) return;
    (void)(*client)->handle_reply(key, std::move(*reply));
}

constexpr std::string_view INSTANCE_NAME_PREFIX = "dds.builtin.TOS.";

// A request names the participant it asks by its GUID in the instance name;
// one without such a name asks whoever reads it.
bool names_other_participant(const std::string& instance_name, const rtps::GuidPrefix& own) {
    if (!instance_name.starts_with(INSTANCE_NAME_PREFIX)) return false;
    std::string named = instance_name;
    std::transform(named.begin() + static_cast<std::ptrdiff_t>(INSTANCE_NAME_PREFIX.size()), named.end(),
                   named.begin() + static_cast<std::ptrdiff_t>(INSTANCE_NAME_PREFIX.size()),
                   [](char c) { return static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c); });
    return named != types::type_lookup_instance_name(own.bytes);
}

// The standard reply payload to one request, from the runtime's server.
std::optional<std::vector<std::uint8_t>> standard_reply(DcpsRuntime& rt, const types::TypeLookupRequest& request) {
    auto server = rt.type_lookup_server->lock();
    if (!server) return std::nullopt;
    if (const auto* get_types = std::get_if<types::GetTypesRequest>(&request.call)) {
        const auto pairs = (*server)->handle_standard_get_types(*get_types);
        auto payload = types::encode_get_types_reply(request.request_id, pairs);
        if (!payload) return std::nullopt;
        return std::move(*payload);
    }
    const auto& call = std::get<types::GetTypeDependenciesRequest>(request.call);
    const auto deps = (*server)->handle_get_type_dependencies(call);
    auto payload = types::encode_get_type_dependencies_reply(request.request_id, deps);
    if (!payload) return std::nullopt;
    return std::move(*payload);
}

void send_metatraffic(DcpsRuntime& rt, const rtps::OutboundResult& datagrams) {
    if (datagrams) send_datagrams(*rt.metatraffic, *datagrams);
}

// The TypeLookup writers and the pending lookups have new work (a request or
// reply written, an acknowledgement taken): the tick, if it sleeps past it,
// is woken for it.
void wake_tick_for_type_lookup(DcpsRuntime& rt) {
    EarliestDue due;
    if (auto writers = rt.type_lookup_writers->lock()) due.offer(type_lookup_writers_due(**writers));
    if (auto types = rt.peer_types->lock()) due.offer((*types)->next_due());
    rt.wake_tick_for(due.at);
}

// Sends the requests; a type is given up for a peer that cannot be asked.
// Returns whether a type was given up.
bool send_type_requests(DcpsRuntime& rt, std::span<const TypeRequest> requests) {
    if (requests.empty()) return false;
    bool gave_up = false;
    const auto now = rt.protocol_now();
    for (const auto& r : requests) {
        const auto payload = types::encode_type_lookup_request(r.request);
        rtps::OutboundResult sent = std::unexpected(rtps::WireCodecError::invalid("type lookup request encode"));
        if (payload) {
            introduce_to_type_lookup(rt, r.peer);
            if (auto writers = rt.type_lookup_writers->lock()) sent = (*writers)->request(r.peer, *payload, now);
        }
        if (sent) {
            send_metatraffic(rt, sent);
            continue;
        }
        const auto& ids = std::get<types::GetTypesRequest>(r.request.call).type_ids;
        if (auto types = rt.peer_types->lock()) {
            for (const auto& id : ids) {
                if (const auto* h = id.get_if<types::TypeIdentifier::MinimalHash>()) (*types)->give_up(h->hash, r.peer);
            }
        }
        gave_up = true;
    }
    wake_tick_for_type_lookup(rt);
    return gave_up;
}

// A standard getTypes reply to our request: learnt types are matched.
void take_standard_reply(const std::shared_ptr<DcpsRuntime>& rt, const rtps::GuidPrefix& from,
                         std::span<const std::uint8_t> payload) {
    const auto reply = types::decode_get_types_reply(payload);
    if (!reply) return;
    PeerTypes::Outcome outcome;
    if (auto types = rt->peer_types->lock()) outcome = (*types)->take_reply(from, *reply, rt->protocol_now());
    const bool gave_up = send_type_requests(*rt, outcome.requests);
    if (outcome.changed || gave_up) run_matching_pass(rt);
}

// A standard request to us: answered by our reliable reply writer to its
// participant. Returns whether it was answered.
bool serve_standard_request(DcpsRuntime& rt, const rtps::GuidPrefix& from, std::span<const std::uint8_t> payload) {
    const auto request = types::TypeLookupRequest::decode(payload);
    if (!request || names_other_participant(request->instance_name, rt.guid_prefix)) return false;
    auto reply_payload = standard_reply(rt, *request);
    if (!reply_payload) return false;
    rtps::OutboundResult reply = std::unexpected(rtps::WireCodecError::invalid("type lookup peer unknown"));
    introduce_to_type_lookup(rt, from);
    if (auto writers = rt.type_lookup_writers->lock()) {
        reply = (*writers)->reply(from, *reply_payload, rt.protocol_now());
    }
    if (!reply) return false;
    send_metatraffic(rt, reply);
    return true;
}

// The tests' pause between reading a participant and making its writers.
TestPause<const rtps::GuidPrefix&> g_introduction_pause;

}  // namespace

namespace testing {
void pause_type_lookup_introduction(std::function<void(const rtps::GuidPrefix&)> pause) {
    g_introduction_pause.set(std::move(pause));
}
void clear_type_lookup_introduction_pause() { pause_type_lookup_introduction(nullptr); }
}  // namespace testing

bool answers_sedp(discovery::SedpStack& sedp, const rtps::GuidPrefix& participant) {
    return sedp.answered_by(participant).value_or(false);
}

void introduce_to_type_lookup(DcpsRuntime& rt, const rtps::GuidPrefix& participant) {
    if (participant == rt.guid_prefix) return;
    bool added = false;
    {
        auto writers = rt.type_lookup_writers->lock();
        if (!writers || (*writers)->knows(participant)) return;
        // Read from the cache under the writers' lock: a departure takes the
        // participant out of the cache before it removes its writers, so
        // either it is not found here, or the departure removes the writers
        // made here once this lock is released.
        std::optional<discovery::DiscoveredParticipant> p;
        if (auto cache = rt.participants_cache->lock()) {
            if (const auto* found = (*cache)->find(participant)) p = *found;
        }
        if (!p) return;
        g_introduction_pause.reach(participant);
        (*writers)->on_participant_discovered(*p);
        added = (*writers)->knows(participant);
    }
    if (added) rt.raise_tick_wake();
}

std::size_t serve_standard_type_lookup(const std::shared_ptr<DcpsRuntime>& rt, std::span<const std::uint8_t> datagram) {
    const auto parsed = rtps::decode_datagram(datagram);
    if (!parsed) return 0;
    const rtps::GuidPrefix& from = parsed->guid_prefix;
    bool acknowledged = false;
    bool heard = false;
    discovery::TypeLookupSamples samples;
    const auto now = rt->protocol_now();
    parsed->for_each_addressed(rt->guid_prefix, [&](const rtps::ParsedSubmessage& sub) {
        if (const auto* ack = std::get_if<rtps::AckNackSubmessage>(&sub)) {
            if (auto writers = rt->type_lookup_writers->lock()) {
                acknowledged = (*writers)->handle_acknack(from, *ack) || acknowledged;
            }
            return;
        }
        if (const auto* nack = std::get_if<rtps::NackFragSubmessage>(&sub)) {
            if (auto writers = rt->type_lookup_writers->lock()) {
                acknowledged = (*writers)->handle_nackfrag(from, *nack) || acknowledged;
            }
            return;
        }
        if (auto readers = rt->type_lookup_readers->lock()) {
            const bool taken = (*readers)->handle(from, sub, now, samples);
            heard = heard || (taken && std::holds_alternative<rtps::HeartbeatSubmessage>(sub));
        }
    });
    // A HEARTBEAT is answered at once, and repairs leave right after the
    // ACKNACK that asked for them.
    std::vector<rtps::OutboundDatagram> out;
    if (heard) {
        if (auto readers = rt->type_lookup_readers->lock()) out = (*readers)->tick_peer(from, now);
    }
    if (acknowledged) {
        if (auto writers = rt->type_lookup_writers->lock()) {
            auto repairs = (*writers)->tick_peer(from, now);
            out.insert(out.end(), std::make_move_iterator(repairs.begin()), std::make_move_iterator(repairs.end()));
        }
    }
    send_datagrams(*rt->metatraffic, out);
    // What the readers released, in order and once each.
    std::size_t answered = 0;
    for (const auto& request : samples.requests) {
        if (serve_standard_request(*rt, request.writer_guid.prefix, rtps::octets_of(request.payload))) ++answered;
    }
    for (const auto& reply : samples.replies) {
        take_standard_reply(rt, reply.writer_guid.prefix, rtps::octets_of(reply.payload));
    }
    if (acknowledged || answered != 0) wake_tick_for_type_lookup(*rt);
    return answered;
}

void ask_peer_types(DcpsRuntime& rt, std::span<const TypeWanted> wanted) {
    if (wanted.empty()) return;
    std::vector<TypeRequest> requests;
    // A lookup that did not start needs a pass that decides its pairs: the
    // type was learnt or given up meanwhile, or there is no room to ask it
    // now (they are refused until room comes back, and then asked again).
    bool decided = false;
    if (auto types = rt.peer_types->lock()) {
        for (const auto& w : wanted) {
            if (auto r = (*types)->want(w.hash, w.peer, rt.protocol_now())) {
                requests.push_back(std::move(*r));
            } else {
                decided = decided || !(*types)->pending(w.hash, w.peer);
            }
        }
    }
    if (!send_type_requests(rt, requests) && !decided) return;
    // A type given up decides the pairs that waited for it.
    if (auto shared = rt.weak_from_this().lock()) run_matching_pass(shared);
}

std::optional<foundation::Duration> tick_type_lookup(const std::shared_ptr<DcpsRuntime>& rt,
                                                     foundation::Duration now) {
    EarliestDue due;
    std::vector<rtps::OutboundDatagram> out;
    if (auto writers = rt->type_lookup_writers->lock()) {
        out = (*writers)->tick(now);
        due.offer(type_lookup_writers_due(**writers));
    }
    send_datagrams(*rt->metatraffic, out);
    if (auto readers = rt->type_lookup_readers->lock()) out = (*readers)->tick(now);
    send_datagrams(*rt->metatraffic, out);
    PeerTypes::Outcome outcome;
    if (auto types = rt->peer_types->lock()) {
        outcome = (*types)->tick(now);
        due.offer((*types)->next_due());
    }
    const bool gave_up = send_type_requests(*rt, outcome.requests);
    if (outcome.changed || gave_up) run_matching_pass(rt);
    return due.at;
}

std::array<std::uint8_t, 24> TypeLookupRequestIdentity::to_bytes() const noexcept {
    std::array<std::uint8_t, 24> out{};
    const auto guid = writer.to_bytes();
    std::copy(guid.begin(), guid.end(), out.begin());
    const auto sn = static_cast<std::uint64_t>(sequence);
    for (std::size_t i = 0; i < 8; ++i) out[16 + i] = static_cast<std::uint8_t>(sn >> (8 * i));
    return out;
}

DdsResult<void> send_type_lookup_reply(DcpsRuntime& rt, const rtps::Locator& source, discovery::TypeLookupReply reply,
                                       const TypeLookupRequestIdentity& request) {
    // Alignment counts from the first body byte, after the header.
    cdr::BufferWriter w(true, 8, 0);
    if (const auto* types = std::get_if<types::GetTypesReply>(&reply)) {
        if (!types->encode_into(w)) {
            return std::unexpected(DdsError::precondition_not_met("type_lookup reply encode failed"));
        }
    } else if (!std::get<types::GetTypeDependenciesReply>(reply).encode_into(w)) {
        return std::unexpected(DdsError::precondition_not_met("type_lookup deps reply encode failed"));
    }
    const auto& body = w.bytes();
    std::vector<std::uint8_t> payload;
    payload.reserve(4 + body.size());
    payload.insert(payload.end(), {0x00, 0x01, 0x00, 0x00});
    payload.insert(payload.end(), body.begin(), body.end());

    const auto sn = rt.type_lookup_reply_counter.fetch_add(1, std::memory_order_relaxed) + 1;

    rtps::DataSubmessage data;
    data.reader_id = rtps::ENTITYID_TL_SVC_REPLY_READER;
    data.writer_id = rtps::ENTITYID_TL_SVC_REPLY_WRITER;
    data.writer_sn = static_cast<rtps::SequenceNumber>(sn);
    rtps::ParameterList qos;
    const auto identity = request.to_bytes();
    qos.push(rtps::pid::PID_RELATED_SAMPLE_IDENTITY, std::vector<std::uint8_t>(identity.begin(), identity.end()));
    data.inline_qos = std::move(qos);
    data.serialized_payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(payload));
    const auto datagram = rtps::encode_data_datagram(rt.guid_prefix, rtps::PROTOCOLVERSION_2_5, rtps::VENDORID_KALDRIN,
                                                     std::span<const rtps::DataSubmessage>(&data, 1));
    if (!datagram) {
        return std::unexpected(DdsError::precondition_not_met("type_lookup reply datagram encode failed"));
    }
    if (is_known_locator_kind(source.kind)) (void)rt.user_unicast->send(source, *datagram);
    return {};
}

bool serve_type_lookup(const std::shared_ptr<DcpsRuntime>& rt, const rtps::ParsedDatagram& datagram,
                       const rtps::Locator& source) {
    bool rest = false;
    bool served = false;
    datagram.for_each_addressed(rt->guid_prefix, [&](const rtps::ParsedSubmessage& sub) {
        const auto* data = std::get_if<rtps::DataSubmessage>(&sub);
        if (data == nullptr || !is_type_lookup_reader(data->reader_id)) {
            rest = rest || is_endpoint_submessage(sub);
            return;
        }
        served = true;
        if (rtps::octets_of(data->serialized_payload).empty()) return;
        if (data->reader_id == rtps::ENTITYID_TL_SVC_REQ_READER) {
            serve_request(rt, datagram.guid_prefix, *data, source);
        } else {
            take_reply(rt, *data);
        }
    });
    return served && !rest;
}

bool serve_type_lookup(const std::shared_ptr<DcpsRuntime>& rt, const transport::ReceivedDatagram& datagram) {
    const auto parsed = rtps::decode_datagram(datagram.data.span());
    // Undecodable: the user road drops it.
    if (!parsed) return false;
    return serve_type_lookup(rt, *parsed, datagram.source);
}

}  // namespace kaldrin::dcps
