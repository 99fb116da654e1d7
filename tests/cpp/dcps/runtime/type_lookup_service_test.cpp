// The runtime's TypeLookup service on its user port: a request is answered
// at once, straight back to its source, with the reply tied to it; replies go
// to the client; a datagram that also carries user traffic still reaches the
// user road.
#include "dcps/runtime/type_lookup_service.hpp"

#include <gtest/gtest.h>

#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/services/shape_type.hpp"
#include "rtps/wire/message_builder.hpp"
#include "rtps/wire/parameter_list.hpp"
#include "runtime_test_support.hpp"
#include "types/registry_builders.hpp"

namespace kaldrin::dcps {
namespace {

using foundation::Duration;
using namespace std::chrono_literals;
using types::testing::hash_of;

constexpr std::array<std::uint8_t, 4> LOCALHOST{127, 0, 0, 1};

std::shared_ptr<DcpsRuntime> must_start(std::int32_t domain, std::uint8_t tag) {
    if (!test::in_private_network()) {
        ADD_FAILURE() << "live runtime tests run in the private network namespace (scripts/netns-run)";
        return nullptr;
    }
    RuntimeConfig config;
    config.initial_announce_count = 0;
    config.spdp_announce_period = Duration::from_parts(60, 0);
    auto rt = DcpsRuntime::start(domain, test::test_prefix(tag), config);
    if (!rt) ADD_FAILURE() << "start failed: " << rt.error();
    return rt ? *rt : nullptr;
}

// The body of a GetTypes request naming `ids`.
std::vector<std::uint8_t> get_types_body(const std::vector<types::TypeIdentifier>& ids) {
    cdr::BufferWriter w(true, 8, 0);
    w.write_u32(static_cast<std::uint32_t>(ids.size()));
    for (const auto& id : ids) EXPECT_TRUE(id.encode_into(w));
    return w.bytes();
}

rtps::DataSubmessage request_data(rtps::SequenceNumber sn, std::vector<std::uint8_t> payload) {
    rtps::DataSubmessage d;
    d.reader_id = rtps::ENTITYID_TL_SVC_REQ_READER;
    d.writer_id = rtps::ENTITYID_TL_SVC_REQ_WRITER;
    d.writer_sn = sn;
    d.serialized_payload = rtps::make_shared_octets(payload);
    return d;
}

std::vector<std::uint8_t> with_cdr_le_header(std::vector<std::uint8_t> body) {
    body.insert(body.begin(), {0x00, 0x01, 0x00, 0x00});
    return body;
}

std::vector<std::uint8_t> message(const rtps::GuidPrefix& from, const std::vector<rtps::DataSubmessage>& data) {
    return *rtps::encode_data_datagram(from, rtps::PROTOCOLVERSION_2_5, rtps::VendorId{{0x01, 0x10}}, data);
}

// What a reply datagram says.
struct Reply {
    rtps::GuidPrefix from;
    rtps::DataSubmessage data;
    std::vector<std::uint8_t> related;  // PID_RELATED_SAMPLE_IDENTITY value
};

std::optional<Reply> reply_in(const std::vector<std::uint8_t>& bytes) {
    auto parsed = rtps::decode_datagram(bytes);
    if (!parsed || parsed->submessages.size() != 1) return std::nullopt;
    const auto* d = std::get_if<rtps::DataSubmessage>(&parsed->submessages[0]);
    if (d == nullptr) return std::nullopt;
    Reply r{parsed->guid_prefix, *d, {}};
    if (d->inline_qos) {
        if (const auto* p = d->inline_qos->find(rtps::pid::PID_RELATED_SAMPLE_IDENTITY)) r.related = p->value;
    }
    return r;
}

std::vector<std::uint8_t> identity_bytes(const rtps::GuidPrefix& prefix, rtps::EntityId writer, std::uint8_t sn) {
    const auto guid = rtps::Guid{prefix, writer}.to_bytes();
    std::vector<std::uint8_t> out(guid.begin(), guid.end());
    out.insert(out.end(), {sn, 0, 0, 0, 0, 0, 0, 0});
    return out;
}

TEST(TypeLookupService, RequestsAreAnsweredAtTheirSourceWithTheReplyTiedToThem) {
    auto rt = must_start(200, 70);
    ASSERT_TRUE(rt);
    // The server holds hash 1 (a small struct); hash 2 is unknown.
    {
        types::TypeRegistry reg;
        reg.minimal.emplace(
            hash_of(1),
            types::testing::min_struct(types::testing::kFinal, {types::testing::Member{0, types::testing::i32(), 0}}));
        **rt->type_lookup_server->lock() = discovery::TypeLookupServer(std::move(reg));
    }
    const auto user_port = static_cast<std::uint16_t>(rt->user_unicast->local_locator().port);
    test::RawUdp asker;
    test::RawUdp second;
    const auto asker_prefix = test::test_prefix(71);
    const auto second_prefix = test::test_prefix(72);

    // A request with sequence number 5, behind a CDR_LE header.
    asker.send_to(
        LOCALHOST, user_port,
        message(asker_prefix,
                {request_data(5, with_cdr_le_header(get_types_body({types::testing::mh(1), types::testing::mh(2)})))}));
    const auto got = asker.recv(1000ms);
    ASSERT_TRUE(got);
    const auto reply = reply_in(got->bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->from, rt->guid_prefix);
    EXPECT_EQ(reply->data.reader_id, rtps::ENTITYID_TL_SVC_REPLY_READER);
    EXPECT_EQ(reply->data.writer_id, rtps::ENTITYID_TL_SVC_REPLY_WRITER);
    EXPECT_EQ(reply->data.writer_sn, 1);
    EXPECT_EQ(reply->related, identity_bytes(asker_prefix, rtps::ENTITYID_TL_SVC_REQ_WRITER, 5));
    ASSERT_EQ(reply->data.inline_qos->size(), 1u);
    // CDR_LE header, then the server's reply: the one type it holds.
    const auto payload = rtps::octets_of(reply->data.serialized_payload);
    ASSERT_GE(payload.size(), 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.begin() + 4),
              (std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x00}));
    cdr::BufferReader r(payload.subspan(4), true, 8, 0);
    const auto decoded = types::GetTypesReply::decode_from(r);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->types.size(), 1u);
    const auto want = (*rt->type_lookup_server->lock())
                          ->handle_get_types(types::GetTypesRequest{{types::testing::mh(1), types::testing::mh(2)}});
    EXPECT_EQ(*decoded, want);
    // Sent by the user transport (its port or its connected-socket cache),
    // not by the metatraffic socket.
    EXPECT_NE(got->source_port, rt->metatraffic->local_locator().port);

    // Another asker, a request without header: decoded from byte 0, answered
    // with the next number (no type held: an empty list).
    second.send_to(LOCALHOST, user_port,
                   message(second_prefix, {request_data(9, get_types_body({types::testing::mh(2)}))}));
    const auto got2 = second.recv(1000ms);
    ASSERT_TRUE(got2);
    const auto reply2 = reply_in(got2->bytes);
    ASSERT_TRUE(reply2);
    EXPECT_EQ(reply2->data.writer_sn, 2);
    EXPECT_EQ(reply2->related, identity_bytes(second_prefix, rtps::ENTITYID_TL_SVC_REQ_WRITER, 9));
    EXPECT_EQ(std::vector<std::uint8_t>(rtps::octets_of(reply2->data.serialized_payload).begin(),
                                        rtps::octets_of(reply2->data.serialized_payload).end()),
              (std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0}));
    EXPECT_FALSE(asker.recv(50ms));

    // A request behind another header is read with the header as body, which
    // does not decode: no reply. Neither does an empty payload.
    auto xcdr2 = get_types_body({types::testing::mh(1)});
    xcdr2.insert(xcdr2.begin(), {0x00, 0x07, 0x00, 0x00});
    asker.send_to(LOCALHOST, user_port, message(asker_prefix, {request_data(6, xcdr2)}));
    asker.send_to(LOCALHOST, user_port, message(asker_prefix, {request_data(7, {})}));
    EXPECT_FALSE(asker.recv(200ms));
    EXPECT_EQ(rt->type_lookup_reply_counter.load(), 2u);
    rt->shutdown();
}

