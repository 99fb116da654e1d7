/*
 * Tests the security built-in stack of one participant on its own, with no network: how announced
 * secure endpoints become proxies on the stateless and volatile-secure writers and readers, how a
 * handshake request is begun, recorded and re-sent by poll, how a handshake message is built, and
 * how received submessages are routed to those endpoints. The helpers decode the stack's outbound
 * datagrams back into generic messages and writer sequence numbers, so the tests can check what
 * actually left the stack. Most tests build fresh participants from the shared test support and
 * then drive the stack through handle_remote_endpoints, begin_handshake_with, spdp_seen, poll or
 * handle_submessage.
 */
#include "security/stack.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "foundation/fatal.hpp"
#include "rtps/wire/datagram.hpp"
#include "secure_test_support.hpp"
#include "security/generic_message.hpp"
#include "security/token.hpp"

namespace kaldrin::security {
namespace {

using foundation::Duration;
using test::announcement;
using test::Bytes;
using test::make_participant;
using test::meta_locator;
using test::participant_guid;
using test::prefix_of;
using test::spdp_seen;

// Decodes an outbound datagram that must hold exactly one DATA submessage and returns its payload
// as a generic message. A datagram that fails to parse or a payload that fails to decode records a
// test failure. A datagram with some other number of submessages, or whose first is not DATA,
// silently yields a default-constructed message, which then fails any comparison instead of
// crashing the test.
ParticipantGenericMessage payload_message(const rtps::OutboundDatagram& d) {
    auto parsed = rtps::decode_datagram(d.bytes);
    EXPECT_TRUE(parsed.has_value());
    if (!parsed || parsed->submessages.size() != 1) return {};
    const auto* data = std::get_if<rtps::DataSubmessage>(&parsed->submessages[0]);
    if (data == nullptr) return {};
    auto m = decode_generic_message(rtps::octets_of(data->serialized_payload));
    EXPECT_TRUE(m.has_value());
    return m ? *m : ParticipantGenericMessage{};
}

// Gives -1 for a datagram that does not parse, has no submessages or does not start with DATA, so
// callers can filter on a positive number.
rtps::SequenceNumber data_sn(const rtps::OutboundDatagram& d) {
    auto parsed = rtps::decode_datagram(d.bytes);
    if (!parsed || parsed->submessages.empty()) return -1;
    const auto* data = std::get_if<rtps::DataSubmessage>(&parsed->submessages[0]);
    return data ? data->writer_sn : -1;
}

// The datagrams of `out` that carry a handshake message.
std::vector<rtps::OutboundDatagram> requests_in(const std::vector<rtps::OutboundDatagram>& out) {
    std::vector<rtps::OutboundDatagram> found;
    for (const auto& d : out) {
        // The data_sn test runs first and short-circuits, so payload_message, which expects a
        // decodable DATA datagram, is only called on DATA datagrams with a positive writer
        // sequence number.
        if (data_sn(d) > 0 && payload_message(d).message_class_id == AUTH_HANDSHAKE_CLASS_ID) found.push_back(d);
    }
    return found;
}

// ---------------------------------------------------------------------------
// Matching the secure endpoints of a remote participant

struct EndpointCase {
    // Builtin-endpoint mask announced by the remote participant.
    std::uint32_t set;
    // Whether the stateless pair is expected to be matched for this mask.
    bool stateless;
    // Whether the volatile-secure pair is expected to be matched for this mask.
    bool volatile_secure;
};

TEST(SecureStackMatching, BothBitsOfAPairAreNeeded) {
    // Each mask is paired with the expected outcome: masks carrying only one bit of a pair, such
    // as 0x00400000 or 0x00800000, match nothing, while 0x00C00000 matches the stateless pair and
    // 0x03C00000 matches both.
    const EndpointCase cases[] = {
        {0x00000000, false, false}, {0x00400000, false, false}, {0x00800000, false, false},
        {0x01000000, false, false}, {0x00C00000, true, false},  {0x03000000, false, true},
        {0x03C00000, true, true},   {0x0FFF3C3F, true, true},   {0x00003C3F, false, false},
    };
    for (const auto& c : cases) {
        // Prints the mask in hex so that a failing case can be told apart from the others in the
        // output.
        SCOPED_TRACE(testing::Message() << std::hex << c.set);
        // A fresh participant per case, so proxies matched for an earlier mask cannot be counted
        // again.
        auto local = make_participant(1);
        local->stack.handle_remote_endpoints(prefix_of(2), announcement(2, c.set));
        auto& s = local->stack;
        // Each of the four local endpoints must hold exactly one proxy when its pair is announced
        // and none otherwise; the volatile reader exposes its writer list through engine(), unlike
        // the stateless reader.
        EXPECT_EQ(s.stateless_writer().reader_proxies().size(), c.stateless ? 1u : 0u);
        EXPECT_EQ(s.stateless_reader().writers().size(), c.stateless ? 1u : 0u);
        EXPECT_EQ(s.volatile_writer().reader_proxies().size(), c.volatile_secure ? 1u : 0u);
        EXPECT_EQ(s.volatile_reader().engine().writers().size(), c.volatile_secure ? 1u : 0u);
    }
}

// Checks the contents of each proxy: the remote GUID joins the peer's prefix with the fixed entity
// id of the matching endpoint, the stateless pair is best effort and the volatile-secure pair is
// reliable.
TEST(SecureStackMatching, ProxiesNameThePeersEndpointsWithTheirReliability) {
    auto local = make_participant(1);
    local->stack.handle_remote_endpoints(prefix_of(2), announcement(2));
    auto& s = local->stack;
    const std::vector<rtps::Locator> at{meta_locator(2)};

    const auto& sw = s.stateless_writer().reader_proxies().at(0);
    EXPECT_EQ(sw.remote_reader_guid, (rtps::Guid{prefix_of(2), STATELESS_READER_ID}));
    EXPECT_FALSE(sw.reliable);
    EXPECT_EQ(sw.data_representation, 2);
    // The only locator is participant 2's metatraffic unicast locator; nothing is taken as
    // multicast.
    EXPECT_EQ(sw.unicast_locators, at);
    EXPECT_TRUE(sw.multicast_locators.empty());

    const auto& sr = s.stateless_reader().writers().at(0).proxy;
    EXPECT_EQ(sr.remote_writer_guid, (rtps::Guid{prefix_of(2), STATELESS_WRITER_ID}));
    EXPECT_EQ(sr.reliability_kind, rtps::ReliabilityKind::BestEffort);
    EXPECT_EQ(sr.unicast_locators, at);

    const auto& vw = s.volatile_writer().reader_proxies().at(0);
    EXPECT_EQ(vw.remote_reader_guid, (rtps::Guid{prefix_of(2), VOLATILE_SECURE_READER_ID}));
    EXPECT_TRUE(vw.reliable);
    EXPECT_EQ(vw.unicast_locators, at);

    const auto& vr = s.volatile_reader().engine().writers().at(0).proxy;
    EXPECT_EQ(vr.remote_writer_guid, (rtps::Guid{prefix_of(2), VOLATILE_SECURE_WRITER_ID}));
    EXPECT_EQ(vr.reliability_kind, rtps::ReliabilityKind::Reliable);
}

// The proxies' target is the metatraffic unicast locator when one is announced, otherwise the
// default unicast locator, otherwise an empty list; the proxies are still created in the last
// case.
TEST(SecureStackMatching, TargetIsMetatrafficElseDefaultElseNothing) {
    auto record = announcement(2);
    const rtps::Locator meta = *record.metatraffic_unicast_locator;
    const rtps::Locator user = *record.default_unicast_locator;
    struct Case {
        bool meta, user;
        std::vector<rtps::Locator> expected;
    };
    for (const Case& c : {Case{true, true, {meta}}, Case{false, true, {user}}, Case{false, false, {}}}) {
        // Copies the full record so that each case removes locators from a fresh copy rather than
        // from the previous case's result.
        auto r = record;
        if (!c.meta) r.metatraffic_unicast_locator.reset();
        if (!c.user) r.default_unicast_locator.reset();
        auto local = make_participant(1);
        local->stack.handle_remote_endpoints(prefix_of(2), r);
        EXPECT_EQ(local->stack.stateless_writer().reader_proxies().at(0).unicast_locators, c.expected);
        EXPECT_EQ(local->stack.volatile_writer().reader_proxies().at(0).unicast_locators, c.expected);
        EXPECT_EQ(local->stack.volatile_reader().engine().writers().at(0).proxy.unicast_locators, c.expected);
    }
}

// An announcement carrying the local participant's own prefix must leave every writer and reader
// without proxies.
TEST(SecureStackMatching, OwnAnnouncementChangesNothing) {
    auto local = make_participant(1);
    local->stack.handle_remote_endpoints(prefix_of(1), announcement(1));
    EXPECT_TRUE(local->stack.stateless_writer().reader_proxies().empty());
    EXPECT_TRUE(local->stack.volatile_writer().reader_proxies().empty());
    EXPECT_TRUE(local->stack.volatile_reader().engine().writers().empty());
}

// A second announcement from the same prefix replaces the proxies: each list keeps a single entry,
// and that entry now carries the new metatraffic locator.
TEST(SecureStackMatching, RepeatedAnnouncementReplacesProxies) {
    auto local = make_participant(1);
    local->stack.handle_remote_endpoints(prefix_of(2), announcement(2));
    auto moved = announcement(2);
    moved.metatraffic_unicast_locator = rtps::Locator::udpv4(127, 0, 0, 7, 7777);
    local->stack.handle_remote_endpoints(prefix_of(2), moved);
    const std::vector<rtps::Locator> at{*moved.metatraffic_unicast_locator};
    ASSERT_EQ(local->stack.stateless_writer().reader_proxies().size(), 1u);
    EXPECT_EQ(local->stack.stateless_writer().reader_proxies()[0].unicast_locators, at);
    ASSERT_EQ(local->stack.volatile_writer().reader_proxies().size(), 1u);
    EXPECT_EQ(local->stack.volatile_writer().reader_proxies()[0].unicast_locators, at);
    ASSERT_EQ(local->stack.volatile_reader().engine().writers().size(), 1u);
    EXPECT_EQ(local->stack.volatile_reader().engine().writers()[0].proxy.unicast_locators, at);
}

// ---------------------------------------------------------------------------
// Beginning a handshake

TEST(SecureStackHandshake, LowerGuidSendsTheRequestToThatPeerOnly) {
    // Three participants are needed so that a's stateless writer holds more than one reader proxy
    // when the request is sent.
    auto a = make_participant(1);
    auto b = make_participant(2);
    auto c = make_participant(3);
    // Matching c first places c's reader in a's stateless writer, so the single target checked
    // below shows that the request is aimed at b alone.
    ASSERT_TRUE(spdp_seen(*a, *c).has_value());  // a matches c first: c's reader is in a's list
    a->stack.handle_remote_endpoints(b->prefix(), b->record);

    // The request goes out only because a has the lower GUID; the result holds the datagrams to
    // send.
    auto out = a->stack.begin_handshake_with(b->prefix(), b->guid(), *b->record.identity_token);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->size(), 1u);
    ASSERT_EQ(out->front().target_locators().size(), 1u);
    EXPECT_EQ(out->front().target_locators()[0], meta_locator(2));

