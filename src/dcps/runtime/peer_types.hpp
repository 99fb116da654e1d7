#pragma once
// PeerTypes: the type objects behind the minimal hashes remote endpoints
// announce, learnt by asking their participants over TypeLookup (getTypes),
// next to our own. Matching tests a pair whose remote type it does not know
// only once the type is resolved: until then the pair waits unmatched. Each
// participant that announces an unknown hash is asked for it; a participant
// that does not give it (no answer after TYPE_LOOKUP_ATTEMPTS requests a
// TYPE_LOOKUP_RETRY apart, a reply without it, an object that does not read,
// no TypeLookup service, no room left) has it given up, for that participant
// only: the pairs with its endpoints are refused as of inconsistent type,
// while another participant that announces the same hash is asked in turn,
// and once one teaches it, the type is known for every pair that announces it
// (a hash names one type).
//
// What a participant taught or failed to give is forgotten when it leaves: a
// learnt type stays while a present participant taught it, or an endpoint of
// one still announces it (or a type that refers to it). Learnt types hold at
// most MAX_PEER_TYPES objects and MAX_PEER_TYPE_OCTETS octets of them; our
// own types are never counted nor forgotten.
//
//   PeerTypes types(local_prefix);
//   if (auto hash = types.missing(remote_type, remote_prefix)) {   // matching: wait for it
//       if (auto ask = types.want(*hash, remote_prefix, now)) send(*ask);
//   }
//   types.registry();                                          // what assignability reads
//   auto outcome = types.take_reply(remote_prefix, reply, now); // a getTypes reply arrived
//   auto due = types.tick(now);                                // re-ask, give up
//   types.forget_peer(remote_prefix, still_announced);         // the participant left
//
// No lock of its own: the runtime keeps it behind a mutex that is taken last
// (never while holding it is another lock taken).
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "foundation/time.hpp"
#include "rtps/wire/wire_types.hpp"
#include "types/resolve.hpp"
#include "types/type_information.hpp"

namespace kaldrin::dcps {

inline constexpr foundation::Duration TYPE_LOOKUP_RETRY = foundation::Duration::from_millis(1000);
inline constexpr std::uint32_t TYPE_LOOKUP_ATTEMPTS = 5;
// Lookups (a hash asked of a participant) under way at once; a lookup beyond
// them is given up for that participant.
inline constexpr std::size_t MAX_PENDING_TYPES = 256;
// Learnt types kept, and (hash, participant) pairs given up remembered. A
// type beyond them is given up for the participant that announced it.
inline constexpr std::size_t MAX_PEER_TYPES = 4096;
// The octets of the learnt type objects (as their peers sent them) kept at
// once. A type that does not fit is given up for the participant that sent
// it; room comes back as the participants that taught types leave.
inline constexpr std::size_t MAX_PEER_TYPE_OCTETS = std::size_t{1} << 20;

// One request to send: to whom, and what.
struct TypeRequest {
    rtps::GuidPrefix peer;
    types::TypeLookupRequest request;
};

class PeerTypes {
public:
    // Starts with our own type objects.
    explicit PeerTypes(const rtps::GuidPrefix& local_prefix);

    // The hash matching has to wait for before it can test `announced` of an
    // endpoint of participant `peer`: the announced hash or one its object
    // refers to that is neither known nor given up for `peer`. Nothing for a
    // type fully known, given up for `peer` (or without room to ask), or not
    // a minimal hash.
    std::optional<types::EquivalenceHash> missing(const types::TypeIdentifier& announced,
                                                  const rtps::GuidPrefix& peer) const;
    bool given_up(const types::EquivalenceHash& hash, const rtps::GuidPrefix& peer) const noexcept {
        return given_up_.contains({hash, peer});
    }
    bool pending(const types::EquivalenceHash& hash, const rtps::GuidPrefix& peer) const noexcept {
        return pending_.contains({hash, peer});
    }

    // A request for the hash to `peer`, unless it is known, given up for
    // `peer` or already asked of it.
    std::optional<TypeRequest> want(const types::EquivalenceHash& hash, const rtps::GuidPrefix& peer,
                                    foundation::Duration now);
    // `peer` cannot be asked (it has no TypeLookup service): the hash is
    // given up for it.
    void give_up(const types::EquivalenceHash& hash, const rtps::GuidPrefix& peer);

    struct Outcome {
        // Types resolved or given up: matching has something new to decide.
        bool changed = false;
        // Requests for the types the new ones refer to.
        std::vector<TypeRequest> requests;
    };
    // A getTypes reply from `peer`. Ignored unless it answers one of our
    // pending requests to `peer` (by its number, else by the types asked of
    // it that it lists). Each listed minimal object whose bytes hash to its
    // identifier, read as a structure and fit the bounds is learnt; every
    // other hash the request asked for is given up for `peer`.
    Outcome take_reply(const rtps::GuidPrefix& peer, const types::GetTypesResult& reply, foundation::Duration now);
    // Requests not answered for TYPE_LOOKUP_RETRY are sent again, up to
    // TYPE_LOOKUP_ATTEMPTS in all; then their hash is given up for the
    // participant asked.
    Outcome tick(foundation::Duration now);
    // When tick() next has a request to repeat or give up; nothing while no
    // request waits.
    std::optional<foundation::Duration> next_due() const;

    // Participant `peer` left: its lookups and the hashes given up for it are
    // forgotten, and so is every type it taught that no present participant
    // taught too and that none of `still_announced` (the types the endpoints
    // of the participants still known announce) is or refers to.
    void forget_peer(const rtps::GuidPrefix& peer, std::span<const types::TypeIdentifier> still_announced);

    const types::TypeRegistry& registry() const noexcept { return registry_; }
    // What the learnt types hold: objects and octets.
    std::size_t learnt_types() const noexcept { return learnt_.size(); }
    std::size_t learnt_octets() const noexcept { return learnt_octets_; }
    // The GUID our requests name as their writer (the TypeLookup request writer).
    const rtps::Guid& request_writer() const noexcept { return request_writer_; }

private:
    using Lookup = std::pair<types::EquivalenceHash, rtps::GuidPrefix>;
    struct Pending {
        foundation::Duration asked_at;
        std::uint32_t attempts = 0;
        std::int64_t request = 0;
    };
    struct Learnt {
        std::size_t octets = 0;
        // The present participants that gave it.
        std::set<rtps::GuidPrefix> teachers;
    };
    TypeRequest make_request(const Lookup& lookup, Pending& p, foundation::Duration now);
    // Whether a new lookup may start: room for it and for what it may bring.
    bool room_to_ask() const noexcept;
    bool known(const types::EquivalenceHash& hash) const noexcept { return registry_.get_minimal(hash) != nullptr; }
    void note_given_up(const Lookup& lookup);
    // Learns the object sent by `peer` for `hash`; false when it does not fit.
    bool learn(const types::EquivalenceHash& hash, types::MinimalTypeObject object, std::size_t octets,
               const rtps::GuidPrefix& peer);

    types::TypeRegistry registry_;
    std::map<Lookup, Pending> pending_;
    std::set<Lookup> given_up_;
    std::map<types::EquivalenceHash, Learnt> learnt_;
    std::size_t learnt_octets_ = 0;
    rtps::Guid request_writer_;
    std::int64_t next_request_ = 1;
};

}  // namespace kaldrin::dcps