// A GetTypes request as Cyclone DDS sends it (captured): to our metatraffic
// port, from the request writer to no reader in particular, in the standard
// form, asking for the minimal ShapeType of the hash we announce; the
// instance name at offset 48 names the participant asked.
std::vector<std::uint8_t> cyclone_get_types_request(const rtps::GuidPrefix& asked) {
    const std::string text =
        "00070001 01108d2f25b2083dc65041be000300c3 0000000001000000 31000000"
        "6464732e6275696c74696e2e544f532e 303131306665313930336561326364343362666265613430 3030303030316331"
        "00000000 23000000 d3528201 1b000000 6560535c 13000000 01000000 f1e6fb2f896be837b417bfec93677700";
    std::vector<std::uint8_t> payload;
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        payload.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    const std::string named = test::prefix_hex(asked);
    std::copy(named.begin(), named.end(), payload.begin() + 48);
    return payload;
}

// The next datagram from our reply writer within `window` (the runtime also
// sends discovery traffic to a participant it knows), without the
// submessages the decoder does not know (INFO_DST: see `destinations`).
std::optional<rtps::ParsedDatagram> next_reply(test::RawUdp& socket, std::chrono::milliseconds window) {
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) {
        const auto got = socket.recv(std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now() + 1ms));
        if (!got) continue;
        auto parsed = rtps::decode_datagram(got->bytes);
        if (!parsed) continue;
        // The reply DATA first, whatever comes before it (an INFO_DST).
        std::erase_if(parsed->submessages, [](const rtps::ParsedSubmessage& sub) {
            return std::holds_alternative<rtps::UnknownSubmessage>(sub);
        });
        if (parsed->submessages.empty()) continue;
        const auto* data = std::get_if<rtps::DataSubmessage>(&parsed->submessages[0]);
        if (data != nullptr && data->writer_id == rtps::ENTITYID_TL_SVC_REPLY_WRITER) return std::move(*parsed);
    }
    return std::nullopt;
}

