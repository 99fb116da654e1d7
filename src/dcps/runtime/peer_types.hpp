#pragma once
// PeerTypes: the type objects behind the minimal hashes remote endpoints
// announce, learnt by asking their participants over TypeLookup (getTypes),
// next to our own. Matching tests a pair whose remote type it does not know
// only once the type is resolved: until then the pair waits unmatched. Each
// participant that announces an unknown hash is asked for it; a participant
// that does not give it (no answer after TYPE_LOOKUP_ATTEMPTS requests a
// TYPE_LOOKUP_RETRY apart, a reply without it, an object that does not read,
// no TypeLookup service, an object larger than all the room for learnt types)
// has it given up, for that participant only: the pairs with its endpoints
// are refused as of inconsistent type, while another participant that
// announces the same hash is asked in turn, and once one teaches it, the type
// is known for every pair that announces it (a hash names one type).
//
// A lack of room is no give-up: a type that cannot be asked for now (as many
// lookups under way as allowed, the learnt types full) or whose object does
// not fit the room left is not asked for meanwhile, and its pairs are refused
// for now; once room comes back (a participant that held some leaves), the
// next tick says so and the matching pass that follows asks again.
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
//   auto due = types.tick(now);                                // re-ask, give up, room back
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
// them waits for room.
inline constexpr std::size_t MAX_PENDING_TYPES = 256;
// Learnt types kept, (hash, participant) pairs given up remembered, and types
// sent that wait for room. Beyond the first two no lookup starts; a type sent
// beyond the last is given up for the participant that sent it.
inline constexpr std::size_t MAX_PEER_TYPES = 4096;
// The octets of the learnt type objects (as their peers sent them) kept at
// once. A type that does not fit the room left waits until it does; room
// comes back as the participants that taught types leave. One larger than all
// of it is given up for the participant that sent it.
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
    // type fully known, given up for `peer` (or without room to ask it now:
    // refused for now, asked once room comes back), or not a minimal hash.
    std::optional<types::EquivalenceHash> missing(const types::TypeIdentifier& announced,
                                                  const rtps::GuidPrefix& peer) const;
    bool given_up(const types::EquivalenceHash& hash, const rtps::GuidPrefix& peer) const noexcept {
        return given_up_.contains({hash, peer});
    }
    bool pending(const types::EquivalenceHash& hash, const rtps::GuidPrefix& peer) const noexcept {
        return pending_.contains({hash, peer});
    }

    // A request for the hash to `peer`, unless it is known, given up for
    // `peer`, already asked of it, or there is no room to ask it now
    // (nothing is recorded then: it is asked again once room comes back).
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
    // identifier and read as a structure is learnt when it fits the room
    // left, else waits for room (unless it is larger than all of it); every
    // other hash the request asked for is given up for `peer`. The types the
    // new objects refer to are asked of `peer` as far as there is room.
    Outcome take_reply(const rtps::GuidPrefix& peer, const types::GetTypesResult& reply, foundation::Duration now);
    // Requests not answered for TYPE_LOOKUP_RETRY are sent again, up to
    // TYPE_LOOKUP_ATTEMPTS in all; then their hash is given up for the
    // participant asked. Room that came back for types that waited for it
    // counts as a change, once.
    Outcome tick(foundation::Duration now);
    // When tick() next has a request to repeat or give up, or room that came
    // back to report (at once); nothing while no request waits.
    std::optional<foundation::Duration> next_due() const;

    // Participant `peer` left: its lookups and the hashes given up for it are
    // forgotten, and so is every type it taught that no present participant
    // taught too and that none of `still_announced` (the types the endpoints
    // of the participants still known announce) is or refers to. The room
    // that frees is reported by the next tick.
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
    // Whether an object of `octets` fits the learnt types now.
    bool fits(std::size_t octets) const noexcept;
    // A lookup whose object did not fit, and still does not.
    bool awaits_room(const Lookup& lookup) const noexcept;
    // Remembers that room ran out, once it has.
    void note_room() noexcept;
    bool known(const types::EquivalenceHash& hash) const noexcept { return registry_.get_minimal(hash) != nullptr; }
    void note_given_up(const Lookup& lookup);
    // The object `peer` sent does not fit the room left: it is asked again
    // once it does.
    void note_awaiting_room(const Lookup& lookup, std::size_t octets);
    // Learns the object sent by `peer` for `hash`; false when it does not fit.
    bool learn(const types::EquivalenceHash& hash, types::MinimalTypeObject object, std::size_t octets,
               const rtps::GuidPrefix& peer);

    types::TypeRegistry registry_;
    std::map<Lookup, Pending> pending_;
    std::set<Lookup> given_up_;
    std::map<types::EquivalenceHash, Learnt> learnt_;
    std::size_t learnt_octets_ = 0;
    // Objects sent that found no room yet: their octets.
    std::map<Lookup, std::size_t> awaiting_room_;
    // Room ran out (no lookup could start) since it last came back.
    bool short_of_room_ = false;
    // Room came back for what waited for it; the next tick reports it.
    bool room_returned_ = false;
    rtps::Guid request_writer_;
    std::int64_t next_request_ = 1;
};

}  // namespace kaldrin::dcps
