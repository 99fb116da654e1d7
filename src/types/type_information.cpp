/*
 * Encodes and decodes the XCDR2 forms used for type exchange: the TypeInformation value, the
 * TypeLookup request and reply payloads, and standard minimal and complete structure TypeObjects
 * built from a StructTypeDescription. On the write side, each delimited piece is built in its own
 * writer starting at offset 0 and then appended behind a length word, so pieces are assembled
 * innermost first. On the read side, delimited and take_body carve a sub-reader for each piece,
 * and any fields past the ones read are left unread. Mutable structures are walked member by
 * member through their EMHEADERs: known ids are kept and all others are skipped. Reserve calls
 * sized from counts in the input are capped, so a large count in a short buffer reserves little.
 */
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
// EMHEADER ids of the minimal and complete TypeInformation members. read_member matches them and
// TypeInformation::encode writes them.
constexpr std::uint32_t MEMBER_MINIMAL = 0x1001;
constexpr std::uint32_t MEMBER_COMPLETE = 0x1002;
// EMHEADER length codes: 0 to 3 a fixed size of 1, 2, 4 or 8 bytes; 4 a
// NEXTINT length; 5 to 7 a NEXTINT that is also the member's first word.
constexpr std::uint32_t LC_NEXTINT = 4;
constexpr std::uint32_t LC_DELIMITED = 5;
// The member id is the low 28 bits of the EMHEADER, and the length code sits in the bits just
// above it.
constexpr std::uint32_t EMHEADER_ID_MASK = 0x0FFFFFFF;
// Cap on every reserve call whose size comes from a count read from input.
constexpr std::size_t MAX_RESERVED = 4096;
// The smallest TypeIdentifierWithSize: DHEADER, a one-octet identifier,
// padding, the size.
constexpr std::uint64_t MIN_WITH_SIZE_BYTES = 12;
// These are the first two octets of a structure TypeObject, as minimal_struct and complete_struct
// write them. decode_standard_minimal accepts only EK_MINIMAL paired with TK_STRUCTURE.
constexpr std::uint8_t EK_MINIMAL = 0xF1;
constexpr std::uint8_t EK_COMPLETE = 0xF2;
constexpr std::uint8_t TK_STRUCTURE = 0x51;
// Context strings carried in Invalid decode errors.
constexpr const char* BAD_MEMBER = "type information member";
constexpr const char* BAD_REQUEST = "type lookup request";
constexpr const char* BAD_REPLY = "type lookup reply";
// Encapsulation identifier CDR2_LE.
constexpr std::uint8_t ENCAPSULATION_CDR2_LE = 0x07;
constexpr std::uint32_t LC_SHIFT = 28;
// Member ids of the TypeLookup In and Out structures (hashed names).
constexpr std::uint32_t MEMBER_TYPE_IDS = 0x0c536065;
constexpr std::uint32_t MEMBER_CONTINUATION_POINT = 0x0508e3d2;
constexpr std::uint32_t MEMBER_TYPES = 0x02804ad1;
constexpr std::uint32_t MEMBER_COMPLETE_TO_MINIMAL = 0x0b8e6577;
constexpr std::uint32_t MEMBER_DEPENDENT_TYPEIDS = 0x0ba4dfc9;
// Codes written into every reply; decode_get_types_reply requires both.
constexpr std::int32_t RETCODE_OK = 0;
constexpr std::int32_t REPLY_NO_EXCEPTION = 0;

// Every piece below is built in a fresh writer from here and later copied into its parent. That is
// what lets append_delimited rely on the body having started at offset 0.
BufferWriter xcdr2_writer() { return BufferWriter(true, XCDR2_MAX_ALIGN, 0); }

// A DHEADER (or NEXTINT) and the body. The body was written from offset 0 of
// a writer of its own and lands at a multiple of 4 behind the length word,
// so every field keeps its alignment.
cdr::EncodeResult append_delimited(BufferWriter& w, const Bytes& body) {
    // The length word is 32 bits, so a body beyond its range is refused rather than written with a
    // cut length.
    if (body.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(CdrEncodeError{SEQUENCE_TOO_LONG});
    }
    w.write_u32(static_cast<std::uint32_t>(body.size()));
    w.write_bytes(body);
    return {};
}

// Writes a TypeIdentifierWithSize as a DHEADER over the identifier followed by the 32-bit
// serialized size; read_with_size reads it back.
cdr::EncodeResult write_with_size(BufferWriter& w, const TypeIdentifierWithSize& t) {
    auto body = xcdr2_writer();
    if (auto r = t.type_id.encode_into(body); !r) return r;
    body.write_u32(t.typeobject_serialized_size);
    return append_delimited(w, body.bytes());
}

