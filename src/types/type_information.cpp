#include "types/type_information.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "foundation/hash.hpp"
#include "types/type_object_common.hpp"

namespace kaldrin::types {

namespace {

using Bytes = std::vector<std::uint8_t>;
using cdr::BufferReader;
using cdr::BufferWriter;
using cdr::CdrDecodeError;
using cdr::CdrEncodeError;

// XCDR2 aligns nothing beyond 4 bytes.
constexpr std::uint64_t XCDR2_MAX_ALIGN = 4;
constexpr std::uint32_t MEMBER_MINIMAL = 0x1001;
constexpr std::uint32_t MEMBER_COMPLETE = 0x1002;
// EMHEADER length codes: 0 to 3 a fixed size of 1, 2, 4 or 8 bytes; 4 a
// NEXTINT length; 5 to 7 a NEXTINT that is also the member's first word.
constexpr std::uint32_t LC_NEXTINT = 4;
constexpr std::uint32_t LC_DELIMITED = 5;
constexpr std::uint32_t EMHEADER_ID_MASK = 0x0FFFFFFF;
constexpr std::size_t MAX_RESERVED = 4096;
// The smallest TypeIdentifierWithSize: DHEADER, a one-octet identifier,
// padding, the size.
constexpr std::uint64_t MIN_WITH_SIZE_BYTES = 12;
constexpr std::uint8_t EK_MINIMAL = 0xF1;
constexpr std::uint8_t EK_COMPLETE = 0xF2;
constexpr std::uint8_t TK_STRUCTURE = 0x51;
constexpr const char* BAD_MEMBER = "type information member";

BufferWriter xcdr2_writer() { return BufferWriter(true, XCDR2_MAX_ALIGN, 0); }

// A DHEADER (or NEXTINT) and the body. The body was written from offset 0 of
// a writer of its own and lands at a multiple of 4 behind the length word,
// so every field keeps its alignment.
cdr::EncodeResult append_delimited(BufferWriter& w, const Bytes& body) {
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(CdrEncodeError{SEQUENCE_TOO_LONG});
    }
    w.write_u32(static_cast<std::uint32_t>(body.size()));
    w.write_bytes(body);
    return {};
}

cdr::EncodeResult write_with_size(BufferWriter& w, const TypeIdentifierWithSize& t) {
    auto body = xcdr2_writer();
    if (auto r = t.type_id.encode_into(body); !r) return r;
    body.write_u32(t.typeobject_serialized_size);
    return append_delimited(w, body.bytes());
}

cdr::EncodeResult write_with_dependencies(BufferWriter& w, const TypeIdentifierWithDependencies& d) {
    auto body = xcdr2_writer();
    if (auto r = write_with_size(body, d.typeid_with_size); !r) return r;
    body.write_i32(d.dependent_typeid_count);
    if (d.dependent_typeids.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(CdrEncodeError{SEQUENCE_TOO_LONG});
    }
    auto seq = xcdr2_writer();
    seq.write_u32(static_cast<std::uint32_t>(d.dependent_typeids.size()));
    for (const auto& t : d.dependent_typeids) {
        if (auto r = write_with_size(seq, t); !r) return r;
    }
    if (auto r = append_delimited(body, seq.bytes()); !r) return r;
    return append_delimited(w, body.bytes());
}

// A reader over the next `n` bytes, aligned as the stream is; `r` moves past
// them. Fails when fewer than `n` bytes remain.
cdr::DecodeResult<BufferReader> take_body(BufferReader& r, std::uint64_t n) {
    const std::uint64_t at = r.pos();
    auto bytes = r.read_bytes(n);
    if (!bytes) return std::unexpected(bytes.error());
    return BufferReader(*bytes, true, XCDR2_MAX_ALIGN, r.origin() + at);
}

// A DHEADER and the body it bounds.
cdr::DecodeResult<BufferReader> delimited(BufferReader& r) {
    auto n = r.read_u32();
    if (!n) return std::unexpected(n.error());
    return take_body(r, *n);
}

cdr::DecodeResult<TypeIdentifierWithSize> read_with_size(BufferReader& r) {
    auto body = delimited(r);
    if (!body) return std::unexpected(body.error());
    auto id = TypeIdentifier::decode_with_depth(*body, 0);
    if (!id) return std::unexpected(id.error());
    auto size = body->read_u32();
    if (!size) return std::unexpected(size.error());
    // Fields a later version appends stay unread.
    return TypeIdentifierWithSize{std::move(*id), *size};
}

// The fields behind the DHEADER of a TypeIdentifierWithDependencies.
cdr::DecodeResult<TypeIdentifierWithDependencies> read_with_dependencies_body(BufferReader& body) {
    TypeIdentifierWithDependencies d;
    auto t = read_with_size(body);
    if (!t) return std::unexpected(t.error());
    d.typeid_with_size = std::move(*t);
    auto count = body.read_i32();
    if (!count) return std::unexpected(count.error());
    d.dependent_typeid_count = *count;
    auto seq = delimited(body);
    if (!seq) return std::unexpected(seq.error());
    auto n = seq->read_u32();
    if (!n) return std::unexpected(n.error());
    d.dependent_typeids.reserve(std::min<std::uint64_t>({*n, seq->remaining() / MIN_WITH_SIZE_BYTES, MAX_RESERVED}));
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto dep = read_with_size(*seq);
        if (!dep) return std::unexpected(dep.error());
        d.dependent_typeids.push_back(std::move(*dep));
    }
    return d;
}

