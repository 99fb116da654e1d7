/*
 * Exercises the RTPS wire layer in both directions. Datagrams are built by hand from a 20-octet
 * header plus submessages framed by sub(), then decoded with decode_datagram or a reused
 * DatagramDecoder. Each result is checked either against the exact WireCodecError or against a
 * comma-joined list of submessage kinds from kinds(). Table-driven cases share run(), which also
 * checks that every successful decode reports PREFIX as the sender. Encoder and MessageBuilder
 * output is compared byte for byte with header() and sub() output, or decoded again; the builder
 * tests follow its call order of try_add or add_with_roll_over, then finish, which leaves a bare
 * header behind.
 */
#include "rtps/wire/datagram.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "rtps/wire/header_extension.hpp"
#include "rtps/wire/inline_qos.hpp"
#include "rtps/wire/message_builder.hpp"

using namespace kaldrin::rtps;

namespace {

using Bytes = std::vector<std::uint8_t>;

// run() compares the guid_prefix of each successful decode against this prefix, so every
// hand-built datagram must start with header().
const GuidPrefix PREFIX{{0x01, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};

// Builds the 20-octet RTPS header: four magic octets, the protocol version, two vendor octets and
// the 12-octet PREFIX. The vendor octets 0x01, 0xF0 are what the encoder writes for
// VENDORID_KALDRIN, since the encode test compares its first 20 octets with header(2, 5).
Bytes header(std::uint8_t major = 2, std::uint8_t minor = 5) {
    Bytes b = {'R', 'T', 'P', 'S', major, minor, 0x01, 0xF0};
    b.insert(b.end(), PREFIX.bytes.begin(), PREFIX.bytes.end());
    return b;
}

// Appends a submessage; `length` overrides the length field.
void sub(Bytes& msg, std::uint8_t id, std::uint8_t flags, const Bytes& body, std::optional<std::uint16_t> length = {}) {
    // The override lets a test declare a length that disagrees with the body, such as 0 (to the
    // end) or 40 for a 28-octet body; the body is appended in full either way.
    const std::uint16_t len = length ? *length : static_cast<std::uint16_t>(body.size());
    msg.push_back(id);
    msg.push_back(flags);
    // Flag bit 0x01 is the endianness flag, so the length is written in the byte order the
    // submessage claims: 28 becomes 1C 00 with the flag set and 00 1C without it.
    if (flags & 1) {
        msg.push_back(static_cast<std::uint8_t>(len));
        msg.push_back(static_cast<std::uint8_t>(len >> 8));
    } else {
        msg.push_back(static_cast<std::uint8_t>(len >> 8));
        msg.push_back(static_cast<std::uint8_t>(len));
    }
    msg.insert(msg.end(), body.begin(), body.end());
}

// Serialises a HEARTBEAT body in the requested byte order with a fixed writer id. The tests rely
// on it being 28 octets, which is 32 once sub() adds the submessage header.
Bytes heartbeat_body(bool le, SequenceNumber first, SequenceNumber last, std::uint32_t count) {
    HeartbeatSubmessage h;
    h.writer_id = EntityId::from_u32(0x00000102);
    h.first_sn = first;
    h.last_sn = last;
    h.count = count;
    return h.write_body(le).body;
}

// Writes the DATA body little-endian, so callers must frame it with a flags octet that has 0x01
// set (0x05 or 0x03 here). Without inline QoS the body is 20 octets plus the payload, as the
// encode test's 65535 - 20 bound shows.
Bytes data_body(SequenceNumber sn, Bytes payload, std::optional<ParameterList> qos = {}) {
    DataSubmessage d;
    d.writer_id = EntityId::from_u32(0x00000102);
    d.writer_sn = sn;
    d.serialized_payload = make_shared_octets(payload);
    d.inline_qos = std::move(qos);
    return d.write_body(true).body;
}

// Renders a parsed datagram as a comma-joined list of submessage kinds, so a whole decode result
// can be compared as one string such as "HE,HB".
std::string kinds(const ParsedDatagram& d) {
    std::string s;
    for (const auto& sm : d.submessages) {
        if (!s.empty()) s += ",";
        std::visit(
            [&](const auto& x) {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, DataSubmessage>)
                    s += "DATA";
                else if constexpr (std::is_same_v<T, DataFragSubmessage>)
                    s += "DATA_FRAG";
                else if constexpr (std::is_same_v<T, HeartbeatSubmessage>)
                    s += "HB";
                else if constexpr (std::is_same_v<T, HeartbeatFragSubmessage>)
                    s += "HB_FRAG";
                else if constexpr (std::is_same_v<T, AckNackSubmessage>)
                    s += "ACKNACK";
                else if constexpr (std::is_same_v<T, NackFragSubmessage>)
                    s += "NACK_FRAG";
                else if constexpr (std::is_same_v<T, GapSubmessage>)
                    s += "GAP";
                else if constexpr (std::is_same_v<T, InfoReplySubmessage>)
                    s += "INFO_REPLY";
                else if constexpr (std::is_same_v<T, HeaderExtension>)
                    s += "HE";
                else if constexpr (std::is_same_v<T, InfoSource>)
                    s += "INFO_SRC";
                else if constexpr (std::is_same_v<T, InfoTimestamp>)
                    s += x.invalidate ? "INFO_TS(I)" : "INFO_TS";
                else {
                    // Every variant alternative not named above lands here, so each of them must
                    // carry id and flags. The two hex octets let a case check exactly which
                    // submessage was kept as unknown, e.g. UNKNOWN(0e,01) for an INFO_DST.
                    char buf[32];
                    std::snprintf(buf, sizeof buf, "UNKNOWN(%02x,%02x)", x.id, x.flags);
                    s += buf;
                }
            },
            sm);
    }
    return s;
}

// One table row for run(): a name for failure messages, the raw bytes, and either the expected
// kinds() string or the exact error. An empty kinds string with no error means a datagram without
// submessages, as for a bare header.
struct DecodeCase {
    std::string name;
    Bytes datagram;
    // Expected submessage kinds, or the exact error.
    std::string kinds;
    std::optional<WireCodecError> error;
};

// ASSERT_* inside this helper returns from run() on the first failing row, so later rows of the
// same table go unchecked until that row passes. kinds(*got) on the error path is streamed only
// when the assertion fails, that is, when got holds a value.
void run(const std::vector<DecodeCase>& cases) {
    for (const auto& c : cases) {
        auto got = decode_datagram(c.datagram);
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << c.name << ": decoded " << kinds(*got);
            EXPECT_EQ(got.error(), *c.error) << c.name << ": got " << got.error().to_string();
        } else {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
            EXPECT_EQ(kinds(*got), c.kinds) << c.name;
            // Every success row is built with header(), so the parsed sender prefix must come back
            // unchanged.
            EXPECT_EQ(got->guid_prefix, PREFIX) << c.name;
        }
    }
}