// Layout: a DHEADER, then the identifier with size, the stored dependent_typeid_count, and the
// dependent list framed by its own DHEADER over a 32-bit count and each entry. The count field is
// written as stored, not derived from the list's length.
cdr::EncodeResult write_with_dependencies(BufferWriter& w, const TypeIdentifierWithDependencies& d) {
    auto body = xcdr2_writer();
    if (auto r = write_with_size(body, d.typeid_with_size); !r) return r;
    body.write_i32(d.dependent_typeid_count);
    if (d.dependent_typeids.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(CdrEncodeError{SEQUENCE_TOO_LONG});
    }
    // The dependent list is built separately so that its bytes can be framed by a DHEADER of their
    // own.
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
    // The position is taken before reading so that the sub-reader's origin is where its bytes
    // began in the outer stream.
    const std::uint64_t at = r.pos();
    auto bytes = r.read_bytes(n);
    if (!bytes) return std::unexpected(bytes.error());
    return BufferReader(*bytes, true, XCDR2_MAX_ALIGN, r.origin() + at);
}

// A DHEADER and the body it bounds.
cdr::DecodeResult<BufferReader> delimited(BufferReader& r) {
    // The DHEADER is consumed from `r`. A length longer than what remains fails inside take_body.
    auto n = r.read_u32();
    if (!n) return std::unexpected(n.error());
    return take_body(r, *n);
}

// The identifier and size are read from the sub-reader bounded by the DHEADER. So `r` ends past
// the whole element even when the body holds more.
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
    // Reserve is capped by three values: the count, how many of the smallest elements the
    // remaining bytes could hold, and MAX_RESERVED. For example, a count of 1,000,000 over 120
    // remaining bytes reserves 10, and the loop then fails on a short read.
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
    // `at` is the header's offset. It is reported in the error when a known member arrives with a
    // length code this reader refuses.
    const std::uint64_t at = body.pos();
    auto header = body.read_u32();
    if (!header) return std::unexpected(header.error());
    // Bits 28 to 30 give the length code; bit 31 is ignored here.
    const std::uint32_t lc = *header >> 28 & 0x7;
    const std::uint32_t id = *header & EMHEADER_ID_MASK;
    // An unknown id leaves target null, so the member is only measured and skipped. A repeated
    // known id overwrites the earlier value.
    TypeIdentifierWithDependencies* target = id == MEMBER_MINIMAL    ? &info.minimal
                                             : id == MEMBER_COMPLETE ? &info.complete
                                                                     : nullptr;
    std::uint64_t length = 0;
    // The minimal and complete members are accepted only with codes 4 and 5. Codes 0 to 3 carry no
    // length word and just give a size to skip.
    if (lc < LC_NEXTINT) {
        if (target) return std::unexpected(CdrDecodeError::Invalid{at, BAD_MEMBER});
        // For example, code 2 gives 1 << 2 = 4 bytes to skip.
        length = std::uint64_t{1} << lc;
    } else {
        auto next = body.read_u32();
        if (!next) return std::unexpected(next.error());
        // With both code 4 and code 5, `fields` ends up bounded by the member's DHEADER. Code 4
        // finds that DHEADER inside the NEXTINT-sized bytes, while code 5 uses the NEXTINT itself.
        if (lc == LC_NEXTINT || lc == LC_DELIMITED) {
            // The sub-reader is taken before the id check, so an unknown member is still skipped
            // in full.
            auto member = take_body(body, *next);
            if (!member) return std::unexpected(member.error());
            if (!target) return {};
            // With length code 5 the NEXTINT is the member's own DHEADER.
            cdr::DecodeResult<BufferReader> fields = lc == LC_NEXTINT ? delimited(*member) : std::move(member);
            if (!fields) return std::unexpected(fields.error());
            // Bytes in the member past the parsed fields stay unread, since `body` already stands
            // past the member.
            auto d = read_with_dependencies_body(*fields);
            if (!d) return std::unexpected(d.error());
            *target = std::move(*d);
            return {};
        }
        if (target) return std::unexpected(CdrDecodeError::Invalid{at, BAD_MEMBER});
        // Codes 6 and 7 count the NEXTINT in 4- or 8-byte units. For example, code 7 with NEXTINT
        // 2 skips 16 more bytes; the NEXTINT itself was already read.
        length = static_cast<std::uint64_t>(*next) * (lc == 6 ? 4 : 8);
    }
    auto skipped = body.read_bytes(length);
    if (!skipped) return std::unexpected(skipped.error());
    return {};
}

