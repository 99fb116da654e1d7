#pragma once
// UserSample: one item on a data reader's sample channel or inbox.
//
//   UserSample::Data      a received sample: its writer, the writer's ownership
//                         strength and the serialized body (payload[start, end),
//                         after the 4-byte encapsulation header), with whether
//                         that header was an XCDR2 one
//   UserSample::Lifecycle a dispose and/or unregister of the instance whose
//                         key hash it names
//
// The payload buffer is shared with the received datagram's decoded copy, so
// queuing a sample copies no sample bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "rtps/engine/history_cache.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

struct UserSample {
    struct Data {
        rtps::Guid writer_guid{};
        std::int32_t ownership_strength = 0;
        rtps::ChangePayload payload{};
        std::size_t start = 0;
        std::size_t end = 0;
        bool xcdr2 = false;
    };
    struct Lifecycle {
        rtps::KeyHash key_hash{};
        // 2 disposed, 3 unregistered, 4 disposed and unregistered.
        rtps::ChangeKind kind = rtps::ChangeKind::NotAliveDisposed;
    };

    std::variant<Data, Lifecycle> value;

    const Data* data() const noexcept { return std::get_if<Data>(&value); }
    const Lifecycle* lifecycle() const noexcept { return std::get_if<Lifecycle>(&value); }
};

}  // namespace kaldrin::dcps
