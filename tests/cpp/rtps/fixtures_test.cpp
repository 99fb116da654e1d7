// Decodes every captured Cyclone DDS and Fast DDS message and checks the
// facts its capture notes list: header fields, submessage kinds and flags,
// entity ids, sequence and fragment numbers, sets, counts, inline QoS, and
// the parameter ids (with their simple values) of the discovery payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "rtps/wire/datagram.hpp"
#include "rtps/wire/parameter_list.hpp"
#include "support/fixtures.hpp"

using namespace kaldrin::rtps;
using kaldrin::test::read_rtps_fixture;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Renders octets as lowercase hex, two digits each with no separators, so an empty span gives an
// empty string; the fixture tables compare against this exact form.
std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    char buf[3];
    for (auto x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        s += buf;
    }
    return s;
}

// Formats a 32-bit value as exactly eight lowercase hex digits, zero-padded, so entity ids and
// endpoint sets always have a fixed width, e.g. 0xc2 becomes "000000c2".
std::string hex32(std::uint32_t v) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// Framing as seen without the decoder: id, flags and body of each submessage.
struct RawSub {
    // The submessage id octet, the first of the four-octet submessage header.
    std::uint8_t id;
    // The flags octet as it appears on the wire; bit 0 selects the byte order of the length field,
    // and describe prints the whole octet.
    std::uint8_t flags;
    // The octets after the submessage header; INFO_DST and vendor submessages are described from
    // these octets.
    Bytes body;
};

// Splits a message into submessages using only the length fields. This lets check pair each
// decoded submessage with its raw flags and body, and count submessages without relying on the
// decoder.
std::vector<RawSub> walk(const Bytes& m) {
    std::vector<RawSub> out;
    // Skips the 20-octet RTPS header: the 4-octet protocol marker, version, vendor id and 12-octet
    // GUID prefix. check verifies those header fields from the decoded datagram instead.
    std::size_t pos = 20;
    // A trailing remainder shorter than a submessage header ends the walk and is not read.
    while (pos + 4 <= m.size()) {
        // Each submessage carries its own endianness bit, so the length is read per submessage.
        // For example, octets 08 00 give 8 with the bit set and 2048 without it.
        const bool le = m[pos + 1] & 1;
        std::size_t len = le ? (m[pos + 2] | (m[pos + 3] << 8)) : ((m[pos + 2] << 8) | m[pos + 3]);
        // A zero length means the submessage runs to the end of the message. For example, in a
        // 100-octet message a header at offset 80 gets a 16-octet body.
        if (len == 0) len = m.size() - pos - 4;
        out.push_back({m[pos], m[pos + 1], Bytes(m.begin() + pos + 4, m.begin() + pos + 4 + len)});
        // Advances past the header and the stated length with no extra padding, so the next header
        // is read immediately after.
        pos += 4 + len;
    }
    return out;
}

// Civil date from days since 1970-01-01.
void civil(std::int64_t z, int& y, unsigned& mo, unsigned& d) {
    // Moves the epoch so that day 0 falls on a March 1. This puts any leap day at the end of the
    // computed year, so the month can be derived from the day of the year alone.
    z += 719468;
    // 146097 is the number of days in a 400-year Gregorian cycle (400 * 365 + 97 leap days).
    // Subtracting 146096 before dividing makes negative day counts round toward minus infinity
    // rather than toward zero.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    // The day within the era, from 0 to 146096.
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The year within the era, from 0 to 399. The correction terms remove every fourth year's leap
    // day, add the centuries back, and handle the last day of the era so that day 146096 still
    // maps to year 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    // The day of the year counted from March 1, from 0 to 365.
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // The month index counted from March: 0 is March, 9 is December, and 10 and 11 are January and
    // February. For example, doy 0 gives 0 and doy 306 gives 10.
    const unsigned mp = (5 * doy + 2) / 153;
    // Gives a 1-based day of the month by inverting the month-start formula (153 * mp + 2) / 5.
    // For example, mp 1 (April) starts at day 31 of the March-based year.
    d = doy - (153 * mp + 2) / 5 + 1;
    // Maps the March-based index to a calendar month from 1 to 12.
    mo = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the following calendar year, which is why 1 is added when mo
    // <= 2.
    y = static_cast<int>(yoe + era * 400 + (mo <= 2));
}

// Formats an RTPS wire time as an ISO-8601 UTC instant with nine fraction digits, in the same form
// as the INFO_TS strings in the fixture tables.
std::string utc(const WireTime& t) {
    const std::int64_t secs = t.seconds;
    // The fraction counts units of 2^-32 seconds. Multiplying by 1e9 and adding half a unit before
    // the shift rounds to the nearest nanosecond, e.g. 0x80000000 gives 500000000. The product
    // fits in 64 bits because the fraction is below 2^32 and 1e9 is below 2^30.
    const std::uint64_t nanos = (std::uint64_t{t.fraction} * 1000000000ull + (1ull << 31)) >> 32;
    int y;
    unsigned mo, d;
    // Splits the seconds into whole days for civil and seconds of the day for the clock fields.
    // For example, 86401 seconds gives day 1 and second 1, i.e. 1970-01-02T00:00:01.
    civil(secs / 86400, y, mo, d);
    const std::int64_t sod = secs % 86400;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%09lluZ", y, mo, d, int(sod / 3600),
                  int(sod / 60 % 60), int(sod % 60), static_cast<unsigned long long>(nanos));
    return buf;
}

// Reads four octets at offset at as a little-endian unsigned value. The top octet is widened to 32
// bits before the shift by 24, so that shift never goes through signed int. Callers must ensure at
// + 4 <= size, because nothing here checks the bounds.
std::uint32_t le32(std::span<const std::uint8_t> v, std::size_t at = 0) {
    return v[at] | (v[at + 1] << 8) | (v[at + 2] << 16) | (std::uint32_t{v[at + 3]} << 24);
}

