/*
 * Decides whether a writer and a reader may be matched, and records why not when they may not.
 * qos_of flattens either a local slot or a remote discovery record into an EndpointQos.
 * first_incompatible_policy then runs the policy tests in a fixed order and returns the id of the
 * first one that fails. Partition names go through an fnmatch-style matcher built from match_set
 * and a loop with a single backtrack point. report_incompatible counts a failure once per
 * counterpart GUID in the slot's status and records an event. Representation negotiation and a
 * vendor rule for lifecycle keys sit alongside as small helpers.
 */
#include "dcps/runtime/compatibility.hpp"

#include <algorithm>
#include <limits>

#include "dcps/runtime/type_consistency.hpp"
#include "dcps/runtime/user_endpoint_config.hpp"
#include "rtps/records/record_codecs.hpp"
#include "types/resolve.hpp"

namespace kaldrin::dcps {

namespace {

// Both set and the offered period longer: a failure.
bool longer_period(std::uint64_t offered, std::uint64_t requested) noexcept {
    // This is used for lease durations, where an unset (0) lease on either side never fails. For
    // example, offered 0 with requested 5 s passes, while offered 6 s with requested 5 s fails.
    return offered != 0 && requested != 0 && offered > requested;
}

// An unset (0) period is infinite: the offer must not be longer than the
// request, so an infinite offer satisfies only an infinite request.
bool longer_deadline(std::uint64_t offered, std::uint64_t requested) noexcept {
    // Examples: a requested 0 always passes. With requested 100 ms, an offered 0 fails because
    // infinite is longer, offered 50 ms passes, and offered 150 ms fails.
    if (requested == 0) return false;
    return offered == 0 || offered > requested;
}

// One `[...]` set at `p` (just past the `[`) against byte `c`. Returns the
// position past the closing `]`, or npos when the set is not closed (then the
// `[` is an ordinary byte).
std::size_t match_set(std::string_view pattern, std::size_t p, char c, bool& matched) noexcept {
    bool negate = false;
    if (p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^')) {
        negate = true;
        ++p;
    }
    bool hit = false;
    bool first = true;
    // The first byte after `[` (or after the negation mark) is taken as a member even when it is
    // `]`. So `[]a]` holds both `]` and `a`.
    while (p < pattern.size() && (first || pattern[p] != ']')) {
        first = false;
        const char lo = pattern[p++];
        char hi = lo;
        // A `-` forms a range only when a byte other than `]` follows it. In `[a-]` the `-` is an
        // ordinary member.
        if (p + 1 < pattern.size() && pattern[p] == '-' && pattern[p + 1] != ']') {
            hi = pattern[p + 1];
            p += 2;
        }
        const auto u = static_cast<unsigned char>(c);
        // Bytes are compared as unsigned, so bytes with the high bit set order above ASCII rather
        // than below it.
        if (static_cast<unsigned char>(lo) <= u && u <= static_cast<unsigned char>(hi)) hit = true;
    }
    // Running off the end without a `]` means the set is unclosed, and the caller then treats the
    // `[` as a literal byte.
    if (p >= pattern.size()) return std::string_view::npos;
    // A negated set matches any byte outside it: a false hit combined with negation gives true.
    matched = hit != negate;
    return p + 1;
}

std::int32_t saturating_increment(std::int32_t v) noexcept {
    // Counts stop at the int32 maximum instead of overflowing.
    return v == std::numeric_limits<std::int32_t>::max() ? v : v + 1;
}

template <class Status>
void count_failure(Status& status, std::int32_t policy_id) {
    status.total_count = saturating_increment(status.total_count);
    status.last_policy_id = policy_id;
    // The per-policy list holds one entry per policy id, appended the first time that policy
    // fails.
    const auto it = std::find_if(status.policies.begin(), status.policies.end(),
                                 [&](const QosPolicyCount& c) { return c.policy_id == policy_id; });
    if (it != status.policies.end()) {
        it->count = saturating_increment(it->count);
    } else {
        status.policies.push_back(QosPolicyCount{policy_id, 1});
    }
}

template <class Slot, class Status>
bool report(Slot& slot, Status& status, const rtps::Guid& other, std::int32_t policy_id, foundation::Sink& sink,
            std::string_view event_name, std::string_view other_key) {
    // The insert fails for a counterpart that was already reported. Such a repeated failure
    // returns early, before any counting or event.
    if (!slot.incompatible_reported.insert(other).second) return false;
    count_failure(status, policy_id);
    sink.record(foundation::Event(event_name, 0, 1)
                    .with_attr("topic", slot.topic_name)
                    .with_attr(other_key, rtps::to_string(other))
                    .with_attr("policy", qos_policy_name(policy_id)));
    return true;
}

template <class Record>
EndpointQos record_qos(const Record& r) noexcept {
    EndpointQos q;
    // Record enums are cast to the same numeric kinds the local slots hold, so both sides compare
    // with plain integer ordering.
    q.durability_kind = static_cast<std::uint32_t>(r.durability);
    q.deadline_ns = slot_nanos(r.deadline);
    q.liveliness_kind = static_cast<std::uint32_t>(r.liveliness.kind);
    q.lease_ns = slot_nanos(r.liveliness.lease_duration);
    q.ownership_kind = static_cast<std::uint32_t>(r.ownership);
    q.reliable = r.reliability.kind == rtps::ReliabilityKind::Reliable;
    q.partitions = r.partition;
    // The pointer refers into `r`, so the result must not outlive the record.
    q.type_identifier = &r.type_identifier;
    // Type information that does not decode leaves announced_type at its default, which means no
    // announced type.
    if (auto info = rtps::records::decode_type_information_value(r.type_information)) {
        q.announced_type = std::move(info->minimal.typeid_with_size.type_id);
    }
    return q;
}

}  // namespace

std::string_view qos_policy_name(std::int32_t policy_id) noexcept {
    switch (policy_id) {
        case 2: return "DURABILITY";
        case 3: return "PRESENTATION";
        case 4: return "DEADLINE";
        case 5: return "LATENCY_BUDGET";
        case 6: return "OWNERSHIP";
        case 7: return "OWNERSHIP_STRENGTH";
        case 8: return "LIVELINESS";
        case 10: return "PARTITION";
        case 11: return "RELIABILITY";
        case 12: return "DESTINATION_ORDER";
        case 22: return "DURABILITY_SERVICE";
        case 23: return "TYPE_CONSISTENCY_ENFORCEMENT";
        // Ids between 2 and 23 without a name, such as 9 or 15, read OTHER. Anything else,
        // including 0, 1 and negatives, reads UNKNOWN.
        default: return policy_id >= 2 && policy_id <= 23 ? "OTHER" : "UNKNOWN";
    }
}

EndpointQos qos_of(const UserWriterSlot& s) noexcept {
    // The initializer order must follow the EndpointQos fields. The partitions span and the type
    // pointer refer into the slot, so the slot must outlive the result.
    return EndpointQos{s.durability_kind, s.deadline_ns, s.liveliness_kind, s.lease_ns,
                       s.ownership_kind,  s.reliable,    s.partitions,      &s.type_identifier,
                       s.announced_type};
}

EndpointQos qos_of(const UserReaderSlot& s) noexcept {
    return EndpointQos{s.durability_kind, s.deadline_ns, s.liveliness_kind, s.lease_ns,
                       s.ownership_kind,  s.reliable,    s.partitions,      &s.type_identifier,
                       s.announced_type};
}

EndpointQos qos_of(const rtps::records::PublicationBuiltinTopicData& r) noexcept { return record_qos(r); }
EndpointQos qos_of(const rtps::records::SubscriptionBuiltinTopicData& r) noexcept { return record_qos(r); }

bool partition_has_wildcard(std::string_view name) noexcept {
    // A backslash alone is not a wildcard, so a name whose only special bytes are escapes is
    // compared as a plain string.
    return name.find_first_of("*?[") != std::string_view::npos;
}

bool partition_pattern_matches(std::string_view pattern, std::string_view name) noexcept {
    // Iterative matching with one backtrack point: the last `*` seen.
    std::size_t p = 0, n = 0;
    std::size_t star = std::string_view::npos, star_n = 0;
    while (n < name.size()) {
        bool step = false;
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                // This remembers the position just past the `*` and the current name position, and
                // lets the star match nothing at first.
                star = ++p;
                star_n = n;
                continue;
            }
            if (c == '?') {
                step = true;
                ++p;
            } else if (c == '[') {
                bool matched = false;
                const std::size_t past = match_set(pattern, p + 1, name[n], matched);
                if (past == std::string_view::npos) {
                    // For an unclosed set, the `[` matches only a literal `[` in the name.
                    step = name[n] == '[';
                    if (step) ++p;
                } else if (matched) {
                    step = true;
                    p = past;
                }
            } else {
                char literal = c;
                std::size_t past = p + 1;
                // A trailing backslash with nothing after it is matched as a literal backslash.
                if (c == '\\' && p + 1 < pattern.size()) {
                    literal = pattern[p + 1];
                    past = p + 2;
                }
                if (literal == name[n]) {
                    step = true;
                    p = past;
                }
            }
        }
        if (step) {
            ++n;
        } else if (star != std::string_view::npos) {
            // On a mismatch after a `*`, the star absorbs one more name byte and matching restarts
            // just past the star. For example, pattern `a*c` on `abbc` tries `c` at name offsets
            // 1, 2 and 3, and succeeds at 3.
            p = star;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool partitions_match(std::span<const std::string> offered, std::span<const std::string> requested) noexcept {
    // An empty list is the default partition: the one empty name.
    static const std::string default_partition[1]{};
    if (offered.empty()) offered = default_partition;
    if (requested.empty()) requested = default_partition;
    const auto names_match = [](std::string_view a, std::string_view b) {
        const bool a_wild = partition_has_wildcard(a), b_wild = partition_has_wildcard(b);
        if (a_wild && b_wild) return false;  // two patterns never match, not even equal ones
        if (a_wild) return partition_pattern_matches(a, b);
        if (b_wild) return partition_pattern_matches(b, a);
        return a == b;
    };
    // A single matching pair is enough. Otherwise every pair is tried, so the cost grows with the
    // product of the two list lengths.
    for (const auto& w : offered) {
        for (const auto& r : requested) {
            if (names_match(w, r)) return true;
        }
    }
    return false;
}

std::optional<std::int32_t> first_incompatible_policy(const EndpointQos& w, const EndpointQos& r,
                                                      const types::TypeConsistencyEnforcementQosPolicy& policy) {
    // This overload uses the runtime's own type objects as the known set for the announced-type
    // test.
    return first_incompatible_policy(w, r, policy, local_type_objects());
}

std::optional<std::int32_t> first_incompatible_policy(const EndpointQos& w, const EndpointQos& r,
                                                      const types::TypeConsistencyEnforcementQosPolicy& policy,
                                                      const types::TypeRegistry& known) {
    // The order of these tests decides which single policy id is reported when several fail. For
    // example, a pair failing both durability and reliability reports 2.
    if (w.durability_kind < r.durability_kind) return POLICY_ID_DURABILITY;
    if (longer_deadline(w.deadline_ns, r.deadline_ns)) return POLICY_ID_DEADLINE;
    if (w.liveliness_kind < r.liveliness_kind || longer_period(w.lease_ns, r.lease_ns)) return POLICY_ID_LIVELINESS;
    if (w.ownership_kind != r.ownership_kind) return POLICY_ID_OWNERSHIP;
    if (r.reliable && !w.reliable) return POLICY_ID_RELIABILITY;
    if (!partitions_match(w.partitions, r.partitions)) return POLICY_ID_PARTITION;
    // The identifier test runs only when both sides carry an identifier that is not NoType;
    // otherwise it is skipped rather than failed.
    const bool typed = w.type_identifier != nullptr && r.type_identifier != nullptr && !w.type_identifier->is_none() &&
                       !r.type_identifier->is_none();
    if (typed) {
        // The empty registry makes this test judge the identifiers alone, with no type objects
        // looked up.
        const types::TypeRegistry empty;
        const types::TypeMatcher matcher(policy);
        if (!matcher.match_types(*w.type_identifier, *r.type_identifier, empty)) return POLICY_ID_TYPE_CONSISTENCY;
    }
    // This runs even when the identifier test was skipped, judging the announced types against
    // `known`.
    if (!announced_types_consistent(w.announced_type, r.announced_type, policy, known)) {
        return POLICY_ID_TYPE_CONSISTENCY;
    }
    return std::nullopt;
}

bool report_incompatible(UserWriterSlot& slot, const rtps::Guid& other, std::int32_t policy_id,
                         foundation::Sink& sink) {
    return report(slot, slot.offered_incompatible_qos, other, policy_id, sink, "qos.incompatible.offered",
                  "remote_reader");
}

bool report_incompatible(UserReaderSlot& slot, const rtps::Guid& other, std::int32_t policy_id,
                         foundation::Sink& sink) {
    return report(slot, slot.requested_incompatible_qos, other, policy_id, sink, "qos.incompatible.requested",
                  "remote_writer");
}

std::int16_t negotiated_representation(std::span<const std::int16_t> offered, std::span<const std::int16_t> accepted,
                                       bool all_offered) {
    // When negotiation finds no common id, the result is XCDR2 (2).
    return rtps::data_representation::negotiate(offered, accepted, all_offered).value_or(2);
}

bool reads_lifecycle_key(const rtps::VendorId& vendor) noexcept {
    // Every vendor id other than this one gets the lifecycle key.
    constexpr rtps::VendorId FAST_DDS{{0x01, 0x0F}};
    return vendor != FAST_DDS;
}

}  // namespace kaldrin::dcps
