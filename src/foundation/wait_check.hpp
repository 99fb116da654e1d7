#pragma once
// A check that a long wait makes while it waits, so that its caller can cut
// the wait short (the Python binding runs the interpreter's signal handlers
// there, so Ctrl-C ends a blocked call).
//
//   std::atomic<bool> cancelled{false};
//   const WaitCheck check = [&] { return cancelled.load(); };
//   auto r = reader.wait_for_data(timeout, check);   // Timeout soon after `cancelled` is set
//
// A wait that takes a check calls it at least once per WAIT_CHECK_PERIOD
// while it waits (it may call it more often), never while holding a lock.
// When the check returns true the wait ends at once as if its time were up,
// with nothing changed by the wait itself, and calls the check no more. An
// empty check is never called, and the wait is then exactly the one without
// a check.
#include <chrono>
#include <functional>

namespace kaldrin::foundation {

using WaitCheck = std::function<bool()>;

inline constexpr std::chrono::milliseconds WAIT_CHECK_PERIOD{50};

}  // namespace kaldrin::foundation
