/*
 * Helpers shared by the user send and receive roads. They choose the 4-byte encapsulation header a
 * writer's samples carry and build key-only payloads from it, and they recognise the header of a
 * received payload. They also map status bits to lifecycle kinds and find in-process peer
 * runtimes. Outbound datagrams go to their locators and the same bytes are handed to those peers,
 * after which the buffers can go back to the writer. Fragment sizes follow where matched readers
 * live, and a durability backend's samples are replayed into a writer's history under limits that
 * are widened for the replay and restored after it.
 */
#include "dcps/runtime/user_roads.hpp"

#include <algorithm>

#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/inproc.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/send_trace.hpp"

namespace kaldrin::dcps {

// The representation is the first entry of the endpoint's own list, else the first of the
// runtime's offer, else XCDR. With XCDR2, extensibility 2 gives id 0x0B, 1 gives 0x09 and anything
// else 0x07; an unrecognised representation keeps 0x01.
std::array<std::uint8_t, 4> encapsulation_header(const std::optional<std::vector<std::int16_t>>& own,
                                                 const RuntimeConfig& config, std::uint8_t extensibility) noexcept {
    std::int16_t representation = DATA_REPRESENTATION_XCDR;
    if (own && !own->empty()) {
        representation = own->front();
    } else if (!config.data_representation_offer.empty()) {
        representation = config.data_representation_offer.front();
    }
    std::uint8_t id = 0x01;
    if (representation == DATA_REPRESENTATION_XCDR2) {
        id = extensibility == 2 ? 0x0B : extensibility == 1 ? 0x09 : 0x07;
    } else if (representation == DATA_REPRESENTATION_XCDR) {
        id = extensibility == 2 ? 0x03 : 0x01;
    }
    return {0x00, id, 0x00, 0x00};
}

// Returns an empty payload unless the key holder has bytes and the sample header is 0x00 0x01 or
// 0x00 0x07. The key-only id is one less than the sample's, and the last header byte records the
// padding count.
std::vector<std::uint8_t> key_only_payload(const std::array<std::uint8_t, 4>& sample_header,
                                           std::span<const std::uint8_t> key_holder) {
    // CDR_LE and CDR2_LE of a final type; their big-endian twins are one less.
    if (key_holder.empty() || sample_header[0] != 0x00 || (sample_header[1] != 0x01 && sample_header[1] != 0x07)) {
        return {};
    }
    // Pads the body to a multiple of 4: a 5-byte holder gets (4 - 1) & 3 = 3 bytes, 12 bytes in
    // all.
    const auto pad = static_cast<std::uint8_t>((4 - (key_holder.size() & 3)) & 3);
    std::vector<std::uint8_t> out{0x00, static_cast<std::uint8_t>(sample_header[1] - 1), 0x00, pad};
    out.reserve(4 + key_holder.size() + pad);
    out.insert(out.end(), key_holder.begin(), key_holder.end());
    out.insert(out.end(), pad, std::uint8_t{0});
    return out;
}

// A payload shorter than the header, or with a nonzero first byte, is refused; ids 0x04 and 0x05
// are refused too.
bool is_known_encapsulation(std::span<const std::uint8_t> payload) noexcept {
    if (payload.size() < 4 || payload[0] != 0x00) return false;
    const std::uint8_t id = payload[1];
    return id <= 0x03 || (id >= 0x06 && id <= 0x0B);
}

bool is_xcdr2_encapsulation(std::span<const std::uint8_t> payload) noexcept {
    return payload.size() >= 4 && payload[0] == 0x00 && payload[1] >= 0x06 && payload[1] <= 0x0B;
}

// Bit 0 means disposed and bit 1 unregistered; with neither bit set the change counts as a
// dispose.
rtps::ChangeKind lifecycle_kind_of(std::uint32_t status_bits) noexcept {
    const bool disposed = (status_bits & 0x1u) != 0;
    const bool unregistered = (status_bits & 0x2u) != 0;
    if (disposed && unregistered) return rtps::ChangeKind::NotAliveDisposedUnregistered;
    if (unregistered) return rtps::ChangeKind::NotAliveUnregistered;
    return rtps::ChangeKind::NotAliveDisposed;
}

std::vector<std::shared_ptr<DcpsRuntime>> in_process_peers(const DcpsRuntime& rt) {
    std::vector<std::shared_ptr<DcpsRuntime>> out;
    // A lone runtime never touches the registry's lock.
    if (inproc::registry_count() < 2) return out;
    // Peers share the domain id and multicast group; the runtime itself is dropped by its GUID
    // prefix.
    out = inproc::peers(static_cast<std::uint32_t>(rt.domain_id), rt.config.spdp_multicast_group);
    std::erase_if(out, [&](const std::shared_ptr<DcpsRuntime>& p) { return p->guid_prefix == rt.guid_prefix; });
    return out;
}

// Each known locator is tried on its own: a failed send skips none of the others and is traced
// only when asked.
void send_user_datagram(DcpsRuntime& rt, const rtps::OutboundDatagram& datagram, bool trace) {
    for (const auto& target : datagram.target_locators()) {
        if (!is_known_locator_kind(target.kind)) continue;
        auto sent = rt.user_unicast->send(target, datagram.bytes);
        if (!sent && trace) trace_failed_user_send(target, sent.error());
    }
}

void send_and_hand_off(DcpsRuntime& rt, std::span<const rtps::OutboundDatagram> datagrams,
                       std::span<const std::shared_ptr<DcpsRuntime>> peers, bool trace) {
    for (const auto& d : datagrams) {
        send_user_datagram(rt, d, trace);
        // Each peer reads the bytes with its own clock, right after they went out on the wire.
        for (const auto& peer : peers) handle_user_datagram(peer, d.bytes, peer->protocol_now());
    }
}

void recycle_datagrams(rtps::ReliableWriter& writer, std::vector<rtps::OutboundDatagram>& datagrams) {
    for (auto& d : datagrams) writer.recycle(std::move(d.bytes));
    datagrams.clear();
}

bool same_host(const rtps::GuidPrefix& a, const rtps::GuidPrefix& b) noexcept {
    // Two prefixes count as one host when their first four bytes agree.
    return std::equal(a.bytes.begin(), a.bytes.begin() + 4, b.bytes.begin());
}

void apply_fragmentation(rtps::ReliableWriter& writer, const rtps::GuidPrefix& local_prefix) {
    const auto& proxies = writer.reader_proxies();
    // With no matched readers all_of is true, so the writer gets the larger sizes.
    const bool all_local = std::all_of(proxies.begin(), proxies.end(), [&](const rtps::ReaderProxy& p) {
        return same_host(p.remote_reader_guid.prefix, local_prefix);
    });
    if (all_local) {
        writer.set_fragmentation(63000, 64000);
    } else {
        writer.set_fragmentation(1344, 1472);
    }
}

std::optional<std::vector<DurabilitySample>> backend_samples(DurabilityBackend& backend, std::string_view topic) {
    auto replay = backend.replay_for_topic(topic);
    if (!replay) return std::nullopt;
    return std::move(*replay);
}

void take_backend_into_history(UserWriterSlot& slot, std::span<const DurabilitySample> samples,
                               const std::array<std::uint8_t, 4>& header, std::vector<rtps::OutboundDatagram>& out) {
    // Marked replayed even when the backend had nothing to replay.
    slot.replayed = true;
    if (samples.empty()) return;
    auto& history = slot.writer.history();
    const auto kept_limit = history.history_limit();
    const auto kept_max = history.max_samples();
    const std::uint64_t n = samples.size();
    // Widens the max by the replay count, saturating, and to at least n + 16: a max of 100 with 30
    // samples gives 130, a max of 0 gives 46.
    const std::uint64_t widened = kept_max > UINT64_MAX - n ? UINT64_MAX : kept_max + n;
    history.set_limits(kept_limit, std::max(widened, n + 16));
    std::vector<std::uint8_t> frame;
    for (const auto& sample : samples) {
        frame.assign(header.begin(), header.end());
        frame.insert(frame.end(), sample.payload.begin(), sample.payload.end());
        auto datagrams = slot.writer.write(frame, {}, sample.key_hash);
        // A sample the writer refuses is lost alone.
        if (!datagrams) continue;
        for (auto& d : *datagrams) out.push_back(std::move(d));
    }
    // The writer's own limits come back once every sample has been written.
    history.set_limits(kept_limit, kept_max);
}

}  // namespace kaldrin::dcps
