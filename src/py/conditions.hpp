#pragma once
// GuardCondition, ReadCondition, QueryCondition and WaitSet. Each instance
// wraps one shared condition or wait set; attaching shares the condition, so
// a guard set later is seen by every wait set it is attached to.
#include <memory>

#include "dcps/services/condition.hpp"
#include "py/ffi.hpp"

namespace kaldrin::py {

struct PyGuardCondition {
    std::shared_ptr<dcps::GuardCondition> inner;
};

struct PyReadCondition {
    std::shared_ptr<dcps::ReadCondition> inner;
};

struct PyQueryCondition {
    std::shared_ptr<dcps::QueryCondition> inner;
};

struct PyWaitSet {
    dcps::WaitSet inner;
};

extern const ClassDef GUARD_CONDITION_CLASS;
extern const ClassDef READ_CONDITION_CLASS;
extern const ClassDef QUERY_CONDITION_CLASS;
extern const ClassDef WAIT_SET_CLASS;

}  // namespace kaldrin::py