// A parameter of a PL_CDR_LE discovery payload: its id, and the value for the
// simple parameters the capture notes state.
std::string describe_parameter(const Parameter& p) {
    // The parameter id is printed as four hex digits, e.g. 0x0005 as "0005". Parameters without a
    // case below print only this id.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04x", p.pid);
    std::string s = buf;
    const auto& v = p.value;
    switch (p.pid) {
        case pid::PID_PARTICIPANT_GUID:
        case pid::PID_ENDPOINT_GUID:
        // These print the first 16 octets of the value as hex, whatever the stated parameter
        // length.
        case pid::PID_KEY_HASH: return s + "=" + hex(std::span(v).first(16));
        case pid::PID_TOPIC_NAME:
        case pid::PID_TYPE_NAME: {
            // A CDR string is a 4-octet little-endian length that counts the terminating NUL,
            // followed by the characters. For example, "Square" has n = 7, and the copy takes the
            // six characters from offset 4 to offset 10.
            const std::uint32_t n = le32(v);
            return s + "=\"" + std::string(v.begin() + 4, v.begin() + 4 + n - 1) + "\"";
        }
        // The endpoint set is shown as a fixed-width bit mask, e.g. "0000fc3f".
        case pid::PID_BUILTIN_ENDPOINT_SET: return s + "=" + hex32(le32(v));
        case pid::PID_DOMAIN_ID:
        case pid::PID_DURABILITY:
        case pid::PID_RELIABILITY:
        // Only the first 32-bit little-endian word of these four is printed, e.g. "001d=1"; any
        // further octets of the value are ignored.
        case pid::PID_OWNERSHIP: return s + "=" + std::to_string(le32(v));
        // Prints the major and minor version octets, e.g. "2.1".
        case pid::PID_PROTOCOL_VERSION: return s + "=" + std::to_string(v[0]) + "." + std::to_string(v[1]);
        case pid::PID_VENDORID: return s + "=" + hex(std::span(v).first(2));
        case pid::PID_PARTICIPANT_LEASE_DURATION:
            // The duration is seconds followed by a fraction. Only the seconds are printed, and a
            // nonzero fraction is flagged with "+frac", e.g. "0002=10s".
            return s + "=" + std::to_string(le32(v)) + "s" + (le32(v, 4) ? "+frac" : "");
        case pid::PID_UNICAST_LOCATOR:
        case pid::PID_DEFAULT_UNICAST_LOCATOR:
        case pid::PID_METATRAFFIC_UNICAST_LOCATOR: {
            // The wire reader parses the value as a locator. A failed read, or any kind other than
            // UDPv4, prints "=?", so the expected strings can only spell out IPv4 locators.
            WireReader r(v, true);
            auto l = r.locator();
            if (!l || l->kind != LocatorKind::UdpV4) return s + "=?";
            auto ip = l->ipv4();
            return s + "=" + std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
                   std::to_string(ip[3]) + ":" + std::to_string(l->port);
        }
        default: return s;
    }
}

// Formats a parameter list as "[a b c]" in wire order. With values_as_hex every value is printed
// raw, as used for inline QoS (e.g. "0071=00000001"); otherwise describe_parameter chooses the
// format per id.
std::string describe_list(const ParameterList& l, bool values_as_hex) {
    std::string s = "[";
    for (const auto& p : l.parameters) {
        // s starts as "[", so a separator goes before every parameter except the first.
        if (s.size() > 1) s += " ";
        if (values_as_hex) {
            // Holds four hex digits, "=" and the terminator.
            char buf[8];
            std::snprintf(buf, sizeof buf, "%04x=", p.pid);
            s += buf + hex(p.value);
        } else {
            s += describe_parameter(p);
        }
    }
    return s + "]";
}

// Formats the members of a set in braces and collapses runs of consecutive numbers: three or more
// become "a..b", two stay "a, b", and one is just "a". An empty set gives "{}".
std::string describe_set(const SequenceNumberSet& set) {
    auto m = set.members();
    std::string s = "{";
    // i marks the start of the current run. j then advances over each following member that is
    // exactly one more than the previous, and i resumes just after the run.
    for (std::size_t i = 0; i < m.size();) {
        std::size_t j = i;
        while (j + 1 < m.size() && m[j + 1] == m[j] + 1) ++j;
        if (i) s += ", ";
        s += std::to_string(m[i]);
        // For example, members 1, 2, 3 give i = 0 and j = 2, printed as "1..3". Members 1 and 3
        // form two runs of one, printed as "1, 3". Members 4 and 5 give "4, 5".
        if (j > i + 1)
            s += ".." + std::to_string(m[j]);
        else if (j == i + 1)
            s += ", " + std::to_string(m[j]);
        i = j + 1;
    }
    return s + "}";
}

std::string describe_set(const FragmentNumberSet& set) {
    // A fragment number set has the same base, bit count and bitmap, so it is copied into a
    // sequence number set to reuse the run formatting. For example, base 2 with all 74 bits set
    // prints "{2..75}".
    SequenceNumberSet as_sn{set.base, set.num_bits, set.bitmap};
    return describe_set(as_sn);
}

// Prints the reader and writer entity ids as eight hex digits each, e.g. "r=00000000 w=000100c2".
std::string ids(const EntityId& r, const EntityId& w) { return "r=" + hex32(r.as_u32()) + " w=" + hex32(w.as_u32()); }

