// The type information endpoints announce in discovery, and the standard
// type objects and hashes of our structures.
#include "types/type_information.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/hash.hpp"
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

// `base` with the bytes written in hex put over it from offset `at`.
Bytes patched_at(Bytes base, std::size_t at, std::string_view bytes) {
    const Bytes p = hex(bytes);
    std::copy(p.begin(), p.end(), base.begin() + static_cast<std::ptrdiff_t>(at));
    return base;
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
    const auto patched = [&](std::size_t at, std::string_view bytes) { return patched_at(good, at, bytes); };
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

// The standard TypeLookup messages, as Cyclone DDS 0.10 exchanges them: a
// Python-binding participant asks a C participant for the minimal ShapeType
// of the C IDL compiler (the hash we announce), which answers with it
// (captured on loopback).
namespace {

const Bytes CYCLONE_GET_TYPES_REQUEST = hex(
    "00 07 00 01 01 10 8d 2f 25 b2 08 3d c6 50 41 be 00 03 00 c3 00 00 00 00 01 00 00 00 31 00 00 00"
    "64 64 73 2e 62 75 69 6c 74 69 6e 2e 54 4f 53 2e 30 31 31 30 66 65 31 39 30 33 65 61 32 63 64 34"
    "33 62 66 62 65 61 34 30 30 30 30 30 30 31 63 31 00 00 00 00 23 00 00 00 d3 52 82 01 1b 00 00 00"
    "65 60 53 5c 13 00 00 00 01 00 00 00 f1 e6 fb 2f 89 6b e8 37 b4 17 bf ec 93 67 77 00");

const Bytes CYCLONE_GET_TYPES_REPLY = hex(
    "00 07 00 00 19 fe 10 01 d4 2c ea 03 40 ea fb 3b c3 01 03 00 00 00 00 00 01 00 00 00 00 00 00 00"
    "90 00 00 00 d3 52 82 01 88 00 00 00 00 00 00 00 80 00 00 00 d1 4a 80 52 6b 00 00 00 01 00 00 00"
    "f1 e6 fb 2f 89 6b e8 37 b4 17 bf ec 93 67 77 00 53 00 00 00 f1 51 01 00 01 00 00 00 00 00 00 00"
    "43 00 00 00 04 00 00 00 0c 00 00 00 00 00 00 00 31 00 70 00 70 dd a5 df 0b 00 00 00 01 00 00 00"
    "01 00 04 9d d4 e4 61 00 0b 00 00 00 02 00 00 00 01 00 04 41 52 90 76 00 0b 00 00 00 03 00 00 00"
    "01 00 04 da 90 77 14 00 77 65 8e 5b 04 00 00 00 00 00 00 00");

SampleIdentity identity(std::string_view guid, std::int64_t sequence) {
    SampleIdentity s;
    const Bytes b = hex(guid);
    std::copy_n(b.begin(), std::min(b.size(), s.writer_guid.size()), s.writer_guid.begin());
    s.sequence = sequence;
    return s;
}

// A standard request with the given call body (operation and In structure)
// behind a header of writer GUID 01..10, sequence 2^32 + 7, instance name "x".
Bytes request_with_call(const Bytes& call) {
    kaldrin::cdr::BufferWriter w(true, 4, 0);
    w.write_bytes(hex("0102030405060708090a0b0c0d0e0f10"));
    w.write_i32(1);
    w.write_u32(7);
    EXPECT_TRUE(w.write_string("x"));
    w.write_u32(static_cast<std::uint32_t>(call.size()));
    w.write_bytes(call);
    Bytes payload{0x00, 0x07, 0x00, 0x00};
    payload.insert(payload.end(), w.bytes().begin(), w.bytes().end());
    return payload;
}

}  // namespace

TEST(TypeLookupStandard, CycloneGetTypesRequestDecodes) {
    auto req = TypeLookupRequest::decode(CYCLONE_GET_TYPES_REQUEST);
    ASSERT_TRUE(req) << req.error().to_string();
    EXPECT_EQ(req->request_id, identity("01108d2f25b2083dc65041be000300c3", 1));
    EXPECT_EQ(req->instance_name, "dds.builtin.TOS.0110fe1903ea2cd43bfbea40000001c1");
    const auto* call = std::get_if<GetTypesRequest>(&req->call);
    ASSERT_NE(call, nullptr);
    EXPECT_EQ(call->type_ids,
              std::vector<TypeIdentifier>{TypeIdentifier::minimal_hash(hash_from_hex("e6fb2f896be837b417bfec936777"))});
}

// Our reply to that request, tied to the identity Cyclone's reply names, is
// Cyclone's reply byte for byte.
TEST(TypeLookupStandard, GetTypesReplyIsTheOneCycloneGives) {
    auto shape = describe_struct(shape_type());
    ASSERT_TRUE(shape);
    const std::vector<TypeIdentifierTypeObjectPair> pairs{
        {shape->information.minimal.typeid_with_size.type_id, shape->minimal_type_object}};
    auto reply = encode_get_types_reply(identity("19fe1001d42cea0340eafb3bc3010300", 1), pairs);
    ASSERT_TRUE(reply);
    EXPECT_EQ(test::to_hex(*reply), test::to_hex(CYCLONE_GET_TYPES_REPLY));

    auto decoded = decode_get_types_reply(CYCLONE_GET_TYPES_REPLY);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->types, pairs);
}

