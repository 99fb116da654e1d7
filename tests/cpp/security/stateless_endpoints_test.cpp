/*
 * Tests the stateless message writer and reader that carry generic security messages between
 * participants. The writer tests register reader proxies, write one message, and decode the single
 * DATA in each outbound datagram to check its target locator, sequence number and payload. The
 * reader tests use a Fixture with two matched writers (seeds 2 and 3) and feed it DATA_FRAGs cut
 * by fragments_of. They check that each writer's fragments reassemble apart from the other's, that
 * fragments from unmatched writers are counted and dropped, and that a completed sample which
 * fails to decode comes back as a codec error.
 */
#include "security/stateless.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <variant>
#include <vector>

#include "rtps/wire/datagram.hpp"
#include "secure_test_support.hpp"
#include "security/generic_message.hpp"

namespace kaldrin::security {
namespace {

using test::Bytes;
using test::fragments_of;
using test::meta_locator;
using test::participant_guid;
using test::prefix_of;

// A best-effort proxy with a single unicast locator at the seed's metatraffic locator, so tests
// can compare a datagram's target_locators with meta_locator(seed).
rtps::ReaderProxy stateless_reader_of(std::uint8_t seed) {
    rtps::ReaderProxy p;
    p.unicast_locators = {meta_locator(seed)};
    p.remote_reader_guid = {prefix_of(seed), STATELESS_READER_ID};
    p.reliable = false;
    return p;
}

// The reader matches incoming fragments by source prefix together with STATELESS_WRITER_ID, so a
// proxy is built from both, as FragmentsOfUnmatchedWritersAreRefused relies on.
rtps::WriterProxy stateless_writer_of(std::uint8_t seed) {
    rtps::WriterProxy p;
    p.unicast_locators = {meta_locator(seed)};
    p.remote_writer_guid = {prefix_of(seed), STATELESS_WRITER_ID};
    p.reliability_kind = rtps::ReliabilityKind::BestEffort;
    return p;
}

// message_with addresses participant_guid(2); overriding the destination chooses which matched
// reader receives the message, and GUID_UNKNOWN makes it go to every reader.
ParticipantGenericMessage addressed_to(const rtps::Guid& destination) {
    ParticipantGenericMessage m = test::message_with({DataHolder{"tok", {{"k", "v"}}, {}}});
    m.destination_participant_guid = destination;
    return m;
}

// The one DATA of a stateless datagram.
rtps::DataSubmessage only_data(const rtps::OutboundDatagram& d, const rtps::GuidPrefix& sender) {
    // EXPECT is used instead of ASSERT because gtest's ASSERT works only in void functions; on
    // failure a default DataSubmessage is returned, so the caller's comparisons fail instead of
    // crashing.
    auto parsed = rtps::decode_datagram(d.bytes);
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return {};
    EXPECT_EQ(parsed->guid_prefix, sender);
    EXPECT_EQ(parsed->vendor_id, rtps::VENDORID_KALDRIN);
    EXPECT_EQ(parsed->protocol_version, rtps::PROTOCOLVERSION_2_5);
    EXPECT_EQ(parsed->submessages.size(), 1u);
    const auto* data = std::get_if<rtps::DataSubmessage>(&parsed->submessages.front());
    EXPECT_NE(data, nullptr);
    return data ? *data : rtps::DataSubmessage{};
}

// ---------------------------------------------------------------------------
// Writer

TEST(StatelessWriter, WithoutReadersSendsNothingAndKeepsItsNumber) {
    // The third argument is the first sequence number; a write with no readers succeeds with an
    // empty result and leaves 5 unused.
    StatelessMessageWriter w(prefix_of(1), rtps::VENDORID_KALDRIN, 5);
    auto out = w.write(addressed_to(rtps::GUID_UNKNOWN));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
    EXPECT_EQ(w.next_sequence_number(), 5);
}

// A handshake message names its destination participant: it goes to that
// participant's reader only, never to every matched reader.
TEST(StatelessWriter, AddressedMessageGoesOnlyToItsParticipant) {
    StatelessMessageWriter w(prefix_of(1), rtps::VENDORID_KALDRIN);
    for (std::uint8_t seed : {2, 3, 4}) w.add_reader_proxy(stateless_reader_of(seed));

    const ParticipantGenericMessage m = addressed_to(participant_guid(3));
    auto out = w.write(m);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 1u);
    ASSERT_EQ(out->front().target_locators().size(), 1u);
    EXPECT_EQ(out->front().target_locators()[0], meta_locator(3));
    const rtps::DataSubmessage data = only_data(out->front(), prefix_of(1));
    EXPECT_EQ(data.reader_id, STATELESS_READER_ID);
    EXPECT_EQ(data.writer_id, STATELESS_WRITER_ID);
    // Without a third constructor argument, numbering starts at 1.
    EXPECT_EQ(data.writer_sn, 1);
    EXPECT_FALSE(data.inline_qos.has_value());
    auto decoded = decode_generic_message(rtps::octets_of(data.serialized_payload));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, m);