    const ParticipantGenericMessage m = payload_message(out->front());
    EXPECT_EQ(m.message_class_id, "dds.sec.auth");
    // The first message to a peer carries sequence 1 of that peer's own counter, which
    // next_sequence confirms has advanced to 2.
    EXPECT_EQ(m.message_identity, (MessageIdentity{a->guid(), 1}));
    // A request answers no earlier message, so its related identity is left empty.
    EXPECT_EQ(m.related_message_identity, MessageIdentity{});
    EXPECT_EQ(m.destination_participant_guid, b->guid());
    EXPECT_EQ(m.destination_endpoint_guid, rtps::GUID_UNKNOWN);
    EXPECT_EQ(m.source_endpoint_guid, rtps::GUID_UNKNOWN);
    ASSERT_EQ(m.message_data.size(), 1u);
    EXPECT_EQ(m.message_data[0].class_id, test::REQUEST_CLASS);
    EXPECT_EQ(test::property_of(m.message_data[0], "initiator"), test::hex_of(a->guid()));
    EXPECT_EQ(test::property_of(m.message_data[0], "responder"), test::hex_of(b->guid()));

    // The peer's handshake state is keyed by its prefix; it keeps the plugin handle and the exact
    // request, so that later passes can re-send it without calling the plugin again.
    const PeerHandshake& peer = a->stack.handshakes().at(b->prefix());
    EXPECT_TRUE(peer.handshake_handle.has_value());
    EXPECT_FALSE(peer.completion.has_value());
    ASSERT_TRUE(peer.pending_request.has_value());
    EXPECT_EQ(*peer.pending_request, m);
    EXPECT_EQ(peer.remote_guid, b->guid());
    EXPECT_EQ(peer.next_sequence, 2);
}

// With the higher GUID, b validates a's identity and queries the vendor switch but does not begin
// a request; the peer is recorded without a handle and the stateless writer stays at sequence 1,
// so nothing was written.
TEST(SecureStackHandshake, HigherGuidWaitsButRecordsThePeer) {
    auto a = make_participant(1);
    auto b = make_participant(2);
    auto out = spdp_seen(*b, *a);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(b->plugin->calls, (std::vector<std::string>{"validate_remote", "vendor_compat:0"}));
    const PeerHandshake& peer = b->stack.handshakes().at(a->prefix());
    EXPECT_FALSE(peer.handshake_handle.has_value());
    EXPECT_FALSE(peer.pending_request.has_value());
    EXPECT_EQ(peer.remote_guid, a->guid());
    EXPECT_EQ(b->stack.stateless_writer().next_sequence_number(), 1);

    // Announced again: nothing pending, nothing to send, no plugin call.
    auto again = spdp_seen(*b, *a);
    // The repeated announcement adds no plugin call: the log stays at the two calls made the first
    // time.
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(b->plugin->calls.size(), 2u);
}

// For a peer already recorded with a pending request, a repeated announcement re-sends that
// request unchanged and makes no new plugin call.
TEST(SecureStackHandshake, KnownPeerGetsThePendingRequestAgainWithoutPluginCalls) {
    auto a = make_participant(1);
    auto b = make_participant(2);
    auto first = spdp_seen(*a, *b);
    ASSERT_TRUE(first.has_value() && first->size() == 1u);
    const auto calls = a->plugin->calls;

    auto second = spdp_seen(*a, *b);
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(a->plugin->calls, calls);
    EXPECT_EQ(payload_message(second->front()), payload_message(first->front()));
    // The message is the same but the datagram's writer sequence moves from 1 to 2, because the
    // stateless writer numbers each write.
    EXPECT_EQ(data_sn(first->front()), 1);
    EXPECT_EQ(data_sn(second->front()), 2);
}

TEST(SecureStackHandshake, NoPluginOrNoIdentityMeansNoHandshake) {
    // The two cases are a participant without a plugin but with an identity, and a participant
    // with a plugin but without an identity.
    for (bool with_plugin : {false, true}) {
        auto a = make_participant(1, {.with_plugin = with_plugin, .with_identity = !with_plugin});
        auto b = make_participant(2);
        auto out = spdp_seen(*a, *b);
        ASSERT_TRUE(out.has_value());
        EXPECT_TRUE(out->empty());
        EXPECT_TRUE(a->stack.handshakes().empty());
        EXPECT_TRUE(a->plugin->calls.empty());
        // The endpoints are matched all the same.
        EXPECT_EQ(a->stack.stateless_writer().reader_proxies().size(), 1u);
    }
}

// Taking the lock and throwing FatalError while the guard is held leaves the lock poisoned; the
// next announcement must fail with the poisoned-lock kind and record no peer.
TEST(SecureStackHandshake, PoisonedPluginLockIsKind6) {
    auto a = make_participant(1);
    auto b = make_participant(2);
    try {
        auto guard = a->shared->lock();
        throw FatalError("plugin failed while held");
    } catch (const FatalError&) {}
    auto out = spdp_seen(*a, *b);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "auth mutex poisoned");
    EXPECT_EQ(out.error().kind(), SecurityError::LOCK_POISONED);
    EXPECT_TRUE(a->stack.handshakes().empty());
}

