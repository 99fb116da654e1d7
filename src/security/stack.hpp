#pragma once
// SecurityBuiltinStack: the four DDS Security built-in message endpoints of
// the local participant (participant stateless writer and reader, volatile-
// secure writer and reader) and the first authentication step with each
// remote participant, driven through an authentication plugin.
//
// Nothing in the system builds a stack. Whoever installs one keeps it behind
// its own mutex and calls, with that mutex held:
//
//   SecurityBuiltinStack stack(SecurityBuiltinStackConfig{
//       .local_guid = participant_guid, .plugin = plugin, .local_identity = identity});
//   // every accepted SPDP announcement of another participant:
//   stack.note_remote_vendor(sender_prefix, sender_vendor_id);
//   stack.handle_remote_endpoints(sender_prefix, record);
//   if (record.identity_token)
//       send(stack.begin_handshake_with(sender_prefix, record.participant_guid, *record.identity_token));
//   // every received metatraffic datagram, each submessage in order:
//   (void)stack.handle_submessage(parsed.guid_prefix, submessage, now);
//   // every protocol tick:
//   send(stack.poll(now));
//
// The stack never touches sockets or clocks: `now` is the reliability
// engine's clock, and every operation returns the datagrams to send.
//
// Handshakes: for each remote participant that announces an identity token,
// the plugin validates the identity; the participant with the lower GUID
// (16 bytes compared unsigned, first byte most significant) begins the
// handshake and sends the request over the stateless writer, to that
// participant only. A pending request is sent again on `poll` at most every
// 500 ms (one timer for the whole stack) until the handshake completes, which
// nothing in the system does yet. Received messages (replies included) are
// returned to the caller and not fed back into the stack.
//
// The vendor switch of the plugin is set only for a participant the plugin
// has just validated, and true only when that very participant (its record's
// prefix is the prefix of the datagram that announced it) announced the
// vendor id 01 03. A participant whose identity is refused never changes it.
//
// Lock order: the stack's mutex, then the plugin's; the plugin's is released
// before any message is built or written.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "foundation/time.hpp"
#include "rtps/engine/reliable_writer.hpp"
#include "rtps/records/participant_data.hpp"
#include "rtps/wire/datagram.hpp"
#include "rtps/wire/message_builder.hpp"
#include "rtps/wire/wire_types.hpp"
#include "security/authentication.hpp"
#include "security/generic_message.hpp"
#include "security/security_error.hpp"
#include "security/stateless.hpp"
#include "security/volatile_secure.hpp"

namespace kaldrin::security {

// Bits of a participant's builtin-endpoint set naming its secure message
// endpoints.
inline constexpr std::uint32_t BUILTIN_ENDPOINT_STATELESS_WRITER = 0x00400000;
inline constexpr std::uint32_t BUILTIN_ENDPOINT_STATELESS_READER = 0x00800000;
inline constexpr std::uint32_t BUILTIN_ENDPOINT_VOLATILE_SECURE_WRITER = 0x01000000;
inline constexpr std::uint32_t BUILTIN_ENDPOINT_VOLATILE_SECURE_READER = 0x02000000;

// The vendor whose participants get the plugin's compatibility switch.
inline constexpr rtps::VendorId VENDOR_COMPAT_ID{{0x01, 0x03}};

// How often pending handshake requests are sent again.
inline constexpr foundation::Duration HANDSHAKE_RESEND_PERIOD = foundation::Duration::from_millis(500);

// One remote participant whose handshake has begun.
struct PeerHandshake {
    // The plugin's handle when this side began the handshake.
    std::optional<HandshakeHandle> handshake_handle;
    // Set when the handshake is complete (nothing sets it yet); pending
    // requests are sent again only while it is absent.
    std::optional<std::uint64_t> completion;
    // The last request sent to this peer, kept for sending again.
    std::optional<ParticipantGenericMessage> pending_request;
    IdentityHandle remote_identity = 0;
    rtps::Guid remote_guid{};
    // Sequence number of the next message to this peer.
    rtps::SequenceNumber next_sequence = 1;

    // A handshake message to this peer: message identity (local GUID, the
    // next sequence, which then advances and stays at the largest value once
    // reached), the given related identity, destination = the peer's GUID,
    // class "dds.sec.auth", and the one holder decoded from `token` (bytes
    // after it are ignored; a decode error is returned).
    std::expected<ParticipantGenericMessage, SecurityError> build_message(const rtps::Guid& local_guid,
                                                                          std::span<const std::uint8_t> token,
                                                                          const MessageIdentity& related);
};

struct SecurityBuiltinStackConfig {
    // The local participant's GUID (prefix and the participant entity id).
    rtps::Guid local_guid{};
    rtps::VendorId vendor_id = rtps::VENDORID_KALDRIN;
    // Absent (null): no handshakes.
    SharedAuthenticationPlugin plugin{};
    // The local participant's identity in the plugin; absent: no handshakes.
    std::optional<IdentityHandle> local_identity{};
    rtps::SequenceNumber stateless_first_sequence_number = 1;
    // Start of the (virtual) last re-send pass.
    foundation::Duration initial_last_resend = foundation::Duration::zero();
    foundation::Duration volatile_heartbeat_period = foundation::Duration::from_millis(100);
};

class SecurityBuiltinStack {
public:
    using Datagrams = std::expected<std::vector<rtps::OutboundDatagram>, SecurityError>;
    using Messages = std::expected<std::vector<ParticipantGenericMessage>, SecurityError>;

