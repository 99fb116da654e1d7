#pragma once
// Helpers shared by the roads of the user endpoint layer: the registry, the
// write road, matching and the receive road. Internal to the runtime.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dcps/runtime/endpoint_slots.hpp"
#include "foundation/time.hpp"
#include "rtps/engine/history_cache.hpp"
#include "rtps/wire/message_builder.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;
struct RuntimeConfig;

// TRANSIENT_LOCAL, TRANSIENT and PERSISTENT: the writer gives late joiners
// the samples it keeps.
constexpr bool is_durable(std::uint32_t durability_kind) noexcept { return durability_kind >= 1; }
// TRANSIENT and PERSISTENT: the writer has a durability backend.
constexpr bool has_backend_durability(std::uint32_t durability_kind) noexcept { return durability_kind >= 2; }

// Unacknowledged octets a reliable KEEP_ALL writer may have in flight to a
// reader in another process: about half of what the receive socket holds by
// default, so a burst of large samples does not overrun the reader's socket
// (every sample it drops would have to be repaired). It also bounds the
// octets a KEEP_LAST writer keeps in changes pushed out of their instance's
// depth for readers that have not acknowledged them.
constexpr std::uint64_t UNACKED_OCTETS_BUDGET = 512 * 1024;

// Octets of payload a user reader keeps for each remote writer beside its
// history: samples that arrived out of order, or that found the history full
// (held unacknowledged until a take makes room). What passes it stays
// missing and is asked for again, so a reader's memory follows its QoS
// plus this much per writer, whatever its writers send.
constexpr std::uint64_t HELD_OCTETS_PER_WRITER = 1024 * 1024;

// The 4-byte encapsulation header a writer puts in front of its samples:
// from the representation in use (the first of the writer's own list, else
// of the runtime's offer, else XCDR1) and the writer's extensibility.
std::array<std::uint8_t, 4> encapsulation_header(const std::optional<std::vector<std::int16_t>>& writer_representation,
                                                 const RuntimeConfig& config, std::uint8_t extensibility) noexcept;

// The serialized key a dispose or unregister DATA carries: the key holder
// (the key fields serialized big-endian, as hashed) behind the big-endian
// encapsulation header of the writer's representation, padded to four bytes
// (the padding counted in the options). Empty for a writer whose samples are
// not of a final type, whose key is no plain serialization of the holder, and
// for an empty holder.
std::vector<std::uint8_t> key_only_payload(const std::array<std::uint8_t, 4>& sample_header,
                                           std::span<const std::uint8_t> key_holder);

// Whether the first four payload bytes name a known representation (CDR,
// PL_CDR, CDR2, D_CDR2, PL_CDR2, either byte order).
bool is_known_encapsulation(std::span<const std::uint8_t> payload) noexcept;
// Whether that representation is an XCDR2 one (identifiers 0x0006 to 0x000B).
bool is_xcdr2_encapsulation(std::span<const std::uint8_t> payload) noexcept;

// The user change kind of writer status bits (1 disposed, 2 unregistered).
rtps::ChangeKind lifecycle_kind_of(std::uint32_t status_bits) noexcept;

// The other live runtimes of the process in this runtime's domain and SPDP
// multicast group; empty unless at least two runtimes are registered.
std::vector<std::shared_ptr<DcpsRuntime>> in_process_peers(const DcpsRuntime& runtime);

// Sends a datagram to each of its targets of a known kind through the user
// transport; failures are ignored (traced when `trace` and
// KALDRIN_TRACE_SEND_ERR is "1").
void send_user_datagram(DcpsRuntime& runtime, const rtps::OutboundDatagram& datagram, bool trace);
// The same for each datagram, then hands each to every in-process peer's
// receive road (at the peer's own protocol time).
void send_and_hand_off(DcpsRuntime& runtime, std::span<const rtps::OutboundDatagram> datagrams,
                       std::span<const std::shared_ptr<DcpsRuntime>> peers, bool trace);

// Hands the buffers of sent datagrams back to the writer that built them.
void recycle_datagrams(rtps::ReliableWriter& writer, std::vector<rtps::OutboundDatagram>& datagrams);

// The host id of a GUID prefix: its first four bytes.
bool same_host(const rtps::GuidPrefix& a, const rtps::GuidPrefix& b) noexcept;

// Chooses a writer's fragmentation from where its readers live: 63000-byte
// fragments in 64000-byte datagrams when every reader proxy is on this host,
// 1344 and 1472 otherwise.
void apply_fragmentation(rtps::ReliableWriter& writer, const rtps::GuidPrefix& local_prefix);

// Takes a durable writer's backend samples into its history (slot locked):
// each becomes a change of its instance with a fresh number, the sample limit
// temporarily widened so that none is lost but the newest of each instance up
// to the history depth; the datagrams for readers already in step
// are appended to `out`. Sets `replayed` unless the backend failed.
void take_backend_into_history(UserWriterSlot& slot, std::span<const DurabilitySample> samples,
                               const std::array<std::uint8_t, 4>& header, std::vector<rtps::OutboundDatagram>& out);
// The backend's samples of the writer's topic, or nothing when it fails.
// Runs without any lock of the runtime.
std::optional<std::vector<DurabilitySample>> backend_samples(DurabilityBackend& backend, std::string_view topic);

}  // namespace kaldrin::dcps