// Builds the one-line text a fixture expects for a submessage: the name, the flags octet in
// parentheses, then fields chosen by the type held in the decoded variant. The flags come from the
// raw framing rather than the decoder, so the text shows exactly the octet on the wire.
std::string describe(const ParsedSubmessage& sm, const RawSub& raw) {
    char f[8];
    std::snprintf(f, sizeof f, "(%02x)", raw.flags);
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, DataSubmessage>) {
                std::string s = "DATA" + std::string(f) + " " + ids(x.reader_id, x.writer_id) +
                                " sn=" + std::to_string(x.writer_sn);
                // Inline QoS is shown only when the decoder found it. Its values are printed as
                // raw hex so the status info octets can be compared directly.
                if (x.inline_qos) s += " qos=" + describe_list(*x.inline_qos, true);
                auto p = octets_of(x.serialized_payload);
                // A DATA without a serialized payload ends with "nopayload" instead of an
                // encapsulation.
                if (p.empty()) return s + " nopayload";
                // The first two payload octets are the encapsulation identifier and the next two
                // are its options, e.g. "0003/0000".
                s += " enc=" + hex(p.first(2)) + "/" + hex(p.subspan(2, 2));
                // Identifier 0x0003 marks a little-endian parameter list. It is parsed from just
                // after the four-octet encapsulation header, and a parse failure prints the
                // decoder's error text so the mismatch shows the cause.
                if (p[0] == 0x00 && p[1] == 0x03) {
                    auto l = ParameterList::from_bytes(p.subspan(4), true);
                    s += l ? " pl=" + describe_list(*l, false) : " pl=" + l.error().to_string();
                }
                return s;
            } else if constexpr (std::is_same_v<T, DataFragSubmessage>) {
                // len counts the octets of every fragment carried in this submessage, e.g. 10
                // fragments of 1344 give 13440.
                auto p = octets_of(x.serialized_payload);
                std::string s = "DATA_FRAG" + std::string(f) + " " + ids(x.reader_id, x.writer_id) +
                                " sn=" + std::to_string(x.writer_sn) +
                                " frags=" + std::to_string(x.fragment_starting_num) + "+" +
                                std::to_string(x.fragments_in_submessage) + " size=" + std::to_string(x.fragment_size) +
                                " sample=" + std::to_string(x.sample_size) + " len=" + std::to_string(p.size());
                // Only the fragment that starts the sample begins with the encapsulation header,
                // so the identifier is printed only when the numbering starts at 1.
                if (x.fragment_starting_num == 1) s += " enc=" + hex(p.first(2));
                return s;
            } else if constexpr (std::is_same_v<T, HeartbeatSubmessage>) {
                // The range is printed as first..last exactly as decoded, with no ordering check,
                // so "1..0" appears as it is.
                return "HEARTBEAT" + std::string(f) + " " + ids(x.reader_id, x.writer_id) + " " +
                       std::to_string(x.first_sn) + ".." + std::to_string(x.last_sn) +
                       " count=" + std::to_string(x.count);
            } else if constexpr (std::is_same_v<T, HeartbeatFragSubmessage>) {
                return "HEARTBEAT_FRAG" + std::string(f) + " " + ids(x.reader_id, x.writer_id) +
                       " sn=" + std::to_string(x.writer_sn) + " last=" + std::to_string(x.last_fragment_num) +
                       " count=" + std::to_string(x.count);
            } else if constexpr (std::is_same_v<T, AckNackSubmessage>) {
                // The base and bit count are printed alongside the members, so an empty set with
                // base 6 ("base=6 bits=0 {}") reads differently from one with base 1.
                return "ACKNACK" + std::string(f) + " " + ids(x.reader_id, x.writer_id) +
                       " base=" + std::to_string(x.reader_sn_state.base) +
                       " bits=" + std::to_string(x.reader_sn_state.num_bits) + " " + describe_set(x.reader_sn_state) +
                       " count=" + std::to_string(x.count);
            } else if constexpr (std::is_same_v<T, NackFragSubmessage>) {
                // The sample is identified by sn, and the listed fragment numbers come from a
                // fragment number set.
                return "NACK_FRAG" + std::string(f) + " " + ids(x.reader_id, x.writer_id) +
                       " sn=" + std::to_string(x.writer_sn) + " base=" + std::to_string(x.fragment_number_state.base) +
                       " bits=" + std::to_string(x.fragment_number_state.num_bits) + " " +
                       describe_set(x.fragment_number_state) + " count=" + std::to_string(x.count);
            } else if constexpr (std::is_same_v<T, GapSubmessage>) {
                // Prints gap_start followed by the base, bit count and members of gap_list, e.g.
                // "start=2 base=3 bits=0 {}".
                return "GAP" + std::string(f) + " " + ids(x.reader_id, x.writer_id) +
                       " start=" + std::to_string(x.gap_start) + " base=" + std::to_string(x.gap_list.base) +
                       " bits=" + std::to_string(x.gap_list.num_bits) + " " + describe_set(x.gap_list);
            } else if constexpr (std::is_same_v<T, InfoTimestamp>) {
                // Formats the timestamp as a UTC instant with utc.
                return "INFO_TS" + std::string(f) + " " + utc(x.timestamp);
            } else if constexpr (std::is_same_v<T, UnknownSubmessage>) {
                // The decoder leaves submessage 0x0E as unknown, so it is named INFO_DST here and
                // its whole body is printed in hex. Other unknown ids print as VENDOR_xx with only
                // the body length, since their contents are not checked.
                if (x.id == 0x0E) return "INFO_DST" + std::string(f) + " " + hex(raw.body);
                char buf[16];
                std::snprintf(buf, sizeof buf, "VENDOR_%02x", x.id);
                return buf + std::string(f) + " " + std::to_string(raw.body.size());
            } else {
                // Any decoded type not handled above yields this text, which no fixture lists, so
                // the comparison fails.
                return "unexpected submessage";
            }
        },
        sm);
}

// One captured message and the facts expected of it.
struct Fixture {
    // The path of the capture, passed to read_rtps_fixture and used in failure traces.
    std::string file;
    // The protocol version as "major.minor".
    std::string version;
    // The vendor id as four hex digits.
    std::string vendor;
    // The sender's GUID prefix as 24 hex digits.
    std::string prefix;
    // The describe text of each submessage in wire order; both the count and the order must match.
    std::vector<std::string> submessages;
};

// Every Fast DDS fixture ends with a submessage of id 0x80, flags 01 and a 56-octet body, which is
// described only by its size.
const std::string VENDOR_80 = "VENDOR_80(01) 56";

