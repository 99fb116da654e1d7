#pragma once
// The wall clock as the entities hand it to their instance trackers: the
// time of an instance operation or of a take.
#include "dcps/services/instance_tracker.hpp"

namespace kaldrin::dcps {

// Seconds since the UNIX epoch capped at 0x7fffffff, and nanoseconds; a
// clock that reads before the epoch gives all ones in both fields.
InstanceTime wall_clock_instance_time();

}  // namespace kaldrin::dcps
