// The acknowledgements a ReliableReader owes its writers: when they become
// due, what they say and how they are framed.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "rtps/engine/reliable_reader.hpp"
#include "rtps/wire/datagram.hpp"

namespace kaldrin::rtps {
namespace {

using foundation::Duration;

const GuidPrefix kWriterPrefix{{1, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
const EntityId kWriterId{{0, 0, 2}, EntityKind::UserWriterNoKey};
const Guid kWriterGuid{kWriterPrefix, kWriterId};
const GuidPrefix kReaderPrefix{{1, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
const Guid kReaderGuid{kReaderPrefix, EntityId{{0, 0, 7}, EntityKind::UserReaderNoKey}};
const Locator kWriterLocator = Locator::udpv4(127, 0, 0, 1, 7411);
constexpr Duration kNow = Duration::from_millis(10);

WriterProxy proxy_for(const Guid& writer, ReliabilityKind kind = ReliabilityKind::Reliable) {
    WriterProxy p;
    p.unicast_locators = {kWriterLocator};
    p.remote_writer_guid = writer;
    p.reliability_kind = kind;
    return p;
}

ReliableReader configured_reader(Duration delay = Duration::zero()) {
    ReliableReaderConfig config;
    config.guid = kReaderGuid;
    config.writer_proxies = {proxy_for(kWriterGuid)};
    config.acknack_delay = delay;
    return ReliableReader(config);
}

DataSubmessage data(SequenceNumber sn) {
    DataSubmessage d;
    d.writer_id = kWriterId;
    d.writer_sn = sn;
    d.serialized_payload = make_shared_octets(std::vector<std::uint8_t>{0, 1, 0, 0});
    return d;
}

HeartbeatSubmessage heartbeat(SequenceNumber first, SequenceNumber last, bool final_flag = false,
                              EntityId writer = kWriterId) {
    HeartbeatSubmessage h;
    h.writer_id = writer;
    h.first_sn = first;
    h.last_sn = last;
    h.final_flag = final_flag;
    return h;
}

DataFragSubmessage fragment(SequenceNumber sn, FragmentNumber n) {
    DataFragSubmessage f;
    f.writer_id = kWriterId;
    f.writer_sn = sn;
    f.fragment_starting_num = n;
    f.fragments_in_submessage = 1;
    f.fragment_size = 40;
    f.sample_size = 100;
    f.serialized_payload = make_shared_octets(std::vector<std::uint8_t>(n == 3 ? 20 : 40, 0x11));
    return f;
}

// One decoded acknowledgement datagram, with its framing checked.
struct Ack {
    std::optional<AckNackSubmessage> acknack;
    std::optional<NackFragSubmessage> nack_frag;
    std::uint8_t flags = 0;
};

Ack decode_ack(const OutboundDatagram& d, const GuidPrefix& writer_prefix = kWriterPrefix) {
    Ack out;
    EXPECT_EQ(d.target_locators().size(), 1u);
    if (!d.target_locators().empty()) {
        EXPECT_EQ(d.target_locators()[0], kWriterLocator);
    }
    const auto& b = d.bytes;
    EXPECT_GE(b.size(), 40u);
    if (b.size() < 40) return out;
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 8),
              (std::vector<std::uint8_t>{'R', 'T', 'P', 'S', 0x02, 0x05, 0x01, 0xF0}));
    EXPECT_TRUE(std::equal(kReaderPrefix.bytes.begin(), kReaderPrefix.bytes.end(), b.begin() + 8));
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 20, b.begin() + 24),
              (std::vector<std::uint8_t>{0x0E, 0x01, 0x0C, 0x00}));
    EXPECT_TRUE(std::equal(writer_prefix.bytes.begin(), writer_prefix.bytes.end(), b.begin() + 24));
    out.flags = b[37];
    EXPECT_EQ(out.flags & 0x01, 0x01);
    EXPECT_EQ(std::size_t{b[38]} | (std::size_t{b[39]} << 8), b.size() - 40);
    auto parsed = decode_datagram(b);
    EXPECT_TRUE(parsed.has_value());
    if (!parsed) return out;
    EXPECT_EQ(parsed->submessages.size(), 2u);
    if (parsed->submessages.size() != 2) return out;
    EXPECT_EQ(std::get<UnknownSubmessage>(parsed->submessages[0]), (UnknownSubmessage{0x0E, 0x01}));
    if (const auto* a = std::get_if<AckNackSubmessage>(&parsed->submessages[1])) out.acknack = *a;
    if (const auto* n = std::get_if<NackFragSubmessage>(&parsed->submessages[1])) out.nack_frag = *n;
    const EntityId reader_id = out.acknack     ? out.acknack->reader_id
                               : out.nack_frag ? out.nack_frag->reader_id
                                               : EntityId{};
    EXPECT_EQ(reader_id, kReaderGuid.entity_id);
    return out;
}

std::vector<OutboundDatagram> tick(ReliableReader& r, Duration now) {
    auto out = r.tick_outbound(now);
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : std::vector<OutboundDatagram>{};
}

TEST(ReaderAcks, FinalHeartbeatAfterEverythingArrivedNeedsNoAnswer) {
    auto r = configured_reader();
    for (SequenceNumber sn = 1; sn <= 3; ++sn) r.handle_data(kWriterPrefix, data(sn));
    r.handle_heartbeat(kWriterPrefix, heartbeat(1, 3, true), kNow);
    EXPECT_TRUE(tick(r, kNow).empty());

    r.handle_heartbeat(kWriterPrefix, heartbeat(1, 3, false), kNow);
    const auto out = tick(r, kNow);
    ASSERT_EQ(out.size(), 1u);
    const Ack a = decode_ack(out[0]);
    ASSERT_TRUE(a.acknack.has_value());
    EXPECT_EQ(a.acknack->reader_sn_state, (SequenceNumberSet{4, 0, {}}));
    EXPECT_TRUE(a.acknack->final_flag);
    EXPECT_EQ(a.flags, 0x03);
    EXPECT_EQ(a.acknack->count, 1u);
    EXPECT_EQ(a.acknack->writer_id, kWriterId);
    EXPECT_TRUE(tick(r, kNow).empty());  // answered; nothing more owed
}

// A reader without room holds a reliable writer's samples back unacknowledged
// and asks for nothing; once room is made it delivers them in order as far
// as the room goes, and owes the writer an ACKNACK whose base moves on.
TEST(ReaderAcks, SamplesWithoutRoomStayUnacknowledgedUntilReleased) {
    auto r = configured_reader();
    (void)tick(r, kNow);  // the first ACKNACK of a new match, if any
    r.set_delivery_room(2);
    std::vector<DeliveredSample> out;
    for (SequenceNumber sn = 1; sn <= 5; ++sn) r.handle_data(kWriterPrefix, data(sn), out);
    r.handle_data(kWriterPrefix, data(7), out);  // 6 is missing
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].sequence_number, 2);
    EXPECT_TRUE(r.holding());

