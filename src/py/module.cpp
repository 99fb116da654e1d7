// The kaldrin._core extension module: its definition, the execution step
// that registers the 19 classes, the 11 state constants and __version__,
// and the one exported symbol.
#include <cstdint>

#include "py/conditions.hpp"
#include "py/entities.hpp"
#include "py/ffi.hpp"
#include "py/listener.hpp"
#include "py/qos.hpp"
#include "py/shape.hpp"

namespace kaldrin::py {

// Maps each ClassId to the definition that describes it; exec_module takes the module attribute
// name of each class from the name in this definition.
const ClassDef& class_def(ClassId id) {
    switch (id) {
        case ClassId::DomainParticipantFactory: return DOMAIN_PARTICIPANT_FACTORY_CLASS;
        case ClassId::DomainParticipant: return DOMAIN_PARTICIPANT_CLASS;
        case ClassId::BytesTopic: return BYTES_TOPIC_CLASS;
        case ClassId::ShapeTopic: return SHAPE_TOPIC_CLASS;
        case ClassId::Publisher: return PUBLISHER_CLASS;
        case ClassId::Subscriber: return SUBSCRIBER_CLASS;
        case ClassId::BytesWriter: return BYTES_WRITER_CLASS;
        case ClassId::BytesReader: return BYTES_READER_CLASS;
        case ClassId::Shape: return SHAPE_CLASS;
        case ClassId::ShapeWriter: return SHAPE_WRITER_CLASS;
        case ClassId::ShapeReader: return SHAPE_READER_CLASS;
        case ClassId::GuardCondition: return GUARD_CONDITION_CLASS;
        case ClassId::WaitSet: return WAIT_SET_CLASS;
        case ClassId::DataWriterQos: return DATA_WRITER_QOS_CLASS;
        case ClassId::DataReaderQos: return DATA_READER_QOS_CLASS;
        case ClassId::DataWriterListener: return DATA_WRITER_LISTENER_CLASS;
        case ClassId::DataReaderListener: return DATA_READER_LISTENER_CLASS;
        case ClassId::ReadCondition: return READ_CONDITION_CLASS;
        case ClassId::QueryCondition: return QUERY_CONDITION_CLASS;
    }
    // Reached only when id matches none of the cases above; a reference must still be returned,
    // and it is Shape's definition.
    return SHAPE_CLASS;
}

namespace {

// Exported by exec_module as __version__, the last name it adds.
constexpr const char* VERSION = "1.0.0-rc.3";

// The state constants offered for building the masks of ReadCondition and
// QueryCondition, in registration order.
struct StateConstant {
    const char* name;
    std::uint32_t value;
};
// Within each group the values are bit masks, and the ANY and combined entries are the OR of
// single states: SAMPLE_STATE_ANY 3 = 1|2, INSTANCE_STATE_NOT_ALIVE 6 = 2|4, INSTANCE_STATE_ANY 7
// = 1|2|4. Values repeat across groups because each group forms its own mask.
constexpr StateConstant STATE_CONSTANTS[] = {
    {"SAMPLE_STATE_NOT_READ", 1},
    {"SAMPLE_STATE_READ", 2},
    {"SAMPLE_STATE_ANY", 3},
    {"VIEW_STATE_NEW", 1},
    {"VIEW_STATE_NOT_NEW", 2},
    {"VIEW_STATE_ANY", 3},
    {"INSTANCE_STATE_ALIVE", 1},
    {"INSTANCE_STATE_NOT_ALIVE_DISPOSED", 2},
    {"INSTANCE_STATE_NOT_ALIVE_NO_WRITERS", 4},
    {"INSTANCE_STATE_NOT_ALIVE", 6},
    {"INSTANCE_STATE_ANY", 7},
};

// Appends `name` to the module's __all__ (created by the first addition) and
// sets the attribute. Takes over `value`.
bool add_name(PyObject* module, const char* name, PyObject* value) {
    // A null value means its constructor, such as PyLong_FromUnsignedLong, already failed and set
    // the exception, so false is returned with nothing to release.
    if (value == nullptr) return false;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    // A missing __all__ leaves an AttributeError set, which is cleared before an empty list is
    // stored; the first call thus creates the list and later calls append to it. `all` holds its
    // own reference either way and releases it at the end.
    if (all == nullptr) {
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            Py_DECREF(value);
            return false;
        }
    }
    PyObject* text = PyUnicode_FromString(name);
    // The && chain stops at the first failure, so the attribute is set only after the name was
    // appended to __all__; a failing call leaves its Python exception set for the caller.
    const bool ok = text != nullptr && PyList_Append(all, text) == 0 && PyObject_SetAttr(module, text, value) == 0;
    Py_XDECREF(text);
    Py_DECREF(all);
    Py_DECREF(value);
    return ok;
}

// Run through the Py_mod_exec slot on the new module object; returning -1 with an exception set
// makes the import fail, and 0 completes it.
int exec_module(PyObject* module) {
    GilHeld held;
    if (!PyModule_Check(module)) {
        raise_wrong_type(module, "PyModule");
        return -1;
    }
    // Each index from 0 to CLASS_COUNT-1 is cast to a ClassId, so classes are registered and
    // listed in __all__ in the numeric order of their ids; a null from class_type ends the step
    // with -1.
    for (int i = 0; i < CLASS_COUNT; ++i) {
        const auto id = static_cast<ClassId>(i);
        PyTypeObject* type = class_type(id);
        if (type == nullptr) return -1;
        PyObject* object = reinterpret_cast<PyObject*>(type);
        // add_name takes over one reference and releases it on every path, so one is added here
        // first; the reference stored as the module attribute is then the module's own.
        Py_INCREF(object);
        if (!add_name(module, class_def(id).name, object)) return -1;
    }
    // Each constant becomes a Python int; a failed PyLong_FromUnsignedLong reaches add_name as
    // null and ends the step.
    for (const StateConstant& c : STATE_CONSTANTS) {
        if (!add_name(module, c.name, PyLong_FromUnsignedLong(c.value))) return -1;
    }
    if (!add_name(module, "__version__", PyUnicode_FromString(VERSION))) return -1;
    return 0;
}

// Multi-phase initialisation: the execution step is the only slot, and the {0, nullptr} entry ends
// the array.
PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// m_size 0 gives the module no per-module state, and with no method table the module has no
// functions of its own; its contents come only from exec_module.
PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "The extension module `kaldrin._core`, the native core of kaldrin. The outer Python package "
    "`kaldrin` re-exports its names.",
    0,
    nullptr,
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace kaldrin::py

// The interpreter finds the module by the symbol name PyInit_ followed by "_core";
// PyModuleDef_Init only returns the definition, and the interpreter then creates the module and
// runs its execution slot.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
    return PyModuleDef_Init(&kaldrin::py::MODULE);
}
