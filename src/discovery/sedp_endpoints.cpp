/*
 * Builds SEDP writers and readers with fixed settings, encodes outgoing publication records onto a
 * reliable writer, and turns the samples a reliable reader releases into decoded records or
 * disposals. Each handle_* method forwards its submessage to the underlying ReliableReader and
 * passes whatever that releases to decode. decode sorts each sample by change kind and checks that
 * the named endpoint belongs to the sending writer's participant. It keeps a tally of the samples
 * it rejects. The two record types are instantiated explicitly at the end.
 */
#include "discovery/sedp_endpoints.hpp"

#include <utility>

#include "discovery/lifecycle_key.hpp"
#include "rtps/records/record_codecs.hpp"
#include "rtps/wire/parameter_list.hpp"

namespace kaldrin::discovery {

namespace {

// Saturating increment: it stops at UINT64_MAX instead of wrapping back to zero.
void count(std::uint64_t& counter) noexcept {
    if (counter != UINT64_MAX) ++counter;
}

}  // namespace

rtps::ReliableWriterConfig sedp_writer_config(const rtps::Guid& writer_guid, rtps::VendorId vendor_id) {
    rtps::ReliableWriterConfig c;
    c.writer_guid = writer_guid;
    c.vendor_id = vendor_id;
    // Keeps the last SEDP_HISTORY_DEPTH (256) changes, and max_samples is set to the same depth.
    c.history_limit = rtps::HistoryLimit::keep_last(SEDP_HISTORY_DEPTH);
    c.max_samples = SEDP_HISTORY_DEPTH;
    c.mtu = SEDP_MTU;
    c.fragment_size = SEDP_FRAGMENT_SIZE;
    c.heartbeat_period = SEDP_HEARTBEAT_PERIOD;
    return c;
}

rtps::ReliableReader make_sedp_reader(const rtps::Guid& reader_guid, rtps::VendorId vendor_id,
                                      const rtps::Guid& remote_writer, std::vector<rtps::Locator> unicast_locators) {
    rtps::ReliableReaderConfig c;
    c.guid = reader_guid;
    c.vendor_id = vendor_id;
    // A zero delay means the reader does not wait before it answers a heartbeat.
    c.acknack_delay = foundation::Duration::zero();
    c.max_samples_per_writer = SEDP_MAX_SAMPLES_PER_WRITER;
    c.assembler_caps = SEDP_ASSEMBLER_CAPS;
    rtps::WriterProxy proxy;
    proxy.unicast_locators = std::move(unicast_locators);
    proxy.remote_writer_guid = remote_writer;
    // This single proxy is the only writer the reader starts with; unmatched_reader passes a
    // placeholder here and removes it again.
    c.writer_proxies.push_back(std::move(proxy));
    return rtps::ReliableReader(std::move(c));
}

// ---------------------------------------------------------------------------
// Publications writer

rtps::OutboundResult SedpPublicationsWriter::announce(const rtps::records::PublicationBuiltinTopicData& record) {
    // An encoding failure returns before the writer is touched, so nothing enters its history.
    auto encoded = record.to_pl_cdr_le();
    if (!encoded) return std::unexpected(encoded.error());
    return writer_.write(*encoded);
}

rtps::OutboundResult SedpPublicationsWriter::announce_with_shm_locator(
    const rtps::records::PublicationBuiltinTopicData& record, std::span<const std::uint8_t> shm_locator) {
    auto encoded = record.to_pl_cdr_le();
    if (!encoded) return std::unexpected(encoded.error());
    // The locator is spliced into the bytes already encoded; a failed injection also returns
    // before anything is written.
    if (auto ok = rtps::records::inject_pid_shm_locator(*encoded, shm_locator); !ok) {
        return std::unexpected(ok.error());
    }
    return writer_.write(*encoded);
}

// ---------------------------------------------------------------------------
// Record readers

template <class Record>
SedpReleased<Record> SedpRecordReader<Record>::decode(const std::vector<rtps::DeliveredSample>& samples) const {
    SedpReleased<Record> out;
    out.changes.reserve(samples.size());
    for (const rtps::DeliveredSample& sample : samples) {
        const std::span<const std::uint8_t> payload = rtps::octets_of(sample.payload);
        // The prefix of the writer that sent the sample; every accepted record or disposal must
        // name an endpoint under it.
        const rtps::GuidPrefix& owner = sample.writer_guid.prefix;
        // Any non-Alive kind carries only a key, so the endpoint GUID comes from the key-only
        // payload or from the key hash.
        if (sample.kind != rtps::ChangeKind::Alive) {
            const auto key = lifecycle_key_guid(payload, sample.key_hash, rtps::pid::PID_ENDPOINT_GUID);
            // No GUID at all counts as undecodable and a GUID under another prefix counts as
            // foreign; both are dropped while the loop goes on with the next sample.
            if (!key) {
                count(out.undecodable);
            } else if (key->prefix != owner) {
                count(out.foreign);
            } else {
                out.changes.emplace_back(EndpointDisposal{*key, sample.kind});
            }
            continue;
        }
        // An Alive sample must decode as a full record; for example, a publication sent by writer
        // prefix A that claims endpoint prefix B lands in foreign, not in changes.
        auto record = Record::from_pl_cdr_le(payload);
        if (!record) {
            count(out.undecodable);
        } else if (record->endpoint_guid.prefix != owner) {
            count(out.foreign);
        } else {
            out.changes.emplace_back(std::move(*record));
        }
    }
    return out;
}

template <class Record>
SedpReleased<Record> SedpRecordReader<Record>::handle_data(const rtps::GuidPrefix& source,
                                                           const rtps::DataSubmessage& data) {
    // Samples are decoded in the order the reliable reader releases them, so changes keeps that
    // order.
    return decode(reader_.handle_data(source, data));
}

template <class Record>
SedpReleased<Record> SedpRecordReader<Record>::handle_data_frag(const rtps::GuidPrefix& source,
                                                                const rtps::DataFragSubmessage& fragment,
                                                                foundation::Duration now) {
    return decode(reader_.handle_data_frag(source, fragment, now));
}

template <class Record>
SedpReleased<Record> SedpRecordReader<Record>::handle_gap(const rtps::GuidPrefix& source,
                                                          const rtps::GapSubmessage& gap) {
    return decode(reader_.handle_gap(source, gap));
}

template <class Record>
SedpReleased<Record> SedpRecordReader<Record>::handle_heartbeat(const rtps::GuidPrefix& source,
                                                                const rtps::HeartbeatSubmessage& heartbeat,
                                                                foundation::Duration now) {
    // A heartbeat can release samples too, so its result passes through the same decode.
    return decode(reader_.handle_heartbeat(source, heartbeat, now));
}

// Matches the extern declarations in the header; these two record types are the only ones
// compiled.
template class SedpRecordReader<rtps::records::PublicationBuiltinTopicData>;
template class SedpRecordReader<rtps::records::SubscriptionBuiltinTopicData>;

}  // namespace kaldrin::discovery
