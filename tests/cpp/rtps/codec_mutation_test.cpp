// Deterministic robustness test of the RTPS decoders: valid datagrams (the
// captured Cyclone DDS / Fast DDS messages and synthesized ones covering every
// submessage kind) are truncated, bit-flipped, overwritten, spliced and have
// their length fields rewritten, and every result is fed to decode_datagram,
// the submessage body readers and the parameter-list decoder. Nothing may
// crash (the sanitized build watches memory and undefined behaviour) and no
// call may allocate more than its input justifies: every allocation is counted
// by the counting allocator (support/counting_allocator.hpp).
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "rtps/wire/datagram.hpp"
#include "rtps/wire/header_extension.hpp"
#include "rtps/wire/inline_qos.hpp"
#include "rtps/wire/message_builder.hpp"
#include "rtps/wire/parameter_list.hpp"
#include "rtps/wire/submessages.hpp"
#include "support/fixtures.hpp"

#include "support/counting_allocator.hpp"

using namespace kaldrin::rtps;

namespace {

using Bytes = std::vector<std::uint8_t>;

// All three counters are read from one AllocationScope: total bytes, the largest single request,
// and the number of requests.
struct Usage {
    std::size_t total = 0;
    std::size_t largest = 0;
    std::size_t count = 0;
};

// The scope lives exactly as long as f runs, and its counters are read before it is destroyed, so
// only f's allocations are counted, including any that are freed again inside f.
template <typename F>
Usage measure(F&& f) {
    kaldrin::test::AllocationScope scope;
    f();
    return {scope.bytes(), scope.largest(), scope.count()};
}

// What an input of n octets justifies: at most one decoded record per 4 octets
// (the smallest submessage is its 4-octet header), held in a vector that may
// have doubled, plus the copied octets themselves and a small constant for the
// fixed-size parts. A length or count read from the input can never push an
// allocation past this, because it is checked against the octets first.
std::size_t largest_justified(std::size_t n) {
    // The larger record type bounds both the submessage list and the parameter list, so one
    // formula serves every decoder.
    const std::size_t per_record =
        sizeof(ParsedSubmessage) > sizeof(Parameter) ? sizeof(ParsedSubmessage) : sizeof(Parameter);
    // For n = 100 this gives 1024 + 2 × (25 + 4) × per_record + 100; the extra 4 records cover
    // inputs too short to reach a full record.
    return 1024 + 2 * (n / 4 + 4) * per_record + n;
}
// The total may reach four allocations at the largest size plus 8 bytes per input octet, to cover
// several intermediate buffers in one call.
std::size_t total_justified(std::size_t n) { return 4 * largest_justified(n) + 8 * n; }

// ---------------------------------------------------------------------------
// Seeds

const GuidPrefix PREFIX{{1, 0xF0, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9}};

// Bit 0 of flags is the endianness flag: the 16-bit length is written low octet first when it is
// set and high octet first otherwise. A body over 65535 octets would have its length truncated by
// the cast.
void sub(Bytes& m, std::uint8_t id, std::uint8_t flags, const Bytes& body) {
    const bool le = flags & 1;
    const auto n = static_cast<std::uint16_t>(body.size());
    m.push_back(id);
    m.push_back(flags);
    m.push_back(static_cast<std::uint8_t>(le ? n : n >> 8));
    m.push_back(static_cast<std::uint8_t>(le ? n >> 8 : n));
    m.insert(m.end(), body.begin(), body.end());
}

// The 20-octet message header: 'RTPS', version 2.minor, two vendor octets, then the 12-octet
// prefix. header_positions starts its walk at offset 20 because of this size.
Bytes header(std::uint8_t minor) {
    Bytes b = {'R', 'T', 'P', 'S', 2, minor, 1, 0xF0};
    b.insert(b.end(), PREFIX.bytes.begin(), PREFIX.bytes.end());
    return b;
}

// Builds one message in each byte order, holding every submessage kind the tests read, and then a
// third message that ends in a length-0 submessage.
std::vector<Bytes> synthesized() {
    std::vector<Bytes> out;
    for (bool le : {true, false}) {
        const std::uint8_t e = le ? 1 : 0;
        Bytes m = header(5);
        // Header extension with every optional field and parameters.
        {
            Bytes he;
            WireWriter w(he, le);
            w.u32(1234);
            w.wire_time(WireTime{1, 2});
            w.zeros(4 + 8 + 16);
            ParameterList l;
            l.push(0x0070, Bytes(16, 3));
            l.write_to(he, le);
            // e plus 0xFE sets all eight flag bits in the little-endian message and every bit
            // except bit 0 in the big-endian one.
            sub(m, 0x80, static_cast<std::uint8_t>(e | 0x02 | 0x04 | 0x08 | 0x10 | 0x60 | 0x80), he);
        }
        sub(m, 0x0E, e, Bytes(12, 7));
        // These body octets are fixed: they read as 1 and 2 only in the big-endian message, and as
        // 2^24 and 2^25 in the little-endian one.
        sub(m, 0x09, static_cast<std::uint8_t>(e), Bytes{0, 0, 0, 1, 0, 0, 0, 2});
        {
            Bytes src(8, 0);
            src.insert(src.end(), PREFIX.bytes.begin(), PREFIX.bytes.end());
            sub(m, 0x0C, e, src);
        }
        {
            DataSubmessage d;
            d.writer_id = EntityId::from_u32(0x102);
            d.writer_sn = 42;
            d.inline_qos = lifecycle_inline_qos({}, 3);
            d.inline_qos->push(0x3F03, Bytes(4, 0));
            d.serialized_payload = make_shared_octets(Bytes{0, 1, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0});
            // write_body returns the flags as well as the body, because the flags it chose have to
            // go into the submessage header that sub writes.
            auto b = d.write_body(le);
            sub(m, 0x15, b.flags, b.body);
        }
        {
            HeartbeatSubmessage h;
            h.first_sn = 1;
            h.last_sn = 9;
            h.group_info = HeartbeatGroupInfo{1, 2, 3, {std::array<std::uint8_t, 12>{}, {}}};
            auto b = h.write_body(le);
            sub(m, 0x07, b.flags, b.body);
        }
        {
            AckNackSubmessage a;
            // Base 3 with 70 bits needs ceil(70 / 32) = 3 bitmap words, so the word count is
            // consistent with num_bits.
            a.reader_sn_state = SequenceNumberSet{3, 70, {0xF0000000, 1, 0x80000000}};
            auto b = a.write_body(le);
            sub(m, 0x06, b.flags, b.body);
        }
        {
            GapSubmessage g;
            g.gap_start = 2;
            g.gap_list = SequenceNumberSet{5, 8, {0xFF000000}};
            g.group_info = GapGroupInfo{1, 2};
            g.filtered_count = 5;
            auto b = g.write_body(le);
            sub(m, 0x08, b.flags, b.body);
        }
        {
            NackFragSubmessage n;
            n.writer_sn = 3;
            // 40 bits take two words, and the second word sets only its top bit.
            n.fragment_number_state = FragmentNumberSet{1, 40, {0xFFFFFFFF, 0x80000000}};
            auto b = n.write_body(le);
            sub(m, 0x12, b.flags, b.body);
        }
        {
            // Built by hand with WireWriter: 8 zero octets, a sequence number and two 32-bit
            // values, in the message's byte order.
            Bytes hf;
            WireWriter w(hf, le);
            w.zeros(8);
            w.sequence_number(3);
            w.u32(4);
            w.u32(5);
            sub(m, 0x13, e, hf);
        }
        {
            // A count of 2 followed by two locators, then a count of 1 and one more locator; flag
            // 0x02 goes with this second list.
            Bytes ir;
            WireWriter w(ir, le);
            w.u32(2);
            w.locator(Locator::udpv4(127, 0, 0, 1, 7400));
            w.locator(Locator{LocatorKind::UdpV6, 7401, {}});
            w.u32(1);
            w.locator(Locator{LocatorKind::Shm, 1, {}});
            sub(m, 0x0F, static_cast<std::uint8_t>(e | 0x02), ir);
        }
        sub(m, 0x01, e, {});  // PAD with an empty body
        {
            // One 8-octet fragment, number 2, of a 20-octet sample; the payload holds exactly that
            // one fragment.
            DataFragSubmessage f;
            f.writer_sn = 3;
            f.fragment_starting_num = 2;
            f.fragments_in_submessage = 1;
            f.fragment_size = 8;
            f.sample_size = 20;
            f.serialized_payload = make_shared_octets(Bytes(8, 0x11));
            auto b = f.write_body(le);
            sub(m, 0x16, b.flags, b.body);
        }
        out.push_back(m);
    }
    // A message whose last submessage takes the rest (length 0).
    Bytes tail = header(3);
    // Id 0x15, little-endian flag, length 0. The 20 zero octets and 300 octets of 0xAB that follow
    // are all that submessage's body.
    tail.insert(tail.end(), {0x15, 0x01, 0x00, 0x00});
    tail.resize(tail.size() + 20, 0);
    tail.insert(tail.end(), 300, 0xAB);
    out.push_back(tail);
    return out;
}

// The mutation pool: the synthesized messages first, then every captured fixture read from disk.
std::vector<Bytes> seeds() {
    std::vector<Bytes> s = synthesized();
    for (const auto& f : kaldrin::test::list_rtps_fixtures()) s.push_back(kaldrin::test::read_rtps_fixture(f));
    return s;
}

// Positions of submessage headers, walked like the decoder does.
std::vector<std::size_t> header_positions(const Bytes& m) {
    // Only positions whose full 4-octet header lies inside m are recorded, so the mutator can
    // write m[at + 2] and m[at + 3] without a bounds check. The walk stops at a length of 0,
    // because that submessage takes the rest.
    std::vector<std::size_t> out;
    std::size_t pos = 20;
    while (pos + 4 <= m.size()) {
        out.push_back(pos);
        const bool le = m[pos + 1] & 1;
        std::size_t len = le ? (m[pos + 2] | (m[pos + 3] << 8)) : ((m[pos + 2] << 8) | m[pos + 3]);
        if (len == 0) break;
        pos += 4 + len;
    }
    return out;
}

// ---------------------------------------------------------------------------
// Mutator (fixed seed: the same inputs on every run and every platform)

class Mutator {
public:
    // The engine is seeded, so the sequence of mutations is the same on every run.
    explicit Mutator(std::uint64_t seed) : rng_(seed) {}

