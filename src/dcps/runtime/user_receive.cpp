// The user receive threads: "kald-recv-user" on the user transport and
// "kald-recv-user-N" on the extra sockets that share its port.
#include "dcps/runtime/hooks.hpp"
#include "dcps/runtime/receive_loops.hpp"
#include "dcps/runtime/runtime.hpp"

namespace kaldrin::dcps {

void recv_user_data_loop(std::shared_ptr<DcpsRuntime> rt, std::shared_ptr<transport::Transport> transport,
                         std::shared_ptr<std::atomic<bool>> stop) {
    while (!stop->load(std::memory_order_relaxed)) {
        const auto now = rt->protocol_now();
        auto datagram = transport->recv();
        // A timeout or a receive error wakes nothing.
        if (!datagram) continue;
        if (!serve_type_lookup(rt, *datagram)) handle_user_datagram(rt, datagram->data, now);
        rt->raise_tick_wake();
    }
}

}  // namespace kaldrin::dcps
