#pragma once
// PeerTypes: the type objects behind the minimal hashes remote endpoints
// announce, learnt by asking their participants over TypeLookup (getTypes),
// next to our own. Matching tests a pair whose remote type it does not know
// only once the type is resolved: until then the pair waits unmatched; a type
// the peer does not give (no answer after TYPE_LOOKUP_ATTEMPTS requests a
// TYPE_LOOKUP_RETRY apart, a reply without it, an object that does not read)
// is given up, and the pair is refused as of inconsistent type.
//
//   PeerTypes types(local_prefix);
//   if (auto hash = types.missing(remote_type)) {             // matching: wait for it
//       if (auto ask = types.want(*hash, remote_prefix, now)) send(*ask);
//   }
//   types.registry();                                          // what assignability reads
//   auto outcome = types.take_reply(reply, now);               // a getTypes reply arrived
//   auto due = types.tick(now);                                // re-ask, give up
//
// No lock of its own: the runtime keeps it behind a mutex that is taken last
// (never while holding it is another lock taken).
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "foundation/time.hpp"
#include "rtps/wire/wire_types.hpp"
#include "types/resolve.hpp"
#include "types/type_information.hpp"

namespace kaldrin::dcps {

inline constexpr foundation::Duration TYPE_LOOKUP_RETRY = foundation::Duration::from_millis(1000);
inline constexpr std::uint32_t TYPE_LOOKUP_ATTEMPTS = 5;
// Unresolved types asked for at once; a hash beyond them is given up.
inline constexpr std::size_t MAX_PENDING_TYPES = 256;
// Types learnt or given up that are kept; once this many are, every other
// unknown type counts as given up (a peer cannot make us hold more).
inline constexpr std::size_t MAX_PEER_TYPES = 4096;

// One request to send: to whom, and what.
struct TypeRequest {
    rtps::GuidPrefix peer;
    types::TypeLookupRequest request;
};

class PeerTypes {
public:
    // Starts with our own type objects.
    explicit PeerTypes(const rtps::GuidPrefix& local_prefix);

    // The hash matching has to wait for before it can test `announced`: the
    // announced hash or one its object refers to that is neither known nor
    // given up. Nothing for a type fully known, given up, or not a minimal
    // hash.
    std::optional<types::EquivalenceHash> missing(const types::TypeIdentifier& announced) const;
    bool given_up(const types::EquivalenceHash& hash) const noexcept { return given_up_.contains(hash); }
    bool pending(const types::EquivalenceHash& hash) const noexcept { return pending_.contains(hash); }

    // A request for the hash to `peer`, unless it is known, given up or
    // already asked for.
    std::optional<TypeRequest> want(const types::EquivalenceHash& hash, const rtps::GuidPrefix& peer,
                                    foundation::Duration now);
    // The peer cannot be asked (it has no TypeLookup service): the hash is
    // given up.
    void give_up(const types::EquivalenceHash& hash);

    struct Outcome {
        // Types resolved or given up: matching has something new to decide.
        bool changed = false;
        // Requests for the types the new ones refer to.
        std::vector<TypeRequest> requests;
    };
    // A getTypes reply from `peer`. Ignored unless it answers one of our
    // pending requests (by its number, else by the types asked of that peer
    // it lists). Each listed minimal object whose bytes hash to its
    // identifier and read as a structure is learnt; every other hash the
    // request asked for is given up.
    Outcome take_reply(const rtps::GuidPrefix& peer, const types::GetTypesResult& reply, foundation::Duration now);
    // Requests not answered for TYPE_LOOKUP_RETRY are sent again, up to
    // TYPE_LOOKUP_ATTEMPTS in all; then their hash is given up.
    Outcome tick(foundation::Duration now);
    // When tick() next has a request to repeat or give up; nothing while no
    // request waits.
    std::optional<foundation::Duration> next_due() const;

    const types::TypeRegistry& registry() const noexcept { return registry_; }
    // The GUID our requests name as their writer (the TypeLookup request writer).
    const rtps::Guid& request_writer() const noexcept { return request_writer_; }

private:
    struct Pending {
        rtps::GuidPrefix peer;
        foundation::Duration asked_at;
        std::uint32_t attempts = 0;
        std::int64_t request = 0;
    };
    TypeRequest make_request(const types::EquivalenceHash& hash, Pending& p, foundation::Duration now);
    bool full() const noexcept { return registry_.minimal.size() + given_up_.size() >= MAX_PEER_TYPES; }
    void note_given_up(const types::EquivalenceHash& hash);

    types::TypeRegistry registry_;
    std::map<types::EquivalenceHash, Pending> pending_;
    std::set<types::EquivalenceHash> given_up_;
    rtps::Guid request_writer_;
    std::int64_t next_request_ = 1;
};

}  // namespace kaldrin::dcps
