/*
 * Checks Event, which holds a name, two numeric codes and an ordered list of key and value
 * attributes. Also checks the sink that null_sink returns. with_attr returns the event so that
 * calls chain, and every attribute is kept, even one whose key repeats.
 */
#include "foundation/observability.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kaldrin::foundation {
namespace {

TEST(Event, ConstructionHasNoAttributes) {
    Event ev("user_writer.created", 0, 0);
    EXPECT_EQ(ev.name(), "user_writer.created");
    EXPECT_TRUE(ev.attrs().empty());
    EXPECT_EQ(ev.class_code(), 0);
    EXPECT_EQ(ev.subclass_code(), 0);

    Event qos("user_writer.incompatible_qos", 1, 0);
    EXPECT_EQ(qos.class_code(), 1);
    EXPECT_EQ(qos.subclass_code(), 0);
}

TEST(Event, WithAttrKeepsInsertionOrderAndDuplicateKeys) {
    Event ev = Event("user_writer.matched", 0, 1)
                   .with_attr("topic", "Square")
                   .with_attr("guid", "01.02")
                   .with_attr("topic", "Circle")
                   .with_attr("empty", "");
    const std::vector<Event::Attr> expected = {
        {"topic", "Square"}, {"guid", "01.02"}, {"topic", "Circle"}, {"empty", ""}};
    EXPECT_EQ(ev.attrs(), expected);
    EXPECT_EQ(ev.class_code(), 0);
    EXPECT_EQ(ev.subclass_code(), 1);
}

// Changing and regrowing the source string after with_attr must leave the stored value untouched,
// so the event keeps its own text.
TEST(Event, ValueIsCopied) {
    std::string value = "before";
    Event ev = Event("user_reader.created", 0, 0).with_attr("topic", value);
    value.assign("after, and long enough to reallocate the buffer");
    ASSERT_EQ(ev.attrs().size(), 1u);
    EXPECT_EQ(ev.attrs()[0].second, "before");
}

TEST(NullSink, RecordLeavesTheEventUnchanged) {
    std::shared_ptr<Sink> sink = null_sink();
    Event ev = Event("user_writer.created", 0, 0).with_attr("topic", "Square");
    const Event copy = ev;
    sink->record(ev);
    EXPECT_EQ(ev, copy);

    // Shared between threads without a lock.
    std::vector<std::thread> threads;
    // Four threads share the sink through copies of the shared_ptr and record the same event 4000
    // times in all; the event must still equal its copy afterwards.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([sink, &ev] {
            for (int i = 0; i < 1000; ++i) sink->record(ev);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ev, copy);
}

}  // namespace
}  // namespace kaldrin::foundation