// Wraps a finished body in a DHEADER, giving the framed bytes that outer callers store or hash.
Bytes delimited_bytes(const Bytes& body) {
    auto w = xcdr2_writer();
    (void)append_delimited(w, body);
    return std::move(w).into_bytes();
}


// A non-key member gets only TRY_CONSTRUCT_DISCARD. A key member adds KEY, and adds
// MUST_UNDERSTAND only when the description sets key_members_must_understand.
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
    // `ours` mirrors what is written: the same flags, a none base type, and one entry per member
    // with the same id, flags, type and name hash.
    MinimalStructType ours{d.struct_flags, TypeIdentifier::none(), {}};
    auto members = xcdr2_writer();
    members.write_u32(static_cast<std::uint32_t>(d.members.size()));
    for (std::size_t i = 0; i < d.members.size(); ++i) {
        const auto& m = d.members[i];
        // Member ids are positions: the first member gets 0 and the third gets 2.
        const auto id = static_cast<std::uint32_t>(i);
        // The minimal form carries only a hash of each name, from member_name_hash, whereas the
        // complete form carries the name string.
        const NameHash name_hash = member_name_hash(m.name);
        auto member = xcdr2_writer();
        if (auto r = write_common_member(member, id, member_flags(d, m), m.type); !r) return std::unexpected(r.error());
        member.write_bytes(name_hash);
        // Each member is its own DHEADER-framed element inside the member sequence.
        if (auto r = append_delimited(members, member.bytes()); !r) return std::unexpected(r.error());
        ours.member_seq.push_back(MinimalStructMember{id, member_flags(d, m), m.type, name_hash});
    }
    // The header holds only the base type, which is none here.
    auto header = xcdr2_writer();
    if (auto r = ours.base_type.encode_into(header); !r) return std::unexpected(r.error());
    auto object = xcdr2_writer();
    object.write_u8(EK_MINIMAL);
    object.write_u8(TK_STRUCTURE);
    object.write_u16(d.struct_flags);
    if (auto r = append_delimited(object, header.bytes()); !r) return std::unexpected(r.error());
    if (auto r = append_delimited(object, members.bytes()); !r) return std::unexpected(r.error());
    // The returned bytes start with the outer DHEADER. describe_struct hashes and sizes exactly
    // these bytes.
    return std::pair{delimited_bytes(object.bytes()), std::move(ours)};
}

// The standard complete TypeObject (DHEADER included): no annotations.
std::expected<Bytes, CdrEncodeError> complete_struct(const StructTypeDescription& d) {
    // Each annotation slot is one zero octet, so no annotations are carried.
    constexpr std::uint8_t ABSENT = 0;
    auto members = xcdr2_writer();
    members.write_u32(static_cast<std::uint32_t>(d.members.size()));
    // Ids are positions, as in minimal_struct, so both forms number their members the same way.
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
    // The type name sits in the header, after the base type and the two annotation slots.
    if (auto r = header.write_string(d.type_name); !r) return std::unexpected(r.error());
    auto object = xcdr2_writer();
    object.write_u8(EK_COMPLETE);
    object.write_u8(TK_STRUCTURE);
    object.write_u16(d.struct_flags);
    if (auto r = append_delimited(object, header.bytes()); !r) return std::unexpected(r.error());
    if (auto r = append_delimited(object, members.bytes()); !r) return std::unexpected(r.error());
    return delimited_bytes(object.bytes());
}

// One member of a mutable structure: its id and a reader over the whole
// member (with length codes 5 to 7 the NEXTINT is the member's own first
// word, so it is part of it).
struct MutableMember {
    std::uint32_t id = 0;
    BufferReader bytes;
};

// Measures one member from its EMHEADER and returns a sub-reader over it, leaving `body` past the
// member. The id is returned unfiltered so that each caller chooses what to keep.
cdr::DecodeResult<MutableMember> read_mutable_member(BufferReader& body) {
    auto header = body.read_u32();
    if (!header) return std::unexpected(header.error());
    const std::uint32_t lc = *header >> LC_SHIFT & 0x7;
    const std::uint32_t id = *header & EMHEADER_ID_MASK;
    // Codes 0 to 3 give 1, 2, 4 or 8 bytes. For larger codes, the branches below replace the value
    // set here.
    std::uint64_t length = std::uint64_t{1} << (lc & 0x3);
    if (lc == LC_NEXTINT) {
        auto next = body.read_u32();
        if (!next) return std::unexpected(next.error());
        length = *next;
    } else if (lc > LC_NEXTINT) {
        // A copy of the reader reads the NEXTINT without consuming it, since for codes 5 to 7 that
        // word belongs to the member.
        BufferReader peek = body;
        auto next = peek.read_u32();
        if (!next) return std::unexpected(next.error());
        const std::uint64_t unit = lc == LC_DELIMITED ? 1 : lc == 6 ? 4 : 8;
        // The 4 counts the NEXTINT word itself. For example, code 6 with NEXTINT 3 gives 4 + 3 * 4
        // = 16 bytes, and code 5 with NEXTINT 10 gives 14.
        length = 4 + std::uint64_t{*next} * unit;
    }
    auto member = take_body(body, length);
    if (!member) return std::unexpected(member.error());
    return MutableMember{id, std::move(*member)};
}

