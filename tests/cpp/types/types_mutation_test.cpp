// Deterministic mutation test of every type-system decoder: valid encodings
// are truncated, bit-flipped, spliced and given forged counts, and every
// decoder is run on every result. No input may crash, hang, read out of
// bounds (the sanitized build checks) or make a decoder hold more memory than
// the input can justify; whatever decodes must encode and decode again to an
// equal value.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>

#include "types/codec_test_util.hpp"
#include "types/type_lookup.hpp"
#include "types/type_object_samples.hpp"

#include "support/counting_allocator.hpp"

namespace kaldrin::types {
namespace {

using namespace kaldrin::types::test;
using TI = TypeIdentifier;

// Memory a decoder may hold at its peak for an input of n bytes: a list
// reserves at most as many elements as the bytes left could hold (and never
// more than 4096), and a few lists can be open at once (a reply's objects, a
// structure's members, a member's annotations and their parameters). The
// largest element per smallest wire size is a GetTypes reply element (744
// bytes for 7 on the wire); one element per input byte would blow this.
std::size_t budget(std::size_t n) { return 64 * 1024 + n * 256; }

struct Entry {
    std::string name;
    Bytes bytes;
    bool little_endian;
    std::uint64_t max_align;
};

struct Stats {
    std::size_t runs = 0;
    std::size_t decoded = 0;
    std::size_t round_trips = 0;
    std::size_t max_peak = 0;
};

// Decodes with `decode`, then (when it succeeded) re-encodes with `encode`
// and decodes that again, expecting the same value.
template <class T>
struct Codec {
    std::string name;
    std::function<cdr::DecodeResult<T>(cdr::BufferReader&)> decode;
    std::function<cdr::EncodeResult(const T&, cdr::BufferWriter&)> encode;  // may be empty (requests)
};

class Harness {
public:
    explicit Harness(Stats& stats) : stats_(stats) {}

