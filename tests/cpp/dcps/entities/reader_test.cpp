// The take path and the waits of a data reader, on readers fed through a
// channel of the test's own: the order of inbox and channel, lifecycle
// changes (disposed and unregistered applies both), the time-based filter,
// exclusive ownership, a malformed sample among good ones (dropped and
// counted, the others returned), shape payloads in every encapsulation
// (real bytes of other implementations, big-endian and XCDR2 ones built by
// hand), wait_for_data from another thread, and offline readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "dcps/entities/data_reader.hpp"
#include "dcps/services/raw_bytes.hpp"
#include "dcps/services/shape_type.hpp"
#include "entities_test_support.hpp"
#include "rtps/wire/datagram.hpp"
#include "support/fixtures.hpp"

namespace kaldrin::dcps {
namespace {

using test::Clock;
using test::data_item;
using test::lifecycle_item;
using test::offline_participant;
using namespace std::chrono_literals;

// Prepends the 4-byte encapsulation header, with both option bytes zero, and lets the encoder
// append the body after it. A failed encode is recorded by EXPECT_TRUE without stopping the test,
// so the caller still gets whatever bytes were written.
std::vector<std::uint8_t> le_shape(const ShapeType& s) {
    std::vector<std::uint8_t> out{0x00, 0x01, 0x00, 0x00};  // CDR_LE
    EXPECT_TRUE(ShapeType::encode(s, out));
    return out;
}

// The body of `s` big-endian (XCDR1 and XCDR2 lay this type out alike).
std::vector<std::uint8_t> be_body(const ShapeType& s) {
    std::vector<std::uint8_t> out;
    auto u32 = [&](std::uint32_t v) {
        // Counting i down from 3 emits the most significant byte first. A negative field cast to
        // uint32 keeps its two's-complement bits, so -5 becomes FF FF FF FB.
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    // The string length counts the terminating NUL, so "GREEN" is written as length 6, followed by
    // its five characters and a zero byte.
    u32(static_cast<std::uint32_t>(s.color.size() + 1));
    out.insert(out.end(), s.color.begin(), s.color.end());
    out.push_back(0);
    while (out.size() % 4 != 0) out.push_back(0);
    // After the padding the integers start on a 4-byte boundary. For "GREEN" that is 4 + 6 = 10
    // bytes, padded to 12, plus three integers, giving a 24-byte body.
    u32(static_cast<std::uint32_t>(s.x));
    u32(static_cast<std::uint32_t>(s.y));
    u32(static_cast<std::uint32_t>(s.shapesize));
    return out;
}

// Byte 1 carries the representation id, and bytes 0, 2 and 3 stay zero because the vector is
// value-initialised. For example, id 0x06 with a 24-byte body gives 28 bytes.
std::vector<std::uint8_t> with_header(std::uint8_t id, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out(4 + body.size());
    out[1] = id;
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

// A delimited XCDR2 payload: the 4-byte length, then the body.
std::vector<std::uint8_t> delimited(std::uint8_t id, const std::vector<std::uint8_t>& body, bool little_endian) {
    // Eight header bytes: the 4-byte encapsulation header, then the body length in the chosen byte
    // order. The 24-byte kGreen body gives 18 00 00 00 little-endian or 00 00 00 18 big-endian, so
    // each delimited case is 32 bytes.
    std::vector<std::uint8_t> out(8 + body.size());
    out[1] = id;
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * (little_endian ? i : 3 - i)));
    std::copy(body.begin(), body.end(), out.begin() + 8);
    return out;
}

// Unlike le_shape, this adds no header, so the little-endian body can be wrapped under the XCDR2
// ids 0x07 and 0x09.
std::vector<std::uint8_t> le_body(const ShapeType& s) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(ShapeType::encode(s, out));
    return out;
}

// The serialized payload of the (first) user DATA in a captured message.
std::vector<std::uint8_t> fixture_payload(const std::string& file) {
    // Reads a captured datagram and returns the payload of the first DATA submessage that carries
    // one; submessages of other kinds are skipped.
    const auto bytes = test::read_rtps_fixture(file);
    auto parsed = rtps::decode_datagram(bytes);
    EXPECT_TRUE(parsed);
    for (const auto& sub : parsed->submessages) {
        if (const auto* d = std::get_if<rtps::DataSubmessage>(&sub); d && d->serialized_payload) {
            return *d->serialized_payload;
        }
    }
    // With no such payload it records a failure and returns an empty vector, so the case then also
    // fails its own size check.
    ADD_FAILURE() << "no DATA payload in " << file;
    return {};
}

// Only the colour is set and the other fields are zero. The tests use this hash to address the
// instance that data of that colour falls into, as the lifecycle test shows by finding "A" after
// sending data for A.
cdr::KeyHash key_of(const std::string& colour) { return ShapeType::key(ShapeType{colour, 0, 0, 0}).hash; }

// Each test passes its own topic name, so readers in one participant never share a topic.
Topic<ShapeType> shape_topic(const DomainParticipant& p, const std::string& name) {
    return *p.create_topic<ShapeType>(name);
}
Topic<RawBytes> bytes_topic(const DomainParticipant& p, const std::string& name) {
    return *p.create_topic<RawBytes>(name);
}

// A freshly fed reader with nothing sent: take succeeds with an empty list rather than an error,
// and no instance is tracked.
TEST(Take, NothingReceivedGivesAnEmptyList) {
    auto p = offline_participant();
    auto f = test::fed_reader(p, shape_topic(p, "take-empty"));
    auto got = f.reader->take();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(f.reader->instances().size(), 0u);
}

TEST(Take, InboxFirstThenChannelInArrivalOrder) {
    auto p = offline_participant();
    auto f = test::fed_reader(p, shape_topic(p, "take-order"));
    f.tx.send(data_item(le_shape({"A", 1, 0, 0})));
    // The wait moves A out of the channel, while B and C sent afterwards stay in the channel. The
    // take below must therefore drain the inbox before the channel to give A, B, C.
    ASSERT_TRUE(f.reader->wait_for_data(foundation::Duration::from_millis(100)));  // A moves into the inbox
    f.tx.send(data_item(le_shape({"B", 2, 0, 0})));
    f.tx.send(data_item(le_shape({"C", 3, 0, 0})));
    auto got = f.reader->take();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].color, "A");
    EXPECT_EQ((*got)[1].color, "B");
    EXPECT_EQ((*got)[2].color, "C");
    EXPECT_TRUE(f.reader->take()->empty()) << "each item is taken once";
    EXPECT_EQ(f.reader->instances().size(), 0u) << "shared ownership, no filter: data leaves the tracker alone";
}