// Writes an EMHEADER with code 5, so the length word that append_delimited writes serves as the
// member's own DHEADER. Readers get it back through read_mutable_member and delimited.
cdr::EncodeResult write_delimited_member(BufferWriter& w, std::uint32_t id, const Bytes& member) {
    w.write_u32(LC_DELIMITED << LC_SHIFT | id);
    return append_delimited(w, member);
}

// A sequence of identifiers, as the TypeLookup In structures hold them.
cdr::DecodeResult<std::vector<TypeIdentifier>> read_identifiers(BufferReader& member) {
    // With code 5 the member bytes start at this DHEADER. With code 4 the NEXTINT lay outside and
    // the member starts with its own DHEADER. Either way, delimited finds the sequence's frame.
    auto seq = delimited(member);
    if (!seq) return std::unexpected(seq.error());
    auto n = seq->read_u32();
    if (!n) return std::unexpected(n.error());
    std::vector<TypeIdentifier> ids;
    // Reserve is capped by the count, the bytes left and MAX_RESERVED, so a large count over few
    // bytes reserves little.
    ids.reserve(std::min<std::uint64_t>({*n, seq->remaining(), MAX_RESERVED}));
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto id = TypeIdentifier::decode_with_depth(*seq, 0);
        if (!id) return std::unexpected(id.error());
        ids.push_back(std::move(*id));
    }
    return ids;
}

// The GUID takes the fixed size of writer_guid. The 64-bit sequence follows as a signed high word
// and an unsigned low word.
cdr::DecodeResult<SampleIdentity> read_sample_identity(BufferReader& r) {
    SampleIdentity s;
    auto guid = r.read_bytes(s.writer_guid.size());
    if (!guid) return std::unexpected(guid.error());
    std::copy(guid->begin(), guid->end(), s.writer_guid.begin());
    auto high = r.read_i32();
    if (!high) return std::unexpected(high.error());
    auto low = r.read_u32();
    if (!low) return std::unexpected(low.error());
    // For example, high 1 and low 5 give (1 << 32) | 5 = 4294967301. The high word goes through
    // unsigned casts so that its sign bits do not spread into the low half.
    s.sequence = static_cast<std::int64_t>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(*high)) << 32 | *low);
    return s;
}

void write_sample_identity(BufferWriter& w, const SampleIdentity& s) {
    w.write_bytes(s.writer_guid);
    // Splits the sequence the same way read_sample_identity joins it: a right shift gives the high
    // word and truncation gives the low word.
    w.write_i32(static_cast<std::int32_t>(s.sequence >> 32));
    w.write_u32(static_cast<std::uint32_t>(s.sequence));
}

// The body behind a CDR2_LE encapsulation header.
cdr::DecodeResult<BufferReader> cdr2_le_body(std::span<const std::uint8_t> payload, const char* what) {
    // Only the first two header octets are checked; the two option octets are not read. The body
    // reader starts at origin 0, just behind the header.
    if (payload.size() < 4 || payload[0] != 0x00 || payload[1] != ENCAPSULATION_CDR2_LE) {
        return std::unexpected(CdrDecodeError::Invalid{0, what});
    }
    return BufferReader(payload.subspan(4), true, XCDR2_MAX_ALIGN, 0);
}

// The payload: the CDR2_LE encapsulation header (its options give the
// padding that ends the payload on a multiple of 4) and the body.
Bytes encapsulated(const Bytes& body) {
    // For example, a 10-byte body needs (4 - 2) % 4 = 2 padding octets, giving a 16-byte payload
    // whose last option octet is 2. A 12-byte body needs no padding.
    const auto padding = static_cast<std::uint8_t>((4 - body.size() % 4) % 4);
    // The vector is zero-filled, so the first header octet and all padding octets are already 0.
    Bytes payload(4 + body.size() + padding, 0);
    payload[1] = ENCAPSULATION_CDR2_LE;
    payload[3] = padding;
    std::copy(body.begin(), body.end(), payload.begin() + 4);
    return payload;
}

