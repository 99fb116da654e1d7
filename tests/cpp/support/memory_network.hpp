#pragma once
// An in-memory network for the reliability engine: carries the datagrams of
// ReliableWriters and ReliableReaders between locators on a fake clock, and
// can drop, duplicate, reorder and delay them, reproducibly from a seed.
//
//   MemoryNetwork net(/*seed=*/42);
//   net.set_faults({.drop = 0.2, .min_delay = 1ms, .max_delay = 20ms});
//   net.add_writer(writer, writer_locator);
//   auto& got = net.add_reader(reader, reader_locator);   // delivered samples
//   net.write(writer, payload);                            // write + send
//   net.run_until([&] { return got.size() == n; }, 60s);   // ticks of 5 ms
//   net.add_node(loc, {.receive = f, .tick = g});          // any other datagram handler
//
// Each step delivers the datagrams that are due, in delivery-time order, then
// runs every writer's tick and every reader's tick_outbound at the new time.
// Like the runtime, a writer handles an ACKNACK and then ticks at once; a
// reader answers at once after a datagram that carried a HEARTBEAT.
// Datagrams a reader or writer cannot decode or route are counted, never
// ignored silently, so tests can assert the traffic was clean.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/time.hpp"
#include "rtps/engine/reliable_reader.hpp"
#include "rtps/engine/reliable_writer.hpp"
#include "rtps/wire/datagram.hpp"
#include "rtps/wire/message_builder.hpp"
#include "rtps/wire/submessages.hpp"
#include "rtps/wire/wire_types.hpp"

namespace kaldrin::test {

using foundation::Duration;

// Hands every reader-bound submessage of a decoded datagram to `reader`,
// appending what becomes deliverable to `out`. Returns true when the datagram
// held a HEARTBEAT (the caller then answers at once).
inline bool deliver_to_reader(rtps::ReliableReader& reader, const rtps::ParsedDatagram& parsed, Duration now,
                              std::vector<rtps::DeliveredSample>& out) {
    bool heartbeat = false;
    const rtps::EntityId me = reader.guid().entity_id;
    auto addressed = [&](const rtps::EntityId& id) { return id == me || id.is_unknown(); };
    for (const auto& sm : parsed.submessages) {
        if (const auto* d = std::get_if<rtps::DataSubmessage>(&sm)) {
            if (addressed(d->reader_id)) reader.handle_data(parsed.guid_prefix, *d, out);
        } else if (const auto* f = std::get_if<rtps::DataFragSubmessage>(&sm)) {
            if (addressed(f->reader_id)) reader.handle_data_frag(parsed.guid_prefix, *f, now, out);
        } else if (const auto* h = std::get_if<rtps::HeartbeatSubmessage>(&sm)) {
            if (addressed(h->reader_id)) {
                reader.handle_heartbeat(parsed.guid_prefix, *h, now, out);
                heartbeat = true;
            }
        } else if (const auto* g = std::get_if<rtps::GapSubmessage>(&sm)) {
            if (addressed(g->reader_id)) reader.handle_gap(parsed.guid_prefix, *g, out);
        }
    }
    return heartbeat;
}

// Deterministic random numbers (splitmix64), the same on every platform.
class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return p > 0.0 && uniform() < p; }

private:
    std::uint64_t state_;
};

class MemoryNetwork {
public:
    struct Faults {
        double drop = 0.0;       // probability a datagram (copy) is lost
        double duplicate = 0.0;  // probability a datagram is delivered twice
        // Each copy is delayed uniformly in [min_delay, max_delay]; a spread
        // reorders datagrams.
        Duration min_delay = Duration::from_micros(100);
        Duration max_delay = Duration::from_micros(100);
    };

    struct Stats {
        std::uint64_t sent = 0;  // datagram copies handed to the network (one per target)
        std::uint64_t dropped = 0;
        std::uint64_t duplicated = 0;
        std::uint64_t delivered = 0;
        std::uint64_t unroutable = 0;     // no endpoint at the target locator
        std::uint64_t decode_errors = 0;  // a datagram that did not decode
        std::uint64_t engine_errors = 0;  // an engine operation that returned an error
        std::uint64_t from_readers = 0;   // datagrams readers sent (ACKNACK / NACK_FRAG)
        std::uint64_t acknacks = 0;       // ACKNACK submessages writers received
        std::uint64_t nack_frags = 0;     // NACK_FRAG submessages writers received
        std::uint64_t heartbeats = 0;     // HEARTBEAT submessages readers received
        std::uint64_t gaps = 0;           // GAP submessages readers received
    };

    // Decides the fate of single datagrams, after the random faults: return
    // true to drop the copy on its way to `to`.
    using DropFilter = std::function<bool(const rtps::ParsedDatagram& parsed, const rtps::Locator& to)>;