// Expected facts for each Cyclone DDS capture; V and C hold the version and vendor that all of
// these entries share.
std::vector<Fixture> cyclone() {
    const std::string V = "2.1", C = "0110";
    std::vector<Fixture> f = {
        {"cyclone/01-spdp-data-p.bin",
         V,
         C,
         "0110867ff6599512a709b5ef",
         {"INFO_TS(01) 2026-12-14T13:20:48.434251758Z",
          "DATA(05) r=00000000 w=000100c2 sn=1 enc=0003/0000 pl=[0059 0015=2.1 0016=0110 0002=10s "
          "0050=0110867ff6599512a709b5ef000001c1 0058=0000fc3f 000f=0 0031=127.0.0.1:7411 0032=127.0.0.1:7410 "
          "8007 8019]"}},
        {"cyclone/02-spdp-data-p-directed.bin",
         V,
         C,
         "011028e91984943e393b11b7",
         {"INFO_DST(01) 0110cebae05ddb9c4d536b48", "INFO_TS(01) 2026-12-14T13:20:48.947461079Z",
          "DATA(05) r=000100c7 w=000100c2 sn=1 enc=0003/0000 pl=[0059 0015=2.1 0016=0110 0002=10s "
          "0050=011028e91984943e393b11b7000001c1 0058=0000fc3f 000f=0 0031=127.0.0.1:7415 0032=127.0.0.1:7414 "
          "8007 8019]"}},
        {"cyclone/03-sedp-data-w.bin",
         V,
         C,
         "011028e91984943e393b11b7",
         {"INFO_TS(01) 2026-12-14T13:20:48.947971010Z",
          "DATA(05) r=00000000 w=000003c2 sn=1 enc=0003/0000 pl=[0005=\"Square\" 0007=\"ShapeType\" 001d=1 001e "
          "001a=2 0040 0073 0075 0015=2.1 0016=0110 005a=011028e91984943e393b11b700000202 800c]"}},
        {"cyclone/04-sedp-data-r-multi.bin",
         V,
         C,
         "0110867ff6599512a709b5ef",
         {"INFO_DST(01) 0110cebae05ddb9c4d536b48", "INFO_TS(01) 2026-12-14T13:20:48.434499029Z",
          "DATA(05) r=000004c7 w=000004c2 sn=1 enc=0003/0000 pl=[0005=\"Square\" 0007=\"ShapeType\" 001d=1 "
          "001a=2 0040 0073 0075 0015=2.1 0016=0110 005a=0110867ff6599512a709b5ef00000207 800c]",
          "HEARTBEAT(01) r=000004c7 w=000004c2 1..1 count=2", "INFO_TS(01) 2026-12-14T13:20:48.434333664Z",
          "DATA(05) r=000200c7 w=000200c2 sn=1 enc=0001/0000", "HEARTBEAT(01) r=000200c7 w=000200c2 1..1 count=2"}},
        {"cyclone/05-sedp-data-w-xcdr2.bin",
         V,
         C,
         "01100d3c8e8e0e3e02ebd55b",
         {"INFO_DST(01) 011065c99881fd55d2b4c065", "INFO_TS(01) 2026-12-14T13:24:26.278034056Z",
          "DATA(05) r=000003c7 w=000003c2 sn=1 enc=0003/0000 pl=[0005=\"Square\" 0007=\"ShapeType\" 001d=1 001e "
          "001a=2 0040 0073 0075 0015=2.1 0016=0110 005a=01100d3c8e8e0e3e02ebd55b00000202 800c]"}},
        {"cyclone/06-sedp-data-w-besteffort.bin",
         V,
         C,
         "011089b5870c5412bef9132e",
         {"INFO_DST(01) 01105279d62c21a6c6725b6d", "ACKNACK(03) r=000004c7 w=000004c2 base=2 bits=0 {} count=2",
          "ACKNACK(03) r=000200c7 w=000200c2 base=2 bits=0 {} count=2", "INFO_TS(01) 2026-12-14T13:24:31.942825480Z",
          "DATA(05) r=000003c7 w=000003c2 sn=1 enc=0003/0000 pl=[0005=\"Square\" 0007=\"ShapeType\" 001a=1 0040 "
          "0073 0075 0015=2.1 0016=0110 005a=011089b5870c5412bef9132e00000202 800c]"}},
        {"cyclone/07-p2p-participant-message.bin",
         V,
         C,
         "0110cebae05ddb9c4d536b48",
         {"INFO_TS(01) 2026-12-14T13:20:48.946220635Z", "DATA(05) r=00000000 w=000200c2 sn=1 enc=0001/0000"}},
        {"cyclone/08-user-data-xcdr1.bin",
         V,
         C,
         "011028e91984943e393b11b7",
         {"INFO_TS(01) 2026-12-14T13:20:48.968308809Z", "DATA(05) r=00000000 w=00000202 sn=1 enc=0001/0000",
          "HEARTBEAT(01) r=00000000 w=00000202 1..1 count=2"}},
        {"cyclone/09-user-data-xcdr1-final-hb.bin",
         V,
         C,
         "0110cebae05ddb9c4d536b48",
         {"INFO_TS(01) 2026-12-14T13:20:48.987387897Z", "DATA(05) r=00000000 w=00000202 sn=3 enc=0001/0000",
          "HEARTBEAT(03) r=00000000 w=00000202 1..3 count=4"}},
        {"cyclone/10-user-data-xcdr2.bin",
         V,
         C,
         "01100d3c8e8e0e3e02ebd55b",
         {"INFO_TS(01) 2026-12-14T13:24:26.298307842Z", "DATA(05) r=00000000 w=00000202 sn=1 enc=0007/0000",
          "HEARTBEAT(01) r=00000000 w=00000202 1..1 count=2"}},
        {"cyclone/11-user-data-besteffort.bin",
         V,
         C,
         "011089b5870c5412bef9132e",
         {"INFO_TS(01) 2026-12-14T13:24:32.263271018Z", "DATA(05) r=00000000 w=00000202 sn=1 enc=0001/0000"}},
        {"cyclone/12-heartbeat.bin",
         V,
         C,
         "0110cebae05ddb9c4d536b48",
         {"HEARTBEAT(01) r=00000000 w=00000202 1..5 count=7"}},
        {"cyclone/13-heartbeat-empty-info-dst.bin",
         V,
         C,
         "0110cebae05ddb9c4d536b48",
         {"INFO_DST(01) 0110867ff6599512a709b5ef", "HEARTBEAT(01) r=00000000 w=00000202 1..0 count=1"}},
        {"cyclone/14-acknack-info-dst.bin",
         V,
         C,
         "0110867ff6599512a709b5ef",
         {"INFO_DST(01) 0110cebae05ddb9c4d536b48", "ACKNACK(03) r=00000207 w=00000202 base=6 bits=0 {} count=3"}},
        {"cyclone/15-acknack-nack-bitmap.bin",
         V,
         C,
         "011019aae297fba2ea61cb2d",
         {"INFO_DST(01) 0110a879165e76daba844a21", "ACKNACK(03) r=00000207 w=00000202 base=1 bits=3 {1..3} count=1"}},
        {"cyclone/16-acknack-preemptive-count0.bin",
         V,
         C,
         "011013390211b07e4c8847b5",
         {"INFO_DST(01) 010f7f01d359631900000000", "ACKNACK(01) r=000003c7 w=000003c2 base=1 bits=0 {} count=0"}},
        {"cyclone/17-gap-with-data.bin",
         V,
         C,
         "0110a879165e76daba844a21",
         {"INFO_DST(01) 011019aae297fba2ea61cb2d", "INFO_TS(01) 2026-12-14T13:27:52.795190562Z",
          "DATA(05) r=00000207 w=00000202 sn=1 enc=0001/0000", "INFO_TS(01) 2026-12-14T13:27:52.795269171Z",
          "DATA(05) r=00000207 w=00000202 sn=3 enc=0001/0000", "GAP(01) r=00000207 w=00000202 start=2 base=3 bits=0 {}",
          "HEARTBEAT(01) r=00000207 w=00000202 1..3 count=2"}},
        {"cyclone/18-user-dispose.bin",
         V,
         C,
         "0110a879165e76daba844a21",
         {"INFO_TS(01) 2026-12-14T13:27:55.295852058Z",
          "DATA(0b) r=00000000 w=00000202 sn=4 qos=[0071=00000001] enc=0001/0003",
          "HEARTBEAT(01) r=00000000 w=00000202 3..4 count=3"}},
        {"cyclone/19-user-unregister.bin",
         V,
         C,
         "0110a879165e76daba844a21",
         {"INFO_TS(01) 2026-12-14T13:27:55.596526167Z",
          "DATA(0b) r=00000000 w=00000202 sn=5 qos=[0071=00000003] enc=0001/0000",
          "HEARTBEAT(01) r=00000000 w=00000202 4..5 count=4"}},
        {"cyclone/20-sedp-dispose-data-w.bin",
         V,
         C,
         "011028e91984943e393b11b7",
         {"INFO_TS(01) 2026-12-14T13:20:50.152813756Z",
          "DATA(0b) r=00000000 w=000003c2 sn=2 qos=[0071=00000003] enc=0003/0000 "
          "pl=[005a=011028e91984943e393b11b700000202]"}},
        {"cyclone/21-spdp-dispose-data-p.bin",
         V,
         C,
         "0110cebae05ddb9c4d536b48",
         {"INFO_TS(01) 2026-12-14T13:20:50.154300971Z",
          "DATA(0b) r=00000000 w=000100c2 sn=2 qos=[0071=00000003] enc=0003/0000 "
          "pl=[0050=0110cebae05ddb9c4d536b48000001c1]"}},
        {"cyclone/22-data-frag-shape-01of05.bin",
         V,
         C,
         "01102fb3a364bb477d5c1f73",
         {"INFO_TS(01) 2026-12-14T13:24:47.818492274Z",
          "DATA_FRAG(01) r=00000000 w=00000202 sn=1 frags=1+10 size=1344 sample=60024 len=13440 enc=0001",
          "HEARTBEAT_FRAG(01) r=00000000 w=00000202 sn=1 last=10 count=1"}},
        {"cyclone/23-data-frag-shape-02of05.bin",
         V,
         C,
         "01102fb3a364bb477d5c1f73",
         {"DATA_FRAG(01) r=00000000 w=00000202 sn=1 frags=11+10 size=1344 sample=60024 len=13440",
          "HEARTBEAT_FRAG(01) r=00000000 w=00000202 sn=1 last=20 count=2"}},
        {"cyclone/24-data-frag-shape-03of05.bin",
         V,
         C,
         "01102fb3a364bb477d5c1f73",
         {"DATA_FRAG(01) r=00000000 w=00000202 sn=1 frags=21+10 size=1344 sample=60024 len=13440",
          "HEARTBEAT_FRAG(01) r=00000000 w=00000202 sn=1 last=30 count=3"}},
        {"cyclone/25-data-frag-shape-04of05.bin",
         V,
         C,
         "01102fb3a364bb477d5c1f73",
         {"DATA_FRAG(01) r=00000000 w=00000202 sn=1 frags=31+10 size=1344 sample=60024 len=13440",
          "HEARTBEAT_FRAG(01) r=00000000 w=00000202 sn=1 last=40 count=4"}},
        {"cyclone/26-data-frag-shape-05of05.bin",
         V,
         C,
         "01102fb3a364bb477d5c1f73",
         {"DATA_FRAG(01) r=00000000 w=00000202 sn=1 frags=41+5 size=1344 sample=60024 len=6264",
          "HEARTBEAT(01) r=00000000 w=00000202 1..1 count=2"}},
        {"cyclone/27-acknack-and-nack-frag.bin",
         V,
         C,
         "0110581ef9d09d1b8dfa99f1",
         {"INFO_DST(01) 01105470a441f6334b9bdb1c", "ACKNACK(03) r=00000b07 w=00000b02 base=166 bits=0 {} count=2",
          "NACK_FRAG(01) r=00000b07 w=00000b02 sn=166 base=2 bits=74 {2..75} count=1"}},
        {"cyclone/28-data-frag-retransmit.bin",
         V,
         C,
         "01105470a441f6334b9bdb1c",
         {"INFO_DST(01) 0110581ef9d09d1b8dfa99f1", "INFO_TS(01) 2026-12-14T13:24:21.618485438Z",
          "DATA_FRAG(01) r=00000b07 w=00000b02 sn=166 frags=1+1 size=1344 sample=100004 len=1344 enc=0001"}},
    };
    return f;
}

