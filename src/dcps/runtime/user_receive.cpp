// The user receive threads: "kald-recv-user" on the user transport and
// "kald-recv-user-N" on the extra sockets that share its port.
#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/receive_loops.hpp"
#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/user_receive_road.hpp"

namespace kaldrin::dcps {

namespace {

// Room for the largest UDP message (IPv6); a larger message of another
// transport comes in a buffer of its own.
constexpr std::size_t RECEIVE_BUFFER = 65536;

}  // namespace

void recv_user_data_loop(std::shared_ptr<DcpsRuntime> rt, std::shared_ptr<transport::Transport> transport,
                         std::shared_ptr<std::atomic<bool>> stop) {
    // Buffers of this loop, reused datagram after datagram: a steady stream
    // of in-order samples is received and handled without allocating.
    std::vector<std::uint8_t> buffer(RECEIVE_BUFFER);
    UserRoadScratch scratch;
    while (!stop->load(std::memory_order_relaxed)) {
        auto datagram = transport->recv_into(buffer);
        // A timeout or a receive error wakes nothing.
        if (!datagram) continue;
        // The arrival time, taken once the receive has returned: the wait in
        // it may have lasted up to its timeout.
        const auto now = rt->protocol_now();
        scratch.tick_wanted = false;
        {
            UserRoadTiming timing;
            const auto parsed = scratch.decoder.decode(datagram->bytes);
            timing.decoded();
            if (parsed) {
                // A TypeLookup request or reply is served; whatever else the
                // datagram carries still reaches the endpoints it addresses.
                if (carries_type_lookup(**parsed)) (void)serve_type_lookup(rt, **parsed, datagram->source);
                dispatch_user_datagram(*rt, **parsed, now, scratch);
            }
        }
        // Acknowledgements and repairs were answered from this thread; the
        // tick is woken only for what waits on time.
        if (scratch.tick_wanted) rt->raise_tick_wake();
    }
}

}  // namespace kaldrin::dcps
