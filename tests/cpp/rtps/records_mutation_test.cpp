// Deterministic mutation test of the record decoders: truncated, bit-flipped,
// spliced and forged inputs derived from our own records and from captured
// peer records. Every input must be answered with a record or an error,
// without a sanitizer report and without allocating more than the input
// justifies; every record decoded must survive our own encoder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <random>

#include "records_test_support.hpp"
#include "rtps/records/participant_data.hpp"
#include "rtps/records/participant_message_data.hpp"
#include "rtps/records/property_list.hpp"
#include "rtps/records/publication_data.hpp"
#include "rtps/records/subscription_data.hpp"
#include "rtps/wire/datagram.hpp"

#include "support/counting_allocator.hpp"

namespace kaldrin::rtps::records {
namespace {

using test::Bytes;

// The largest single allocation and the sum of all allocations of the latest
// measured() call (this thread only).
std::size_t g_largest = 0;
std::size_t g_total = 0;

// What one decode may allocate for an input of n octets: the decoders copy
// each value once and reserve in proportion to the input, never by a count
// read from it.
constexpr std::size_t kLargestPerOctet = 24;
constexpr std::size_t kTotalPerOctet = 96;
constexpr std::size_t kFixedAllowance = 4096;

struct Budget {
    std::size_t largest = 0, total = 0;
    void note(std::size_t input_size, const char* what, const Bytes& input) {
        const std::size_t largest_cap = kLargestPerOctet * input_size + kFixedAllowance;
        const std::size_t total_cap = kTotalPerOctet * input_size + kFixedAllowance;
        EXPECT_LE(g_largest, largest_cap)
            << what << " allocated one block of " << g_largest << " for " << input_size << " octets" << dump(input);
        EXPECT_LE(g_total, total_cap) << what << " allocated " << g_total << " in all for " << input_size << " octets"
                                      << dump(input);
        largest = std::max(largest, g_largest);
        total = std::max(total, g_total);
    }
    static std::string dump(const Bytes& b) {
        std::string s = ":";
        for (std::size_t i = 0; i < b.size() && i < 64; ++i) s += " " + std::to_string(b[i]);
        return s;
    }
};

// Runs `decode` with allocation accounting armed.
template <class F>
auto measured(F&& decode) {
    kaldrin::test::AllocationScope scope;
    auto result = decode();
    g_largest = scope.largest();
    g_total = scope.bytes();
    return result;
}

std::size_t g_decoded = 0;  // inputs accepted as a record (the corpus must keep some alive)

template <class Record>
void check_record(const Bytes& input, Budget& budget, const char* what) {
    auto r = measured([&] { return Record::from_pl_cdr_le(input); });
    budget.note(input.size(), what, input);
    if (!r) return;
    ++g_decoded;
    // Whatever we accepted, our encoder handles: it encodes to a record that
    // reads back the same, or refuses with an error (a decoded SCC identifier
    // may not encode).
    auto enc = r->to_pl_cdr_le();
    if (!enc) return;
    auto back = Record::from_pl_cdr_le(*enc);
    ASSERT_TRUE(back) << what << ": " << back.error().to_string();
    if constexpr (std::is_same_v<Record, ParticipantBuiltinTopicData>) {
        // A received property text may hold a NUL, which we never send.
        if (r->property_list.encode(true)) {
            EXPECT_EQ(*back, *r) << what;
        }
    } else {
        EXPECT_EQ(*back, *r) << what;
    }
}

void check_all(const Bytes& input, Budget& budget) {
    check_record<ParticipantBuiltinTopicData>(input, budget, "participant");
    check_record<PublicationBuiltinTopicData>(input, budget, "publication");
    check_record<SubscriptionBuiltinTopicData>(input, budget, "subscription");

    auto pmd = measured([&] { return ParticipantMessageData::from_cdr(input); });
    budget.note(input.size(), "participant message", input);
    if (pmd) {
        auto enc = pmd->to_cdr(true);
        ASSERT_TRUE(enc);
        EXPECT_EQ(ParticipantMessageData::from_cdr(*enc).value(), *pmd);
    }

    // The value codecs on the raw octets (after the 4-octet header, where a
    // value would start in a record).
    const OctetSpan value = input.size() >= 4 ? OctetSpan(input).subspan(4) : OctetSpan(input);
    for (bool le : {true, false}) {
        auto props = measured([&] { return property_list::WirePropertyList::decode(value, le); });
        budget.note(value.size(), "property list", input);
        if (props) {
            // Received texts may hold NULs; only NUL-free lists are re-sent.
            if (auto enc = props->encode(le)) {
                EXPECT_EQ(property_list::WirePropertyList::decode(*enc, le).value(), *props);
            }
        }
        (void)measured([&] { return property_list::WirePropertyList::decode_allowing_missing_binary(value, le); });
        budget.note(value.size(), "tolerant property list", input);
        (void)measured([&] { return decode_partition(value, le); });
        budget.note(value.size(), "string sequence", input);
        (void)measured([&] { return decode_content_filter_property(value, le); });
        budget.note(value.size(), "content filter", input);
        (void)measured([&] { return decode_data_representation(value, le); });
        budget.note(value.size(), "data representation", input);
        (void)measured([&] { return decode_octet_seq(value, le); });
        budget.note(value.size(), "octet sequence", input);
        (void)measured([&] { return decode_cdr_string(value, le); });
        budget.note(value.size(), "CDR string", input);
    }
    (void)measured([&] { return decode_type_identifier_value(value); });
    budget.note(value.size(), "type identifier", input);
}

// --- corpus ------------------------------------------------------------------

std::vector<Bytes> corpus() {
    std::vector<Bytes> seeds;
    const Guid writer = test::make_guid(1, {0, 0, 1, 0x02});

    PublicationBuiltinTopicData pub;
    pub.endpoint_guid = writer;
    pub.participant_guid = test::make_guid(1, {0, 0, 1, 0xC1});
    pub.topic_name = "Square";
    pub.type_name = "ShapeType";
    pub.partition = {"a", "bb"};
    pub.user_data = {1, 2, 3};
    pub.type_information = Bytes{1, 2, 3, 4, 5, 6, 7, 8};
    pub.data_representation = {0, 2};
    pub.topic_aliases = std::vector<std::string>{"x"};
    pub.service_instance_name = "svc";
    pub.related_entity_guid = writer;
    pub.security_info = EndpointSecurityInfo{1, 2};
    types::TypeIdentifier element = types::TypeIdentifier::primitive(types::PrimitiveKind::Int32);
    pub.type_identifier = types::TypeIdentifier{types::TypeIdentifier::PlainArrayLarge{{0xF1, 0}, {3, 4}, element}};
    pub.unicast_locators = {Locator::udpv4(127, 0, 0, 1, 7411)};
    pub.multicast_locators = {Locator::udpv4(239, 255, 0, 1, 7401)};
    seeds.push_back(pub.to_pl_cdr_le().value());

    SubscriptionBuiltinTopicData sub;
    sub.endpoint_guid = test::make_guid(1, {0, 0, 2, 0x07});
    sub.participant_guid = pub.participant_guid;
    sub.topic_name = "Square";
    sub.type_name = "ShapeType";
    sub.content_filter = ContentFilterProperty{"cf", "Square", "DDSSQL", "x > %0", {"1", "2"}};
    sub.partition = {"p"};
    sub.data_representation = {2};
    sub.type_identifier =
        types::TypeIdentifier{types::TypeIdentifier::PlainMapSmall{{0xF2, 1}, 5, element, 0, element}};
    seeds.push_back(sub.to_pl_cdr_le().value());

    ParticipantBuiltinTopicData part;
    part.vendor_id = VENDORID_KALDRIN;
    part.participant_guid = pub.participant_guid;
    part.default_unicast_locator = Locator::udpv4(127, 0, 0, 1, 7411);
    part.metatraffic_unicast_locator = Locator::udpv4(127, 0, 0, 1, 7410);
    part.domain_id = 0;
    part.user_data = {4, 5};
    part.identity_token = Bytes{1, 2, 3, 4};
    part.participant_security_info = ParticipantSecurityInfo{1, 2};
    part.symmetric_cipher_algo_info = std::array<std::uint32_t, 4>{1, 2, 3, 4};
    part.property_list.properties = {{"k", "v"}, {"name", "value"}};
    seeds.push_back(part.to_pl_cdr_le().value());

    seeds.push_back(ParticipantMessageData{pub.participant_guid, 1, {9, 9, 9}}.to_cdr(true).value());

    // Captured peer records, including a Fast DDS property list without its
    // binary sequence and Cyclone's type information.
    for (const char* file :
         {"cyclone/01-spdp-data-p.bin", "cyclone/03-sedp-data-w.bin", "cyclone/04-sedp-data-r-multi.bin",
          "fastdds/01-spdp-data-p.bin", "fastdds/02-sedp-data-w.bin", "fastdds/03-sedp-data-r.bin"}) {
        auto parsed = decode_datagram(test::read_fixture(file));
        EXPECT_TRUE(parsed) << file;
        if (!parsed) continue;
        for (const auto& sm : parsed->submessages) {
            if (const auto* d = std::get_if<DataSubmessage>(&sm)) {
                const auto p = octets_of(d->serialized_payload);
                if (!p.empty()) seeds.emplace_back(p.begin(), p.end());
            }
        }
    }
    return seeds;
}

// Offsets of the parameter headers of a little-endian record (after the
// encapsulation header), found by walking the lengths.
std::vector<std::size_t> parameter_headers(const Bytes& record) {
    std::vector<std::size_t> at;
    std::size_t pos = 4;
    while (pos + 4 <= record.size()) {
        at.push_back(pos);
        const std::size_t len = record[pos + 2] | (record[pos + 3] << 8);
        if (record[pos] == 1 && record[pos + 1] == 0) break;
        pos += 4 + len;
    }
    return at;
}

void put_u32_le(Bytes& b, std::size_t at, std::uint32_t v) {
    for (std::size_t i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(RecordMutation, DecodersStayWithinTheirInput) {
    const auto seeds = corpus();
    ASSERT_EQ(seeds.size(), 11u);
    std::mt19937 rng(0x6B616C64);  // fixed: every run sees the same inputs
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::uint32_t forged[] = {0,       1,          2,          3,          4,          5,         0x7F,
                                    0xFF,    0x100,      0x3FF,      0x400,      0x401,      0xFFFF,    0x10000,
                                    0x10001, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF0, 0xFFFFFFFB, 0xFFFFFFFF};
    Budget budget;
    std::size_t inputs = 0;
    const auto run = [&](const Bytes& b) {
        ++inputs;
        check_all(b, budget);
    };

    for (const auto& seed : seeds) {
        run(seed);
        // Every truncation.
        for (std::size_t n = 0; n < seed.size(); ++n)
            run(Bytes(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(n)));
        // Big-endian reading of the same octets.
        Bytes be = seed;
        if (be.size() >= 2 && be[1] == 0x03) {
            be[1] = 0x02;
            run(be);
        }
        // Bit flips.
        for (int i = 0; i < 1500; ++i) {
            Bytes b = seed;
            const int flips = 1 + static_cast<int>(pick(4));
            for (int f = 0; f < flips && !b.empty(); ++f) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << pick(8));
            run(b);
        }
        // Forged parameter lengths and forged counts at the start of values.
        const auto headers = parameter_headers(seed);
        for (const std::size_t h : headers) {
            for (const std::uint32_t v : forged) {
                Bytes len = seed;
                len[h + 2] = static_cast<std::uint8_t>(v);
                len[h + 3] = static_cast<std::uint8_t>(v >> 8);
                run(len);
                Bytes count = seed;
                put_u32_le(count, h + 4, v);
                run(count);
                Bytes second = seed;  // the count of a string sequence's first name, a second length, ...
                put_u32_le(second, h + 8, v);
                run(second);
            }
        }
        // Forged words anywhere.
        for (int i = 0; i < 600; ++i) {
            Bytes b = seed;
            put_u32_le(b, pick(b.size()) & ~std::size_t{3}, forged[pick(std::size(forged))]);
            run(b);
        }
    }
    // Splices of two records: a head of one with the tail of another.
    for (int i = 0; i < 10000; ++i) {
        const Bytes& a = seeds[pick(seeds.size())];
        const Bytes& b = seeds[pick(seeds.size())];
        const std::size_t cut_a = pick(a.size() + 1), cut_b = pick(b.size() + 1);
        Bytes s(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(cut_a));
        s.insert(s.end(), b.begin() + static_cast<std::ptrdiff_t>(cut_b), b.end());
        run(s);
    }

    EXPECT_GT(inputs, 20000u);
    // The corpus keeps enough records alive for the round-trip checks to mean something.
    EXPECT_GT(g_decoded, 5000u);
    std::printf("%zu inputs, %zu records decoded; largest block %zu, largest total %zu octets\n", inputs, g_decoded,
                budget.largest, budget.total);
}

// A forged count that alone would ask for a huge reservation.
TEST(RecordMutation, ForgedCountsDoNotReserve) {
    const struct {
        const char* what;
        Bytes value;
    } cases[] = {
        {"string sequence", test::cat({test::le32(0xFFFFFFFF), test::cdr_string("a")})},
        {"data representation", test::cat({test::le32(0xFFFFFFFF), Bytes{2, 0, 0, 0}})},
        {"property list", test::cat({test::le32(1024), test::cdr_string("a"), test::cdr_string("b")})},
        {"octet sequence", test::cat({test::le32(0xFFFFFFF0), Bytes{1, 2, 3, 4}})},
    };
    for (const auto& c : cases) {
        (void)measured([&] { return decode_partition(c.value, true); });
        EXPECT_LE(g_largest, 4096u) << c.what;
        (void)measured([&] { return decode_data_representation(c.value, true); });
        EXPECT_LE(g_largest, 4096u) << c.what;
        (void)measured([&] { return property_list::WirePropertyList::decode(c.value, true); });
        EXPECT_LE(g_largest, 4096u) << c.what;
        (void)measured([&] { return decode_octet_seq(c.value, true); });
        EXPECT_LE(g_largest, 4096u) << c.what;
    }
}

}  // namespace
}  // namespace kaldrin::rtps::records