// Five items arrive but only the two data items produce samples; the three lifecycle items change
// instance state without yielding a sample.
TEST(Take, LifecycleChangesUpdateInstances) {
    auto p = offline_participant();
    auto f = test::fed_reader(p, shape_topic(p, "take-lifecycle"));
    f.tx.send(data_item(le_shape({"A", 1, 0, 0})));
    f.tx.send(lifecycle_item(key_of("A"), rtps::ChangeKind::NotAliveDisposed));
    f.tx.send(data_item(le_shape({"B", 2, 0, 0})));
    f.tx.send(lifecycle_item(key_of("B"), rtps::ChangeKind::NotAliveUnregistered));
    f.tx.send(lifecycle_item(key_of("C"), rtps::ChangeKind::NotAliveDisposedUnregistered));
    auto got = f.reader->take();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].color, "A");
    EXPECT_EQ((*got)[1].color, "B");
    const auto& t = f.reader->instances();
    // lookup yields a handle that is dereferenced directly; the ASSERT below checks the records
    // fetched by handle.
    const auto a = t.get_by_handle(*t.lookup(key_of("A")));
    const auto b = t.get_by_handle(*t.lookup(key_of("B")));
    const auto c = t.get_by_handle(*t.lookup(key_of("C")));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->state, InstanceState::NotAliveDisposed);
    // Disposing alone leaves the no-writers time unset, whereas unregistering B moves it to
    // NotAliveNoWriters.
    EXPECT_FALSE(a->no_writers_at);
    EXPECT_EQ(b->state, InstanceState::NotAliveNoWriters);
    // Disposed and unregistered: both applied.
    EXPECT_EQ(c->state, InstanceState::NotAliveDisposed);
    // C never received data, yet a lifecycle item alone creates its instance and sets both
    // timestamps.
    EXPECT_TRUE(c->disposed_at);
    EXPECT_TRUE(c->no_writers_at);
    const auto kc = key_of("C");
    EXPECT_EQ(c->key_holder, std::vector<std::uint8_t>(kc.begin(), kc.end())) << "the key hash is the holder";
}

