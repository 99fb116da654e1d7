#pragma once
// AuthenticationPlugin: the DDS Security authentication plugin as the secure
// built-in stack sees it. The system supplies no plugin; whoever installs a
// secure built-in stack brings one.
//
//   SharedAuthenticationPlugin plugin = share_plugin(std::make_unique<MyPlugin>());
//   if (auto g = plugin->lock()) {                       // poisoned: a holder failed
//       auto local = (**g)->validate_local_identity(participant_guid);
//       auto remote = (**g)->validate_remote_identity(*local, remote_guid, token_bytes);
//       (**g)->set_vendor_compat(true);
//       auto request = (**g)->begin_handshake_request(*local, *remote);
//   }
//
// Handles are the plugin's own 64-bit values; their meaning, the content of
// the tokens and what the vendor switch changes are the plugin's business.
// Token bytes are DataHolder encodings (token.hpp), little-endian.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "foundation/guarded.hpp"
#include "rtps/wire/wire_types.hpp"
#include "security/security_error.hpp"

namespace kaldrin::security {

using IdentityHandle = std::uint64_t;
using HandshakeHandle = std::uint64_t;

// What begin_handshake_request gives: the handle of the new handshake and,
// when the plugin wants a request sent, the request token bytes.
struct HandshakeRequest {
    HandshakeHandle handle = 0;
    std::optional<std::vector<std::uint8_t>> token;
};

class AuthenticationPlugin {
public:
    virtual ~AuthenticationPlugin() = default;

    // The local participant's identity (called by whoever builds the stack,
    // never by the stack itself).
    virtual std::expected<IdentityHandle, SecurityError> validate_local_identity(const rtps::Guid& participant) = 0;
    // A remote participant's identity from the token bytes it announced.
    virtual std::expected<IdentityHandle, SecurityError> validate_remote_identity(
        IdentityHandle local, const rtps::Guid& remote_participant, std::span<const std::uint8_t> identity_token) = 0;
    // True when the participant about to be handshaken with announced the
    // vendor id 01 03 (and its identity has been validated).
    virtual void set_vendor_compat(bool enabled) = 0;
    // Starts a handshake as the initiating side.
    virtual std::expected<HandshakeRequest, SecurityError> begin_handshake_request(IdentityHandle local,
                                                                                   IdentityHandle remote) = 0;
};

// A plugin shared between its owner and the stack, behind its own mutex. The
// stack takes it only while it holds its own lock (stack, then plugin).
using GuardedAuthenticationPlugin = foundation::Guarded<std::unique_ptr<AuthenticationPlugin>>;
using SharedAuthenticationPlugin = std::shared_ptr<GuardedAuthenticationPlugin>;

inline SharedAuthenticationPlugin share_plugin(std::unique_ptr<AuthenticationPlugin> plugin) {
    return std::make_shared<GuardedAuthenticationPlugin>(std::move(plugin));
}

}  // namespace kaldrin::security