// One member of the mutable TypeInformation: an EMHEADER, its length, the
// member. Stores the minimal and complete members; skips any other.
cdr::DecodeResult<void> read_member(BufferReader& body, TypeInformation& info) {
    const std::uint64_t at = body.pos();
    auto header = body.read_u32();
    if (!header) return std::unexpected(header.error());
    const std::uint32_t lc = *header >> 28 & 0x7;
    const std::uint32_t id = *header & EMHEADER_ID_MASK;
    TypeIdentifierWithDependencies* target = id == MEMBER_MINIMAL    ? &info.minimal
                                             : id == MEMBER_COMPLETE ? &info.complete
                                                                     : nullptr;
    std::uint64_t length = 0;
    if (lc < LC_NEXTINT) {
        if (target) return std::unexpected(CdrDecodeError::Invalid{at, BAD_MEMBER});
        length = std::uint64_t{1} << lc;
    } else {
        auto next = body.read_u32();
        if (!next) return std::unexpected(next.error());
        if (lc == LC_NEXTINT || lc == LC_DELIMITED) {
            auto member = take_body(body, *next);
            if (!member) return std::unexpected(member.error());
            if (!target) return {};
            // With length code 5 the NEXTINT is the member's own DHEADER.
            cdr::DecodeResult<BufferReader> fields = lc == LC_NEXTINT ? delimited(*member) : std::move(member);
            if (!fields) return std::unexpected(fields.error());
            auto d = read_with_dependencies_body(*fields);
            if (!d) return std::unexpected(d.error());
            *target = std::move(*d);
            return {};
        }
        if (target) return std::unexpected(CdrDecodeError::Invalid{at, BAD_MEMBER});
        length = static_cast<std::uint64_t>(*next) * (lc == 6 ? 4 : 8);
    }
    auto skipped = body.read_bytes(length);
    if (!skipped) return std::unexpected(skipped.error());
    return {};
}

Bytes delimited_bytes(const Bytes& body) {
    auto w = xcdr2_writer();
    (void)append_delimited(w, body);
    return std::move(w).into_bytes();
}

EquivalenceHash hash_of(const Bytes& type_object) {
    const auto digest = foundation::md5(std::span<const std::uint8_t>(type_object));
    EquivalenceHash h{};
    std::copy_n(digest.begin(), h.size(), h.begin());
    return h;
}

std::uint16_t member_flags(const StructTypeDescription& d, const StructMemberDescription& m) {
    if (!m.key) return MEMBER_FLAG_TRY_CONSTRUCT_DISCARD;
    const std::uint16_t must_understand = d.key_members_must_understand ? MEMBER_FLAG_MUST_UNDERSTAND : 0;
    return MEMBER_FLAG_TRY_CONSTRUCT_DISCARD | must_understand | MEMBER_FLAG_KEY;
}

// Common part of a struct member: id, flags, type.
cdr::EncodeResult write_common_member(BufferWriter& w, std::uint32_t id, std::uint16_t flags,
                                      const TypeIdentifier& type) {
    w.write_u32(id);
    w.write_u16(flags);
    return type.encode_into(w);
}