TEST(Take, AutopurgeRemovesDisposedInstances) {
    auto p = offline_participant();
    qos::DataReaderQos q;
    // With a zero delay, a disposed instance is purged as soon as a take sees it as already
    // disposed.
    q.reader_data_lifecycle.autopurge_disposed_samples_delay = qos::QOS_DURATION_ZERO;
    auto f = test::fed_reader(p, shape_topic(p, "take-purge"), q);
    f.tx.send(lifecycle_item(key_of("A"), rtps::ChangeKind::NotAliveDisposed));
    ASSERT_TRUE(f.reader->take());
    // The instance survives the take that applied the dispose; only the following take removes it.
    EXPECT_EQ(f.reader->instances().size(), 1u);
    ASSERT_TRUE(f.reader->take());
    EXPECT_EQ(f.reader->instances().size(), 0u) << "purged by the next take";
}

// --- malformed samples ---------------------------------------------------------------

TEST(Take, MalformedSampleIsDroppedAndCountedTheOthersReturned) {
    auto p = offline_participant();
    auto f = test::fed_reader(p, shape_topic(p, "take-malformed"));
    const auto full = le_shape({"RED", 1, 2, 3});
    // 4 header bytes, then 8 for the colour (4-byte length 4 plus "RED" and its NUL), then 4 for
    // x, then 2 of y's 4 bytes: 18 bytes, so the decode runs out inside y.
    const std::vector<std::uint8_t> cut(full.begin(), full.begin() + 4 + 8 + 4 + 2);  // y cut short
    f.tx.send(data_item(le_shape({"A", 1, 0, 0})));
    f.tx.send(data_item(cut));
    f.tx.send(data_item(with_header(0x03, {1, 2, 3, 4})));  // PL_CDR_LE: not this type's form
    f.tx.send(data_item(le_shape({"B", 2, 0, 0})));
    // Two undecodable items do not make the take fail; they are dropped, and the counter checked
    // below goes up by one for each.
    auto got = f.reader->take();
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].color, "A");
    EXPECT_EQ((*got)[1].color, "B");
    EXPECT_EQ(f.reader->undecodable_samples(), 2u);
}

TEST(Take, ItemWhoseRangeLeavesItsBufferGivesNoValue) {
    auto p = offline_participant();
    auto f = test::fed_reader(p, bytes_topic(p, "take-range"));
    // End 10 lies past the 6-byte buffer.
    auto bad = data_item({0, 1, 0, 0, 9, 9});
    std::get<UserSample::Data>(bad.value).end = 10;
    // The end of 4 lies before the offset 5 given to data_item, so the range runs backwards.
    auto backwards = data_item({0, 1, 0, 0, 9, 9}, 5);
    std::get<UserSample::Data>(backwards.value).end = 4;
    f.tx.send(std::move(bad));
    f.tx.send(std::move(backwards));
    f.tx.send(data_item({0, 1, 0, 0}));  // an empty body is a sample
    f.tx.send(data_item({0, 1, 0, 0, 7, 8}));
    auto got = f.reader->take();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 2u);
    // The header-only item gives a sample with an empty value; the two bad ranges gave none.
    EXPECT_TRUE((*got)[0].value.empty());
    EXPECT_EQ((*got)[1].value, (std::vector<std::uint8_t>{7, 8}));
}

// --- shape encapsulations ----------------------------------------------------------------

struct PayloadCase {
    // Used both in the topic name and as the gtest case name, so it must hold only letters, digits
    // and underscores.
    const char* name;
    // A function rather than bytes, so fixture files are read when each case runs and any failure
    // while building the payload is charged to that case.
    std::function<std::vector<std::uint8_t>()> payload;
    ShapeType expected;
};

class ShapeEncapsulations : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(ShapeEncapsulations, DecodedByTheirHeader) {
    auto p = offline_participant();
    // Each case gets its own topic. The decoder is chosen by the representation id in byte 1 of
    // the payload.
    auto f = test::fed_reader(p, shape_topic(p, std::string("enc-") + GetParam().name));
    f.tx.send(data_item(GetParam().payload()));
    auto got = f.reader->take();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 1u) << "undecodable: " << f.reader->undecodable_samples();
    EXPECT_EQ((*got)[0], GetParam().expected);
}

// Chosen to catch byte-order and sign errors: -5 checks the two's-complement round trip, 70000
// needs more than 16 bits, and the 5-letter colour needs 2 bytes of padding.
const ShapeType kGreen{"GREEN", -5, 70000, 30};