    // Asked for an answer: acknowledges 1 and 2 only and requests nothing,
    // not even the missing 6.
    r.handle_heartbeat(kWriterPrefix, heartbeat(1, 7, false), kNow);
    auto acks = tick(r, kNow);
    ASSERT_EQ(acks.size(), 1u);
    auto a = decode_ack(acks[0]);
    ASSERT_TRUE(a.acknack.has_value());
    EXPECT_EQ(a.acknack->reader_sn_state, (SequenceNumberSet{3, 0, {}}));
    EXPECT_TRUE(r.tick_outbound(kNow)->empty());
    // The writer's next HEARTBEAT (its answer to an ACKNACK that acknowledged
    // nothing new) is not answered with the same ACKNACK again: the two would
    // go back and forth for as long as the reader stays full.
    for (int i = 0; i < 3; ++i) r.handle_heartbeat(kWriterPrefix, heartbeat(1, 7, false), kNow);
    EXPECT_TRUE(tick(r, kNow).empty());

    // Room for two: 3 and 4 come out, and the writer hears of it at once.
    r.set_delivery_room(2);
    out.clear();
    r.release_held(kNow, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].sequence_number, 3);
    EXPECT_EQ(out[1].sequence_number, 4);
    EXPECT_TRUE(r.holding());
    acks = tick(r, kNow);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(decode_ack(acks[0]).acknack->reader_sn_state, (SequenceNumberSet{5, 0, {}}));

    // Room enough: 5 comes out, 7 waits for the missing 6, now requested.
    r.set_delivery_room(100);
    out.clear();
    r.release_held(kNow, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].sequence_number, 5);
    EXPECT_FALSE(r.holding());
    acks = tick(r, kNow);
    ASSERT_EQ(acks.size(), 1u);
    const std::vector<SequenceNumber> six{6};
    EXPECT_EQ(decode_ack(acks[0]).acknack->reader_sn_state, SequenceNumberSet::from_missing(6, six));
    out.clear();
    r.handle_data(kWriterPrefix, data(6), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].sequence_number, 7);
}