    explicit SecurityBuiltinStack(SecurityBuiltinStackConfig config);

    // Records (or replaces) the vendor id a remote participant announced in
    // the header of its SPDP message.
    void note_remote_vendor(const rtps::GuidPrefix& sender_prefix, rtps::VendorId vendor_id);

    // Matches the secure message endpoints a remote participant announces
    // (both bits of a pair needed); the local participant's own announcement
    // changes nothing. Proxies target the record's metatraffic unicast
    // locator, else its default unicast locator, else nothing.
    void handle_remote_endpoints(const rtps::GuidPrefix& sender_prefix,
                                 const rtps::records::ParticipantBuiltinTopicData& record);

    // Begins authentication with a participant that announced an identity
    // token (see Handshakes above). Empty without plugin or local identity; a
    // known peer gets its pending request again (and no plugin call). Errors:
    // the plugin's, unchanged; "auth mutex poisoned" (kind 6);
    // "stateless handshake: wire encode failed" (kind 4); the request token's
    // decode error. On error the peer is not recorded.
    Datagrams begin_handshake_with(const rtps::GuidPrefix& sender_prefix, const rtps::Guid& remote_participant,
                                   std::span<const std::uint8_t> identity_token);

    // Periodic work: the volatile writer's tick, then the volatile reader's
    // acknowledgements, then (at most every 500 ms) the pending handshake
    // requests again, in peer prefix order. A time earlier than the last
    // re-send pass sends no requests and keeps that time.
    rtps::OutboundResult poll(foundation::Duration now);

    // One received submessage of a datagram from `source_prefix`, handed to
    // the endpoint its ids name:
    //   DATA      stateless reader/writer id: decoded as a generic message;
    //             volatile-secure reader id: the volatile reader
    //   DATA_FRAG stateless: the stateless reader; volatile: the volatile reader
    //   HEARTBEAT volatile reader id, or unknown reader and volatile writer id
    //   ACKNACK, NACK_FRAG  volatile writer id: the volatile writer
    //   GAP       volatile reader id
    // Any other submessage is ignored. Returns the messages that became
    // available (in order), or the first decode error. Answers the call makes
    // due leave on the next poll.
    Messages handle_submessage(const rtps::GuidPrefix& source_prefix, const rtps::ParsedSubmessage& submessage,
                               foundation::Duration now);

    rtps::ReliableWriter& volatile_writer() noexcept { return volatile_writer_; }
    VolatileSecureMessageReader& volatile_reader() noexcept { return volatile_reader_; }
    StatelessMessageWriter& stateless_writer() noexcept { return stateless_writer_; }
    StatelessMessageReader& stateless_reader() noexcept { return stateless_reader_; }
    const rtps::ReliableWriter& volatile_writer() const noexcept { return volatile_writer_; }
    const VolatileSecureMessageReader& volatile_reader() const noexcept { return volatile_reader_; }
    const StatelessMessageWriter& stateless_writer() const noexcept { return stateless_writer_; }
    const StatelessMessageReader& stateless_reader() const noexcept { return stateless_reader_; }

    const std::map<rtps::GuidPrefix, PeerHandshake>& handshakes() const noexcept { return handshakes_; }
    const std::map<rtps::GuidPrefix, rtps::VendorId>& remote_vendors() const noexcept { return remote_vendors_; }
    foundation::Duration last_resend() const noexcept { return last_resend_; }
    const rtps::Guid& local_guid() const noexcept { return local_guid_; }

private:
    // "stateless handshake: wire encode failed" for a failed stateless write.
    static SecurityError handshake_write_failed() noexcept;

    rtps::ReliableWriter volatile_writer_;
    VolatileSecureMessageReader volatile_reader_;
    StatelessMessageWriter stateless_writer_;
    StatelessMessageReader stateless_reader_;
    SharedAuthenticationPlugin plugin_;
    std::optional<IdentityHandle> local_identity_;
    rtps::Guid local_guid_;
    rtps::GuidPrefix local_prefix_;
    std::map<rtps::GuidPrefix, PeerHandshake> handshakes_;
    std::map<rtps::GuidPrefix, rtps::VendorId> remote_vendors_;
    foundation::Duration last_resend_;
};

}  // namespace kaldrin::security
