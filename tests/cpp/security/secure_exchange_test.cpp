// Secure built-in stacks talking to each other over the in-memory network:
// each stack sits at its participant's metatraffic locator, receives what is
// sent there (as the metatraffic receive path hands it on) and is polled on
// every network step (as the protocol tick polls it).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtps/engine/fragment_assembler.hpp"
#include "rtps/wire/datagram.hpp"
#include "secure_test_support.hpp"
#include "security/generic_message.hpp"
#include "security/stack.hpp"
#include "support/memory_network.hpp"

namespace kaldrin::security {
namespace {

using foundation::Duration;
using kaldrin::test::MemoryNetwork;
using test::Bytes;
using test::make_participant;
using test::Received;
using test::SecureParticipant;

// An ASSERT inside a void helper ends only the helper, so a failed result prints its error and is
// not sent, while the calling test continues.
void send(MemoryNetwork& net, SecurityBuiltinStack::Datagrams&& out) {
    ASSERT_TRUE(out.has_value()) << out.error();
    net.send(std::move(*out));
}

// Each participant accepts every other one's announcement, in list order.
void discover_all(MemoryNetwork& net, const std::vector<SecureParticipant*>& all) {
    // Walks every ordered pair, so the list order decides who sees whom first; each resulting
    // datagram set goes onto the network.
    for (SecureParticipant* at : all) {
        for (SecureParticipant* from : all) {
            if (at != from) send(net, test::spdp_seen(*at, *from));
        }
    }
}

TEST(SecureExchange, TwoStacksMatchAndTheLowerGuidSendsItsRequestOnThePeriod) {
    MemoryNetwork net(7);
    auto a = make_participant(1);
    auto b = make_participant(2);
    test::attach(net, *a);
    test::attach(net, *b);
    // b is listed first, so b learns of a and only records it before a learns of b and sends its
    // request.
    discover_all(net, {b.get(), a.get()});

    // After 100 ms b holds a single request from a, written with stateless sequence number 1.
    net.run_for(Duration::from_millis(100));
    auto got = b->handshakes_from(*a);
    ASSERT_EQ(got.size(), 1u);
    const ParticipantGenericMessage first = got[0].message;
    EXPECT_EQ(first.message_identity, (MessageIdentity{a->guid(), 1}));
    EXPECT_EQ(first.destination_participant_guid, b->guid());
    EXPECT_EQ(test::property_of(first.message_data.at(0), "initiator"), test::hex_of(a->guid()));
    EXPECT_EQ(got[0].data_sn, 1);
    EXPECT_TRUE(a->handshakes_from(*b).empty()) << "the higher GUID waits for the request";

    // Until the handshake completes the request goes out again every 500 ms,
    // unchanged, each time with the stateless writer's next number.
    net.run_for(Duration::from_millis(1150));
    got = b->handshakes_from(*a);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].message, first);
        EXPECT_EQ(got[i].data_sn, static_cast<rtps::SequenceNumber>(i + 1));
    }
    // The gaps between arrivals are checked against the 500 ms period, with bounds rather than
    // exact values.
    EXPECT_GE(got[1].at.saturating_sub(got[0].at), Duration::from_millis(495));
    EXPECT_GE(got[2].at.saturating_sub(got[1].at), Duration::from_millis(500));
    EXPECT_LE(got[2].at.saturating_sub(got[1].at), Duration::from_millis(510));
    EXPECT_TRUE(a->handshakes_from(*b).empty());
    EXPECT_TRUE(a->errors.empty());
    EXPECT_TRUE(b->errors.empty());
    // Every datagram found a destination and decoded.
    EXPECT_EQ(net.stats().unroutable, 0u);
    EXPECT_EQ(net.stats().decode_errors, 0u);
}

