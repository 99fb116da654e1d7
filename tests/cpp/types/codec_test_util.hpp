#pragma once
// Helpers shared by the type-system codec tests: hex byte literals, encoding
// at a chosen stream offset, and error descriptions for readable failures.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cdr/buffer.hpp"
#include "types/type_identifier.hpp"

namespace kaldrin::types::test {

using Bytes = std::vector<std::uint8_t>;

// "30 00 0a" -> {0x30, 0x00, 0x0A}; whitespace, commas and '|' are ignored.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    EXPECT_LT(hi, 0) << "odd number of hex digits in: " << text;
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::string to_hex(const Bytes& b) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i) s += ' ';
        s += d[b[i] >> 4];
        s += d[b[i] & 0xF];
    }
    return s;
}

inline EquivalenceHash hash_of(std::uint8_t seed) {
    EquivalenceHash h{};
    for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(seed + i);
    return h;
}

inline Bytes hash_bytes(std::uint8_t seed) {
    auto h = hash_of(seed);
    return Bytes(h.begin(), h.end());
}

// Writer settings of one encoding.
struct Layout {
    bool little_endian = true;
    std::uint64_t max_align = 8;
    std::uint64_t offset = 0;  // number of filler bytes written before the value (origin 0)
};

// Encodes `value` with `encode(writer)` after `offset` filler bytes and
// returns only the value's bytes (the filler removed).
template <class F>
Bytes encode_at(const Layout& l, F&& encode) {
    cdr::BufferWriter w(l.little_endian, l.max_align, 0);
    for (std::uint64_t i = 0; i < l.offset; ++i) w.write_u8(0xEE);
    auto res = encode(w);
    EXPECT_TRUE(res.has_value()) << (res ? "" : res.error().message);
    return Bytes(w.bytes().begin() + static_cast<std::ptrdiff_t>(l.offset), w.bytes().end());
}

// Input laid out as `offset` filler bytes followed by `body`; a reader
// positioned at the body.
struct Input {
    Bytes data;
    cdr::BufferReader reader;
    Input(const Layout& l, const Bytes& body)
        : data(make(l.offset, body)), reader(data, l.little_endian, l.max_align, 0) {
        (void)reader.read_bytes(l.offset);
    }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    static Bytes make(std::uint64_t offset, const Bytes& body) {
        Bytes d(offset, 0xEE);
        d.insert(d.end(), body.begin(), body.end());
        return d;
    }
};

inline std::string describe(const cdr::CdrDecodeError& e) { return e.to_string(); }

inline cdr::CdrDecodeError eof(std::uint64_t needed, std::uint64_t offset) {
    return cdr::CdrDecodeError::UnexpectedEof{needed, offset};
}
inline cdr::CdrDecodeError invalid(std::uint64_t offset, const char* message) {
    return cdr::CdrDecodeError::Invalid{offset, message};
}
inline cdr::CdrDecodeError unknown_kind(std::uint8_t octet) { return cdr::CdrDecodeError::UnknownKind{octet}; }
inline cdr::CdrDecodeError out_of_range(std::uint64_t value, std::optional<std::uint64_t> offset) {
    return cdr::CdrDecodeError::ValueOutOfRange{value, offset};
}

}  // namespace kaldrin::types::test
