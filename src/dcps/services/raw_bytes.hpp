#pragma once
// RawBytes: an untyped byte payload, type name "kaldrin::RawBytes". Its body
// is the bytes unchanged; it has no key.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dcps/services/dds_type.hpp"

namespace kaldrin::dcps {

struct RawBytes {
    std::vector<std::uint8_t> value;

    static constexpr std::string_view TYPE_NAME = "kaldrin::RawBytes";
    static constexpr bool KEYED = false;

    // Appends the bytes; never fails.
    static EncodeResult encode(const RawBytes& sample, std::vector<std::uint8_t>& out) {
        out.insert(out.end(), sample.value.begin(), sample.value.end());
        return {};
    }
    // A copy of every input byte; never fails.
    static DecodeResult<RawBytes> decode(std::span<const std::uint8_t> body) {
        return RawBytes{std::vector<std::uint8_t>(body.begin(), body.end())};
    }

    friend bool operator==(const RawBytes&, const RawBytes&) = default;
};

static_assert(DdsType<RawBytes>);
static_assert(!KeyedDdsType<RawBytes>);

}  // namespace kaldrin::dcps
