/*
 * Tests the CDR buffer writer and reader. A table of layouts writes primitive and string
 * operations, compares the exact bytes, and reads them back with the same byte order, maximum
 * alignment and origin. A table of faults drives a reader over short or malformed input, checks
 * the first error, and checks that no heap allocation happened along the way. Single tests pin
 * signed and float bit patterns, byte swapping, padding skipped unread, borrowed byte views,
 * origin-shifted alignment, and the error type's kinds and equality. In every case alignment
 * follows the stream offset, origin plus position, capped at max_align.
 */
#include "cdr/buffer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

// Counts heap allocations, so tests can prove a decoder rejects hostile
// lengths before it allocates.
#include "support/counting_allocator.hpp"

namespace kaldrin::cdr {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One primitive operation, written and read back the same way.
struct Op {
    // Kind selects which payload field is used: value for the integer kinds, text for Str.
    enum Kind { U8, U16, U32, U64, Str } kind;
    std::uint64_t value = 0;
    std::string text = {};
};

void write_op(BufferWriter& w, const Op& op) {
    switch (op.kind) {
        case Op::U8: w.write_u8(static_cast<std::uint8_t>(op.value)); break;
        case Op::U16: w.write_u16(static_cast<std::uint16_t>(op.value)); break;
        case Op::U32: w.write_u32(static_cast<std::uint32_t>(op.value)); break;
        case Op::U64: w.write_u64(op.value); break;
        // ASSERT_TRUE returns only from write_op, so a failed string write does not stop the loop;
        // the failure then also shows in the byte comparison that follows.
        case Op::Str: ASSERT_TRUE(w.write_string(op.text).has_value()); break;
    }
}

// Reads back what the matching write_op stored, comparing each integer against the widened value.
void read_op(BufferReader& r, const Op& op) {
    switch (op.kind) {
        case Op::U8: {
            auto v = r.read_u8();
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(*v, op.value);
            break;
        }
        case Op::U16: {
            auto v = r.read_u16();
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(*v, op.value);
            break;
        }
        case Op::U32: {
            auto v = r.read_u32();
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(*v, op.value);
            break;
        }
        case Op::U64: {
            auto v = r.read_u64();
            ASSERT_TRUE(v.has_value());
            EXPECT_EQ(*v, op.value);
            break;
        }
        case Op::Str: {
            auto v = r.read_string();
            ASSERT_TRUE(v.has_value()) << v.error().to_string();
            EXPECT_EQ(*v, op.text);
            break;
        }
    }
}

// little_endian, max_align and origin configure both the writer and the reader; expected is the
// exact output, padding included.
struct LayoutCase {
    const char* name;
    bool little_endian;
    std::uint64_t max_align;
    std::uint64_t origin;
    std::vector<Op> ops;
    Bytes expected;
};

// In u64_after_u32_xcdr1_pads_four the u64 starts at 4 and aligns to min(8, max_align 8) = 8,
// adding four zeros; with max_align 4 it starts at once. Origin shifts the stream offset: origin 6
// puts a u32 at stream offset 6, which needs 2 padding bytes to reach 8.
std::vector<LayoutCase> layout_cases() {
    return {
        {"u16_after_byte_pads_one", true, 8, 0, {{Op::U8, 0xAA}, {Op::U16, 0x0102}}, {0xAA, 0, 0x02, 0x01}},
        {"u32_after_byte_pads_three",
         true,
         8,
         0,
         {{Op::U8, 0xAA}, {Op::U32, 0x01020304}},
         {0xAA, 0, 0, 0, 0x04, 0x03, 0x02, 0x01}},
        {"u32_at_multiple_of_four_no_pad", true, 8, 0, {{Op::U32, 1}, {Op::U32, 2}}, {1, 0, 0, 0, 2, 0, 0, 0}},
        {"u64_after_u32_xcdr2_no_pad", true, 4, 0, {{Op::U32, 1}, {Op::U64, 2}}, {1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
        {"u64_after_u32_xcdr1_pads_four",
         true,
         8,
         0,
         {{Op::U32, 1}, {Op::U64, 2}},
         {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
        {"max_align_one_never_pads",
         true,
         1,
         0,
         {{Op::U8, 9}, {Op::U16, 0x0102}, {Op::U32, 0x03040506}, {Op::U64, 7}},
         {9, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 7, 0, 0, 0, 0, 0, 0, 0}},
        {"max_align_two_caps_u64_padding", true, 2, 0, {{Op::U8, 1}, {Op::U64, 2}}, {1, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
        {"origin_four_empty_writer_u32_no_pad", true, 8, 4, {{Op::U32, 5}}, {5, 0, 0, 0}},
        {"origin_four_u16_at_stream_offset_six_no_pad",
         true,
         8,
         4,
         {{Op::U8, 1}, {Op::U8, 2}, {Op::U16, 3}},
         {1, 2, 3, 0}},
        {"origin_four_u64_xcdr1_pads_to_stream_eight",
         true,
         8,
         4,
         {{Op::U64, 1}},
         {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"origin_one_u32_pads_three", true, 8, 1, {{Op::U32, 1}}, {0, 0, 0, 1, 0, 0, 0}},
        {"origin_six_u32_pads_two", true, 8, 6, {{Op::U32, 1}}, {0, 0, 1, 0, 0, 0}},
        {"big_endian_u32", false, 8, 0, {{Op::U32, 0x01020304}}, {0x01, 0x02, 0x03, 0x04}},
        {"big_endian_u16_u64",
         false,
         8,
         0,
         {{Op::U16, 0x0102}, {Op::U64, 0x0102030405060708}},
         {0x01, 0x02, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
        {"little_endian_u64",
         true,
         8,
         0,
         {{Op::U64, 0x0102030405060708}},
         {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
        {"empty_string", true, 8, 0, {{Op::Str, 0, ""}}, {1, 0, 0, 0, 0}},
        {"string_big_endian", false, 8, 0, {{Op::Str, 0, "ab"}}, {0, 0, 0, 3, 'a', 'b', 0}},
        {"string_after_byte_pads_three",
         true,
         8,
         0,
         {{Op::U8, 7}, {Op::Str, 0, "hi"}},
         {7, 0, 0, 0, 3, 0, 0, 0, 'h', 'i', 0}},
        {"string_with_inner_nul", true, 8, 0, {{Op::Str, 0, std::string("a\0b", 3)}}, {4, 0, 0, 0, 'a', 0, 'b', 0}},
        {"string_utf8",
         true,
         4,
         0,
         {{Op::Str, 0, "\xC3\xA4\xF0\x9F\x98\x80"}},
         {7, 0, 0, 0, 0xC3, 0xA4, 0xF0, 0x9F, 0x98, 0x80, 0}},
        {"u32_after_string_realigns",
         true,
         8,
         0,
         {{Op::Str, 0, "a"}, {Op::U32, 1}},
         {2, 0, 0, 0, 'a', 0, 0, 0, 1, 0, 0, 0}},
    };
}

// A string is a u32 length that counts the terminating NUL, then the bytes, then the NUL: "ab"
// gives length 3 and three octets. In u32_after_string_realigns the string ends at 6, so two
// padding bytes come before the u32.
class LayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTest, WritesExpectedBytesAndReadsThemBack) {
    const LayoutCase& c = GetParam();
    // The origin only moves where padding falls; it never adds bytes of its own, as
    // origin_four_empty_writer_u32_no_pad shows with a bare four-octet output.
    BufferWriter w(c.little_endian, c.max_align, c.origin);
    for (const Op& op : c.ops) write_op(w, op);
    EXPECT_EQ(w.bytes(), c.expected);

    // Reading the expected bytes rather than the writer's output keeps the read side checked even
    // when the write comparison fails.
    BufferReader r(c.expected, c.little_endian, c.max_align, c.origin);
    for (const Op& op : c.ops) read_op(r, op);
    // Together these prove the reader consumed exactly the padding the writer added, no more and
    // no less.
    EXPECT_EQ(r.pos(), c.expected.size());
    EXPECT_EQ(r.remaining(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cdr, LayoutTest, ::testing::ValuesIn(layout_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Big-endian with max_align 8: the f32 at 8 needs no padding, the f64 at 12 pads to 16, and the i8
// and bool at 32 and 33 need none.
TEST(BufferWriter, SignedAndFloatValuesPassTheirBitPattern) {
    BufferWriter w(false, 8, 0);
    w.write_i16(-2);
    w.write_i32(-1);
    w.write_f32(1.0f);
    w.write_f64(-2.0);
    w.write_i64(-3);
    w.write_i8(-1);
    w.write_bool(true);
    Bytes expected = {0xFF, 0xFE, 0,    0,                             // i16, pad to 4
                      0xFF, 0xFF, 0xFF, 0xFF,                          // i32
                      0x3F, 0x80, 0x00, 0x00,                          // f32 1.0
                      0,    0,    0,    0,                             // pad 12 -> 16
                      0xC0, 0x00, 0,    0,    0,    0,    0,    0,     // f64 -2.0
                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD,  // i64
                      0xFF, 0x01};
    EXPECT_EQ(w.bytes(), expected);

    BufferReader r(w.bytes(), false, 8, 0);
    EXPECT_EQ(r.read_i16().value(), -2);
    EXPECT_EQ(r.read_i32().value(), -1);
    EXPECT_EQ(r.read_f32().value(), 1.0f);
    EXPECT_EQ(r.read_f64().value(), -2.0);
    EXPECT_EQ(r.read_i64().value(), -3);
    EXPECT_EQ(r.read_i8().value(), -1);
    // The bool was written as one octet of value 1, so reading it as u8 checks that encoding.
    EXPECT_EQ(r.read_u8().value(), 1);
    EXPECT_TRUE(r.at_end());
}

// The flag gives the byte order of the data: false reads the same four octets as big-endian, which
// reverses the value.
TEST(BufferReader, OtherByteOrderReadsSwapped) {
    const Bytes le = {0x04, 0x03, 0x02, 0x01};
    BufferReader same(le, true);
    BufferReader other(le, false);
    EXPECT_EQ(same.read_u32().value(), 0x01020304u);
    EXPECT_EQ(other.read_u32().value(), 0x04030201u);

    const Bytes le16 = {0x02, 0x01};
    EXPECT_EQ(BufferReader(le16, false).read_u16().value(), 0x0201);
    const Bytes le64 = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(BufferReader(le64, false).read_u64().value(), 0x0807060504030201ull);
}

// The three 0xEE octets sit where the u32 padding goes; the reader skips them without checking
// that they are zero.
TEST(BufferReader, PaddingBytesAreNotInspected) {
    const Bytes in = {0x11, 0xEE, 0xEE, 0xEE, 0x05, 0, 0, 0};
    BufferReader r(in);
    EXPECT_EQ(r.read_u8().value(), 0x11);
    EXPECT_EQ(r.read_u32().value(), 5u);
}

// write_bytes adds neither length nor alignment; the run ends at 4, so the u16 after it needs no
// padding.
TEST(BufferWriter, WriteBytesAppendsWithoutPaddingOrPrefix) {
    BufferWriter w;
    w.write_u8(1);
    const Bytes raw = {9, 8, 7};
    w.write_bytes(raw);
    w.write_u16(0x0102);
    EXPECT_EQ(w.bytes(), (Bytes{1, 9, 8, 7, 0x02, 0x01}));
    auto out = std::move(w).into_bytes();
    EXPECT_EQ(out.size(), 6u);
}

TEST(BufferWriter, OverlongStringFailsAndWritesNothing) {
    BufferWriter w;
    w.write_u8(1);
    // Only the length is looked at before the failure, so the view never needs
    // to be backed by that much memory.
    static const char backing[4] = {'x', 'y', 'z', 0};
    // n = 0xFFFFFFFF already fails because the prefix also counts the NUL. Each failure must leave
    // the buffer at {1}, so not even the three padding bytes before the length may be written.
    for (std::size_t n : {std::size_t{0xFFFFFFFF}, std::size_t{0x100000000}, std::size_t{0xFFFFFFFFFFFF}}) {
        auto r = w.write_string(std::string_view(backing, n));
        ASSERT_FALSE(r.has_value());
        EXPECT_STREQ(r.error().message, "CDR string length exceeds u32::MAX");
        EXPECT_EQ(w.bytes(), (Bytes{1}));
    }
}

// ---------------------------------------------------------------------------
// Faults

struct FaultCase {
    const char* name;
    Bytes input;
    std::uint64_t max_align;
    // Performs any reads that lead up to the fault and must return that fault; the values of
    // successful reads are discarded.
    std::function<DecodeResult<void>(BufferReader&)> run;
    CdrDecodeError expected;
    // Stream offset of the input's first byte: it moves the padding, never the
    // reported offsets, which are positions within the input.
    std::uint64_t origin = 0;
};

// Wraps a single read so its value is dropped and only success or the error remains.
template <class F>
std::function<DecodeResult<void>(BufferReader&)> step(F f) {
    return [f](BufferReader& r) -> DecodeResult<void> {
        auto v = f(r);
        if (!v) return std::unexpected(v.error());
        return {};
    };
}

// Runs `prefix` reads (which must succeed) and then `last`, which must fail.
template <class F>
std::function<DecodeResult<void>(BufferReader&)> after_u8s(int prefix, F last) {
    return [prefix, last](BufferReader& r) -> DecodeResult<void> {
        for (int i = 0; i < prefix; ++i) {
            if (!r.read_u8()) return {};  // a prefix failure makes the test fail below
        }
        auto v = last(r);
        if (!v) return std::unexpected(v.error());
        return {};
    };
}

const auto u8 = [](BufferReader& r) { return r.read_u8(); };
const auto u16 = [](BufferReader& r) { return r.read_u16(); };
const auto u32 = [](BufferReader& r) { return r.read_u32(); };
const auto u64 = [](BufferReader& r) { return r.read_u64(); };
const auto str = [](BufferReader& r) { return r.read_string(); };

using E = CdrDecodeError;

// UnexpectedEof holds the bytes needed and the offset where they were sought. In u32_padding_short
// the u8 leaves the reader at 1, and three padding bytes are needed with one left, giving {3, 1}.
// In u32_after_padding_short the padding fits, so the u32 itself fails at {4, 4}. Invalid errors
// carry the offset where the string call began, before any padding.
std::vector<FaultCase> fault_cases() {
    // InvalidUtf8 expects the call start plus the four length octets: in
    // string_invalid_utf8_offset_from_call_start the call starts at 1, giving 5, though the
    // content sits at 8. With an origin the offsets stay positions within the input: origin 4 pads
    // the u64 by four, and the read then fails needing 8 at offset 4.
    return {
        {"u8_at_end", {}, 8, step(u8), E::UnexpectedEof{1, 0}},
        {"u8_after_last_byte", {1}, 8, after_u8s(1, u8), E::UnexpectedEof{1, 1}},
        {"u16_one_byte", {1}, 8, step(u16), E::UnexpectedEof{2, 0}},
        {"u32_three_bytes", {1, 2, 3}, 8, step(u32), E::UnexpectedEof{4, 0}},
        {"u64_seven_bytes", {1, 2, 3, 4, 5, 6, 7}, 8, step(u64), E::UnexpectedEof{8, 0}},
        {"u32_padding_short", {1, 2}, 8, after_u8s(1, u32), E::UnexpectedEof{3, 1}},
        {"u32_after_padding_short", {1, 2, 3, 4, 5}, 8, after_u8s(1, u32), E::UnexpectedEof{4, 4}},
        {"u64_padding_short_xcdr1", {1, 2, 3, 4, 5}, 8, after_u8s(1, u64), E::UnexpectedEof{7, 1}},
        {"u64_padding_xcdr2_is_three", {1, 2, 3}, 4, after_u8s(1, u64), E::UnexpectedEof{3, 1}},
        {"u16_padding_at_end", {1}, 8, after_u8s(1, u16), E::UnexpectedEof{1, 1}},
        {"string_length_short", {1, 0, 0}, 8, step(str), E::UnexpectedEof{4, 0}},
        {"string_length_zero",
         {0, 0, 0, 0},
         8,
         step(str),
         E::Invalid{0, "length must be > 0 (null terminator required)"}},
        {"string_length_zero_reports_call_start",
         {9, 0, 0, 0, 0, 0, 0, 0},
         8,
         after_u8s(1, str),
         E::Invalid{1, "length must be > 0 (null terminator required)"}},
        {"string_missing_nul", {3, 0, 0, 0, 'a', 'b', 'c'}, 8, step(str), E::Invalid{0, "missing null terminator"}},
        {"string_missing_nul_reports_call_start",
         {9, 0, 0, 0, 2, 0, 0, 0, 'a', 'b'},
         8,
         after_u8s(1, str),
         E::Invalid{1, "missing null terminator"}},
        {"string_length_beyond_input", {5, 0, 0, 0, 'a', 'b', 0}, 8, step(str), E::UnexpectedEof{5, 4}},
        {"string_hostile_length", {0xFF, 0xFF, 0xFF, 0xFF}, 8, step(str), E::UnexpectedEof{0xFFFFFFFF, 4}},
        {"string_hostile_length_after_padding",
         {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 'x'},
         8,
         after_u8s(1, str),
         E::UnexpectedEof{0x7FFFFFFF, 8}},
        {"string_invalid_utf8", {2, 0, 0, 0, 0xFF, 0}, 8, step(str), E::InvalidUtf8{4}},
        {"string_invalid_utf8_offset_from_call_start",
         {9, 0, 0, 0, 3, 0, 0, 0, 0xC3, 0x28, 0},
         8,
         after_u8s(1, str),
         E::InvalidUtf8{5}},
        {"string_overlong_nul", {3, 0, 0, 0, 0xC0, 0x80, 0}, 8, step(str), E::InvalidUtf8{4}},
        {"string_surrogate", {4, 0, 0, 0, 0xED, 0xA0, 0x80, 0}, 8, step(str), E::InvalidUtf8{4}},
        {"string_above_max_code_point", {5, 0, 0, 0, 0xF4, 0x90, 0x80, 0x80, 0}, 8, step(str), E::InvalidUtf8{4}},
        {"string_truncated_sequence", {2, 0, 0, 0, 0xE2, 0}, 8, step(str), E::InvalidUtf8{4}},
        {"bytes_beyond_input",
         {1, 2, 3},
         8,
         step([](BufferReader& r) { return r.read_bytes(4); }),
         E::UnexpectedEof{4, 0}},
        {"bytes_hostile_count",
         {1, 2, 3},
         8,
         after_u8s(1, [](BufferReader& r) { return r.read_bytes(0xFFFFFFFFFFFFFFFFull); }),
         E::UnexpectedEof{0xFFFFFFFFFFFFFFFFull, 1}},
        {"origin_u64_short_after_padding", {1, 2, 3, 4, 5}, 8, step(u64), E::UnexpectedEof{8, 4}, 4},
        {"origin_u32_padding_short", {1, 2}, 8, step(u32), E::UnexpectedEof{3, 0}, 1},
        {"origin_odd_u16_pads_one_then_short", {1}, 8, step(u16), E::UnexpectedEof{2, 1}, 5},
        {"origin_string_length_zero",
         {0xEE, 0xEE, 0, 0, 0, 0},
         8,
         step(str),
         E::Invalid{0, "length must be > 0 (null terminator required)"},
         2},
        {"origin_string_beyond_input", {0xEE, 0xEE, 9, 0, 0, 0, 'a', 0}, 8, step(str), E::UnexpectedEof{9, 6}, 2},
        {"origin_string_invalid_utf8", {0xEE, 0xEE, 2, 0, 0, 0, 0xFF, 0}, 8, step(str), E::InvalidUtf8{4}, 2},
    };
}

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, ReportsTheFirstFault) {
    const FaultCase& c = GetParam();
    // Each case gets a fresh little-endian reader over its own input.
    BufferReader r(c.input, true, c.max_align, c.origin);
    std::size_t allocs = 0;
    // The scope counts allocations only while the case runs, so building the reader and the
    // expected error are not counted.
    auto res = [&] {
        kaldrin::test::AllocationScope scope;
        auto out = c.run(r);
        allocs = scope.count();
        return out;
    }();
    ASSERT_FALSE(res.has_value()) << "expected " << c.expected.to_string();
    EXPECT_EQ(res.error(), c.expected) << "got " << res.error().to_string() << ", expected " << c.expected.to_string();
    // No fault path allocates: lengths are checked before memory is taken.
    EXPECT_EQ(allocs, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cdr, FaultTest, ::testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BufferReader, StringAllocatesOnlyAfterTheLengthCheck) {
    // Sanity check of the allocation counter: a successful long read allocates.
    Bytes in = {40, 0, 0, 0};
    for (int i = 0; i < 39; ++i) in.push_back('a');
    in.push_back(0);
    BufferReader r(in);
    std::size_t allocs = 0;
    auto s = [&] {
        kaldrin::test::AllocationScope scope;
        auto out = r.read_string();
        allocs = scope.count();
        return out;
    }();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->size(), 39u);
    EXPECT_EQ(allocs, 1u);
}

TEST(BufferReader, StringKeepsInnerNulsAndChecksOnlyTheLastByte) {
    // The length is 4 and only octet 7 must be NUL; the inner zero stays part of the
    // three-character value.
    const Bytes in = {4, 0, 0, 0, 'a', 0, 'b', 0};
    BufferReader r(in);
    auto s = r.read_string();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, std::string("a\0b", 3));
}

TEST(BufferReader, ReadBytesBorrowsAndLeavesPositionOnFailure) {
    const Bytes in = {1, 2, 3, 4, 5};
    BufferReader r(in);
    ASSERT_TRUE(r.read_u8().has_value());
    auto v = r.read_bytes(3);
    ASSERT_TRUE(v.has_value());
    // The returned view points into the input at offset 1, so nothing is copied.
    EXPECT_EQ(v->data(), in.data() + 1);
    EXPECT_EQ(v->size(), 3u);
    EXPECT_EQ(r.pos(), 4u);

    auto bad = r.read_bytes(2);
    ASSERT_FALSE(bad.has_value());
    // Asking for 2 with only 1 octet left reports {2, 4}, and the position stays at 4.
    EXPECT_EQ(bad.error(), E(E::UnexpectedEof{2, 4}));
    EXPECT_EQ(r.pos(), 4u);

    ASSERT_TRUE(r.read_bytes(1).has_value());
    auto empty = r.read_bytes(0);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(r.pos(), 5u);
}

TEST(BufferReader, ReadBytesOfZeroOnEmptyInput) {
    BufferReader r(std::span<const std::uint8_t>{});
    // A zero-length read succeeds even with no data at all.
    auto v = r.read_bytes(0);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->empty());
}

TEST(BufferReader, OriginShiftsAlignment) {
    // With origin 4 the first u64 of an XCDR1 stream needs 4 padding bytes.
    const Bytes in = {0xEE, 0xEE, 0xEE, 0xEE, 1, 0, 0, 0, 0, 0, 0, 0};
    BufferReader r(in, true, 8, 4);
    EXPECT_EQ(r.read_u64().value(), 1u);
    EXPECT_TRUE(r.at_end());
    // With origin 2 a u32 at position 0 needs 2.
    const Bytes in2 = {0xEE, 0xEE, 7, 0, 0, 0};
    BufferReader r2(in2, true, 8, 2);
    EXPECT_EQ(r2.read_u32().value(), 7u);
    // With origin 4 and XCDR2 alignment the same u64 starts at once.
    BufferReader r3(in, true, 4, 4);
    // The u64 takes the first eight octets little-endian: the four 0xEE bytes form the low half
    // and 1 the high half, giving 0x1EEEEEEEE.
    EXPECT_EQ(r3.read_u64().value(), 0xEEEEEEEEull | (1ull << 32));
}

TEST(CdrDecodeError, KindsFollowDeclarationOrder) {
    struct KindCase {
        CdrDecodeError error;
        CdrDecodeError::Kind kind;
        int ordinal;
    };
    // Kind ordinals follow the alternatives' declaration order, 0 to 4. as<T>() yields a pointer
    // to the alternative or nullptr, and ValueOutOfRange compares its optional offset, so a
    // present offset and an absent one differ.
    const KindCase cases[] = {
        {E::UnexpectedEof{1, 2}, E::Kind::UnexpectedEof, 0},
        {E::InvalidUtf8{3}, E::Kind::InvalidUtf8, 1},
        {E::ValueOutOfRange{2, std::nullopt}, E::Kind::ValueOutOfRange, 2},
        {E::Invalid{0, "x"}, E::Kind::Invalid, 3},
        {E::UnknownKind{0x99}, E::Kind::UnknownKind, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(static_cast<int>(c.error.kind()), c.ordinal);
        EXPECT_FALSE(c.error.to_string().empty());
    }
    EXPECT_NE(E(E::ValueOutOfRange{16, 3}), E(E::ValueOutOfRange{16, std::nullopt}));
    ASSERT_NE(E(E::ValueOutOfRange{16, 3}).as<E::ValueOutOfRange>(), nullptr);
    EXPECT_EQ(E(E::ValueOutOfRange{16, 3}).as<E::ValueOutOfRange>()->offset, 3u);
    EXPECT_EQ(E(E::UnknownKind{0x99}).as<E::Invalid>(), nullptr);
    // Messages compare by text, not by address.
    std::string copy = "missing null terminator";
    EXPECT_EQ(E(E::Invalid{1, copy.c_str()}), E(E::Invalid{1, "missing null terminator"}));
    EXPECT_NE(E(E::Invalid{1, "a"}), E(E::Invalid{2, "a"}));
}

}  // namespace
}  // namespace kaldrin::cdr
