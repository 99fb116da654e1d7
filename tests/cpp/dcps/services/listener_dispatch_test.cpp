/*
 * Checks the dispatch functions that pass a status to the first listener in a writer or reader
 * chain whose mask holds that status's bit, looking at the entity slot, then the publisher or
 * subscriber, then the participant. One Recorder class implements every listener operation,
 * records the operation name, the entity handle and the status fields, and may then run a
 * behaviour that throws or ends the thread. A parameterised table builds both chains from three
 * slot setups, dispatches one status and checks that exactly the chosen recorder, or none, saw the
 * call with the expected fields, and that no reference is kept afterwards. Further tests cover a
 * subscriber holding both data bits, containment of exceptions, a thread ending inside a listener
 * and the default operations.
 */
#include "dcps/services/listener_dispatch.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cctype>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"

namespace kaldrin::dcps {
namespace {

// One listener class serves every slot: a participant listener is a writer,
// reader, publisher and subscriber listener too. It records what it receives.
class Recorder final : public DomainParticipantListener {
public:
    // The name appears only in failure messages.
    explicit Recorder(std::string name) : name_(std::move(name)) {}

    // values holds the status fields in the order each override lists them, with handles cast to
    // int64 so every field fits one vector; expected_values uses the same order.
    struct Call {
        std::string op;
        InstanceHandle handle;
        std::vector<std::int64_t> values;  // the status fields, in order
    };
    std::vector<Call> calls;
    // What the next call does besides recording: nothing, or throw.
    std::function<void()> behaviour;

    // Fields: total count, its change, last instance handle.
    void on_offered_deadline_missed(InstanceHandle h, OfferedDeadlineMissedStatus s) override {
        rec("offered_deadline_missed", h,
            {s.total_count, s.total_count_change, static_cast<std::int64_t>(s.last_instance_handle)});
    }
    void on_liveliness_lost(InstanceHandle h, LivelinessLostStatus s) override {
        rec("liveliness_lost", h, {s.total_count, s.total_count_change});
    }
    // Fields: total, total change, current, current change, last subscription handle.
    void on_publication_matched(InstanceHandle h, PublicationMatchedStatus s) override {
        rec("publication_matched", h,
            {s.total_count, s.total_count_change, s.current_count, s.current_count_change,
             static_cast<std::int64_t>(s.last_subscription_handle)});
    }
    void on_data_available(InstanceHandle h) override { rec("data_available", h, {}); }
    void on_sample_lost(InstanceHandle h, SampleLostStatus s) override {
        rec("sample_lost", h, {s.total_count, s.total_count_change});
    }
    void on_sample_rejected(InstanceHandle h, SampleRejectedStatus s) override {
        rec("sample_rejected", h, {s.total_count, s.total_count_change});
    }
    void on_requested_deadline_missed(InstanceHandle h, RequestedDeadlineMissedStatus s) override {
        rec("requested_deadline_missed", h,
            {s.total_count, s.total_count_change, static_cast<std::int64_t>(s.last_instance_handle)});
    }
    // Fields: alive count, not-alive count, then their changes.
    void on_liveliness_changed(InstanceHandle h, LivelinessChangedStatus s) override {
        rec("liveliness_changed", h,
            {s.alive_count, s.not_alive_count, s.alive_count_change, s.not_alive_count_change});
    }
    void on_subscription_matched(InstanceHandle h, SubscriptionMatchedStatus s) override {
        rec("subscription_matched", h,
            {s.total_count, s.total_count_change, s.current_count, s.current_count_change,
             static_cast<std::int64_t>(s.last_publication_handle)});
    }
    void on_data_on_readers(InstanceHandle h) override { rec("data_on_readers", h, {}); }

