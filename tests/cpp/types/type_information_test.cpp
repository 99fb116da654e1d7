// The type information endpoints announce in discovery, and the standard
// type objects and hashes of our structures.
#include "types/type_information.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/codec_test_util.hpp"

using namespace kaldrin::types;
using kaldrin::types::test::Bytes;
using kaldrin::types::test::hex;

namespace {

EquivalenceHash hash_from_hex(std::string_view text) {
    const Bytes b = hex(text);
    EquivalenceHash h{};
    EXPECT_EQ(b.size(), h.size());
    std::copy_n(b.begin(), std::min(b.size(), h.size()), h.begin());
    return h;
}

// struct ShapeType { @key string color; long x; long y; long shapesize; };
StructTypeDescription shape_type(std::vector<StructMemberDescription> extra = {},
                                 std::uint16_t flags = STRUCT_FLAG_FINAL) {
    const auto int32 = TypeIdentifier::primitive(PrimitiveKind::Int32);
    StructTypeDescription d{"ShapeType",
                            flags,
                            {{"color", TypeIdentifier::String8Small{0}, true},
                             {"x", int32, false},
                             {"y", int32, false},
                             {"shapesize", int32, false}}};
    for (auto& m : extra) d.members.push_back(std::move(m));
    return d;
}

TypeInformation with_dependencies() {
    TypeInformation info;
    info.minimal.typeid_with_size = {TypeIdentifier::minimal_hash(hash_from_hex("0102030405060708090a0b0c0d0e")), 87};
    info.minimal.dependent_typeid_count = 2;
    info.minimal.dependent_typeids = {
        {TypeIdentifier::minimal_hash(hash_from_hex("1112131415161718191a1b1c1d1e")), 40},
        {TypeIdentifier::String8Large{300}, 0},
    };
    info.complete.typeid_with_size = {
        TypeIdentifier::complete_hash(hash_from_hex("2122232425262728292a2b2c2d2e")), 132};
    info.complete.dependent_typeid_count = -1;
    return info;
}

}  // namespace

// Cyclone DDS announces these hashes and sizes for the same IDL (the captured
// publication records carry them).
TEST(TypeInformation, ShapeTypeHashesAreThoseOfTheIdl) {
    auto t = describe_struct(shape_type());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->information.minimal.typeid_with_size.type_id,
              TypeIdentifier::minimal_hash(hash_from_hex("e6fb2f896be837b417bfec936777")));
    EXPECT_EQ(t->information.minimal.typeid_with_size.typeobject_serialized_size, 87u);
    EXPECT_EQ(t->information.complete.typeid_with_size.type_id,
              TypeIdentifier::complete_hash(hash_from_hex("ff550cceeda677bac85f6c8367b7")));
    EXPECT_EQ(t->information.complete.typeid_with_size.typeobject_serialized_size, 132u);
    EXPECT_EQ(t->minimal_type_object.size(), 87u);
    EXPECT_EQ(t->complete_type_object.size(), 132u);
    EXPECT_TRUE(t->information.minimal.dependent_typeids.empty());

    // Our own form of the minimal object: FINAL, the key member must be
    // understood.
    const auto* s = t->minimal.get_if<MinimalStructType>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->struct_flags, STRUCT_FLAG_FINAL);
    ASSERT_EQ(s->member_seq.size(), 4u);
    EXPECT_EQ(s->member_seq[0].member_flags, 0x0031);
    EXPECT_EQ(s->member_seq[1].member_flags, 0x0001);
    EXPECT_EQ(s->member_seq[3].member_id, 3u);
    EXPECT_EQ(s->member_seq[0].name_hash, member_name_hash("color"));
}

// Cyclone DDS's Python binding leaves the key member without must-understand:
// its hashes for the same IDL (read from the binding's own type information).
TEST(TypeInformation, KeyOnlyMembersHashAsTheCyclonePythonBindingDoes) {
    auto idl = shape_type();
    idl.key_members_must_understand = false;
    auto t = describe_struct(idl);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->information.minimal.typeid_with_size.type_id,
              TypeIdentifier::minimal_hash(hash_from_hex("bfe2a62ed811ac463c40c97d30ee")));
    EXPECT_EQ(t->information.complete.typeid_with_size.type_id,
              TypeIdentifier::complete_hash(hash_from_hex("4945808c7622315d6220054f6aad")));
    EXPECT_EQ(t->information.minimal.typeid_with_size.typeobject_serialized_size, 87u);
}