    // Returns 0 for n = 0, so empty buffers never cause a modulo by zero; any other result lies in
    // [0, n).
    std::size_t below(std::size_t n) { return n ? static_cast<std::size_t>(rng_() % n) : 0; }

    // One to four steps are applied to a copy of a random seed, and each step sees the result of
    // the one before.
    Bytes mutate(const std::vector<Bytes>& pool) {
        Bytes m = pool[below(pool.size())];
        const std::size_t rounds = 1 + below(4);
        for (std::size_t r = 0; r < rounds; ++r) step(m, pool);
        return m;
    }

private:
    void step(Bytes& m, const std::vector<Bytes>& pool) {
        static constexpr std::uint8_t interesting[] = {0x00, 0x01, 0x03, 0x04, 0x7F, 0x80, 0xFF, 0xFE, 0x20, 0x3F};
        switch (below(8)) {
            case 0:  // truncate
                // The new length is drawn from [0, size], so the buffer may become empty or stay
                // whole.
                if (!m.empty()) m.resize(below(m.size() + 1));
                break;
            case 1:  // flip bits
                for (std::size_t i = 0, n = 1 + below(8); i < n && !m.empty(); ++i) {
                    m[below(m.size())] ^= static_cast<std::uint8_t>(1u << below(8));
                }
                break;
            case 2:  // overwrite with interesting octets
                for (std::size_t i = 0, n = 1 + below(4); i < n && !m.empty(); ++i) {
                    m[below(m.size())] = interesting[below(std::size(interesting))];
                }
                break;
            case 3: {  // splice: head of this one, tail of another
                const Bytes& other = pool[below(pool.size())];
                // Both cut points include the ends, so a splice can keep none of this buffer or
                // take none of the other.
                const std::size_t cut = below(m.size() + 1);
                const std::size_t from = below(other.size() + 1);
                m.resize(cut);
                m.insert(m.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
                break;
            }
            case 4: {  // rewrite a submessage length field
                auto hs = header_positions(m);
                if (hs.empty()) break;
                const std::size_t at = hs[below(hs.size())];
                // Fixed edge lengths plus one random 16-bit value: 0 means "the rest", small
                // values are shorter than any header, and 0xFFFF and 0x8000 run past the end.
                const std::uint16_t lens[] = {0, 1,  3,      4,      7,
                                              8, 12, 0xFFFF, 0x8000, static_cast<std::uint16_t>(below(0x10000))};
                const std::uint16_t v = lens[below(std::size(lens))];
                // Always stored low octet first; in a big-endian submessage the decoder reads the
                // swapped value, so 1 becomes 256.
                m[at + 2] = static_cast<std::uint8_t>(v);
                m[at + 3] = static_cast<std::uint8_t>(v >> 8);
                break;
            }
            case 5: {  // flip a submessage flags octet or id
                auto hs = header_positions(m);
                if (hs.empty()) break;
                // The header start plus 0 or 1 selects either the id octet or the flags octet.
                const std::size_t at = hs[below(hs.size())] + below(2);
                m[at] =
                    below(2) ? static_cast<std::uint8_t>(rng_()) : static_cast<std::uint8_t>(m[at] ^ (1u << below(8)));
                break;
            }
            case 6: {  // insert or delete a few octets
                const std::size_t at = below(m.size() + 1);
                // Deletes 1 to 8 octets, stopping at the end; otherwise inserts 1 to 8 random
                // octets, which also runs when at equals the size.
                if (below(2) && at < m.size()) {
                    m.erase(m.begin() + static_cast<std::ptrdiff_t>(at),
                            m.begin() + static_cast<std::ptrdiff_t>(std::min(m.size(), at + 1 + below(8))));
                } else {
                    for (std::size_t i = 0, n = 1 + below(8); i < n; ++i) {
                        m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng_()));
                    }
                }
                break;
            }
            default: {  // write a big 32-bit count somewhere (set sizes, list counts, num_bits)
                // at is drawn from [0, size − 4], so all four octets of the write stay in bounds;
                // the value is stored low octet first.
                if (m.size() < 4) break;
                const std::uint32_t counts[] = {0xFFFFFFFF, 0x7FFFFFFF, 257, 256, 0x10000, 33, 0x0AAAAAAB};
                const std::uint32_t v = counts[below(std::size(counts))];
                const std::size_t at = below(m.size() - 3);
                for (int i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
                break;
            }
        }
    }

