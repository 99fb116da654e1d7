#include "discovery/spdp_reader.hpp"

#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "discovery/lifecycle_key.hpp"
#include "discovery/metrics.hpp"
#include "rtps/engine/reliable_reader.hpp"
#include "rtps/wire/datagram.hpp"
#include "rtps/wire/parameter_list.hpp"

namespace kaldrin::discovery {

namespace {

using rtps::WireCodecError;
using rtps::WireCodecErrorKind;

bool is_spdp_writer(const rtps::EntityId& id) noexcept {
    return id == rtps::ENTITYID_SPDP_BUILTIN_PARTICIPANT_WRITER ||
           id == rtps::ENTITYID_SPDP_RELIABLE_BUILTIN_PARTICIPANT_SECURE_WRITER;
}

void count(std::uint64_t& counter) noexcept {
    if (counter != UINT64_MAX) ++counter;
}

// What one SPDP payload gave: a result for the datagram, or nothing (go on
// with the next submessage).
using Outcome = std::optional<rtps::WireResult<SpdpMessage>>;

// The participant the submessages come from: the message header's, as the
// latest INFO_SRC before them changed it.
struct Source {
    rtps::GuidPrefix prefix;
    rtps::VendorId vendor_id;
};

// The announcement of one SPDP payload; a record of another participant
// than `source` is counted in `foreign` and skipped.
Outcome announcement(std::span<const std::uint8_t> payload, const Source& source, std::uint64_t& foreign) {
    auto record = rtps::records::ParticipantBuiltinTopicData::from_pl_cdr_le(payload);
    if (!record) {
        if (record.error().kind == WireCodecErrorKind::UnsupportedEncapsulation) return std::nullopt;
        return std::unexpected(record.error());
    }
    // Only a participant speaks for itself: a record of another one would
    // replace that participant's locators and lease.
    if (record->participant_guid.prefix != source.prefix) {
        count(foreign);
        discovery_metrics().spdp_foreign_records->inc();
        return std::nullopt;
    }
    // Vendor-specific parameters mean something only from our own vendor.
    if (source.vendor_id != rtps::VENDORID_KALDRIN) rtps::records::clear_vendor_specific_fields(*record);
    return SpdpMessage{DiscoveredParticipant{std::move(*record), source.prefix, source.vendor_id}};
}

}  // namespace

rtps::FragmentAssembler& SpdpReader::assembler_for(const rtps::Guid& writer) {
    auto it = reassembly_.find(writer);
    if (it == reassembly_.end()) {
        const std::size_t most = limits_.max_records == 0 ? 1 : limits_.max_records;
        while (reassembly_.size() >= most) {
            auto oldest = reassembly_.begin();
            for (auto i = std::next(oldest); i != reassembly_.end(); ++i) {
                if (i->second.last_fed < oldest->second.last_fed) oldest = i;
            }
            if (oldest->second.assembler.has_pending()) count(fragments_dropped_);
            reassembly_.erase(oldest);
        }
        // One record per writer at a time: a newer announcement of the same
        // writer replaces a partial older one.
        const rtps::AssemblerCaps caps{1, limits_.max_record_size, 0xFFFF};
        it = reassembly_.emplace(writer, Reassembly{rtps::FragmentAssembler(caps), 0}).first;
    }
    it->second.last_fed = ++feed_counter_;
    return it->second.assembler;
}

rtps::WireResult<SpdpMessage> SpdpReader::parse_datagram(std::span<const std::uint8_t> datagram) {
    auto parsed = rtps::decode_datagram(datagram);
    if (!parsed) return std::unexpected(parsed.error());

    Source source{parsed->guid_prefix, parsed->vendor_id};
    for (const auto& sm : parsed->submessages) {
        if (const auto* info = std::get_if<rtps::InfoSource>(&sm)) {
            source = Source{info->guid_prefix, info->vendor_id};
            continue;
        }
        if (const auto* data = std::get_if<rtps::DataSubmessage>(&sm)) {
            if (!is_spdp_writer(data->writer_id)) continue;
            const std::span<const std::uint8_t> payload = rtps::octets_of(data->serialized_payload);
            const rtps::ChangeKind kind = rtps::change_kind_of(*data);
            if (kind == rtps::ChangeKind::Alive) {
                if (auto outcome = announcement(payload, source, foreign_records_)) return std::move(*outcome);
                continue;
            }
            const auto key = lifecycle_key_guid(payload, rtps::key_hash_of(*data), rtps::pid::PID_PARTICIPANT_GUID);
            const rtps::GuidPrefix named = key ? key->prefix : source.prefix;
            if (named != source.prefix) {
                count(foreign_disposals_);
                discovery_metrics().spdp_foreign_disposals->inc();
                continue;
            }
            // Whatever the participant was still sending in pieces is moot.
            std::erase_if(reassembly_, [&](const auto& entry) { return entry.first.prefix == named; });
            return SpdpMessage{ParticipantDisposal{named, source.prefix, source.vendor_id, kind}};
        }
        if (const auto* frag = std::get_if<rtps::DataFragSubmessage>(&sm)) {
            if (!is_spdp_writer(frag->writer_id)) continue;
            const rtps::Guid writer{source.prefix, frag->writer_id};
            rtps::FragmentAssembler& assembler = assembler_for(writer);
            const std::uint64_t dropped_before = assembler.dropped();
            auto done = assembler.insert(*frag);
            const std::uint64_t refused = assembler.dropped() - dropped_before;
            fragments_dropped_ = refused > UINT64_MAX - fragments_dropped_ ? UINT64_MAX : fragments_dropped_ + refused;
            if (!done) {
                if (!assembler.has_pending()) reassembly_.erase(writer);
                continue;
            }
            reassembly_.erase(writer);
            if (auto outcome = announcement(done->second, source, foreign_records_)) return std::move(*outcome);
        }
    }
    return std::unexpected(WireCodecError::invalid(ERR_NO_PARTICIPANT_DATA));
}

}  // namespace kaldrin::discovery