// Takes the message by value, so each row mutates its own copy of header() and the table can be
// built inline.
Bytes with(Bytes msg, std::function<void(Bytes&)> f) {
    f(msg);
    return msg;
}

}  // namespace

TEST(DecodeDatagramTest, HeaderAndFraming) {
    // A 28-octet little-endian HEARTBEAT body. After the header and its own 4-octet submessage
    // header, it ends at offset 52, the offset named by the trailing-octet errors below.
    const Bytes hb = heartbeat_body(true, 1, 5, 7);
    std::vector<DecodeCase> cases = {
        {"exactly 20 octets", header(), "", {}},
        {"19 octets", with(header(), [](Bytes& m) { m.pop_back(); }), "", WireCodecError::unexpected_eof(20, 0)},
        {"empty", {}, "", WireCodecError::unexpected_eof(20, 0)},
        {"bad magic", with(header(), [](Bytes& m) { m[3] = 'X'; }), "",
         WireCodecError::bad_magic({'R', 'T', 'P', 'X'})},
        {"bad magic on a short datagram is a short datagram",
         {'X', 'Y', 'Z', 'W'},
         "",
         WireCodecError::unexpected_eof(20, 0)},
        {"one trailing octet",
         with(header(),
              [&](Bytes& m) {
                  sub(m, 0x07, 0x01, hb);
                  // One to three stray octets cannot hold a 4-octet submessage header, so decoding
                  // fails asking for 4 octets at offset 52 instead of ignoring the tail.
                  m.push_back(0);
              }),
         "", WireCodecError::unexpected_eof(4, 52)},
        {"three trailing octets",
         with(header(),
              [&](Bytes& m) {
                  sub(m, 0x07, 0x01, hb);
                  m.insert(m.end(), 3, 0);
              }),
         "", WireCodecError::unexpected_eof(4, 52)},
        {"length past the end", with(header(), [&](Bytes& m) { sub(m, 0x07, 0x01, hb, 40); }), "",
         WireCodecError::unexpected_eof(12, 24)},
        {"length 0 takes the rest", with(header(), [&](Bytes& m) { sub(m, 0x07, 0x01, hb, 0); }), "HB", {}},
        {"length 0 takes the rest, including what looks like another submessage",
         with(header(),
              [&](Bytes& m) {
                  // Length 0 on an ordinary submessage means its body runs to the end of the
                  // datagram. The HEARTBEAT framed next therefore becomes part of this unknown
                  // body and is never parsed.
                  sub(m, 0x0A, 0x01, {}, 0);
                  sub(m, 0x07, 0x01, hb);
              }),
         "UNKNOWN(0a,01)",
         {}},
        {"little-endian DATA then big-endian HEARTBEAT",
         with(header(),
              [&](Bytes& m) {
                  // Flags 0x05 are E and D, while the next HEARTBEAT has flags 0x00 and is read
                  // big-endian. Byte order is decided per submessage, not per datagram.
                  sub(m, 0x15, 0x05, data_body(1, {0, 1, 0, 0}));
                  sub(m, 0x07, 0x00, heartbeat_body(false, 1, 1, 2));
              }),
         "DATA,HB",
         {}},
        {"INFO_DST and id 0x0A are kept as unknown",
         with(header(),
              [&](Bytes& m) {
                  // INFO_DST (0x0E) is framed but reported as unknown, with its id and flags kept.
                  // The 3-octet body of 0x0A shows that a body is framed by its length alone: the
                  // HEARTBEAT after it starts unaligned and still decodes.
                  sub(m, 0x0E, 0x01, Bytes(12, 9));
                  sub(m, 0x0A, 0x00, Bytes(3, 1));
                  sub(m, 0x07, 0x01, hb);
              }),
         "UNKNOWN(0e,01),UNKNOWN(0a,00),HB",
         {}},
        {"unknown id with flag 0x80",
         with(header(),
              [&](Bytes& m) {
                  sub(m, 0x07, 0x01, hb);
                  // Flags 0x81 set the 0x80 bit on an id the decoder does not know. That alone
                  // rejects the whole datagram, even though a valid HEARTBEAT precedes it.
                  sub(m, 0x33, 0x81, Bytes(4, 0));
              }),
         "", WireCodecError::invalid("Unknown submessage id with must-understand flag")},
        {"vendor submessage 0x80 in a 2.3 message is unknown",
         with(header(2, 3),
              [&](Bytes& m) {
                  sub(m, 0x07, 0x01, hb);
                  // In a 2.3 message, id 0x80 is not parsed as a header extension; without the
                  // 0x80 flag it is kept as unknown.
                  sub(m, 0x80, 0x01, Bytes(56, 0));
              }),
         "HB,UNKNOWN(80,01)",
         {}},
        {"a body error rejects the whole datagram",
         with(header(),
              [&](Bytes& m) {
                  sub(m, 0x07, 0x01, hb);
                  // The second HEARTBEAT body is one octet short. Its error is given relative to
                  // its own body (28 needed at 0), and nothing of the first HEARTBEAT is returned.
                  sub(m, 0x07, 0x01, Bytes(27, 0));
              }),
         "", WireCodecError::unexpected_eof(28, 0)},
    };
    run(cases);
}