// Reply header, the return union of `operation` with return code OK around
// the Out structure, and the encapsulation header (its options give the
// padding that ends the payload on a multiple of 4).
std::expected<Bytes, CdrEncodeError> reply_payload(const SampleIdentity& related, std::int32_t operation,
                                                   const Bytes& out) {
    // Built inside out. The result is the OK code plus the framed Out structure. The return union
    // frames that result behind the operation. The body then frames the union behind the sample
    // identity and the exception code.
    auto result = xcdr2_writer();
    result.write_i32(RETCODE_OK);
    if (auto r = append_delimited(result, out); !r) return std::unexpected(r.error());
    auto ret = xcdr2_writer();
    ret.write_i32(operation);
    if (auto r = append_delimited(ret, result.bytes()); !r) return std::unexpected(r.error());
    auto body = xcdr2_writer();
    write_sample_identity(body, related);
    body.write_i32(REPLY_NO_EXCEPTION);
    if (auto r = append_delimited(body, ret.bytes()); !r) return std::unexpected(r.error());
    return encapsulated(body.bytes());
}

// Standard struct members read below, past their common part.
cdr::DecodeResult<MinimalStructMember> read_standard_member(BufferReader& r) {
    // Each member is read from inside its DHEADER, so `r` moves past the whole member even if it
    // holds more fields than these four.
    auto member = delimited(r);
    if (!member) return std::unexpected(member.error());
    MinimalStructMember m;
    auto id = member->read_u32();
    if (!id) return std::unexpected(id.error());
    auto flags = member->read_u16();
    if (!flags) return std::unexpected(flags.error());
    auto type = TypeIdentifier::decode_with_depth(*member, 0);
    if (!type) return std::unexpected(type.error());
    auto name = member->read_bytes(m.name_hash.size());
    if (!name) return std::unexpected(name.error());
    m.member_id = *id;
    m.member_flags = *flags;
    m.member_type_id = std::move(*type);
    std::copy(name->begin(), name->end(), m.name_hash.begin());
    return m;
}

}  // namespace

// Reads, in order: the encapsulation header, the request's sample identity, the instance name,
// then a framed call holding the operation and a framed In structure. Any short read fails the
// whole decode.
cdr::DecodeResult<TypeLookupRequest> TypeLookupRequest::decode(std::span<const std::uint8_t> payload) {
    auto r = cdr2_le_body(payload, BAD_REQUEST);
    if (!r) return std::unexpected(r.error());
    TypeLookupRequest req;
    auto id = read_sample_identity(*r);
    if (!id) return std::unexpected(id.error());
    req.request_id = *id;
    auto name = r->read_string();
    if (!name) return std::unexpected(name.error());
    req.instance_name = std::move(*name);
    auto call = delimited(*r);
    if (!call) return std::unexpected(call.error());
    auto operation = call->read_i32();
    if (!operation) return std::unexpected(operation.error());
    // Any other operation is refused, with offset 0 in the error.
    if (*operation != TYPE_LOOKUP_GET_TYPES && *operation != TYPE_LOOKUP_GET_DEPENDENCIES) {
        return std::unexpected(CdrDecodeError::Invalid{0, BAD_REQUEST});
    }
    auto in = delimited(*call);
    if (!in) return std::unexpected(in.error());
    std::vector<TypeIdentifier> type_ids;
    ContinuationPoint continuation_point;
    // Members may come in any order. Ids other than type ids and continuation point are skipped, a
    // repeated id keeps the last value, and an absent member leaves its default.
    while (!in->at_end()) {
        auto member = read_mutable_member(*in);
        if (!member) return std::unexpected(member.error());
        if (member->id == MEMBER_TYPE_IDS) {
            auto ids = read_identifiers(member->bytes);
            if (!ids) return std::unexpected(ids.error());
            type_ids = std::move(*ids);
        } else if (member->id == MEMBER_CONTINUATION_POINT) {
            auto point = ContinuationPoint::decode_from(member->bytes);
            if (!point) return std::unexpected(point.error());
            continuation_point = std::move(*point);
        }
    }
    // A continuation point read for a GetTypes call is dropped, since GetTypesRequest is built
    // from the type ids alone.
    if (*operation == TYPE_LOOKUP_GET_TYPES) {
        req.call = GetTypesRequest{std::move(type_ids)};
    } else {
        req.call = GetTypeDependenciesRequest{std::move(type_ids), std::move(continuation_point)};
    }
    return req;
}

