#include "dcps/runtime/peer_types.hpp"

#include <algorithm>

#include "dcps/runtime/type_consistency.hpp"

namespace kaldrin::dcps {

PeerTypes::PeerTypes(const rtps::GuidPrefix& local_prefix)
    : registry_(local_type_objects()), request_writer_{local_prefix, rtps::ENTITYID_TL_SVC_REQ_WRITER} {}

std::optional<types::EquivalenceHash> PeerTypes::missing(const types::TypeIdentifier& announced) const {
    const auto* minimal = announced.get_if<types::TypeIdentifier::MinimalHash>();
    if (minimal == nullptr) return std::nullopt;
    const auto unknown = [&](const types::EquivalenceHash& h) {
        return registry_.get_minimal(h) == nullptr && !given_up_.contains(h) && (pending_.contains(h) || !full());
    };
    if (unknown(minimal->hash)) return minimal->hash;
    for (const auto& h : registry_.transitive_dependencies(minimal->hash, types::MAX_REFERENCED_HASHES)) {
        if (unknown(h)) return h;
    }
    return std::nullopt;
}

TypeRequest PeerTypes::make_request(const types::EquivalenceHash& hash, Pending& p, foundation::Duration now) {
    p.asked_at = now;
    ++p.attempts;
    p.request = next_request_++;
    TypeRequest out;
    out.peer = p.peer;
    out.request.request_id.writer_guid = request_writer_.to_bytes();
    out.request.request_id.sequence = p.request;
    out.request.instance_name = types::type_lookup_instance_name(p.peer.bytes);
    out.request.call = types::GetTypesRequest{{types::TypeIdentifier::minimal_hash(hash)}};
    return out;
}

std::optional<TypeRequest> PeerTypes::want(const types::EquivalenceHash& hash, const rtps::GuidPrefix& peer,
                                           foundation::Duration now) {
    if (registry_.get_minimal(hash) != nullptr || given_up_.contains(hash) || pending_.contains(hash)) {
        return std::nullopt;
    }
    if (pending_.size() >= MAX_PENDING_TYPES || full()) {
        note_given_up(hash);
        return std::nullopt;
    }
    auto& p = pending_[hash];
    p.peer = peer;
    return make_request(hash, p, now);
}

void PeerTypes::note_given_up(const types::EquivalenceHash& hash) {
    if (!full()) given_up_.insert(hash);
}

void PeerTypes::give_up(const types::EquivalenceHash& hash) {
    pending_.erase(hash);
    note_given_up(hash);
}

PeerTypes::Outcome PeerTypes::take_reply(const rtps::GuidPrefix& peer, const types::GetTypesResult& reply,
                                         foundation::Duration now) {
    Outcome out;
    if (reply.related_request.writer_guid != request_writer_.to_bytes()) return out;
    // The hashes this reply answers.
    std::vector<types::EquivalenceHash> asked;
    for (const auto& [hash, p] : pending_) {
        if (p.request == reply.related_request.sequence && p.peer == peer) asked.push_back(hash);
    }
    // A peer that names the request by another number still answers what it
    // lists of the types asked of it.
    if (asked.empty()) {
        for (const auto& pair : reply.types) {
            const auto* id = pair.type_identifier.get_if<types::TypeIdentifier::MinimalHash>();
            if (id == nullptr) continue;
            const auto it = pending_.find(id->hash);
            if (it != pending_.end() && it->second.peer == peer) asked.push_back(id->hash);
        }
    }
    if (asked.empty()) return out;
    out.changed = true;
    std::vector<types::EquivalenceHash> learnt;
    for (const auto& pair : reply.types) {
        const auto* id = pair.type_identifier.get_if<types::TypeIdentifier::MinimalHash>();
        if (id == nullptr || std::find(asked.begin(), asked.end(), id->hash) == asked.end()) continue;
        if (types::standard_type_object_hash(pair.type_object) != id->hash) continue;
        auto object = types::decode_standard_minimal(pair.type_object);
        if (!object) continue;
        if (full()) continue;
        registry_.minimal.insert_or_assign(id->hash, std::move(*object));
        learnt.push_back(id->hash);
    }
    for (const auto& hash : asked) {
        pending_.erase(hash);
        if (std::find(learnt.begin(), learnt.end(), hash) == learnt.end()) note_given_up(hash);
    }
    // What the new objects refer to is asked from the same peer.
    for (const auto& hash : learnt) {
        for (const auto& dep : registry_.dependencies_of(hash)) {
            if (auto request = want(dep, peer, now)) out.requests.push_back(std::move(*request));
        }
    }
    return out;
}

PeerTypes::Outcome PeerTypes::tick(foundation::Duration now) {
    Outcome out;
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto& [hash, p] = *it;
        if (now.saturating_sub(p.asked_at) < TYPE_LOOKUP_RETRY) {
            ++it;
            continue;
        }
        if (p.attempts >= TYPE_LOOKUP_ATTEMPTS) {
            note_given_up(hash);
            it = pending_.erase(it);
            out.changed = true;
            continue;
        }
        out.requests.push_back(make_request(hash, p, now));
        ++it;
    }
    return out;
}

std::optional<foundation::Duration> PeerTypes::next_due() const {
    std::optional<foundation::Duration> due;
    for (const auto& [hash, p] : pending_) {
        const auto at = p.asked_at.saturating_add(TYPE_LOOKUP_RETRY);
        if (!due || at < *due) due = at;
    }
    return due;
}

}  // namespace kaldrin::dcps
