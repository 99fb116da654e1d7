#pragma once
// The receive threads of a live runtime. Each loop tests the stop flag before
// every receive; every receive returns within about a second (1 s socket
// timeouts), so a stopping runtime's receive threads end within about a
// second. No loop ever ends on a receive, decode or lock failure.
//
//   "kald-recv-meta"     recv_metatraffic_loop: each datagram of the metatraffic
//                        socket goes whole to SPDP handling, SEDP (then the
//                        matching pass and the built-in topic feed), the
//                        liveliness endpoint (resends leave at once) and, when
//                        one is installed, the secure built-in stack.
//   "kald-recv-spdp-mc"  recv_spdp_multicast_loop: the SPDP multicast socket.
//                        Peers also send SEDP and liveliness traffic there (it
//                        is the metatraffic multicast locator we announce), so
//                        each datagram is handled exactly as one of the
//                        metatraffic socket.
//   "kald-recv-user"     recv_user_data_loop: TypeLookup traffic is served,
//   "kald-recv-user-N"   every other datagram goes to the user-data receive
//                        road; the tick is woken after each datagram.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "foundation/time.hpp"
#include "transport/transport.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

// Everything the runtime does with one metatraffic datagram received at
// protocol time `now`.
void handle_metatraffic_datagram(const std::shared_ptr<DcpsRuntime>& runtime, std::span<const std::uint8_t> datagram,
                                 foundation::Duration now);

void recv_metatraffic_loop(std::shared_ptr<DcpsRuntime> runtime, std::shared_ptr<std::atomic<bool>> stop);
void recv_spdp_multicast_loop(std::shared_ptr<DcpsRuntime> runtime, std::shared_ptr<std::atomic<bool>> stop);
void recv_user_data_loop(std::shared_ptr<DcpsRuntime> runtime, std::shared_ptr<transport::Transport> transport,
                         std::shared_ptr<std::atomic<bool>> stop);

}  // namespace kaldrin::dcps
