/*
 * Runs the local participant's secure built-in endpoints and opens authentication with remote
 * participants. SPDP records feed note_remote_vendor, handle_remote_endpoints and
 * begin_handshake_with. These register proxies and, through the locked plugin, validate identities
 * and send the first request of each handshake. Received submessages go to handle_submessage,
 * which routes each one by entity ids to the stateless or volatile endpoint. poll drives the
 * volatile endpoints' timers and resends pending requests. The handshakes_ and remote_vendors_
 * maps, keyed by GUID prefix, and the last_resend_ time are shared state across these calls.
 */
#include "security/stack.hpp"

#include <limits>
#include <utility>
#include <variant>

#include "rtps/engine/reader_proxy.hpp"
#include "rtps/engine/writer_proxy.hpp"
#include "security/token.hpp"

namespace kaldrin::security {

namespace {

using DatagramList = std::vector<rtps::OutboundDatagram>;

// The volatile reader reassembles somewhat more than the largest generic
// message, so that an oversized message on the reliable stream is delivered
// and refused by the decoder instead of holding the stream back for good.
constexpr rtps::AssemblerCaps VOLATILE_ASSEMBLER_CAPS{8, 512 * 1024, 0xFFFF};
// Per-writer sample limit given to the volatile reader's configuration.
constexpr std::uint64_t VOLATILE_MAX_SAMPLES_PER_WRITER = 64;

// The writer GUID pairs the local prefix with the volatile-secure writer entity id; the other
// writer settings keep their defaults.
rtps::ReliableWriterConfig volatile_writer_config(const SecurityBuiltinStackConfig& c) {
    rtps::ReliableWriterConfig w;
    w.writer_guid = rtps::Guid{c.local_guid.prefix, VOLATILE_SECURE_WRITER_ID};
    w.vendor_id = c.vendor_id;
    w.heartbeat_period = c.volatile_heartbeat_period;
    return w;
}

rtps::ReliableReaderConfig volatile_reader_config(const SecurityBuiltinStackConfig& c) {
    rtps::ReliableReaderConfig r;
    r.guid = rtps::Guid{c.local_guid.prefix, VOLATILE_SECURE_READER_ID};
    r.vendor_id = c.vendor_id;
    r.max_samples_per_writer = VOLATILE_MAX_SAMPLES_PER_WRITER;
    r.assembler_caps = VOLATILE_ASSEMBLER_CAPS;
    return r;
}

// Moves the datagrams of more onto the end of out, keeping their order.
void append(DatagramList& out, DatagramList&& more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

}  // namespace

// ---------------------------------------------------------------------------
// PeerHandshake

std::expected<ParticipantGenericMessage, SecurityError> PeerHandshake::build_message(
    const rtps::Guid& local_guid, std::span<const std::uint8_t> token, const MessageIdentity& related) {
    // The current value is taken before the increment, so with the default start the first message
    // carries 1. At the maximum the counter stays put, and it advances even when the token then
    // fails to decode.
    const rtps::SequenceNumber sn = next_sequence;
    if (next_sequence != std::numeric_limits<rtps::SequenceNumber>::max()) ++next_sequence;

    // The consumed-byte count in holder->second is not used, so bytes after the first holder are
    // dropped.
    auto holder = token::decode_consumed(token, /*little_endian=*/true);
    if (!holder) return std::unexpected(std::move(holder.error()));

    ParticipantGenericMessage m;
    m.message_identity = MessageIdentity{local_guid, sn};
    m.related_message_identity = related;
    m.destination_participant_guid = remote_guid;
    // Both endpoint GUIDs are unknown, leaving the message addressed to the participant as a
    // whole.
    m.destination_endpoint_guid = rtps::GUID_UNKNOWN;
    m.source_endpoint_guid = rtps::GUID_UNKNOWN;
    m.message_class_id = std::string(AUTH_HANDSHAKE_CLASS_ID);
    m.message_data.push_back(std::move(holder->first));
    return m;
}

// ---------------------------------------------------------------------------
// SecurityBuiltinStack

SecurityBuiltinStack::SecurityBuiltinStack(SecurityBuiltinStackConfig config)
    : volatile_writer_(volatile_writer_config(config)),
      volatile_reader_(volatile_reader_config(config)),
      stateless_writer_(config.local_guid.prefix, config.vendor_id, config.stateless_first_sequence_number),
      plugin_(std::move(config.plugin)),
      local_identity_(config.local_identity),
      local_guid_(config.local_guid),
      local_prefix_(config.local_guid.prefix),
      last_resend_(config.initial_last_resend) {}

SecurityError SecurityBuiltinStack::handshake_write_failed() noexcept {
    return SecurityError::codec("stateless handshake: wire encode failed");
}

// A later announcement from the same prefix overwrites the stored vendor.
void SecurityBuiltinStack::note_remote_vendor(const rtps::GuidPrefix& sender_prefix, rtps::VendorId vendor_id) {
    remote_vendors_.insert_or_assign(sender_prefix, vendor_id);
}

void SecurityBuiltinStack::handle_remote_endpoints(const rtps::GuidPrefix& sender_prefix,
                                                   const rtps::records::ParticipantBuiltinTopicData& record) {
    // The local participant's own announcement is skipped so no proxies point back at itself.
    if (sender_prefix == local_prefix_) return;
    const std::uint32_t set = record.builtin_endpoint_set;
    // All bits of the mask must be set. A set holding only 0x00400000 yields false for the
    // stateless pair, so no stateless proxies are added.
    auto has = [set](std::uint32_t bits) { return (set & bits) == bits; };
    const bool stateless = has(BUILTIN_ENDPOINT_STATELESS_WRITER | BUILTIN_ENDPOINT_STATELESS_READER);
    const bool volatile_secure = has(BUILTIN_ENDPOINT_VOLATILE_SECURE_WRITER | BUILTIN_ENDPOINT_VOLATILE_SECURE_READER);
    if (!stateless && !volatile_secure) return;

    const std::vector<rtps::Locator> target = record.metatraffic_targets();

    auto reader_proxy = [&](rtps::EntityId reader, bool reliable) {
        rtps::ReaderProxy p;
        p.unicast_locators = target;
        p.remote_reader_guid = rtps::Guid{sender_prefix, reader};
        p.data_representation = 2;
        p.reliable = reliable;
        return p;
    };
    auto writer_proxy = [&](rtps::EntityId writer, rtps::ReliabilityKind reliability) {
        rtps::WriterProxy p;
        p.unicast_locators = target;
        p.remote_writer_guid = rtps::Guid{sender_prefix, writer};
        p.reliability_kind = reliability;
        return p;
    };

    if (stateless) {
        // Stateless endpoints are matched best-effort, and the volatile pair below as reliable.
        stateless_writer_.add_reader_proxy(reader_proxy(STATELESS_READER_ID, false));
        stateless_reader_.add_writer_proxy(writer_proxy(STATELESS_WRITER_ID, rtps::ReliabilityKind::BestEffort));
    }
    if (volatile_secure) {
        volatile_writer_.add_reader_proxy(reader_proxy(VOLATILE_SECURE_READER_ID, true));
        volatile_reader_.engine().add_writer_proxy(
            writer_proxy(VOLATILE_SECURE_WRITER_ID, rtps::ReliabilityKind::Reliable));
    }
}

SecurityBuiltinStack::Datagrams SecurityBuiltinStack::begin_handshake_with(
    const rtps::GuidPrefix& sender_prefix, const rtps::Guid& remote_participant,
    std::span<const std::uint8_t> identity_token) {
    // Without a plugin or local identity no peer is recorded, so a later call with both present
    // would start fresh.
    if (!plugin_ || !local_identity_) return DatagramList{};

    if (const auto known = handshakes_.find(sender_prefix); known != handshakes_.end()) {
        const PeerHandshake& peer = known->second;
        // A completed peer, or one where this side did not send a request, gets nothing; otherwise
        // the stored request is rewritten without any plugin call.
        if (peer.completion || !peer.pending_request) return DatagramList{};
        auto written = stateless_writer_.write(*peer.pending_request);
        if (!written) return std::unexpected(handshake_write_failed());
        return std::move(*written);
    }

    // The lexicographic comparison of the byte arrays decides which side sends the request; the
    // other side only records the peer.
    const bool local_is_lower = local_guid_.to_bytes() < remote_participant.to_bytes();

    PeerHandshake peer;
    peer.remote_guid = remote_participant;
    std::optional<std::vector<std::uint8_t>> request_token;
    {
        // The guard lives only in this block, so the plugin lock is released before the message is
        // built and written below.
        auto guard = plugin_->lock();
        if (!guard) return std::unexpected(SecurityError::fixed("auth mutex poisoned", SecurityError::LOCK_POISONED));
        // A held but empty plugin slot returns an empty result without recording the peer.
        AuthenticationPlugin* plugin = (**guard).get();
        if (plugin == nullptr) return DatagramList{};

        auto remote_identity = plugin->validate_remote_identity(*local_identity_, remote_participant, identity_token);
        if (!remote_identity) return std::unexpected(std::move(remote_identity.error()));
        peer.remote_identity = *remote_identity;

        // Only now, with the identity validated, may what the participant
        // announced about its vendor change how the plugin talks to it; and
        // the vendor counts only when it came from that very participant.
        const auto vendor = remote_vendors_.find(sender_prefix);
        const bool compat = vendor != remote_vendors_.end() && vendor->second == VENDOR_COMPAT_ID &&
                            remote_participant.prefix == sender_prefix;
        // The switch is set on every validated peer, so a non-matching peer turns it back to false
        // for the plugin.
        plugin->set_vendor_compat(compat);

        if (local_is_lower) {
            auto request = plugin->begin_handshake_request(*local_identity_, *remote_identity);
            if (!request) return std::unexpected(std::move(request.error()));
            peer.handshake_handle = request->handle;
            request_token = std::move(request->token);
        }
    }

    // On the side that does not begin, the peer is recorded without a request, so repeated calls
    // return empty through the known-peer branch.
    if (!request_token) {
        handshakes_.insert_or_assign(sender_prefix, std::move(peer));
        return DatagramList{};
    }
    // The related identity is all default values because a request answers no earlier message.
    auto message = peer.build_message(local_guid_, *request_token, MessageIdentity{});
    if (!message) return std::unexpected(std::move(message.error()));
    peer.pending_request = *message;
    auto written = stateless_writer_.write(*message);
    if (!written) return std::unexpected(handshake_write_failed());
    // The peer is stored only after a successful write, so on failure nothing is kept, including
    // the sequence number it consumed.
    handshakes_.insert_or_assign(sender_prefix, std::move(peer));
    return std::move(*written);
}

rtps::OutboundResult SecurityBuiltinStack::poll(foundation::Duration now) {
    DatagramList out;
    // Volatile writer output comes first, then the reader's acknowledgements, then handshake
    // resends.
    auto writer = volatile_writer_.tick(now);
    if (!writer) return std::unexpected(writer.error());
    out = std::move(*writer);
    auto reader = volatile_reader_.engine().tick_outbound(now);
    if (!reader) return std::unexpected(reader.error());
    append(out, std::move(*reader));

    // For example, with a last pass at 1000 ms, now = 1400 returns early and now = 1500 resends
    // and stores 1500. The saturating addition keeps a time near the maximum from wrapping.
    if (now < last_resend_.saturating_add(HANDSHAKE_RESEND_PERIOD)) return out;
    last_resend_ = now;
    // The map iterates in prefix order, which fixes the order of the resent requests.
    for (const auto& [prefix, peer] : handshakes_) {
        if (peer.completion || !peer.pending_request) continue;
        auto written = stateless_writer_.write(*peer.pending_request);
        // The stateless writer's own error is passed on here, unlike begin_handshake_with, which
        // replaces it with a fixed text.
        if (!written) return std::unexpected(written.error());
        append(out, std::move(*written));
    }
    return out;
}

SecurityBuiltinStack::Messages SecurityBuiltinStack::handle_submessage(const rtps::GuidPrefix& source_prefix,
                                                                       const rtps::ParsedSubmessage& submessage,
                                                                       foundation::Duration now) {
    using Found = std::vector<ParticipantGenericMessage>;
    // Either id is enough, so DATA with an unknown reader id from the stateless writer is still
    // taken as stateless.
    auto stateless = [](const rtps::EntityId& reader, const rtps::EntityId& writer) {
        return reader == STATELESS_READER_ID || writer == STATELESS_WRITER_ID;
    };

    if (const auto* data = std::get_if<rtps::DataSubmessage>(&submessage)) {
        if (stateless(data->reader_id, data->writer_id)) {
            // Each stateless DATA is decoded on its own into exactly one message, without going
            // through the stored stateless reader.
            auto message = StatelessMessageReader::handle_data(*data);
            if (!message) return std::unexpected(std::move(message.error()));
            Found out;
            out.push_back(std::move(*message));
            return out;
        }
        // Volatile DATA is matched by reader id only.
        if (data->reader_id == VOLATILE_SECURE_READER_ID) return volatile_reader_.handle_data(source_prefix, *data);
    } else if (const auto* frag = std::get_if<rtps::DataFragSubmessage>(&submessage)) {
        if (stateless(frag->reader_id, frag->writer_id))
            return stateless_reader_.handle_data_frag(source_prefix, *frag);
        if (frag->reader_id == VOLATILE_SECURE_READER_ID) {
            return volatile_reader_.handle_data_frag(source_prefix, *frag, now);
        }
    } else if (const auto* hb = std::get_if<rtps::HeartbeatSubmessage>(&submessage)) {
        // A heartbeat sent to no particular reader is accepted when it comes from the
        // volatile-secure writer.
        if (hb->reader_id == VOLATILE_SECURE_READER_ID ||
            (hb->reader_id.is_unknown() && hb->writer_id == VOLATILE_SECURE_WRITER_ID)) {
            return volatile_reader_.handle_heartbeat(source_prefix, *hb, now);
        }
    } else if (const auto* ack = std::get_if<rtps::AckNackSubmessage>(&submessage)) {
        if (ack->writer_id == VOLATILE_SECURE_WRITER_ID) {
            // The remote reader's GUID is rebuilt from the datagram's prefix; any answer this
            // causes is sent on the next poll.
            volatile_writer_.handle_acknack(rtps::Guid{source_prefix, ack->reader_id}, *ack);
        }
    } else if (const auto* nack = std::get_if<rtps::NackFragSubmessage>(&submessage)) {
        if (nack->writer_id == VOLATILE_SECURE_WRITER_ID) {
            volatile_writer_.handle_nackfrag(rtps::Guid{source_prefix, nack->reader_id}, *nack);
        }
    } else if (const auto* gap = std::get_if<rtps::GapSubmessage>(&submessage)) {
        if (gap->reader_id == VOLATILE_SECURE_READER_ID) return volatile_reader_.handle_gap(source_prefix, *gap);
    }
    // Reached by matched ACKNACK and NACK_FRAG, and by anything not routed above, which yields no
    // messages.
    return Found{};
}

}  // namespace kaldrin::security