// The volatile-secure pair is matched both ways: a message written on one
// side's volatile writer reaches the other side even when its first DATA is
// lost, through the heartbeats and acknowledgements that poll sends.
TEST(SecureExchange, VolatileSecureEndpointsRepairALostMessage) {
    // The volatile pair is matched both ways because each participant accepts the other's
    // announcement in discover_all.
    MemoryNetwork net(11);
    auto a = make_participant(1);
    auto b = make_participant(2);
    test::attach(net, *a);
    test::attach(net, *b);
    discover_all(net, {a.get(), b.get()});

    bool dropped = false;
    net.set_drop_filter([&](const rtps::ParsedDatagram& d, const rtps::Locator&) {
        for (const auto& sm : d.submessages) {
            const auto* data = std::get_if<rtps::DataSubmessage>(&sm);
            // The assignment sets the flag and makes the filter return true once, so only the
            // first volatile-writer DATA is dropped and later repairs get through.
            if (data && data->writer_id == VOLATILE_SECURE_WRITER_ID && !dropped) return dropped = true;
        }
        return false;
    });
    ParticipantGenericMessage m =
        test::message_with({DataHolder{"key", {{"k", "v"}}, {}}}, "dds.sec.participant_crypto_tokens");
    m.destination_participant_guid = b->guid();
    // The writer's datagrams are put on the network directly, bypassing poll, so the first copy
    // meets the drop filter.
    ASSERT_TRUE(net.send(a->stack.volatile_writer().write(encode_generic_message(m))));

    // Keeps only a's messages of this class, so handshake traffic in b's inbox does not count.
    auto from_a = [&] {
        std::vector<Received> out;
        for (const auto& r : b->inbox) {
            if (r.source == a->prefix() && r.message.message_class_id == m.message_class_id) out.push_back(r);
        }
        return out;
    };
    // Stops as soon as the message arrives, or fails after 3000 ms.
    ASSERT_TRUE(net.run_until([&] { return !from_a().empty(); }, Duration::from_millis(3000)));
    EXPECT_TRUE(dropped);
    ASSERT_EQ(from_a().size(), 1u);
    EXPECT_EQ(from_a()[0].message, m);
    // Running another 500 ms checks that later heartbeats and repairs do not deliver the message a
    // second time.
    net.run_for(Duration::from_millis(500));
    EXPECT_EQ(from_a().size(), 1u) << "delivered once";
    EXPECT_TRUE(b->errors.empty());
}

// Handshake tokens are meant for one participant: with three participants
// every request (and every re-send) reaches only the participant it names.
TEST(SecureExchange, ThirdParticipantSeesNoneOfTheOthersHandshakeTokens) {
    MemoryNetwork net(3);
    auto a = make_participant(1);
    auto b = make_participant(2);
    auto c = make_participant(3);
    for (auto* p : {a.get(), b.get(), c.get()}) test::attach(net, *p);
    discover_all(net, {a.get(), b.get(), c.get()});
    // With re-sends every 500 ms, 1600 ms covers the initial request plus passes near 500, 1000
    // and 1500, so four per lower-GUID pair.
    net.run_for(Duration::from_millis(1600));

    EXPECT_EQ(b->handshakes_from(*a).size(), 4u);
    EXPECT_EQ(c->handshakes_from(*a).size(), 4u);
    EXPECT_EQ(c->handshakes_from(*b).size(), 4u);
    // The participant with the higher GUID of each pair never sends a request.
    EXPECT_TRUE(a->handshakes_from(*b).empty());
    EXPECT_TRUE(a->handshakes_from(*c).empty());
    EXPECT_TRUE(b->handshakes_from(*c).empty());

    for (const SecureParticipant* p : {a.get(), b.get(), c.get()}) {
        for (const Received& r : p->inbox) {
            // Every handshake in any inbox must name its receiver as both destination and
            // responder.
            if (r.message.message_class_id != AUTH_HANDSHAKE_CLASS_ID) continue;
            EXPECT_EQ(r.message.destination_participant_guid, p->guid());
            ASSERT_EQ(r.message.message_data.size(), 1u);
            EXPECT_EQ(test::property_of(r.message.message_data[0], "responder"), test::hex_of(p->guid()));
        }
    }
}

// ---------------------------------------------------------------------------
// Generic messages at every cap, through both readers