// The standard minimal TypeObject of the structure (its DHEADER included),
// and the same object in our own form.
std::expected<std::pair<Bytes, MinimalStructType>, CdrEncodeError> minimal_struct(const StructTypeDescription& d) {
    MinimalStructType ours{d.struct_flags, TypeIdentifier::none(), {}};
    auto members = xcdr2_writer();
    members.write_u32(static_cast<std::uint32_t>(d.members.size()));
    for (std::size_t i = 0; i < d.members.size(); ++i) {
        const auto& m = d.members[i];
        const auto id = static_cast<std::uint32_t>(i);
        const NameHash name_hash = member_name_hash(m.name);
        auto member = xcdr2_writer();
        if (auto r = write_common_member(member, id, member_flags(d, m), m.type); !r) return std::unexpected(r.error());
        member.write_bytes(name_hash);
        if (auto r = append_delimited(members, member.bytes()); !r) return std::unexpected(r.error());
        ours.member_seq.push_back(MinimalStructMember{id, member_flags(d, m), m.type, name_hash});
    }
    auto header = xcdr2_writer();
    if (auto r = ours.base_type.encode_into(header); !r) return std::unexpected(r.error());
    auto object = xcdr2_writer();
    object.write_u8(EK_MINIMAL);
    object.write_u8(TK_STRUCTURE);
    object.write_u16(d.struct_flags);
    if (auto r = append_delimited(object, header.bytes()); !r) return std::unexpected(r.error());
    if (auto r = append_delimited(object, members.bytes()); !r) return std::unexpected(r.error());
    return std::pair{delimited_bytes(object.bytes()), std::move(ours)};
}

// The standard complete TypeObject (DHEADER included): no annotations.
std::expected<Bytes, CdrEncodeError> complete_struct(const StructTypeDescription& d) {
    constexpr std::uint8_t ABSENT = 0;
    auto members = xcdr2_writer();
    members.write_u32(static_cast<std::uint32_t>(d.members.size()));
    for (std::size_t i = 0; i < d.members.size(); ++i) {
        const auto& m = d.members[i];
        auto member = xcdr2_writer();
        if (auto r = write_common_member(member, static_cast<std::uint32_t>(i), member_flags(d, m), m.type); !r) {
            return std::unexpected(r.error());
        }
        if (auto r = member.write_string(m.name); !r) return std::unexpected(r.error());
        member.write_u8(ABSENT);  // built-in member annotations
        member.write_u8(ABSENT);  // custom annotations
        if (auto r = append_delimited(members, member.bytes()); !r) return std::unexpected(r.error());
    }
    auto header = xcdr2_writer();
    if (auto r = TypeIdentifier::none().encode_into(header); !r) return std::unexpected(r.error());
    header.write_u8(ABSENT);  // built-in type annotations
    header.write_u8(ABSENT);  // custom annotations
    if (auto r = header.write_string(d.type_name); !r) return std::unexpected(r.error());
    auto object = xcdr2_writer();
    object.write_u8(EK_COMPLETE);
    object.write_u8(TK_STRUCTURE);
    object.write_u16(d.struct_flags);
    if (auto r = append_delimited(object, header.bytes()); !r) return std::unexpected(r.error());
    if (auto r = append_delimited(object, members.bytes()); !r) return std::unexpected(r.error());
    return delimited_bytes(object.bytes());
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CdrEncodeError> TypeInformation::encode() const {
    auto body = xcdr2_writer();
    for (const auto& [id, member] : {std::pair{MEMBER_MINIMAL, &minimal}, std::pair{MEMBER_COMPLETE, &complete}}) {
        auto m = xcdr2_writer();
        if (auto r = write_with_dependencies(m, *member); !r) return std::unexpected(r.error());
        body.write_u32(LC_NEXTINT << 28 | id);
        if (auto r = append_delimited(body, m.bytes()); !r) return std::unexpected(r.error());
    }
    return delimited_bytes(body.bytes());
}

cdr::DecodeResult<TypeInformation> TypeInformation::decode(std::span<const std::uint8_t> value) {
    BufferReader r(value, true, XCDR2_MAX_ALIGN, 0);
    auto body = delimited(r);
    if (!body) return std::unexpected(body.error());
    TypeInformation info;
    while (!body->at_end()) {
        if (auto m = read_member(*body, info); !m) return std::unexpected(m.error());
    }
    return info;
}

NameHash member_name_hash(std::string_view name) {
    const auto digest = foundation::md5(name);
    NameHash h{};
    std::copy_n(digest.begin(), h.size(), h.begin());
    return h;
}

std::expected<DescribedType, CdrEncodeError> describe_struct(const StructTypeDescription& description) {
    auto minimal = minimal_struct(description);
    if (!minimal) return std::unexpected(minimal.error());
    auto complete = complete_struct(description);
    if (!complete) return std::unexpected(complete.error());
    DescribedType t;
    t.information.minimal.typeid_with_size = {TypeIdentifier::minimal_hash(hash_of(minimal->first)),
                                              static_cast<std::uint32_t>(minimal->first.size())};
    t.information.complete.typeid_with_size = {TypeIdentifier::complete_hash(hash_of(*complete)),
                                               static_cast<std::uint32_t>(complete->size())};
    t.minimal_type_object = std::move(minimal->first);
    t.complete_type_object = std::move(*complete);
    t.minimal = MinimalTypeObject{std::move(minimal->second)};
    return t;
}

}  // namespace kaldrin::types