    explicit MemoryNetwork(std::uint64_t seed = 1) : rng_(seed) {}
    MemoryNetwork(const MemoryNetwork&) = delete;
    MemoryNetwork& operator=(const MemoryNetwork&) = delete;

    void set_faults(const Faults& faults) { faults_ = faults; }
    const Faults& faults() const { return faults_; }
    void set_drop_filter(DropFilter filter) { drop_filter_ = std::move(filter); }

    // A handler of whole datagrams (a discovery stack, say): `receive` gets
    // every datagram delivered to its locator, `tick` runs with the engines'
    // ticks and its datagrams are sent.
    struct Node {
        std::function<void(std::span<const std::uint8_t> bytes, Duration now)> receive;
        std::function<std::expected<std::vector<rtps::OutboundDatagram>, rtps::WireCodecError>(Duration now)> tick;
    };

    void add_writer(rtps::ReliableWriter& writer, const rtps::Locator& at) { endpoint(at).writer = &writer; }
    void add_node(const rtps::Locator& at, Node node) {
        nodes_.push_back(std::move(node));
        endpoint(at).node = &nodes_.back();
    }
    // The returned vector collects the samples the reader delivers, in order.
    std::vector<rtps::DeliveredSample>& add_reader(rtps::ReliableReader& reader, const rtps::Locator& at) {
        Endpoint& e = endpoint(at);
        e.reader = &reader;
        sinks_.emplace_back();
        e.sink = &sinks_.back();
        return *e.sink;
    }

    Duration now() const { return now_; }
    const Stats& stats() const { return stats_; }
    std::size_t in_flight() const { return queue_.size(); }

    // Queues every datagram for every one of its targets. Datagrams of a
    // writer (`from`) go back to it for reuse once delivered, as a runtime
    // hands them back after sending.
    void send(std::vector<rtps::OutboundDatagram>&& datagrams, rtps::ReliableWriter* from = nullptr) {
        for (auto& d : datagrams) send(std::move(d), from);
    }
    void send(rtps::OutboundDatagram&& datagram, rtps::ReliableWriter* from = nullptr) {
        const auto targets = datagram.target_locators();
        for (std::size_t i = 0; i < targets.size(); ++i) {
            const bool last = i + 1 == targets.size();
            send_copy(targets[i], last ? std::move(datagram.bytes) : datagram.bytes, from);
        }
    }
    // Sends the result of an engine operation; false (and counted) on error.
    bool send(rtps::OutboundResult&& result, rtps::ReliableWriter* from = nullptr) {
        if (!result) {
            ++stats_.engine_errors;
            return false;
        }
        send(std::move(*result), from);
        return true;
    }

    bool write(rtps::ReliableWriter& writer, std::span<const std::uint8_t> payload) {
        return send(writer.write(payload), &writer);
    }
    bool write_lifecycle(rtps::ReliableWriter& writer, const rtps::KeyHash& key_hash, std::uint32_t status_bits) {
        return send(writer.write_lifecycle(key_hash, status_bits), &writer);
    }

    // Advances the clock by dt: delivers what is due, then ticks every
    // endpoint at the new time.
    void step(Duration dt) {
        const Duration until = now_.saturating_add(dt);
        while (!queue_.empty() && queue_.front().at <= until) {
            std::pop_heap(queue_.begin(), queue_.end(), Later{});
            InFlight d = std::move(queue_.back());
            queue_.pop_back();
            if (d.at > now_) now_ = d.at;
            deliver(d.to, d.bytes);
            if (d.from != nullptr) d.from->recycle(std::move(d.bytes));
        }
        now_ = until;
        for (Endpoint* ep : order_) {
            Endpoint& e = *ep;
            if (e.writer != nullptr) send(e.writer->tick(now_), e.writer);
            if (e.reader != nullptr) send_from_reader(e.reader->tick_outbound(now_));
            if (e.node != nullptr && e.node->tick) send(e.node->tick(now_));
        }
    }

    // Steps by `tick` until done() holds or `limit` of fake time passed;
    // returns done().
    template <typename Done>
    bool run_until(Done&& done, Duration limit, Duration tick = Duration::from_millis(5)) {
        const Duration end = now_.saturating_add(limit);
        while (!done() && now_ < end) step(tick);
        return done();
    }
    void run_for(Duration span, Duration tick = Duration::from_millis(5)) {
        const Duration end = now_.saturating_add(span);
        while (now_ < end) step(tick);
    }

private:
    struct Endpoint {
        rtps::Locator at;
        rtps::ReliableWriter* writer = nullptr;
        rtps::ReliableReader* reader = nullptr;
        std::vector<rtps::DeliveredSample>* sink = nullptr;
        Node* node = nullptr;
    };
    struct InFlight {
        Duration at;
        std::uint64_t order = 0;
        rtps::Locator to;
        std::vector<std::uint8_t> bytes;
        rtps::ReliableWriter* from = nullptr;  // the writer that built it, if any
    };
    // Min-heap on (delivery time, send order).
    struct Later {
        bool operator()(const InFlight& a, const InFlight& b) const {
            if (a.at != b.at) return a.at > b.at;
            return a.order > b.order;
        }
    };