// Three payloads are captured from other implementations and all carry BLUE 10 20 30. The other
// five are built here for ids 0x00, 0x06, 0x07, 0x08 and 0x09, the big-endian ones sharing one
// body layout for XCDR1 and XCDR2.
INSTANTIATE_TEST_SUITE_P(
    Headers, ShapeEncapsulations,
    ::testing::Values(PayloadCase{"cyclone_xcdr1_le", [] { return fixture_payload("cyclone/08-user-data-xcdr1.bin"); },
                                  ShapeType{"BLUE", 10, 20, 30}},
                      PayloadCase{"cyclone_xcdr2_le", [] { return fixture_payload("cyclone/10-user-data-xcdr2.bin"); },
                                  ShapeType{"BLUE", 10, 20, 30}},
                      PayloadCase{"fastdds_xcdr1_le", [] { return fixture_payload("fastdds/04-user-data-xcdr1.bin"); },
                                  ShapeType{"BLUE", 10, 20, 30}},
                      PayloadCase{"cdr_be", [] { return with_header(0x00, be_body(kGreen)); }, kGreen},
                      PayloadCase{"cdr2_be", [] { return with_header(0x06, be_body(kGreen)); }, kGreen},
                      PayloadCase{"cdr2_le", [] { return with_header(0x07, le_body(kGreen)); }, kGreen},
                      PayloadCase{"delimited_cdr2_be", [] { return delimited(0x08, be_body(kGreen), false); }, kGreen},
                      PayloadCase{"delimited_cdr2_le", [] { return delimited(0x09, le_body(kGreen), true); }, kGreen}),
    [](const auto& info) { return std::string(info.param.name); });

// --- time-based filter ------------------------------------------------------------------

qos::DataReaderQos separation(qos::QosDuration d) {
    // Leaves every other QoS at its default and sets only the minimum separation.
    qos::DataReaderQos q;
    q.time_based_filter.minimum_separation = d;
    return q;
}

// With 300 ms separation, RED 1 passes and RED 2, sent at once, is filtered. BLUE is another
// instance with its own timer, so it passes too, and samples keep arrival order.
TEST(TimeBasedFilter, MeasuresTakeTimesPerInstance) {
    auto p = offline_participant();
    auto f = test::fed_reader(p, shape_topic(p, "tbf"), separation(qos::qos_duration_from_millis(300)));
    f.tx.send(data_item(le_shape({"RED", 1, 0, 0})));
    f.tx.send(data_item(le_shape({"RED", 2, 0, 0})));
    f.tx.send(data_item(le_shape({"BLUE", 3, 0, 0})));
    auto first = f.reader->take();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u) << "one RED per separation, colours apart";
    EXPECT_EQ((*first)[0].x, 1);
    EXPECT_EQ((*first)[1].color, "BLUE");

    f.tx.send(data_item(le_shape({"RED", 4, 0, 0})));
    EXPECT_TRUE(f.reader->take()->empty()) << "within the separation of the last delivery";
    // 400 ms clears the 300 ms separation with 100 ms to spare, measured from the delivery of RED
    // 1.
    std::this_thread::sleep_for(400ms);
    f.tx.send(data_item(le_shape({"RED", 5, 0, 0})));
    auto later = f.reader->take();
    ASSERT_EQ(later->size(), 1u);
    EXPECT_EQ((*later)[0].x, 5);
}

// The reader called all keeps the default QoS and receives every sample. The reader called once
// filters each round against the first RED and first BLUE it delivered, so later rounds yield
// nothing.
TEST(TimeBasedFilter, ZeroPassesAllAndInfinitePassesOnePerColour) {
    auto p = offline_participant();
    auto all = test::fed_reader(p, shape_topic(p, "tbf-zero"));
    auto once = test::fed_reader(p, shape_topic(p, "tbf-inf"), separation(qos::QOS_DURATION_INFINITE));
    for (int i = 0; i < 3; ++i) {
        all.tx.send(data_item(le_shape({"RED", i, 0, 0})));
        once.tx.send(data_item(le_shape({"RED", i, 0, 0})));
        once.tx.send(data_item(le_shape({"BLUE", i, 0, 0})));
        (void)once.reader->take();
    }
    EXPECT_EQ(all.reader->take()->size(), 3u);
    once.tx.send(data_item(le_shape({"RED", 9, 0, 0})));
    EXPECT_TRUE(once.reader->take()->empty());
    // Filtered samples still leave their instances tracked: exactly one for RED and one for BLUE.
    EXPECT_EQ(once.reader->instances().size(), 2u);
}

