#pragma once
// The process-wide registry of live runtimes, keyed by domain id and SPDP
// multicast group. Runtimes of one key are peers: they learn each other's
// endpoints at once and hand each other user datagrams without a socket.
//
//   inproc::register_runtime(rt, domain, group);   // at start, before any thread runs
//   for (auto& peer : inproc::peers(domain, group)) …   // registration order, self included
//
// The registry holds weak references only: it never keeps a runtime alive,
// and entries of runtimes that are gone are dropped at the next registration.
// A start-up that fails after registering takes its entry out again
// (unregister), so a failed runtime is never anyone's peer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/env.hpp"

namespace kaldrin::dcps {

class DcpsRuntime;

namespace inproc {

// Adds the runtime under (domain_id, group). A poisoned registry leaves it
// unregistered.
void register_runtime(const std::shared_ptr<DcpsRuntime>& runtime, std::uint32_t domain_id,
                      const foundation::Ipv4Address& group);

// Removes every entry of `runtime` (and of runtimes that are gone).
void unregister(const DcpsRuntime* runtime);

// Strong references to the live runtimes registered under the key, in
// registration order; empty when the registry is poisoned.
std::vector<std::shared_ptr<DcpsRuntime>> peers(std::uint32_t domain_id, const foundation::Ipv4Address& group);

// Length of the list after the last registration (REGISTRY_COUNT); read
// without the lock, relaxed.
std::size_t registry_count() noexcept;

// Whether `runtime` has an entry (for diagnostics and tests).
bool is_registered(const DcpsRuntime* runtime);

}  // namespace inproc
}  // namespace kaldrin::dcps