    Endpoint& endpoint(const rtps::Locator& at) {
        auto [it, added] = endpoints_.try_emplace(at);
        if (added) {
            it->second.at = at;
            order_.push_back(&it->second);
        }
        return it->second;
    }

    Duration random_delay() {
        if (faults_.max_delay <= faults_.min_delay) return faults_.min_delay;
        const std::uint64_t lo = faults_.min_delay.as_nanos_saturating();
        const std::uint64_t hi = faults_.max_delay.as_nanos_saturating();
        return Duration::from_nanos(lo + rng_.next() % (hi - lo + 1));
    }

    void send_copy(const rtps::Locator& to, std::vector<std::uint8_t> bytes, rtps::ReliableWriter* from) {
        ++stats_.sent;
        if (rng_.chance(faults_.drop)) {
            ++stats_.dropped;
            return;
        }
        if (drop_filter_) {
            auto parsed = rtps::decode_datagram(bytes);
            if (parsed && drop_filter_(*parsed, to)) {
                ++stats_.dropped;
                return;
            }
        }
        if (rng_.chance(faults_.duplicate)) {
            ++stats_.duplicated;
            enqueue(to, bytes, from);
        }
        enqueue(to, std::move(bytes), from);
    }

    void enqueue(const rtps::Locator& to, std::vector<std::uint8_t> bytes, rtps::ReliableWriter* from) {
        queue_.push_back(InFlight{now_.saturating_add(random_delay()), next_order_++, to, std::move(bytes), from});
        std::push_heap(queue_.begin(), queue_.end(), Later{});
    }

    void send_from_reader(rtps::OutboundResult&& result) {
        if (result) stats_.from_readers += result->size();
        send(std::move(result));
    }

    void deliver(const rtps::Locator& to, const std::vector<std::uint8_t>& bytes) {
        // Endpoints are few: a scan by equality beats the ordered lookup.
        const auto it = std::find_if(order_.begin(), order_.end(), [&](const Endpoint* e) { return e->at == to; });
        if (it == order_.end()) {
            ++stats_.unroutable;
            return;
        }
        // Decoded like a receive loop does: one decoder, its buffers reused.
        auto decoded = decoder_.decode(bytes);
        if (!decoded) {
            ++stats_.decode_errors;
            return;
        }
        const rtps::ParsedDatagram* parsed = *decoded;
        ++stats_.delivered;
        Endpoint& e = **it;
        if (e.node != nullptr && e.node->receive) e.node->receive(bytes, now_);
        if (e.reader != nullptr) {
            for (const auto& sm : parsed->submessages) {
                if (std::holds_alternative<rtps::HeartbeatSubmessage>(sm)) ++stats_.heartbeats;
                if (std::holds_alternative<rtps::GapSubmessage>(sm)) ++stats_.gaps;
            }
            if (deliver_to_reader(*e.reader, *parsed, now_, *e.sink)) {
                send_from_reader(e.reader->tick_outbound(now_));
            }
        }
        if (e.writer != nullptr) {
            bool acknack = false;
            const rtps::EntityId me = e.writer->writer_guid().entity_id;
            for (const auto& sm : parsed->submessages) {
                if (const auto* a = std::get_if<rtps::AckNackSubmessage>(&sm)) {
                    ++stats_.acknacks;
                    if (a->writer_id != me) continue;
                    e.writer->handle_acknack(rtps::Guid{parsed->guid_prefix, a->reader_id}, *a);
                    acknack = true;
                } else if (const auto* n = std::get_if<rtps::NackFragSubmessage>(&sm)) {
                    ++stats_.nack_frags;
                    if (n->writer_id != me) continue;
                    e.writer->handle_nackfrag(rtps::Guid{parsed->guid_prefix, n->reader_id}, *n);
                }
            }
            if (acknack) send(e.writer->tick(now_), e.writer);
        }
    }

    SplitMix64 rng_;
    rtps::DatagramDecoder decoder_;
    Faults faults_;
    DropFilter drop_filter_;
    std::map<rtps::Locator, Endpoint> endpoints_;
    std::vector<Endpoint*> order_;  // in the order added (map nodes stay put)
    std::deque<std::vector<rtps::DeliveredSample>> sinks_;
    std::deque<Node> nodes_;
    std::vector<InFlight> queue_;
    std::uint64_t next_order_ = 0;
    Duration now_{};
    Stats stats_;
};

}  // namespace kaldrin::test