TEST(DecodeDatagramTest, ZeroLengthPadAndInfoTsHaveEmptyBodies) {
    const Bytes hb = heartbeat_body(true, 1, 5, 7);
    std::vector<DecodeCase> cases = {
        {"PAD with length 0 is followed by more submessages",
         with(header(),
              [&](Bytes& m) {
                  // PAD with length 0 has an empty body rather than one running to the end, so the
                  // HEARTBEAT after it is still parsed.
                  sub(m, 0x01, 0x01, {});
                  sub(m, 0x07, 0x01, hb);
              }),
         "UNKNOWN(01,01),HB",
         {}},
        {"INFO_TS(I) with length 0 is followed by more submessages",
         with(header(),
              [&](Bytes& m) {
                  // Flags 0x03 are E plus the invalidate flag 0x02. An invalidated INFO_TS needs
                  // no timestamp, so zero octets suffice.
                  sub(m, 0x09, 0x03, {});
                  sub(m, 0x07, 0x01, hb);
              }),
         "INFO_TS(I),HB",
         {}},
        {"big-endian INFO_TS(I) with length 0",
         with(header(),
              [&](Bytes& m) {
                  // Flags 0x02 alone: the zero-length rule holds the same way for a big-endian
                  // INFO_TS and a big-endian PAD.
                  sub(m, 0x09, 0x02, {});
                  sub(m, 0x01, 0x00, {});
                  sub(m, 0x07, 0x01, hb);
              }),
         "INFO_TS(I),UNKNOWN(01,00),HB",
         {}},
        {"INFO_TS(I) with length 0 at the very end",
         with(header(), [&](Bytes& m) { sub(m, 0x09, 0x03, {}); }),
         "INFO_TS(I)",
         {}},
        {"INFO_TS without I and length 0 has no timestamp",
         with(header(),
              [&](Bytes& m) {
                  // Without the invalidate flag, the empty body still ends the submessage. The
                  // decoder then needs the 8-octet timestamp from that body and fails at body
                  // offset 0, rather than reading the HEARTBEAT as a timestamp.
                  sub(m, 0x09, 0x01, {});
                  sub(m, 0x07, 0x01, hb);
              }),
         "", WireCodecError::unexpected_eof(8, 0)},
        {"INFO_TS with I ignores a body",
         with(header(), [&](Bytes& m) { sub(m, 0x09, 0x03, Bytes(8, 0xFF)); }),
         "INFO_TS(I)",
         {}},
        {"INFO_TS with 7 octets", with(header(), [&](Bytes& m) { sub(m, 0x09, 0x01, Bytes(7, 0)); }), "",
         WireCodecError::unexpected_eof(8, 0)},
        {"INFO_SRC with 19 octets", with(header(), [&](Bytes& m) { sub(m, 0x0C, 0x01, Bytes(19, 0)); }), "",
         WireCodecError::unexpected_eof(20, 0)},
        {"INFO_SRC with extra octets",
         with(header(), [&](Bytes& m) { sub(m, 0x0C, 0x01, Bytes(24, 0)); }),
         "INFO_SRC",
         {}},
    };
    // The INFO_SRC rows show that its body needs at least 20 octets (19 fails asking for 20 at 0),
    // while octets past the 20 are accepted.
    run(cases);
}

TEST(DecodeDatagramTest, InfoTimestampAndInfoSourceFields) {
    Bytes m = header();
    // Big-endian INFO_TS (flags 0x00): the first four octets are the seconds and the next four the
    // fraction, giving WireTime{0x6B200030, 0x80000001}.
    sub(m, 0x09, 0x00, {0x6B, 0x20, 0x00, 0x30, 0x80, 0x00, 0x00, 0x01});
    // The INFO_SRC body is 4 unused octets, the version, the vendor, then 12 prefix octets. Flags
    // 0x01 make the unused word little-endian, so 1,0,0,0 reads as 1.
    Bytes src = {1, 0, 0, 0, 2, 4, 0x01, 0x10};
    src.insert(src.end(), 12, 0xAB);
    sub(m, 0x0C, 0x01, src);
    auto d = decode_datagram(m);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->submessages.size(), 2u);
    const auto& ts = std::get<InfoTimestamp>(d->submessages[0]);
    EXPECT_FALSE(ts.invalidate);
    EXPECT_EQ(ts.timestamp, (WireTime{0x6B200030, 0x80000001u}));
    const auto& is = std::get<InfoSource>(d->submessages[1]);
    EXPECT_EQ(is.unused, 1u);
    EXPECT_EQ(is.protocol_version, (ProtocolVersion{2, 4}));
    EXPECT_EQ(is.vendor_id, (VendorId{{0x01, 0x10}}));
    EXPECT_EQ(is.guid_prefix.bytes,
              (std::array<std::uint8_t, 12>{0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}));
    // The datagram header keeps its own version and vendor from header(), independent of the 2.4
    // and 0x01,0x10 carried inside INFO_SRC.
    EXPECT_EQ(d->protocol_version, (ProtocolVersion{2, 5}));
    EXPECT_EQ(d->vendor_id, VENDORID_KALDRIN);
}

TEST(DecodeDatagramTest, MustUnderstandCheckOnDataInlineQos) {
    // Flags 0x03 are E and Q, so the inline QoS is parsed. A parameter id with the 0x4000 bit that
    // the decoder does not know rejects the whole datagram.
    for (std::uint16_t id : {0x4003, 0x4000}) {
        ParameterList q;
        q.push(id, Bytes(4, 0));
        Bytes m = header();
        sub(m, 0x15, 0x03, data_body(1, {}, q));
        auto d = decode_datagram(m);
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error(), WireCodecError::invalid("ParameterList contains unknown must-understand PID"));
    }
    // These ids decode, including 0x4070 and 0xC123, which also carry the 0x4000 bit. The payload
    // after the inline QoS must still be read intact.
    for (std::uint16_t id : {0x4070, 0xC123, 0x0123}) {
        ParameterList q;
        q.push(id, Bytes(4, 0));
        Bytes m = header();
        sub(m, 0x15, 0x03, data_body(1, {1, 2}, q));
        auto d = decode_datagram(m);
        ASSERT_TRUE(d.has_value()) << std::hex << id;
        EXPECT_EQ(*std::get<DataSubmessage>(d->submessages[0]).serialized_payload, (Bytes{1, 2}));
    }
}