    std::mt19937_64 rng_;
};

// The limits come from the size of the exact input handed to the call being measured, not from the
// size of the whole datagram.
void check_usage(const Usage& u, std::size_t input, const char* what, std::size_t iteration) {
    EXPECT_LE(u.largest, largest_justified(input)) << what << " iteration " << iteration << " input " << input;
    EXPECT_LE(u.total, total_justified(input)) << what << " iteration " << iteration << " input " << input;
}

// Body readers by submessage id, fed directly with mutated bodies.
void read_body_by_id(std::uint8_t id, std::span<const std::uint8_t> body, std::uint8_t flags) {
    // Any of the 256 ids maps onto one of eight readers, 32 ids each, so the random id drawn by
    // the body test reaches each reader equally.
    switch (id % 8) {
        case 0: (void)DataSubmessage::read_body_with_flags(body, flags); break;
        case 1: (void)DataFragSubmessage::read_body(body, flags); break;
        case 2: (void)HeartbeatSubmessage::read_body(body, flags); break;
        case 3: (void)HeartbeatFragSubmessage::read_body(body, flags); break;
        case 4: (void)AckNackSubmessage::read_body(body, flags); break;
        case 5: (void)NackFragSubmessage::read_body(body, flags); break;
        case 6: (void)GapSubmessage::read_body(body, flags); break;
        default: (void)InfoReplySubmessage::read_body(body, flags); break;
    }
}

}  // namespace