TEST(TypeLookupService, StandardRequestsAreAnsweredInTheStandardFormAtTheRequesterMetatraffic) {
    auto rt = must_start(165, 74);
    ASSERT_TRUE(rt);
    const auto meta_port = static_cast<std::uint16_t>(rt->metatraffic->local_locator().port);
    test::RawUdp sender;
    test::RawUdp asker_meta;
    const auto asker = test::test_prefix(75);
    rtps::records::ParticipantBuiltinTopicData record;
    record.participant_guid = rtps::Guid{asker, rtps::ENTITYID_PARTICIPANT};
    record.metatraffic_unicast_locator = rtps::Locator::udpv4(127, 0, 0, 1, asker_meta.port());
    record.builtin_endpoint_set = 0xfc3f;  // the TypeLookup reply reader among them
    const discovery::DiscoveredParticipant discovered{record, asker, rtps::VendorId{{0x01, 0x10}}};
    (void)(*rt->participants_cache->lock())->insert(discovered, rt->protocol_now());
    (*rt->type_lookup_writers->lock())->on_participant_discovered(discovered);
    (*rt->type_lookup_readers->lock())->on_participant_discovered(discovered);

    auto request = request_data(1, cyclone_get_types_request(rt->guid_prefix));
    request.reader_id = rtps::ENTITYID_UNKNOWN;
    sender.send_to(LOCALHOST, meta_port, message(asker, {request}));
    auto parsed = next_reply(asker_meta, 1000ms);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(next_reply(sender, 50ms));
    EXPECT_EQ(parsed->guid_prefix, rt->guid_prefix);
    // Addressed like every datagram for one reader: behind an INFO_DST.
    ASSERT_EQ(parsed->destinations.size(), 1u);
    EXPECT_EQ(parsed->destinations[0].guid_prefix, asker);
    ASSERT_EQ(parsed->submessages.size(), 2u);
    const auto* data = std::get_if<rtps::DataSubmessage>(&parsed->submessages[0]);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->writer_id, rtps::ENTITYID_TL_SVC_REPLY_WRITER);
    EXPECT_EQ(data->reader_id, rtps::ENTITYID_TL_SVC_REPLY_READER);
    EXPECT_EQ(data->writer_sn, 1);
    const auto* heartbeat = std::get_if<rtps::HeartbeatSubmessage>(&parsed->submessages[1]);
    ASSERT_NE(heartbeat, nullptr);
    EXPECT_EQ(heartbeat->writer_id, rtps::ENTITYID_TL_SVC_REPLY_WRITER);
    // The reader has not answered yet: the HEARTBEAT announces nothing
    // written since it was added (a reader that starts at the first one it
    // hears keeps the reply beside it, or asks for it once it has answered).
    EXPECT_EQ(heartbeat->first_sn, 1);
    EXPECT_EQ(heartbeat->last_sn, 0);
    // The reader is asked to answer: the reply is kept until it does.
    EXPECT_FALSE(heartbeat->final_flag);
    const auto reply = types::decode_get_types_reply(rtps::octets_of(data->serialized_payload));
    ASSERT_TRUE(reply) << reply.error().to_string();
    types::SampleIdentity requested;
    const auto guid = rtps::Guid{*test::prefix_from_hex("01108d2f25b2083dc65041be"), rtps::ENTITYID_TL_SVC_REQ_WRITER};
    requested.writer_guid = guid.to_bytes();
    requested.sequence = 1;
    EXPECT_EQ(reply->related_request, requested);
    const auto& shape = ShapeType::described();
    const std::vector<types::TypeIdentifierTypeObjectPair> want{
        {shape.information.minimal.typeid_with_size.type_id, shape.minimal_type_object}};
    EXPECT_EQ(reply->types, want);

    // A request naming another participant, and one from a participant we do
    // not know, get nothing.
    sender.send_to(LOCALHOST, meta_port,
                   message(asker, {request_data(2, cyclone_get_types_request(test::test_prefix(76)))}));
    sender.send_to(LOCALHOST, meta_port,
                   message(test::test_prefix(77), {request_data(3, cyclone_get_types_request(rt->guid_prefix))}));
    EXPECT_FALSE(next_reply(asker_meta, 300ms));

    // The reply was lost: the reply reader asks for it again and gets it.
    rtps::AckNackSubmessage nack;
    nack.reader_id = rtps::ENTITYID_TL_SVC_REPLY_READER;
    nack.writer_id = rtps::ENTITYID_TL_SVC_REPLY_WRITER;
    const std::vector<rtps::SequenceNumber> missing{1};
    nack.reader_sn_state = rtps::SequenceNumberSet::from_missing(1, missing);
    nack.count = 1;
    rtps::MessageBuilder b(1500, rtps::VendorId{{0x01, 0x10}}, asker, rtps::make_targets({}));
    const auto body = nack.write_body(true);
    ASSERT_EQ(b.try_add_submessage(rtps::submessage_id::ACKNACK, body.flags, body.body), rtps::TryAddOutcome::added());
    sender.send_to(LOCALHOST, meta_port, b.finish()->bytes);
    parsed = next_reply(asker_meta, 1000ms);
    ASSERT_TRUE(parsed);
    data = std::get_if<rtps::DataSubmessage>(&parsed->submessages[0]);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->writer_sn, 1);
    const auto repaired = types::decode_get_types_reply(rtps::octets_of(data->serialized_payload));
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->types, want);

    // Requests 3 and 4 of the asker were lost: its HEARTBEAT announcing them
    // is answered at once by an ACKNACK asking for both.
    rtps::HeartbeatSubmessage hb;
    hb.reader_id = rtps::ENTITYID_UNKNOWN;
    hb.writer_id = rtps::ENTITYID_TL_SVC_REQ_WRITER;
    hb.first_sn = 1;
    hb.last_sn = 4;
    hb.count = 7;
    rtps::MessageBuilder hb_message(1500, rtps::VendorId{{0x01, 0x10}}, asker, rtps::make_targets({}));
    const auto hb_body = hb.write_body(true);
    ASSERT_EQ(hb_message.try_add_submessage(rtps::submessage_id::HEARTBEAT, hb_body.flags, hb_body.body),
              rtps::TryAddOutcome::added());
    sender.send_to(LOCALHOST, meta_port, hb_message.finish()->bytes);
    std::optional<rtps::AckNackSubmessage> asked;
    for (const auto until = std::chrono::steady_clock::now() + 1000ms;
         !asked && std::chrono::steady_clock::now() < until;) {
        const auto got = asker_meta.recv(100ms);
        if (!got) continue;
        const auto acked = rtps::decode_datagram(got->bytes);
        if (!acked) continue;
        for (const auto& sub : acked->submessages) {
            const auto* a = std::get_if<rtps::AckNackSubmessage>(&sub);
            if (a != nullptr && a->writer_id == rtps::ENTITYID_TL_SVC_REQ_WRITER && a->reader_sn_state.num_bits > 0)
                asked = *a;
        }
    }
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->reader_id, rtps::ENTITYID_TL_SVC_REQ_READER);
    EXPECT_EQ(asked->reader_sn_state.base, 3);
    EXPECT_EQ(asked->reader_sn_state.num_bits, 2u);
    // The repairs arrive out of order, one of them twice: each request is
    // answered once, in order.
    for (const rtps::SequenceNumber sn : {4, 3, 3}) {
        auto payload = cyclone_get_types_request(rt->guid_prefix);
        payload[24] = static_cast<std::uint8_t>(sn);  // the request's own number, which the reply names
        sender.send_to(LOCALHOST, meta_port, message(asker, {request_data(sn, payload)}));
    }
    for (const std::int64_t answered : {3, 4}) {
        parsed = next_reply(asker_meta, 1000ms);
        ASSERT_TRUE(parsed);
        data = std::get_if<rtps::DataSubmessage>(&parsed->submessages[0]);
        ASSERT_NE(data, nullptr);
        const auto r = types::decode_get_types_reply(rtps::octets_of(data->serialized_payload));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->related_request.sequence, answered);
    }
    EXPECT_FALSE(next_reply(asker_meta, 300ms));
    rt->shutdown();
}

