/*
 * Reads captured RTPS datagrams from the test fixtures and takes out the serialized payloads of
 * their DATA submessages, or joins the DATA_FRAG fragments of several datagrams back into one
 * sample. Both helpers decode each datagram with rtps::decode_datagram and take the payload octets
 * with rtps::octets_of. A datagram that fails to decode is recorded as a non-fatal test failure
 * and gives an empty result, so the caller sees no data rather than a crash.
 */
#pragma once
// DATA payloads of the captured Cyclone DDS and Fast DDS traffic.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rtps/wire/datagram.hpp"
#include "support/fixtures.hpp"

namespace kaldrin::test {

using Bytes = std::vector<std::uint8_t>;

struct CapturedData {
    // Taken from the datagram header, so every DATA of one datagram carries the same prefix.
    rtps::GuidPrefix prefix;
    rtps::EntityId writer_id;
    Bytes payload;  // encapsulation header included
    std::optional<rtps::ParameterList> inline_qos;
};

// Every DATA of one captured datagram, in message order.
inline std::vector<CapturedData> captured_data(const std::string& file) {
    const Bytes datagram = read_rtps_fixture(file);
    auto parsed = rtps::decode_datagram(datagram);
    EXPECT_TRUE(parsed) << file;
    std::vector<CapturedData> out;
    // On a decode failure the list stays empty, which makes payload_of report that no DATA of the
    // writer was found.
    if (!parsed) return out;
    for (const auto& sm : parsed->submessages) {
        // Submessages of any other kind are skipped.
        if (const auto* d = std::get_if<rtps::DataSubmessage>(&sm)) {
            const auto p = rtps::octets_of(d->serialized_payload);
            out.push_back(CapturedData{parsed->guid_prefix, d->writer_id, Bytes(p.begin(), p.end()), d->inline_qos});
        }
    }
    return out;
}

// The sample carried by the DATA_FRAG submessages of several datagrams,
// reassembled (encapsulation header included).
inline Bytes reassembled_sample(const std::vector<std::string>& files) {
    Bytes sample;
    std::size_t filled = 0;
    for (const auto& file : files) {
        const Bytes datagram = read_rtps_fixture(file);
        auto parsed = rtps::decode_datagram(datagram);
        EXPECT_TRUE(parsed) << file;
        if (!parsed) return {};
        for (const auto& sm : parsed->submessages) {
            const auto* f = std::get_if<rtps::DataFragSubmessage>(&sm);
            if (f == nullptr) continue;
            // Every fragment states the whole sample size, so the buffer has its final size before
            // the first copy; resizing again to the same size keeps the bytes already copied.
            sample.resize(f->sample_size);
            const auto octets = rtps::octets_of(f->serialized_payload);
            // Fragment numbers count from 1: a starting number of 3 with a fragment size of 1024
            // puts the octets at offset 2048.
            const std::size_t at = static_cast<std::size_t>(f->fragment_starting_num - 1) * f->fragment_size;
            EXPECT_LE(at + octets.size(), sample.size()) << file;
            // A fragment that would run past the end of the sample ends the reassembly with empty
            // bytes.
            if (at + octets.size() > sample.size()) return {};
            std::copy(octets.begin(), octets.end(), sample.begin() + static_cast<std::ptrdiff_t>(at));
            filled += octets.size();
        }
    }
    // Holds when the fragments copied add up to exactly the declared sample size.
    EXPECT_EQ(filled, sample.size());
    return sample;
}

}  // namespace kaldrin::test
