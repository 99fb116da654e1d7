#pragma once
// SpdpReader: extracts what a received datagram says about a remote
// participant: its announcement (a DiscoveredParticipant) or its own disposal.
//
//   SpdpReader reader;
//   auto msg = reader.parse_datagram(bytes);
//   if (!msg) ...                                     // no SPDP data: drop
//   else if (auto* p = std::get_if<DiscoveredParticipant>(&*msg)) ...   // cache it
//   else if (auto* d = std::get_if<ParticipantDisposal>(&*msg)) ...     // forget d->prefix
//
// Only DATA and DATA_FRAG from the SPDP writer {00,01,00,c2} or the secure SPDP
// writer {ff,01,01,c2} are looked at, whatever their reader id; the first one
// that yields a record or a disposal is the result (one participant per
// datagram). A record in an encapsulation other than PL_CDR is skipped and
// the next SPDP submessage tried; any other decoding fault of a record fails
// the datagram.
//
// The sender of a submessage is the participant of the message header's
// GUID prefix, or of the latest INFO_SRC before the submessage. A participant
// speaks only for itself: a record whose participant GUID names another
// participant is skipped and counted (it would rewrite that participant's
// locators and lease), and so is a disposal naming another participant.
//
// Disposals: a DATA whose status info says disposed or unregistered, with a
// key-only payload or with PID_KEY_HASH and no payload; the key names the
// participant that goes away (no key: the sender).
//
// Fragmented records (a large participant record in DATA_FRAG) are
// reassembled across datagrams: at most 64 KiB per record and at most 8
// records at once; a 9th writer's record pushes out the least recently fed.
// That reassembly is the reader's only state; the runtime guards the reader
// with a mutex like the beacon and the participant cache. It never sends,
// reads a clock or locks.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string_view>
#include <variant>

#include "discovery/discovered_participant.hpp"
#include "rtps/engine/fragment_assembler.hpp"
#include "rtps/engine/history_cache.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::discovery {

inline constexpr std::string_view ERR_NO_PARTICIPANT_DATA = "datagram holds no SPDP participant data";

// A participant announced that it goes away (DDS dispose and/or unregister of
// its SPDP instance).
struct ParticipantDisposal {
    // The participant that goes away; always equal to sender_prefix.
    rtps::GuidPrefix prefix;
    rtps::GuidPrefix sender_prefix;
    rtps::VendorId sender_vendor_id;
    rtps::ChangeKind kind = rtps::ChangeKind::NotAliveDisposedUnregistered;

    friend bool operator==(const ParticipantDisposal&, const ParticipantDisposal&) = default;
};

using SpdpMessage = std::variant<DiscoveredParticipant, ParticipantDisposal>;

struct SpdpReassemblyLimits {
    // Largest fragmented record, encapsulation header included.
    std::uint32_t max_record_size = 64 * 1024;
    // Records of distinct writers in reassembly at once.
    std::size_t max_records = 8;
};

class SpdpReader {
public:
    explicit SpdpReader(SpdpReassemblyLimits limits = {}) : limits_(limits) {}

    // The announcement or disposal the datagram carries. Fails with the
    // message decoder's error, a record decoder's error, or Invalid
    // "datagram holds no SPDP participant data" (no SPDP DATA, only records
    // in unsupported encapsulations, a fragment that does not yet complete
    // a record, only records or disposals naming another participant).
    rtps::WireResult<SpdpMessage> parse_datagram(std::span<const std::uint8_t> datagram);

    // Records partly received, at most SpdpReassemblyLimits::max_records.
    std::size_t records_in_reassembly() const noexcept { return reassembly_.size(); }
    // Fragments refused by the bounds, and partial records pushed out by a
    // newer one (saturating).
    std::uint64_t fragments_dropped() const noexcept { return fragments_dropped_; }
    // Disposals that named a participant other than their sender (saturating).
    std::uint64_t foreign_disposals() const noexcept { return foreign_disposals_; }
    // Participant records of another participant than their sender
    // (saturating).
    std::uint64_t foreign_records() const noexcept { return foreign_records_; }

private:
    struct Reassembly {
        rtps::FragmentAssembler assembler;
        std::uint64_t last_fed = 0;
    };

    // The per-writer assembler for `writer`, making room for a new writer by
    // pushing out the one fed least recently.
    rtps::FragmentAssembler& assembler_for(const rtps::Guid& writer);

    SpdpReassemblyLimits limits_;
    std::map<rtps::Guid, Reassembly> reassembly_;
    std::uint64_t feed_counter_ = 0;
    std::uint64_t fragments_dropped_ = 0;
    std::uint64_t foreign_disposals_ = 0;
    std::uint64_t foreign_records_ = 0;
};

}  // namespace kaldrin::discovery
