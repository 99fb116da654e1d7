/*
 * Tracks, for each (hash, peer) lookup, whether a remote minimal type object is asked for, learnt,
 * given up or waiting for room. Learnt objects go into the same registry as the local ones, so
 * known() and assignability read one place. want() and tick() create or repeat pending_ entries
 * through make_request. take_reply moves answered lookups from pending_ into learnt_,
 * awaiting_room_ or given_up_, and asks for their dependencies. forget_peer drops a departed
 * peer's entries and any learnt type nothing else backs. short_of_room_ records that room ran out;
 * room_returned_, set by forget_peer, is reported once by the next tick().
 */
#include "dcps/runtime/peer_types.hpp"

#include <algorithm>
#include <utility>

#include "dcps/runtime/type_consistency.hpp"

namespace kaldrin::dcps {

// The request writer GUID built here is what take_reply compares each reply's related writer
// against, so replies naming any other writer are ignored.
PeerTypes::PeerTypes(const rtps::GuidPrefix& local_prefix)
    : registry_(local_type_objects()), request_writer_{local_prefix, rtps::ENTITYID_TL_SVC_REQ_WRITER} {}

bool PeerTypes::room_to_ask() const noexcept {
    // A learnt-octets total below the bound only means one octet is free, not that the next object
    // fits; fits() decides that when the object arrives.
    return pending_.size() < MAX_PENDING_TYPES && given_up_.size() < MAX_PEER_TYPES &&
           learnt_.size() < MAX_PEER_TYPES && learnt_octets_ < MAX_PEER_TYPE_OCTETS;
}

bool PeerTypes::fits(std::size_t octets) const noexcept {
    // Subtracting from the bound, rather than adding octets to the total, keeps a huge octets
    // value from wrapping. learn() never lets learnt_octets_ exceed MAX_PEER_TYPE_OCTETS, so the
    // subtraction stays non-negative.
    return learnt_.size() < MAX_PEER_TYPES && octets <= MAX_PEER_TYPE_OCTETS - learnt_octets_;
}

bool PeerTypes::awaits_room(const Lookup& lookup) const noexcept {
    const auto it = awaiting_room_.find(lookup);
    // A lookup that waited but now fits no longer counts as awaiting; want() then drops its entry
    // and asks again.
    return it != awaiting_room_.end() && !fits(it->second);
}

void PeerTypes::note_room() noexcept {
    // Called after each change that can use up room: a lookup started, a type learnt, a give-up
    // remembered. forget_peer later reads the flag to know whether a return of room must be
    // reported.
    if (!room_to_ask()) short_of_room_ = true;
}

std::optional<types::EquivalenceHash> PeerTypes::missing(const types::TypeIdentifier& announced,
                                                         const rtps::GuidPrefix& peer) const {
    // Only minimal hashes can be looked up; any other identifier gives nothing to wait for.
    const auto* minimal = announced.get_if<types::TypeIdentifier::MinimalHash>();
    if (minimal == nullptr) return std::nullopt;
    // A hash is worth waiting for when it is already pending for this peer, or when a new lookup
    // could start now. A hash given up for this peer, or one whose sent object still does not fit,
    // is not, so matching refuses the pair instead of waiting.
    const auto unknown = [&](const types::EquivalenceHash& h) {
        return !known(h) && !given_up_.contains({h, peer}) &&
               (pending_.contains({h, peer}) || (room_to_ask() && !awaits_room({h, peer})));
    };
    if (unknown(minimal->hash)) return minimal->hash;
    // The dependency walk is capped at types::MAX_REFERENCED_HASHES hashes.
    for (const auto& h : registry_.transitive_dependencies(minimal->hash, types::MAX_REFERENCED_HASHES)) {
        if (unknown(h)) return h;
    }
    return std::nullopt;
}

// Shared by the first send and every retry. Each send takes a fresh number from next_request_, so
// take_reply matches a reply by number only for the latest send; an answer to an earlier send
// falls back to matching by the types it lists.
TypeRequest PeerTypes::make_request(const Lookup& lookup, Pending& p, foundation::Duration now) {
    p.asked_at = now;
    ++p.attempts;
    p.request = next_request_++;
    TypeRequest out;
    out.peer = lookup.second;
    out.request.request_id.writer_guid = request_writer_.to_bytes();
    out.request.request_id.sequence = p.request;
    // The instance name is derived from the peer's prefix bytes, which addresses the request to
    // that participant's service.
    out.request.instance_name = types::type_lookup_instance_name(lookup.second.bytes);
    out.request.call = types::GetTypesRequest{{types::TypeIdentifier::minimal_hash(lookup.first)}};
    return out;
}

std::optional<TypeRequest> PeerTypes::want(const types::EquivalenceHash& hash, const rtps::GuidPrefix& peer,
                                           foundation::Duration now) {
    const Lookup lookup{hash, peer};
    // A lookup is never asked twice; an existing pending entry is left for tick() to repeat.
    if (known(hash) || given_up_.contains(lookup) || pending_.contains(lookup)) return std::nullopt;
    // No room now is no failure of the peer: nothing is recorded, and the
    // matching pass that follows the room's return asks again.
    if (!room_to_ask()) {
        short_of_room_ = true;
        return std::nullopt;
    }
    // An object that still does not fit keeps waiting; one that fits now leaves awaiting_room_
    // before it is asked for again.
    if (awaits_room(lookup)) return std::nullopt;
    awaiting_room_.erase(lookup);
    // pending_[lookup] creates the entry with zero attempts, so make_request turns it into attempt
    // 1.
    auto request = make_request(lookup, pending_[lookup], now);
    note_room();
    return request;
}

void PeerTypes::note_given_up(const Lookup& lookup) {
    // Beyond the bound nothing is remembered: without room to ask, an unknown
    // type is refused all the same (missing() names nothing).
    if (given_up_.size() < MAX_PEER_TYPES) given_up_.insert(lookup);
    // A remembered give-up counts toward room_to_ask(), so it may be the one that uses up the
    // room.
    note_room();
}

void PeerTypes::note_awaiting_room(const Lookup& lookup, std::size_t octets) {
    // An existing entry is updated even when the map is full, so a repeated no-room reply for the
    // same lookup never becomes a give-up.
    if (awaiting_room_.size() < MAX_PEER_TYPES || awaiting_room_.contains(lookup)) {
        awaiting_room_.insert_or_assign(lookup, octets);
    } else {
        note_given_up(lookup);
    }
}

void PeerTypes::give_up(const types::EquivalenceHash& hash, const rtps::GuidPrefix& peer) {
    pending_.erase({hash, peer});
    note_given_up({hash, peer});
}

bool PeerTypes::learn(const types::EquivalenceHash& hash, types::MinimalTypeObject object, std::size_t octets,
                      const rtps::GuidPrefix& peer) {
    // A second teacher of a type already learnt is only recorded, so the type outlives either one
    // leaving; its octets are not counted again.
    if (const auto it = learnt_.find(hash); it != learnt_.end()) {
        it->second.teachers.insert(peer);
        return true;
    }
    // Local types are known but are not in learnt_, so they are accepted without using room or
    // recording a teacher.
    if (known(hash)) return true;
    // Example: with nothing learnt, a 1048576-octet object fits exactly (1048576 <= 1048576 - 0).
    // After that, even a one-octet object returns false.
    if (learnt_.size() >= MAX_PEER_TYPES || octets > MAX_PEER_TYPE_OCTETS - learnt_octets_) return false;
    registry_.minimal.insert_or_assign(hash, std::move(object));
    learnt_.emplace(hash, Learnt{octets, {peer}});
    learnt_octets_ += octets;
    note_room();
    return true;
}

PeerTypes::Outcome PeerTypes::take_reply(const rtps::GuidPrefix& peer, const types::GetTypesResult& reply,
                                         foundation::Duration now) {
    Outcome out;
    // A reply naming another request writer answers nothing of ours.
    if (reply.related_request.writer_guid != request_writer_.to_bytes()) return out;
    // The hashes this reply answers.
    std::vector<types::EquivalenceHash> asked;
    // Each send has its own number, so this finds at most the one lookup whose latest send the
    // reply answers.
    for (const auto& [lookup, p] : pending_) {
        if (lookup.second == peer && p.request == reply.related_request.sequence) asked.push_back(lookup.first);
    }
    // A peer that names the request by another number still answers what it
    // lists of the types asked of it.
    if (asked.empty()) {
        for (const auto& pair : reply.types) {
            const auto* id = pair.type_identifier.get_if<types::TypeIdentifier::MinimalHash>();
            if (id != nullptr && pending_.contains({id->hash, peer})) asked.push_back(id->hash);
        }
    }
    if (asked.empty()) return out;
    out.changed = true;
    std::vector<types::EquivalenceHash> learnt;
    // Objects that fit all the room for learnt types but not what is left.
    std::map<types::EquivalenceHash, std::size_t> no_room;
    for (const auto& pair : reply.types) {
        const auto* id = pair.type_identifier.get_if<types::TypeIdentifier::MinimalHash>();
        // An entry is used only if it was asked for, its bytes hash to the identifier it claims,
        // and it decodes. A hash that was asked but skipped here is given up below.
        if (id == nullptr || std::find(asked.begin(), asked.end(), id->hash) == asked.end()) continue;
        if (types::standard_type_object_hash(pair.type_object) != id->hash) continue;
        auto object = types::decode_standard_minimal(pair.type_object);
        if (!object) continue;
        const std::size_t octets = pair.type_object.size();
        if (learn(id->hash, std::move(*object), octets, peer)) {
            learnt.push_back(id->hash);
        } else if (octets <= MAX_PEER_TYPE_OCTETS) {
            no_room.insert_or_assign(id->hash, octets);
        }
    }
    // Every asked hash leaves pending_ here, so a reply settles each of its lookups as learnt,
    // waiting for room, or given up.
    for (const auto& hash : asked) {
        pending_.erase({hash, peer});
        if (std::find(learnt.begin(), learnt.end(), hash) != learnt.end()) continue;
        if (const auto it = no_room.find(hash); it != no_room.end()) {
            note_awaiting_room({hash, peer}, it->second);
        } else {
            note_given_up({hash, peer});
        }
    }
    // A type learnt needs no other participant's answer any more, nor room.
    const auto is_learnt = [&](const Lookup& lookup) {
        return std::find(learnt.begin(), learnt.end(), lookup.first) != learnt.end();
    };
    // Other peers' lookups and waiting objects for a hash now known are dropped. Their later
    // replies then match nothing and are ignored.
    std::erase_if(pending_, [&](const auto& entry) { return is_learnt(entry.first); });
    std::erase_if(awaiting_room_, [&](const auto& entry) { return is_learnt(entry.first); });
    // What the new objects refer to is asked from the same peer.
    for (const auto& hash : learnt) {
        for (const auto& dep : registry_.dependencies_of(hash)) {
            // want() skips dependencies that are known or pending, and records nothing when room
            // is short.
            if (auto request = want(dep, peer, now)) out.requests.push_back(std::move(*request));
        }
    }
    return out;
}

PeerTypes::Outcome PeerTypes::tick(foundation::Duration now) {
    Outcome out;
    // Room came back: the matching pass asks for what waited for it.
    out.changed = std::exchange(room_returned_, false);
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto& [lookup, p] = *it;
        if (now.saturating_sub(p.asked_at) < TYPE_LOOKUP_RETRY) {
            ++it;
            continue;
        }
        // Example: a lookup first asked at 0 s is resent at 1, 2, 3 and 4 s (attempts 2 to 5). It
        // is given up at the first tick at or after 5 s.
        if (p.attempts >= TYPE_LOOKUP_ATTEMPTS) {
            const Lookup failed = lookup;
            // The lookup is copied out because erasing the entry destroys the key it refers to.
            it = pending_.erase(it);
            note_given_up(failed);
            out.changed = true;
            continue;
        }
        out.requests.push_back(make_request(lookup, p, now));
        ++it;
    }
    return out;
}

