#pragma once
// The SEDP endpoints of one participant: their entity ids, the built-in
// endpoint bits that match them with a remote participant's counterparts, the
// publications writer with its announce operations, and the record readers,
// thin layers over ReliableReader that decode what the engine releases.
//
//   SedpPublicationsWriter w(config);
//   w.announce(record);                                   // DATA / DATA_FRAG to matched readers
//   w.announce_with_shm_locator(record, locator_bytes);   // same, with PID 0x8001 added
//
//   SedpPublicationsReader r(make_sedp_reader(guid, vendor, placeholder, {}));
//   auto released = r.handle_data(source_prefix, data);   // released.changes, in order
//
// A record reader accepts a record only from the participant that owns it
// (the prefix of the record's endpoint GUID equals the prefix of the writer
// that sent it); a record claiming another participant's endpoint is dropped
// and counted. A released sample that is no record (a malformed one, or a
// key-only sample that is no disposal) is skipped and counted; the samples
// beside it are kept. A disposal or unregistration of an endpoint (key-only
// payload or PID_KEY_HASH, with status info) is reported as such, under the
// same ownership rule.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "foundation/time.hpp"
#include "rtps/engine/reliable_reader.hpp"
#include "rtps/engine/reliable_writer.hpp"
#include "rtps/records/publication_data.hpp"
#include "rtps/records/subscription_data.hpp"
#include "rtps/wire/submessages.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::discovery {

// Built-in endpoint set bits (of a participant record) for the SEDP endpoints.
namespace builtin_endpoint {
inline constexpr std::uint32_t PUBLICATIONS_ANNOUNCER = 1u << 2;
inline constexpr std::uint32_t PUBLICATIONS_DETECTOR = 1u << 3;
inline constexpr std::uint32_t SUBSCRIPTIONS_ANNOUNCER = 1u << 4;
inline constexpr std::uint32_t SUBSCRIPTIONS_DETECTOR = 1u << 5;
inline constexpr std::uint32_t SECURE_PUBLICATIONS_ANNOUNCER = 1u << 16;
inline constexpr std::uint32_t SECURE_PUBLICATIONS_DETECTOR = 1u << 17;
inline constexpr std::uint32_t SECURE_SUBSCRIPTIONS_ANNOUNCER = 1u << 18;
inline constexpr std::uint32_t SECURE_SUBSCRIPTIONS_DETECTOR = 1u << 19;
}  // namespace builtin_endpoint

// Settings of the SEDP writers and readers.
inline constexpr std::uint64_t SEDP_HISTORY_DEPTH = 256;
inline constexpr std::uint64_t SEDP_MTU = 1472;
inline constexpr std::uint32_t SEDP_FRAGMENT_SIZE = 1344;
inline constexpr foundation::Duration SEDP_HEARTBEAT_PERIOD = foundation::Duration::from_millis(100);
inline constexpr std::uint64_t SEDP_MAX_SAMPLES_PER_WRITER = 256;
inline constexpr rtps::AssemblerCaps SEDP_ASSEMBLER_CAPS{64, 1048576, 65535};

// The writer settings every SEDP writer is built with.
rtps::ReliableWriterConfig sedp_writer_config(const rtps::Guid& writer_guid, rtps::VendorId vendor_id);

// A reliable reader with the SEDP reader settings and one writer proxy for
// `remote_writer` at `unicast_locators` (no multicast locators).
rtps::ReliableReader make_sedp_reader(const rtps::Guid& reader_guid, rtps::VendorId vendor_id,
                                      const rtps::Guid& remote_writer, std::vector<rtps::Locator> unicast_locators);

class SedpPublicationsWriter {
public:
    explicit SedpPublicationsWriter(rtps::ReliableWriterConfig config) : writer_(std::move(config)) {}

    // Encodes the record (PL_CDR_LE) and writes it: the datagrams for every
    // matched remote publications reader, or the encoding or writer error.
    rtps::OutboundResult announce(const rtps::records::PublicationBuiltinTopicData& record);
    // The same with the shared-memory locator parameter (PID 0x8001) added
    // to the encoded record.
    rtps::OutboundResult announce_with_shm_locator(const rtps::records::PublicationBuiltinTopicData& record,
                                                 std::span<const std::uint8_t> shm_locator);

    rtps::ReliableWriter& writer() noexcept { return writer_; }
    const rtps::ReliableWriter& writer() const noexcept { return writer_; }

private:
    rtps::ReliableWriter writer_;
};

// A remote endpoint its owner disposed or unregistered.
struct EndpointDisposal {
    rtps::Guid endpoint;
    rtps::ChangeKind kind = rtps::ChangeKind::NotAliveDisposedUnregistered;

    friend bool operator==(const EndpointDisposal&, const EndpointDisposal&) = default;
};

// What one reader operation released, in sequence order.
template <class Record>
struct SedpReleased {
    std::vector<std::variant<Record, EndpointDisposal>> changes;
    // Released samples that held no usable record, skipped.
    std::uint64_t undecodable = 0;
    // Records and disposals naming another participant's endpoint, dropped.
    std::uint64_t foreign = 0;
};

template <class Record>
class SedpRecordReader {
public:
    explicit SedpRecordReader(rtps::ReliableReader reader) : reader_(std::move(reader)) {}

    SedpReleased<Record> handle_data(const rtps::GuidPrefix& source, const rtps::DataSubmessage& data);
    SedpReleased<Record> handle_data_frag(const rtps::GuidPrefix& source, const rtps::DataFragSubmessage& fragment,
                                          foundation::Duration now);
    SedpReleased<Record> handle_gap(const rtps::GuidPrefix& source, const rtps::GapSubmessage& gap);
    // A HEARTBEAT may release changes whose predecessors the writer no
    // longer offers.
    SedpReleased<Record> handle_heartbeat(const rtps::GuidPrefix& source, const rtps::HeartbeatSubmessage& heartbeat,
                                          foundation::Duration now);

    rtps::ReliableReader& reliable_reader() noexcept { return reader_; }
    const rtps::ReliableReader& reliable_reader() const noexcept { return reader_; }

private:
    SedpReleased<Record> decode(const std::vector<rtps::DeliveredSample>& samples) const;

    rtps::ReliableReader reader_;
};

using SedpPublicationsReader = SedpRecordReader<rtps::records::PublicationBuiltinTopicData>;
using SedpSubscriptionsReader = SedpRecordReader<rtps::records::SubscriptionBuiltinTopicData>;

extern template class SedpRecordReader<rtps::records::PublicationBuiltinTopicData>;
extern template class SedpRecordReader<rtps::records::SubscriptionBuiltinTopicData>;

}  // namespace kaldrin::discovery
