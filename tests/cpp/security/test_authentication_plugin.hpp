#pragma once
// A small authentication plugin for the tests of the secure built-in stack
// (the system ships none). It keeps a log of every call, so tests can check
// what the stack asked and in which order, and can be told to fail.
//
// Tokens are DataHolders:
//   identity token  class "kaldrin.test.identity", property "participant" =
//                   the participant GUID as 32 hex digits
//   request token   class "kaldrin.test.handshake.request", properties
//                   "initiator" and "responder" (GUIDs as hex), binary
//                   property "challenge" (8 bytes: the handshake handle)
// validate_remote_identity accepts an identity token only when it names the
// participant being validated.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtps/wire/wire_types.hpp"
#include "security/authentication.hpp"
#include "security/security_error.hpp"
#include "security/token.hpp"

namespace kaldrin::security::test {

inline constexpr const char* IDENTITY_CLASS = "kaldrin.test.identity";
inline constexpr const char* REQUEST_CLASS = "kaldrin.test.handshake.request";
// Kind of the errors this plugin reports.
inline constexpr std::uint8_t PLUGIN_ERROR_KIND = 1;

inline std::string hex_of(const rtps::Guid& guid) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : guid.to_bytes()) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

inline std::vector<std::uint8_t> identity_token_for(const rtps::Guid& participant) {
    DataHolder h;
    h.class_id = IDENTITY_CLASS;
    h.properties.push_back({"participant", hex_of(participant)});
    return h.to_cdr_le();
}

// The value of a property of a holder, or "".
inline std::string property_of(const DataHolder& h, const std::string& name) {
    for (const auto& p : h.properties) {
        if (p.name == name) return p.value;
    }
    return {};
}

class TestAuthenticationPlugin : public AuthenticationPlugin {
public:
    // Every call in order: "validate_local", "validate_remote",
    // "vendor_compat:0" / "vendor_compat:1", "begin_request".
    std::vector<std::string> calls;

    // Knobs.
    std::optional<SecurityError> begin_error;
    // Replaces the request token (nullopt inside: no token at all).
    std::optional<std::optional<std::vector<std::uint8_t>>> request_token_override;

    std::expected<IdentityHandle, SecurityError> validate_local_identity(const rtps::Guid& participant) override {
        calls.push_back("validate_local");
        return remember(participant);
    }

    std::expected<IdentityHandle, SecurityError> validate_remote_identity(
        IdentityHandle local, const rtps::Guid& remote_participant,
        std::span<const std::uint8_t> identity_token) override {
        calls.push_back("validate_remote");
        if (!identities_.contains(local)) {
            return std::unexpected(SecurityError::owned("test auth: unknown local identity", PLUGIN_ERROR_KIND));
        }
        auto holder = token::decode_consumed(identity_token, true);
        if (!holder || holder->first.class_id != IDENTITY_CLASS) {
            return std::unexpected(SecurityError::owned("test auth: not an identity token", PLUGIN_ERROR_KIND));
        }
        if (property_of(holder->first, "participant") != hex_of(remote_participant)) {
            return std::unexpected(
                SecurityError::owned("test auth: identity token of another participant", PLUGIN_ERROR_KIND));
        }
        return remember(remote_participant);
    }

    void set_vendor_compat(bool enabled) override {
        calls.push_back(enabled ? "vendor_compat:1" : "vendor_compat:0");
        vendor_compat = enabled;
    }

    std::expected<HandshakeRequest, SecurityError> begin_handshake_request(IdentityHandle local,
                                                                           IdentityHandle remote) override {
        calls.push_back("begin_request");
        if (begin_error) return std::unexpected(*begin_error);
        if (!identities_.contains(local) || !identities_.contains(remote)) {
            return std::unexpected(SecurityError::owned("test auth: unknown identity", PLUGIN_ERROR_KIND));
        }
        HandshakeRequest r;
        r.handle = next_handshake_++;
        if (request_token_override) {
            r.token = *request_token_override;
            return r;
        }
        DataHolder h;
        h.class_id = REQUEST_CLASS;
        h.properties.push_back({"initiator", hex_of(identities_.at(local))});
        h.properties.push_back({"responder", hex_of(identities_.at(remote))});
        BinaryProperty challenge{"challenge", {}};
        for (int i = 0; i < 8; ++i) challenge.value.push_back(static_cast<std::uint8_t>(r.handle >> (8 * i)));
        h.binary_properties.push_back(std::move(challenge));
        r.token = h.to_cdr_le();
        return r;
    }

    bool vendor_compat = false;

private:
    IdentityHandle remember(const rtps::Guid& guid) {
        const IdentityHandle h = next_identity_++;
        identities_[h] = guid;
        return h;
    }

    std::map<IdentityHandle, rtps::Guid> identities_;
    IdentityHandle next_identity_ = 1;
    HandshakeHandle next_handshake_ = 100;
};

}  // namespace kaldrin::security::test