// --- exclusive ownership ------------------------------------------------------------------

qos::DataReaderQos exclusive() {
    qos::DataReaderQos q;
    q.ownership.kind = qos::OwnershipKind::Exclusive;
    return q;
}

TEST(ExclusiveOwnership, StrongerWriterTakesOverTheWholeBytesTopic) {
    auto p = offline_participant();
    // A bytes topic has no key, so one instance, and one owner, covers the whole topic.
    auto f = test::fed_reader(p, bytes_topic(p, "own-bytes"), exclusive());
    const auto weak = test::writer_guid(1);
    const auto strong = test::writer_guid(2);
    // Arguments after the payload: body offset 4, the writer's GUID, and the strength the item
    // carries.
    f.tx.send(data_item({0, 1, 0, 0, 5}, 4, weak, 5));
    f.tx.send(data_item({0, 1, 0, 0, 55}, 4, weak, 5));
    auto before = f.reader->take();
    ASSERT_EQ(before->size(), 2u) << "the weaker writer's samples pass until the stronger one shows up";
    f.tx.send(data_item({0, 1, 0, 0, 7}, 4, strong, 7));
    // Refused because the stronger writer now owns the instance; only strength 7 items pass after
    // this point.
    f.tx.send(data_item({0, 1, 0, 0, 6}, 4, weak, 5));
    f.tx.send(data_item({0, 1, 0, 0, 77}, 4, strong, 7));
    auto after = f.reader->take();
    ASSERT_EQ(after->size(), 2u);
    EXPECT_EQ((*after)[0].value, std::vector<std::uint8_t>{7});
    EXPECT_EQ((*after)[1].value, std::vector<std::uint8_t>{77});
}

// Ownership is decided per instance: the higher strength wins, and among equal strengths the
// higher GUID does. The result is x 1 (RED, high), 3 (BLUE, low) and 4 (RED, low at strength 4),
// with RED 5 from high refused at strength 3.
TEST(ExclusiveOwnership, PerInstanceStrengthThenGuid) {
    auto p = offline_participant();
    auto f = test::fed_reader(p, shape_topic(p, "own-shapes"), exclusive());
    const auto low = test::writer_guid(1);
    const auto high = test::writer_guid(9);
    f.tx.send(data_item(le_shape({"RED", 1, 0, 0}), 4, high, 3));
    f.tx.send(data_item(le_shape({"RED", 2, 0, 0}), 4, low, 3));   // same strength, lower GUID: refused
    f.tx.send(data_item(le_shape({"BLUE", 3, 0, 0}), 4, low, 3));  // another instance: its own owner
    f.tx.send(data_item(le_shape({"RED", 4, 0, 0}), 4, low, 4));   // stronger: takes RED over
    // Refused: high's strength 3 is now below the strength 4 that took RED over.
    f.tx.send(data_item(le_shape({"RED", 5, 0, 0}), 4, high, 3));
    auto got = f.reader->take();
    ASSERT_TRUE(got);
    std::vector<int> xs;
    for (const auto& s : *got) xs.push_back(s.x);
    EXPECT_EQ(xs, (std::vector<int>{1, 3, 4}));
}

// --- waits ----------------------------------------------------------------------------------

TEST(WaitForData, ReturnsAtOnceWhenTheInboxHoldsAnItem) {
    auto p = offline_participant();
    auto f = test::fed_reader(p, bytes_topic(p, "wait-inbox"));
    auto l = std::make_shared<test::RecordingListener>();
    // The first wait pulls the item from the channel and fires data_available once.
    f.reader->set_listener(l, DATA_AVAILABLE_STATUS);
    f.tx.send(data_item({0, 1, 0, 0, 1}));
    ASSERT_TRUE(f.reader->wait_for_data(foundation::Duration::from_millis(100)));
    EXPECT_EQ(l->count("data_available"), 1u);
    f.tx.send(data_item({0, 1, 0, 0, 2}));
    const auto t0 = Clock::now();
    // The inbox already holds an item, so the wait returns at once without reading the channel.
    // That is why item 2 is still in the channel and only one listener call was made.
    ASSERT_TRUE(f.reader->wait_for_data(foundation::Duration::from_parts(5, 0)));
    EXPECT_LT(Clock::now() - t0, 50ms);
    EXPECT_EQ(l->count("data_available"), 1u) << "no listener call, the channel untouched";
    EXPECT_EQ(f.reader->inbox()->size(), 1u);
    // Take hands out the inbox item and then the channel item.
    EXPECT_EQ(f.reader->take()->size(), 2u);
}