// A holder whose encoding is exactly `size` bytes.
DataHolder holder_of_size(std::size_t size) {
    // Adds binary properties of 8000 bytes until the remaining need fits in one value; each base
    // is measured after pushing the empty property, so its own overhead is counted. The unsigned
    // subtraction requires size to be at least the base encoding.
    DataHolder h{"h", {}, {}};
    for (;;) {
        h.binary_properties.push_back(BinaryProperty{"v", {}});
        const std::size_t base = h.to_cdr_le().size();
        // Worked example: for 65537 the loop fills whole 8000-byte values until the gap left is at
        // most 8000, then sizes the last value to that gap; the asserts in the volatile test
        // confirm the exact result.
        const std::size_t need = size - base;
        if (need <= 8000) {
            h.binary_properties.back().value.assign(need, 0x11);
            return h;
        }
        h.binary_properties.back().value.assign(8000, 0x11);
    }
}

// n identical properties, to reach the property-count limit.
DataHolder with_properties(std::size_t n) {
    DataHolder h{"p", {}, {}};
    for (std::size_t i = 0; i < n; ++i) h.properties.push_back({"n", "v"});
    return h;
}

// n identical one-byte binary properties, to reach the binary-property-count limit.
DataHolder with_binary_properties(std::size_t n) {
    DataHolder h{"b", {}, {}};
    for (std::size_t i = 0; i < n; ++i) h.binary_properties.push_back({"n", {1}});
    return h;
}

struct CapCase {
    const char* name;
    std::function<ParticipantGenericMessage()> message;
    std::optional<std::string> error;  // none: decodes
    // The sample is larger than any decodable one: the stateless reader
    // does not even reassemble it.
    bool beyond_stateless_assembly = false;
};

// Each limit is tested at its largest accepted value and one past it, with the decode error the
// receiver must report.
std::vector<CapCase> cap_cases() {
    // Returns a generator for a message carrying n empty holders.
    auto holders = [](std::size_t n) {
        return [n] { return test::message_with(std::vector<DataHolder>(n, DataHolder{"c", {}, {}})); };
    };
    return {
        {"body of 262144 bytes", [] { return test::message_of_body_size(262144); }, std::nullopt},
        {"body of 262145 bytes", [] { return test::message_of_body_size(262145); },
         "generic_message: payload exceeds DoS cap", true},
        {"class id of 256 bytes", [] { return test::message_with({}, std::string(256, 'c')); }, std::nullopt},
        {"class id of 257 bytes", [] { return test::message_with({}, std::string(257, 'c')); },
         "generic_message: string > cap"},
        {"64 holders", holders(64), std::nullopt},
        {"65 holders", holders(65), "generic_message: message_data sequence too long"},
        {"holder of 65536 bytes", [] { return test::message_with({holder_of_size(65536), DataHolder{"t", {}, {}}}); },
         std::nullopt},
        {"holder of 65537 bytes", [] { return test::message_with({holder_of_size(65537), DataHolder{"t", {}, {}}}); },
         "token: payload exceeds DoS cap"},
        {"token text of 8191 bytes",
         [] { return test::message_with({DataHolder{"t", {{"n", std::string(8191, 'x')}}, {}}}); }, std::nullopt},
        {"token text of 8192 bytes",
         [] { return test::message_with({DataHolder{"t", {{"n", std::string(8192, 'x')}}, {}}}); },
         "token: string exceeds cap"},
        {"256 properties", [] { return test::message_with({with_properties(256)}); }, std::nullopt},
        {"257 properties", [] { return test::message_with({with_properties(257)}); },
         "token: property count exceeds cap"},
        {"256 binary properties", [] { return test::message_with({with_binary_properties(256)}); }, std::nullopt},
        {"257 binary properties", [] { return test::message_with({with_binary_properties(257)}); },
         "token: binary_property count exceeds cap"},
        {"binary value of 8192 bytes",
         [] { return test::message_with({DataHolder{"t", {}, {{"n", Bytes(8192, 7)}}}}); }, std::nullopt},
        {"binary value of 8193 bytes",
         [] { return test::message_with({DataHolder{"t", {}, {{"n", Bytes(8193, 7)}}}}); },
         "token: binary value exceeds cap"},
    };
}

