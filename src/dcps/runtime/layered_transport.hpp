#pragma once
// LayeredUserTransport: one user transport over several legs (for example
// UDPv4 and TCPv4 together), used by the runtime exactly like a single one.
//
//   auto layered = std::make_shared<LayeredUserTransport>(
//       std::vector<std::shared_ptr<transport::Transport>>{udp, tcp});
//   layered->send(Locator{Tcpv4, ...}, bytes);   // through the TCP leg
//   layered->recv();                             // whatever any leg received
//
// Each leg serves the locator kind of its own local_locator. A send goes to
// the first leg, in leg order, whose kind is the destination's (no leg:
// UnsupportedLocator, nothing sent); its result passes through unchanged.
// One receive thread per leg ("kald-layered-recv-1", "-2", ...) moves every
// datagram its leg receives into one shared queue, from which recv takes them
// in the order they were queued.
//
// Bounds:
// - recv waits at most 1 s; a datagram already queued is returned even after
//   stop was asked.
// - The shared queue keeps at most 1024 datagrams and 64 MiB of payload;
//   beyond either the oldest datagrams are dropped, so a flood on one leg
//   cannot make the runtime hold more while its receive thread catches up.
// - A receive thread tests the stop flag after each receive of its leg
//   returns; every leg of the runtime waits at most 1 s, so stop() joins the
//   threads within about a second. The runtime stops its layered transport
//   at shutdown; destruction stops it as well.
//
// A receive thread holds its own leg, the queue and the stop flag, never the
// layered transport itself. A thread that cannot be started leaves its leg
// send-only, silently.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/guarded.hpp"
#include "foundation/thread.hpp"
#include "transport/transport.hpp"

namespace kaldrin::dcps {

// The receive thread of leg n is this prefix followed by n (from 1).
inline constexpr std::string_view LAYERED_RECV_THREAD_PREFIX = "kald-layered-recv-";
// The longest wait of one recv.
inline constexpr std::chrono::milliseconds LAYERED_RECV_WAIT{1000};
// A receive thread whose leg failed (other than by a timeout) rests this long.
inline constexpr std::chrono::milliseconds LAYERED_LEG_ERROR_PAUSE{10};
inline constexpr std::size_t LAYERED_INBOUND_MAX_DATAGRAMS = 1024;
inline constexpr std::size_t LAYERED_INBOUND_MAX_BYTES = std::size_t{64} << 20;

// One transport of a layered transport and the locator kind it serves.
struct Leg {
    std::shared_ptr<transport::Transport> transport;
    rtps::LocatorKind kind = rtps::LocatorKind::Invalid;
};

// Starts a named thread, or gives nothing when the thread cannot be started.
using ThreadStarter =
    std::function<std::optional<foundation::NamedThread>(std::string name, std::function<void()> body)>;
// The system's threads: nothing when the system refuses one.
std::optional<foundation::NamedThread> start_named_thread(std::string name, std::function<void()> body);

class LayeredUserTransport final : public transport::Transport {
public:
    // The legs in the given order, each with the kind of its local_locator,
    // and their receive threads. Never fails.
    explicit LayeredUserTransport(std::vector<std::shared_ptr<transport::Transport>> transports,
                                  const ThreadStarter& start_thread = start_named_thread);
    // Stops and joins the receive threads.
    ~LayeredUserTransport() override;
    LayeredUserTransport(const LayeredUserTransport&) = delete;
    LayeredUserTransport& operator=(const LayeredUserTransport&) = delete;

    // Through the first leg of the destination's kind; UnsupportedLocator
    // when there is none.
    std::expected<void, transport::SendError> send(const rtps::Locator& dest,
                                                   std::span<const std::uint8_t> payload) override;
    // The oldest queued datagram, waiting at most 1 s for one (less once stop
    // was asked). Io "layered inbound poisoned" / "layered inbound cv
    // poisoned" when the queue was left inconsistent.
    std::expected<transport::ReceivedDatagram, transport::RecvError> recv() override;
    // The first leg's locator; the invalid locator without legs.
    rtps::Locator local_locator() const override;
    // One locator per leg, in leg order.
    std::vector<rtps::Locator> local_locators() const override;

    // Sets the stop flag and wakes a waiting recv; returns at once. The
    // receive threads end once their leg's current receive returns.
    void request_stop() noexcept;
    // request_stop, then joins the receive threads in leg order. Sends still
    // go out afterwards; recv hands out what is queued, then times out at once.
    void stop();

    const std::vector<Leg>& legs() const noexcept { return legs_; }
    // Full names of the receive threads not yet joined, in leg order.
    std::vector<std::string> receive_thread_names() const;

    // --- diagnostics -----------------------------------------------------
    struct InboundStats {
        std::size_t datagrams = 0;
        std::size_t bytes = 0;
        // Dropped to keep the bounds (oldest first).
        std::uint64_t dropped = 0;
    };
    InboundStats inbound_stats() const;
    // Leaves the queue poisoned, as a holder failing mid-update would, and
    // wakes a waiting recv.
    void poison_inbound_for_testing();

    // The queue the receive threads fill and recv drains.
    struct Inbound {
        struct State {
            std::deque<transport::ReceivedDatagram> queue;
            std::size_t bytes = 0;
            std::uint64_t dropped = 0;
        };
        foundation::Guarded<State> state;
        std::condition_variable ready;

        // Appends at the back (dropping the oldest beyond the bounds) and wakes
        // one waiter; a poisoned queue drops the datagram.
        void push(transport::ReceivedDatagram datagram);
    };

private:
    std::vector<Leg> legs_;
    std::shared_ptr<Inbound> inbound_;
    std::shared_ptr<std::atomic<bool>> stop_;
    // Held while joining, so a second stop waits for the first to finish.
    mutable foundation::Guarded<std::vector<foundation::NamedThread>> threads_;
};

}  // namespace kaldrin::dcps