TEST(WaitForData, SampleArrivingFromAnotherThread) {
    auto p = offline_participant();
    auto sub_listener = std::make_shared<test::RecordingListener>();
    auto f = test::fed_reader(p, bytes_topic(p, "wait-thread"));
    **f.reader->subscriber().inner()->listener.lock() =
        ListenerSlot<SubscriberListener>{sub_listener, DATA_ON_READERS_STATUS};
    auto l = std::make_shared<test::RecordingListener>();
    f.reader->set_listener(l, DATA_AVAILABLE_STATUS);
    // The sender is captured by copy, so the thread has its own handle to the channel.
    std::thread sender([tx = f.tx] {
        std::this_thread::sleep_for(100ms);
        tx.send(data_item({0, 1, 0, 0, 42}));
    });
    const auto t0 = Clock::now();
    auto r = f.reader->wait_for_data(foundation::Duration::from_parts(5, 0));
    const auto waited = Clock::now() - t0;
    sender.join();
    ASSERT_TRUE(r) << r.error();
    // The 90 ms lower bound leaves slack under the 100 ms sleep for timer granularity.
    EXPECT_GE(waited, 90ms);
    EXPECT_LT(waited, 2s);
    // Exactly one call reached each listener, each naming this reader's handle.
    EXPECT_EQ(l->calls(),
              (std::vector<test::RecordingListener::Call>{{"data_available", f.reader->instance_handle(), {}}}));
    EXPECT_EQ(sub_listener->calls(),
              (std::vector<test::RecordingListener::Call>{{"data_on_readers", f.reader->instance_handle(), {}}}));
    f.tx.send(data_item({0, 1, 0, 0, 43}));
    auto got = f.reader->take();
    ASSERT_EQ(got->size(), 2u);
    // 42 sits in the inbox from the wait, and 43 is in the channel behind it.
    EXPECT_EQ((*got)[0].value, std::vector<std::uint8_t>{42}) << "the waited-for sample comes first";
}

TEST(WaitForData, DisposeWakesTheWaitAndYieldsNoSample) {
    auto p = offline_participant();
    auto f = test::fed_reader(p, shape_topic(p, "wait-dispose"));
    auto l = std::make_shared<test::RecordingListener>();
    f.reader->set_listener(l, DATA_AVAILABLE_STATUS);
    // A lifecycle item with no sample still ends the wait and fires data_available.
    f.tx.send(lifecycle_item(key_of("RED"), rtps::ChangeKind::NotAliveDisposed));
    ASSERT_TRUE(f.reader->wait_for_data(foundation::Duration::from_millis(100)));
    EXPECT_EQ(l->count("data_available"), 1u);
    EXPECT_TRUE(f.reader->take()->empty());
    const auto h = f.reader->instances().lookup(key_of("RED"));
    ASSERT_TRUE(h);
    EXPECT_EQ(f.reader->instances().get_by_handle(*h)->state, InstanceState::NotAliveDisposed);
}

TEST(WaitForData, TimeoutAndDisconnection) {
    auto p = offline_participant();
    auto f = test::fed_reader(p, bytes_topic(p, "wait-timeout"));
    auto l = std::make_shared<test::RecordingListener>();
    // The mask has every bit set, so any listener call at all would show up in the check at the
    // end.
    f.reader->set_listener(l, ~StatusMask{0});
    auto t0 = Clock::now();
    // A zero timeout reports timeout at once instead of blocking.
    auto zero = f.reader->wait_for_data(foundation::Duration::zero());
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error(), DdsError::timeout());
    EXPECT_LT(Clock::now() - t0, 20ms);
    t0 = Clock::now();
    auto timed = f.reader->wait_for_data(foundation::Duration::from_millis(120));
    EXPECT_EQ(timed.error(), DdsError::timeout());
    // Lower bound of 115 ms against the 120 ms timeout, to allow for timer granularity.
    EXPECT_GE(Clock::now() - t0, 115ms);
    { auto gone = std::move(f.tx); }
    // With the test's sender destroyed at the end of the block above, the wait fails with a
    // precondition error instead of a timeout.
    auto disconnected = f.reader->wait_for_data(foundation::Duration::from_millis(100));
    ASSERT_FALSE(disconnected);
    EXPECT_EQ(disconnected.error(), DdsError::precondition_not_met("datareader rx disconnected"));
    EXPECT_TRUE(l->calls().empty()) << "no listener call on failure";
}