// Expected facts for each Fast DDS capture, built the same way as cyclone().
std::vector<Fixture> fastdds() {
    const std::string V = "2.3", F = "010f";
    std::vector<Fixture> f = {
        {"fastdds/01-spdp-data-p.bin",
         V,
         F,
         "010f7f01af59109900000000",
         {"INFO_TS(01) 2026-12-14T13:23:57.753226334Z",
          "DATA(05) r=000100c7 w=000100c2 sn=1 enc=0003/0000 pl=[0015=2.3 0016=010f "
          "0050=010f7f01af59109900000000000001c1 0032=127.0.0.1:7410 0031=127.0.0.1:7411 0002=20s 0058=0c3f0c3f "
          "0062 0059]",
          VENDOR_80}},
        {"fastdds/02-sedp-data-w.bin",
         V,
         F,
         "010f7f01b859972600000000",
         {"INFO_DST(01) 010f7f01af59109900000000", "INFO_TS(01) 2026-12-14T13:23:58.259542909Z",
          "DATA(05) r=000003c7 w=000003c2 sn=1 enc=0003/0000 pl=[002f=127.0.0.1:7413 "
          "0050=010f7f01b859972600000000000001c1 0005=\"Square\" 0007=\"ShapeType\" "
          "0070=010f7f01b85997260000000000000102 005a=010f7f01b85997260000000000000102 0060 0015=2.3 0016=010f "
          "001d=1 001e 0023 0027 001b 001a=2 002b 002c 0004 001f=0 0025 0021 0029 002e 002d]",
          VENDOR_80}},
        {"fastdds/03-sedp-data-r.bin",
         V,
         F,
         "010f7f01af59109900000000",
         {"INFO_DST(01) 010f7f01b859972600000000", "INFO_TS(01) 2026-12-14T13:23:57.757065711Z",
          "DATA(05) r=000004c7 w=000004c2 sn=1 enc=0003/0000 pl=[002f=127.0.0.1:7411 0043 "
          "0050=010f7f01af59109900000000000001c1 0005=\"Square\" 0007=\"ShapeType\" "
          "0070=010f7f01af5910990000000000000107 005a=010f7f01af5910990000000000000107 0015=2.3 0016=010f "
          "001d=1 001e 0023 0027 001b 001a=2 002b 002c 001f=0 0025 0021 0029 002e 002d 0074]",
          VENDOR_80}},
        {"fastdds/04-user-data-xcdr1.bin",
         V,
         F,
         "010f7f01b759940600000000",
         {"INFO_DST(01) 010f7f01af59109900000000", "INFO_TS(01) 2026-12-14T13:23:58.293416763Z",
          "DATA(05) r=00000107 w=00000102 sn=1 enc=0001/0000", VENDOR_80}},
        {"fastdds/05-heartbeat-info-dst.bin",
         V,
         F,
         "010f7f01b859972600000000",
         {"INFO_DST(01) 010f7f01af59109900000000", "HEARTBEAT(01) r=00000107 w=00000102 1..5 count=2", VENDOR_80}},
        {"fastdds/06-heartbeat-builtin.bin",
         V,
         F,
         "010f7f01af59109900000000",
         {"HEARTBEAT(01) r=000004c7 w=000004c2 1..1 count=3", VENDOR_80}},
        {"fastdds/07-acknack-final.bin",
         V,
         F,
         "010f7f01af59109900000000",
         {"INFO_DST(01) 010f7f01b859972600000000", "ACKNACK(03) r=00000107 w=00000102 base=6 bits=0 {} count=3",
          VENDOR_80}},
        {"fastdds/08-acknack-nack-bitmap.bin",
         V,
         F,
         "010f7f019a5cbc9900000000",
         {"INFO_DST(01) 010f7f01925c9b3d00000000", "ACKNACK(01) r=00000107 w=00000102 base=1 bits=3 {1, 3} count=2",
          VENDOR_80}},
        {"fastdds/09-acknack-base0.bin",
         V,
         F,
         "010f7f019a5cbc9900000000",
         {"INFO_DST(01) 010f7f01925c9b3d00000000", "ACKNACK(01) r=00000107 w=00000102 base=0 bits=0 {} count=1",
          VENDOR_80}},
        {"fastdds/10-acknack-to-cyclone-writer.bin",
         V,
         F,
         "010f7f01d359631900000000",
         {"INFO_DST(01) 011049f72f3b3f11e986c03a", "ACKNACK(03) r=00000107 w=00000202 base=6 bits=0 {} count=5",
          VENDOR_80}},
        {"fastdds/11-gap-heartbeat.bin",
         V,
         F,
         "010f7f01925c9b3d00000000",
         {"INFO_DST(01) 010f7f019a5cbc9900000000", "GAP(01) r=00000107 w=00000102 start=2 base=3 bits=0 {}",
          "HEARTBEAT(01) r=00000107 w=00000102 1..3 count=2", VENDOR_80}},
        {"fastdds/12-gap-with-data.bin",
         V,
         F,
         "010f7f01925c9b3d00000000",
         {"INFO_DST(01) 010f7f019a5cbc9900000000", "INFO_TS(01) 2026-12-14T13:28:00.480092720Z",
          "DATA(05) r=00000107 w=00000102 sn=1 enc=0001/0000", "GAP(01) r=00000107 w=00000102 start=2 base=3 bits=0 {}",
          "INFO_TS(01) 2026-12-14T13:28:00.480171470Z", "DATA(05) r=00000107 w=00000102 sn=3 enc=0001/0000",
          VENDOR_80}},
        {"fastdds/13-user-dispose.bin",
         V,
         F,
         "010f7f01925c9b3d00000000",
         {"INFO_DST(01) 010f7f019a5cbc9900000000", "INFO_TS(01) 2026-12-14T13:28:05.480701561Z",
          "DATA(03) r=00000107 w=00000102 sn=4 qos=[0070=cac217c318363f8ef1160eeedef9e886 0071=00000001] "
          "nopayload",
          VENDOR_80}},
        {"fastdds/14-user-unregister.bin",
         V,
         F,
         "010f7f01925c9b3d00000000",
         {"INFO_DST(01) 010f7f019a5cbc9900000000", "INFO_TS(01) 2026-12-14T13:28:05.781109733Z",
          "DATA(03) r=00000107 w=00000102 sn=5 qos=[0070=d36de865fac295155f18df7157b217e6 0071=00000003] "
          "nopayload",
          VENDOR_80}},
        {"fastdds/15-sedp-dispose-data-w.bin",
         V,
         F,
         "010f7f01b859972600000000",
         {"INFO_TS(01) 2026-12-14T13:23:59.340451411Z",
          "DATA(03) r=000003c7 w=000003c2 sn=2 qos=[0070=010f7f01b85997260000000000000102 0071=00000003] "
          "nopayload",
          VENDOR_80}},
        {"fastdds/16-spdp-dispose-data-p.bin",
         V,
         F,
         "010f7f01b859972600000000",
         {"INFO_TS(01) 2026-12-14T13:23:59.344491079Z",
          "DATA(03) r=000100c7 w=000100c2 sn=2 qos=[800f=010f7f01b859972600000000000100c20000000001000000 "
          "0070=010f7f01b859972600000000000001c1 0071=00000003] nopayload",
          VENDOR_80}},
    };
    // The 14 SPDP fragment captures (files 17 to 30) differ only in their fragment number, so they
    // are generated. Each carries one 24-octet fragment of a 336-octet sample (14 * 24 = 336), and
    // only fragment 1 shows the encapsulation.
    for (int i = 1; i <= 14; ++i) {
        char name[64];
        // For example, i = 1 gives "fastdds/17-data-frag-spdp-01of14.bin".
        std::snprintf(name, sizeof name, "fastdds/%02d-data-frag-spdp-%02dof14.bin", 16 + i, i);
        std::string frag = "DATA_FRAG(01) r=000100c7 w=000100c2 sn=1 frags=" + std::to_string(i) +
                           "+1 size=24 sample=336 len=24" + (i == 1 ? " enc=0003" : "");
        f.push_back(
            {name, V, F, "010f7f01e05c0d5b00000000", {"INFO_TS(01) 2026-12-14T13:28:14.125125963Z", frag, VENDOR_80}});
    }
    return f;
}