TEST(HeaderExtensionTest, DecodeBodyTable) {
    // check runs only for success rows; error rows leave it nullptr.
    struct Case {
        std::string name;
        Bytes body;
        std::uint8_t flags;
        std::function<void(const HeaderExtension&)> check;
        std::optional<WireCodecError> error;
    };
    // A little-endian parameter list holding one 16-octet value, used as the body of a P-flagged
    // header extension.
    Bytes params;
    {
        ParameterList l;
        l.push(0x0070, Bytes(16, 1));
        params = l.to_bytes(true);
    }
    std::vector<Case> cases = {
        {"empty body",
         {},
         0x01,
         [](const HeaderExtension& he) {
             // Flags 0x01 set only the byte order, so every optional field stays absent and an
             // empty body is valid.
             EXPECT_FALSE(he.message_length || he.timestamp || he.u_extension4 || he.w_extension8 || he.parameters);
             EXPECT_EQ(he.checksum.kind, HeChecksum::Kind::None);
             EXPECT_TRUE(he.little_endian);
         },
         {}},
        {"4 octets without P", Bytes(4, 0), 0x01, nullptr, WireCodecError::invalid("HE trailing bytes without P-flag")},
        {"every field, big-endian",
         [] {
             // Fields follow flag order: message length 100 (0x02), timestamp 5 and 6 (0x04), 4
             // octets (0x08), 8 octets (0x10), then the 8-octet checksum chosen by 0x40. All are
             // big-endian because 0x01 is clear.
             Bytes b = {0, 0, 0, 100, 0, 0, 0, 5, 0, 0, 0, 6, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8};
             // Read big-endian, these eight octets give the value 256 checked below.
             b.insert(b.end(), {0, 0, 0, 0, 0, 0, 1, 0});  // crc64
             return b;
         }(),
         0x02 | 0x04 | 0x08 | 0x10 | 0x40,
         [](const HeaderExtension& he) {
             EXPECT_EQ(he.message_length, 100u);
             EXPECT_EQ(he.timestamp, (WireTime{5, 6}));
             EXPECT_EQ(he.u_extension4, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
             EXPECT_EQ(he.w_extension8, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
             EXPECT_EQ(he.checksum.kind, HeChecksum::Kind::Crc64);
             EXPECT_EQ(he.checksum.crc64, 256u);
             EXPECT_FALSE(he.little_endian);
         },
         {}},
        {"crc32 little-endian",
         {1, 0, 0, 0},
         0x01 | 0x20,
         [](const HeaderExtension& he) {
             // The checksum kind comes from the 0x20 and 0x40 bits together: 0x20 alone is crc32,
             // 0x40 alone is crc64, and 0x60 is md5, which needs 16 octets.
             EXPECT_EQ(he.checksum.kind, HeChecksum::Kind::Crc32);
             EXPECT_EQ(he.checksum.crc32, 1u);
         },
         {}},
        {"md5 with 10 octets", Bytes(10, 0), 0x01 | 0x60, nullptr, WireCodecError::unexpected_eof(16, 0)},
        {"md5 after message length with 10 octets", Bytes(14, 0), 0x01 | 0x02 | 0x60, nullptr,
         WireCodecError::unexpected_eof(16, 4)},
        {"timestamp short", Bytes(7, 0), 0x01 | 0x04, nullptr, WireCodecError::unexpected_eof(8, 0)},
        {"parameters",
         params,
         0x01 | 0x80,
         [](const HeaderExtension& he) {
             // Flag 0x80 (P) makes the rest of the body a parameter list, which must end in a
             // sentinel; a lone 4-octet parameter header fails asking for 4 more at offset 4.
             ASSERT_TRUE(he.parameters.has_value());
             EXPECT_EQ(he.parameters->size(), 1u);
         },
         {}},
        {"P without a sentinel", Bytes{0x70, 0, 0, 0}, 0x01 | 0x80, nullptr, WireCodecError::unexpected_eof(4, 4)},
        {"16384 octets accepted",
         [] {
             // 0xF8, 0x3F little-endian is 16376. With the 4-octet parameter header and the
             // 4-octet sentinel, the body is exactly 16384 octets, the largest this table accepts.
             Bytes b = {0x02, 0x00, 0xF8, 0x3F};  // one parameter of 16376 octets, then the sentinel
             b.resize(4 + 16376, 0);
             b.insert(b.end(), {0x01, 0x00, 0x00, 0x00});
             return b;
         }(),
         0x01 | 0x80,
         [](const HeaderExtension& he) { EXPECT_EQ(he.parameters->parameters[0].value.size(), 16376u); },
         {}},
        {"16385 octets", Bytes(16385, 0), 0x01 | 0x80, nullptr,
         WireCodecError::invalid("HE body exceeds MAX_HE_LENGTH")},
    };
    // Each row calls decode_body directly with explicit flags, bypassing submessage framing, so
    // error offsets are relative to the body. For example, md5 after the 4-octet message length
    // fails asking for 16 octets at offset 4.
    for (const auto& c : cases) {
        auto got = HeaderExtension::decode_body(c.body, c.flags);
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), *c.error) << c.name << ": " << got.error().to_string();
        } else {
            ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().to_string();
            SCOPED_TRACE(c.name);
            c.check(*got);
        }
    }
}

TEST(HeaderExtensionTest, PlacementAndVersion) {
    const Bytes hb = heartbeat_body(true, 1, 1, 1);
    // 0x4004 carries the 0x4000 bit and is rejected as an unknown must-understand PID when it sits
    // in a header extension's parameters.
    Bytes mu_params;
    {
        ParameterList l;
        l.push(0x4004, Bytes(4, 0));
        mu_params = l.to_bytes(true);
    }
    std::vector<DecodeCase> cases = {
        {"first in a 2.5 message",
         with(header(2, 5),
              [&](Bytes& m) {
                  // In 2.5, id 0x80 is parsed as a header extension. Flags 0x03 are E plus 0x02,
                  // which asks for a message length, here the 4 octets 0,1,0,0.
                  sub(m, 0x80, 0x03, {0, 1, 0, 0});
                  sub(m, 0x07, 0x01, hb);
              }),
         "HE,HB",
         {}},
        // A zero length is "to the end of the message" for a header extension.
        {"empty-bodied header extension with length 0 swallows the rest",
         with(header(2, 5),
              [&](Bytes& m) {
                  // The HEARTBEAT framed after it therefore lands inside the extension body. Since
                  // P is not set, those 32 octets are trailing bytes.
                  sub(m, 0x80, 0x01, {});
                  sub(m, 0x07, 0x01, hb);
              }),
         "", WireCodecError::invalid("HE trailing bytes without P-flag")},
        {"first in a 3.0 message", with(header(3, 0), [&](Bytes& m) { sub(m, 0x80, 0x01, {}); }), "HE", {}},
        {"after INFO_DST in a 2.5 message",
         with(header(2, 5),
              [&](Bytes& m) {
                  // Any submessage before the extension, even one the decoder keeps as unknown,
                  // makes the extension's placement an error.
                  sub(m, 0x0E, 0x01, Bytes(12, 0));
                  sub(m, 0x80, 0x01, {});
              }),
         "", WireCodecError::invalid("HeaderExtension must appear directly after the RTPS header")},
        {"2.4 message: unknown submessage without P",
         with(header(2, 4),
              [&](Bytes& m) {
                  // In 2.4, id 0x80 is an ordinary unknown submessage, as in 2.3, and may follow
                  // other submessages.
                  sub(m, 0x07, 0x01, hb);
                  sub(m, 0x80, 0x01, Bytes(4, 0));
              }),
         "HB,UNKNOWN(80,01)",
         {}},
        {"2.4 message: P makes it must-understand",
         with(header(2, 4), [&](Bytes& m) { sub(m, 0x80, 0x81, Bytes(4, 0)); }), "",
         WireCodecError::invalid("Unknown submessage id with must-understand flag")},
        {"2.5 message: parameters get the must-understand check",
         with(header(2, 5), [&](Bytes& m) { sub(m, 0x80, 0x81, mu_params); }), "",
         WireCodecError::invalid("ParameterList contains unknown must-understand PID")},
        {"2.5 message: HE body error", with(header(2, 5), [&](Bytes& m) { sub(m, 0x80, 0x01, Bytes(4, 0)); }), "",
         WireCodecError::invalid("HE trailing bytes without P-flag")},
    };
    // Together with the 3.0 row, these rows fix id 0x80 as a header extension from 2.5 on and as
    // unknown in 2.3 and 2.4.
    run(cases);
}