    // A participant that is not matched gets nothing, and no number is used.
    auto none = w.write(addressed_to(participant_guid(9)));
    // An unmatched destination is not an error, just an empty result; next_sequence_number stays 2
    // because only the first write consumed a number.
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(w.next_sequence_number(), 2);
}

TEST(StatelessWriter, UnaddressedMessageGoesToEveryReaderWithOneNumber) {
    StatelessMessageWriter w(prefix_of(1), rtps::VENDORID_KALDRIN, 7);
    for (std::uint8_t seed : {2, 3}) w.add_reader_proxy(stateless_reader_of(seed));
    // Unaddressed: one datagram per reader, both carrying sequence number 7, and the counter
    // advances once, from 7 to 8.
    auto out = w.write(addressed_to(rtps::GUID_UNKNOWN));
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        // Datagrams follow the order the proxies were added: i = 0 goes to seed 2 and i = 1 to
        // seed 3.
        EXPECT_EQ(out->at(i).target_locators()[0], meta_locator(static_cast<std::uint8_t>(2 + i)));
        EXPECT_EQ(only_data(out->at(i), prefix_of(1)).writer_sn, 7);
    }
    EXPECT_EQ(w.next_sequence_number(), 8);
}

TEST(StatelessWriter, ProxyWithTheSameGuidIsReplaced) {
    StatelessMessageWriter w(prefix_of(1), rtps::VENDORID_KALDRIN);
    w.add_reader_proxy(stateless_reader_of(2));
    auto moved = stateless_reader_of(2);
    moved.unicast_locators = {rtps::Locator::udpv4(127, 0, 0, 9, 9999)};
    // Same remote reader GUID as the first proxy, so it replaces that proxy's locators instead of
    // adding a second entry.
    w.add_reader_proxy(moved);
    ASSERT_EQ(w.reader_proxies().size(), 1u);
    EXPECT_EQ(w.reader_proxies()[0].unicast_locators, moved.unicast_locators);
}

TEST(StatelessWriter, SequenceOverflowSendsNothing) {
    // Starting at max - 1, the first write uses max - 1 and the second is refused with exactly
    // this error, so no datagram comes from it.
    StatelessMessageWriter w(prefix_of(1), rtps::VENDORID_KALDRIN,
                             std::numeric_limits<rtps::SequenceNumber>::max() - 1);
    w.add_reader_proxy(stateless_reader_of(2));
    auto last = w.write(addressed_to(participant_guid(2)));
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(only_data(last->front(), prefix_of(1)).writer_sn, std::numeric_limits<rtps::SequenceNumber>::max() - 1);
    auto over = w.write(addressed_to(participant_guid(2)));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), rtps::WireCodecError::invalid("stateless writer sequence overflow"));
}

// ---------------------------------------------------------------------------
// Reader: reassembly per writer

struct Fixture {
    StatelessMessageReader reader;
    // A 5000-byte body plus the encapsulation header encodes to slightly more than 5000 bytes; cut
    // into 1000-byte pieces that gives 6 fragments, the last one short.
    ParticipantGenericMessage message = test::message_of_body_size(5000);
    Bytes payload = encode_generic_message(message);

    Fixture() {
        reader.add_writer_proxy(stateless_writer_of(2));
        reader.add_writer_proxy(stateless_writer_of(3));
    }
    std::vector<rtps::DataFragSubmessage> frags() const {
        // Every fragment carries sequence number 1 and the same writer id, so only the source
        // prefix passed to handle_data_frag tells the writers apart.
        return fragments_of(payload, STATELESS_READER_ID, STATELESS_WRITER_ID, 1, 1000);
    }
};

// A matched peer slips the last fragment of another writer's sample in
// first: with one assembler for all writers it would complete the sample
// with its own bytes. Each writer's fragments go to its own assembler.
TEST(StatelessReader, FragmentOfAnotherWriterNeverCompletesASample) {
    Fixture f;
    const auto from_2 = f.frags();
    ASSERT_EQ(from_2.size(), 6u);
    for (std::size_t i = 0; i + 1 < from_2.size(); ++i) {
        auto got = f.reader.handle_data_frag(prefix_of(2), from_2[i]);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->empty());
    }
    auto forged = from_2.back();
    // Same length as the real last fragment, filled with 0xEE, and sent from prefix 3; writer 3's
    // assembler holds nothing else, so it cannot complete a sample.
    forged.serialized_payload = rtps::make_shared_octets(Bytes(from_2.back().serialized_payload->size(), 0xEE));
    auto injected = f.reader.handle_data_frag(prefix_of(3), forged);
    ASSERT_TRUE(injected.has_value());
    EXPECT_TRUE(injected->empty());

    // The genuine last fragment completes writer 2's sample using only writer 2's bytes, so it
    // decodes to the original message.
    auto done = f.reader.handle_data_frag(prefix_of(2), from_2.back());
    ASSERT_TRUE(done.has_value());
    ASSERT_EQ(done->size(), 1u);
    EXPECT_EQ(done->front(), f.message);
    // The forged fragment waits, alone, in the other writer's assembler.
    EXPECT_EQ(f.reader.assembler_of({prefix_of(3), STATELESS_WRITER_ID})->pending().size(), 1u);
}

