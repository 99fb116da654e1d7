#include "dcps/error.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using kaldrin::dcps::DdsError;
using kaldrin::dcps::DecodeError;
using kaldrin::dcps::EncodeError;
using Kind = DdsError::Kind;

// One expected row: the factory result, its kind, its numeric index and the exact text that both
// to_string and operator<< must give.
struct VariantCase {
    DdsError error;
    Kind kind;
    unsigned index;
    const char* shown;
};

TEST(DdsError, EveryVariantHasItsIndexNameAndTextForm) {
    const std::vector<VariantCase> cases = {
        {DdsError::bad_parameter("topic name"), Kind::BadParameter, 0, R"(BadParameter { what: "topic name" })"},
        {DdsError::precondition_not_met("spawn kald-tick thread"), Kind::PreconditionNotMet, 1,
         R"(PreconditionNotMet { reason: "spawn kald-tick thread" })"},
        {DdsError::wire_error("encode error: ShapeType.color encoding"), Kind::WireError, 2,
         R"(WireError { message: "encode error: ShapeType.color encoding" })"},
        {DdsError::inconsistent_policy("history depth"), Kind::InconsistentPolicy, 3,
         R"(InconsistentPolicy { what: "history depth" })"},
        {DdsError::transport_error("spdp unicast bind"), Kind::TransportError, 4,
         R"(TransportError { label: "spdp unicast bind" })"},
        {DdsError::out_of_resources("durability backend: max_samples reached"), Kind::OutOfResources, 5,
         R"(OutOfResources { what: "durability backend: max_samples reached" })"},
        {DdsError::timeout(), Kind::Timeout, 6, "Timeout"},
        {DdsError::unsupported("tcp"), Kind::Unsupported, 7, R"(Unsupported { feature: "tcp" })"},
        {DdsError::not_allowed_by_security("x"), Kind::NotAllowedBySecurity, 8,
         R"(NotAllowedBySecurity { what: "x" })"},
        {DdsError::illegal_operation("y"), Kind::IllegalOperation, 9, R"(IllegalOperation { what: "y" })"},
        {DdsError::immutable_policy("durability"), Kind::ImmutablePolicy, 10,
         R"(ImmutablePolicy { policy: "durability" })"},
        {DdsError::already_deleted(), Kind::AlreadyDeleted, 11, "AlreadyDeleted"},
        {DdsError::no_data(), Kind::NoData, 12, "NoData"},
        {DdsError::other("in-memory durability backend poisoned"), Kind::Other, 13,
         R"(Other { reason: "in-memory durability backend poisoned" })"},
        {DdsError::not_enabled(), Kind::NotEnabled, 14, "NotEnabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.index(), c.index);
        EXPECT_EQ(c.error.to_string(), c.shown);
        std::ostringstream os;
        os << c.error;
        EXPECT_EQ(os.str(), c.shown);
        // Timeout, AlreadyDeleted, NoData and NotEnabled carry no text and print as the bare kind
        // name; every other kind prints its field in braces.
        const bool bare = c.kind == Kind::Timeout || c.kind == Kind::AlreadyDeleted || c.kind == Kind::NoData ||
                          c.kind == Kind::NotEnabled;
        EXPECT_EQ(c.error.has_text(), !bare);
        if (bare) {
            EXPECT_TRUE(c.error.text().empty());
        }
    }
}

TEST(DdsError, FixedTextsAreReferencedNotCopied) {
    static const char kText[] = "user_writer slot poisoned";
    const DdsError e = DdsError::precondition_not_met(kText);
    const DdsError copy = e;
    // The copy's text points at the very array passed in, so neither the construction nor the copy
    // duplicated the literal.
    EXPECT_EQ(copy.text().data(), kText);
    EXPECT_EQ(copy, e);
}

// wire_error copies a runtime string, so changing the string later has no effect, and a copy of
// the error holds the same text in a buffer at a different address.
TEST(DdsError, WireErrorOwnsItsComposedText) {
    std::string composed = "bad ";
    composed += "payload";
    const DdsError e = DdsError::wire_error(composed);
    composed.assign("changed");
    EXPECT_EQ(e.text(), "bad payload");
    const DdsError copy = e;
    EXPECT_EQ(copy.text(), "bad payload");
    EXPECT_NE(copy.text().data(), e.text().data());
}

// Kind and text both count: the same text under different kinds differs, and a literal and a
// std::string with equal content compare equal.
TEST(DdsError, EqualityComparesKindAndText) {
    EXPECT_EQ(DdsError::bad_parameter("a"), DdsError::bad_parameter("a"));
    EXPECT_NE(DdsError::bad_parameter("a"), DdsError::bad_parameter("b"));
    EXPECT_NE(DdsError::bad_parameter("a"), DdsError::other("a"));
    EXPECT_EQ(DdsError::timeout(), DdsError::timeout());
    EXPECT_NE(DdsError::timeout(), DdsError::no_data());
    EXPECT_EQ(DdsError::wire_error("m"), DdsError::wire_error(std::string("m")));
}

struct EscapeCase {
    std::string text;
    std::string shown;  // the quoted part only
};

TEST(DdsError, TextIsQuotedWithEscapes) {
    const std::vector<EscapeCase> cases = {
        {"say \"hi\"\n", R"("say \"hi\"\n")"},
        {"back\\slash", R"("back\\slash")"},
        {std::string("tab\tcr\rnul\0end", 14), R"("tab\tcr\rnul\0end")"},
        {"it's", R"("it's")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        // printable non-ASCII letters stay as they are
        {"Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac", "\"Gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac\""},
        // U+00A0 no-break space (Zs), U+00AD soft hyphen (Cf), U+200B (Cf),
        // U+2028 line separator (Zl), U+FEFF (Cf)
        {"\xc2\xa0|\xc2\xad|\xe2\x80\x8b|\xe2\x80\xa8|\xef\xbb\xbf", R"("\u{a0}|\u{ad}|\u{200b}|\u{2028}|\u{feff}")"},
        // U+0378 is unassigned, U+E000 private use, U+10FFFF a noncharacter (Cn)
        {"\xcd\xb8\xee\x80\x80\xf4\x8f\xbf\xbf", R"("\u{378}\u{e000}\u{10ffff}")"},
        // printable marks are shown as they are: U+0301 (combining acute) after
        // an e, U+20DD (enclosing circle), U+0903 (spacing mark)
        {"e\xcc\x81 \xe2\x83\x9d \xe0\xa4\x83", "\"e\xcc\x81 \xe2\x83\x9d \xe0\xa4\x83\""},
        // U+0085 (NEL, a C1 control), U+3000 (ideographic space, Zs), U+2029
        // (paragraph separator, Zp), U+E0001 (language tag, Cf), U+F0000
        // (plane 15 private use), U+E01EF (variation selector, a mark: shown)
        {"\xc2\x85\xe3\x80\x80\xe2\x80\xa9\xf3\xa0\x80\x81\xf3\xb0\x80\x80\xf3\xa0\x87\xaf",
         "\"\\u{85}\\u{3000}\\u{2029}\\u{e0001}\\u{f0000}\xf3\xa0\x87\xaf\""},
        // an emoji (So) is printable
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
        // invalid UTF-8 bytes are shown as the replacement character
        {"a\xff"
         "b",
         "\"a\xef\xbf\xbd"
         "b\""},
        {"", R"("")"},
    };
    // Every row goes through wire_error, whose display wraps the quoted text after message: inside
    // braces.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(DdsError::wire_error(c.text).to_string(), "WireError { message: " + c.shown + " }");
    }
}

// Checks the classifier alone: 0x110000 lies past the last code point and 0xD800 is a surrogate,
// so both are rejected, while ASCII space and tilde pass.
TEST(DdsError, CodePointsShownUnescaped) {
    EXPECT_TRUE(kaldrin::dcps::shows_unescaped(U' '));
    EXPECT_TRUE(kaldrin::dcps::shows_unescaped(U'~'));
    EXPECT_TRUE(kaldrin::dcps::shows_unescaped(U'\u00e9'));
    EXPECT_FALSE(kaldrin::dcps::shows_unescaped(U'\u0085'));
    EXPECT_FALSE(kaldrin::dcps::shows_unescaped(U'\u3000'));
    EXPECT_TRUE(kaldrin::dcps::shows_unescaped(U'\u3001'));
    EXPECT_FALSE(kaldrin::dcps::shows_unescaped(0x110000));
    EXPECT_TRUE(kaldrin::dcps::shows_unescaped(U'\u0301'));   // combining mark
    EXPECT_TRUE(kaldrin::dcps::shows_unescaped(U'\u20dd'));   // enclosing mark
    EXPECT_TRUE(kaldrin::dcps::shows_unescaped(U'\u0903'));   // spacing mark
    EXPECT_TRUE(kaldrin::dcps::shows_unescaped(U'\uff9e'));   // halfwidth voiced sound mark (Lm)
    EXPECT_FALSE(kaldrin::dcps::shows_unescaped(U'\u200c'));  // zero-width non-joiner (Cf)
    EXPECT_FALSE(kaldrin::dcps::shows_unescaped(0xD800));     // surrogate
    EXPECT_FALSE(kaldrin::dcps::shows_unescaped(0xE0000));    // unassigned
    EXPECT_TRUE(kaldrin::dcps::shows_unescaped(0x1F600));     // emoji (So)
    EXPECT_TRUE(kaldrin::dcps::shows_unescaped(0x20000));     // CJK extension B
}

TEST(SampleErrors, DisplayForms) {
    EXPECT_EQ(EncodeError{"ShapeType.color encoding"}.to_string(), "encode error: ShapeType.color encoding");
    EXPECT_EQ(DecodeError{"ShapeType.x decoding"}.to_string(), "decode error: ShapeType.x decoding");
    std::ostringstream os;
    os << EncodeError{"e"} << '|' << DecodeError{"d"};
    EXPECT_EQ(os.str(), "encode error: e|decode error: d");
    // a data writer reports a failed encode as a WireError carrying the display form
    const auto wire = DdsError::wire_error(EncodeError{"ShapeType.color encoding"}.to_string());
    // The WireError quotes the EncodeError's display string, so the encode error prefix appears
    // inside the quotes.
    EXPECT_EQ(wire.to_string(), R"(WireError { message: "encode error: ShapeType.color encoding" })");
}

}  // namespace