    template <class T>
    void run(const Codec<T>& c, const Entry& e, const Bytes& input) {
        ++stats_.runs;
        kaldrin::test::track_live_bytes();
        std::size_t base = kaldrin::test::live_bytes();
        kaldrin::test::reset_peak_live_bytes();
        {
            cdr::BufferReader r(input, e.little_endian, e.max_align, 0);
            auto got = c.decode(r);
            ASSERT_LE(r.pos(), input.size()) << c.name << " on " << e.name;
            std::size_t peak = kaldrin::test::peak_live_bytes() - base;
            stats_.max_peak = std::max(stats_.max_peak, peak);
            ASSERT_LE(peak, budget(input.size())) << c.name << " held " << peak << " bytes for a " << input.size()
                                                  << "-byte input from " << e.name << ": " << to_hex(input);
            if (!got) return;
            ++stats_.decoded;
            if (!c.encode) return;
            cdr::BufferWriter w(e.little_endian, e.max_align, 0);
            auto enc = c.encode(*got, w);
            if (!enc) {
                // Decoding accepts component values that do not encode.
                EXPECT_STREQ(enc.error().message, "SCC scc_length/scc_index invalid") << c.name;
                return;
            }
            cdr::BufferReader r2(w.bytes(), e.little_endian, e.max_align, 0);
            auto again = c.decode(r2);
            ASSERT_TRUE(again.has_value()) << c.name << " from " << e.name << ": " << describe(again.error())
                                           << "\ninput " << to_hex(input) << "\nre-encoded " << to_hex(w.bytes());
            EXPECT_TRUE(*again == *got) << c.name << " from " << e.name << ": " << to_hex(input);
            EXPECT_EQ(r2.pos(), w.len()) << c.name;
            ++stats_.round_trips;
        }
        EXPECT_EQ(kaldrin::test::live_bytes(), base) << c.name << " leaked";
    }

private:
    Stats& stats_;
};

template <class T>
Codec<T> codec(std::string name, cdr::DecodeResult<T> (*decode)(cdr::BufferReader&)) {
    Codec<T> c{std::move(name), decode, {}};
    // Requests have no encoder: they are only ever received.
    if constexpr (requires(const T& v, cdr::BufferWriter& w) { v.encode_into(w); }) {
        c.encode = [](const T& v, cdr::BufferWriter& w) { return v.encode_into(w); };
    }
    return c;
}

void run_all(Harness& h, const Entry& e, const Bytes& input) {
    static const auto ti = Codec<TI>{"TypeIdentifier", [](cdr::BufferReader& r) { return TI::decode_with_depth(r, 0); },
                                     [](const TI& v, cdr::BufferWriter& w) { return v.encode_into(w); }};
    static const auto minimal = codec<MinimalTypeObject>("MinimalTypeObject", &MinimalTypeObject::decode_from);
    static const auto complete = codec<CompleteTypeObject>("CompleteTypeObject", &CompleteTypeObject::decode_from);
    static const auto types_req = codec<GetTypesRequest>("GetTypesRequest", &GetTypesRequest::decode_from);
    static const auto deps_req =
        codec<GetTypeDependenciesRequest>("GetTypeDependenciesRequest", &GetTypeDependenciesRequest::decode_from);
    static const auto types_reply = codec<GetTypesReply>("GetTypesReply", &GetTypesReply::decode_from);
    static const auto deps_reply =
        codec<GetTypeDependenciesReply>("GetTypeDependenciesReply", &GetTypeDependenciesReply::decode_from);
    static const auto union_member = codec<CommonUnionMember>("CommonUnionMember", &CommonUnionMember::decode_from);
    static const auto annotation = codec<AppliedAnnotation>("AppliedAnnotation", &AppliedAnnotation::decode_from);
    static const auto custom =
        codec<OptionalAppliedAnnotationSeq>("OptionalAppliedAnnotationSeq", &OptionalAppliedAnnotationSeq::decode_from);
    static const auto type_ann = codec<AppliedBuiltinTypeAnnotations>("AppliedBuiltinTypeAnnotations",
                                                                      &AppliedBuiltinTypeAnnotations::decode_from);
    static const auto member_ann = codec<AppliedBuiltinMemberAnnotations>(
        "AppliedBuiltinMemberAnnotations", &AppliedBuiltinMemberAnnotations::decode_from);
    static const auto type_detail = codec<CompleteTypeDetail>("CompleteTypeDetail", &CompleteTypeDetail::decode_from);
    static const auto member_detail =
        codec<CompleteMemberDetail>("CompleteMemberDetail", &CompleteMemberDetail::decode_from);
    static const auto element =
        codec<CompleteCollectionElement>("CompleteCollectionElement", &decode_complete_collection_element);
    static const auto with_size =
        Codec<TypeIdentifierWithSize>{"TypeIdentifierWithSize", &TypeIdentifierWithSize::decode_from, {}};

    h.run(ti, e, input);
    h.run(minimal, e, input);
    h.run(complete, e, input);
    h.run(types_req, e, input);
    h.run(deps_req, e, input);
    h.run(types_reply, e, input);
    h.run(deps_reply, e, input);
    h.run(union_member, e, input);
    h.run(annotation, e, input);
    h.run(custom, e, input);
    h.run(type_ann, e, input);
    h.run(member_ann, e, input);
    h.run(type_detail, e, input);
    h.run(member_detail, e, input);
    h.run(element, e, input);
    h.run(with_size, e, input);
}

template <class T>
Bytes encoded(const T& v, bool le, std::uint64_t align) {
    cdr::BufferWriter w(le, align, 0);
    EXPECT_TRUE(v.encode_into(w).has_value());
    return w.bytes();
}

// Valid encodings of every identifier form, every object kind and every
// message, in both byte orders.
std::vector<Entry> corpus() {
    std::vector<Entry> out;
    std::vector<TI> ids = {
        TI{},
        TI::primitive(PrimitiveKind::Float128),
        TI{TI::String8Small{3}},
        TI{TI::String8Large{300}},
        TI{TI::String16Small{3}},
        TI{TI::String16Large{300}},
        TI{TI::PlainSequenceSmall{{0xF1, 0}, 10, ti_i32()}},
        TI{TI::PlainSequenceLarge{{0xF1, 0}, 10, TI{TI::PlainSequenceSmall{{0xF1, 0}, 3, TI{TI::String8Small{1}}}}}},
        TI{TI::PlainArraySmall{{0xF1, 0}, {2, 3}, TI::primitive(PrimitiveKind::Byte)}},
        TI{TI::PlainArrayLarge{{0xF1, 0}, {2, 3, 4}, ti_i32()}},
        TI{TI::PlainMapSmall{{0xF1, 0}, 5, ti_i32(), 1, TI{TI::String8Small{8}}}},
        TI{TI::PlainMapLarge{{0xF2, 0}, 5, TI::complete_hash(hash_of(3)), 1, ti_i32()}},
        TI{TI::StronglyConnectedComponent{hash_of(1), 2, 1}},
        TI::minimal_hash(hash_of(2)),
        TI::complete_hash(hash_of(4)),
        TI{TI::Unknown{0x42}},
    };
    for (bool le : {true, false}) {
        const std::uint64_t align = le ? 8 : 4;
        const std::string suffix = le ? " LE" : " BE";
        for (const auto& t : ids) out.push_back({"id " + to_string(t) + suffix, encoded(t, le, align), le, align});
        for (const auto& m : minimal_samples())
            out.push_back({std::string("minimal ") + to_string(m.kind()) + suffix, encoded(m, le, align), le, align});
        for (const auto& c : complete_samples())
            out.push_back({std::string("complete ") + to_string(c.kind()) + suffix, encoded(c, le, align), le, align});

        GetTypesReply reply;
        reply.types.push_back(TypeObject{minimal_samples()[2]});
        reply.types.push_back(TypeObject{complete_samples()[3]});
        out.push_back({"GetTypesReply" + suffix, encoded(reply, le, align), le, align});

        GetTypeDependenciesReply deps{
            {TypeIdentifierWithSize{TI::minimal_hash(hash_of(9)), 23}, TypeIdentifierWithSize{ids[10], 7}},
            ContinuationPoint{Bytes{5, 0, 0, 0, 0, 0, 0, 0}}};
        out.push_back({"GetTypeDependenciesReply" + suffix, encoded(deps, le, align), le, align});

        cdr::BufferWriter req(le, align, 0);
        req.write_u32(3);
        for (const auto& t : {ids[6], ids[13], ids[11]}) EXPECT_TRUE(t.encode_into(req).has_value());
        req.write_u32(2);
        req.write_u8(1);
        req.write_u8(2);
        out.push_back({"GetTypeDependenciesRequest" + suffix, req.bytes(), le, align});

        out.push_back(
            {"CommonUnionMember" + suffix, encoded(CommonUnionMember{1, 2, ids[7], {1, 2, 3}}, le, align), le, align});
        out.push_back({"custom annotations" + suffix, encoded(custom_some(4), le, align), le, align});
        out.push_back({"member annotations" + suffix, encoded(member_ann_full(), le, align), le, align});
        out.push_back({"type detail" + suffix, encoded(detail_full("T"), le, align), le, align});
    }
    return out;
}

std::vector<std::uint32_t> forged_values() {
    return {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x01000000u, 0x00010000u, 0x0000FFFFu, 0x00001001u, 2u, 0u};
}

TEST(TypesMutationTest, DecodersSurviveMutatedInput) {
    Stats stats;
    Harness h(stats);
    std::mt19937_64 rng(0x6B616C6472696E33ull);  // fixed seed: the run is reproducible
    const auto entries = corpus();
    ASSERT_GT(entries.size(), 60u);

    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        const Bytes& b = e.bytes;
        // The valid input itself.
        run_all(h, e, b);
        // Every truncation.
        for (std::size_t cut = 0; cut < b.size(); ++cut)
            run_all(h, e, Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut)));
        // Bit flips: every bit of short inputs, a sample of longer ones.
        if (b.size() <= 48) {
            for (std::size_t i = 0; i < b.size(); ++i) {
                for (int bit = 0; bit < 8; ++bit) {
                    Bytes m = b;
                    m[i] ^= static_cast<std::uint8_t>(1u << bit);
                    run_all(h, e, m);
                }
            }
        } else {
            for (int k = 0; k < 256; ++k) {
                Bytes m = b;
                m[rng() % m.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                run_all(h, e, m);
            }
        }
        // Forged counts and lengths at every 4-byte boundary.
        for (std::size_t at = 0; at + 4 <= b.size(); at += 4) {
            for (std::uint32_t v : forged_values()) {
                Bytes m = b;
                for (int i = 0; i < 4; ++i) {
                    int shift = e.little_endian ? 8 * i : 8 * (3 - i);
                    m[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> shift);
                }
                run_all(h, e, m);
            }
        }
        // A few random overwrites of several bytes.
        if (!b.empty()) {
            for (int k = 0; k < 64; ++k) {
                Bytes m = b;
                int n = 1 + static_cast<int>(rng() % 4);
                for (int i = 0; i < n; ++i) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
                run_all(h, e, m);
            }
        }
    }