void PeerTypes::forget_peer(const rtps::GuidPrefix& peer, std::span<const types::TypeIdentifier> still_announced) {
    std::erase_if(pending_, [&](const auto& entry) { return entry.first.second == peer; });
    std::erase_if(given_up_, [&](const Lookup& lookup) { return lookup.second == peer; });
    std::erase_if(awaiting_room_, [&](const auto& entry) { return entry.first.second == peer; });
    // What is still backed: the types present participants taught and the
    // announced ones, with every type they refer to.
    std::set<types::EquivalenceHash> backed;
    const auto back = [&](const types::EquivalenceHash& hash) {
        // A hash already backed, directly or as a dependency, is not walked again.
        if (!backed.insert(hash).second) return;
        for (const auto& dep : registry_.transitive_dependencies(hash, types::MAX_REFERENCED_HASHES)) {
            backed.insert(dep);
        }
    };
    for (auto& [hash, learnt] : learnt_) {
        // The departed peer stops counting as a teacher of every type; a type that keeps another
        // teacher stays, with everything it refers to.
        learnt.teachers.erase(peer);
        if (!learnt.teachers.empty()) back(hash);
    }
    for (const auto& id : still_announced) {
        if (const auto* minimal = id.get_if<types::TypeIdentifier::MinimalHash>()) back(minimal->hash);
    }
    // Only learnt_ is pruned, so local types in the registry are never erased here. Each removal
    // returns its octets to the room.
    for (auto it = learnt_.begin(); it != learnt_.end();) {
        if (backed.contains(it->first)) {
            ++it;
            continue;
        }
        registry_.minimal.erase(it->first);
        learnt_octets_ -= it->second.octets;
        it = learnt_.erase(it);
    }
    // Room came back for what waited for it: the objects that fit now are
    // asked for again (by the matching pass that follows the next tick) as
    // if they had never been sent.
    if (!room_to_ask()) return;
    // Objects that fit now leave awaiting_room_, so missing() and want() treat them as never sent.
    const auto fitting = std::erase_if(awaiting_room_, [&](const auto& entry) { return fits(entry.second); });
    // Room is reported as back only when something was held back: a lookup that found no room, or
    // an object that fits now.
    if (short_of_room_ || fitting != 0) room_returned_ = true;
    short_of_room_ = false;
}

std::optional<foundation::Duration> PeerTypes::next_due() const {
    // Zero is at or before any protocol time, so the tick is due at once.
    if (room_returned_) return foundation::Duration::zero();
    std::optional<foundation::Duration> due;
    for (const auto& [lookup, p] : pending_) {
        // Each pending lookup falls due TYPE_LOOKUP_RETRY after its last send, for either a resend
        // or a give-up; the earliest of these is returned.
        const auto at = p.asked_at.saturating_add(TYPE_LOOKUP_RETRY);
        if (!due || at < *due) due = at;
    }
    return due;
}

}  // namespace kaldrin::dcps