// Each unmutated seed must decode to at least one submessage, and the counter must see the
// decoder's allocations; otherwise the limits checked in the mutation tests would be checking
// nothing.
TEST(CodecMutationTest, SeedsDecode) {
    for (const auto& s : seeds()) {
        bool ok = false;
        const Usage u = measure([&] {
            auto d = decode_datagram(s);
            ok = d.has_value() && !d->submessages.empty();
        });
        EXPECT_TRUE(ok);
        // The accounting sees the decoder's allocations (the submessage list).
        EXPECT_GT(u.count, 0u);
        EXPECT_GE(u.total, 4 * sizeof(ParsedSubmessage));
    }
}

TEST(CodecMutationTest, MutatedDatagramsNeverCrashOrOverAllocate) {
    const auto pool = seeds();
    // Fixed seed: a failure report's iteration number names the same input on any rerun.
    Mutator mut(0x6B616C6472696E01ull);
    std::size_t decoded = 0, rejected = 0;
    std::size_t max_ratio_input = 0, max_total = 0;
    constexpr std::size_t ITERATIONS = 150000;
    for (std::size_t i = 0; i < ITERATIONS; ++i) {
        const Bytes input = mut.mutate(pool);
        bool ok = false;
        std::size_t payload_octets = 0;
        std::size_t set_members = 0;
        // The decoded submessages are walked inside measure, so allocations made by members()
        // count toward the same limits.
        const Usage u = measure([&] {
            auto d = decode_datagram(input);
            ok = d.has_value();
            if (ok) {
                for (const auto& sm : d->submessages) {
                    if (const auto* data = std::get_if<DataSubmessage>(&sm)) {
                        // Decoded payload octets, summed over the datagram, may not exceed the
                        // input's size.
                        payload_octets += octets_of(data->serialized_payload).size();
                    } else if (const auto* frag = std::get_if<DataFragSubmessage>(&sm)) {
                        payload_octets += octets_of(frag->serialized_payload).size();
                    } else if (const auto* ack = std::get_if<AckNackSubmessage>(&sm)) {
                        // Hostile bases near the ends of the range must not overflow.
                        set_members += ack->reader_sn_state.members().size();
                    } else if (const auto* gap = std::get_if<GapSubmessage>(&sm)) {
                        set_members += gap->gap_list.members().size();
                        // A well-ordered gap range counts as one member; a reversed one counts as
                        // none.
                        if (auto r = gap->gap_range()) set_members += r->first <= r->second ? 1 : 0;
                    } else if (const auto* nf = std::get_if<NackFragSubmessage>(&sm)) {
                        set_members += nf->fragment_number_state.members().size();
                    }
                }
            }
        });
        ok ? ++decoded : ++rejected;
        EXPECT_LE(payload_octets, input.size());
        // At most one set member per input bit, whatever bases and bit counts the mutation wrote.
        EXPECT_LE(set_members, input.size() * 8);
        check_usage(u, input.size(), "decode_datagram", i);
        if (u.total > max_total) {
            max_total = u.total;
            max_ratio_input = input.size();
        }
        // Stop at the first failure so one bad input is reported once and not thousands of times.
        if (::testing::Test::HasFailure()) break;
    }
    // The mutations reach both outcomes in quantity.
    EXPECT_GT(decoded, ITERATIONS / 20);
    EXPECT_GT(rejected, ITERATIONS / 4);
    std::printf("decoded %zu, rejected %zu, largest total allocation %zu octets (input %zu)\n", decoded, rejected,
                max_total, max_ratio_input);
}