    // Splices: the head of one valid encoding followed by the tail of another.
    for (int k = 0; k < 1500; ++k) {
        const Entry& a = entries[rng() % entries.size()];
        const Entry& c = entries[rng() % entries.size()];
        if (a.little_endian != c.little_endian) continue;
        std::size_t cut_a = a.bytes.empty() ? 0 : rng() % (a.bytes.size() + 1);
        std::size_t cut_c = c.bytes.empty() ? 0 : rng() % (c.bytes.size() + 1);
        Bytes m(a.bytes.begin(), a.bytes.begin() + static_cast<std::ptrdiff_t>(cut_a));
        m.insert(m.end(), c.bytes.begin() + static_cast<std::ptrdiff_t>(cut_c), c.bytes.end());
        run_all(h, a, m);
    }

    // Short random inputs biased towards the octets that matter.
    const std::uint8_t interesting[] = {0x00, 0x01, 0x02, 0x04, 0x30, 0x51, 0x52, 0x60, 0x61, 0x62, 0x70,
                                        0x71, 0x80, 0x81, 0x90, 0x91, 0xA0, 0xA1, 0xB0, 0xF1, 0xF2, 0xFF};
    Entry random_entry{"random", {}, true, 8};
    for (int k = 0; k < 3000; ++k) {
        Bytes m(rng() % 72);
        for (auto& byte : m) {
            byte = (rng() % 3 == 0) ? static_cast<std::uint8_t>(rng()) : interesting[rng() % sizeof(interesting)];
        }
        run_all(h, random_entry, m);
    }