TEST(EncodeDataDatagramTest, WritesHeaderAndDataSubmessages) {
    DataSubmessage a;
    a.writer_id = ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER;
    a.writer_sn = 1;
    a.serialized_payload = make_shared_octets(Bytes{0x00, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00});
    DataSubmessage b;
    b.writer_id = ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER;
    b.writer_sn = 2;
    b.key_flag = true;
    b.inline_qos = lifecycle_inline_qos({}, 3);
    // Both go into one datagram. The decoder must return them equal field by field, which makes
    // this a round trip.
    const DataSubmessage list[] = {a, b};
    auto bytes = encode_data_datagram(PREFIX, PROTOCOLVERSION_2_5, VENDORID_KALDRIN, list);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 20), header(2, 5));
    // First submessage header: DATA, E|D, length 28 little-endian.
    EXPECT_EQ(Bytes(bytes->begin() + 20, bytes->begin() + 24), (Bytes{0x15, 0x05, 28, 0}));
    auto d = decode_datagram(*bytes);
    ASSERT_TRUE(d.has_value());
    ASSERT_EQ(d->submessages.size(), 2u);
    EXPECT_EQ(std::get<DataSubmessage>(d->submessages[0]), a);
    EXPECT_EQ(std::get<DataSubmessage>(d->submessages[1]), b);
    // The lifecycle DATA carries K and Q, never D.
    EXPECT_EQ((*bytes)[20 + 4 + 28 + 1], 0x0B);

    // The MessageHeader overload takes version and vendor from h: octet 5 is the minor version and
    // octet 7 the second vendor octet.
    MessageHeader h{PREFIX, ProtocolVersion{2, 1}, VendorId{{1, 0x10}}};
    auto older = encode_data_datagram(h, list);
    ASSERT_TRUE(older.has_value());
    EXPECT_EQ((*older)[5], 1);
    EXPECT_EQ((*older)[7], 0x10);

    DataSubmessage big;
    // A DATA body is 20 octets plus the payload, so this payload makes a 65536-octet body, one
    // past what the 16-bit length holds. The whole call then fails, and the valid first DATA is
    // not encoded alone.
    big.serialized_payload = make_shared_octets(Bytes(65535 - 20 + 1, 0));
    const DataSubmessage too_big[] = {a, big};
    auto e = encode_data_datagram(PREFIX, PROTOCOLVERSION_2_5, VENDORID_KALDRIN, too_big);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), WireCodecError::invalid("DATA submessage body exceeds u16::MAX"));
    // An inline QoS value too long for its 16-bit length can never be framed:
    // the DATA is refused, not sent without the parameter.
    DataSubmessage long_qos = a;
    long_qos.inline_qos = ParameterList{};
    long_qos.inline_qos->push(0x002C, Bytes(ParameterList::MAX_VALUE_LENGTH + 1, 1));
    const DataSubmessage with_long_qos[] = {long_qos};
    auto q = encode_data_datagram(PREFIX, PROTOCOLVERSION_2_5, VENDORID_KALDRIN, with_long_qos);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error(), WireCodecError::invalid("DATA submessage body exceeds u16::MAX"));

    // A payload of 65515 gives a body of exactly 65535, the largest framable, and a datagram of 20
    // + 4 + 65535 octets that still decodes.
    big.serialized_payload = make_shared_octets(Bytes(65535 - 20, 0));
    const DataSubmessage just_fits[] = {big};
    auto ok = encode_data_datagram(PREFIX, PROTOCOLVERSION_2_5, VENDORID_KALDRIN, just_fits);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->size(), 20u + 4 + 65535);
    EXPECT_TRUE(decode_datagram(*ok).has_value());
}

// A receive loop's decoder reuses its buffers, but never one a delivered
// payload still holds: what it hands out stays intact.
TEST(DatagramDecoderTest, ReusesOnlyBuffersNobodyHolds) {
    // Each datagram holds one DATA whose payload is size octets all equal to fill, so a payload
    // reveals which datagram it came from.
    auto datagram_with = [](SequenceNumber sn, std::uint8_t fill, std::size_t size) {
        DataSubmessage d;
        d.writer_id = ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER;
        d.writer_sn = sn;
        d.serialized_payload = make_shared_octets(Bytes(size, fill));
        const DataSubmessage list[] = {d};
        return *encode_data_datagram(PREFIX, PROTOCOLVERSION_2_5, VENDORID_KALDRIN, list);
    };
    // decode() yields a pointer to a ParsedDatagram rather than a value, so this takes the parsed
    // datagram by pointer and returns its shared payload handle.
    auto payload_of = [](const ParsedDatagram* p) {
        return std::get<DataSubmessage>(p->submessages.at(0)).serialized_payload;
    };

    DatagramDecoder decoder(2);
    const Bytes first = datagram_with(1, 0x11, 8);
    auto a = decoder.decode(first);
    ASSERT_TRUE(a.has_value());
    // The same result as the one-shot decoder.
    EXPECT_EQ((*a)->submessages, decode_datagram(first)->submessages);
    // Copying the shared handle keeps this buffer referenced after the decoder moves on. That
    // outside reference must stop the decoder from refilling it.
    SharedOctets held = payload_of(*a);

    // Later datagrams (larger ones too) never write into the held payload.
    for (std::uint8_t n = 2; n < 6; ++n) {
        const Bytes next = datagram_with(n, n, 8 * n);
        auto b = decoder.decode(next);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(*payload_of(*b), Bytes(8 * n, n));
        // Distinct addresses show the held buffer is never handed out again, even for payloads of
        // 16 to 40 octets that outgrow it.
        EXPECT_NE(payload_of(*b).get(), held.get());
    }
    EXPECT_EQ(*held, Bytes(8, 0x11));

    // Once released, a buffer is refilled instead of a new one taken.
    const Bytes again = datagram_with(7, 0x77, 8);
    auto c = decoder.decode(again);
    ASSERT_TRUE(c.has_value());
    const auto* reused = payload_of(*c).get();
    c = decoder.decode(again);  // the previous result is released by the next decode
    ASSERT_TRUE(c.has_value());
    // Re-decoding the same datagram returns the same address: the buffer freed by replacing the
    // previous result was refilled.
    EXPECT_EQ(payload_of(*c).get(), reused);
    EXPECT_EQ(*payload_of(*c), Bytes(8, 0x77));

    // A datagram that does not decode leaves nothing behind.
    const Bytes bad(10, 0);
    // A 10-octet datagram is shorter than the header. The reused decoder reports the same error as
    // the one-shot decode, on both calls.
    EXPECT_FALSE(decoder.decode(bad).has_value());
    EXPECT_EQ(decoder.decode(bad).error(), decode_datagram(bad).error());
}

