#pragma once
// Helpers for the reliable writer tests: a writer and readers with fixed
// identities, and an independent little-endian encoder of the RTPS messages
// the writer is expected to produce, so tests compare datagrams byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "rtps/engine/reliable_writer.hpp"

namespace kaldrin::rtps::test {

using Bytes = std::vector<std::uint8_t>;

inline const GuidPrefix WRITER_PREFIX{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
inline const EntityId WRITER_ID = EntityId::from_u32(0x00001202);
inline const Guid WRITER_GUID{WRITER_PREFIX, WRITER_ID};

inline Guid reader_guid(std::uint8_t n) {
    return Guid{GuidPrefix{{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, n}},
                EntityId::from_u32(0x00003407u + (std::uint32_t{n} << 8))};
}
inline Locator reader_locator(std::uint8_t n) { return Locator::udpv4(127, 0, 0, n, 7411); }

inline ReaderProxy proxy(std::uint8_t n, SequenceNumber start = 0) {
    ReaderProxy p{.unicast_locators = {reader_locator(n)}, .remote_reader_guid = reader_guid(n)};
    p.highest_acked = start;
    p.highest_sent = start;
    return p;
}

inline ReliableWriterConfig config(std::uint64_t mtu = 1472, std::uint32_t fragment_size = 1344,
                                   HistoryLimit limit = HistoryLimit::keep_last(32), std::uint64_t max_samples = 1024) {
    return ReliableWriterConfig{.writer_guid = WRITER_GUID,
                                .vendor_id = VENDORID_KALDRIN,
                                .history_limit = limit,
                                .max_samples = max_samples,
                                .mtu = mtu,
                                .fragment_size = fragment_size,
                                .heartbeat_period = foundation::Duration::from_millis(100)};
}

inline Bytes payload_of(std::size_t n, std::uint8_t seed = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
    return b;
}

inline foundation::Duration ms(std::uint64_t v) { return foundation::Duration::from_millis(v); }

// --- independent encoder -----------------------------------------------------

inline void le16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void le32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void sn64(Bytes& b, SequenceNumber sn) {
    le32(b, static_cast<std::uint32_t>(static_cast<std::uint64_t>(sn) >> 32));
    le32(b, static_cast<std::uint32_t>(sn));
}
inline void eid(Bytes& b, EntityId id) {
    const auto a = id.to_bytes();
    b.insert(b.end(), a.begin(), a.end());
}
inline void append(Bytes& b, std::span<const std::uint8_t> s) { b.insert(b.end(), s.begin(), s.end()); }

// The participant of the test reader with this entity id (reader_guid(n)).
inline GuidPrefix reader_prefix_of(EntityId reader) {
    const std::uint32_t n = (reader.as_u32() - 0x00003407u) >> 8;
    EXPECT_LT(n, 256u) << "not a test reader id";
    EXPECT_EQ(reader_guid(static_cast<std::uint8_t>(n)).entity_id, reader) << "not a test reader id";
    return reader_guid(static_cast<std::uint8_t>(n)).prefix;
}

// One expected message: header, then submessages. Every message of the
// writer goes to one reader and names the reader's participant in an INFO_DST
// right after the header: the first reader submessage added puts it there.
class Msg {
public:
    explicit Msg(GuidPrefix prefix = WRITER_PREFIX) {
        bytes_ = {'R', 'T', 'P', 'S', 2, 5, 0x01, 0xF0};
        append(bytes_, prefix.bytes);
    }
    // INFO_DST naming `prefix` (id 0x0E, flags E, length 12).
    Msg& info_dst(const GuidPrefix& prefix) {
        return sub(0x0E, 0x01, Bytes(prefix.bytes.begin(), prefix.bytes.end()));
    }
    Msg& sub(std::uint8_t id, std::uint8_t flags, const Bytes& body) {
        bytes_.push_back(id);
        bytes_.push_back(flags);
        le16(bytes_, static_cast<std::uint16_t>(body.size()));
        append(bytes_, body);
        return *this;
    }
    Msg& data(EntityId reader, SequenceNumber sn, std::span<const std::uint8_t> payload) {
        to_reader(reader);
        Bytes b;
        le16(b, 0);
        le16(b, 16);
        eid(b, reader);
        eid(b, WRITER_ID);
        sn64(b, sn);
        append(b, payload);
        return sub(0x15, 0x05, b);
    }
    Msg& data_frag(EntityId reader, SequenceNumber sn, std::uint32_t frag, std::uint16_t fragment_size,
                   std::span<const std::uint8_t> sample) {
        to_reader(reader);
        Bytes b;
        le16(b, 0);
        le16(b, 28);
        eid(b, reader);
        eid(b, WRITER_ID);
        sn64(b, sn);
        le32(b, frag);
        le16(b, 1);
        le16(b, fragment_size);
        le32(b, static_cast<std::uint32_t>(sample.size()));
        const std::size_t start = std::size_t{frag - 1} * fragment_size;
        const std::size_t end = std::min(sample.size(), start + fragment_size);
        append(b, sample.subspan(start, end - start));
        return sub(0x16, 0x01, b);
    }
    // flags: E, plus F 0x02 and L 0x04 when asked.
    Msg& heartbeat(EntityId reader, SequenceNumber first, SequenceNumber last, std::uint32_t count,
                   std::uint8_t flags = 0x01) {
        to_reader(reader);
        Bytes b;
        eid(b, reader);
        eid(b, WRITER_ID);
        sn64(b, first);
        sn64(b, last);
        le32(b, count);
        return sub(0x07, flags, b);
    }
    // GAP of first .. last: gapStart first, gapList base last + 1, no bits.
    Msg& gap(EntityId reader, SequenceNumber first, SequenceNumber last) {
        to_reader(reader);
        Bytes b;
        eid(b, reader);
        eid(b, WRITER_ID);
        sn64(b, first);
        sn64(b, last + 1);
        le32(b, 0);
        return sub(0x08, 0x01, b);
    }
    // Dispose/unregister DATA: flags E|Q|K (0x0B), inline QoS key hash and
    // big-endian status info, no payload.
    // A dispose/unregister DATA; with a serialized key it is the payload and
    // K is set, without one the DATA carries neither D nor K.
    Msg& lifecycle(EntityId reader, SequenceNumber sn, const KeyHash& kh, std::uint32_t status, const Bytes& key = {}) {
        to_reader(reader);
        Bytes b;
        le16(b, 0);
        le16(b, 16);
        eid(b, reader);
        eid(b, WRITER_ID);
        sn64(b, sn);
        le16(b, 0x0070);
        le16(b, 16);
        append(b, kh);
        le16(b, 0x0071);
        le16(b, 4);
        b.push_back(static_cast<std::uint8_t>(status >> 24));
        b.push_back(static_cast<std::uint8_t>(status >> 16));
        b.push_back(static_cast<std::uint8_t>(status >> 8));
        b.push_back(static_cast<std::uint8_t>(status));
        le16(b, 0x0001);
        le16(b, 0);
        append(b, key);
        return sub(0x15, key.empty() ? 0x03 : 0x0B, b);
    }
    const Bytes& bytes() const { return bytes_; }
    operator Bytes() const { return bytes_; }

private:
    void to_reader(EntityId reader) {
        if (bytes_.size() == 20) info_dst(reader_prefix_of(reader));
    }

    Bytes bytes_;
};

inline std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i && i % 4 == 0) s.push_back(i % 32 == 0 ? '\n' : ' ');
        s.push_back(digits[b[i] >> 4]);
        s.push_back(digits[b[i] & 15]);
    }
    return s;
}

// The byte strings of a result, for comparison with expected messages.
inline std::vector<Bytes> bytes_of(const std::vector<OutboundDatagram>& dgs) {
    std::vector<Bytes> out;
    for (const auto& d : dgs) out.push_back(d.bytes);
    return out;
}

// Expects exactly these datagrams, in order, byte for byte.
inline void expect_datagrams(const OutboundResult& r, const std::vector<Bytes>& expected) {
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    ASSERT_EQ(r->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*r)[i].bytes, expected[i]) << "datagram " << i << "\nactual:\n"
                                              << hex((*r)[i].bytes) << "\nexpected:\n"
                                              << hex(expected[i]);
    }
}

inline void expect_targets(const OutboundDatagram& d, std::initializer_list<Locator> expected) {
    ASSERT_TRUE(d.targets);
    EXPECT_EQ(*d.targets, std::vector<Locator>(expected));
}

inline void expect_error(const OutboundResult& r, std::string_view text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, WireCodecErrorKind::Invalid);
    EXPECT_EQ(r.error().message(), text);
}

}  // namespace kaldrin::rtps::test
