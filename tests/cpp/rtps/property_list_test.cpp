/*
 * Exercises the property-list codec. A list is a 32-bit count of text properties, each a name and
 * a value CDR string, followed by a 32-bit count of binary properties, which are checked and then
 * skipped when read. The tests pin the exact octets in both byte orders. They also cover the
 * limits on string length, property count and binary value size, the offset reported for each kind
 * of truncation, and the lenient decoder that accepts input ending right after the text
 * properties. The last test covers the bare string read and write helpers.
 */
#include "rtps/records/property_list.hpp"

#include <gtest/gtest.h>

#include "records_test_support.hpp"

namespace kaldrin::rtps::property_list {
namespace {

using test::Bytes;
using test::cat;
using test::le32;
using test::u32;

// Every end-of-input error names the octets needed first and then the offset where that read
// began, so eof(4, 20) means a 32-bit word was wanted at offset 20.
WireCodecError eof(std::size_t needed, std::size_t offset) { return WireCodecError::unexpected_eof(needed, offset); }

TEST(WirePropertyList, EmptyListIsEightZeroOctets) {
    WirePropertyList empty;
    for (bool le : {true, false}) {
        auto enc = empty.encode(le);
        ASSERT_TRUE(enc);
        // The two words are the text count and the binary count, and both are zero in either byte
        // order.
        EXPECT_EQ(*enc, Bytes(8, 0));
        auto dec = WirePropertyList::decode(*enc, le);
        ASSERT_TRUE(dec);
        EXPECT_TRUE(dec->properties.empty());
    }
    // The count alone: the binary count is missing.
    EXPECT_EQ(WirePropertyList::decode(Bytes(4, 0), true).error(), eof(4, 4));
}

TEST(WirePropertyList, OnePropertyLayout) {
    WirePropertyList list{{{"a", "bc"}}};
    // Each string's length word counts its NUL, so "a" is 2 and "bc" is 3, and each body is
    // zero-padded to four octets, giving six four-octet pieces, 24 octets in all.
    const Bytes expected = cat({le32(1), le32(2), Bytes{'a', 0, 0, 0}, le32(3), Bytes{'b', 'c', 0, 0}, le32(0)});
    ASSERT_EQ(expected.size(), 24u);
    auto enc = list.encode(true);
    ASSERT_TRUE(enc);
    EXPECT_EQ(*enc, expected);
    EXPECT_EQ(WirePropertyList::decode(expected, true).value(), list);

    // Big-endian: the same with every number swapped.
    const Bytes be =
        cat({test::be32(1), test::be32(2), Bytes{'a', 0, 0, 0}, test::be32(3), Bytes{'b', 'c', 0, 0}, test::be32(0)});
    EXPECT_EQ(list.encode(false).value(), be);
    EXPECT_EQ(WirePropertyList::decode(be, false).value(), list);
}

TEST(WirePropertyList, StringLengthLimits) {
    // 65535 octets round-trip.
    WirePropertyList ok{{{std::string(65535, 'n'), "v"}}};
    auto enc = ok.encode(true);
    ASSERT_TRUE(enc);
    EXPECT_EQ(WirePropertyList::decode(*enc, true).value(), ok);

    // 65536 octets are written (CDR length 65537) but refused when read.
    WirePropertyList edge{{{std::string(65536, 'n'), "v"}}};
    enc = edge.encode(true);
    ASSERT_TRUE(enc);
    // Octets 4 to 8 are the first name's length word, just after the count: 65536 text octets plus
    // the NUL.
    EXPECT_EQ(Bytes(enc->begin() + 4, enc->begin() + 8), le32(65537));
    // The reader's limit is one lower than the writer's, so a list that encodes can still fail to
    // decode.
    EXPECT_EQ(WirePropertyList::decode(*enc, true).error(),
              WireCodecError::invalid("CDR string exceeds MAX_PROPERTY_STRING_LEN"));

    // 65537 octets are not written at all, in the name or the value.
    for (const auto& p : {WireProperty{std::string(65537, 'n'), "v"}, WireProperty{"n", std::string(65537, 'v')}}) {
        EXPECT_EQ(WirePropertyList{{p}}.encode(true).error(),
                  WireCodecError::invalid("PropertyList: string exceeds MAX_PROPERTY_STRING_LEN"));
    }
}

TEST(WirePropertyList, InnerNulRefusedWhenWrittenAcceptedWhenRead) {
    // A one-octet value that is only a NUL also counts as an inner null and is refused.
    for (const auto& p : {WireProperty{std::string("a\0b", 3), "v"}, WireProperty{"n", std::string("\0", 1)}}) {
        EXPECT_EQ(WirePropertyList{{p}}.encode(true).error(),
                  WireCodecError::invalid("PropertyList: string contains inner null byte"));
    }
    // The length of 4 covers 'a', NUL, 'b' and the terminator, and the decoder keeps the inner NUL
    // in the name instead of stopping at it.
    const Bytes wire = cat({le32(1), le32(4), Bytes{'a', 0, 'b', 0}, le32(2), Bytes{'v', 0, 0, 0}, le32(0)});
    auto dec = WirePropertyList::decode(wire, true);
    ASSERT_TRUE(dec);
    ASSERT_EQ(dec->properties.size(), 1u);
    EXPECT_EQ(dec->properties[0].name, std::string("a\0b", 3));
}

TEST(WirePropertyList, PropertyCountLimits) {
    WirePropertyList list;
    // 1024 properties is the largest list that both encodes and decodes.
    list.properties.assign(1024, WireProperty{"k", "v"});
    auto enc = list.encode(true);
    ASSERT_TRUE(enc);
    EXPECT_EQ(WirePropertyList::decode(*enc, true).value(), list);
    list.properties.emplace_back(WireProperty{"k", "v"});
    EXPECT_EQ(list.encode(true).error(), WireCodecError::invalid("PropertyList: exceeds MAX_PROPERTIES"));

    // The count is checked before any property is read: only one more word follows, yet the error
    // is the limit and not end of input.
    EXPECT_EQ(WirePropertyList::decode(cat({le32(1025), le32(0)}), true).error(),
              WireCodecError::invalid("PropertyList: count exceeds MAX_PROPERTIES"));
    EXPECT_EQ(WirePropertyList::decode(cat({le32(0), le32(1025)}), true).error(),
              WireCodecError::invalid("PropertyList: binary count exceeds MAX_PROPERTIES"));
}

TEST(WirePropertyList, BinaryPropertiesAreCheckedAndSkipped) {
    const Bytes text_part = cat({le32(1), le32(2), Bytes{'a', 0, 0, 0}, le32(2), Bytes{'b', 0, 0, 0}});
    // Two binary properties (5 and 0 octets), then trailing octets.
    const Bytes good = cat({text_part, le32(2), le32(3), Bytes{'b', 'n', 0, 0}, le32(5), Bytes{1, 2, 3, 4, 5, 0, 0, 0},
                            le32(2), Bytes{'c', 0, 0, 0}, le32(0), Bytes{0xEE, 0xEE}});
    // A binary property is a name string and a length-prefixed run of octets padded to four. Its
    // contents are dropped, and the trailing 0xEE octets after the list are ignored.
    auto dec = WirePropertyList::decode(good, true);
    ASSERT_TRUE(dec);
    EXPECT_EQ(dec->properties, (std::vector<WireProperty>{{"a", "b"}}));

    // A 65537-octet binary value fails the whole list, 65536 passes.
    Bytes big = cat({text_part, le32(1), le32(2), Bytes{'x', 0, 0, 0}, le32(65537)});
    // The octets are all present, so the failure comes from the size check and not from running
    // out of input.
    big.resize(big.size() + 65540, 0);
    EXPECT_EQ(WirePropertyList::decode(big, true).error(),
              WireCodecError::invalid("PropertyList: binary value exceeds cap"));
    Bytes cap = cat({text_part, le32(1), le32(2), Bytes{'x', 0, 0, 0}, le32(65536)});
    cap.resize(cap.size() + 65536, 0);
    EXPECT_TRUE(WirePropertyList::decode(cap, true));

    // Binary octets past the end: needed k at the octets' position.
    const Bytes cut = cat({text_part, le32(1), le32(2), Bytes{'x', 0, 0, 0}, le32(8), Bytes{1, 2, 3}});
    // Offset 36 is where the value octets start: the 20 text octets, then the binary count, the
    // name length, the name body and the value length, four octets each.
    EXPECT_EQ(WirePropertyList::decode(cut, true).error(), eof(8, text_part.size() + 16));
    // The binary length word itself missing.
    const Bytes no_len = cat({text_part, le32(1), le32(2), Bytes{'x', 0, 0, 0}});
    EXPECT_EQ(WirePropertyList::decode(no_len, true).error(), eof(4, no_len.size()));
}

TEST(WirePropertyList, MalformedTextPropertiesFail) {
    struct Case {
        const char* what;
        Bytes wire;
        WireCodecError error;
    };
    // For "name past end", the length word at offset 4 asks for 9 octets at offset 8, where the
    // text starts. For "value missing", offset 12 is just past the padded name.
    const Case cases[] = {
        {"short", Bytes{1, 0}, eof(4, 0)},
        {"name length zero", cat({le32(1), le32(0)}),
         WireCodecError::invalid("CDR string length 0 (missing null terminator)")},
        {"name past end", cat({le32(1), le32(9), Bytes{'a', 'b'}}), eof(9, 8)},
        {"name without NUL", cat({le32(1), le32(2), Bytes{'a', 'b', 0, 0}}),
         WireCodecError::invalid("CDR string missing null terminator")},
        {"name not UTF-8", cat({le32(1), le32(2), Bytes{0xFF, 0, 0, 0}}),
         WireCodecError::invalid("CDR string is not valid UTF-8")},
        {"value missing", cat({le32(1), le32(2), Bytes{'a', 0, 0, 0}}), eof(4, 12)},
        {"second property missing", cat({le32(2), le32(2), Bytes{'a', 0, 0, 0}, le32(2), Bytes{'b', 0, 0, 0}}),
         eof(4, 20)},
    };
    for (const auto& c : cases) {
        auto dec = WirePropertyList::decode(c.wire, true);
        ASSERT_FALSE(dec) << c.what;
        EXPECT_EQ(dec.error(), c.error) << c.what << ": " << dec.error().to_string();
    }
}

// Some peers (Fast DDS) end the value right after the text properties.
TEST(WirePropertyList, MissingBinarySequenceToleratedOnlyWhenAsked) {
    const Bytes text_only = cat({le32(1), le32(2), Bytes{'a', 0, 0, 0}, le32(3), Bytes{'b', 'c', 0, 0}});
    EXPECT_EQ(WirePropertyList::decode(text_only, true).error(), eof(4, 20));
    // The lenient decoder treats input that ends exactly at offset 20 as an empty binary sequence.
    auto tolerant = WirePropertyList::decode_allowing_missing_binary(text_only, true);
    ASSERT_TRUE(tolerant);
    EXPECT_EQ(tolerant->properties, (std::vector<WireProperty>{{"a", "bc"}}));
    // Only a value that ends exactly there: a cut binary count still fails.
    EXPECT_EQ(WirePropertyList::decode_allowing_missing_binary(cat({text_only, Bytes{0, 0}}), true).error(),
              eof(4, 20));
    // A zero text count with nothing after it also ends exactly where the binary count would
    // start.
    EXPECT_EQ(WirePropertyList::decode_allowing_missing_binary(le32(0), true).value(), WirePropertyList{});
    // Binary properties, when present, are still checked.
    Bytes big = cat({text_only, le32(1), le32(2), Bytes{'x', 0, 0, 0}, le32(65537)});
    EXPECT_EQ(WirePropertyList::decode_allowing_missing_binary(big, true).error(),
              WireCodecError::invalid("PropertyList: binary value exceeds cap"));
}

TEST(WirePropertyList, CdrStringPrimitives) {
    Bytes out{0xAA};  // no alignment: written right after what is there
    // The length word counts the NUL, and no padding follows the string, so the padding seen in
    // the list layout is not added here.
    ASSERT_TRUE(write_cdr_string(out, "hi", true));
    EXPECT_EQ(out, (Bytes{0xAA, 3, 0, 0, 0, 'h', 'i', 0}));
    // Reading starts past the 0xAA octet and leaves pos just after the terminator.
    std::size_t pos = 1;
    EXPECT_EQ(read_cdr_string(out, pos, true).value(), "hi");
    EXPECT_EQ(pos, out.size());

    Bytes be;
    // An empty string is still written as length 1 and a lone NUL, five octets in all.
    ASSERT_TRUE(write_cdr_string(be, "", false));
    EXPECT_EQ(be, (Bytes{0, 0, 0, 1, 0}));
    pos = 0;
    EXPECT_EQ(read_cdr_string(be, pos, false).value(), "");
    EXPECT_EQ(pos, 5u);
}

}  // namespace
}  // namespace kaldrin::rtps::property_list
