#include "dcps/runtime/type_lookup_service.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <variant>

#include "cdr/buffer.hpp"
#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/runtime.hpp"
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

// Count field of the ACKNACKs of our TypeLookup readers; it only has to grow
// for each reader and writer.
std::atomic<std::uint32_t> type_lookup_acknack_count{0};

std::optional<rtps::OutboundDatagram> acknowledge_heartbeat(DcpsRuntime& rt, const rtps::GuidPrefix& from,
                                                            const rtps::HeartbeatSubmessage& hb) {
    std::vector<rtps::Locator> targets;
    if (auto cache = rt.participants_cache->lock()) {
        if (const auto* p = (*cache)->find(from)) targets = p->data.metatraffic_targets();
    }
    const std::uint32_t count = type_lookup_acknack_count.fetch_add(1, std::memory_order_relaxed) + 1;
    return discovery::acknowledge_type_lookup_heartbeat(rt.guid_prefix, from, hb, std::move(targets), count);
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

// Loss injection for the interoperability tests: with
// KALDRIN_TEST_DROP_TYPE_LOOKUP_REPLIES set to N, the first N replies of the
// process (their DATA and HEARTBEAT) are not sent, as if lost on the way;
// their repairs go out as usual.
bool drop_reply_for_test() {
    static std::atomic<std::int64_t> left = [] {
        const char* v = std::getenv("KALDRIN_TEST_DROP_TYPE_LOOKUP_REPLIES");
        return v == nullptr ? std::int64_t{0} : std::strtoll(v, nullptr, 10);
    }();
    return left.fetch_sub(1, std::memory_order_relaxed) > 0;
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

// Sends the requests; a peer that cannot be asked gives its type up.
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
                if (const auto* h = id.get_if<types::TypeIdentifier::MinimalHash>()) (*types)->give_up(h->hash);
            }
        }
        gave_up = true;
    }
    wake_tick_for_type_lookup(rt);
    return gave_up;
}

// A standard getTypes reply to our request: learnt types are matched.
void take_standard_reply(const std::shared_ptr<DcpsRuntime>& rt, const rtps::GuidPrefix& from,
                         const rtps::DataSubmessage& data) {
    const auto reply = types::decode_get_types_reply(rtps::octets_of(data.serialized_payload));
    if (!reply) return;
    PeerTypes::Outcome outcome;
    if (auto types = rt->peer_types->lock()) outcome = (*types)->take_reply(from, *reply, rt->protocol_now());
    const bool gave_up = send_type_requests(*rt, outcome.requests);
    if (outcome.changed || gave_up) run_matching_pass(rt);
}

}  // namespace

bool answers_sedp(discovery::SedpStack& sedp, const rtps::GuidPrefix& participant) {
    const auto answered = [&](const rtps::ReliableWriter& w) {
        for (const auto& proxy : w.reader_proxies()) {
            if (proxy.remote_reader_guid.prefix == participant && proxy.answered) return true;
        }
        return false;
    };
    return answered(sedp.publications_writer().writer()) || answered(sedp.subscriptions_writer());
}

void introduce_to_type_lookup(DcpsRuntime& rt, const rtps::GuidPrefix& participant) {
    if (participant == rt.guid_prefix) return;
    if (auto writers = rt.type_lookup_writers->lock(); !writers || (*writers)->knows(participant)) return;
    std::optional<discovery::DiscoveredParticipant> p;
    if (auto cache = rt.participants_cache->lock()) {
        if (const auto* found = (*cache)->find(participant)) p = *found;
    }
    if (!p) return;
    bool added = false;
    if (auto writers = rt.type_lookup_writers->lock()) {
        (*writers)->on_participant_discovered(*p);
        added = (*writers)->knows(participant);
    }
    if (added) rt.raise_tick_wake();
}

std::size_t serve_standard_type_lookup(const std::shared_ptr<DcpsRuntime>& rt, std::span<const std::uint8_t> datagram) {
    const auto parsed = rtps::decode_datagram(datagram);
    if (!parsed) return 0;
    std::size_t answered = 0;
    bool acknowledged = false;
    std::vector<rtps::OutboundDatagram> acknowledgements;
    const auto now = rt->protocol_now();
    parsed->for_each_addressed(rt->guid_prefix, [&](const rtps::ParsedSubmessage& sub) {
        if (const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&sub)) {
            if (auto ack = acknowledge_heartbeat(*rt, parsed->guid_prefix, *hb)) {
                acknowledgements.push_back(std::move(*ack));
            }
            return;
        }
        if (const auto* ack = std::get_if<rtps::AckNackSubmessage>(&sub)) {
            if (auto writers = rt->type_lookup_writers->lock()) {
                acknowledged = (*writers)->handle_acknack(parsed->guid_prefix, *ack) || acknowledged;
            }
            return;
        }
        if (const auto* nack = std::get_if<rtps::NackFragSubmessage>(&sub)) {
            if (auto writers = rt->type_lookup_writers->lock()) {
                acknowledged = (*writers)->handle_nackfrag(parsed->guid_prefix, *nack) || acknowledged;
            }
            return;
        }
        const auto* data = std::get_if<rtps::DataSubmessage>(&sub);
        if (data == nullptr) return;
        if (data->writer_id == rtps::ENTITYID_TL_SVC_REPLY_WRITER &&
            (data->reader_id == rtps::ENTITYID_TL_SVC_REPLY_READER || data->reader_id == rtps::ENTITYID_UNKNOWN)) {
            take_standard_reply(rt, parsed->guid_prefix, *data);
            return;
        }
        if (data->writer_id != rtps::ENTITYID_TL_SVC_REQ_WRITER) return;
        if (data->reader_id != rtps::ENTITYID_TL_SVC_REQ_READER && data->reader_id != rtps::ENTITYID_UNKNOWN) return;
        const auto request = types::TypeLookupRequest::decode(rtps::octets_of(data->serialized_payload));
        if (!request || names_other_participant(request->instance_name, rt->guid_prefix)) return;
        auto payload = standard_reply(*rt, *request);
        if (!payload) return;
        rtps::OutboundResult reply = std::unexpected(rtps::WireCodecError::invalid("type lookup peer unknown"));
        introduce_to_type_lookup(*rt, parsed->guid_prefix);
        if (auto writers = rt->type_lookup_writers->lock()) {
            reply = (*writers)->reply(parsed->guid_prefix, *payload, now);
        }
        if (!reply) return;
        if (!drop_reply_for_test()) send_metatraffic(*rt, reply);
        ++answered;
    });
    send_datagrams(*rt->metatraffic, acknowledgements);
    // Repairs leave right after the ACKNACK that asked for them.
    if (acknowledged) {
        std::vector<rtps::OutboundDatagram> out;
        if (auto writers = rt->type_lookup_writers->lock()) out = (*writers)->tick_peer(parsed->guid_prefix, now);
        send_datagrams(*rt->metatraffic, out);
    }
    if (acknowledged || answered != 0) wake_tick_for_type_lookup(*rt);
    return answered;
}

void ask_peer_types(DcpsRuntime& rt, std::span<const TypeWanted> wanted) {
    if (wanted.empty()) return;
    std::vector<TypeRequest> requests;
    if (auto types = rt.peer_types->lock()) {
        for (const auto& w : wanted) {
            if (auto r = (*types)->want(w.hash, w.peer, rt.protocol_now())) requests.push_back(std::move(*r));
        }
    }
    if (!send_type_requests(rt, requests)) return;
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