std::expected<std::vector<std::uint8_t>, CdrEncodeError> encode_type_lookup_request(const TypeLookupRequest& request) {
    // Both call forms carry type_ids, so the visitor takes them from whichever form is held.
    const auto& ids = std::visit([](const auto& call) -> const std::vector<TypeIdentifier>& { return call.type_ids; },
                                 request.call);
    if (ids.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(CdrEncodeError{SEQUENCE_TOO_LONG});
    }
    auto seq = xcdr2_writer();
    seq.write_u32(static_cast<std::uint32_t>(ids.size()));
    for (const auto& id : ids) {
        if (auto r = id.encode_into(seq); !r) return std::unexpected(r.error());
    }
    auto in = xcdr2_writer();
    // Type ids go out as a code-5 member, whose NEXTINT doubles as the sequence's DHEADER.
    if (auto r = write_delimited_member(in, MEMBER_TYPE_IDS, seq.bytes()); !r) return std::unexpected(r.error());
    std::int32_t operation = TYPE_LOOKUP_GET_TYPES;
    if (const auto* deps = std::get_if<GetTypeDependenciesRequest>(&request.call)) {
        operation = TYPE_LOOKUP_GET_DEPENDENCIES;
        // A continuation point longer than MAX_CONTINUATION_POINT is cut to that length.
        const std::size_t len = std::min(deps->continuation_point.bytes.size(), MAX_CONTINUATION_POINT);
        auto point = xcdr2_writer();
        point.write_u32(static_cast<std::uint32_t>(len));
        point.write_bytes(std::span<const std::uint8_t>(deps->continuation_point.bytes.data(), len));
        // The continuation point uses code 4. The NEXTINT sizes the member, which holds the 32-bit
        // length and the octets, with no DHEADER of its own.
        in.write_u32(LC_NEXTINT << LC_SHIFT | MEMBER_CONTINUATION_POINT);
        if (auto r = append_delimited(in, point.bytes()); !r) return std::unexpected(r.error());
    }
    auto call = xcdr2_writer();
    call.write_i32(operation);
    if (auto r = append_delimited(call, in.bytes()); !r) return std::unexpected(r.error());
    auto body = xcdr2_writer();
    write_sample_identity(body, request.request_id);
    if (auto r = body.write_string(request.instance_name); !r) return std::unexpected(r.error());
    if (auto r = append_delimited(body, call.bytes()); !r) return std::unexpected(r.error());
    return encapsulated(body.bytes());
}

// Builds the name from the 12-octet participant prefix and a fixed four-octet suffix, writing each
// octet as two lowercase hex digits, high nibble first. For example, octet 0xab appends "ab". The
// result is the 16-character prefix string plus 32 digits.
std::string type_lookup_instance_name(std::span<const std::uint8_t, 12> participant_prefix) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string name = "dds.builtin.TOS.";
    const auto append = [&](std::uint8_t b) {
        name.push_back(DIGITS[b >> 4]);
        name.push_back(DIGITS[b & 0xF]);
    };
    for (const std::uint8_t b : participant_prefix) append(b);
    for (const std::uint8_t b : {0x00, 0x00, 0x01, 0xc1}) append(b);
    return name;
}

cdr::DecodeResult<MinimalTypeObject> decode_standard_minimal(std::span<const std::uint8_t> type_object) {
    // Accepts only a minimal structure object in the layout minimal_struct writes: an outer
    // DHEADER, two kind octets, 16-bit flags, a framed header with the base type, and a framed
    // member sequence.
    BufferReader r(type_object, true, XCDR2_MAX_ALIGN, 0);
    auto object = delimited(r);
    if (!object) return std::unexpected(object.error());
    auto form = object->read_u8();
    if (!form) return std::unexpected(form.error());
    auto kind = object->read_u8();
    if (!kind) return std::unexpected(kind.error());
    if (*form != EK_MINIMAL || *kind != TK_STRUCTURE) {
        return std::unexpected(CdrDecodeError::Invalid{0, "type object kind unsupported"});
    }
    MinimalStructType st;
    auto flags = object->read_u16();
    if (!flags) return std::unexpected(flags.error());
    st.struct_flags = *flags;
    auto header = delimited(*object);
    if (!header) return std::unexpected(header.error());
    auto base = TypeIdentifier::decode_with_depth(*header, 0);
    if (!base) return std::unexpected(base.error());
    st.base_type = std::move(*base);
    auto members = delimited(*object);
    if (!members) return std::unexpected(members.error());
    auto n = members->read_u32();
    if (!n) return std::unexpected(n.error());
    // Reserve is capped by the count, a quarter of the bytes left, and MAX_RESERVED.
    st.member_seq.reserve(std::min<std::uint64_t>({*n, members->remaining() / 4, MAX_RESERVED}));
    for (std::uint32_t i = 0; i < *n; ++i) {
        auto m = read_standard_member(*members);
        if (!m) return std::unexpected(m.error());
        st.member_seq.push_back(std::move(*m));
    }
    return MinimalTypeObject{std::move(st)};
}