TEST(TypeLookupStandard, GetTypesReplyCarriesBothObjectsAsDescribed) {
    auto shape = describe_struct(shape_type());
    ASSERT_TRUE(shape);
    const std::vector<TypeIdentifierTypeObjectPair> pairs{
        {shape->information.complete.typeid_with_size.type_id, shape->complete_type_object},
        {shape->information.minimal.typeid_with_size.type_id, shape->minimal_type_object}};
    const SampleIdentity related = identity("0102030405060708090a0b0c0d0e0f10", (std::int64_t{3} << 32) | 9);
    auto reply = encode_get_types_reply(related, pairs);
    ASSERT_TRUE(reply);
    // CDR2_LE; the options name the padding that ends the payload on 4.
    EXPECT_EQ((*reply)[1], 0x07);
    EXPECT_EQ(reply->size() % 4, 0u);
    EXPECT_EQ((*reply)[3], (*reply)[3] & 0x3);
    auto decoded = decode_get_types_reply(*reply);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->related_request, related);
    ASSERT_EQ(decoded->types, pairs);
    // Each object is the one its identifier's hash is taken over.
    for (const auto& pair : decoded->types) {
        const auto digest = kaldrin::foundation::md5(std::span<const std::uint8_t>(pair.type_object));
        EXPECT_TRUE(std::equal(pair.type_identifier.equivalence_hash()->begin(),
                               pair.type_identifier.equivalence_hash()->end(), digest.begin()));
    }
    // The sequence number goes as high word, then low word.
    EXPECT_EQ(test::to_hex(Bytes(reply->begin() + 20, reply->begin() + 28)), "03 00 00 00 09 00 00 00");
}

TEST(TypeLookupStandard, GetTypeDependenciesRequestAndEmptyReply) {
    // type_ids (length code 5: the NEXTINT is the sequence's DHEADER) holding
    // one minimal hash, then a continuation point of 3 octets (length code 4).
    kaldrin::cdr::BufferWriter in(true, 4, 0);
    in.write_u32(0x5c536065);
    in.write_u32(19);
    in.write_u32(1);
    in.write_bytes(hex("f1 e6fb2f896be837b417bfec936777"));
    in.write_u32(0x4508e3d2);
    in.write_u32(7);
    in.write_u32(3);
    in.write_bytes(hex("616263"));
    kaldrin::cdr::BufferWriter call(true, 4, 0);
    call.write_i32(TYPE_LOOKUP_GET_DEPENDENCIES);
    call.write_u32(static_cast<std::uint32_t>(in.bytes().size()));
    call.write_bytes(in.bytes());
    auto req = TypeLookupRequest::decode(request_with_call(call.bytes()));
    ASSERT_TRUE(req) << req.error().to_string();
    EXPECT_EQ(req->request_id, identity("0102030405060708090a0b0c0d0e0f10", (std::int64_t{1} << 32) | 7));
    EXPECT_EQ(req->instance_name, "x");
    const auto* deps = std::get_if<GetTypeDependenciesRequest>(&req->call);
    ASSERT_NE(deps, nullptr);
    EXPECT_EQ(deps->type_ids,
              std::vector<TypeIdentifier>{TypeIdentifier::minimal_hash(hash_from_hex("e6fb2f896be837b417bfec936777"))});
    EXPECT_EQ(deps->continuation_point.bytes, hex("616263"));

    // No dependencies, no further page.
    auto reply = encode_get_type_dependencies_reply(req->request_id, GetTypeDependenciesReply{});
    ASSERT_TRUE(reply);
    EXPECT_EQ(test::to_hex(*reply),
              test::to_hex(hex("00 07 00 00 0102030405060708090a0b0c0d0e0f10 01000000 07000000 00000000"
                               "28000000 31fbaa05 20000000 00000000 18000000"
                               "c9dfa45b 04000000 00000000"      // dependent_typeids: none
                               "d2e30845 04000000 00000000")));  // continuation point: empty
}

