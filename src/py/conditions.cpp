/*
 * Exposes guard, read and query conditions and wait sets to Python. Every method runs in the same
 * order: match arguments against a Params table, take shared access to self with SharedBorrow,
 * held until return, then convert each argument, and finally call the wrapped dcps object and
 * convert its result. Each failure returns nullptr, and argument failures go through noted with
 * the parameter's name. The ClassDef tables at the end bind each class's names, docstring and
 * method table to its constructor, deallocation and instance size.
 */
#include "py/conditions.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kaldrin::py {

namespace {

// Expands to method<fn>(name, doc), one method-table entry for fn.
#define KALDRIN_METHOD(name, fn, doc) method<fn>(name, doc)

// Checks a no-argument method's call with a Params that lists no names and requires none; the
// one-element array only gives match somewhere to write.
bool no_arguments(const char* cls, const char* method, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    const Params params{cls, method, {nullptr}, 0};
    PyObject* a[1];
    return params.match(args, n, kw, a);
}

// ---------------------------------------------------------------------------
// GuardCondition

PyObject* guard_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // The constructor takes no arguments; match_tuple is the tuple-and-dict form of match used by
    // __new__.
    static constexpr Params PARAMS{"GuardCondition", "__new__", {nullptr}, 0};
    PyObject* a[1];
    if (!PARAMS.match_tuple(args, kwargs, a)) return nullptr;
    // The instance holds the native GuardCondition through a shared_ptr, which attach later passes
    // on to a wait set.
    return new_instance(type, PyGuardCondition{std::make_shared<dcps::GuardCondition>()});
}

PyObject* guard_set_trigger_value(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr Params PARAMS{"GuardCondition", "set_trigger_value", {"value"}, 1};
    PyObject* a[1];
    // Arguments are matched before self is borrowed and converted after, so a malformed call fails
    // without taking access.
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    bool value;
    // to_flag reads a bool; on failure the error is returned through noted with "value".
    if (!to_flag(a[0], value)) return noted("value");
    native<PyGuardCondition>(self).inner->set_trigger_value(value);
    return none();
}