EquivalenceHash standard_type_object_hash(std::span<const std::uint8_t> type_object) {
    // Hashes the bytes as given, including any outer DHEADER, and keeps the first h.size() octets
    // of the digest.
    const auto digest = foundation::md5(type_object);
    EquivalenceHash h{};
    std::copy_n(digest.begin(), h.size(), h.begin());
    return h;
}

std::expected<std::vector<std::uint8_t>, CdrEncodeError> encode_get_types_reply(
    const SampleIdentity& related_request, std::span<const TypeIdentifierTypeObjectPair> types) {
    if (types.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(CdrEncodeError{SEQUENCE_TOO_LONG});
    }
    auto seq = xcdr2_writer();
    seq.write_u32(static_cast<std::uint32_t>(types.size()));
    for (const auto& pair : types) {
        // The object bytes are copied unchanged. decode_get_types_reply finds each object's end
        // from its leading DHEADER.
        if (auto r = pair.type_identifier.encode_into(seq); !r) return std::unexpected(r.error());
        // The object starts with its DHEADER.
        seq.align(4);
        seq.write_bytes(pair.type_object);
    }
    // The complete-to-minimal map is sent as an empty sequence: a single zero count.
    auto none = xcdr2_writer();
    none.write_u32(0);
    auto out = xcdr2_writer();
    if (auto r = write_delimited_member(out, MEMBER_TYPES, seq.bytes()); !r) return std::unexpected(r.error());
    if (auto r = write_delimited_member(out, MEMBER_COMPLETE_TO_MINIMAL, none.bytes()); !r) {
        return std::unexpected(r.error());
    }
    // Out holds two code-5 members, the types and then the empty map, and reply_payload frames it
    // under the GetTypes operation.
    return reply_payload(related_request, TYPE_LOOKUP_GET_TYPES, out.bytes());
}

std::expected<std::vector<std::uint8_t>, CdrEncodeError> encode_get_type_dependencies_reply(
    const SampleIdentity& related_request, const GetTypeDependenciesReply& reply) {
    if (reply.dependent_typeids.size() > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(CdrEncodeError{SEQUENCE_TOO_LONG});
    }
    auto seq = xcdr2_writer();
    seq.write_u32(static_cast<std::uint32_t>(reply.dependent_typeids.size()));
    for (const auto& t : reply.dependent_typeids) {
        if (auto r = write_with_size(seq, t); !r) return std::unexpected(r.error());
    }
    // A cookie longer than the format allows is cut, never refused.
    const std::size_t len = std::min(reply.continuation_point.bytes.size(), MAX_CONTINUATION_POINT);
    auto point = xcdr2_writer();
    point.write_u32(static_cast<std::uint32_t>(len));
    point.write_bytes(std::span<const std::uint8_t>(reply.continuation_point.bytes.data(), len));
    auto out = xcdr2_writer();
    if (auto r = write_delimited_member(out, MEMBER_DEPENDENT_TYPEIDS, seq.bytes()); !r) {
        return std::unexpected(r.error());
    }
    // The continuation point is a code-4 member, laid out as in requests.
    out.write_u32(LC_NEXTINT << LC_SHIFT | MEMBER_CONTINUATION_POINT);
    if (auto r = append_delimited(out, point.bytes()); !r) return std::unexpected(r.error());
    return reply_payload(related_request, TYPE_LOOKUP_GET_DEPENDENCIES, out.bytes());
}