TEST(StatelessReader, InterleavedSamplesOfTwoWritersStayApart) {
    Fixture f;
    ParticipantGenericMessage other = test::message_of_body_size(5000);
    // The new sequence number makes `other` differ from f.message, so any mixing of the two
    // samples would show; the body size is unchanged, so both samples cut into the same number of
    // fragments.
    other.message_identity.sequence_number = 99;
    const Bytes other_payload = encode_generic_message(other);
    const auto a = f.frags();
    const auto b = fragments_of(other_payload, STATELESS_READER_ID, STATELESS_WRITER_ID, 1, 1000);
    ASSERT_EQ(a.size(), b.size());
    std::vector<ParticipantGenericMessage> from_2, from_3;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = f.reader.handle_data_frag(prefix_of(2), a[i]);
        // Writer 3's sample completes only when its fragment 1 arrives at i = 5, the same
        // iteration in which writer 2's completes.
        auto y = f.reader.handle_data_frag(prefix_of(3), b[b.size() - 1 - i]);  // reverse order
        ASSERT_TRUE(x.has_value() && y.has_value());
        from_2.insert(from_2.end(), x->begin(), x->end());
        from_3.insert(from_3.end(), y->begin(), y->end());
    }
    ASSERT_EQ(from_2.size(), 1u);
    ASSERT_EQ(from_3.size(), 1u);
    EXPECT_EQ(from_2[0], f.message);
    EXPECT_EQ(from_3[0], other);
}

TEST(StatelessReader, FragmentsOfUnmatchedWritersAreRefused) {
    Fixture f;
    const auto frags = f.frags();
    for (const auto& frag : frags) {
        // Prefix 7 matches no proxy; each fragment is counted as unmatched and yields an empty
        // result rather than an error.
        auto got = f.reader.handle_data_frag(prefix_of(7), frag);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(got->empty());
    }
    // A matched participant's other writer id is not its stateless writer.
    auto wrong_id = frags.front();
    // A matched prefix with a different writer id is also unmatched, bringing the count to 6 + 1 =
    // 7.
    wrong_id.writer_id = rtps::ENTITYID_SEDP_BUILTIN_PUBLICATIONS_WRITER;
    ASSERT_TRUE(f.reader.handle_data_frag(prefix_of(2), wrong_id).has_value());

    EXPECT_EQ(f.reader.unmatched_fragments(), frags.size() + 1);
    EXPECT_EQ(f.reader.writers().size(), 2u);
    // Refused fragments leave no partial sample in either matched writer's assembler.
    for (const auto& w : f.reader.writers()) EXPECT_FALSE(w.assembler.has_pending());
}

TEST(StatelessReader, CompletedSampleThatDoesNotDecodeIsAnError) {
    Fixture f;
    Bytes big_endian = f.payload;
    big_endian[1] = 0x00;  // CDR big-endian
    std::vector<SecurityError> errors;
    // Only the fragment that completes the sample can fail: the earlier ones return empty, so
    // exactly one error is collected.
    for (const auto& frag : fragments_of(big_endian, STATELESS_READER_ID, STATELESS_WRITER_ID, 4, 1000)) {
        auto got = f.reader.handle_data_frag(prefix_of(2), frag);
        if (!got) errors.push_back(got.error());
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].message(), "generic_message: only CDR_LE encapsulation supported");
    EXPECT_EQ(errors[0].kind(), SecurityError::CODEC);
}

TEST(StatelessReader, ReplacedProxyKeepsItsPartlyReceivedSample) {
    Fixture f;
    const auto frags = f.frags();
    ASSERT_TRUE(f.reader.handle_data_frag(prefix_of(2), frags[0]).has_value());
    auto moved = stateless_writer_of(2);
    moved.unicast_locators = {rtps::Locator::udpv4(127, 0, 0, 9, 9999)};
    // Re-adding seed 2's proxy updates writers()[0], which was added first, but keeps its
    // assembler, so fragment 1 received before the replacement still counts toward the sample.
    f.reader.add_writer_proxy(moved);
    ASSERT_EQ(f.reader.writers().size(), 2u);
    EXPECT_EQ(f.reader.writers()[0].proxy.unicast_locators, moved.unicast_locators);
    std::vector<ParticipantGenericMessage> got;
    for (std::size_t i = 1; i < frags.size(); ++i) {
        auto r = f.reader.handle_data_frag(prefix_of(2), frags[i]);
        ASSERT_TRUE(r.has_value());
        got.insert(got.end(), r->begin(), r->end());
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], f.message);
}

}  // namespace
}  // namespace kaldrin::security