// Two threads that each wait and take on one reader while a writer feeds it:
// a wait that moves a sample into the inbox never lets the other thread's
// take hand out newer samples before it. Each thread sees the writer's
// samples in increasing order, and between them every sample once.
TEST(WaitForData, TwoThreadsWaitingAndTakingSeeTheWritersOrder) {
    auto p = offline_participant();
    auto f = test::fed_reader(p, bytes_topic(p, "wait-two-takers"));
    // Each sample body is its 4-byte sequence number in host byte order after the 4-byte header,
    // and the numbers run from 1 to N.
    constexpr std::uint32_t N = 20000;
    // Shared by both takers, so each loop stops once all N have been taken between them.
    std::atomic<std::uint32_t> taken{0};
    auto taker = [&](std::vector<std::uint32_t>& seen) {
        while (taken.load() < N) {
            (void)f.reader->wait_for_data(foundation::Duration::from_millis(20));
            auto got = f.reader->take();
            ASSERT_TRUE(got);
            for (const auto& s : *got) {
                std::uint32_t n = 0;
                // The value is the body after the header, so its first 4 bytes are the sequence
                // number.
                std::memcpy(&n, s.value.data(), 4);
                seen.push_back(n);
            }
            taken += static_cast<std::uint32_t>(got->size());
        }
    };
    std::vector<std::uint32_t> first, second;
    std::thread a([&] { taker(first); });
    std::thread b([&] { taker(second); });
    for (std::uint32_t i = 1; i <= N; ++i) {
        std::vector<std::uint8_t> bytes{0, 1, 0, 0, 0, 0, 0, 0};
        std::memcpy(bytes.data() + 4, &i, 4);
        f.tx.send(data_item(std::move(bytes)));
        // In small bursts, so that the takers often find the channel empty
        // and wait.
        if (i % 8 == 0) std::this_thread::sleep_for(20us);
    }
    a.join();
    b.join();
    for (const auto* seen : {&first, &second}) {
        std::size_t inversions = 0;
        // Counts neighbours that do not increase, so either a repeat or a step backwards makes the
        // count non-zero.
        for (std::size_t i = 1; i < seen->size(); ++i) inversions += (*seen)[i] <= (*seen)[i - 1];
        EXPECT_EQ(inversions, 0u);
    }
    std::vector<std::uint32_t> all(first);
    all.insert(all.end(), second.begin(), second.end());
    // Sorted, the union of both lists must be exactly 1..N, which rules out both lost and
    // duplicated samples.
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), N);
    for (std::uint32_t i = 0; i < N; ++i) ASSERT_EQ(all[i], i + 1);
}

TEST(WaitForData, TakeWaitsForAWaitInProgress) {
    auto p = offline_participant();
    auto f = test::fed_reader(p, bytes_topic(p, "wait-take"));
    // Waits up to 600 ms on an empty channel, holding it for the whole wait.
    std::thread waiter([r = f.reader] { (void)r->wait_for_data(foundation::Duration::from_millis(600)); });
    std::this_thread::sleep_for(100ms);
    const auto t0 = Clock::now();
    auto got = f.reader->take();
    // The take starts about 100 ms into the wait and is blocked until the waiter lets go of the
    // channel. The 200 ms bound shows it did not drain alongside the wait.
    EXPECT_GE(Clock::now() - t0, 200ms) << "the drain waits for the channel";
    waiter.join();
    EXPECT_TRUE(got);
}