TEST(TypeLookupService, ReplySenderEncodesBothRepliesAndSkipsUnknownKinds) {
    auto rt = must_start(201, 73);
    ASSERT_TRUE(rt);
    test::RawUdp peer;
    const TypeLookupRequestIdentity request{rtps::Guid{test::test_prefix(74), rtps::ENTITYID_TL_SVC_REQ_WRITER},
                                            0x0102030405060708};
    EXPECT_EQ(request.to_bytes()[16], 0x08);
    EXPECT_EQ(request.to_bytes()[23], 0x01);

    // An unknown kind: success, nothing sent, a number used.
    rtps::Locator invalid = rtps::Locator::udpv4(127, 0, 0, 1, peer.port());
    invalid.kind = rtps::LocatorKind::Invalid;
    EXPECT_TRUE(send_type_lookup_reply(*rt, invalid, types::GetTypesReply{}, request));
    EXPECT_FALSE(peer.recv(100ms));
    EXPECT_EQ(rt->type_lookup_reply_counter.load(), 1u);

    types::GetTypeDependenciesReply deps;
    deps.dependent_typeids.push_back({types::testing::mh(3), 44});
    deps.continuation_point.bytes = {1, 2, 3};
    ASSERT_TRUE(send_type_lookup_reply(*rt, rtps::Locator::udpv4(127, 0, 0, 1, peer.port()), deps, request));
    const auto got = peer.recv(1000ms);
    ASSERT_TRUE(got);
    const auto reply = reply_in(got->bytes);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data.writer_sn, 2);
    const auto want_related = request.to_bytes();
    EXPECT_EQ(reply->related, std::vector<std::uint8_t>(want_related.begin(), want_related.end()));
    cdr::BufferReader r(rtps::octets_of(reply->data.serialized_payload).subspan(4), true, 8, 0);
    EXPECT_EQ(types::GetTypeDependenciesReply::decode_from(r), deps);
    rt->shutdown();
}

