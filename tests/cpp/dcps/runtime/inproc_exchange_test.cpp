// Two runtimes of one process in the same domain and group: their writers
// and readers are matched the moment the second of a pair registers (the
// in-process shortcut), and every written sample reaches the other runtime's
// reader through the hand-off, taken exactly once although the same
// datagram also arrives over the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/user_endpoint_config.hpp"
#include "runtime_test_support.hpp"

namespace kaldrin::dcps {
namespace {

using foundation::Duration;
using namespace std::chrono_literals;

std::shared_ptr<DcpsRuntime> must_start(std::int32_t domain, std::uint8_t tag) {
    if (!test::in_private_network()) {
        ADD_FAILURE() << "live runtime tests run in the private network namespace (scripts/netns-run)";
        return nullptr;
    }
    RuntimeConfig c;
    c.initial_announce_count = 0;
    c.spdp_announce_period = Duration::from_parts(60, 0);
    auto rt = DcpsRuntime::start(domain, test::test_prefix(tag), std::move(c));
    if (!rt) ADD_FAILURE() << "start failed: " << rt.error();
    return rt ? *rt : nullptr;
}

UserWriterConfig writer_config(const std::string& topic) {
    UserWriterConfig c;
    c.topic_name = topic;
    c.type_name = "kaldrin::RawBytes";
    c.reliable = true;
    c.history_depth = 1000;
    return c;
}

UserReaderConfig reader_config(const std::string& topic) {
    UserReaderConfig c;
    c.topic_name = topic;
    c.type_name = "kaldrin::RawBytes";
    c.reliable = true;
    return c;
}

InstanceHandle handle(const DcpsRuntime& rt, const rtps::EntityId& id) {
    return handle_of_guid(rtps::Guid{rt.guid_prefix, id});
}

bool contains(const std::vector<InstanceHandle>& handles, InstanceHandle h) {
    return std::find(handles.begin(), handles.end(), h) != handles.end();
}

std::vector<std::uint8_t> sample(std::uint32_t i) {
    std::vector<std::uint8_t> out(64, static_cast<std::uint8_t>(i));
    std::memcpy(out.data(), &i, 4);
    return out;
}

// The payloads of the data items taken now.
std::vector<std::vector<std::uint8_t>> take(UserSampleReceiver& rx) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& item : rx.drain()) {
        const auto* d = item.data();
        if (d == nullptr || d->start > d->end || d->end > d->payload->size()) continue;
        out.emplace_back(d->payload->begin() + static_cast<std::ptrdiff_t>(d->start),
                         d->payload->begin() + static_cast<std::ptrdiff_t>(d->end));
    }
    return out;
}

// Writes `count` samples on `w` and checks that `rx` takes each exactly once,
// in order, also after the network copies had time to arrive.
void exchange(DcpsRuntime& writer_rt, const rtps::EntityId& w, UserSampleReceiver& rx, std::uint32_t first,
              std::uint32_t count) {
    std::vector<std::vector<std::uint8_t>> want;
    std::vector<std::vector<std::uint8_t>> got;
    for (std::uint32_t i = first; i < first + count; ++i) {
        want.push_back(sample(i));
        ASSERT_TRUE(writer_rt.write_user_sample_borrowed(w, want.back()));
        // The hand-off delivers within the write.
        for (auto& p : take(rx)) got.push_back(std::move(p));
        ASSERT_EQ(got.size(), want.size()) << "sample " << i << " was not handed over within its write";
    }
    std::this_thread::sleep_for(500ms);
    for (auto& p : take(rx)) got.push_back(std::move(p));
    EXPECT_EQ(got, want);
}

TEST(InprocExchange, TwoRuntimesMatchAtOnceAndEachSampleIsTakenOnce) {
    const std::int32_t domain = 210;
    auto a = must_start(domain, 110);
    ASSERT_TRUE(a);
    // A writer before the second runtime exists: the new runtime pulls it.
    const auto a_writer = a->register_user_writer_kind(writer_config("AtoB"), false);
    ASSERT_TRUE(a_writer);
    auto b = must_start(domain, 111);
    ASSERT_TRUE(b);
    auto b_reader = b->register_user_reader_kind(reader_config("AtoB"), false);
    ASSERT_TRUE(b_reader);
    EXPECT_TRUE(contains(b->user_reader_matched_publication_handles(b_reader->first), handle(*a, *a_writer)));
    EXPECT_TRUE(contains(a->user_writer_matched_subscription_handles(*a_writer), handle(*b, b_reader->first)));

    // The other way round, reader first: the writer's announcement is pushed.
    auto a_reader = a->register_user_reader_kind(reader_config("BtoA"), false);
    ASSERT_TRUE(a_reader);
    const auto b_writer = b->register_user_writer_kind(writer_config("BtoA"), false);
    ASSERT_TRUE(b_writer);
    EXPECT_TRUE(contains(a->user_reader_matched_publication_handles(a_reader->first), handle(*b, *b_writer)));
    EXPECT_TRUE(contains(b->user_writer_matched_subscription_handles(*b_writer), handle(*a, a_reader->first)));

    exchange(*a, *a_writer, b_reader->second, 0, 200);
    exchange(*b, *b_writer, a_reader->second, 1000, 200);

    // With b's threads stopped nothing reaches it over the network: what it
    // takes now came by the hand-off.
    b->shutdown();
    exchange(*a, *a_writer, b_reader->second, 5000, 20);
    a->shutdown();
}