// Each failure is returned as it came and leaves the peer unrecorded, so a
// later announcement tries again.
TEST(SecureStackHandshake, FailuresLeaveThePeerUnrecorded) {
    DataHolder bad_utf8{"x", {}, {}};
    Bytes broken_token = bad_utf8.to_cdr_le();
    broken_token[4] = 0xFF;  // class id byte: not UTF-8
    struct Case {
        const char* name;
        std::function<void(test::TestAuthenticationPlugin&, rtps::records::ParticipantBuiltinTopicData&)> arrange;
        std::string text;
        std::uint8_t kind;
    };
    // Each case arranges one failure point: a remote identity token that names another
    // participant, a plugin that refuses to begin, a request token that does not decode, and an
    // empty request token.
    const Case cases[] = {
        {"identity of another participant",
         [](auto&, auto& r) { r.identity_token = test::identity_token_for(participant_guid(9)); },
         "test auth: identity token of another participant", test::PLUGIN_ERROR_KIND},
        {"plugin refuses to begin", [](auto& p, auto&) { p.begin_error = SecurityError::owned("test auth: no", 3); },
         "test auth: no", 3},
        {"request token does not decode", [&](auto& p, auto&) { p.request_token_override = broken_token; },
         "token: string not UTF-8", SecurityError::CODEC},
        {"request token empty", [](auto& p, auto&) { p.request_token_override = Bytes{}; }, "token: truncated u32",
         SecurityError::CODEC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = make_participant(1);
        auto b = make_participant(2);
        // The arrangement changes a's plugin or b's record before b is announced to a.
        c.arrange(*a->plugin, b->record);
        auto out = spdp_seen(*a, *b);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message(), c.text);
        EXPECT_EQ(out.error().kind(), c.kind);
        EXPECT_TRUE(a->stack.handshakes().empty());
        // The stateless writer still being at sequence 1 shows that nothing was written before the
        // failure.
        EXPECT_EQ(a->stack.stateless_writer().next_sequence_number(), 1);
    }
}

