#pragma once
// TypeLookupClient: matches incoming TypeLookup replies to the requests that
// await them and hands each reply to the continuation registered for it.
//
//   TypeLookupClient client;
//   client.expect_reply(id, [](TypeLookupReply reply) { ... });   // at most 256 pending
//   client.handle_reply(id, std::move(reply));   // true: taken; false: dropped
//
// Encoding and sending requests is not part of the system; the runtime keeps
// one client per participant behind a mutex and hands it the replies its user
// receive thread decodes. A continuation runs while that mutex is held, so it
// must not call back into the client.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <variant>

#include "types/type_lookup.hpp"

namespace kaldrin::discovery {

using RequestId = std::uint64_t;
using TypeLookupReply = std::variant<types::GetTypesReply, types::GetTypeDependenciesReply>;
// Called once with the reply of its request.
using Pending = std::move_only_function<void(TypeLookupReply)>;

inline constexpr std::size_t MAX_PENDING_TYPE_LOOKUPS = 256;

class TypeLookupClient {
public:
    explicit TypeLookupClient(std::size_t max_pending = MAX_PENDING_TYPE_LOOKUPS) : max_pending_(max_pending) {}

    // Registers the continuation of a request. False (nothing changes) when
    // the id is already pending. When the pending set is full the oldest
    // request is given up: its continuation is dropped without a call.
    bool expect_reply(RequestId id, Pending continuation);
    // Calls and forgets the continuation of a pending id; false when the id
    // is not pending (the reply is dropped).
    bool handle_reply(RequestId id, TypeLookupReply reply);

    std::size_t pending() const noexcept { return pending_.size(); }
    bool is_pending(RequestId id) const noexcept { return pending_.contains(id); }

private:
    std::map<RequestId, Pending> pending_;
    // The pending ids in the order the requests were made.
    std::deque<RequestId> order_;
    std::size_t max_pending_;
};

}  // namespace kaldrin::discovery
