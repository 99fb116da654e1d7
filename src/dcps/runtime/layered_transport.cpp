#include "dcps/runtime/layered_transport.hpp"

#include <system_error>
#include <thread>
#include <utility>

namespace kaldrin::dcps {

namespace {

using transport::ReceivedDatagram;
using transport::RecvError;
using transport::SendError;
using Clock = std::chrono::steady_clock;

// The body of "kald-layered-recv-N": everything the leg receives goes to the
// shared queue until the stop flag is found set (tested before the first
// receive and after each one returns).
void leg_receive_loop(const std::shared_ptr<transport::Transport>& leg,
                      const std::shared_ptr<LayeredUserTransport::Inbound>& inbound,
                      const std::shared_ptr<std::atomic<bool>>& stop) {
    while (!stop->load(std::memory_order_acquire)) {
        auto received = leg->recv();
        if (received) {
            inbound->push(std::move(*received));
        } else if (received.error().kind != RecvError::Kind::Timeout) {
            std::this_thread::sleep_for(LAYERED_LEG_ERROR_PAUSE);
        }
    }
}

}  // namespace

std::optional<foundation::NamedThread> start_named_thread(std::string name, std::function<void()> body) {
    try {
        return foundation::NamedThread(std::move(name), std::move(body));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

void LayeredUserTransport::Inbound::push(ReceivedDatagram datagram) {
    {
        auto guard = state.lock();
        // A queue left inconsistent by a failed holder: the datagram is dropped.
        if (!guard) return;
        State& s = **guard;
        s.bytes += datagram.data.size();
        s.queue.push_back(std::move(datagram));
        // The newest datagram always stays.
        while (s.queue.size() > 1 &&
               (s.queue.size() > LAYERED_INBOUND_MAX_DATAGRAMS || s.bytes > LAYERED_INBOUND_MAX_BYTES)) {
            s.bytes -= s.queue.front().data.size();
            s.queue.pop_front();
            ++s.dropped;
        }
    }
    ready.notify_one();
}

LayeredUserTransport::LayeredUserTransport(std::vector<std::shared_ptr<transport::Transport>> transports,
                                           const ThreadStarter& start_thread)
    : inbound_(std::make_shared<Inbound>()), stop_(std::make_shared<std::atomic<bool>>(false)) {
    legs_.reserve(transports.size());
    std::vector<foundation::NamedThread> threads;
    try {
        std::size_t n = 0;
        for (auto& t : transports) {
            ++n;
            const auto kind = t->local_locator().kind;
            legs_.push_back(Leg{t, kind});
            auto thread = start_thread(
                std::string(LAYERED_RECV_THREAD_PREFIX) + std::to_string(n),
                [leg = std::move(t), inbound = inbound_, stop = stop_] { leg_receive_loop(leg, inbound, stop); });
            // A thread that cannot be started leaves the leg send-only.
            if (thread) threads.push_back(std::move(*thread));
        }
    } catch (...) {
        // The threads already running end before they are joined below.
        stop_->store(true, std::memory_order_release);
        throw;
    }
    *threads_.lock_ignoring_poison() = std::move(threads);
}

LayeredUserTransport::~LayeredUserTransport() { stop(); }

std::expected<void, SendError> LayeredUserTransport::send(const rtps::Locator& dest,
                                                          std::span<const std::uint8_t> payload) {
    for (const auto& leg : legs_) {
        // Only the first leg of the kind is ever tried.
        if (leg.kind == dest.kind) return leg.transport->send(dest, payload);
    }
    return std::unexpected(SendError::unsupported_locator());
}

std::expected<ReceivedDatagram, RecvError> LayeredUserTransport::recv() {
    const auto deadline = Clock::now() + LAYERED_RECV_WAIT;
    auto guard = inbound_->state.lock();
    if (!guard) return std::unexpected(RecvError::io("layered inbound poisoned"));
    Inbound::State& s = **guard;
    for (;;) {
        if (!s.queue.empty()) {
            ReceivedDatagram d = std::move(s.queue.front());
            s.queue.pop_front();
            s.bytes -= d.data.size();
            return d;
        }
        if (stop_->load(std::memory_order_acquire)) return std::unexpected(RecvError::timeout());
        const auto status = inbound_->ready.wait_until(guard->native(), deadline);
        if (inbound_->state.is_poisoned()) return std::unexpected(RecvError::io("layered inbound cv poisoned"));
        if (status == std::cv_status::timeout && s.queue.empty()) return std::unexpected(RecvError::timeout());
    }
}

rtps::Locator LayeredUserTransport::local_locator() const {
    if (legs_.empty()) return rtps::Locator::invalid();
    return legs_.front().transport->local_locator();
}

std::vector<rtps::Locator> LayeredUserTransport::local_locators() const {
    std::vector<rtps::Locator> out;
    out.reserve(legs_.size());
    for (const auto& leg : legs_) out.push_back(leg.transport->local_locator());
    return out;
}

void LayeredUserTransport::request_stop() noexcept {
    stop_->store(true, std::memory_order_release);
    // Taking the lock orders the store before a recv's check of the flag, so
    // a recv about to wait sees it or gets the notification.
    { auto guard = inbound_->state.lock_ignoring_poison(); }
    inbound_->ready.notify_all();
}

void LayeredUserTransport::stop() {
    request_stop();
    auto guard = threads_.lock_ignoring_poison();
    // In leg order; a thread that ended with a fatal error is joined like the others.
    for (auto& t : *guard) t.join();
    guard->clear();
}

std::vector<std::string> LayeredUserTransport::receive_thread_names() const {
    std::vector<std::string> out;
    auto guard = threads_.lock_ignoring_poison();
    for (const auto& t : *guard) out.push_back(t.name());
    return out;
}

LayeredUserTransport::InboundStats LayeredUserTransport::inbound_stats() const {
    auto guard = inbound_->state.lock_ignoring_poison();
    return InboundStats{guard->queue.size(), guard->bytes, guard->dropped};
}

void LayeredUserTransport::poison_inbound_for_testing() {
    try {
        auto guard = inbound_->state.lock_ignoring_poison();
        throw 0;
    } catch (int) {}
    inbound_->ready.notify_all();
}

}  // namespace kaldrin::dcps
