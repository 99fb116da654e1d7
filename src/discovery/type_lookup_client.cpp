/*
 * Pairs replies with waiting continuations: a map holds them by id and a deque keeps the order of
 * registration, so the oldest is evicted first when the set is full.
 */
#include "discovery/type_lookup_client.hpp"

#include <algorithm>
#include <utility>

namespace kaldrin::discovery {

bool TypeLookupClient::expect_reply(RequestId id, Pending continuation) {
    if (pending_.contains(id)) return false;
    // A limit of 0 acts as 1, so the loop always leaves room and a new id is never refused for
    // lack of space.
    const std::size_t most = max_pending_ == 0 ? 1 : max_pending_;
    while (pending_.size() >= most) {
        pending_.erase(order_.front());
        order_.pop_front();
    }
    pending_.emplace(id, std::move(continuation));
    order_.push_back(id);
    return true;
}

bool TypeLookupClient::handle_reply(RequestId id, TypeLookupReply reply) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    Pending continuation = std::move(it->second);
    pending_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), id));
    if (continuation) continuation(std::move(reply));
    return true;
}

}  // namespace kaldrin::discovery