// Starting the stateless writer at the largest sequence number makes the request's wire encoding
// fail; the failure comes back as a CODEC error and the peer stays unrecorded.
TEST(SecureStackHandshake, FailedStatelessWriteIsAnEncodeError) {
    auto a = make_participant(1, {.stateless_first_sequence_number = std::numeric_limits<rtps::SequenceNumber>::max()});
    auto b = make_participant(2);
    auto out = spdp_seen(*a, *b);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), "stateless handshake: wire encode failed");
    EXPECT_EQ(out.error().kind(), SecurityError::CODEC);
    EXPECT_TRUE(a->stack.handshakes().empty());
}

TEST(SecureStackHandshake, PluginWithoutRequestTokenRecordsThePeerOnly) {
    auto a = make_participant(1);
    auto b = make_participant(2);
    // An empty optional means the plugin gives no request token at all, unlike the empty Bytes in
    // the failure cases above, which is a token that fails to decode.
    a->plugin->request_token_override = std::optional<Bytes>{};
    auto out = spdp_seen(*a, *b);
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
    const PeerHandshake& peer = a->stack.handshakes().at(b->prefix());
    EXPECT_TRUE(peer.handshake_handle.has_value());
    EXPECT_FALSE(peer.pending_request.has_value());
    // 600 ms is past the first 500 ms re-send period, yet with no pending request nothing is
    // re-sent.
    auto polled = a->stack.poll(Duration::from_millis(600));
    ASSERT_TRUE(polled.has_value());
    EXPECT_TRUE(requests_in(*polled).empty());
}