TEST(MessageBuilderTest, TryAddOutcomes) {
    auto targets = make_targets({Locator::udpv4(127, 0, 0, 1, 7411)});
    // An MTU of 100 caps the whole datagram, including the 20-octet header the constructor writes
    // at once.
    MessageBuilder b(100, VENDORID_KALDRIN, PREFIX, targets);
    EXPECT_EQ(b.length(), 20u);
    EXPECT_EQ(Bytes(b.buffer().begin(), b.buffer().end()), header(2, 5));
    // The split form frames two parts as one body: 70 + 7 = 77 octets plus a 4-octet header is 81,
    // one more than the 80 left, and the outcome reports both numbers.
    EXPECT_EQ(b.try_add_submessage_split(0x07, 0x00, Bytes(70, 1), Bytes(7, 2)), TryAddOutcome::does_not_fit(81, 80));
    // With 6 octets, the submessage takes exactly the 80 octets left, filling the message to the
    // MTU.
    EXPECT_EQ(b.try_add_submessage_split(0x07, 0x00, Bytes(70, 1), Bytes(6, 2)), TryAddOutcome::added());
    EXPECT_EQ(b.length(), 100u);
    EXPECT_EQ(b.submessage_count(), 1u);
    // Even an empty body needs its 4-octet header, and no room is left.
    EXPECT_EQ(b.try_add_submessage(0x0E, 0x01, {}), TryAddOutcome::does_not_fit(4, 0));
    // A body over 65535 octets is too large regardless of the room left, since its length cannot
    // be framed.
    EXPECT_EQ(b.try_add_submessage(0x15, 0x01, Bytes(65536, 0)), TryAddOutcome::too_large());
    // The E flag is forced on and the length is little-endian.
    EXPECT_EQ(Bytes(b.buffer().begin() + 20, b.buffer().begin() + 24), (Bytes{0x07, 0x01, 76, 0}));
    // The first part starts right after the submessage header and the second part ends at the last
    // octet, so the parts are concatenated in order.
    EXPECT_EQ(b.buffer()[24], 1);
    EXPECT_EQ(b.buffer()[99], 2);
    // finish hands over the bytes together with the targets and resets the builder to a bare
    // header.
    auto dg = b.finish();
    ASSERT_TRUE(dg.has_value());
    EXPECT_EQ(dg->bytes.size(), 100u);
    EXPECT_EQ(dg->targets, targets);
    EXPECT_EQ(dg->target_locators().size(), 1u);
    // After finishing, the builder holds an empty message again.
    EXPECT_EQ(b.length(), 20u);
    EXPECT_EQ(Bytes(b.buffer().begin(), b.buffer().end()), header(2, 5));
    // A builder with no submessages finishes to nothing.
    EXPECT_FALSE(b.finish().has_value());
    // ... and fills a second, independent message from the same header.
    EXPECT_EQ(b.try_add_submessage(0x06, 0x00, Bytes(8, 3)), TryAddOutcome::added());
    auto second = b.finish();
    ASSERT_TRUE(second.has_value());
    Bytes want = header(2, 5);
    want.insert(want.end(), {0x06, 0x01, 8, 0});
    want.insert(want.end(), 8, 3);
    EXPECT_EQ(second->bytes, want);
    EXPECT_EQ(dg->bytes.size(), 100u);  // the first one is untouched
    EXPECT_EQ(dg->bytes[99], 2);
}

TEST(MessageBuilderTest, HugeMtuDoesNotReserveItsSize) {
    // The buffer is reserved at the MTU only up to a cap; an MTU near the
    // largest size must neither throw nor allocate that much.
    MessageBuilder b(SIZE_MAX, VENDORID_KALDRIN, PREFIX, nullptr);
    const Bytes hb = heartbeat_body(true, 1, 2, 3);
    // Three 32-octet HEARTBEATs must be added without any size limit getting in the way.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(b.try_add_submessage(0x07, 0x01, hb), TryAddOutcome::added());
    auto dg = b.finish();
    ASSERT_TRUE(dg.has_value());
    EXPECT_LE(dg->bytes.capacity(), 256u * 1024);
    auto d = decode_datagram(dg->bytes);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(kinds(*d), "HB,HB,HB");
}

TEST(MessageBuilderTest, OnlyDoesNotFitFinishesToNothing) {
    MessageBuilder b(30, VENDORID_KALDRIN, PREFIX, nullptr);
    // 30 - 20 leaves 10 octets, fewer than the 32 this submessage needs, so nothing is added.
    EXPECT_EQ(b.try_add_submessage(0x07, 0x01, Bytes(28, 0)).kind, TryAddOutcome::Kind::DoesNotFit);
    // A DoesNotFit outcome leaves the message empty, so there is no datagram to finish.
    EXPECT_FALSE(b.finish().has_value());
}

