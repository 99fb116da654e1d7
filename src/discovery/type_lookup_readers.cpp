#include "discovery/type_lookup_readers.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace kaldrin::discovery {

namespace {

rtps::ReliableReader make_reader(const rtps::Guid& guid, rtps::VendorId vendor, std::uint64_t max_sample_bytes) {
    rtps::ReliableReaderConfig c;
    c.guid = guid;
    c.vendor_id = vendor;
    c.max_samples_per_writer = TYPE_LOOKUP_READER_MAX_SAMPLES;
    c.max_octets_per_writer = max_sample_bytes;
    c.assembler_caps = rtps::AssemblerCaps{TYPE_LOOKUP_MAX_FRAGMENTED, max_sample_bytes, 0xFFFF};
    return rtps::ReliableReader(std::move(c));
}

// The reader and writer ids of a submessage a writer sends.
template <class Sub>
std::optional<std::pair<rtps::EntityId, rtps::EntityId>> ids_of(const rtps::ParsedSubmessage& sub) {
    if (const auto* s = std::get_if<Sub>(&sub)) return std::pair{s->reader_id, s->writer_id};
    return std::nullopt;
}

std::optional<std::pair<rtps::EntityId, rtps::EntityId>> writer_submessage_ids(const rtps::ParsedSubmessage& sub) {
    if (auto ids = ids_of<rtps::DataSubmessage>(sub)) return ids;
    if (auto ids = ids_of<rtps::DataFragSubmessage>(sub)) return ids;
    if (auto ids = ids_of<rtps::HeartbeatSubmessage>(sub)) return ids;
    return ids_of<rtps::GapSubmessage>(sub);
}

void append(std::vector<rtps::OutboundDatagram>& out, rtps::OutboundResult&& more) {
    if (!more) return;
    for (auto& d : *more) out.push_back(std::move(d));
}

}  // namespace

TypeLookupReaders::TypeLookupReaders(const rtps::GuidPrefix& local_prefix, rtps::VendorId vendor_id)
    : local_prefix_(local_prefix), vendor_id_(vendor_id) {}

void TypeLookupReaders::on_participant_discovered(const DiscoveredParticipant& participant) {
    const rtps::GuidPrefix& remote = participant.sender_prefix;
    if (remote == local_prefix_) return;
    const auto& data = participant.data;
    const std::vector<rtps::Locator> locators = data.metatraffic_targets();
    namespace bit = builtin_endpoint;
    const std::uint32_t bits = data.builtin_endpoint_set;
    if ((bits & (bit::TYPE_LOOKUP_REQUEST_WRITER | bit::TYPE_LOOKUP_REPLY_WRITER)) == 0 || locators.empty()) return;
    Peer& peer = peers_[remote];
    const auto match = [&](std::optional<rtps::ReliableReader>& reader, rtps::EntityId own, rtps::EntityId writer,
                           std::uint64_t max_sample_bytes) {
        if (!reader) reader.emplace(make_reader(rtps::Guid{local_prefix_, own}, vendor_id_, max_sample_bytes));
        rtps::WriterProxy proxy;
        proxy.unicast_locators = locators;
        proxy.remote_writer_guid = rtps::Guid{remote, writer};
        // A known writer keeps its state and takes the new locators.
        reader->add_writer_proxy(std::move(proxy));
    };
    if (bits & bit::TYPE_LOOKUP_REQUEST_WRITER) {
        match(peer.requests, rtps::ENTITYID_TL_SVC_REQ_READER, rtps::ENTITYID_TL_SVC_REQ_WRITER,
              TYPE_LOOKUP_MAX_REQUEST_BYTES);
    }
    if (bits & bit::TYPE_LOOKUP_REPLY_WRITER) {
        match(peer.replies, rtps::ENTITYID_TL_SVC_REPLY_READER, rtps::ENTITYID_TL_SVC_REPLY_WRITER,
              TYPE_LOOKUP_MAX_REPLY_BYTES);
    }
}

void TypeLookupReaders::on_participant_removed(const rtps::GuidPrefix& prefix) { peers_.erase(prefix); }

bool TypeLookupReaders::handle(const rtps::GuidPrefix& from, const rtps::ParsedSubmessage& sub,
                               foundation::Duration now, TypeLookupSamples& out) {
    const auto ids = writer_submessage_ids(sub);
    if (!ids) return false;
    const auto& [reader_id, writer_id] = *ids;
    const bool requests = writer_id == rtps::ENTITYID_TL_SVC_REQ_WRITER;
    if (!requests && writer_id != rtps::ENTITYID_TL_SVC_REPLY_WRITER) return false;
    const rtps::EntityId own = requests ? rtps::ENTITYID_TL_SVC_REQ_READER : rtps::ENTITYID_TL_SVC_REPLY_READER;
    if (reader_id != own && reader_id != rtps::ENTITYID_UNKNOWN) return false;
    auto it = peers_.find(from);
    if (it == peers_.end()) return true;
    auto& reader = requests ? it->second.requests : it->second.replies;
    if (!reader) return true;
    auto& delivered = requests ? out.requests : out.replies;
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, rtps::DataSubmessage>) {
                reader->handle_data(from, s, delivered);
            } else if constexpr (std::is_same_v<S, rtps::DataFragSubmessage>) {
                reader->handle_data_frag(from, s, now, delivered);
            } else if constexpr (std::is_same_v<S, rtps::HeartbeatSubmessage>) {
                reader->handle_heartbeat(from, s, now, delivered);
            } else if constexpr (std::is_same_v<S, rtps::GapSubmessage>) {
                reader->handle_gap(from, s, delivered);
            }
        },
        sub);
    return true;
}

std::vector<rtps::OutboundDatagram> TypeLookupReaders::tick_peer(const rtps::GuidPrefix& peer,
                                                                 foundation::Duration now) {
    std::vector<rtps::OutboundDatagram> out;
    auto it = peers_.find(peer);
    if (it == peers_.end()) return out;
    if (it->second.requests) append(out, it->second.requests->tick_outbound(now));
    if (it->second.replies) append(out, it->second.replies->tick_outbound(now));
    return out;
}

std::vector<rtps::OutboundDatagram> TypeLookupReaders::tick(foundation::Duration now) {
    std::vector<rtps::OutboundDatagram> out;
    for (auto& [prefix, p] : peers_) {
        if (p.requests) append(out, p.requests->tick_outbound(now));
        if (p.replies) append(out, p.replies->tick_outbound(now));
    }
    return out;
}

const rtps::ReliableReader* TypeLookupReaders::request_reader(const rtps::GuidPrefix& peer) const noexcept {
    auto it = peers_.find(peer);
    return it == peers_.end() || !it->second.requests ? nullptr : &*it->second.requests;
}

const rtps::ReliableReader* TypeLookupReaders::reply_reader(const rtps::GuidPrefix& peer) const noexcept {
    auto it = peers_.find(peer);
    return it == peers_.end() || !it->second.replies ? nullptr : &*it->second.replies;
}

}  // namespace kaldrin::discovery