// Unwraps the layers reply_payload builds: sample identity, exception code, the framed return
// union with its operation, the framed result with its return code, and the framed Out structure.
cdr::DecodeResult<GetTypesResult> decode_get_types_reply(std::span<const std::uint8_t> payload) {
    auto r = cdr2_le_body(payload, BAD_REPLY);
    if (!r) return std::unexpected(r.error());
    GetTypesResult result;
    auto related = read_sample_identity(*r);
    if (!related) return std::unexpected(related.error());
    result.related_request = *related;
    auto exception = r->read_i32();
    if (!exception) return std::unexpected(exception.error());
    auto ret = delimited(*r);
    if (!ret) return std::unexpected(ret.error());
    auto operation = ret->read_i32();
    if (!operation) return std::unexpected(operation.error());
    auto inner = delimited(*ret);
    if (!inner) return std::unexpected(inner.error());
    auto code = inner->read_i32();
    if (!code) return std::unexpected(code.error());
    // All three codes are read before any is checked, so a short payload reports its read error
    // first. A non-zero exception, any other operation, or a non-OK code then fails with offset 0.
    if (*exception != REPLY_NO_EXCEPTION || *operation != TYPE_LOOKUP_GET_TYPES || *code != RETCODE_OK) {
        return std::unexpected(CdrDecodeError::Invalid{0, BAD_REPLY});
    }
    auto out = delimited(*inner);
    if (!out) return std::unexpected(out.error());
    while (!out->at_end()) {
        auto member = read_mutable_member(*out);
        if (!member) return std::unexpected(member.error());
        // Only the types member is kept. A repeated types member replaces the earlier entries
        // through clear().
        if (member->id != MEMBER_TYPES) continue;
        auto seq = delimited(member->bytes);
        if (!seq) return std::unexpected(seq.error());
        auto n = seq->read_u32();
        if (!n) return std::unexpected(n.error());
        result.types.clear();
        result.types.reserve(std::min<std::uint64_t>({*n, seq->remaining(), MAX_RESERVED}));
        for (std::uint32_t i = 0; i < *n; ++i) {
            auto id = TypeIdentifier::decode_with_depth(*seq, 0);
            if (!id) return std::unexpected(id.error());
            // This matches the writer's align(4) after the identifier, so the peek below lands on
            // the object's DHEADER.
            if (auto a = seq->align(4); !a) return std::unexpected(a.error());
            BufferReader peek = *seq;
            auto length = peek.read_u32();
            if (!length) return std::unexpected(length.error());
            // The copy includes the 4-byte DHEADER: for example, a DHEADER of 60 copies 64 bytes.
            // The stored object therefore has the same framing encode_get_types_reply sends.
            auto object = seq->read_bytes(4 + std::uint64_t{*length});
            if (!object) return std::unexpected(object.error());
            result.types.push_back({std::move(*id), Bytes(object->begin(), object->end())});
        }
    }
    return result;
}

std::expected<std::vector<std::uint8_t>, CdrEncodeError> TypeInformation::encode() const {
    auto body = xcdr2_writer();
    // Minimal is always written before complete. Each is a code-4 member whose NEXTINT sizes a
    // body that starts with its own DHEADER; read_member accepts this form as well as code 5.
    for (const auto& [id, member] : {std::pair{MEMBER_MINIMAL, &minimal}, std::pair{MEMBER_COMPLETE, &complete}}) {
        auto m = xcdr2_writer();
        if (auto r = write_with_dependencies(m, *member); !r) return std::unexpected(r.error());
        body.write_u32(LC_NEXTINT << 28 | id);
        if (auto r = append_delimited(body, m.bytes()); !r) return std::unexpected(r.error());
    }
    // The whole mutable body gets an outer DHEADER, which decode reads first.
    return delimited_bytes(body.bytes());
}

cdr::DecodeResult<TypeInformation> TypeInformation::decode(std::span<const std::uint8_t> value) {
    // Bytes after the outer DHEADER's body are not read.
    BufferReader r(value, true, XCDR2_MAX_ALIGN, 0);
    auto body = delimited(r);
    if (!body) return std::unexpected(body.error());
    TypeInformation info;
    // A member the value lacks keeps its default in `info`.
    while (!body->at_end()) {
        if (auto m = read_member(*body, info); !m) return std::unexpected(m.error());
    }
    return info;
}

// The name hash is the first h.size() octets of the digest of the member name.
NameHash member_name_hash(std::string_view name) {
    const auto digest = foundation::md5(name);
    NameHash h{};
    std::copy_n(digest.begin(), h.size(), h.begin());
    return h;
}

// Builds both standard objects and fills each identifier with the hash and byte size of its own
// framed object. The dependencies in `information` are not set here.
std::expected<DescribedType, CdrEncodeError> describe_struct(const StructTypeDescription& description) {
    auto minimal = minimal_struct(description);
    if (!minimal) return std::unexpected(minimal.error());
    auto complete = complete_struct(description);
    if (!complete) return std::unexpected(complete.error());
    DescribedType t;
    // The size is the framed object's length, including its DHEADER.
    t.information.minimal.typeid_with_size = {TypeIdentifier::minimal_hash(standard_type_object_hash(minimal->first)),
                                              static_cast<std::uint32_t>(minimal->first.size())};
    t.information.complete.typeid_with_size = {TypeIdentifier::complete_hash(standard_type_object_hash(*complete)),
                                               static_cast<std::uint32_t>(complete->size())};
    t.minimal_type_object = std::move(minimal->first);
    t.complete_type_object = std::move(*complete);
    t.minimal = MinimalTypeObject{std::move(minimal->second)};
    return t;
}

}  // namespace kaldrin::types
