/*
 * Builds the octets that the discovery-record tests feed to the decoders: 32-bit words in either
 * byte order, concatenations, padded CDR strings, GUID and locator octets, and whole
 * parameter-list records behind their four-octet encapsulation header. pl_record hands each
 * parameter to ParameterList, which writes them after that header; pids_of goes the other way,
 * reading a payload through decode_pl_cdr_record to list its ids. Captured traffic is read from
 * files under KALDRIN_FIXTURES_DIR, so read_fixture exists only in builds that define that macro.
 */
#pragma once
// Helpers shared by the discovery-record tests: byte builders, hand-made
// record payloads and access to the captured peer traffic.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "rtps/records/record_codecs.hpp"
#include "rtps/wire/parameter_list.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps::test {

using Bytes = std::vector<std::uint8_t>;

// Least significant octet first: 0x01020304 gives 04 03 02 01.
inline Bytes le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}
// Most significant octet first: 0x01020304 gives 01 02 03 04.
inline Bytes be32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}
inline Bytes u32(std::uint32_t v, bool le) { return le ? le32(v) : be32(v); }
inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Appends the parts in the order given; an empty list gives an empty vector.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A CDR string in the given order: length + 1, text, NUL, padding to 4.
inline Bytes cdr_string(std::string_view s, bool le = true) {
    // The length word counts the terminating NUL, so "ab" gives length 3 followed by 'a', 'b', 0,
    // which is 7 octets; the empty string gives length 1 and one NUL.
    Bytes out = cat({u32(static_cast<std::uint32_t>(s.size() + 1), le), text(s), Bytes{0}});
    // Rounds up to a multiple of 4 with zero fill: 7 octets become 8, and 8 stay 8.
    out.resize((out.size() + 3) & ~std::size_t{3}, 0);
    return out;
}

inline Bytes guid_bytes(const Guid& g) {
    const auto b = g.to_bytes();
    return Bytes(b.begin(), b.end());
}

// Kind and port follow the requested order, then 12 zero octets and the four IPv4 octets fill the
// 16-octet address field, 24 octets in all; the address octets are never reordered.
inline Bytes locator_bytes(std::int32_t kind, std::uint32_t port, std::array<std::uint8_t, 4> ip, bool le = true) {
    Bytes out = cat({u32(static_cast<std::uint32_t>(kind), le), u32(port, le), Bytes(12, 0)});
    out.insert(out.end(), ip.begin(), ip.end());
    return out;
}

inline Guid make_guid(std::uint8_t seed, std::array<std::uint8_t, 4> entity) {
    std::array<std::uint8_t, 16> b{};
    // The 12 prefix octets count up from seed (seed, seed+1, ... seed+11, wrapping modulo 256), so
    // make_guid(1, ...) starts 01 02 ... 0C and GUIDs differ only in the four entity octets.
    for (std::size_t i = 0; i < 12; ++i) b[i] = static_cast<std::uint8_t>(seed + i);
    for (std::size_t i = 0; i < 4; ++i) b[12 + i] = entity[i];
    return Guid::from_bytes(b);
}

// An encapsulated record: 00 03 (little-endian) or 00 02 (big-endian),
// options 0, then the parameters with padded values and the sentinel.
struct RawParam {
    std::uint16_t pid;
    Bytes value;
};
inline Bytes pl_record(bool le, std::initializer_list<RawParam> params) {
    ParameterList list;
    for (const auto& p : params) list.push(p.pid, p.value);
    // Options are always zero; only the second octet tells the decoder which byte order the
    // parameters use.
    Bytes out{0x00, static_cast<std::uint8_t>(le ? 0x03 : 0x02), 0x00, 0x00};
    list.write_to(out, le);
    return out;
}

// The parameter ids of an encoded record, in wire order.
inline std::vector<std::uint16_t> pids_of(const Bytes& payload) {
    std::vector<std::uint16_t> pids;
    // A payload that does not decode records a test failure and yields an empty list instead of
    // aborting the caller.
    auto rec = records::decode_pl_cdr_record(payload);
    EXPECT_TRUE(rec);
    if (rec) {
        for (const auto& p : rec->parameters) pids.push_back(p.pid);
    }
    return pids;
}

// Parses "0110867ff6599512a709b5ef:000001c1" into a GUID.
inline Guid guid_from_hex(std::string_view s) {
    std::array<std::uint8_t, 16> b{};
    std::size_t n = 0;
    // Colons are skipped wherever they appear; reading stops after 16 octets, and a shorter text
    // leaves the remaining octets zero.
    for (std::size_t i = 0; i < s.size() && n < 16;) {
        if (s[i] == ':') {
            ++i;
            continue;
        }
        // Each octet is two hex digits; std::stoi throws on text that is not hex.
        b[n++] = static_cast<std::uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16));
        i += 2;
    }
    return Guid::from_bytes(b);
}

#ifdef KALDRIN_FIXTURES_DIR
inline Bytes read_fixture(const std::string& relative) {
    // The relative name is joined under the "rtps" folder of the fixtures directory.
    const std::string path = std::string(KALDRIN_FIXTURES_DIR) + "/rtps/" + relative;
    std::ifstream in(path, std::ios::binary);
    // A missing file records a failure and the function returns an empty vector.
    EXPECT_TRUE(in.good()) << "cannot open " << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
#endif

}  // namespace kaldrin::rtps::test
