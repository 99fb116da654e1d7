#pragma once
// Whether a writer may be matched with a reader: the requested-versus-offered
// test of the QoS policies the runtime compares, the partition rule and the
// type test. One rule set for every pair: a local writer and a remote reader,
// a remote writer and a local reader, and a writer and a reader of the same
// runtime (intra-runtime routes).
//
//   auto failed = first_incompatible_policy(writer_side, reader_side, reader_policy);
//   if (failed) report_incompatible(slot, remote_guid, *failed, sink);   // once per pair
//
// Tests, in order; the first failure ends the test with its DDS policy id:
//   DURABILITY (2)   the offered kind is below the requested kind
//   DEADLINE (4)     the offered period is longer than the requested one;
//                    an unset period (0) is infinite: it satisfies only an
//                    infinite request, and every offer satisfies one
//   LIVELINESS (8)   the offered kind is below the requested one, or both
//                    leases set and the offered one is longer
//   OWNERSHIP (6)    the kinds differ
//   RELIABILITY (11) the reader asks for RELIABLE, the writer is BEST_EFFORT
//   PARTITION (10)   no pair of names that match: equal names, or a name
//                    with wildcards (`*`, `?`, `[...]`, as fnmatch) on one
//                    side that matches a plain name on the other; two names
//                    with wildcards never match each other. An empty list
//                    is the default partition, the empty name
//   type (23)        both identifiers present and the writer's type cannot
//                    feed the reader's under the reader's type-consistency
//                    policy (no type objects are looked up); then the same
//                    for the types both announce in their XTypes type
//                    information (announced_types_consistent), judged on
//                    the type objects known (ours and those learnt from
//                    peers over TypeLookup)
// DESTINATION_ORDER, PRESENTATION, LATENCY_BUDGET, OWNERSHIP_STRENGTH,
// DURABILITY_SERVICE and the data representations never prevent a match.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dcps/runtime/endpoint_slots.hpp"
#include "foundation/observability.hpp"
#include "rtps/records/publication_data.hpp"
#include "rtps/records/subscription_data.hpp"
#include "rtps/wire/wire_types.hpp"
#include "types/type_identifier.hpp"
#include "types/type_matcher.hpp"

namespace kaldrin::dcps {

inline constexpr std::int32_t POLICY_ID_DURABILITY = 2;
inline constexpr std::int32_t POLICY_ID_DEADLINE = 4;
inline constexpr std::int32_t POLICY_ID_OWNERSHIP = 6;
inline constexpr std::int32_t POLICY_ID_LIVELINESS = 8;
inline constexpr std::int32_t POLICY_ID_PARTITION = 10;
inline constexpr std::int32_t POLICY_ID_RELIABILITY = 11;
inline constexpr std::int32_t POLICY_ID_TYPE_CONSISTENCY = 23;

// The name of a policy id in events: DURABILITY, PRESENTATION, DEADLINE, ...,
// OTHER for 9 and 13 to 21, TYPE_CONSISTENCY_ENFORCEMENT for 23; "UNKNOWN"
// outside 2 to 23.
std::string_view qos_policy_name(std::int32_t policy_id) noexcept;

// What one side of a pair brings to the test. Periods in nanoseconds, 0 for
// none (an infinite QoS duration is none).
struct EndpointQos {
    std::uint32_t durability_kind = 0;
    std::uint64_t deadline_ns = 0;
    std::uint32_t liveliness_kind = 0;
    std::uint64_t lease_ns = 0;
    std::uint32_t ownership_kind = 0;
    bool reliable = false;
    std::span<const std::string> partitions;
    const types::TypeIdentifier* type_identifier = nullptr;
    // The minimal identifier of the XTypes type information the endpoint
    // announces; NoType when it announces none.
    types::TypeIdentifier announced_type{};
};

EndpointQos qos_of(const UserWriterSlot& slot) noexcept;
EndpointQos qos_of(const UserReaderSlot& slot) noexcept;
EndpointQos qos_of(const rtps::records::PublicationBuiltinTopicData& record) noexcept;
EndpointQos qos_of(const rtps::records::SubscriptionBuiltinTopicData& record) noexcept;

// The policy id of the first failed test, or nothing when the pair may be
// matched. `reader_policy` is the reader's type-consistency policy; `known`
// the type objects the announced types are judged by (our own, and those
// learnt from peers).
std::optional<std::int32_t> first_incompatible_policy(const EndpointQos& writer, const EndpointQos& reader,
                                                      const types::TypeConsistencyEnforcementQosPolicy& reader_policy,
                                                      const types::TypeRegistry& known);
std::optional<std::int32_t> first_incompatible_policy(const EndpointQos& writer, const EndpointQos& reader,
                                                      const types::TypeConsistencyEnforcementQosPolicy& reader_policy);

// The partition rule alone.
bool partitions_match(std::span<const std::string> offered, std::span<const std::string> requested) noexcept;
// Whether a partition name holds a wildcard (`*`, `?` or `[`).
bool partition_has_wildcard(std::string_view name) noexcept;
// Whether the plain name `name` matches the fnmatch-style `pattern`: `*` any
// run of bytes, `?` one byte, `[...]` one byte of a set (ranges `a-z`, `!` or
// `^` first negates; an unclosed `[` is a plain byte), `\\` takes the next
// byte as it is.
bool partition_pattern_matches(std::string_view pattern, std::string_view name) noexcept;

// A failed pair, with the local slot locked: the first time for this
// counterpart (`other`), the slot's incompatible-QoS status counts the
// failure (total, last policy, per-policy count; saturating at 2^31 - 1) and
// the event "qos.incompatible.offered" / "qos.incompatible.requested" is
// recorded; later failures of the same pair change nothing. Returns whether
// it counted.
bool report_incompatible(UserWriterSlot& slot, const rtps::Guid& other, std::int32_t policy_id, foundation::Sink& sink);
bool report_incompatible(UserReaderSlot& slot, const rtps::Guid& other, std::int32_t policy_id, foundation::Sink& sink);

// The representation a new reader proxy gets: the first id of `offered`
// (every one in order with `all_offered`) that `accepted` holds, an empty
// list counting as [XCDR1]; 2 (XCDR2) when none is.
std::int16_t negotiated_representation(std::span<const std::int16_t> offered, std::span<const std::int16_t> accepted,
                                       bool all_offered);

// Whether a remote reader of a participant of this vendor gets the
// serialized key in dispose and unregister DATA. Fast DDS (01 0F) takes a key
// payload of up to 16 octets for the key hash itself, so its readers get the
// key hash alone, which they find their instances by; every other reader
// gets both (some find an instance only by its key).
bool reads_lifecycle_key(const rtps::VendorId& vendor) noexcept;

}  // namespace kaldrin::dcps