// A datagram with a TypeLookup DATA beside submessages for user endpoints
// still goes to the user road; one with nothing beside the request does not.
// Replies to our reply reader reach the client by the request's number.
TEST(TypeLookupService, WhatElseADatagramCarriesStillGoesOn) {
    auto rt = must_start(202, 75);
    ASSERT_TRUE(rt);
    test::RawUdp peer;
    const auto source = rtps::Locator::udpv4(127, 0, 0, 1, peer.port());
    const auto from = test::test_prefix(76);
    const auto received = [&](std::vector<std::uint8_t> bytes) {
        return transport::ReceivedDatagram{source, transport::SharedBytes::copy_of(bytes)};
    };

    const auto request = request_data(1, get_types_body({}));
    EXPECT_TRUE(serve_type_lookup(rt, received(message(from, {request}))));
    ASSERT_TRUE(peer.recv(1000ms));

    // The same request with a user HEARTBEAT after it: answered, and the
    // datagram goes on to the user road.
    auto b = rtps::MessageBuilder(1500, rtps::VendorId{{0x01, 0x10}}, from, rtps::make_targets({}));
    const auto head = request.write_head(true);
    ASSERT_EQ(b.try_add_submessage_split(rtps::submessage_id::DATA, request.flags(true), head,
                                         rtps::octets_of(request.serialized_payload)),
              rtps::TryAddOutcome::added());
    rtps::HeartbeatSubmessage hb;
    hb.reader_id = rtps::EntityId{{0, 0, 1}, rtps::EntityKind::UserReaderNoKey};
    hb.writer_id = rtps::EntityId{{0, 0, 2}, rtps::EntityKind::UserWriterNoKey};
    hb.first_sn = 1;
    hb.last_sn = 1;
    hb.count = 1;
    const auto hb_body = hb.write_body(true);
    ASSERT_EQ(b.try_add_submessage(rtps::submessage_id::HEARTBEAT, hb_body.flags, hb_body.body),
              rtps::TryAddOutcome::added());
    EXPECT_FALSE(serve_type_lookup(rt, received(b.finish()->bytes)));
    EXPECT_TRUE(peer.recv(1000ms));

    // Plain user traffic and undecodable bytes are not the service's.
    rtps::DataSubmessage user;
    user.reader_id = hb.reader_id;
    user.writer_id = hb.writer_id;
    user.writer_sn = 1;
    user.serialized_payload = rtps::make_shared_octets(std::vector<std::uint8_t>{0x00, 0x01, 0x00, 0x00, 7});
    EXPECT_FALSE(serve_type_lookup(rt, received(message(from, {user}))));
    EXPECT_FALSE(serve_type_lookup(rt, received({'R', 'T', 'P', 'S', 2})));
    EXPECT_FALSE(peer.recv(50ms));

    // A reply to our reply reader: keyed by the sequence-number part of the
    // related sample identity.
    std::optional<discovery::TypeLookupReply> delivered;
    ASSERT_TRUE((*rt->type_lookup_client->lock())->expect_reply(41, [&](discovery::TypeLookupReply r) {
        delivered = std::move(r);
    }));
    types::GetTypesReply answer;
    cdr::BufferWriter w(true, 8, 0);
    ASSERT_TRUE(answer.encode_into(w));
    rtps::DataSubmessage reply;
    reply.reader_id = rtps::ENTITYID_TL_SVC_REPLY_READER;
    reply.writer_id = rtps::ENTITYID_TL_SVC_REPLY_WRITER;
    reply.writer_sn = 3;
    rtps::ParameterList qos;
    const TypeLookupRequestIdentity asked{rtps::Guid{rt->guid_prefix, rtps::ENTITYID_TL_SVC_REQ_WRITER}, 41};
    const auto id = asked.to_bytes();
    qos.push(rtps::pid::PID_RELATED_SAMPLE_IDENTITY, std::vector<std::uint8_t>(id.begin(), id.end()));
    reply.inline_qos = qos;
    reply.serialized_payload = rtps::make_shared_octets(with_cdr_le_header(w.bytes()));
    EXPECT_TRUE(serve_type_lookup(rt, received(message(from, {reply}))));
    ASSERT_TRUE(delivered.has_value());
    EXPECT_EQ(std::get<types::GetTypesReply>(*delivered), answer);
    EXPECT_EQ((*rt->type_lookup_client->lock())->pending(), 0u);
    rt->shutdown();
}

}  // namespace
}  // namespace kaldrin::dcps