// What a writer's undelivered changes may hold is bounded in octets too: a
// change past the bound is not taken in but stays missing, so it is asked
// for again once the ones before it are out. Held for room (the history is
// full) and received out of order alike; an empty history takes any change.
TEST(ReaderAcks, UndeliveredChangesAreKeptWithinTheirOctets) {
    struct Case {
        const char* name;
        std::uint64_t max_octets;  // every payload is 4 octets
        std::uint64_t room;        // delivery room while 1..6 arrive
        bool first_lost;           // 1 is missing while 2..6 arrive
        std::vector<SequenceNumber> first_out;    // delivered as they arrive
        std::vector<SequenceNumber> then_out;     // once room is made / 1 came
        SequenceNumber asked_from;                // the first number asked for again
    };
    const Case cases[] = {
        {"held for room", 10, 0, false, {}, {1, 2}, 3},
        {"out of order", 10, 100, true, {}, {1, 2, 3}, 4},
        {"one change of any size", 2, 0, false, {}, {1}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableReaderConfig config;
        config.guid = kReaderGuid;
        config.writer_proxies = {proxy_for(kWriterGuid)};
        config.max_octets_per_writer = c.max_octets;
        ReliableReader r(config);
        (void)tick(r, kNow);
        r.set_delivery_room(c.room);
        std::vector<DeliveredSample> out;
        for (SequenceNumber sn = c.first_lost ? 2 : 1; sn <= 6; ++sn) r.handle_data(kWriterPrefix, data(sn), out);
        std::vector<SequenceNumber> got;
        for (const auto& d : out) got.push_back(d.sequence_number);
        EXPECT_EQ(got, c.first_out);
        out.clear();
        r.set_delivery_room(100);
        if (c.first_lost) {
            r.handle_data(kWriterPrefix, data(1), out);
        } else {
            r.release_held(kNow, out);
        }
        got.clear();
        for (const auto& d : out) got.push_back(d.sequence_number);
        EXPECT_EQ(got, c.then_out);
        // The writer is asked again for everything past the bound.
        r.handle_heartbeat(kWriterPrefix, heartbeat(1, 6, false), kNow);
        const auto acks = tick(r, kNow);
        ASSERT_FALSE(acks.empty());
        const auto a = decode_ack(acks.back());
        ASSERT_TRUE(a.acknack.has_value());
        std::vector<SequenceNumber> missing;
        for (SequenceNumber sn = c.asked_from; sn <= 6; ++sn) missing.push_back(sn);
        EXPECT_EQ(a.acknack->reader_sn_state, SequenceNumberSet::from_missing(c.asked_from, missing));
    }
}

// A best-effort writer is never waited for: what finds no room is dropped
// and counted, and later samples are delivered once there is room.
TEST(ReaderAcks, BestEffortSamplesWithoutRoomAreDroppedAndCounted) {
    ReliableReaderConfig config;
    config.guid = kReaderGuid;
    config.writer_proxies = {proxy_for(kWriterGuid, ReliabilityKind::BestEffort)};
    ReliableReader r(config);
    r.set_delivery_room(1);
    std::vector<DeliveredSample> out;
    for (SequenceNumber sn = 1; sn <= 3; ++sn) r.handle_data(kWriterPrefix, data(sn), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(r.refused_count(), 2u);
    EXPECT_FALSE(r.holding());
    r.set_delivery_room(5);
    r.handle_data(kWriterPrefix, data(2), out);  // older than a dropped one: gone
    r.handle_data(kWriterPrefix, data(4), out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].sequence_number, 4);
}

// Every new sample counts as an arrival, whether it is delivered, held for
// room, stored out of order or (best effort) dropped for room; duplicates,
// HEARTBEATs (with or without the liveliness flag) and GAPs do not.
TEST(ReaderAcks, ArrivalsCountNewSamplesWithOrWithoutRoom) {
    auto r = configured_reader();
    r.set_delivery_room(1);
    std::vector<DeliveredSample> out;
    r.handle_data(kWriterPrefix, data(1), out);
    EXPECT_EQ(r.arrival_count(), 1u);
    r.handle_data(kWriterPrefix, data(2), out);  // no room: held
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(r.holding());
    EXPECT_EQ(r.arrival_count(), 2u);
    r.handle_data(kWriterPrefix, data(4), out);  // out of order, held
    EXPECT_EQ(r.arrival_count(), 3u);
    r.handle_data(kWriterPrefix, data(2), out);  // duplicates
    r.handle_data(kWriterPrefix, data(1), out);
    r.handle_heartbeat(kWriterPrefix, heartbeat(1, 4), kNow);
    auto live = heartbeat(1, 4, true);
    live.liveliness_flag = true;
    r.handle_heartbeat(kWriterPrefix, live, kNow);
    GapSubmessage gap;
    gap.writer_id = kWriterId;
    gap.gap_start = 3;
    gap.gap_list = SequenceNumberSet{4, 0, {}};
    r.handle_gap(kWriterPrefix, gap, out);
    EXPECT_EQ(r.arrival_count(), 3u);
    // A best-effort sample dropped for room has arrived too.
    ReliableReaderConfig config;
    config.guid = kReaderGuid;
    config.writer_proxies = {proxy_for(kWriterGuid, ReliabilityKind::BestEffort)};
    ReliableReader best_effort(config);
    best_effort.set_delivery_room(0);
    best_effort.handle_data(kWriterPrefix, data(1), out);
    EXPECT_EQ(best_effort.refused_count(), 1u);
    EXPECT_EQ(best_effort.arrival_count(), 1u);
}

TEST(ReaderAcks, AckNackRequestsWhatIsMissing) {
    struct Case {
        const char* name;
        SequenceNumber last;
        std::vector<SequenceNumber> received;
        SequenceNumber base;
        std::uint32_t num_bits;
        std::vector<std::uint32_t> bitmap;
    };
    std::vector<SequenceNumber> evens;
    for (SequenceNumber sn = 2; sn <= 1002; sn += 2) evens.push_back(sn);
    const Case cases[] = {
        {"1 and 3 of 5", 5, {1, 3}, 2, 4, {0xB0000000u}},
        {"odd numbers of 1002 missing", 1002, evens, 1, 256, std::vector<std::uint32_t>(8, 0xAAAAAAAAu)},
        {"last one missing", 3, {1, 2}, 3, 1, {0x80000000u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = configured_reader();
        for (SequenceNumber sn : c.received) r.handle_data(kWriterPrefix, data(sn));
        r.handle_heartbeat(kWriterPrefix, heartbeat(1, c.last, true), kNow);
        const auto out = tick(r, kNow);
        ASSERT_EQ(out.size(), 1u);
        const Ack a = decode_ack(out[0]);
        ASSERT_TRUE(a.acknack.has_value());
        EXPECT_EQ(a.acknack->reader_sn_state.base, c.base);
        EXPECT_EQ(a.acknack->reader_sn_state.num_bits, c.num_bits);
        EXPECT_EQ(a.acknack->reader_sn_state.bitmap, c.bitmap);
        EXPECT_FALSE(a.acknack->final_flag);
    }
}

TEST(ReaderAcks, NewWriterIsAcknowledgedOnceToPromptAHeartbeat) {
    ReliableReaderConfig config;
    config.guid = kReaderGuid;
    ReliableReader r(config);
    r.add_writer_proxy(proxy_for(kWriterGuid));
    const auto out = tick(r, kNow);
    ASSERT_EQ(out.size(), 1u);
    const Ack a = decode_ack(out[0]);
    ASSERT_TRUE(a.acknack.has_value());
    EXPECT_EQ(a.acknack->reader_sn_state, (SequenceNumberSet{1, 0, {}}));
    EXPECT_FALSE(a.acknack->final_flag);
    EXPECT_TRUE(tick(r, kNow).empty());
    // Once the writer's HEARTBEAT is heard, an answer that lacks nothing
    // wants no further answer, also from a writer that has written nothing
    // yet: asking again would draw one HEARTBEAT after another.
    (void)r.handle_heartbeat(kWriterPrefix, heartbeat(1, 0), kNow);
    const auto answer = tick(r, kNow);
    ASSERT_EQ(answer.size(), 1u);
    const Ack b = decode_ack(answer[0]);
    ASSERT_TRUE(b.acknack.has_value());
    EXPECT_EQ(b.acknack->reader_sn_state, (SequenceNumberSet{1, 0, {}}));
    EXPECT_TRUE(b.acknack->final_flag);
    // A writer given at construction gets no such first ACKNACK.
    auto configured = configured_reader();
    EXPECT_TRUE(tick(configured, kNow).empty());
}

// A new writer whose participant is known to talk to us (it announced the
// writer itself, or answered our discovery writers) is asked for its first
// HEARTBEAT again every second, ten times at most, until one arrives: the
// first ask may be lost, and the writer's own HEARTBEATs may come ever more
// rarely to a reader that did not answer them. Other writers are asked once.
TEST(ReaderAcks, AWriterOfAParticipantThatAnswersIsAskedAgainUntilItsHeartbeatComes) {
    struct Case {
        const char* name;
        bool answers_when_added;
        std::optional<std::uint64_t> learnt_at;  // ms
        std::optional<std::uint64_t> heartbeat_at;
        std::vector<std::uint64_t> expected;  // asking ACKNACKs in the first 15 s
    };
    const std::vector<Case> cases = {
        {"not known to answer", false, std::nullopt, std::nullopt, {0}},
        {"known when added", true, std::nullopt, std::nullopt,
         {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000}},
        {"learnt at 2.5 s", false, 2500, std::nullopt,
         {0, 2500, 3500, 4500, 5500, 6500, 7500, 8500, 9500, 10'500, 11'500}},
        {"its HEARTBEAT heard at 2.2 s", true, std::nullopt, 2200, {0, 1000, 2000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableReaderConfig config;
        config.guid = kReaderGuid;
        ReliableReader r(config);
        WriterProxy p = proxy_for(kWriterGuid);
        p.participant_answers = c.answers_when_added;
        r.add_writer_proxy(p);
        std::vector<std::uint64_t> asked;
        for (std::uint64_t t = 0; t < 15'000; t += 50) {
            const Duration now = Duration::from_millis(t);
            if (c.learnt_at && t == *c.learnt_at) r.participant_answers(kWriterPrefix);
            if (c.heartbeat_at && t == *c.heartbeat_at) (void)r.handle_heartbeat(kWriterPrefix, heartbeat(1, 0), now);
            for (const auto& d : tick(r, now)) {
                const Ack a = decode_ack(d);
                ASSERT_TRUE(a.acknack.has_value());
                if (!a.acknack->final_flag) asked.push_back(t);
            }
        }
        EXPECT_EQ(asked, c.expected);
    }
}

TEST(ReaderAcks, IncompleteSampleGetsANackFragBeforeTheAckNack) {
    auto r = configured_reader();
    r.handle_data_frag(kWriterPrefix, fragment(1, 1), kNow);
    r.handle_data_frag(kWriterPrefix, fragment(1, 3), kNow);
    const auto out = tick(r, kNow);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].targets.get(), out[1].targets.get());  // one shared target list
    const Ack nack = decode_ack(out[0]);
    ASSERT_TRUE(nack.nack_frag.has_value());
    EXPECT_EQ(nack.nack_frag->writer_sn, 1);
    EXPECT_EQ(nack.nack_frag->fragment_number_state, (FragmentNumberSet{2, 1, {0x80000000u}}));
    EXPECT_EQ(nack.nack_frag->count, 1u);
    EXPECT_EQ(nack.flags, 0x01);
    const Ack ack = decode_ack(out[1]);
    ASSERT_TRUE(ack.acknack.has_value());
    EXPECT_EQ(ack.acknack->count, 1u);
    // Nothing was announced yet: base 1, no bits, not final.
    EXPECT_EQ(ack.acknack->reader_sn_state, (SequenceNumberSet{1, 0, {}}));
    EXPECT_FALSE(ack.acknack->final_flag);

    // Two incomplete samples, ascending; counts go on.
    r.handle_data_frag(kWriterPrefix, fragment(3, 2), kNow);
    const auto more = tick(r, kNow);
    ASSERT_EQ(more.size(), 3u);
    EXPECT_EQ(decode_ack(more[0]).nack_frag->writer_sn, 1);
    EXPECT_EQ(decode_ack(more[1]).nack_frag->writer_sn, 3);
    EXPECT_EQ(decode_ack(more[1]).nack_frag->count, 3u);
    EXPECT_EQ(decode_ack(more[2]).acknack->count, 2u);
    EXPECT_EQ(r.nackfrag_count(), 3u);
    EXPECT_EQ(r.acknack_count(), 2u);
}

TEST(ReaderAcks, AckNackWaitsForTheConfiguredDelay) {
    auto r = configured_reader(Duration::from_millis(20));
    r.handle_heartbeat(kWriterPrefix, heartbeat(1, 2), Duration::from_millis(100));
    EXPECT_TRUE(tick(r, Duration::from_millis(50)).empty());  // earlier than due: elapsed 0
    EXPECT_TRUE(tick(r, Duration::from_millis(119)).empty());
    EXPECT_EQ(tick(r, Duration::from_millis(120)).size(), 1u);
    EXPECT_TRUE(tick(r, Duration::from_millis(500)).empty());
}

TEST(ReaderAcks, CountsAreSharedByAllWriters) {
    ReliableReaderConfig config;
    config.guid = kReaderGuid;
    ReliableReader r(config);
    const GuidPrefix other_prefix{{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}};
    r.add_writer_proxy(proxy_for(kWriterGuid));
    r.add_writer_proxy(proxy_for(Guid{other_prefix, kWriterId}));
    const auto out = tick(r, kNow);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(decode_ack(out[0]).acknack->count, 1u);
    EXPECT_EQ(decode_ack(out[1], other_prefix).acknack->count, 2u);
    // In the order the writers were added, each to its own participant.
    EXPECT_EQ(r.acknack_count(), 2u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        r.handle_heartbeat(kWriterPrefix, heartbeat(1, 1), kNow);
        tick(r, kNow);
    }
    EXPECT_EQ(r.acknack_count(), 5u);
}

TEST(ReaderAcks, BestEffortWritersAreNeverAcknowledged) {
    ReliableReaderConfig config;
    config.guid = kReaderGuid;
    ReliableReader r(config);
    r.add_writer_proxy(proxy_for(kWriterGuid, ReliabilityKind::BestEffort));
    r.handle_data(kWriterPrefix, data(2));
    r.handle_heartbeat(kWriterPrefix, heartbeat(1, 5), kNow);
    r.handle_data_frag(kWriterPrefix, fragment(7, 1), kNow);
    r.add_writer_proxy(proxy_for(kWriterGuid, ReliabilityKind::BestEffort));
    EXPECT_TRUE(tick(r, kNow).empty());
    EXPECT_EQ(r.acknack_count(), 0u);
    EXPECT_EQ(r.nackfrag_count(), 0u);
}

TEST(ReaderAcks, WriterWithoutLocatorsGetsDatagramsWithNoTargets) {
    ReliableReaderConfig config;
    config.guid = kReaderGuid;
    ReliableReader r(config);
    WriterProxy p = proxy_for(kWriterGuid);
    p.unicast_locators.clear();
    p.multicast_locators = {Locator::udpv4(239, 255, 0, 1, 7401)};  // never used for sending
    r.add_writer_proxy(p);
    const auto out = tick(r, kNow);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].target_locators().empty());
}

}  // namespace
}  // namespace kaldrin::rtps