// The vendor switch changes how the plugin talks to a peer, so it is taken
// only after the plugin validated that peer's identity, and only from the
// participant that announced itself.
TEST(SecureStackHandshake, VendorSwitchOnlyForAValidatedParticipant) {
    // Vendor id used by the cases that expect the switch to be taken.
    const rtps::VendorId compat{{0x01, 0x03}};
    struct Case {
        const char* name;
        std::optional<rtps::VendorId> vendor;  // noted for the sender prefix
        bool foreign_sender;                   // the record names another participant's prefix
        bool valid_identity;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"01 03, validated", compat, false, true, {"validate_remote", "vendor_compat:1", "begin_request"}},
        {"our own vendor",
         rtps::VENDORID_KALDRIN,
         false,
         true,
         {"validate_remote", "vendor_compat:0", "begin_request"}},
        {"no vendor noted", std::nullopt, false, true, {"validate_remote", "vendor_compat:0", "begin_request"}},
        {"01 03, identity refused", compat, false, false, {"validate_remote"}},
        {"01 03, sent for another participant",
         compat,
         true,
         true,
         {"validate_remote", "vendor_compat:0", "begin_request"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = make_participant(1);
        auto b = make_participant(2);
        // For a foreign sender the vendor note and the endpoint record are filed under prefix 7
        // while the handshake is begun with b's GUID, so the vendor noted for that prefix does not
        // belong to the validated participant.
        const rtps::GuidPrefix sender = c.foreign_sender ? prefix_of(7) : b->prefix();
        if (c.vendor) a->stack.note_remote_vendor(sender, *c.vendor);
        a->stack.handle_remote_endpoints(sender, b->record);
        const Bytes token =
            c.valid_identity ? *b->record.identity_token : test::identity_token_for(participant_guid(8));
        (void)a->stack.begin_handshake_with(sender, b->guid(), token);
        EXPECT_EQ(a->plugin->calls, c.calls);
    }
}

// Vendors are kept in a map keyed by prefix: a second note for prefix 2 replaces the first, so two
// prefixes leave two entries and prefix 2 holds the later value.
TEST(SecureStackHandshake, VendorIsRecordedPerPrefixAndReplaced) {
    auto a = make_participant(1);
    a->stack.note_remote_vendor(prefix_of(2), rtps::VendorId{{0x01, 0x03}});
    a->stack.note_remote_vendor(prefix_of(2), rtps::VendorId{{0x01, 0x0F}});
    a->stack.note_remote_vendor(prefix_of(3), rtps::VendorId{{0x01, 0x03}});
    EXPECT_EQ(a->stack.remote_vendors().size(), 2u);
    EXPECT_EQ(a->stack.remote_vendors().at(prefix_of(2)), (rtps::VendorId{{0x01, 0x0F}}));
}

// ---------------------------------------------------------------------------
// Periodic re-sends

TEST(SecureStackPoll, PendingRequestsLeaveAtMostEvery500Ms) {
    // a has the lowest GUID, so it holds pending requests for both b and c.
    auto a = make_participant(1);
    auto b = make_participant(2);
    auto c = make_participant(3);
    ASSERT_TRUE(spdp_seen(*a, *b).has_value());
    ASSERT_TRUE(spdp_seen(*a, *c).has_value());

    struct Step {
        std::uint64_t at_ms;
        std::size_t requests;
        std::uint64_t last_resend_ms;
    };
    // Worked trace: nothing is sent before 500; at 500 both requests go and last_resend becomes
    // 500; 900 and 999 are under 500 + 500; at 1000 both go again; a poll at 200, earlier than the
    // last pass, sends nothing and leaves last_resend at 1000; 1499 is under 1500; at 1600 both go
    // and last_resend becomes 1600, not 1500.
    const Step steps[] = {
        {100, 0, 0},     {499, 0, 0},     {500, 2, 500},  {900, 0, 500},
        {999, 0, 500},   {1000, 2, 1000}, {200, 0, 1000},  // earlier than the last pass
        {1499, 0, 1000}, {1600, 2, 1600},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at_ms);
        auto out = a->stack.poll(Duration::from_millis(s.at_ms));
        ASSERT_TRUE(out.has_value());
        // Only handshake DATA is counted, so any other datagrams returned by poll do not affect
        // the count.
        const auto requests = requests_in(*out);
        ASSERT_EQ(requests.size(), s.requests);
        if (s.requests == 2) {
            // In prefix order, each to its own participant.
            EXPECT_EQ(requests[0].target_locators()[0], meta_locator(2));
            EXPECT_EQ(requests[1].target_locators()[0], meta_locator(3));
            EXPECT_EQ(payload_message(requests[0]).destination_participant_guid, b->guid());
            EXPECT_EQ(payload_message(requests[1]).destination_participant_guid, c->guid());
        }
        EXPECT_EQ(a->stack.last_resend(), Duration::from_millis(s.last_resend_ms));
    }
}