// Decodes one fixture and compares the header fields and the text of every submessage.
// SCOPED_TRACE tags each failure with the file name, because a single TEST runs many fixtures.
void check(const Fixture& fx) {
    SCOPED_TRACE(fx.file);
    const Bytes m = read_rtps_fixture(fx.file);
    auto d = decode_datagram(m);
    // ASSERT stops this fixture on a decode failure, since the lines below dereference d.
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(std::to_string(d->protocol_version.major) + "." + std::to_string(d->protocol_version.minor), fx.version);
    EXPECT_EQ(hex(d->vendor_id.bytes), fx.vendor);
    EXPECT_EQ(hex(d->guid_prefix.bytes), fx.prefix);
    const auto raw = walk(m);
    // Submessages are paired by index with the raw walk, so the counts must match first; otherwise
    // raw[i] or submessages[i] would index past the end.
    ASSERT_EQ(raw.size(), d->submessages.size());
    std::vector<std::string> got;
    for (std::size_t i = 0; i < raw.size(); ++i) got.push_back(describe(d->submessages[i], raw[i]));
    // Comparing whole vectors reports every differing line at once instead of stopping at the
    // first.
    EXPECT_EQ(got, fx.submessages);
}

}  // namespace

TEST(FixturesTest, CycloneMessages) {
    for (const auto& fx : cyclone()) check(fx);
}