TEST(TypeInformation, DifferentStructuresHashDifferently) {
    const auto base = describe_struct(shape_type());
    const auto extra =
        describe_struct(shape_type({{"z", TypeIdentifier::primitive(PrimitiveKind::Int32), false}}));
    const auto appendable = describe_struct(shape_type({}, STRUCT_FLAG_APPENDABLE));
    ASSERT_TRUE(base && extra && appendable);
    for (const auto* other : {&*extra, &*appendable}) {
        EXPECT_NE(other->information.minimal.typeid_with_size.type_id,
                  base->information.minimal.typeid_with_size.type_id);
        EXPECT_NE(other->information.complete.typeid_with_size.type_id,
                  base->information.complete.typeid_with_size.type_id);
    }
}

TEST(TypeInformation, EncodesAsXcdr2WithMemberHeaders) {
    auto t = describe_struct(shape_type());
    ASSERT_TRUE(t);
    auto value = t->information.encode();
    ASSERT_TRUE(value);
    const Bytes expected = hex(
        "60 00 00 00 | 01 10 00 40 28 00 00 00 | 24 00 00 00 14 00 00 00"
        "f1 e6 fb 2f 89 6b e8 37 b4 17 bf ec 93 67 77 00 57 00 00 00 | 00 00 00 00 | 04 00 00 00 00 00 00 00"
        "| 02 10 00 40 28 00 00 00 | 24 00 00 00 14 00 00 00"
        "f2 ff 55 0c ce ed a6 77 ba c8 5f 6c 83 67 b7 00 84 00 00 00 | 00 00 00 00 | 04 00 00 00 00 00 00 00");
    EXPECT_EQ(*value, expected);
}

TEST(TypeInformation, RoundTrips) {
    for (const auto& info : {with_dependencies(), describe_struct(shape_type())->information, TypeInformation{}}) {
        auto value = info.encode();
        ASSERT_TRUE(value);
        auto back = TypeInformation::decode(*value);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, info);
    }
}

TEST(TypeInformation, EveryTruncationFails) {
    const auto value = with_dependencies().encode();
    ASSERT_TRUE(value);
    for (std::size_t n = 0; n < value->size(); ++n) {
        SCOPED_TRACE(n);
        auto d = TypeInformation::decode(std::span<const std::uint8_t>(value->data(), n));
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().kind(), kaldrin::cdr::CdrDecodeError::Kind::UnexpectedEof);
    }
}

TEST(TypeInformation, ForgedValues) {
    const Bytes good = *describe_struct(shape_type())->information.encode();
    const auto patched = [&](std::size_t at, std::string_view bytes) {
        Bytes b = good;
        const Bytes p = hex(bytes);
        std::copy(p.begin(), p.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
        return b;
    };
    using Kind = kaldrin::cdr::CdrDecodeError::Kind;
    struct Case {
        const char* what;
        Bytes value;
        Kind kind;
    };
    const std::vector<Case> refused = {
        {"outer length past the value", patched(0, "ff ff ff ff"), Kind::UnexpectedEof},
        {"member length past the structure", patched(8, "00 10 00 00"), Kind::UnexpectedEof},
        {"dependent list of 2^32 - 1 entries in 4 bytes", patched(48, "ff ff ff ff"), Kind::UnexpectedEof},
        {"identifier length past its structure", patched(16, "40 00 00 00"), Kind::UnexpectedEof},
        {"minimal member with a fixed 4-byte length", patched(4, "01 10 00 20"), Kind::Invalid},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto d = TypeInformation::decode(c.value);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().kind(), c.kind) << d.error().to_string();
    }

    // A member this system does not know is skipped.
    auto d = TypeInformation::decode(patched(4, "03 10 00 40"));
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_TRUE(d->minimal.typeid_with_size.type_id.is_none());
    EXPECT_TRUE(d->complete.typeid_with_size.type_id.is<TypeIdentifier::CompleteHash>());
}
