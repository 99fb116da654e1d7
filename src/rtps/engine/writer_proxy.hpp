#pragma once
// WriterProxy: the reader-side bookkeeping of one matched remote writer.
//
//   WriterProxy p{.unicast_locators = {loc}, .remote_writer_guid = w};
//   p.reliability_kind = ReliabilityKind::BestEffort;  // default Reliable
//   p.missing_changes(256);   // numbers announced but neither received nor irrelevant
//   p.acknack_base();         // lowest such number, else last_available_sn + 1
//
// `received` and `irrelevant` are interval sets: a GAP or HEARTBEAT naming a
// range of 2^40 numbers costs one entry and constant time, never one entry
// per number. Both only ever hold numbers at or above `first_available_sn`.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rtps/engine/reader_proxy.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps {

struct WriterProxy {
    // Destinations of the reader's ACKNACK and NACK_FRAG datagrams.
    std::vector<Locator> unicast_locators;
    // Replaced together with the unicast list, never used for sending.
    std::vector<Locator> multicast_locators;
    Guid remote_writer_guid;
    // Lowest number the writer still offers; raised by HEARTBEATs.
    SequenceNumber first_available_sn = 1;
    // Highest number the writer announced; raised by HEARTBEATs.
    SequenceNumber last_available_sn = 0;
    // Numbers received (DATA or completed DATA_FRAG).
    IntervalSet<SequenceNumber> received;
    // Numbers a GAP declared irrelevant.
    IntervalSet<SequenceNumber> irrelevant;
    // The remote writer's reliability. A BEST_EFFORT writer is never waited
    // for and never sent an ACKNACK or NACK_FRAG: each sample is delivered as
    // it arrives, older and duplicate numbers dropped.
    ReliabilityKind reliability_kind = ReliabilityKind::Reliable;
    // Whether the writer's participant is known to be there and to talk to
    // us (it announced the writer itself, or answered our discovery
    // writers): until the writer's first HEARTBEAT arrives, the reader asks
    // for one again every second (a few times), as the first ask may have
    // been lost and the writer's own HEARTBEATs may come ever more rarely.
    bool participant_answers = false;

    bool reliable() const noexcept { return reliability_kind != ReliabilityKind::BestEffort; }

    // Received or irrelevant.
    bool accounted_for(SequenceNumber sn) const noexcept;
    // The lowest number >= sn that is neither received nor irrelevant;
    // nothing when every number from sn up to the largest one is.
    std::optional<SequenceNumber> first_unaccounted_from(SequenceNumber sn) const noexcept;

    // Every number from first_available_sn to last_available_sn, ascending,
    // neither received nor irrelevant; at most `most` of them.
    std::vector<SequenceNumber> missing_changes(std::size_t most) const;
    // Whether missing_changes would name at least one number (no allocation).
    bool has_missing() const noexcept;
    // The lowest such number; last_available_sn + 1 (saturating) when there
    // is none.
    SequenceNumber acknack_base() const noexcept;

    // Adds sn to `received` when sn >= first_available_sn.
    void mark_received(SequenceNumber sn);
    // Adds lo..hi, clipped to first_available_sn, to `irrelevant`.
    void mark_irrelevant(SequenceNumber lo, SequenceNumber hi);
    // Raises first_available_sn (never lowers it) and forgets every number
    // below it.
    void raise_first_available(SequenceNumber first);
    // Raises last_available_sn (never lowers it).
    void raise_last_available(SequenceNumber last) noexcept;
};

}  // namespace kaldrin::rtps
