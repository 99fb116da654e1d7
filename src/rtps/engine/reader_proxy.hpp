#pragma once
// ReaderProxy: the writer-side record of one matched remote reader.
//
//   ReaderProxy p{.unicast_locators = {loc}, .remote_reader_guid = reader};
//   p.acked_changes_set(base);          // ACKNACK base: all below it acknowledged
//   p.requested_changes.insert_range(a, b);
//   p.requested_fragments[sn].insert(n);
//   p.next_requested_fragment();        // (sn, n), lowest first
//   p.targets();                        // shared copy of the locators to send to (kept)
//
// Requests from peers are kept as interval sets, so a request naming a huge
// range costs one entry, never one entry per number.
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/interval_set.hpp"
#include "foundation/time.hpp"
#include "rtps/wire/message_builder.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::rtps {

using foundation::IntervalSet;

struct ReaderProxy {
    std::vector<Locator> unicast_locators{};
    // Every caller in the system leaves it empty; when filled it wins over
    // the unicast list.
    std::vector<Locator> multicast_locators{};
    // Identity; also the reader id of every submessage sent to this reader.
    Guid remote_reader_guid{};
    // Every change up to and including it is acknowledged.
    SequenceNumber highest_acked = 0;
    // Highest change the write paths have moved this reader to, or a repair
    // has brought it up to (a repaired reader is in step again once this
    // reaches the newest change).
    SequenceNumber highest_sent = 0;
    // Changes to send again.
    IntervalSet<SequenceNumber> requested_changes{};
    // A HEARTBEAT goes to this reader on the next tick, whatever the period:
    // its ACKNACK acknowledged nothing new and asked for nothing although
    // changes it never acknowledged went to it (a reader that matched this
    // writer only after they arrived, and so dropped them).
    bool heartbeat_owed = false;
    // HEARTBEAT pacing, kept by the writer (whatever a caller puts here is
    // reset when the proxy is added).
    // Whether the reader has answered since it was added as one that heard a
    // HEARTBEAT: a NACK_FRAG, or an ACKNACK that does not itself ask for a
    // HEARTBEAT (final flag clear and nothing requested).
    bool answered = false;
    // Whether anything (an ACKNACK or a NACK_FRAG) came from the reader since
    // it was added: one never heard from is most likely not there at all, or
    // has not matched the writer yet (and drops what it is sent).
    bool heard_from = false;
    // Its last ACKNACK asked for a HEARTBEAT: one goes a period after the
    // previous one at the latest (at once when that is past).
    bool heartbeat_asked = false;
    // It answered since the writer's last tick, which has yet to bring its
    // next HEARTBEAT to at most a period away.
    bool answered_since_tick = false;
    // When the last HEARTBEAT that asks for an answer went to it.
    std::optional<foundation::Duration> last_heartbeat_sent{};
    // While the reader has not shown that it heard a HEARTBEAT (it has not
    // answered without asking since it was added): the newest number its
    // HEARTBEATs announce, the newest one handed out when it was added (or,
    // when it asks again after answering, when it asked). A reader that
    // starts at the first HEARTBEAT it hears and gives up, unasked, every
    // earlier change it lacks (Cyclone DDS) so never gives up one written
    // after that, whichever HEARTBEATs and DATA are lost. Kept by the writer.
    std::optional<SequenceNumber> announce_limit{};
    // HEARTBEATs that asked for an answer since the reader last answered;
    // each one doubles the wait before the next.
    std::uint32_t unanswered_heartbeats = 0;
    // When the next HEARTBEAT is due. None while the reader lacks nothing;
    // after an answer the writer's next tick brings it to at most a period
    // away.
    std::optional<foundation::Duration> next_heartbeat{};
    // Fragments to send again, by change; no entry holds an empty set.
    std::map<SequenceNumber, IntervalSet<FragmentNumber>> requested_fragments{};
    // Data representation negotiated at match time (2 = XCDR2 when none);
    // recorded, not consulted by the engine.
    std::int16_t data_representation = 2;
    // Whether the reader is served reliably (the writer and the reader are
    // both RELIABLE); a runtime may wait for such readers' acknowledgements.
    bool reliable = true;
    // Whether a dispose/unregister DATA to this reader carries the serialized
    // key (when the writer has one) beside the key hash; some readers take a
    // short key payload for the key hash itself.
    bool lifecycle_key = true;
    // Whether the reader's participant is known to be there and to talk to
    // us: it announced the reader through its own discovery writers, or
    // another of its readers answered one of ours. A reader of it that has
    // not answered yet has most likely not matched the writer yet (or its
    // answers were lost), rather than not existing: it is heartbeated at the
    // pace of a reader heard from for a while. Set by the owner, or later through
    // ReliableWriter::participant_answers; kept when the proxy is added.
    bool participant_answers = false;
    // Whether the reader belongs to another participant of the writer's own
    // process that does not ignore the writer; recorded for the owner, not
    // consulted by the engine.
    bool same_process = false;
    // The writer's newest number when the proxy was added: changes pushed
    // out of their instance's depth by then are not this reader's to get.
    SequenceNumber joined_after = 0;

    // Records an ACKNACK base: highest_acked becomes max(highest_acked,
    // base - 1) and requests at or below it are dropped.
    void acked_changes_set(SequenceNumber base);

    // Takes the next fragment request: lowest change first, lowest fragment
    // number first.
    std::optional<std::pair<SequenceNumber, FragmentNumber>> next_requested_fragment();

    // The list targets() last handed out; reused while the locators it was
    // made from stay the same, so steady writes copy no locator list.
    mutable LocatorTargets cached_targets{};

    // Destination locators of the datagrams built for this reader, shared by
    // all of them (LocatorTargets, message_builder.hpp): a shared copy of the
    // multicast locators when there are any, else of the unicast locators
    // (possibly empty). The copy is made once and handed out again until the
    // locators change.
    const LocatorTargets& targets() const;
};

}  // namespace kaldrin::rtps