PyObject* guard_get_trigger_value(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments("GuardCondition", "get_trigger_value", args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    return py_bool(native<PyGuardCondition>(self).inner->get_trigger_value());
}

// Method table of GuardCondition; the all-null entry ends it.
PyMethodDef GUARD_METHODS[] = {
    KALDRIN_METHOD("set_trigger_value", guard_set_trigger_value,
                   "set_trigger_value($self, value)\n--\n\nSets the trigger value."),
    KALDRIN_METHOD("get_trigger_value", guard_get_trigger_value,
                   "get_trigger_value($self)\n--\n\nReads the current trigger value."),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// ReadCondition

// The mode is compared exactly: "ANY", " any" and the like are refused.
bool parse_state_check_mode(const std::string& mode, dcps::StateCheckMode& out) {
    if (mode == "any") {
        out = dcps::StateCheckMode::Any;
    } else if (mode == "never") {
        out = dcps::StateCheckMode::Never;
    } else if (mode == "always") {
        out = dcps::StateCheckMode::Always;
    } else {
        // The message quotes the refused text and lists the accepted spellings; the caller returns
        // nullptr when this returns false.
        std::string text = "unknown state_check_mode ";
        append_debug_quoted(text, mode);
        text += "; expected 'any'|'never'|'always'";
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        return false;
    }
    return true;
}

PyObject* read_condition_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Params PARAMS{"ReadCondition",
                                    "__new__",
                                    {"sample_state_mask", "view_state_mask", "instance_state_mask", "state_check_mode"},
                                    3};
    // Three of the four parameters are required; an omitted state_check_mode leaves a[3] null, so
    // mode_text keeps its default "any".
    PyObject* a[4];
    if (!PARAMS.match_tuple(args, kwargs, a)) return nullptr;
    std::uint32_t sample, view, instance;
    std::string mode_text = "any";
    // Masks are converted in parameter order, so the first bad one is the one reported.
    if (!to_u32(a[0], sample)) return noted("sample_state_mask");
    if (!to_u32(a[1], view)) return noted("view_state_mask");
    if (!to_u32(a[2], instance)) return noted("instance_state_mask");
    if (a[3] != nullptr && !to_text(a[3], mode_text)) return noted("state_check_mode");
    dcps::StateCheckMode mode;
    // The mode is parsed last: given both a bad mask and a bad mode, the mask error is the one
    // raised.
    if (!parse_state_check_mode(mode_text, mode)) return nullptr;
    // state_probe builds the trigger rule from the mode, and the three masks follow it.
    auto condition = std::make_shared<dcps::ReadCondition>(dcps::state_probe(mode), sample, view, instance);
    return new_instance(type, PyReadCondition{std::move(condition)});
}

// Shared body of the three mask getters: checks that no arguments were given, borrows self and
// returns the mask picked by get. The getters pass captureless lambdas, which convert to this
// function pointer.
PyObject* read_condition_mask_of(PyObject* self, const char* method, std::uint32_t (*get)(const dcps::ReadCondition&),
                                 PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments("ReadCondition", method, args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // A uint32 mask always fits in unsigned long, so this conversion cannot overflow.
    return PyLong_FromUnsignedLong(get(*native<PyReadCondition>(self).inner));
}

PyObject* get_sample_state_mask(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return read_condition_mask_of(
        self, "get_sample_state_mask", [](const dcps::ReadCondition& c) { return c.sample_state_mask(); }, args, n, kw);
}

PyObject* get_view_state_mask(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return read_condition_mask_of(
        self, "get_view_state_mask", [](const dcps::ReadCondition& c) { return c.view_state_mask(); }, args, n, kw);
}

PyObject* get_instance_state_mask(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return read_condition_mask_of(
        self, "get_instance_state_mask", [](const dcps::ReadCondition& c) { return c.instance_state_mask(); }, args, n,
        kw);
}

PyObject* read_condition_trigger(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // The method name given here is the one reported when arguments are passed.
    if (!no_arguments("ReadCondition", "get_trigger_value", args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    return py_bool(native<PyReadCondition>(self).inner->get_trigger_value());
}

PyMethodDef READ_CONDITION_METHODS[] = {
    KALDRIN_METHOD("get_sample_state_mask", get_sample_state_mask, "get_sample_state_mask($self)\n--\n\n"),
    KALDRIN_METHOD("get_view_state_mask", get_view_state_mask, "get_view_state_mask($self)\n--\n\n"),
    KALDRIN_METHOD("get_instance_state_mask", get_instance_state_mask, "get_instance_state_mask($self)\n--\n\n"),
    KALDRIN_METHOD("get_trigger_value", read_condition_trigger, "get_trigger_value($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// QueryCondition

PyObject* query_condition_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Params PARAMS{
        "QueryCondition",
        "__new__",
        {"sample_state_mask", "view_state_mask", "instance_state_mask", "query_expression", "query_parameters"},
        4};
    // Four of the five parameters are required; omitting query_parameters leaves a[4] null and the
    // list empty.
    PyObject* a[5];
    if (!PARAMS.match_tuple(args, kwargs, a)) return nullptr;
    std::uint32_t sample, view, instance;
    std::string expression;
    std::vector<std::string> parameters;
    if (!to_u32(a[0], sample)) return noted("sample_state_mask");
    if (!to_u32(a[1], view)) return noted("view_state_mask");
    if (!to_u32(a[2], instance)) return noted("instance_state_mask");
    // Unlike query_parameters, the expression gets no null check: it is among the four required.
    if (!to_text(a[3], expression)) return noted("query_expression");
    if (a[4] != nullptr && !to_text_list(a[4], parameters)) return noted("query_parameters");
    // The inner read condition always uses the "any" rule, as the class docstring states; this
    // constructor offers no mode.
    auto read =
        std::make_shared<dcps::ReadCondition>(dcps::state_probe(dcps::StateCheckMode::Any), sample, view, instance);
    // create validates the expression; a failure becomes a RuntimeError reading
    // "QueryCondition::new failed: " followed by dds_debug_text of the error.
    auto created = dcps::QueryCondition::create(std::move(read), std::move(expression), std::move(parameters));
    if (!created) {
        const std::string text = "QueryCondition::new failed: " + dds_debug_text(created.error());
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        return nullptr;
    }
    return new_instance(type, PyQueryCondition{std::move(*created)});
}

PyObject* query_condition_trigger(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    if (!no_arguments("QueryCondition", "get_trigger_value", args, n, kw)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    return py_bool(native<PyQueryCondition>(self).inner->get_trigger_value());
}

PyMethodDef QUERY_CONDITION_METHODS[] = {
    KALDRIN_METHOD("get_trigger_value", query_condition_trigger, "get_trigger_value($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// WaitSet

PyObject* waitset_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static constexpr Params PARAMS{"WaitSet", "__new__", {nullptr}, 0};
    PyObject* a[1];
    if (!PARAMS.match_tuple(args, kwargs, a)) return nullptr;
    // WaitSet() takes no arguments, and the instance starts from a default-constructed PyWaitSet.
    return new_instance(type, PyWaitSet{});
}

// The three attach methods: the argument must be of exactly the class, and
// is held under shared access while it is attached.
template <class Wrapper, ClassId Id>
PyObject* attach(PyObject* self, const char* method, const char* param, const char* class_name, PyObject* const* args,
                 Py_ssize_t n, PyObject* kw) {
    // Params is built on each call because the method and parameter names differ per
    // instantiation; the single parameter is required.
    const Params params{"WaitSet", method, {param}, 1};
    PyObject* a[1];
    if (!params.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // The class test runs after self is borrowed. A wrong type raises through raise_wrong_type
    // with the expected class name, and the call returns through noted with the parameter name.
    if (!is_instance_of(a[0], Id)) {
        raise_wrong_type(a[0], class_name);
        return noted(param);
    }
    // The condition is borrowed too, so both objects are under shared access while the native
    // attach runs.
    auto condition_access = SharedBorrow::take(a[0]);
    if (!condition_access) return noted(param);
    // The wait set receives the condition's shared_ptr, not the Python object.
    auto attached = native<PyWaitSet>(self).inner.attach_condition(native<Wrapper>(a[0]).inner);
    // A refusal from the native wait set is raised through raise_dds with its error.
    if (!attached) return raise_dds(attached.error());
    return none();
}

// Each wrapper fixes the wrapper type, class id, method name and parameter name that appear in
// errors.
PyObject* attach_guard_condition(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return attach<PyGuardCondition, ClassId::GuardCondition>(self, "attach_guard_condition", "gc", "GuardCondition",
                                                             args, n, kw);
}

PyObject* attach_read_condition(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return attach<PyReadCondition, ClassId::ReadCondition>(self, "attach_read_condition", "rc", "ReadCondition", args,
                                                           n, kw);
}

PyObject* attach_query_condition(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return attach<PyQueryCondition, ClassId::QueryCondition>(self, "attach_query_condition", "qc", "QueryCondition",
                                                             args, n, kw);
}

PyObject* waitset_wait(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr Params PARAMS{"WaitSet", "wait", {"timeout_secs"}, 1};
    PyObject* a[1];
    if (!PARAMS.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    double secs;
    // to_seconds reads the number; timeout_from_secs raises its own error when it refuses the
    // value, hence no noted there.
    if (!to_seconds(a[0], secs)) return noted("timeout_secs");
    foundation::Duration timeout;
    if (!timeout_from_secs(secs, timeout)) return nullptr;
    // A copy shares the wait set's state and keeps it alive while the lock
    // is released.
    dcps::WaitSet waitset = native<PyWaitSet>(self).inner;
    // blocking_call hands the wait a WaitCheck; an empty result means the call was cut short on
    // the Python side, and nullptr is returned without raising here.
    auto result = blocking_call([&](const foundation::WaitCheck& check) { return waitset.wait(timeout, check); });
    if (!result) return nullptr;
    // The outer result is the blocking call and the inner one the wait: a wait error goes through
    // raise_dds, otherwise the size of the returned collection is the count.
    if (!*result) return raise_dds(result->error());
    return PyLong_FromSize_t((*result)->size());
}

// Each docstring begins with the signature line and "--", the form Python reads as the text
// signature.
PyMethodDef WAIT_SET_METHODS[] = {
    KALDRIN_METHOD("attach_guard_condition", attach_guard_condition,
                   "attach_guard_condition($self, gc)\n--\n\nAttach a GuardCondition."),
    KALDRIN_METHOD("attach_read_condition", attach_read_condition,
                   "attach_read_condition($self, rc)\n--\n\n§6.6 — attach a ReadCondition."),
    KALDRIN_METHOD("attach_query_condition", attach_query_condition,
                   "attach_query_condition($self, qc)\n--\n\n§6.6 — attach a QueryCondition."),
    KALDRIN_METHOD("wait", waitset_wait,
                   "wait($self, timeout_secs)\n--\n\nWait — returns the number of triggered conditions."),
    {nullptr, nullptr, 0, nullptr},
};

#undef KALDRIN_METHOD

}  // namespace

// Binds the Python class name, its dotted path, docstring and method table to the constructor,
// deallocation and instance size of PyGuardCondition.
const ClassDef GUARD_CONDITION_CLASS{
    "GuardCondition",
    "kaldrin_py.GuardCondition",
    "GuardCondition()\n--\n\nPython wrapper around `GuardCondition`.",
    GUARD_METHODS,
    nullptr,
    constructor<guard_new>,
    nullptr,
    dealloc_instance<PyGuardCondition>,
    instance_size<PyGuardCondition>(),
};

// The wait set class: a no-argument constructor, with instances sized for PyWaitSet.
const ClassDef WAIT_SET_CLASS{
    "WaitSet",
    "kaldrin_py.WaitSet",
    "WaitSet()\n--\n\nPython wrapper around `WaitSet`.",
    WAIT_SET_METHODS,
    nullptr,
    constructor<waitset_new>,
    nullptr,
    dealloc_instance<PyWaitSet>,
    instance_size<PyWaitSet>(),
};

// The docstring and read_condition_new both default state_check_mode to "any".
const ClassDef READ_CONDITION_CLASS{
    "ReadCondition",
    "kaldrin_py.ReadCondition",
    "ReadCondition(sample_state_mask, view_state_mask, instance_state_mask, state_check_mode=\"any\")\n--\n\n"
    "Read condition (DDS §2.2.2.5.8), triggered by the three reader-state masks. The trigger rule is\n"
    "chosen by state_check_mode: \"any\" (the default) triggers when all three masks are non-zero,\n"
    "\"never\" never triggers and \"always\" always does.",
    READ_CONDITION_METHODS,
    nullptr,
    constructor<read_condition_new>,
    nullptr,
    dealloc_instance<PyReadCondition>,
    instance_size<PyReadCondition>(),
};

// The signature must stay one line before "--" for Python to read it as the text signature.
const ClassDef QUERY_CONDITION_CLASS{
    "QueryCondition",
    "kaldrin_py.QueryCondition",
    // clang-format off
    "QueryCondition(sample_state_mask, view_state_mask, instance_state_mask, query_expression, query_parameters=...)\n--\n\n"
    // clang-format on
    "Query condition (DDS §2.2.2.5.9): a read condition (rule \"any\" on its three masks) plus an SQL\n"
    "filter expression with its parameters. The expression is validated on construction; an invalid\n"
    "expression raises `RuntimeError`.",
    QUERY_CONDITION_METHODS,
    nullptr,
    constructor<query_condition_new>,
    nullptr,
    dealloc_instance<PyQueryCondition>,
    instance_size<PyQueryCondition>(),
};

}  // namespace kaldrin::py