// Two runtimes of one process with a writer on `a` and a reader of its topic
// on `b`, where one participant ignores the other, or the other's endpoint.
// The writer counts the reader only when the reader takes its samples,
// as it would across processes: a reader whose participant ignores the
// writer never matches it and never hears from it. An ignore that comes once
// the pair is matched changes nothing, neither the count nor the delivery,
// as across processes.
TEST(InprocExchange, IgnoredPairsCountAsMatchedOnlyWhenSamplesFlow) {
    enum class Ignorer { Writers, Readers };
    enum class Target { Participant, Endpoint };
    enum class When { BeforeBoth, BetweenThem, AfterBoth };
    struct Case {
        const char* name;
        Ignorer ignorer;
        Target target;
        bool writer_first;
        When when;
        bool flows;
        // The reader's own count, where its participant decides it.
        std::optional<std::size_t> reader_count;
    };
    const Case cases[] = {
        {"reader's participant ignores the writer's, writer first", Ignorer::Readers, Target::Participant, true,
         When::BeforeBoth, false, 0},
        {"reader's participant ignores the writer's, reader first", Ignorer::Readers, Target::Participant, false,
         When::BeforeBoth, false, 0},
        {"reader's participant ignores the writer", Ignorer::Readers, Target::Endpoint, true, When::BetweenThem, false,
         0},
        {"writer's participant ignores the reader's", Ignorer::Writers, Target::Participant, true, When::BeforeBoth,
         false, std::nullopt},
        {"writer's participant ignores the reader", Ignorer::Writers, Target::Endpoint, false, When::BetweenThem, false,
         std::nullopt},
        {"reader's participant ignores the writer's once matched", Ignorer::Readers, Target::Participant, true,
         When::AfterBoth, true, 1},
        {"writer's participant ignores the reader's once matched", Ignorer::Writers, Target::Participant, false,
         When::AfterBoth, true, 1},
    };
    std::int32_t domain = 211;
    std::uint8_t tag = 112;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = must_start(domain, tag);
        auto b = must_start(domain, static_cast<std::uint8_t>(tag + 1));
        ++domain;
        tag = static_cast<std::uint8_t>(tag + 2);
        ASSERT_TRUE(a && b);
        const auto a_filter = std::make_shared<IgnoreFilter>();
        const auto b_filter = std::make_shared<IgnoreFilter>();
        a->attach_ignore_filter(a_filter);
        b->attach_ignore_filter(b_filter);

        std::optional<rtps::EntityId> w;
        std::optional<std::pair<rtps::EntityId, UserSampleReceiver>> r;
        const auto ignore = [&] {
            auto& filter = c.ignorer == Ignorer::Writers ? *a_filter : *b_filter;
            const auto& other = c.ignorer == Ignorer::Writers ? *b : *a;
            if (c.target == Target::Participant) {
                filter.ignore_participant(handle_of_guid(rtps::Guid{other.guid_prefix, rtps::ENTITYID_PARTICIPANT}));
            } else if (c.ignorer == Ignorer::Writers) {
                filter.ignore_subscription(handle(*b, r->first));
            } else {
                filter.ignore_publication(handle(*a, *w));
            }
        };
        const auto create = [&](bool writer) {
            if (writer) {
                auto created = a->register_user_writer_kind(writer_config("Ignored"), false);
                ASSERT_TRUE(created);
                w = *created;
            } else {
                auto created = b->register_user_reader_kind(reader_config("Ignored"), false);
                ASSERT_TRUE(created);
                r.emplace(std::move(*created));
            }
        };
        if (c.when == When::BeforeBoth) ignore();
        ASSERT_NO_FATAL_FAILURE(create(c.writer_first));
        if (c.when == When::BetweenThem) ignore();
        ASSERT_NO_FATAL_FAILURE(create(!c.writer_first));
        if (c.when == When::AfterBoth) {
            ASSERT_TRUE(contains(a->user_writer_matched_subscription_handles(*w), handle(*b, r->first)));
            ignore();
        }

        for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(a->write_user_sample_borrowed(*w, sample(i)));
        // Time for the network copies, the HEARTBEATs and any answer to them.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(take(r->second).size(), c.flows ? 5u : 0u);
        const auto writer_matched = a->user_writer_matched_subscription_handles(*w);
        EXPECT_EQ(writer_matched.size(), c.flows ? 1u : 0u);
        EXPECT_EQ(contains(writer_matched, handle(*b, r->first)), c.flows);
        if (c.reader_count) {
            EXPECT_EQ(b->user_reader_matched_publication_handles(r->first).size(), *c.reader_count);
        }
        a->shutdown();
        b->shutdown();
    }
}

}  // namespace
}  // namespace kaldrin::dcps