    // The run must have exercised both outcomes a lot.
    EXPECT_GT(stats.runs, 500000u);
    EXPECT_GT(stats.decoded, 20000u);
    EXPECT_GT(stats.round_trips, 10000u);
    std::printf("runs=%zu decoded=%zu round_trips=%zu max_peak=%zu\n", stats.runs, stats.decoded, stats.round_trips,
                stats.max_peak);
}

// The allocation guard itself: a forged count reserves no more elements than
// the bytes that follow it could hold, each element taking at least its
// smallest encoding.
TEST(TypesMutationTest, ForgedCountsReserveOnlyWhatTheInputHolds) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<bool(cdr::BufferReader&)> decode;
        std::size_t element_size;
        std::size_t max_elements;
    };
    auto minimal_struct = [](cdr::BufferReader& r) { return MinimalTypeObject::decode_from(r).has_value(); };
    auto complete_obj = [](cdr::BufferReader& r) { return CompleteTypeObject::decode_from(r).has_value(); };
    auto reply = [](cdr::BufferReader& r) { return GetTypesReply::decode_from(r).has_value(); };
    auto deps_reply = [](cdr::BufferReader& r) { return GetTypeDependenciesReply::decode_from(r).has_value(); };
    auto request = [](cdr::BufferReader& r) { return GetTypesRequest::decode_from(r).has_value(); };
    auto dims = [](cdr::BufferReader& r) { return TI::decode_with_depth(r, 0).has_value(); };
    auto custom = [](cdr::BufferReader& r) { return OptionalAppliedAnnotationSeq::decode_from(r).has_value(); };
    // Smallest encodings: a reply element F1 30 00 00 00 00 00 (7 bytes); a
    // minimal struct member 00 00 00 00 00 00 00 h h h h (11 bytes); a
    // complete struct member: id, flags, identifier octet, empty name (5),
    // four strict presence words and the custom-annotation word (32 bytes);
    // a dependency entry 00 00 00 00 00 (5 bytes); an applied annotation
    // 00 00 00 00 00 (5 bytes).
    const Case cases[] = {
        {"minimal struct, 12 bytes after the count", cat({hex("51 00 00 00 00 00 00 00 FF FF FF FF"), Bytes(12, 0)}),
         minimal_struct, sizeof(MinimalStructMember), 12 / 11},
        {"minimal struct, 4000 bytes after the count",
         cat({hex("51 00 00 00 00 00 00 00 FF FF FF FF"), Bytes(4000, 0xFF)}), minimal_struct,
         sizeof(MinimalStructMember), 4000 / 11},
        {"complete struct, 16 bytes after the count",
         cat({hex("51 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 53 00 00 00 FF FF FF FF"),
              Bytes(16, 0)}),
         complete_obj, sizeof(CompleteStructMember), 0},
        {"complete struct, 3200 bytes after the count",
         cat({hex("51 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 02 00 00 00 53 00 00 00 FF FF FF FF"),
              Bytes(3200, 0xFF)}),
         complete_obj, sizeof(CompleteStructMember), 3200 / 32},
        {"reply, 40 bytes after the count", cat({hex("FF FF FF FF"), Bytes(40, 0xF1)}), reply, sizeof(ReplyTypeObject),
         40 / 7},
        // One hostile 4 KB reply: room for 585 objects, not 4096 (3 MB).
        {"reply, 4096 bytes after the count", cat({hex("FF FF FF FF"), Bytes(4096, 0xF1)}), reply,
         sizeof(ReplyTypeObject), 4096 / 7},
        {"dependencies reply, 1000 bytes after the count", cat({hex("FF FF FF FF"), Bytes(1000, 0xF1)}), deps_reply,
         sizeof(TypeIdentifierWithSize), 1000 / 5},
        {"custom annotations, 500 bytes after the count", cat({hex("01 00 00 00 FF FF FF FF"), Bytes(500, 0xF1)}),
         custom, sizeof(AppliedAnnotation), 500 / 5},
        // 5000 bytes hold 333 hash identifiers: room for 4096 is reserved, never more.
        {"request, 5000 bytes after the count", cat({hex("FF FF FF FF"), Bytes(5000, 0xF1)}), request, sizeof(TI),
         4096},
        {"request, 300 bytes after the count", cat({hex("FF FF FF FF"), Bytes(300, 0xF1)}), request, sizeof(TI), 300},
        {"array dimensions, 8 bytes after the count", hex("91 F1 00 00 40 42 0F 00 01 00 00 00 02 00 00 00"), dims,
         sizeof(std::uint32_t), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kaldrin::test::track_live_bytes();
        std::size_t base = kaldrin::test::live_bytes();
        kaldrin::test::reset_peak_live_bytes();
        cdr::BufferReader r(c.bytes);
        EXPECT_FALSE(c.decode(r));
        std::size_t peak = kaldrin::test::peak_live_bytes() - base;
        // The list reservation plus what one partly decoded element may hold.
        EXPECT_LE(peak, c.element_size * c.max_elements + 4096) << peak;
        EXPECT_EQ(kaldrin::test::live_bytes(), base);
    }
}

}  // namespace
}  // namespace kaldrin::types
