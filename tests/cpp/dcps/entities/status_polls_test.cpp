// What the writer and reader polls report: each change of a count once,
// with the total, its increase and (matched statuses) the current count and
// its change; the first matched poll always reports.
#include "dcps/entities/status_polls.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "dcps/services/status.hpp"

namespace kaldrin::dcps {
namespace {

struct MatchedCase {
    const char* name;
    std::vector<std::uint64_t> polls;
    // What each poll reports: nothing, or (total, total change, current, current change).
    std::vector<std::optional<std::array<std::int32_t, 4>>> reports;
};

class MatchedPolls : public ::testing::TestWithParam<MatchedCase> {};

template <class S>
void check_matched(const MatchedCase& c) {
    std::atomic<std::uint64_t> last{NEVER_POLLED};
    ASSERT_EQ(c.polls.size(), c.reports.size());
    for (std::size_t i = 0; i < c.polls.size(); ++i) {
        const auto got = matched_change<S>(last, c.polls[i]);
        ASSERT_EQ(got.has_value(), c.reports[i].has_value()) << c.name << " poll " << i;
        if (!got) continue;
        const auto& want = *c.reports[i];
        EXPECT_EQ(got->total_count, want[0]) << i;
        EXPECT_EQ(got->total_count_change, want[1]) << i;
        EXPECT_EQ(got->current_count, want[2]) << i;
        EXPECT_EQ(got->current_count_change, want[3]) << i;
    }
}

TEST_P(MatchedPolls, PublicationMatched) { check_matched<PublicationMatchedStatus>(GetParam()); }
TEST_P(MatchedPolls, SubscriptionMatched) { check_matched<SubscriptionMatchedStatus>(GetParam()); }

using R = std::array<std::int32_t, 4>;

INSTANTIATE_TEST_SUITE_P(
    Sequences, MatchedPolls,
    ::testing::Values(MatchedCase{"first_poll_with_nothing_matched", {0, 0}, {R{0, 0, 0, 0}, std::nullopt}},
                      MatchedCase{"first_poll_sees_one_then_it_leaves", {1, 0}, {R{1, 1, 1, 1}, R{1, 0, 0, -1}}},
                      MatchedCase{"two_to_one", {2, 1, 1}, {R{2, 2, 2, 2}, R{2, 0, 1, -1}, std::nullopt}},
                      MatchedCase{"growing", {0, 3, 5}, {R{0, 0, 0, 0}, R{3, 3, 3, 3}, R{5, 2, 5, 2}}},
                      MatchedCase{"low_32_bits", {0x1'0000'0002ull}, {R{2, 2, 2, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CountPolls, EachChangeOnceNeverNegative) {
    std::atomic<std::uint64_t> last{0};
    EXPECT_FALSE(count_change(last, 0)) << "nothing counted yet: no report";
    EXPECT_EQ(count_change(last, 3), (CountChange{3, 3}));
    EXPECT_EQ(count_change(last, 5), (CountChange{5, 2}));
    EXPECT_FALSE(count_change(last, 5));
    EXPECT_EQ(count_change(last, 4), (CountChange{4, 0})) << "a count that falls reports no negative change";
}

}  // namespace
}  // namespace kaldrin::dcps
