// When a reliable writer heartbeats its readers: only while a reader lacks
// something, at most once a period, and ever more rarely to a reader that
// does not answer. Between endpoints that have acknowledged everything
// nothing at all goes over the wire.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "rtps/wire/datagram.hpp"
#include "rtps/writer_test_support.hpp"
#include "support/exchange_fixture.hpp"

namespace kaldrin::rtps {
namespace {

namespace net = kaldrin::test;
namespace wt = kaldrin::rtps::test;
using foundation::Duration;
using net::Exchange;
using net::ExchangeOptions;

constexpr Duration kTick = Duration::from_millis(5);
constexpr Duration kPeriod = Duration::from_millis(100);
constexpr Duration kMinute = Duration::from_millis(60'000);

Duration ms(std::uint64_t v) { return Duration::from_millis(v); }

// The exchange with the period the runtime and the discovery writers use.
ExchangeOptions options(bool matched = true) {
    ExchangeOptions o;
    o.writer.heartbeat_period = kPeriod;
    o.matched = matched;
    return o;
}

std::size_t heartbeats_in(const std::vector<OutboundDatagram>& datagrams) {
    std::size_t n = 0;
    for (const auto& d : datagrams) {
        auto parsed = decode_datagram(d.bytes);
        EXPECT_TRUE(parsed.has_value());
        if (!parsed) continue;
        for (const auto& sm : parsed->submessages) {
            if (const auto* hb = std::get_if<HeartbeatSubmessage>(&sm)) {
                EXPECT_FALSE(hb->final_flag);  // each one asks for an answer
                ++n;
            }
        }
    }
    return n;
}

bool carries_data(const ParsedDatagram& parsed, SequenceNumber sn) {
    for (const auto& sm : parsed.submessages) {
        if (const auto* d = std::get_if<DataSubmessage>(&sm); d != nullptr && d->writer_sn == sn) return true;
    }
    return false;
}

// Each case brings a writer and a reader to where the reader has everything
// it will get; from then on the pair must be silent.
struct QuietCase {
    std::string name;
    bool matched_from_start;
    std::function<void(Exchange&)> run;
    std::uint64_t delivered;  // samples the reader ends up with
};

TEST(HeartbeatPacing, EndpointsThatAcknowledgedEverythingSendNothing) {
    const std::vector<QuietCase> cases = {
        {"empty writer", true, [](Exchange&) {}, 0},
        {"samples written and acknowledged", true,
         [](Exchange& x) {
             for (std::uint64_t n = 1; n <= 5; ++n) ASSERT_TRUE(x.net.write(x.writer, net::exchange_payload(n, 64)));
         },
         5},
        {"late joiner of a writer that keeps its history", false,
         [](Exchange& x) {
             for (std::uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(x.net.write(x.writer, net::exchange_payload(n, 64)));
             x.match(0);
         },
         3},
        {"late joiner starting after the newest sample", false,
         [](Exchange& x) {
             for (std::uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(x.net.write(x.writer, net::exchange_payload(n, 64)));
             x.match(3);
         },
         0},
        {"the last sample's DATA lost", true,
         [](Exchange& x) {
             bool dropped = false;
             x.net.set_drop_filter([&dropped](const ParsedDatagram& p, const Locator&) {
                 if (dropped || !carries_data(p, 3)) return false;
                 dropped = true;
                 return true;
             });
             for (std::uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(x.net.write(x.writer, net::exchange_payload(n, 64)));
             const Duration written = x.net.now();
             // Repaired about one period later: the reader hears of it with
             // the next HEARTBEAT and asks for it.
             ASSERT_TRUE(x.net.run_until([&] { return x.got.size() == 3; }, ms(1000)));
             EXPECT_LE(x.net.now().saturating_sub(written), ms(250));
             EXPECT_TRUE(dropped);
             x.net.set_drop_filter(nullptr);
         },
         3},
        {"a stream through 20 % loss", true,
         [](Exchange& x) {
             x.net.set_faults({.drop = 0.2, .min_delay = ms(1), .max_delay = ms(10)});
             for (std::uint64_t n = 1; n <= 200; ++n) {
                 ASSERT_TRUE(x.net.write(x.writer, net::exchange_payload(n, 64)));
                 x.net.step(kTick);
             }
             ASSERT_TRUE(x.net.run_until([&] { return x.got.size() == 200; }, ms(30'000)));
         },
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange x(options(c.matched_from_start));
        c.run(x);
        if (testing::Test::HasFatalFailure()) return;
        const SequenceNumber last = x.writer.last_sequence_number();
        ASSERT_TRUE(x.net.run_until(
            [&] {
                return x.got.size() == c.delivered && x.writer.reader_proxies()[0].answered &&
                       x.writer.reader_proxies()[0].highest_acked == last;
            },
            ms(30'000)));
        x.net.run_for(ms(1000));  // whatever was still owed
        EXPECT_EQ(x.writer.next_heartbeat_due(), std::nullopt);

        const auto before = x.net.stats();
        x.net.run_for(kMinute);
        EXPECT_EQ(x.net.stats().sent, before.sent) << "datagrams over a quiet minute";
        EXPECT_EQ(x.net.stats().heartbeats, before.heartbeats);
        EXPECT_EQ(x.net.stats().from_readers, before.from_readers);
        EXPECT_EQ(x.got.size(), c.delivered);
        x.expect_clean();

        // A new sample afterwards still gets through, and the pair falls
        // silent again once it is acknowledged.
        x.net.set_faults({});
        ASSERT_TRUE(x.net.write(x.writer, net::exchange_payload(999, 64)));
        ASSERT_TRUE(x.net.run_until([&] { return x.got.size() == c.delivered + 1; }, ms(1000)));
        x.net.run_for(ms(1000));
        const auto after_write = x.net.stats().sent;
        x.net.run_for(ms(10'000));
        EXPECT_EQ(x.net.stats().sent, after_write);
    }
}

// A reader that never answers (gone, unreachable, or a participant that was
// only announced) is heartbeated at twice the previous interval after each
// unanswered HEARTBEAT, up to the cap; when it answers, the normal pace is
// back at once, and once it has everything it hears nothing more.
TEST(HeartbeatPacing, AReaderThatDoesNotAnswerIsHeartbeatedEverLessOften) {
    ReliableWriter w(wt::config());
    ASSERT_EQ(w.heartbeat_period(), kPeriod);
    ASSERT_EQ(w.max_heartbeat_interval(), ms(500));
    ASSERT_EQ(w.max_silent_heartbeat_interval(), ms(32000));
    ASSERT_TRUE(w.write(wt::payload_of(8)));
    w.add_reader_proxy(wt::proxy(1));
    const Guid reader = wt::reader_guid(1);

    std::vector<std::uint64_t> sent_at;  // ms
    Duration now = Duration::zero();
    auto tick = [&] {
        auto r = w.tick(now);
        EXPECT_TRUE(r.has_value());
        const std::size_t n = r ? heartbeats_in(*r) : 0;
        for (std::size_t i = 0; i < n; ++i) sent_at.push_back(now.as_millis_saturating());
        return r ? std::move(*r) : std::vector<OutboundDatagram>{};
    };
    for (; now < kMinute; now = now.saturating_add(kTick)) tick();
    // Never heard from: 6 in a minute (one every 32 s from then on), where a
    // period of 100 ms would give 600.
    EXPECT_EQ(sent_at, (std::vector<std::uint64_t>{0, 100, 500, 2100, 8500, 34'100}));
    EXPECT_EQ(w.next_heartbeat_due(), ms(66'100));

    // It answers, still lacking the sample: the repair leaves at once (the
    // owner ticks right after an ACKNACK), and while it keeps answering and
    // asking (its repairs lost) the HEARTBEATs come once a period again. When
    // it falls silent once more, the waits double afresh from one period up
    // to half a second (a reader heard from is not taken for one that never
    // existed: it is most likely cut off for a while).
    sent_at.clear();
    auto answer = [&] {
        w.handle_acknack(reader, 1, std::vector<SequenceNumber>{1});
        const auto repair = tick();
        ASSERT_EQ(repair.size(), 1u);
        EXPECT_EQ(heartbeats_in(repair), 0u);
    };
    answer();
    const std::uint64_t answered_at = now.as_millis_saturating();
    for (int i = 0; i < 800; ++i) {
        now = now.saturating_add(kTick);
        if (heartbeats_in(tick()) > 0 && sent_at.size() <= 10) answer();
    }
    std::vector<std::uint64_t> expected;
    for (std::uint64_t at :
         {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100, 1200, 1400, 1800, 2300, 2800, 3300, 3800}) {
        expected.push_back(answered_at + at);
    }
    EXPECT_EQ(sent_at, expected);

    // It has everything: nothing more, however long.
    w.handle_acknack(reader, 2, std::vector<SequenceNumber>{});
    sent_at.clear();
    std::size_t datagrams = 0;
    for (const Duration end = now.saturating_add(kMinute); now < end; now = now.saturating_add(kTick)) {
        datagrams += tick().size();
    }
    EXPECT_EQ(datagrams, 0u);
    EXPECT_EQ(w.next_heartbeat_due(), std::nullopt);
}

AckNackSubmessage acknack(SequenceNumber base, std::vector<SequenceNumber> requested, bool final_flag) {
    AckNackSubmessage a;
    a.reader_id = wt::reader_guid(1).entity_id;
    a.writer_id = wt::WRITER_ID;
    a.reader_sn_state = requested.empty() ? SequenceNumberSet{base, 0, {}} : SequenceNumberSet::from_missing(base, requested);
    a.final_flag = final_flag;
    a.count = 1;
    return a;
}

// A reader that sends ACKNACKs of its own, asking for a HEARTBEAT (final
// flag clear, nothing requested), until it hears one: Fast DDS repeats one
// with base 0 every 70 ms or so, Cyclone DDS one with base 1. The writer's
// first HEARTBEATs reached it before it knew the writer and were dropped, and
// an empty writer would not send another. It gets one, so it learns where to
// start before the first sample, and once it has everything the pair falls
// silent. A reader that asks with every answer draws one a period, not one
// per answer.
TEST(HeartbeatPacing, AReaderThatAsksForAHeartbeatGetsOne) {
    struct Case {
        const char* name;
        SequenceNumber base;      // of the reader's own ACKNACKs
        bool asks_with_answers;   // its answers to HEARTBEATs ask for another
    };
    const std::vector<Case> cases = {
        {"base 0", 0, false},
        {"base 1", 1, false},
        {"asking with every answer", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableWriter w(wt::config());  // empty until the sample at 500 ms
        w.add_reader_proxy(wt::proxy(1));
        const Guid reader = wt::reader_guid(1);
        constexpr std::uint64_t kKnowsWriterAt = 310;  // ms
        constexpr std::uint64_t kWriteAt = 500;

        Duration now = Duration::zero();
        bool knows_writer = false;
        bool heard = false;
        std::optional<std::uint64_t> heard_at;
        std::optional<std::uint64_t> got_at;
        std::size_t heartbeats_heard = 0;
        bool acknowledged = false;
        std::size_t sent_after_acknowledged = 0;
        // The reader takes what reaches it and answers a HEARTBEAT at once;
        // the writer ticks right after an ACKNACK, as its owner does.
        int depth = 0;  // answers within one tick (a HEARTBEAT for every answer would not stop)
        std::function<void(OutboundResult)> deliver = [&](OutboundResult out) {
            ASSERT_TRUE(out.has_value());
            ASSERT_LT(depth, 100) << "the writer answers every ACKNACK with a HEARTBEAT at once";
            if (acknowledged) sent_after_acknowledged += out->size();
            if (!knows_writer) return;
            bool answer = false;
            for (const auto& d : *out) {
                auto parsed = decode_datagram(d.bytes);
                ASSERT_TRUE(parsed.has_value());
                if (carries_data(*parsed, 1) && !got_at) got_at = now.as_millis_saturating();
                for (const auto& sm : parsed->submessages) {
                    answer = answer || std::holds_alternative<HeartbeatSubmessage>(sm);
                }
            }
            if (!answer) return;
            ++heartbeats_heard;
            if (!heard) heard_at = now.as_millis_saturating();
            heard = true;
            const SequenceNumber have = got_at ? 1 : 0;
            const SequenceNumber offered = w.history().max_sn().value_or(0);
            const bool lacks = have < offered;
            acknowledged = !lacks && offered == 1 && !c.asks_with_answers;
            w.handle_acknack(reader, acknack(have + 1, lacks ? std::vector<SequenceNumber>{1} : std::vector<SequenceNumber>{},
                                             !lacks && !c.asks_with_answers));
            ++depth;
            deliver(w.tick(now));
            --depth;
        };
        for (; now < ms(10'000); now = now.saturating_add(kTick)) {
            const std::uint64_t t = now.as_millis_saturating();
            knows_writer = t >= kKnowsWriterAt;
            if (t == kWriteAt) deliver(w.write(wt::payload_of(8)));
            if (knows_writer && !heard && t % 70 == 0) {
                w.handle_acknack(reader, acknack(c.base, {}, false));
                deliver(w.tick(now));
            }
            deliver(w.tick(now));
        }
        // The last HEARTBEAT before it knew the writer went at 100 (then 500:
        // it was never heard from): it first asks at 350, more than a period
        // later, and hears one at once.
        ASSERT_TRUE(heard_at.has_value());
        EXPECT_EQ(*heard_at, 350u);
        ASSERT_TRUE(got_at.has_value());
        EXPECT_EQ(*got_at, kWriteAt);  // pushed, and taken: it knew where to start
        if (c.asks_with_answers) {
            EXPECT_LE(heartbeats_heard, 10'000u / 100);
        } else {
            EXPECT_TRUE(acknowledged);
            EXPECT_EQ(sent_after_acknowledged, 0u);
            EXPECT_EQ(w.reader_proxies()[0].highest_acked, 1);
        }
    }
}

// A reader that has answered before is cut off for a while (every datagram
// both ways is lost: an outage shorter than any lease) while the writer
// writes on. Once the way opens, its next HEARTBEAT is at most the capped
// wait away, so it asks for what it missed and has everything within about
// half a second, however long the outage was.
TEST(HeartbeatPacing, AReaderCutOffForAWhileIsRepairedSoonAfterTheWayOpens) {
    for (const std::uint64_t outage_ms : {6'000, 10'000, 15'000, 30'000, 90'000}) {
        SCOPED_TRACE(testing::Message() << "outage of " << outage_ms << " ms");
        Exchange x(options());
        for (std::uint64_t n = 1; n <= 3; ++n) ASSERT_TRUE(x.net.write(x.writer, net::exchange_payload(n, 64)));
        ASSERT_TRUE(x.net.run_until([&] { return x.writer.reader_proxies()[0].highest_acked == 3; }, ms(1000)));
        ASSERT_TRUE(x.writer.reader_proxies()[0].heard_from);

        bool cut_off = true;
        x.net.set_drop_filter([&cut_off](const ParsedDatagram&, const Locator&) { return cut_off; });
        for (std::uint64_t n = 4; n <= 13; ++n) {
            ASSERT_TRUE(x.net.write(x.writer, net::exchange_payload(n, 64)));
            x.net.step(ms(20));
        }
        x.net.run_for(ms(outage_ms - 200));
        EXPECT_EQ(x.got.size(), 3u);

        cut_off = false;
        const Duration opened = x.net.now();
        ASSERT_TRUE(x.net.run_until([&] { return x.got.size() == 13; }, ms(60'000)));
        EXPECT_LE(x.net.now().saturating_sub(opened), ms(600)) << "last sample after the way opened";
        for (std::size_t i = 0; i < x.got.size(); ++i) EXPECT_EQ(x.got[i].sequence_number, SequenceNumber(i + 1));
        // And then the pair falls silent again.
        x.net.run_for(ms(1000));
        const auto settled = x.net.stats().sent;
        x.net.run_for(ms(10'000));
        EXPECT_EQ(x.net.stats().sent, settled);
        x.expect_clean();
    }
}

// A reader's first word, an ACKNACK that asks for a HEARTBEAT (it has just
// matched the writer), draws one at once, however recently the last one
// went: built before anything the owner writes once it saw the word, it
// announces none of that. Later asking ACKNACKs keep the pace: a period
// after the last one.
TEST(HeartbeatPacing, AReadersFirstAskingAcknackDrawsAHeartbeatAtOnce) {
    ReliableWriter w(wt::config());
    w.add_reader_proxy(wt::proxy(1));
    const Guid reader = wt::reader_guid(1);
    auto heartbeats_at = [&](std::uint64_t t) {
        const auto out = w.tick(ms(t));
        EXPECT_TRUE(out.has_value());
        std::vector<SequenceNumber> last;
        if (!out) return last;
        for (const auto& d : *out) {
            const auto parsed = decode_datagram(d.bytes);
            EXPECT_TRUE(parsed.has_value());
            if (!parsed) continue;
            for (const auto& sm : parsed->submessages) {
                if (const auto* hb = std::get_if<HeartbeatSubmessage>(&sm)) last.push_back(hb->last_sn);
            }
        }
        return last;
    };
    ASSERT_EQ(heartbeats_at(0).size(), 1u);  // the new reader's first, before it knew the writer
    w.handle_acknack(reader, acknack(1, {}, false));
    EXPECT_EQ(heartbeats_at(30), std::vector<SequenceNumber>{0});
    // It asks again (that one was lost): the next one a period after it.
    w.handle_acknack(reader, acknack(1, {}, false));
    EXPECT_TRUE(heartbeats_at(40).empty());
    EXPECT_TRUE(heartbeats_at(125).empty());
    EXPECT_EQ(heartbeats_at(130), std::vector<SequenceNumber>{0});
}

// A reader that has not answered yet, of a participant known to talk to us
// (it announced the reader itself, or another of its readers answered
// ours), has most likely not matched the writer yet or had its answers
// lost: it is heartbeated at the pace of a reader heard from, whether the
// writer knew that when the reader was added or learns it later. One that
// leaves 20 of them unanswered (it does not match this writer, or ignores
// it) is then paced as one never heard from. A reader of another participant
// keeps the long backoff of one never heard from throughout.
TEST(HeartbeatPacing, AReaderOfAParticipantThatAnswersIsHeartbeatedAsOneHeardFrom) {
    struct Case {
        const char* name;
        bool answers_when_added;
        std::optional<std::uint64_t> learnt_at;  // ms
        std::vector<std::uint64_t> expected;    // HEARTBEATs to it in the first 3 s
    };
    const std::vector<Case> cases = {
        {"not known to answer", false, std::nullopt, {0, 100, 500, 2100}},
        {"known when added", true, std::nullopt, {0, 100, 300, 700, 1200, 1700, 2200, 2700}},
        {"learnt a second in", false, 1000, {0, 100, 500, 1000, 1500, 2000, 2500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableWriter w(wt::config());
        ReaderProxy p = wt::proxy(1);
        p.participant_answers = c.answers_when_added;
        w.add_reader_proxy(p);
        w.add_reader_proxy(wt::proxy(2));  // another participant, never known to answer
        std::vector<std::uint64_t> to_first;
        std::vector<std::uint64_t> to_other;
        for (Duration now = Duration::zero(); now < kMinute; now = now.saturating_add(kTick)) {
            if (c.learnt_at && now == ms(*c.learnt_at)) w.participant_answers(wt::reader_guid(1).prefix);
            auto out = w.tick(now);
            ASSERT_TRUE(out.has_value());
            for (const auto& d : *out) {
                auto parsed = decode_datagram(d.bytes);
                ASSERT_TRUE(parsed.has_value());
                for (const auto& sm : parsed->submessages) {
                    const auto* hb = std::get_if<HeartbeatSubmessage>(&sm);
                    if (hb == nullptr) continue;
                    (hb->reader_id == wt::reader_guid(1).entity_id ? to_first : to_other)
                        .push_back(now.as_millis_saturating());
                }
            }
        }
        std::vector<std::uint64_t> first_seconds;
        for (const auto at : to_first) {
            if (at < 3000) first_seconds.push_back(at);
        }
        EXPECT_EQ(first_seconds, c.expected);
        EXPECT_EQ(to_other, (std::vector<std::uint64_t>{0, 100, 500, 2100, 8500, 34'100}));
        if (c.answers_when_added || c.learnt_at) {
            // Twenty unanswered at most half a second apart, then 32 s.
            ASSERT_GE(to_first.size(), 21u);
            EXPECT_LE(to_first[19], 10'000u);
            EXPECT_EQ(to_first[20] - to_first[19], 32'000u);
            EXPECT_EQ(to_first.size(), 21u) << "in a minute";
        }
    }
}

// A reader as Cyclone DDS builds one: it drops what the writer sends until it
// has matched the writer, then asks for a HEARTBEAT (an ACKNACK with the final
// flag clear), again every second until it hears one (or only once, as ours
// does). It keeps the DATA that arrive before its first HEARTBEAT; the first
// HEARTBEAT it hears sets where it starts: every change up to that
// HEARTBEAT's last number that it lacks then is given up, unasked. Later
// HEARTBEATs are answered with the numbers it misses (final flag set).
class FirstHeartbeatReader {
public:
    FirstHeartbeatReader(ReliableWriter& writer, std::optional<std::uint64_t> ask_every_ms)
        : w_(writer), ask_every_ms_(ask_every_ms) {}

    void match(std::uint64_t at_ms) {
        matched_ = true;
        next_ask_ms_ = at_ms;
    }
    // The ACKNACKs it sends on its own at `now_ms`, if any.
    std::optional<AckNackSubmessage> own_acknack(std::uint64_t now_ms) {
        if (!matched_ || heard_ || !next_ask_ms_ || now_ms < *next_ask_ms_) return std::nullopt;
        next_ask_ms_.reset();
        if (ask_every_ms_) next_ask_ms_ = now_ms + *ask_every_ms_;
        return acknack(1, {}, false);
    }
    // Takes one datagram of the writer; its answer, if it owes one.
    std::optional<AckNackSubmessage> receive(const ParsedDatagram& parsed) {
        if (!matched_) return std::nullopt;
        std::optional<AckNackSubmessage> answer;
        for (const auto& sm : parsed.submessages) {
            if (const auto* d = std::get_if<DataSubmessage>(&sm)) {
                if (d->writer_sn >= next_) have_.insert(d->writer_sn);
            } else if (const auto* g = std::get_if<GapSubmessage>(&sm)) {
                if (const auto range = g->gap_range()) {
                    for (SequenceNumber sn = range->first; sn <= range->second; ++sn) gone_.insert(sn);
                }
                g->gap_list.for_each_member([&](SequenceNumber sn) { gone_.insert(sn); });
            } else if (const auto* hb = std::get_if<HeartbeatSubmessage>(&sm)) {
                if (!heard_) {
                    heard_ = true;
                    // Starts here: what it lacks up to the announced last is given up.
                    for (SequenceNumber sn = next_; sn <= hb->last_sn; ++sn) {
                        if (!have_.contains(sn)) given_up_.push_back(sn);
                    }
                    for (SequenceNumber sn : given_up_) gone_.insert(sn);
                }
                last_announced_ = std::max(last_announced_, hb->last_sn);
                for (SequenceNumber sn = next_; sn < hb->first_sn; ++sn) gone_.insert(sn);
                advance();
                std::vector<SequenceNumber> missing;
                for (SequenceNumber sn = next_; sn <= last_announced_; ++sn) {
                    if (!have_.contains(sn) && !gone_.contains(sn)) missing.push_back(sn);
                }
                answer = acknack(next_, missing, true);
            }
        }
        advance();
        return answer;
    }
    // Delivered in order, and given up.
    const std::vector<SequenceNumber>& delivered() const { return delivered_; }
    const std::vector<SequenceNumber>& given_up() const { return given_up_; }

private:
    void advance() {
        if (!heard_) return;  // nothing is delivered before it knows where it starts
        while (have_.contains(next_) || gone_.contains(next_)) {
            if (have_.contains(next_)) delivered_.push_back(next_);
            ++next_;
        }
    }

    ReliableWriter& w_;
    std::optional<std::uint64_t> ask_every_ms_;
    bool matched_ = false;
    bool heard_ = false;
    std::optional<std::uint64_t> next_ask_ms_;
    SequenceNumber next_ = 1;
    SequenceNumber last_announced_ = 0;
    std::set<SequenceNumber> have_;
    std::set<SequenceNumber> gone_;
    std::vector<SequenceNumber> delivered_;
    std::vector<SequenceNumber> given_up_;
};

// The writer learns of a reader of a participant that talks to us; the
// reader matches the writer three seconds later (it was busy resolving the
// writer's type), once the writer's first HEARTBEATs are long gone. A fifth
// of all datagrams are lost, both ways, and the first ACKNACK the reader
// sends may be among them. The reader counts as matched (the writer heard
// from it) within a few seconds of its match in every run; the application
// then writes 10 samples 10 ms apart, and the reader gets every one of them,
// however many HEARTBEATs and DATA are lost: the HEARTBEATs it hears before
// it answers one announce nothing written since the writer learnt of it.
TEST(HeartbeatPacing, AReaderThatStartsAtTheFirstHeartbeatItHearsGetsEverySampleWrittenOnceItCounts) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> asks_every_ms;
    };
    const std::vector<Case> cases = {
        {"asks once", std::nullopt},
        {"asks every second until it hears one", 1000},
    };
    constexpr std::uint64_t kMatchAt = 3000;
    constexpr std::uint64_t kSamples = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t slowest_count = 0;
        for (std::uint64_t seed = 1; seed <= 200; ++seed) {
            SCOPED_TRACE(testing::Message() << "seed " << seed);
            net::SplitMix64 rng(seed);
            ReliableWriter w(wt::config());
            ReaderProxy p = wt::proxy(1);
            p.participant_answers = true;
            w.add_reader_proxy(p);
            const Guid reader_guid = wt::reader_guid(1);
            FirstHeartbeatReader reader(w, c.asks_every_ms);
            std::optional<std::uint64_t> counted_at;
            std::uint64_t written = 0;
            std::uint64_t now_ms = 0;
            // The writer's datagrams reach the reader, or are lost; its
            // answers reach the writer (which ticks at once), or are lost.
            std::function<void(OutboundResult)> carry = [&](OutboundResult out) {
                ASSERT_TRUE(out.has_value());
                for (const auto& d : *out) {
                    if (rng.chance(0.2)) continue;
                    auto parsed = decode_datagram(d.bytes);
                    ASSERT_TRUE(parsed.has_value());
                    auto answer = reader.receive(*parsed);
                    if (!answer || rng.chance(0.2)) continue;
                    w.handle_acknack(reader_guid, *answer);
                    carry(w.tick(ms(now_ms)));
                }
            };
            for (; now_ms < kMatchAt + 20'000; now_ms += 5) {
                if (now_ms == kMatchAt) reader.match(now_ms);
                if (auto own = reader.own_acknack(now_ms); own && !rng.chance(0.2)) {
                    w.handle_acknack(reader_guid, *own);
                    carry(w.tick(ms(now_ms)));
                }
                if (!counted_at && w.reader_proxies()[0].heard_from) counted_at = now_ms;
                if (counted_at && written < kSamples && now_ms >= *counted_at + written * 10) {
                    carry(w.write(wt::payload_of(8)));
                    w.plan_heartbeats(ms(now_ms));
                    ++written;
                }
                carry(w.tick(ms(now_ms)));
                if (testing::Test::HasFatalFailure()) return;
            }
            ASSERT_TRUE(counted_at.has_value());
            slowest_count = std::max(slowest_count, *counted_at - kMatchAt);
            EXPECT_LE(*counted_at - kMatchAt, 5000u);
            EXPECT_TRUE(reader.given_up().empty());
            std::vector<SequenceNumber> all;
            for (SequenceNumber sn = 1; sn <= static_cast<SequenceNumber>(kSamples); ++sn) all.push_back(sn);
            EXPECT_EQ(reader.delivered(), all);
        }
        RecordProperty(std::string("slowest count (ms) ") + c.name, static_cast<int>(slowest_count));
    }
}

// A writer that writes on every tick to a reader that answers each
// HEARTBEAT: at most one HEARTBEAT a period, not one a tick, and none once
// the stream stops and is acknowledged.
TEST(HeartbeatPacing, AStreamingWriterHeartbeatsAtMostOncePerPeriod) {
    Exchange x(options());
    constexpr std::uint64_t kSamples = 2000;  // 10 s at one sample per tick
    for (std::uint64_t n = 1; n <= kSamples; ++n) {
        ASSERT_TRUE(x.net.write(x.writer, net::exchange_payload(n, 64)));
        x.net.step(kTick);
    }
    const auto streamed = x.net.stats().heartbeats;
    // At the start a few more: until the reader answers one, its HEARTBEATs
    // announce nothing written after it was added, and its answer draws the
    // full one at once.
    EXPECT_LE(streamed, 10'000u / 100 + 3);
    EXPECT_GE(streamed, 10'000u / 100 / 2);  // it does keep asking while samples come
    ASSERT_TRUE(x.net.run_until([&] { return x.got.size() == kSamples; }, ms(1000)));
    x.net.run_for(ms(1000));
    const auto settled = x.net.stats().sent;
    x.net.run_for(kMinute);
    EXPECT_EQ(x.net.stats().sent, settled);
    x.expect_clean();
}

// The newest number the HEARTBEATs among `datagrams` announce, if any.
std::optional<SequenceNumber> heartbeat_last(const std::vector<OutboundDatagram>& datagrams) {
    std::optional<SequenceNumber> last;
    for (const auto& d : datagrams) {
        auto parsed = decode_datagram(d.bytes);
        if (!parsed) continue;
        for (const auto& sm : parsed->submessages) {
            if (const auto* hb = std::get_if<HeartbeatSubmessage>(&sm)) last = std::max(last.value_or(0), hb->last_sn);
        }
    }
    return last;
}

// The owner ticks a writer only when next_heartbeat_due() says so (but not
// sooner than a tick period after the previous tick). A writer that writes
// every millisecond to a reader in step, which answers each HEARTBEAT at once
// (acknowledging all it announced, while the next samples are already on
// their way): once the reader's next HEARTBEAT is planned, no write and no
// answer asks for an earlier tick. Planned by the tick that first sees the
// reader lacking the newest sample, that is two ticks a period (the
// HEARTBEAT, and planning the next one); planned by the write itself
// (plan_heartbeats), one. Not one every tick period.
TEST(HeartbeatPacing, AStreamingWriterAsksForATickOnlyWhenAHeartbeatIsDue) {
    struct Case {
        const char* name;
        bool write_plans;
        std::size_t most_ticks;  // in 2 s
    };
    const std::vector<Case> cases = {
        {"planned by the tick", false, 2 * (2000 / 100) + 2},
        {"planned by the write", true, 2000 / 100 + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReliableWriter w(wt::config());
        w.add_reader_proxy(wt::proxy(1));
        const Guid reader = wt::reader_guid(1);
        std::size_t ticks = 0;
        std::size_t heartbeats = 0;
        std::optional<Duration> last_tick;
        for (Duration now = Duration::zero(); now < ms(2000); now = now.saturating_add(ms(1))) {
            ASSERT_TRUE(w.write(wt::payload_of(8)));
            if (c.write_plans) w.plan_heartbeats(now);
            const auto due = w.next_heartbeat_due();
            if (!due || now < *due) continue;
            if (last_tick && now < last_tick->saturating_add(kTick)) continue;
            last_tick = now;
            ++ticks;
            auto out = w.tick(now);
            ASSERT_TRUE(out.has_value());
            if (const auto last = heartbeat_last(*out)) {
                ++heartbeats;
                // The owner ticks right after an ACKNACK (its repairs leave at once).
                w.handle_acknack(reader, *last + 1, std::vector<SequenceNumber>{});
                ASSERT_TRUE(w.tick(now).has_value());
            }
        }
        EXPECT_GE(heartbeats, 2000u / 100 - 2);
        EXPECT_LE(heartbeats, 2000u / 100 + 1);
        EXPECT_LE(ticks, c.most_ticks);
    }
}

}  // namespace
}  // namespace kaldrin::rtps