// ---------------------------------------------------------------------------
// Building a handshake message

TEST(PeerHandshakeMessage, SequenceSaturatesAndTrailingTokenBytesAreIgnored) {
    PeerHandshake peer;
    peer.remote_guid = participant_guid(2);
    // Starting one below the largest value lets three calls show what happens at the top of the
    // range.
    peer.next_sequence = std::numeric_limits<rtps::SequenceNumber>::max() - 1;
    DataHolder h{"t", {{"a", "b"}}, {}};
    Bytes token = h.to_cdr_le();
    // Five extra bytes after the encoded holder must not change the decoded message_data, which
    // still equals h.
    token.insert(token.end(), {1, 2, 3, 4, 5});
    const MessageIdentity related{participant_guid(2), 42};
    // Expected numbers are max-1, max, max: the counter saturates at the largest value instead of
    // wrapping, and the message is still built.
    for (rtps::SequenceNumber expected :
         {std::numeric_limits<rtps::SequenceNumber>::max() - 1, std::numeric_limits<rtps::SequenceNumber>::max(),
          std::numeric_limits<rtps::SequenceNumber>::max()}) {
        auto m = peer.build_message(participant_guid(1), token, related);
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->message_identity.sequence_number, expected);
        EXPECT_EQ(m->related_message_identity, related);
        ASSERT_EQ(m->message_data.size(), 1u);
        EXPECT_EQ(m->message_data[0], h);
    }
    EXPECT_EQ(peer.next_sequence, std::numeric_limits<rtps::SequenceNumber>::max());
}