// A check ends the wait at once, also one without deadline. It runs without
// rx held (a take from another thread gets through meanwhile), and an item
// that arrives while it runs stays in the channel: the cut wait moved
// nothing and called no listener; the next take returns the item.
TEST(WaitForData, CheckEndsTheWaitWithRxReleasedAndMovesNothing) {
    // Once with a finite deadline and once with none; each round gets a fresh participant and
    // reader.
    for (const auto timeout : {foundation::Duration::from_parts(10, 0), foundation::Duration::max()}) {
        auto p = offline_participant();
        auto f = test::fed_reader(p, bytes_topic(p, "wait-check"));
        auto l = std::make_shared<test::RecordingListener>();
        f.reader->set_listener(l, ~StatusMask{0});
        int calls = 0;
        bool take_got_through = false;
        const foundation::WaitCheck check = [&] {
            // The first two calls let the wait go on, so the check runs at least three times
            // before ending it.
            if (++calls < 3) return false;
            auto take = std::async(std::launch::async, [r = f.reader] { return r->take(); });
            // The take can only finish within 1 s if the wait is not holding rx while the check
            // runs.
            take_got_through = take.wait_for(1s) == std::future_status::ready;
            // Finishing the take before sending keeps it from taking item 7, so the final take
            // below is the one that sees it.
            take.wait();
            f.tx.send(data_item({0, 1, 0, 0, 7}));
            return true;
        };
        const auto t0 = Clock::now();
        auto r = f.reader->wait_for_data(timeout, check);
        // A check that ends the wait reports timeout, even with no deadline.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), DdsError::timeout());
        EXPECT_LT(Clock::now() - t0, 3s);
        // Exactly 3 shows the check is not called again after it returns true.
        EXPECT_EQ(calls, 3);
        EXPECT_TRUE(take_got_through) << "rx is held while the check runs";
        EXPECT_EQ(f.reader->inbox()->size(), 0u);
        EXPECT_TRUE(l->calls().empty());
        auto got = f.reader->take();
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), 1u);
        EXPECT_EQ((*got)[0].value, std::vector<std::uint8_t>{7});
    }
}

// With a check that goes on, an item arriving later ends the wait as
// without one.
TEST(WaitForData, CheckThatGoesOnLeavesTheWaitAsItIs) {
    auto p = offline_participant();
    auto f = test::fed_reader(p, bytes_topic(p, "wait-check-goes-on"));
    // The sender starts 150 ms later, so the wait calls the check several times before the item
    // arrives.
    std::thread sender([tx = f.tx] {
        std::this_thread::sleep_for(150ms);
        tx.send(data_item({0, 1, 0, 0, 9}));
    });
    int calls = 0;
    auto r = f.reader->wait_for_data(foundation::Duration::from_parts(10, 0), [&] {
        ++calls;
        return false;
    });
    sender.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_GE(calls, 2);
    // The item was moved into the inbox just as in a wait without a check.
    EXPECT_EQ(f.reader->inbox()->size(), 1u);
}

// --- offline readers -------------------------------------------------------------------------

TEST(OfflineReader, NeverReceivesAndNeverWaits) {
    auto p = offline_participant();
    auto topic = shape_topic(p, "offline-reader");
    // Made directly through a subscriber rather than fed_reader, so the reader has no channel and
    // no entity id.
    auto r = *p.create_subscriber({}).create_datareader(topic, {});
    auto l = std::make_shared<test::RecordingListener>();
    r->set_listener(l, ~StatusMask{0});
    EXPECT_FALSE(r->entity_id());
    const auto t0 = Clock::now();
    // A 2 s timeout still returns timeout at once, since nothing can ever arrive.
    auto w = r->wait_for_data(foundation::Duration::from_parts(2, 0));
    EXPECT_EQ(w.error(), DdsError::timeout());
    EXPECT_LT(Clock::now() - t0, 20ms) << "no waiting at all";
    EXPECT_TRUE(r->take()->empty());
    EXPECT_EQ(r->matched_publication_count(), 0u);
    EXPECT_EQ(r->sample_lost_status(), 0u);
    EXPECT_EQ(r->requested_deadline_missed_status(), 0u);
    EXPECT_EQ(r->wait_for_matched_publication(1, foundation::Duration::from_millis(50)).error(), DdsError::timeout());
    // Waiting for zero matched publications succeeds immediately, while waiting for one times out.
    EXPECT_TRUE(r->wait_for_matched_publication(0, foundation::Duration::zero()));
    EXPECT_TRUE(l->calls().empty());
}

TEST(ReaderCreation, QosReachesTheRecordUnchanged) {
    auto p = offline_participant();
    auto topic = bytes_topic(p, "reader-qos");
    qos::DataReaderQos q;
    // Partition, deadline and reliability are set away from their defaults, so an equal QoS from
    // qos() shows that creation did not change any of them.
    q.partition.names = {"a", "b"};
    q.deadline.period = qos::qos_duration_from_millis(250);
    q.reliability.kind = qos::ReliabilityKind::Reliable;
    auto r = p.create_subscriber({}).create_datareader(topic, q);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->qos(), q);
    EXPECT_EQ((*r)->topic_name(), "reader-qos");
}

}  // namespace
}  // namespace kaldrin::dcps