// Over the volatile-secure pair: fragmented by the reliable writer,
// reassembled and decoded by the reliable reader.
TEST(SecureExchange, GenericMessagesAtEveryCapOnTheVolatileSecurePair) {
    // These checks show that the helpers produce exactly the sizes the case names claim, so the
    // pairs of cases really sit on either side of each limit.
    ASSERT_EQ(test::message_of_body_size(262144).to_cdr_le().size(), 262144u);
    ASSERT_EQ(test::message_of_body_size(262145).to_cdr_le().size(), 262145u);
    ASSERT_EQ(holder_of_size(65537).to_cdr_le().size(), 65537u);
    for (const CapCase& c : cap_cases()) {
        SCOPED_TRACE(c.name);
        MemoryNetwork net(5);
        auto a = make_participant(1);
        auto b = make_participant(2);
        // Without identities no handshake is begun, so the first inbox entry or error must come
        // from the message under test.
        a->record.identity_token.reset();  // no handshake traffic beside the message
        b->record.identity_token.reset();
        test::attach(net, *a);
        test::attach(net, *b);
        discover_all(net, {a.get(), b.get()});
        const ParticipantGenericMessage m = c.message();
        ASSERT_TRUE(net.send(a->stack.volatile_writer().write(encode_generic_message(m))));
        // Either outcome ends the wait: a decoded message or a decode error.
        auto arrived = [&] { return !b->inbox.empty() || !b->errors.empty(); };
        ASSERT_TRUE(net.run_until(arrived, Duration::from_millis(5000)));
        // Every limit error is reported as a CODEC error.
        if (c.error) {
            ASSERT_EQ(b->errors.size(), 1u);
            EXPECT_EQ(b->errors[0].message(), *c.error);
            EXPECT_EQ(b->errors[0].kind(), SecurityError::CODEC);
        } else {
            EXPECT_TRUE(b->errors.empty());
            ASSERT_EQ(b->inbox.size(), 1u);
            EXPECT_EQ(b->inbox[0].source, a->prefix());
            EXPECT_EQ(b->inbox[0].message, m);
        }
    }
}

// Over the stateless pair: DATA_FRAGs of the matched stateless writer.
TEST(SecureExchange, GenericMessagesAtEveryCapOnTheStatelessPair) {
    // No network here: the stack is fed the fragments directly, all with writer sequence number 1.
    for (const CapCase& c : cap_cases()) {
        SCOPED_TRACE(c.name);
        auto a = make_participant(1);
        auto b = make_participant(2);
        b->stack.handle_remote_endpoints(a->prefix(), a->record);
        const ParticipantGenericMessage m = c.message();
        const Bytes payload = encode_generic_message(m);
        std::vector<ParticipantGenericMessage> got;
        std::vector<SecurityError> errors;
        for (const auto& f : test::fragments_of(payload, STATELESS_READER_ID, STATELESS_WRITER_ID, 1, 1344)) {
            auto r = b->stack.handle_submessage(a->prefix(), f, Duration::zero());
            // A failed fragment is recorded and the loop goes on, so every fragment is handed to
            // the stack.
            if (!r) {
                errors.push_back(r.error());
                continue;
            }
            got.insert(got.end(), r->begin(), r->end());
        }
        // The stateless reader keeps one assembler per remote writer GUID; it must exist once a
        // fragment from a has been seen.
        const rtps::FragmentAssembler* assembler =
            b->stack.stateless_reader().assembler_of({a->prefix(), STATELESS_WRITER_ID});
        ASSERT_NE(assembler, nullptr);
        // The oversized sample is dropped by the assembler as too large, without a decode error
        // and with nothing left pending.
        if (c.beyond_stateless_assembly) {
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(errors.empty());
            EXPECT_EQ(assembler->last_drop_reason(), rtps::FragmentDropReason::SampleTooLarge);
            EXPECT_FALSE(assembler->has_pending());
        } else if (c.error) {
            EXPECT_TRUE(got.empty());
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0].message(), *c.error);
        } else {
            EXPECT_TRUE(errors.empty());
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0], m);
        }
    }
}

}  // namespace
}  // namespace kaldrin::security
