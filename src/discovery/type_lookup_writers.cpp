/*
 * Keeps a pair of reliable writers for each remote participant, created on discovery from the bits
 * of its built-in endpoint set and dropped on removal. Writes, ACKNACKs, NACK_FRAGs and ticks all
 * look the peer up by its GUID prefix and pass the work to that peer's engine, returning the
 * engine's datagrams. The only state shared across peers is numbers_used_, which seeds the
 * numbering of each newly created engine above what the engines of removed peers reached.
 */
#include "discovery/type_lookup_writers.hpp"

#include <algorithm>
#include <utility>

#include "discovery/sedp_endpoints.hpp"

namespace kaldrin::discovery {

namespace {

// Each engine starts with the single proxy of one peer's reader and with numbers_used, so its
// numbering continues past the streams of forgotten peers.
rtps::ReliableWriter make_writer(const rtps::Guid& guid, rtps::VendorId vendor, rtps::ReaderProxy proxy,
                                 rtps::SequenceNumber numbers_used) {
    // A built-in writer like the SEDP ones, with a history of its own size.
    rtps::ReliableWriterConfig c = sedp_writer_config(guid, vendor);
    // The keep-last history and max_samples share one depth, so at most 16 samples stay available
    // for repair.
    c.history_limit = rtps::HistoryLimit::keep_last(TYPE_LOOKUP_HISTORY_DEPTH);
    c.max_samples = TYPE_LOOKUP_HISTORY_DEPTH;
    c.heartbeat_period = TYPE_LOOKUP_HEARTBEAT_PERIOD;
    c.reader_proxies.push_back(std::move(proxy));
    c.numbers_used = numbers_used;
    return rtps::ReliableWriter(std::move(c));
}

// Maps the writer id of an ACKNACK or NACK_FRAG to the peer's matching engine; null for any other
// id or when that engine was never created.
std::optional<rtps::ReliableWriter>* addressed(std::optional<rtps::ReliableWriter>& requests,
                                               std::optional<rtps::ReliableWriter>& replies,
                                               const rtps::EntityId& writer_id) {
    std::optional<rtps::ReliableWriter>* writer = nullptr;
    if (writer_id == rtps::ENTITYID_TL_SVC_REQ_WRITER) writer = &requests;
    if (writer_id == rtps::ENTITYID_TL_SVC_REPLY_WRITER) writer = &replies;
    return writer != nullptr && *writer ? writer : nullptr;
}

// A failed tick adds nothing and leaves the datagrams already collected from other engines in
// place.
void append(std::vector<rtps::OutboundDatagram>& out, rtps::OutboundResult&& more) {
    if (!more) return;
    for (auto& d : *more) out.push_back(std::move(d));
}

}  // namespace

TypeLookupWriters::TypeLookupWriters(const rtps::GuidPrefix& local_prefix, rtps::VendorId vendor_id)
    : local_prefix_(local_prefix), vendor_id_(vendor_id) {}

void TypeLookupWriters::on_participant_discovered(const DiscoveredParticipant& participant) {
    const rtps::GuidPrefix& remote = participant.sender_prefix;
    // Our own prefix never gets engines, so nothing is ever addressed to our own readers.
    if (remote == local_prefix_) return;
    const auto& data = participant.data;
    const std::vector<rtps::Locator> locators = data.metatraffic_targets();
    namespace bit = builtin_endpoint;
    const std::uint32_t bits = data.builtin_endpoint_set;
    // A participant with neither reader, or with no locator to reach it, gets no entry at all.
    if ((bits & (bit::TYPE_LOOKUP_REQUEST_READER | bit::TYPE_LOOKUP_REPLY_READER)) == 0 || locators.empty()) return;
    // operator[] creates an empty Peer for a new prefix; the bit check above guarantees that at
    // least one match call below fills it.
    Peer& peer = peers_[remote];
    // A known reader keeps its state and takes the new locators; a new one
    // gets its writer, whose HEARTBEATs start at once: a reader that first
    // hears of the writer by a HEARTBEAT naming a sample it lacks may skip
    // that sample, so it has to hear of the writer before the first sample.
    const auto match = [&](std::optional<rtps::ReliableWriter>& writer, rtps::EntityId own, rtps::EntityId reader) {
        rtps::ReaderProxy proxy;
        if (writer) {
            // Starts from the last proxy the engine holds, so only the locators change in the
            // proxy that is added again.
            for (const auto& p : writer->reader_proxies()) proxy = p;
            proxy.unicast_locators = locators;
            writer->add_reader_proxy(std::move(proxy));
            return;
        }
        proxy.unicast_locators = locators;
        // The reader's GUID joins the peer's prefix with the TypeLookup reader id.
        proxy.remote_reader_guid = rtps::Guid{remote, reader};
        proxy.reliable = true;
        // Introduced once the participant answered us, asked us or was asked
        // for a type it announced: it is there.
        proxy.participant_answers = true;
        writer.emplace(make_writer(rtps::Guid{local_prefix_, own}, vendor_id_, std::move(proxy), numbers_used_));
    };
    if (bits & bit::TYPE_LOOKUP_REQUEST_READER) {
        match(peer.requests, rtps::ENTITYID_TL_SVC_REQ_WRITER, rtps::ENTITYID_TL_SVC_REQ_READER);
    }
    if (bits & bit::TYPE_LOOKUP_REPLY_READER) {
        match(peer.replies, rtps::ENTITYID_TL_SVC_REPLY_WRITER, rtps::ENTITYID_TL_SVC_REPLY_READER);
    }
}

void TypeLookupWriters::on_participant_removed(const rtps::GuidPrefix& prefix) {
    auto it = peers_.find(prefix);
    if (it == peers_.end()) return;
    for (const auto* writer : {&it->second.requests, &it->second.replies}) {
        // Only the highest number is kept: removing a peer whose request writer reached 12 and
        // reply writer 5 leaves numbers_used_ at max(previous, 12).
        if (*writer) numbers_used_ = std::max(numbers_used_, (*writer)->last_sequence_number());
    }
    // Erasing destroys both engines and their histories; later writes to this prefix fail until it
    // is discovered again.
    peers_.erase(it);
}

TypeLookupWriters::Peer* TypeLookupWriters::find(const rtps::GuidPrefix& peer) noexcept {
    auto it = peers_.find(peer);
    return it == peers_.end() ? nullptr : &it->second;
}

rtps::OutboundResult TypeLookupWriters::write_to(const rtps::GuidPrefix& peer, bool replies,
                                                 std::span<const std::uint8_t> payload, foundation::Duration now) {
    Peer* p = find(peer);
    // The flag chooses the engine; an unknown peer and a peer without that reader both end in the
    // error below, with nothing written.
    auto* writer = p == nullptr ? nullptr : replies ? &p->replies : &p->requests;
    if (writer == nullptr || !*writer) {
        return std::unexpected(rtps::WireCodecError::invalid("type lookup peer unknown"));
    }
    return (*writer)->write_with_heartbeat(payload, now);
}

rtps::OutboundResult TypeLookupWriters::reply(const rtps::GuidPrefix& peer, std::span<const std::uint8_t> payload,
                                              foundation::Duration now) {
    return write_to(peer, true, payload, now);
}

rtps::OutboundResult TypeLookupWriters::request(const rtps::GuidPrefix& peer, std::span<const std::uint8_t> payload,
                                                foundation::Duration now) {
    return write_to(peer, false, payload, now);
}

bool TypeLookupWriters::handle_acknack(const rtps::GuidPrefix& from, const rtps::AckNackSubmessage& acknack) {
    Peer* p = find(from);
    if (p == nullptr) return false;
    // The submessage's writer id picks the engine, and the reader GUID is rebuilt from the
    // sender's prefix.
    auto* writer = addressed(p->requests, p->replies, acknack.writer_id);
    if (writer == nullptr) return false;
    (*writer)->handle_acknack(rtps::Guid{from, acknack.reader_id}, acknack);
    return true;
}

bool TypeLookupWriters::handle_nackfrag(const rtps::GuidPrefix& from, const rtps::NackFragSubmessage& nackfrag) {
    Peer* p = find(from);
    if (p == nullptr) return false;
    auto* writer = addressed(p->requests, p->replies, nackfrag.writer_id);
    if (writer == nullptr) return false;
    (*writer)->handle_nackfrag(rtps::Guid{from, nackfrag.reader_id}, nackfrag);
    return true;
}

// Only the named peer's engines are ticked, so the repairs that answer one ACKNACK go out without
// ticking every other peer.
std::vector<rtps::OutboundDatagram> TypeLookupWriters::tick_peer(const rtps::GuidPrefix& peer,
                                                                 foundation::Duration now) {
    std::vector<rtps::OutboundDatagram> out;
    Peer* p = find(peer);
    if (p == nullptr) return out;
    if (p->requests) append(out, p->requests->tick(now));
    if (p->replies) append(out, p->replies->tick(now));
    return out;
}

std::vector<rtps::OutboundDatagram> TypeLookupWriters::tick(foundation::Duration now) {
    std::vector<rtps::OutboundDatagram> out;
    // Peers are visited in prefix order, the request engine before the reply engine of each.
    for (auto& [prefix, p] : peers_) {
        if (p.requests) append(out, p.requests->tick(now));
        if (p.replies) append(out, p.replies->tick(now));
    }
    return out;
}

const rtps::ReliableWriter* TypeLookupWriters::reply_writer(const rtps::GuidPrefix& peer) const noexcept {
    auto it = peers_.find(peer);
    return it == peers_.end() || !it->second.replies ? nullptr : &*it->second.replies;
}

const rtps::ReliableWriter* TypeLookupWriters::request_writer(const rtps::GuidPrefix& peer) const noexcept {
    auto it = peers_.find(peer);
    return it == peers_.end() || !it->second.requests ? nullptr : &*it->second.requests;
}

}  // namespace kaldrin::discovery
