// Matched handles and status counters of local user endpoints. None of the
// queries fails: a missing endpoint or a poisoned lock gives an empty (or
// shorter) list, or 0. Each holds one lock at a time. A writer's remote
// readers are listed once they count as matched (matching.hpp).
#include <algorithm>

#include "dcps/runtime/matching.hpp"
#include "dcps/runtime/runtime.hpp"

namespace kaldrin::dcps {

namespace {

void append_unique(std::vector<InstanceHandle>& out, InstanceHandle h) {
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
}

template <class Ref, class Read>
auto read_slot(const Ref& slot, Read read) -> decltype(read(std::declval<const typename Ref::element_type::Guard&>())) {
    using Result = decltype(read(std::declval<const typename Ref::element_type::Guard&>()));
    if (!slot) return Result{};
    auto s = slot->lock();
    if (!s) return Result{};
    return read(*s);
}

}  // namespace

std::vector<InstanceHandle> DcpsRuntime::user_writer_matched_subscription_handles(const rtps::EntityId& writer) const {
    std::vector<InstanceHandle> out;
    if (const auto slot = writer_slot(writer)) {
        if (auto s = slot->lock()) {
            for (const auto& p : (*s)->writer.reader_proxies()) {
                if (counts_as_matched(p)) out.push_back(handle_of_guid(p.remote_reader_guid));
            }
        }
    }
    auto guard = routes->read();
    if (!guard) return out;
    if (const auto it = (*guard)->find(writer); it != (*guard)->end()) {
        for (const auto& reader : it->second) append_unique(out, handle_of_guid(rtps::Guid{guid_prefix, reader}));
    }
    return out;
}

std::vector<InstanceHandle> DcpsRuntime::user_reader_matched_publication_handles(const rtps::EntityId& reader) const {
    std::vector<InstanceHandle> out;
    if (const auto slot = reader_slot(reader)) {
        if (auto s = slot->lock()) {
            for (const auto& w : (*s)->reader.writers()) out.push_back(handle_of_guid(w.proxy.remote_writer_guid));
        }
    }
    auto guard = routes->read();
    if (!guard) return out;
    for (const auto& [writer, readers] : **guard) {
        if (std::find(readers.begin(), readers.end(), reader) != readers.end()) {
            append_unique(out, handle_of_guid(rtps::Guid{guid_prefix, writer}));
        }
    }
    return out;
}

std::uint64_t DcpsRuntime::user_writer_offered_deadline_missed(const rtps::EntityId& writer) const {
    return read_slot(writer_slot(writer), [](const auto& s) { return s->offered_deadline_missed; });
}

std::uint64_t DcpsRuntime::user_writer_liveliness_lost(const rtps::EntityId& writer) const {
    return read_slot(writer_slot(writer), [](const auto& s) { return s->liveliness_lost; });
}

std::uint64_t DcpsRuntime::user_reader_requested_deadline_missed(const rtps::EntityId& reader) const {
    return read_slot(reader_slot(reader), [](const auto& s) { return s->requested_deadline_missed; });
}

std::uint64_t DcpsRuntime::user_reader_sample_lost(const rtps::EntityId& reader) const {
    // Samples the engine gave up (too large to reassemble) are lost too, and
    // so are those of best-effort writers of this runtime that found the
    // reader's history full.
    return read_slot(reader_slot(reader), [](const auto& s) {
        const auto add = [](std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; };
        return add(add(s->sample_lost, s->reader.given_up_sample_count()), s->sample_tx.lost());
    });
}

OfferedIncompatibleQosStatus DcpsRuntime::user_writer_offered_incompatible_qos(const rtps::EntityId& writer) const {
    return read_slot(writer_slot(writer), [](const auto& s) { return s->offered_incompatible_qos; });
}

RequestedIncompatibleQosStatus DcpsRuntime::user_reader_requested_incompatible_qos(const rtps::EntityId& reader) const {
    return read_slot(reader_slot(reader), [](const auto& s) { return s->requested_incompatible_qos; });
}

std::vector<rtps::Guid> DcpsRuntime::take_departed_writers(const rtps::EntityId& reader) {
    std::vector<rtps::Guid> out;
    const auto slot = reader_slot(reader);
    if (!slot) return out;
    auto s = slot->lock();
    if (!s) return out;
    out.assign((*s)->departed_writers.begin(), (*s)->departed_writers.end());
    (*s)->departed_writers.clear();
    return out;
}

}  // namespace kaldrin::dcps