TEST(FixturesTest, FastDdsMessages) {
    for (const auto& fx : fastdds()) check(fx);
}

// Fails when a capture file exists without a table entry, or when an entry names a file that does
// not exist. The vectors are compared element by element, so the test passes only if
// list_rtps_fixtures returns the names in the same sorted order.
TEST(FixturesTest, EveryFixtureIsCovered) {
    std::vector<std::string> listed;
    for (const auto& fx : cyclone()) listed.push_back(fx.file);
    for (const auto& fx : fastdds()) listed.push_back(fx.file);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, kaldrin::test::list_rtps_fixtures());
}

// Places each fragment of the Cyclone shape sample at its offset in a buffer, then checks the
// reassembled CDR content field by field.
TEST(FixturesTest, CycloneFragmentsReassembleToTheShapeSample) {
    Bytes sample(60024);
    // 60024 octets in 1344-octet fragments need 45 fragments: 44 full ones cover 59136 octets,
    // leaving 888 for the last.
    std::vector<bool> seen(45, false);
    for (int i = 22; i <= 26; ++i) {
        char name[64];
        // Files 22 to 26 are numbered 01 to 05 of five, hence i - 21.
        std::snprintf(name, sizeof name, "cyclone/%02d-data-frag-shape-%02dof05.bin", i, i - 21);
        auto d = decode_datagram(read_rtps_fixture(name));
        ASSERT_TRUE(d.has_value());
        // The first file starts with INFO_TS, giving three submessages with DATA_FRAG second; the
        // other files start with DATA_FRAG.
        const auto& f = std::get<DataFragSubmessage>(d->submessages[d->submessages.size() == 3 ? 1 : 0]);
        auto p = octets_of(f.serialized_payload);
        for (std::size_t k = 0; k < f.fragments_in_submessage; ++k) {
            const std::size_t n = f.fragment_starting_num + k;  // 1-based
            // Fragment n starts at (n - 1) * size in the sample, so fragment 45 starts at 59136.
            const std::size_t at = (n - 1) * f.fragment_size;
            // Clamps the last fragment to the end of the sample: for fragment 45, min(1344, 60024
            // - 59136) = 888.
            const std::size_t len = std::min<std::size_t>(f.fragment_size, f.sample_size - at);
            // The k-th fragment in this submessage starts at k * size in the payload; this check
            // keeps the copy inside the payload. For example, the fifth file carries 4 * 1344 +
            // 888 = 6264 octets.
            ASSERT_LE(k * f.fragment_size + len, p.size());
            std::copy_n(p.begin() + k * f.fragment_size, len, sample.begin() + at);
            // seen records each fragment number, so a missing fragment lowers the count checked
            // below.
            seen[n - 1] = true;
        }
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 45);
    // CDR_LE ShapeType{color "RED" x 20000, x 1, y 2, shapesize 3}
    EXPECT_EQ(Bytes(sample.begin(), sample.begin() + 4), (Bytes{0x00, 0x01, 0x00, 0x00}));
    // The color length includes the NUL: 60000 characters plus 1.
    EXPECT_EQ(le32(sample, 4), 60001u);
    std::string color(sample.begin() + 8, sample.begin() + 8 + 60000);
    std::string red;
    for (int i = 0; i < 20000; ++i) red += "RED";
    EXPECT_EQ(color, red);
    EXPECT_EQ(sample[8 + 60000], 0);
    // The string and its NUL end at 60009, and the next long is aligned to 4. So x is at 60012, y
    // at 60016 and shapesize at 60020, ending exactly at 60024.
    EXPECT_EQ(le32(sample, 60012), 1u);
    EXPECT_EQ(le32(sample, 60016), 2u);
    EXPECT_EQ(le32(sample, 60020), 3u);
}

// Concatenates the 14 Fast DDS SPDP fragments in file order, then parses the result as a
// participant parameter list.
TEST(FixturesTest, FastDdsFragmentsReassembleToTheParticipantRecord) {
    Bytes sample;
    for (int i = 1; i <= 14; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "fastdds/%02d-data-frag-spdp-%02dof14.bin", 16 + i, i);
        auto d = decode_datagram(read_rtps_fixture(name));
        ASSERT_TRUE(d.has_value());
        // Each of these files starts with INFO_TS, so DATA_FRAG is at index 1.
        const auto& f = std::get<DataFragSubmessage>(d->submessages[1]);
        // Payloads are appended in file order, so each file must carry exactly fragment i for the
        // concatenation to rebuild the sample.
        ASSERT_EQ(f.fragment_starting_num, static_cast<FragmentNumber>(i));
        auto p = octets_of(f.serialized_payload);
        sample.insert(sample.end(), p.begin(), p.end());
    }
    // 14 fragments of 24 octets each give 336.
    ASSERT_EQ(sample.size(), 336u);
    EXPECT_EQ(Bytes(sample.begin(), sample.begin() + 4), (Bytes{0x00, 0x03, 0x00, 0x00}));
    // Skips the 4-octet encapsulation header, which the previous line checked as identifier
    // 0x0003.
    auto l = ParameterList::from_bytes(std::span(sample).subspan(4), true);
    ASSERT_TRUE(l.has_value()) << l.error().to_string();
    EXPECT_EQ(describe_list(*l, false),
              "[0015=2.3 0016=010f 0050=010f7f01e05c0d5b00000000000001c1 0032=127.0.0.1:7412 0031=127.0.0.1:7413 "
              "0002=20s 0058=0c3f0c3f 0062 0059]");
}

