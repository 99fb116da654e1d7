// Deterministic mutation test of the generic-message and token decoders:
// encoded messages are truncated at every length, bit-flipped, given forged
// counts and lengths at every aligned offset, spliced with each other and
// have bytes inserted and removed; every result is decoded. Nothing may crash
// (the sanitized build watches memory and undefined behaviour), every fault
// must be one of the fixed texts, whatever decodes must encode and decode to
// an equal message, and no decode may allocate more than its input justifies:
// every allocation is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "security/generic_message.hpp"
#include "security/token.hpp"
#include "support/counting_allocator.hpp"

namespace kaldrin::security {
namespace {

using Bytes = std::vector<std::uint8_t>;

template <typename F>
std::size_t allocated_by(F&& f) {
    test::AllocationScope scope;
    f();
    return scope.bytes();
}

// What a payload of n bytes justifies: the holder list reserves at most one
// holder per 12 bytes left (its smallest encoding), each property list one
// property per 8 bytes left, each binary list one per 8 bytes; texts and
// octets are copied only once they are known to fit, so they hold at most the
// input; vectors that grow past a reservation at most double. A count read
// from the input (up to 0xFFFFFFFF) never reaches an allocation unchecked.
std::size_t budget(std::size_t n) {
    const std::size_t per_byte =
        2 * (sizeof(DataHolder) / 12 + sizeof(token::WireProperty) / 8 + sizeof(BinaryProperty) / 8 + 2);
    return 2048 + per_byte * n;
}

const std::set<std::string>& known_faults() {
    static const std::set<std::string> s = {
        "generic_message: encapsulation-header truncated",
        "generic_message: only CDR_LE encapsulation supported",
        "generic_message: payload exceeds DoS cap",
        "generic_message: truncated",
        "generic_message: zero-length string (no NUL)",
        "generic_message: string > cap",
        "generic_message: missing terminating NUL",
        "generic_message: non-utf8",
        "generic_message: message_data sequence too long",
        "token: payload exceeds DoS cap",
        "token: truncated u32",
        "token: string exceeds cap",
        "token: truncated string",
        "token: string missing trailing NUL",
        "token: string not UTF-8",
        "token: property count exceeds cap",
        "token: binary_property count exceeds cap",
        "token: binary value exceeds cap",
        "token: truncated binary",
    };
    return s;
}

rtps::Guid guid(std::uint8_t seed) {
    rtps::Guid g;
    for (std::size_t i = 0; i < 12; ++i) g.prefix.bytes[i] = static_cast<std::uint8_t>(seed * 3 + i);
    g.entity_id.entity_key = {seed, 0, 1};
    g.entity_id.entity_kind = rtps::EntityKind::BuiltinWriterNoKey;
    return g;
}

std::vector<Bytes> seeds() {
    std::vector<Bytes> out;
    ParticipantGenericMessage m;
    m.message_identity = {guid(1), 1};
    m.related_message_identity = {guid(2), 0};
    m.destination_participant_guid = guid(3);
    m.destination_endpoint_guid = guid(4);
    m.source_endpoint_guid = guid(5);
    m.message_class_id = "dds.sec.auth";
    out.push_back(encode_generic_message(m));

    m.message_class_id = "dds.sec.auth_request";
    m.message_data.push_back({"DDS:Auth:PKI-DH:1.0+Req",
                              {{"dh1", "public"}, {"c.id", "é"}, {"", "x"}},
                              {{"challenge1", Bytes(32, 0x11)}, {"o", {1, 2, 3}}}});
    out.push_back(encode_generic_message(m));

    m.message_class_id = "";
    m.message_data.push_back({"", {}, {}});
    m.message_data.push_back({"k", {{"a", "b"}}, {{"", {}}, {"z", {9}}}});
    m.message_data.push_back({"DDS:Crypto:AES_GCM_GMAC", {}, {{"key", Bytes(64, 0x42)}}});
    out.push_back(encode_generic_message(m));
    return out;
}

struct Stats {
    std::size_t runs = 0;
    std::size_t decoded = 0;
    std::size_t max_allocated = 0;
};

void check(const Bytes& payload, Stats& stats) {
    ++stats.runs;
    std::expected<ParticipantGenericMessage, SecurityError> got = std::unexpected(SecurityError::codec(""));
    const std::size_t used = allocated_by([&] { got = decode_generic_message(payload); });
    stats.max_allocated = std::max(stats.max_allocated, used);
    ASSERT_LE(used, budget(payload.size())) << "decode allocated " << used << " for " << payload.size() << " bytes";
    if (got) {
        ++stats.decoded;
        auto again = decode_generic_message(encode_generic_message(*got));
        ASSERT_TRUE(again.has_value()) << again.error();
        ASSERT_EQ(*again, *got);
    } else {
        ASSERT_EQ(got.error().kind(), SecurityError::CODEC);
        ASSERT_TRUE(known_faults().count(std::string(got.error().message())))
            << "unknown fault: " << got.error().message();
    }

    // The token decoder alone, on the bytes after the fixed part, in both
    // byte orders.
    if (payload.size() > 120) {
        const std::span<const std::uint8_t> rest(payload.data() + 120, payload.size() - 120);
        for (bool le : {true, false}) {
            std::expected<std::pair<DataHolder, std::size_t>, SecurityError> h =
                std::unexpected(SecurityError::codec(""));
            const std::size_t t_used = allocated_by([&] { h = token::decode_consumed(rest, le); });
            ASSERT_LE(t_used, budget(rest.size()));
            if (h) {
                ASSERT_LE(h->second, rest.size());
                ASSERT_LE(h->second, token::MAX_HOLDER_BYTES);
            } else {
                ASSERT_EQ(h.error().message().substr(0, 7), "token: ");
            }
        }
    }
}

TEST(GenericMessageMutation, NoCrashKnownFaultsBoundedAllocation) {
    std::mt19937_64 rng(0x67656e6d7367ull);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::vector<Bytes> s = seeds();
    Stats stats;

    const std::uint32_t forged[] = {0,     1,     2,      3,          4,           12,          63,         64,
                                    65,    255,   256,    257,        258,         8191,        8192,       8193,
                                    65535, 65536, 262144, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};

    for (const Bytes& seed : s) {
        for (std::size_t len = 0; len <= seed.size(); ++len) {  // every truncation
            check(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(len)), stats);
            if (HasFatalFailure()) return;
        }
        for (std::size_t i = 0; i < seed.size(); ++i) {  // every single-bit flip
            for (int bit = 0; bit < 8; ++bit) {
                Bytes t = seed;
                t[i] ^= static_cast<std::uint8_t>(1u << bit);
                check(t, stats);
                if (HasFatalFailure()) return;
            }
        }
        // Forged counts and lengths at every 4-aligned body offset, and the
        // bytes left at that point (one less, one more).
        for (std::size_t at = 4; at + 4 <= seed.size(); at += 4) {
            std::vector<std::uint32_t> values(std::begin(forged), std::end(forged));
            const auto left = static_cast<std::uint32_t>(seed.size() - at - 4);
            values.insert(values.end(), {left, left + 1, left > 0 ? left - 1 : 0});
            for (std::uint32_t v : values) {
                Bytes t = seed;
                for (int k = 0; k < 4; ++k) t[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
                check(t, stats);
                if (HasFatalFailure()) return;
            }
        }
    }

    for (int round = 0; round < 60000; ++round) {
        Bytes t = s[pick(s.size())];
        const int edits = 1 + static_cast<int>(pick(3));
        for (int e = 0; e < edits; ++e) {
            switch (pick(5)) {
                case 0:  // splice: a prefix of this one, a suffix of another
                {
                    const Bytes& other = s[pick(s.size())];
                    Bytes spliced(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(pick(t.size() + 1)));
                    spliced.insert(spliced.end(), other.begin() + static_cast<std::ptrdiff_t>(pick(other.size() + 1)),
                                   other.end());
                    t = std::move(spliced);
                    break;
                }
                case 1:  // insert bytes
                {
                    const std::size_t at = pick(t.size() + 1);
                    const std::size_t n = 1 + pick(8);
                    Bytes ins(n);
                    for (auto& b : ins) b = static_cast<std::uint8_t>(rng());
                    t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), ins.begin(), ins.end());
                    break;
                }
                case 2:  // remove bytes
                    if (!t.empty()) {
                        const std::size_t at = pick(t.size());
                        const std::size_t n = std::min<std::size_t>(1 + pick(8), t.size() - at);
                        t.erase(t.begin() + static_cast<std::ptrdiff_t>(at),
                                t.begin() + static_cast<std::ptrdiff_t>(at + n));
                    }
                    break;
                case 3:  // a forged word at an aligned body offset
                    if (t.size() >= 8) {
                        const std::size_t at = 4 + 4 * pick((t.size() - 4) / 4);
                        const std::uint32_t v = forged[pick(std::size(forged))];
                        for (int k = 0; k < 4 && at + k < t.size(); ++k) {
                            t[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
                        }
                    }
                    break;
                default:  // random byte values
                    for (int k = 0; k < 4 && !t.empty(); ++k) t[pick(t.size())] = static_cast<std::uint8_t>(rng());
                    break;
            }
        }
        check(t, stats);
        if (HasFatalFailure()) return;
    }

    EXPECT_GT(stats.runs, 30000u);
    EXPECT_GT(stats.decoded, stats.runs / 20);
    EXPECT_LT(stats.decoded, stats.runs / 2);
    std::printf("runs %zu, decoded %zu, largest total allocation %zu bytes\n", stats.runs, stats.decoded,
                stats.max_allocated);
}

}  // namespace
}  // namespace kaldrin::security
