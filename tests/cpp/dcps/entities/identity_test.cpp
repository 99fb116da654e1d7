// Identity of entities and participants: the host id's sources in their
// order, the GUID prefix layout and its time-and-counter word, and entity
// handles drawn in construction order (the first handles of a process and
// the wrap-around are checked in a process of their own).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "dcps/entities/entity_state.hpp"
#include "dcps/entities/participant_identity.hpp"

namespace kaldrin::dcps {
namespace {

// FNV-1a 32 test vectors.
constexpr std::uint32_t kFnvFoobar = 0xbf9cf968;  // "foobar"
constexpr std::uint32_t kFnvA = 0xe40c292c;       // "a"

struct HostIdCase {
    const char* name;
    std::optional<std::string> hostname;  // nothing: gethostname fails
    std::map<std::string, std::string> env;
    std::optional<std::string> etc_hostname;  // nothing: unreadable
    std::uint32_t expected;
};

// The fallback with t = 1000 and pid = 2.
constexpr std::uint32_t kFallback = 1000u + 2u * 0x9E3779B1u;

class HostIdSourcesTable : public ::testing::TestWithParam<HostIdCase> {};

TEST_P(HostIdSourcesTable, FirstUsableSourceWins) {
    const auto& c = GetParam();
    int env_reads = 0;
    HostIdSources s;
    s.hostname = [&] { return c.hostname; };
    s.env = [&](const char* name) -> std::optional<std::string> {
        ++env_reads;
        auto it = c.env.find(name);
        return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    s.etc_hostname = [&] { return c.etc_hostname; };
    s.realtime_nanos_low = [] { return 1000u; };
    s.process_id = 2;
    EXPECT_EQ(compute_host_id(s), c.expected) << c.name;
    if (c.hostname && !c.hostname->empty() && c.hostname->find('\xff') == std::string::npos) {
        EXPECT_EQ(env_reads, 0) << "a usable host name leaves the environment alone";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HostIdSourcesTable,
    ::testing::Values(
        HostIdCase{"host name", "foobar", {{"HOSTNAME", "a"}}, "a", kFnvFoobar},
        HostIdCase{"host name fails, HOSTNAME", std::nullopt, {{"HOSTNAME", "a"}}, "x", kFnvA},
        HostIdCase{"empty host name, HOSTNAME", "", {{"HOSTNAME", "foobar"}}, "x", kFnvFoobar},
        HostIdCase{"host name not UTF-8, COMPUTERNAME", "\xff\xfe", {{"COMPUTERNAME", "a"}}, "x", kFnvA},
        HostIdCase{"empty HOSTNAME ends the search", "", {{"HOSTNAME", ""}, {"COMPUTERNAME", "a"}}, "a", kFallback},
        HostIdCase{"/etc/hostname trimmed", std::nullopt, {}, "  foobar\n", kFnvFoobar},
        HostIdCase{"/etc/hostname only white space", std::nullopt, {}, " \t\n", kFallback},
        HostIdCase{"/etc/hostname unreadable", std::nullopt, {}, std::nullopt, kFallback},
        HostIdCase{"/etc/hostname not UTF-8", std::nullopt, {}, "ab\xc0", kFallback}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

TEST(GuidPrefix, ThreeLittleEndianWords) {
    const auto p = make_guid_prefix(0x11223344, 0x55667788, 0x99AABBCC);
    const std::array<std::uint8_t, 12> expected{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB, 0xAA, 0x99};
    EXPECT_EQ(p.bytes, expected);
}

TEST(GuidPrefix, CounterGoesIntoTheTopByte) {
    // Same nanosecond, consecutive constructions: byte 11 one larger.
    EXPECT_EQ(time_and_counter_word(0x00ABCDEF, 0), 0x00ABCDEFu);
    EXPECT_EQ(time_and_counter_word(0x00ABCDEF, 1), 0x01ABCDEFu);
    EXPECT_EQ(time_and_counter_word(0xFFABCDEF, 1), 0x00ABCDEFu) << "the carry out of the top byte is dropped";
    EXPECT_EQ(time_and_counter_word(7, 256), 7u) << "after 256 constructions the counter repeats";
    EXPECT_EQ(time_and_counter_word(7, 259), 0x03000007u);
}

TEST(GuidPrefix, LiveParticipantPrefixNamesHostAndProcess) {
    const auto a = next_participant_guid_prefix();
    const auto b = next_participant_guid_prefix();
    const auto host = participant_host_id();
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (const auto& p : {a, b}) {
        EXPECT_EQ(p.bytes[0] | p.bytes[1] << 8 | p.bytes[2] << 16 | static_cast<std::uint32_t>(p.bytes[3]) << 24, host);
        EXPECT_EQ(p.bytes[4] | p.bytes[5] << 8 | p.bytes[6] << 16 | static_cast<std::uint32_t>(p.bytes[7]) << 24, pid);
    }
    EXPECT_NE(a, b);
    EXPECT_EQ(participant_host_id(), host) << "computed once";
}

TEST(EntityHandles, DrawnInConstructionOrder) {
    const auto a = EntityState::create();
    const auto b = EntityState::create();
    const InstanceHandle c = allocate_entity_handle();
    EXPECT_NE(a->handle, 0u);
    EXPECT_EQ(b->handle, a->handle + 1);
    EXPECT_EQ(c, b->handle + 1);
}

// The helper reports the first handles of its own process.
std::string run_helper(const char* mode) {
    const std::string cmd = std::string(KALDRIN_TEST_HELPER_DIR) + "/kaldrin_helper_entities_peer " + mode;
    FILE* f = ::popen(cmd.c_str(), "r");
    if (f == nullptr) return "";
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f) != nullptr) out += buf;
    ::pclose(f);
    return out;
}

TEST(EntityHandles, FirstEntitiesOfAProcess) {
    // An offline participant made first: its built-in subscriber takes 1..9
    // (subscriber, then topic and reader of each built-in topic), the
    // participant 10, its first topic 11.
    EXPECT_EQ(run_helper("first-handles"), "builtin 1 2 3 4 5 6 7 8 9\nparticipant 10\ntopic 11\n");
}

TEST(EntityHandles, WrapSkipsZero) { EXPECT_EQ(run_helper("handle-wrap"), "18446744073709551615 1 2\n"); }

}  // namespace
}  // namespace kaldrin::dcps