TEST(MessageBuilderTest, MtuBelowHeaderIsFatal) {
    try {
        // 19 is one octet short of the header. Construction must throw FatalError, so reaching
        // FAIL means it did not.
        MessageBuilder b(19, VENDORID_KALDRIN, PREFIX, nullptr);
        FAIL() << "no fatal error";
    } catch (const kaldrin::FatalError& e) {
        EXPECT_EQ(e.message(), "MTU must accommodate at least the 20-byte RTPS header");
    }
    // An MTU of 20 is accepted but leaves no room, so even a 4-octet empty PAD does not fit.
    MessageBuilder ok(20, VENDORID_KALDRIN, PREFIX, nullptr);
    EXPECT_EQ(ok.try_add_submessage(0x01, 0x01, {}).kind, TryAddOutcome::Kind::DoesNotFit);
}

TEST(MessageBuilderTest, RollOver) {
    auto targets = make_targets({Locator::udpv4(127, 0, 0, 1, 1)});
    MessageBuilder b(100, VENDORID_KALDRIN, PREFIX, targets);
    std::vector<OutboundDatagram> done;
    const Bytes hb = heartbeat_body(true, 1, 2, 3);  // 28 octets: 32 with its header
    // add_with_roll_over finishes the open message into done whenever the next submessage does not
    // fit, then adds the submessage to a fresh message.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(b.add_with_roll_over(done, 0x07, 0x01, hb).has_value());
    // 20 + 2 * 32 = 84 fits, a third does not: messages of 2, 2, and 1 left open.
    ASSERT_EQ(done.size(), 2u);
    // The fifth HEARTBEAT stays in the open message and reaches no datagram until finish.
    EXPECT_EQ(b.submessage_count(), 1u);
    for (const auto& dg : done) {
        EXPECT_EQ(dg.targets, targets);
        auto d = decode_datagram(dg.bytes);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(kinds(*d), "HB,HB");
        // Every HEARTBEAT was built with count 3, so reading it back from the second slot of each
        // message shows the body was copied intact.
        EXPECT_EQ(std::get<HeartbeatSubmessage>(d->submessages[1]).count, 3u);
    }

    struct Case {
        std::uint8_t id;
        std::size_t body;
        std::optional<WireCodecError> error;
    };
    // A body over 65535 fails first, and the error names the submessage by id: 0x15 DATA, 0x07
    // HEARTBEAT, 0x08 GAP, others generic. After one HEARTBEAT, 52 octets are used. A 77-octet
    // DATA needs 81, so it rolls over, yet 81 still exceeds the 80 a fresh message offers; 76 fits
    // that exactly.
    const Case cases[] = {
        {0x15, 65536, WireCodecError::invalid("DATA body exceeds u16::MAX")},
        {0x07, 65536, WireCodecError::invalid("HEARTBEAT body exceeds u16::MAX")},
        {0x08, 70000, WireCodecError::invalid("GAP body exceeds u16::MAX")},
        {0x06, 65536, WireCodecError::invalid("submessage body exceeds u16::MAX")},
        {0x15, 77, WireCodecError::invalid("submessage does not fit into fresh datagram")},
        {0x15, 76, {}},
    };
    for (const auto& c : cases) {
        MessageBuilder fresh(100, VENDORID_KALDRIN, PREFIX, targets);
        // Each case starts with one HEARTBEAT open so that a roll-over has something to finish;
        // this add goes into done, not out.
        ASSERT_TRUE(fresh.add_with_roll_over(done, 0x07, 0x01, hb).has_value());
        std::vector<OutboundDatagram> out;
        auto r = fresh.add_with_roll_over(out, c.id, 0x01, Bytes(c.body, 0));
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.error);
            // Too large: nothing rolled over. Not fitting a fresh message: the
            // message before it was finished.
            EXPECT_EQ(out.size(), c.body > 65535 ? 0u : 1u);
        } else {
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(out.size(), 1u);
            // 76 + 4 after the 20-octet header fills the fresh message to exactly 100.
            EXPECT_EQ(fresh.length(), 100u);
        }
    }
}

TEST(MessageBuilderTest, RollOverWithFourOctetAlignment) {
    // A 5-octet body leaves the message at 29 octets. Without alignment the
    // next submessage follows at once; with it, it starts a fresh message
    // although it would fit.
    const Bytes odd(5, 0xEE);
    const Bytes hb = heartbeat_body(true, 1, 2, 3);
    for (auto alignment : {SubmessageAlignment::Any, SubmessageAlignment::Four}) {
        MessageBuilder b(200, VENDORID_KALDRIN, PREFIX, nullptr);
        std::vector<OutboundDatagram> done;
        // 0x0A with a 5-octet body ends the message at 20 + 4 + 5 = 29, which is not a multiple of
        // four.
        ASSERT_TRUE(b.add_with_roll_over(done, 0x0A, 0x01, odd, {}, alignment).has_value());
        EXPECT_EQ(b.length(), 29u);
        // With Any, the HEARTBEAT follows at 29, reaching 61. With Four, it cannot start at 29, so
        // the 29-octet message is finished first.
        ASSERT_TRUE(b.add_with_roll_over(done, 0x07, 0x01, hb, {}, alignment).has_value());
        if (alignment == SubmessageAlignment::Any) {
            EXPECT_TRUE(done.empty());
            EXPECT_EQ(b.length(), 29u + 32);
        } else {
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].bytes.size(), 29u);
            EXPECT_EQ(b.length(), 20u + 32);
        }
        auto last = b.finish();
        ASSERT_TRUE(last.has_value());
        done.push_back(std::move(*last));
        std::string all;
        for (const auto& dg : done) {
            auto d = decode_datagram(dg.bytes);
            ASSERT_TRUE(d.has_value());
            all += (all.empty() ? "" : "|") + kinds(*d);
        }
        EXPECT_EQ(all, alignment == SubmessageAlignment::Any ? "UNKNOWN(0a,01),HB" : "UNKNOWN(0a,01)|HB");
    }
    // An aligned add that cannot fit even a fresh message still fails, after
    // finishing what was open.
    MessageBuilder b(60, VENDORID_KALDRIN, PREFIX, nullptr);
    std::vector<OutboundDatagram> done;
    ASSERT_TRUE(b.add_with_roll_over(done, 0x0A, 0x01, odd, {}, SubmessageAlignment::Four).has_value());
    // 37 + 4 = 41 octets, but a fresh message offers only 60 - 20 = 40. The add fails after the
    // 29-octet message has gone to done.
    auto r = b.add_with_roll_over(done, 0x07, 0x01, Bytes(37, 0), {}, SubmessageAlignment::Four);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), WireCodecError::invalid("submessage does not fit into fresh datagram"));
    EXPECT_EQ(done.size(), 1u);
}