TEST(CodecMutationTest, MutatedBodiesAndParameterListsNeverCrashOrOverAllocate) {
    const auto pool = seeds();
    Mutator mut(0x6B616C6472696E02ull);
    constexpr std::size_t ITERATIONS = 60000;
    for (std::size_t i = 0; i < ITERATIONS; ++i) {
        const Bytes input = mut.mutate(pool);
        // For inputs over 20 octets, reading starts at a random offset past the message header,
        // below the size, so the tail is never empty; shorter inputs are used whole.
        const std::size_t skip = input.size() > 20 ? 20 + mut.below(input.size() - 20) : 0;
        const auto tail = std::span<const std::uint8_t>(input).subspan(std::min(skip, input.size()));
        // Flags and id are drawn independently of the bytes, so any reader can get a body with any
        // flags.
        const auto flags = static_cast<std::uint8_t>(mut.below(256));
        const auto id = static_cast<std::uint8_t>(mut.below(256));
        Usage u = measure([&] {
            (void)ParameterList::from_bytes(tail, true);
            (void)ParameterList::from_bytes(tail, false);
        });
        check_usage(u, tail.size(), "ParameterList::from_bytes", i);
        u = measure([&] { read_body_by_id(id, tail, flags); });
        check_usage(u, tail.size(), "read_body", i);
        u = measure([&] { (void)HeaderExtension::decode_body(tail, flags); });
        check_usage(u, tail.size(), "HeaderExtension::decode_body", i);
        u = measure([&] {
            // pos ranges up to tail.size() + 1, so starts at the end and one past it are tried as
            // well.
            const std::size_t pos = mut.below(tail.size() + 2);
            (void)SequenceNumberSet::read_from(tail, pos, flags & 1);
            (void)FragmentNumberSet::read_from(tail, pos, flags & 1);
        });
        check_usage(u, tail.size(), "number sets", i);
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(CodecMutationTest, HostileCountsAreRefusedBeforeAllocating) {
    // Counts that claim far more than the input holds cost nothing.
    struct Case {
        const char* name;
        Bytes body;
        std::uint8_t id;
        std::uint8_t flags;
    };
    auto le32 = [](std::uint32_t v) {
        return Bytes{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
    };
    // The count at offset 52, the last four octets, is 0x15555555; times 12 that is 0xFFFFFFFC,
    // just below 2^32.
    Bytes hb(56, 0);
    auto n = le32(0x15555555);  // 12 * n just below 2^32
    std::copy(n.begin(), n.end(), hb.begin() + 52);
    // 24 × 0x0AAAAAAB is 0x100000008, so a 32-bit product wraps to 8 and would look small.
    Bytes ir = le32(0x0AAAAAAB);  // 24 * n just above 2^32
    ir.resize(64, 0);
    // 8 zero octets, then 0 0 0 0 1 0 0 0, then a count of 256 in the last four octets: a 20-octet
    // body whose count claims far more than it holds.
    Bytes acknack(8, 0);
    for (auto x : Bytes{0, 0, 0, 0, 1, 0, 0, 0}) acknack.push_back(x);
    for (auto x : le32(256)) acknack.push_back(x);
    const Case cases[] = {
        {"heartbeat writer set", hb, 2, 0x01 | 0x08},
        {"info reply locators", ir, 7, 0x01},
        {"acknack bitmap words", acknack, 4, 0x01},
    };
    for (const auto& c : cases) {
        const Usage u = measure([&] { read_body_by_id(c.id, c.body, c.flags); });
        // A refused count costs at most the body's size plus 64 bytes in any single allocation.
        EXPECT_LE(u.largest, c.body.size() + 64) << c.name;
    }
}

TEST(CodecMutationTest, MessageBuilderAllocatesOnlyWhenAMessageGetsItsFirstSubmessage) {
    // (Kept here because this file counts allocations.) A builder costs
    // nothing until a submessage is added; finishing hands the buffer over
    // without allocating the next one; a submessage that does not fit
    // allocates nothing either.
    auto targets = make_targets({Locator::udpv4(127, 0, 0, 1, 7411)});
    const Bytes body(28, 0);
    const Bytes too_big(64000, 0);
    std::optional<MessageBuilder> b;
    std::optional<OutboundDatagram> dg;
    TryAddOutcome outcome;
    // Every add uses id 0x07 with the little-endian flag; the result is kept in outcome for the
    // checks that follow.
    auto add = [&](const Bytes& x) { outcome = b->try_add_submessage(0x07, 0x01, x); };

    // The targets are made outside measure, so only the builder's own construction is counted, and
    // it must not allocate.
    Usage u = measure([&] { b.emplace(64000, VENDORID_KALDRIN, PREFIX, targets); });
    EXPECT_EQ(u.count, 0u);
    u = measure([&] { add(body); });
    EXPECT_EQ(outcome, TryAddOutcome::added());
    EXPECT_EQ(u.count, 1u);  // the message buffer, reserved at the MTU
    // The one allocation reserves the full 64000-octet MTU given to the constructor, so later adds
    // can append without reallocating.
    EXPECT_EQ(u.largest, 64000u);
    u = measure([&] { add(body); });
    EXPECT_EQ(outcome, TryAddOutcome::added());
    EXPECT_EQ(u.count, 0u);  // appended in place
    u = measure([&] { dg = b->finish(); });
    EXPECT_EQ(u.count, 0u);
    ASSERT_TRUE(dg.has_value());
    // The 20-octet header plus two submessages of 4 header octets and 28 body octets each.
    EXPECT_EQ(dg->bytes.size(), 20u + 2 * 32);
    // After finish the builder reports the header length alone again, without having allocated a
    // new buffer.
    EXPECT_EQ(b->length(), 20u);
    // Finishing with no submessage since the last finish yields no datagram.
    u = measure([&] { dg = b->finish(); });
    EXPECT_FALSE(dg.has_value());
    EXPECT_EQ(u.count, 0u);
    // A 64000-octet body plus its header and the message header exceed the MTU, so the add is
    // refused before any buffer is reserved.
    u = measure([&] { add(too_big); });
    EXPECT_EQ(outcome.kind, TryAddOutcome::Kind::DoesNotFit);
    EXPECT_EQ(u.count, 0u);
    // Only this first accepted add after the refusal reserves the buffer for the next message.
    u = measure([&] { add(body); });
    EXPECT_EQ(outcome, TryAddOutcome::added());
    EXPECT_EQ(u.count, 1u);  // the next message's buffer
}