TEST(FixturesTest, InlineQosPassesTheMustUnderstandCheck) {
    // Every inline QoS the peers sent passes (the decoder applies the check);
    // the status info reads the same whatever the vendor.
    struct Case {
        const char* file;
        std::uint32_t status;
    };
    // Expected status info per file: 1 for the two dispose captures of user data, and 3 for the
    // unregister captures and the SPDP dispose.
    const Case cases[] = {{"cyclone/18-user-dispose.bin", 1},
                          {"cyclone/19-user-unregister.bin", 3},
                          {"fastdds/13-user-dispose.bin", 1},
                          {"fastdds/14-user-unregister.bin", 3},
                          {"fastdds/16-spdp-dispose-data-p.bin", 3}};
    for (const auto& c : cases) {
        auto d = decode_datagram(read_rtps_fixture(c.file));
        ASSERT_TRUE(d.has_value()) << c.file;
        bool found = false;
        for (const auto& sm : d->submessages) {
            if (const auto* data = std::get_if<DataSubmessage>(&sm)) {
                // Every DATA in these files must carry inline QoS that holds status info.
                ASSERT_TRUE(data->inline_qos.has_value());
                EXPECT_TRUE(ParameterList::validate_must_understand_in_data_pipeline(*data->inline_qos));
                const Parameter* st = data->inline_qos->find(pid::PID_STATUS_INFO);
                ASSERT_NE(st, nullptr);
                // The value is compared as four octets with the flags in the last one, so the
                // check does not depend on the byte order of the payload.
                EXPECT_EQ(st->value, (Bytes{0, 0, 0, static_cast<std::uint8_t>(c.status)})) << c.file;
                found = true;
            }
        }
        // Ensures the file held at least one DATA, since the inner loop alone would pass when
        // there is none.
        EXPECT_TRUE(found) << c.file;
    }
}

namespace {

// Reinterprets a little-endian word as signed, so negative coordinates print with a minus sign.
std::string i32s(std::span<const std::uint8_t> v, std::size_t at) {
    return std::to_string(static_cast<std::int32_t>(le32(v, at)));
}

// A CDR_LE / CDR2_LE payload of the shape type (color, x, y, shapesize), or a
// key-only payload (the color, with the padding count in the options).
std::string describe_shape(std::span<const std::uint8_t> p) {
    // Eight octets cover the encapsulation header and the color length; shorter payloads are
    // reported rather than read.
    if (p.size() < 8) return "short payload";
    const std::uint32_t n = le32(p, 4);
    // n counts the NUL, so zero is rejected before the n - 1 below. An n larger than the remaining
    // octets would run past the end of the payload.
    if (n == 0 || n > p.size() - 8) return "bad color length";
    const std::string color(p.begin() + 8, p.begin() + 8 + n - 1);
    // The low two bits of the last options octet give a padding count. A key-only payload is
    // recognized when it ends right after the color string plus that padding. For example, "BLUE"
    // has n = 5 and pad 3, making 16 octets; "RED" has n = 4 and pad 0, making 12.
    const unsigned pad = p[3] & 3;
    if (p.size() == 8 + n + pad) return "key " + color + " pad " + std::to_string(pad);
    // The three longs start at the next 4-aligned offset after the string. For example, n = 5 ends
    // at 13, which rounds up to 16, so a full BLUE sample is 28 octets.
    const std::size_t at = (8 + n + 3) & ~std::size_t{3};
    // Any other size is reported by its length instead of being read as fields.
    if (p.size() != at + 12) return "payload of " + std::to_string(p.size()) + " octets";
    return color + " " + i32s(p, at) + " " + i32s(p, at + 4) + " " + i32s(p, at + 8);
}

// A CDR_LE participant message: guidPrefix, kind (4 octets), data (length + octets).
std::string describe_participant_message(std::span<const std::uint8_t> p) {
    // The first 24 octets hold the encapsulation header, the 12-octet prefix, the 4-octet kind and
    // the data length.
    if (p.size() < 24) return "short payload";
    const std::uint32_t n = le32(p, 20);
    // The data length must fit within the octets that follow offset 24.
    if (n > p.size() - 24) return "bad data length";
    return "pmd " + hex(p.subspan(4, 12)) + " kind " + hex(p.subspan(16, 4)) + " data " + hex(p.subspan(24, n));
}

}  // namespace

TEST(FixturesTest, DataPayloadsHoldTheWrittenSamples) {
    // The payload of every DATA is exactly the octets after the fixed part and
    // the inline QoS: the samples decode to what the writers were told to write.
    struct Case {
        const char* file;
        std::vector<std::string> payloads;  // one per DATA, in order
    };
    // Each entry lists one string per DATA, in order. An empty string stands for a DATA whose
    // writer is neither a keyed user writer nor the participant message writer, such as the first
    // DATA in file 04.
    const Case cases[] = {
        {"cyclone/04-sedp-data-r-multi.bin", {"", "pmd 0110867ff6599512a709b5ef kind 00000001 data 00"}},
        {"cyclone/07-p2p-participant-message.bin", {"pmd 0110cebae05ddb9c4d536b48 kind 00000001 data 00"}},
        {"cyclone/08-user-data-xcdr1.bin", {"BLUE 10 20 30"}},
        {"cyclone/09-user-data-xcdr1-final-hb.bin", {"RED 102 200 40"}},
        {"cyclone/10-user-data-xcdr2.bin", {"BLUE 10 20 30"}},
        {"cyclone/11-user-data-besteffort.bin", {"BLUE 10 20 30"}},
        {"cyclone/17-gap-with-data.bin", {"BLUE 1 50 25", "RED 3 50 25"}},
        {"cyclone/18-user-dispose.bin", {"key BLUE pad 3"}},
        {"cyclone/19-user-unregister.bin", {"key RED pad 0"}},
        {"fastdds/04-user-data-xcdr1.bin", {"BLUE 10 20 30"}},
        {"fastdds/12-gap-with-data.bin", {"BLUE 1 50 25", "RED 3 50 25"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto d = decode_datagram(read_rtps_fixture(c.file));
        ASSERT_TRUE(d.has_value()) << d.error().to_string();
        std::vector<std::string> got;
        for (const auto& sm : d->submessages) {
            const auto* data = std::get_if<DataSubmessage>(&sm);
            if (data == nullptr) continue;
            const auto p = octets_of(data->serialized_payload);
            // Writers are told apart by entity id: keyed user writers carry shape samples, and the
            // participant message writer carries participant messages. Every other DATA adds "",
            // so each later entry stays at its expected position.
            if (data->writer_id.entity_kind == EntityKind::UserWriterWithKey) {
                got.push_back(describe_shape(p));
            } else if (data->writer_id == ENTITYID_P2P_BUILTIN_PARTICIPANT_MESSAGE_WRITER) {
                got.push_back(describe_participant_message(p));
            } else {
                got.push_back("");
            }
        }
        // Comparing whole vectors checks the number of DATA submessages as well as their decoded
        // contents.
        EXPECT_EQ(got, c.payloads);
    }
}
