/*
 * Tests how a TopicLabelPolicy turns a topic name into the value of the topic label, and the
 * write-once ConfigCell that holds a MonitorConfig. A parameterized table runs apply over the
 * full, truncate, hash and omit policies. The ConfigCell tests check that only the first set
 * succeeds, also when threads race. An unset cell reports the full policy, and topic_labels then
 * uses that policy for the process-wide CONFIG.
 */
#include "monitor/config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kaldrin::monitor {
namespace {

// This is one row of the apply table. Its name becomes the test name, so it must be unique and use
// only letters, digits and underscores.
struct PolicyCase {
    const char* name;
    TopicLabelPolicy policy;
    std::string topic;
    // No value means the label is left out. An empty string means the label is present but empty.
    std::optional<std::string> expected;
};

class PolicyApply : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(PolicyApply, GivesTheLabelValue) {
    const PolicyCase& c = GetParam();
    EXPECT_EQ(c.policy.apply(c.topic), c.expected);
}

// truncate(n) counts characters, not bytes. truncate(3) on three two-byte characters keeps six
// bytes, and truncate(2) on a four-byte then a three-byte character keeps seven. The hash rows fix
// the text form as sixteen lowercase hex digits with leading zeros kept.
INSTANTIATE_TEST_SUITE_P(
    Monitor, PolicyApply,
    ::testing::Values(PolicyCase{"full", TopicLabelPolicy::full(), "Square", "Square"},
                      PolicyCase{"full_empty", TopicLabelPolicy::full(), "", ""},
                      PolicyCase{"truncate_zero_is_empty_not_absent", TopicLabelPolicy::truncate(0), "Square", ""},
                      PolicyCase{"truncate_shorter", TopicLabelPolicy::truncate(3), "Square", "Squ"},
                      PolicyCase{"truncate_exact", TopicLabelPolicy::truncate(6), "Square", "Square"},
                      PolicyCase{"truncate_longer_keeps_all", TopicLabelPolicy::truncate(100), "Square", "Square"},
                      PolicyCase{"truncate_two_byte_chars", TopicLabelPolicy::truncate(3),
                                 "\xC3\x84\xC3\x96\xC3\x9CXYZ", "\xC3\x84\xC3\x96\xC3\x9C"},
                      PolicyCase{"truncate_mixed_widths", TopicLabelPolicy::truncate(2),
                                 "\xF0\x9F\x98\x80\xE2\x82\xAC!", "\xF0\x9F\x98\x80\xE2\x82\xAC"},
                      // Names that are not valid UTF-8 are still cut at character starts,
                      // and n = 0 stays empty whatever the first byte is.
                      PolicyCase{"truncate_zero_leading_continuation", TopicLabelPolicy::truncate(0),
                                 "\x80\x80"
                                 "ab",
                                 ""},
                      PolicyCase{"truncate_leading_continuation_run_is_one_character", TopicLabelPolicy::truncate(2),
                                 "\x80\x80"
                                 "ab",
                                 "\x80\x80"
                                 "a"},
                      PolicyCase{"truncate_zero_empty_name", TopicLabelPolicy::truncate(0), "", ""},
                      PolicyCase{"hash_empty", TopicLabelPolicy::hash(), "", "cbf29ce484222325"},
                      PolicyCase{"hash_square", TopicLabelPolicy::hash(), "Square", "6641c258b0b51b26"},
                      PolicyCase{"hash_zero_padded", TopicLabelPolicy::hash(), "baa", "0039231913392937"},
                      PolicyCase{"omit", TopicLabelPolicy::omit(), "Square", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TopicLabelPolicy, DefaultIsFull) {
    EXPECT_EQ(TopicLabelPolicy{}.kind(), TopicLabelPolicy::Kind::Full);
    // truncate_len returns the n that was passed to truncate.
    EXPECT_EQ(TopicLabelPolicy::truncate(7).truncate_len(), 7u);
}

TEST(ConfigCell, CanBeSetOnlyOnce) {
    ConfigCell cell;
    EXPECT_FALSE(cell.get().has_value());
    EXPECT_EQ(cell.topic_label_policy(), TopicLabelPolicy::full());
    EXPECT_TRUE(cell.set(MonitorConfig{TopicLabelPolicy::hash()}));
    // A second set fails and leaves the first configuration in place.
    EXPECT_FALSE(cell.set(MonitorConfig{TopicLabelPolicy::omit()}));
    EXPECT_EQ(cell.topic_label_policy(), TopicLabelPolicy::hash());
    ASSERT_TRUE(cell.get().has_value());
    EXPECT_EQ(cell.get()->topic_label_policy, TopicLabelPolicy::hash());
}

TEST(ConfigCell, RacingSettersHaveOneWinner) {
    ConfigCell cell;
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    // Eight threads each try to set a different truncate length, and exactly one set may return
    // true. Which length wins is not fixed, so only the kind is checked.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&cell, &wins, t] {
            if (cell.set(MonitorConfig{TopicLabelPolicy::truncate(static_cast<std::uint64_t>(t))})) wins++;
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(cell.topic_label_policy().kind(), TopicLabelPolicy::Kind::Truncate);
}

TEST(Config, UnsetProcessConfigFallsBackToFull) {
    // Nothing in the system sets CONFIG, and this program does not either.
    EXPECT_FALSE(CONFIG.get().has_value());
    // With no configuration set, topic_labels applies the full policy and yields the single label
    // topic=Square.
    EXPECT_EQ(CONFIG.topic_label_policy(), TopicLabelPolicy::full());
    Labels l = topic_labels("Square");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l.pairs()[0].first, "topic");
    EXPECT_EQ(l.get("topic"), "Square");
}

}  // namespace
}  // namespace kaldrin::monitor