// ---------------------------------------------------------------------------
// Received submessages

rtps::DataSubmessage data_to(rtps::EntityId reader, rtps::EntityId writer, Bytes payload, rtps::SequenceNumber sn = 1) {
    // Builds a DATA submessage addressed by reader and writer entity id; the writer sequence
    // number defaults to 1.
    rtps::DataSubmessage d;
    d.reader_id = reader;
    d.writer_id = writer;
    d.writer_sn = sn;
    d.serialized_payload = rtps::make_shared_octets(payload);
    return d;
}

TEST(SecureStackReceive, SubmessagesReachTheEndpointTheirIdsName) {
    auto a = make_participant(1);
    auto b = make_participant(2);
    a->stack.handle_remote_endpoints(b->prefix(), b->record);
    // One encoded message is reused for every route, so each delivered result can be compared with
    // the same value.
    const ParticipantGenericMessage m = test::message_with({DataHolder{"x", {}, {}}});
    const Bytes payload = encode_generic_message(m);

    // Stateless DATA, by reader id or by writer id alone: decoded.
    for (auto [reader, writer] : {std::pair{STATELESS_READER_ID, STATELESS_WRITER_ID},
                                  std::pair{rtps::ENTITYID_UNKNOWN, STATELESS_WRITER_ID}}) {
        // A stateless DATA is decoded whether its reader id names the stateless reader or is
        // unknown, as long as the writer id names the stateless writer.
        auto got = a->stack.handle_submessage(b->prefix(), data_to(reader, writer, payload), Duration::zero());
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ(got->front(), m);
    }
    // Volatile DATA from the matched writer: delivered in order.
    auto v = a->stack.handle_submessage(
        b->prefix(), data_to(VOLATILE_SECURE_READER_ID, VOLATILE_SECURE_WRITER_ID, payload), Duration::zero());
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ(v->size(), 1u);
    EXPECT_EQ(v->front(), m);
    // Anything else is not ours.
    auto other = a->stack.handle_submessage(
        b->prefix(),
        data_to(rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_READER, rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER, {1}),
        Duration::zero());
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->empty());
}

TEST(SecureStackReceive, BigEndianVolatileSampleIsRefused) {
    auto a = make_participant(1);
    auto b = make_participant(2);
    a->stack.handle_remote_endpoints(b->prefix(), b->record);
    Bytes payload = encode_generic_message(test::message_with({}));
    // Clearing the second byte of the encapsulation identifier turns the CDR_LE identifier into
    // the big-endian one, which the volatile reader's decoder refuses.
    payload[1] = 0x00;
    // Calls the volatile reader directly, so its own error is seen without the stack's routing.
    auto got = a->stack.volatile_reader().handle_data(
        b->prefix(), data_to(VOLATILE_SECURE_READER_ID, VOLATILE_SECURE_WRITER_ID, payload));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "generic_message: only CDR_LE encapsulation supported");

    // Three bytes are fewer than the four-byte encapsulation header, so decoding fails before any
    // message field is read.
    Bytes short_payload{0x00, 0x01, 0x00};
    auto truncated = a->stack.handle_submessage(
        b->prefix(), data_to(VOLATILE_SECURE_READER_ID, VOLATILE_SECURE_WRITER_ID, short_payload, 2), Duration::zero());
    ASSERT_FALSE(truncated.has_value());
    EXPECT_EQ(truncated.error().message(), "generic_message: encapsulation-header truncated");
}

}  // namespace
}  // namespace kaldrin::security