TEST(MessageBuilderTest, InfoDstSubmessage) {
    // INFO_DST is framed little-endian with length 12 followed by the prefix, 16 octets in all.
    auto b = info_dst_submessage(PREFIX);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 4), (Bytes{0x0E, 0x01, 0x0C, 0x00}));
    EXPECT_EQ(Bytes(b.begin() + 4, b.end()), Bytes(PREFIX.bytes.begin(), PREFIX.bytes.end()));
}

TEST(MessageBuilderTest, AddressedMessagesStartWithInfoDst) {
    const GuidPrefix reader{{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB}};
    // Room for header, INFO_DST and one 8-octet submessage: every message of
    // the builder, the rolled-over one too, names the reader's participant.
    MessageBuilder b(20 + 16 + 12, VENDORID_KALDRIN, PREFIX, nullptr);
    // address_to writes an INFO_DST into the open message at once: 20 + 16 = 36, leaving 12
    // octets, room for one 8-octet body with its header.
    b.address_to(reader);
    EXPECT_EQ(b.length(), 36u);
    std::vector<OutboundDatagram> done;
    ASSERT_TRUE(b.add_with_roll_over(done, 0x0A, 0x01, Bytes(8, 1)).has_value());
    // The second body does not fit after the first, so the message rolls over and the fresh
    // message begins with the same INFO_DST.
    ASSERT_TRUE(b.add_with_roll_over(done, 0x0A, 0x01, Bytes(8, 2)).has_value());
    // A 9-octet body needs 13 octets, more than the 12 a fresh addressed message leaves, so it
    // fails.
    ASSERT_EQ(b.add_with_roll_over(done, 0x0A, 0x01, Bytes(9, 3)).error(),
              WireCodecError::invalid("submessage does not fit into fresh datagram"));
    if (auto last = b.finish()) done.push_back(std::move(*last));
    // Exactly two messages come out, and the failed 9-octet body is in neither.
    ASSERT_EQ(done.size(), 2u);
    for (std::size_t i = 0; i < done.size(); ++i) {
        // Each message must equal the header, the INFO_DST and one body whose fill value of 1 or 2
        // gives its position.
        Bytes expected = header();
        const auto dst = info_dst_submessage(reader);
        expected.insert(expected.end(), dst.begin(), dst.end());
        sub(expected, 0x0A, 0x01, Bytes(8, static_cast<std::uint8_t>(i + 1)));
        EXPECT_EQ(done[i].bytes, expected) << i;
    }
}

TEST(DecodeDatagramTest, SubmessagesAfterAnInfoDstOfAnotherParticipantAreNotOurs) {
    const GuidPrefix us{{0x01, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    const GuidPrefix other{{0x01, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
    // Builds an INFO_DST body from a prefix; a short 8-octet body is also used below.
    auto info_dst = [](const GuidPrefix& p) { return Bytes(p.bytes.begin(), p.bytes.end()); };
    // Each case: the message's submessages, then the HEARTBEAT counts meant for us.
    struct Case {
        const char* name;
        std::function<void(Bytes&)> build;
        std::vector<std::uint32_t> ours;
    };
    // Only the count differs between HEARTBEATs, so the collected counts show which ones were
    // visited.
    auto hb = [](Bytes& m, std::uint32_t count) { sub(m, 0x07, 0x01, heartbeat_body(true, 2, 1, count)); };
    const Case cases[] = {
        {"no INFO_DST: meant for whoever receives it",
         [&](Bytes& m) {
             hb(m, 1);
             hb(m, 2);
         },
         {1, 2}},
        {"INFO_DST naming us",
         [&](Bytes& m) {
             sub(m, 0x0E, 0x01, info_dst(us));
             hb(m, 1);
         },
         {1}},
        {"INFO_DST naming another participant: skipped",
         [&](Bytes& m) {
             sub(m, 0x0E, 0x01, info_dst(other));
             hb(m, 1);
             hb(m, 2);
         },
         {}},
        {"skipped only up to the next INFO_DST",
         [&](Bytes& m) {
             hb(m, 1);
             sub(m, 0x0E, 0x01, info_dst(other));
             hb(m, 2);
             sub(m, 0x0E, 0x01, info_dst(us));
             hb(m, 3);
             sub(m, 0x0E, 0x01, info_dst(other));
             hb(m, 4);
             // An INFO_DST naming GUIDPREFIX_UNKNOWN addresses everyone again, so HEARTBEAT 5
             // counts as ours.
             sub(m, 0x0E, 0x01, info_dst(GUIDPREFIX_UNKNOWN));
             hb(m, 5);
         },
         {1, 3, 5}},
        {"an INFO_DST too short to name anyone changes nothing",
         [&](Bytes& m) {
             sub(m, 0x0E, 0x01, info_dst(other));
             // An 8-octet INFO_DST is not taken as a new destination, so the earlier one naming
             // another participant still applies.
             sub(m, 0x0E, 0x01, Bytes(8, 0));
             hb(m, 1);
         },
         {}},
    };
    for (const auto& c : cases) {
        Bytes m = header();
        c.build(m);
        // Each case is checked on a one-shot decode and on a decoder whose last message ended with
        // an INFO_DST for another participant.
        for (const bool reused : {false, true}) {
            DatagramDecoder decoder;
            auto owned = decode_datagram(m);
            ASSERT_TRUE(owned.has_value()) << c.name;
            const ParsedDatagram* parsed = &*owned;
            if (reused) {
                // A decoder reused after another message keeps nothing of it.
                Bytes previous = header();
                sub(previous, 0x0E, 0x01, info_dst(other));
                ASSERT_TRUE(decoder.decode(previous).has_value());
                auto d = decoder.decode(m);
                ASSERT_TRUE(d.has_value()) << c.name;
                parsed = *d;
            }
            std::vector<std::uint32_t> seen;
            // for_each_addressed calls back only for submessages that the INFO_DST in force leaves
            // addressed to us. Only HEARTBEAT counts are recorded.
            parsed->for_each_addressed(us, [&](const ParsedSubmessage& s) {
                if (const auto* h = std::get_if<HeartbeatSubmessage>(&s)) seen.push_back(h->count);
            });
            EXPECT_EQ(seen, c.ours) << c.name << (reused ? " (reused decoder)" : "");
        }
    }
}