    const std::string& name() const { return name_; }

private:
    // The call is recorded before the behaviour runs, so a listener that throws or ends its thread
    // still shows up in calls; the containment tests count on this.
    void rec(const char* op, InstanceHandle h, std::vector<std::int64_t> values) {
        calls.push_back({op, h, std::move(values)});
        if (behaviour) behaviour();
    }
    std::string name_;
};

// Every recorded call must carry this handle, showing dispatch passes the entity handle through
// unchanged.
constexpr InstanceHandle kEntity = 0x1234'5678'9ABC'DEF0ull;

// The eight statuses the two chains dispatch; the first five go through the reader chain, the rest
// through the writer chain.
enum class Status {
    DataAvailable,
    DataOnReaders,
    SampleLost,
    RequestedDeadlineMissed,
    SubscriptionMatched,
    OfferedDeadlineMissed,
    LivelinessLost,
    PublicationMatched,
};

// Returns the same names the Recorder overrides record, so a case's expected operation is
// op_of(status).
const char* op_of(Status s) {
    switch (s) {
        case Status::DataAvailable: return "data_available";
        case Status::DataOnReaders: return "data_on_readers";
        case Status::SampleLost: return "sample_lost";
        case Status::RequestedDeadlineMissed: return "requested_deadline_missed";
        case Status::SubscriptionMatched: return "subscription_matched";
        case Status::OfferedDeadlineMissed: return "offered_deadline_missed";
        case Status::LivelinessLost: return "liveliness_lost";
        case Status::PublicationMatched: return "publication_matched";
    }
    return "?";
}

// The mask bit each status is selected by; the table builds slot masks from these values and their
// complements.
StatusMask bit_of(Status s) {
    switch (s) {
        case Status::DataAvailable: return 0x0400;
        case Status::DataOnReaders: return 0x0200;
        case Status::SampleLost: return 0x0080;
        case Status::RequestedDeadlineMissed: return 0x0004;
        case Status::SubscriptionMatched: return 0x4000;
        case Status::OfferedDeadlineMissed: return 0x0002;
        case Status::LivelinessLost: return 0x0800;
        case Status::PublicationMatched: return 0x2000;
    }
    return 0;
}

// Status values handed on, and what the listener must see of them.
const SubscriptionMatchedStatus kSubMatched{3, 1, 2, -1, 0};
const PublicationMatchedStatus kPubMatched{5, 2, 4, 1, 0};
const RequestedDeadlineMissedStatus kReqDeadline{7, 3, 0};
const OfferedDeadlineMissedStatus kOffDeadline{9, 4, 0};

// Must mirror the constants above and the literal counts passed in dispatch (11, 6 and 13, 8); the
// two data statuses carry no fields, so the default is empty.
std::vector<std::int64_t> expected_values(Status s) {
    switch (s) {
        case Status::SampleLost: return {11, 6};
        case Status::SubscriptionMatched: return {3, 1, 2, -1, 0};
        case Status::PublicationMatched: return {5, 2, 4, 1, 0};
        case Status::RequestedDeadlineMissed: return {7, 3, 0};
        case Status::OfferedDeadlineMissed: return {9, 4, 0};
        case Status::LivelinessLost: return {13, 8};
        default: return {};
    }
}

// Reader statuses go to r and writer statuses to w, so each case only needs its slots filled in
// both chains.
void dispatch(Status s, const WriterListenerChain& w, const ReaderListenerChain& r) {
    switch (s) {
        case Status::DataAvailable: dispatch_data_available(r, kEntity); break;
        case Status::DataOnReaders: dispatch_data_on_readers(r, kEntity); break;
        case Status::SampleLost: dispatch_sample_lost(r, kEntity, 11, 6); break;
        case Status::RequestedDeadlineMissed: dispatch_requested_deadline_missed(r, kEntity, kReqDeadline); break;
        case Status::SubscriptionMatched: dispatch_subscription_matched(r, kEntity, kSubMatched); break;
        case Status::OfferedDeadlineMissed: dispatch_offered_deadline_missed(w, kEntity, kOffDeadline); break;
        case Status::LivelinessLost: dispatch_liveliness_lost(w, kEntity, 13, 8); break;
        case Status::PublicationMatched: dispatch_publication_matched(w, kEntity, kPubMatched); break;
    }
}

// A slot: absent, or present with a mask.
struct SlotSetup {
    bool present;
    StatusMask mask;
};
constexpr SlotSetup kNone{false, 0};
SlotSetup with(StatusMask m) { return {true, m}; }

// chosen is one-based so that 0 can mean no listener is called.
struct Case {
    std::string name;
    Status status;
    SlotSetup slots[3];  // entity, publisher/subscriber, participant
    int chosen;          // 1, 2, 3, or 0 for none
};

// For example "subscriber when own mask lacks the bit": the reader's 0x0200 lacks data-available's
// 0x0400, the subscriber holds it, so slot 2 is chosen. The data-on-readers rows show the reader
// slot is skipped for that status even when its mask (0x0600, all bits) holds the bit.
std::vector<Case> cases() {
    std::vector<Case> out = {
        {"own listener first", Status::DataAvailable, {with(0x0400), with(0x0400), with(0x0400)}, 1},
        {"mask 0 is like no listener", Status::DataAvailable, {with(0), kNone, with(0x0400)}, 3},
        {"subscriber when own mask lacks the bit", Status::DataAvailable, {with(0x0200), with(0x0400), kNone}, 2},
        {"data on readers only: data available goes nowhere", Status::DataAvailable, {with(0x0200), kNone, kNone}, 0},
        {"data on readers never asks the reader", Status::DataOnReaders, {with(0x0200), kNone, kNone}, 0},
        {"data on readers to the subscriber", Status::DataOnReaders, {with(0x0600), with(0x0200), with(0x0200)}, 2},
        {"data on readers to the participant",
         Status::DataOnReaders,
         {with(0xFFFFFFFF), with(0x0400), with(0x0200)},
         3},
        {"empty chain", Status::SubscriptionMatched, {kNone, kNone, kNone}, 0},
        {"other bits select nothing", Status::PublicationMatched, {with(~0x2000u), with(~0x2000u), with(0x1000)}, 0},
        {"publisher takes what the writer does not",
         Status::OfferedDeadlineMissed,
         {with(0x2000), with(0x0002), kNone},
         2},
        {"participant takes the rest", Status::PublicationMatched, {with(0x0002), with(0), with(0xFFFFFFFF)}, 3},
    };
    // Each status reaches the middle slot when only it holds the status's bit
    // and the others hold every other bit.
    for (Status s : {Status::DataAvailable, Status::DataOnReaders, Status::SampleLost, Status::RequestedDeadlineMissed,
                     Status::SubscriptionMatched, Status::OfferedDeadlineMissed, Status::LivelinessLost,
                     Status::PublicationMatched}) {
        // ~bit_of(s) holds every bit except the status's own, so only the middle slot can take it.
        out.push_back({std::string("bit of ") + op_of(s), s, {with(~bit_of(s)), with(bit_of(s)), with(~bit_of(s))}, 2});
        // With the bit in every slot the entity's listener wins, except for data-on-readers, which
        // never asks the reader and so lands on the subscriber.
        out.push_back({std::string("own bit of ") + op_of(s),
                       s,
                       {with(bit_of(s)), with(bit_of(s)), with(bit_of(s))},
                       s == Status::DataOnReaders ? 2 : 1});
    }
    return out;
}

class ListenerChainTable : public ::testing::TestWithParam<Case> {};

// The same recorder goes into the matching slot of both chains, so whichever chain dispatch uses
// sees the case's setup.
TEST_P(ListenerChainTable, CallsTheFirstListenerThatTakesTheStatus) {
    const Case& c = GetParam();
    std::shared_ptr<Recorder> rec[3] = {std::make_shared<Recorder>("entity"), std::make_shared<Recorder>("group"),
                                        std::make_shared<Recorder>("participant")};
    WriterListenerChain w;
    ReaderListenerChain r;
    if (c.slots[0].present) {
        w.writer = {rec[0], c.slots[0].mask};
        r.reader = {rec[0], c.slots[0].mask};
    }
    if (c.slots[1].present) {
        w.publisher = {rec[1], c.slots[1].mask};
        r.subscriber = {rec[1], c.slots[1].mask};
    }
    if (c.slots[2].present) {
        w.participant = {rec[2], c.slots[2].mask};
        r.participant = {rec[2], c.slots[2].mask};
    }
    dispatch(c.status, w, r);
    for (int i = 0; i < 3; ++i) {
        if (i + 1 == c.chosen) {
            ASSERT_EQ(rec[i]->calls.size(), 1u) << c.name << ": " << rec[i]->name();
            EXPECT_EQ(rec[i]->calls[0].op, op_of(c.status)) << c.name;
            EXPECT_EQ(rec[i]->calls[0].handle, kEntity) << c.name;
            EXPECT_EQ(rec[i]->calls[0].values, expected_values(c.status)) << c.name;
        } else {
            // The streamed message is only built when the expectation fails, that is when calls is
            // not empty, so calls[0] exists whenever it is read.
            EXPECT_TRUE(rec[i]->calls.empty()) << c.name << ": " << rec[i]->name() << " got " << rec[i]->calls[0].op;
        }
    }
    // Dispatch keeps no reference after it returns: each listener is held by
    // this test and by the two chains it is in, if any.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rec[i].use_count(), c.slots[i].present ? 3 : 1) << c.name;
}

// Non-alphanumeric characters in a case name become '_', since gtest accepts only letters, digits
// and underscores in parameter names.
INSTANTIATE_TEST_SUITE_P(Table, ListenerChainTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string n;
                             for (char ch : info.param.name)
                                 n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return n;
                         });

// The subscriber holds both bits, so it receives both dispatches, in the order they are made here.
TEST(ListenerDispatch, SubscriberWithBothDataBitsGetsDataOnReadersThenDataAvailable) {
    auto sub = std::make_shared<Recorder>("subscriber");
    ReaderListenerChain r;
    r.subscriber = {sub, DATA_ON_READERS_STATUS | DATA_AVAILABLE_STATUS};
    dispatch_data_on_readers(r, kEntity);
    dispatch_data_available(r, kEntity);
    ASSERT_EQ(sub->calls.size(), 2u);
    EXPECT_EQ(sub->calls[0].op, "data_on_readers");
    EXPECT_EQ(sub->calls[1].op, "data_available");
}

// Whatever a listener throws stays inside the dispatch: the caller goes on,
// no other slot is called, and the next dispatch works as before.
TEST(ListenerDispatch, ThrowingListenerIsContained) {
    // One standard exception, the fatal helper and a thrown non-class value; each is dispatched
    // through the same chains.
    const std::vector<std::pair<std::string, std::function<void()>>> throwers = {
        {"std exception", [] { throw std::runtime_error("listener failed"); }},
        {"fatal error", [] { fatal("listener fatal"); }},
        {"anything", [] { throw 42; }},
    };
    for (const auto& [name, thrower] : throwers) {
        auto own = std::make_shared<Recorder>("writer");
        auto pub = std::make_shared<Recorder>("publisher");
        own->behaviour = thrower;
        WriterListenerChain w;
        w.writer = {own, PUBLICATION_MATCHED_STATUS | LIVELINESS_LOST_STATUS};
        w.publisher = {pub, 0xFFFFFFFF};
        EXPECT_NO_THROW(dispatch_publication_matched(w, kEntity, kPubMatched)) << name;
        EXPECT_NO_THROW(dispatch_liveliness_lost(w, kEntity, LivelinessLostStatus{1, 1})) << name;
        // Both calls are recorded, and the publisher, whose mask holds every bit, is never called:
        // a throw does not pass the status on to the next slot.
        EXPECT_EQ(own->calls.size(), 2u) << name;
        EXPECT_TRUE(pub->calls.empty()) << name;
        // Without the thrower the same chain delivers again, so a contained throw leaves nothing
        // broken behind it.
        own->behaviour = nullptr;
        dispatch_publication_matched(w, kEntity, kPubMatched);
        EXPECT_EQ(own->calls.size(), 3u) << name;

        ReaderListenerChain r;
        auto reader = std::make_shared<Recorder>("reader");
        reader->behaviour = thrower;
        r.reader = {reader, 0xFFFFFFFF};
        EXPECT_NO_THROW(dispatch_data_available(r, kEntity)) << name;
        EXPECT_NO_THROW(dispatch_subscription_matched(r, kEntity, kSubMatched)) << name;
        EXPECT_EQ(reader->calls.size(), 2u) << name;
    }
}

// A listener may end its thread (pthread_exit, as an interpreter does to a
// thread that wants its lock back at shutdown): the thread's forced unwind
// is not contained but passes the dispatch, running the destructors of the
// frames above it, and the thread ends instead of the process aborting.
struct EndingThread {
    Status status;
    bool unwound = false;   // a destructor of the dispatching frame ran
    bool returned = false;  // the dispatch returned (it must not)
};

// Thread body. The MarkUnwound destructor only runs if the forced unwind passes through this
// frame, and returned is only set if dispatch comes back.
void* dispatch_and_end(void* arg) {
    auto& t = *static_cast<EndingThread*>(arg);
    struct MarkUnwound {
        bool& flag;
        ~MarkUnwound() { flag = true; }
    } mark{t.unwound};
    auto listener = std::make_shared<Recorder>("ending");
    listener->behaviour = [] { pthread_exit(nullptr); };
    WriterListenerChain w;
    w.writer = {listener, 0xFFFFFFFF};
    ReaderListenerChain r;
    // The listener also sits in the subscriber slot because data-on-readers skips the reader slot,
    // so every status reaches the listener that ends the thread.
    r.subscriber = {listener, 0xFFFFFFFF};  // the slot data-on-readers consults
    r.reader = {listener, 0xFFFFFFFF};
    dispatch(t.status, w, r);
    t.returned = true;
    return nullptr;
}

// One new thread per status: the join must succeed, the frame must have been unwound and the
// dispatch must never have returned.
TEST(ListenerDispatch, ThreadEndedInsideAListenerEnds) {
    for (Status s : {Status::DataAvailable, Status::DataOnReaders, Status::SampleLost,
                     Status::RequestedDeadlineMissed, Status::SubscriptionMatched, Status::OfferedDeadlineMissed,
                     Status::LivelinessLost, Status::PublicationMatched}) {
        EndingThread t{s};
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, dispatch_and_end, &t), 0);
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        EXPECT_TRUE(t.unwound) << op_of(s);
        EXPECT_FALSE(t.returned) << op_of(s);
    }
}

// The listener interfaces' defaults for the statuses nothing dispatches.
TEST(ListenerDispatch, DefaultOperationsIgnoreTheirStatus) {
    Recorder rec("r");
    DataWriterListener& w = rec;
    DataReaderListener& r = rec;
    TopicListener& t = rec;
    w.on_offered_incompatible_qos(kEntity, OfferedIncompatibleQosStatus{2, 4, {{4, 2}}});
    r.on_requested_incompatible_qos(kEntity, RequestedIncompatibleQosStatus{3, 10, {{4, 2}, {10, 1}}});
    t.on_inconsistent_topic(kEntity, InconsistentTopicStatus{1, 1});
    EXPECT_TRUE(rec.calls.empty());
}

}  // namespace
}  // namespace kaldrin::dcps