TEST(TypeLookupStandard, RequestsThatAreNotOursAreRefused) {
    auto patched = [](std::size_t at, std::string_view bytes) {
        return patched_at(CYCLONE_GET_TYPES_REQUEST, at, bytes);
    };
    using Kind = kaldrin::cdr::CdrDecodeError::Kind;
    struct Case {
        const char* what;
        Bytes payload;
        Kind kind;
    };
    const std::vector<Case> refused = {
        {"our own CDR_LE form", patched(0, "00 01"), Kind::Invalid},
        {"big-endian", patched(0, "00 06"), Kind::Invalid},
        {"unknown operation", patched(88, "d4"), Kind::Invalid},
        {"call past the payload", patched(84, "ff"), Kind::UnexpectedEof},
        {"type_ids past the structure", patched(100, "14"), Kind::UnexpectedEof},
        {"cut", Bytes(CYCLONE_GET_TYPES_REQUEST.begin(), CYCLONE_GET_TYPES_REQUEST.begin() + 60), Kind::UnexpectedEof},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto d = TypeLookupRequest::decode(c.payload);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().kind(), c.kind) << d.error().to_string();
    }
    // Every cut before the closing padding octet fails.
    for (std::size_t n = 0; n + 1 < CYCLONE_GET_TYPES_REQUEST.size(); ++n) {
        const Bytes cut(CYCLONE_GET_TYPES_REQUEST.begin(), CYCLONE_GET_TYPES_REQUEST.begin() + n);
        EXPECT_FALSE(TypeLookupRequest::decode(cut)) << n;
    }
    // A member the In structure does not know is skipped: type_ids under
    // another id leave the list empty.
    auto other = TypeLookupRequest::decode(patched(96, "66"));
    ASSERT_TRUE(other) << other.error().to_string();
    EXPECT_TRUE(std::get<GetTypesRequest>(other->call).type_ids.empty());
}

// Our own requests take the form Cyclone DDS sends: the captured request,
// read and written again, is the same bytes; a getTypeDependencies request
// reads back as written.
TEST(TypeLookupStandard, RequestsAreWrittenAsCycloneWritesThem) {
    auto req = TypeLookupRequest::decode(CYCLONE_GET_TYPES_REQUEST);
    ASSERT_TRUE(req);
    auto again = encode_type_lookup_request(*req);
    ASSERT_TRUE(again);
    EXPECT_EQ(test::to_hex(*again), test::to_hex(CYCLONE_GET_TYPES_REQUEST));

    std::array<std::uint8_t, 12> prefix{0x01, 0x10, 0xfe, 0x19, 0x03, 0xea, 0x2c, 0xd4, 0x3b, 0xfb, 0xea, 0x40};
    EXPECT_EQ(type_lookup_instance_name(prefix), req->instance_name);

    TypeLookupRequest deps;
    deps.request_id = identity("0102030405060708090a0b0c0d0e0f10", (std::int64_t{1} << 32) + 9);
    deps.instance_name = "dds.builtin.TOS.x";
    deps.call = GetTypeDependenciesRequest{{TypeIdentifier::minimal_hash(hash_from_hex("e6fb2f896be837b417bfec936777")),
                                            TypeIdentifier::String8Small{12}},
                                           ContinuationPoint{{1, 2, 3}}};
    auto encoded = encode_type_lookup_request(deps);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->size() % 4, 0u);
    auto decoded = TypeLookupRequest::decode(*encoded);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(*decoded, deps);
}

// A standard minimal object, as a getTypes reply carries it, reads into the
// form assignability compares, and hashes as announced.
TEST(TypeLookupStandard, StandardMinimalStructuresRead) {
    const auto bounded = [] {
        auto d = shape_type();
        d.members[0].type = TypeIdentifier::String8Small{128};
        d.key_members_must_understand = false;
        return d;
    }();
    for (const auto& description : {shape_type(), bounded, shape_type({}, STRUCT_FLAG_MUTABLE)}) {
        auto described = describe_struct(description);
        ASSERT_TRUE(described);
        auto read = decode_standard_minimal(described->minimal_type_object);
        ASSERT_TRUE(read) << read.error().to_string();
        EXPECT_EQ(*read, described->minimal);
        EXPECT_EQ(TypeIdentifier::minimal_hash(standard_type_object_hash(described->minimal_type_object)),
                  described->information.minimal.typeid_with_size.type_id);
        for (std::size_t n = 0; n < described->minimal_type_object.size(); ++n) {
            EXPECT_FALSE(decode_standard_minimal(std::span(described->minimal_type_object.data(), n))) << n;
        }
    }
    // The complete object, or a minimal one of another kind, is not read.
    const auto shape = describe_struct(shape_type());
    ASSERT_TRUE(shape);
    EXPECT_FALSE(decode_standard_minimal(shape->complete_type_object));
    EXPECT_FALSE(decode_standard_minimal(patched_at(shape->minimal_type_object, 5, "52")));
    // A member count far beyond the bytes fails where the bytes end; every
    // single flipped bit either reads or fails, never beyond the input.
    // Object DHEADER, kinds and flags, the header (DHEADER, NoType, padding), members DHEADER.
    const std::size_t count_at = 4 + 4 + 4 + 4 + 4;
    const Bytes base = shape->minimal_type_object;
    ASSERT_EQ(base[count_at], 4u);  // four members
    auto forged = decode_standard_minimal(patched_at(base, count_at, "ffffffff"));
    ASSERT_FALSE(forged);
    EXPECT_EQ(forged.error().kind(), kaldrin::cdr::CdrDecodeError::Kind::UnexpectedEof);
    for (std::size_t i = 0; i < base.size() * 8; ++i) {
        Bytes flipped = base;
        flipped[i / 8] ^= static_cast<std::uint8_t>(1u << (i % 8));
        (void)decode_standard_minimal(flipped);
    }
}
