#pragma once
// One ReliableWriter and one ReliableReader on a MemoryNetwork, matched with
// each other: the setup of the exchange tests and benchmarks.
//
//   test::Exchange x({.seed = 42, .faults = {.drop = 0.2}});
//   x.net.write(x.writer, bytes);
//   x.net.run_until([&] { return x.got.size() == n; }, Duration::from_millis(10'000));
//   x.expect_clean();
//
// With `.matched = false` neither side knows the other until match() (a late
// joiner); both are on the network from the start either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/time.hpp"
#include "rtps/engine/reliable_reader.hpp"
#include "rtps/engine/reliable_writer.hpp"
#include "support/memory_network.hpp"

namespace kaldrin::test {

inline const rtps::Guid EXCHANGE_WRITER_GUID{rtps::GuidPrefix{{0xAA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                                             rtps::EntityId{{0, 0, 1}, rtps::EntityKind::UserWriterNoKey}};
inline const rtps::Guid EXCHANGE_READER_GUID{rtps::GuidPrefix{{0xBB, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
                                             rtps::EntityId{{0, 0, 2}, rtps::EntityKind::UserReaderNoKey}};
inline const rtps::Locator EXCHANGE_WRITER_AT = rtps::Locator::udpv4(127, 0, 0, 1, 7411);
inline const rtps::Locator EXCHANGE_READER_AT = rtps::Locator::udpv4(127, 0, 0, 2, 7411);

// The writer of the exchange: KEEP_LAST 32, 1472-octet datagrams of
// 1344-octet fragments, a HEARTBEAT every 20 ms.
inline rtps::ReliableWriterConfig exchange_writer_config() {
    rtps::ReliableWriterConfig c;
    c.writer_guid = EXCHANGE_WRITER_GUID;
    c.history_limit = rtps::HistoryLimit::keep_last(32);
    c.max_samples = 1024;
    c.mtu = 1472;
    c.fragment_size = 1344;
    c.heartbeat_period = Duration::from_millis(20);
    return c;
}

struct ExchangeOptions {
    std::uint64_t seed = 1;
    MemoryNetwork::Faults faults{};
    rtps::ReliableWriterConfig writer = exchange_writer_config();
    // The writer's reliability as the reader's proxy of it records it.
    rtps::ReliabilityKind writer_reliability = rtps::ReliabilityKind::Reliable;
    std::uint64_t reader_max_samples_per_writer = 256;
    bool matched = true;
};

class Exchange {
public:
    explicit Exchange(const ExchangeOptions& options = {})
        : net(options.seed),
          writer(options.writer),
          reader(reader_config(options)),
          got(attach(options)),
          writer_reliability_(options.writer_reliability) {
        if (options.matched) match();
    }
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // Each side learns of the other; the writer takes the reader as having
    // acknowledged and been sent everything up to `reader_starts_after`.
    void match(rtps::SequenceNumber reader_starts_after = 0) {
        rtps::ReaderProxy rp;
        rp.unicast_locators = {EXCHANGE_READER_AT};
        rp.remote_reader_guid = EXCHANGE_READER_GUID;
        rp.highest_acked = reader_starts_after;
        rp.highest_sent = reader_starts_after;
        writer.add_reader_proxy(rp);
        rtps::WriterProxy wp;
        wp.unicast_locators = {EXCHANGE_WRITER_AT};
        wp.remote_writer_guid = EXCHANGE_WRITER_GUID;
        wp.reliability_kind = writer_reliability_;
        reader.add_writer_proxy(wp);
    }

    // No datagram failed to decode or to route, no engine operation failed.
    void expect_clean() const {
        EXPECT_EQ(net.stats().decode_errors, 0u);
        EXPECT_EQ(net.stats().engine_errors, 0u);
        EXPECT_EQ(net.stats().unroutable, 0u);
    }

    MemoryNetwork net;
    rtps::ReliableWriter writer;
    rtps::ReliableReader reader;
    // The samples the reader delivered, in order.
    std::vector<rtps::DeliveredSample>& got;

private:
    static rtps::ReliableReaderConfig reader_config(const ExchangeOptions& options) {
        rtps::ReliableReaderConfig c;
        c.guid = EXCHANGE_READER_GUID;
        c.max_samples_per_writer = options.reader_max_samples_per_writer;
        return c;
    }
    // Puts both on the network (net, writer and reader exist by then).
    std::vector<rtps::DeliveredSample>& attach(const ExchangeOptions& options) {
        net.set_faults(options.faults);
        net.add_writer(writer, EXCHANGE_WRITER_AT);
        return net.add_reader(reader, EXCHANGE_READER_AT);
    }

    rtps::ReliabilityKind writer_reliability_;
};

// Sample n of `size` octets: its number in the first 8 octets, then a pattern
// derived from it.
inline std::vector<std::uint8_t> exchange_payload(std::uint64_t n, std::size_t size) {
    std::vector<std::uint8_t> p(size);
    for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(n * 131 + i * 7 + (i >> 10));
    std::memcpy(p.data(), &n, std::min<std::size_t>(8, size));
    return p;
}

}  // namespace kaldrin::test
