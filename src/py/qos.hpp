#pragma once
// DataWriterQos and DataReaderQos: QoS builders that hold one record each,
// start from its defaults and change one policy per setter call.
//
//   qos = DataWriterQos()
//   qos.set_reliability("BestEffort", 0.1)
//   qos.set_partition(["a", "b"])
//
// Entity creation takes a private deep copy (cloned_inner), so later setter
// calls never reach an entity that already exists.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/guarded.hpp"
#include "py/ffi.hpp"
#include "qos/entity_qos.hpp"

namespace kaldrin::py {

struct PyDataWriterQos {
    std::unique_ptr<foundation::Guarded<qos::DataWriterQos>> record;
};

struct PyDataReaderQos {
    std::unique_ptr<foundation::Guarded<qos::DataReaderQos>> record;
};

extern const ClassDef DATA_WRITER_QOS_CLASS;
extern const ClassDef DATA_READER_QOS_CLASS;

// A deep copy of the object's record, taken under its lock. A lock left
// inconsistent ends the call with FatalError "DataWriterQos lock poisoned"
// ("DataReaderQos lock poisoned").
qos::DataWriterQos cloned_inner(const PyDataWriterQos& obj);
qos::DataReaderQos cloned_inner(const PyDataReaderQos& obj);

// Seconds to a QoS duration: NaN, infinities and negative values (not -0.0)
// give infinite; otherwise whole milliseconds (halves away from zero),
// clamped to 0 .. 2147483647 ms. Never fails.
qos::QosDuration seconds_to_duration(double secs);

}  // namespace kaldrin::py
