/*
 * Python DataWriterListener and DataReaderListener objects each own a shared, lock-guarded record
 * of nine callable slots, and their on_ setters swap one new reference into one slot. from_pyclass
 * copies a listener's own slots into a fresh record owned by a bridge, so setter calls made after
 * set_listener never reach an installed bridge. The DCPS dispatch calls a bridge method, which
 * goes through call_slot: read the slot under the record lock, take the interpreter lock, call the
 * callable with (handle) or (handle, status tuple), print what it raised and restore the caller's
 * pending error. The collector sees the slots through traverse and empties them through clear.
 */
#include "py/listener.hpp"

#include <cxxabi.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "foundation/fatal.hpp"
#include "foundation/thread.hpp"

namespace kaldrin::py {

namespace {

using Slot = PyListenerSlots::Slot;

// Returns the record's guard; when lock() yields none (the record is poisoned) the process stops
// through fatal, so every caller gets a usable guard.
foundation::Guarded<PyListenerSlots>::Guard lock_slots(foundation::Guarded<PyListenerSlots>& record) {
    auto guard = record.lock();
    if (!guard) fatal("listener slots poisoned");
    return std::move(*guard);
}

// A new record with new references to the slots `wanted` of `source`; the
// other slots stay empty. Needs the interpreter lock.
SharedListenerSlots copy_slots(foundation::Guarded<PyListenerSlots>& source, std::initializer_list<Slot> wanted) {
    auto copy = std::make_shared<foundation::Guarded<PyListenerSlots>>();
    // The new record is locked first; no other thread can reach it yet, so holding both locks
    // cannot wait on it.
    auto to = lock_slots(*copy);
    auto from = lock_slots(source);
    // Slots not in `wanted` stay default: a writer bridge copies slots 0 to 2 and leaves the six
    // reader slots empty.
    for (Slot s : wanted) to->callables[s] = OwnedRef::share(from->callables[s].get());
    return copy;
}

// Calls the callable of one slot with (handle) or (handle, counts). Runs on
// the thread of the polling DCPS call: takes the interpreter lock (nesting
// when this thread holds it already), prints and clears what the callable
// raises, and gives the lock back. The slot lock is held only to read the
// slot: a bridge's slots never change after it was made, and the caller's
// reference keeps the bridge alive, so the callable outlives the call.
KALDRIN_RETHROWS_FORCED_UNWIND void call_slot(foundation::Guarded<PyListenerSlots>& record, Slot slot,
                                              dcps::InstanceHandle handle, std::initializer_list<std::int32_t> counts,
                                              bool with_status) {
    // A runtime thread never takes the interpreter lock.
    if (!foundation::current_thread_name().empty()) return;
    // Only the raw pointer is read under the slot lock; the lock is released before the
    // interpreter lock is taken or Python runs.
    PyObject* callable;
    {
        auto slots = lock_slots(record);
        callable = slots->callables[slot].get();
    }
    // An empty slot returns without touching the interpreter.
    if (callable == nullptr) return;

    // The matching release happens only on the normal path after the try block.
    const PyGILState_STATE state = ensure_gil();
    // The callable may end the thread (at shutdown, Python code that waits
    // for the lock is unwound): no lock is given back then.
    try {
        GilHeld held;
        // An exception the polling call has pending is kept aside.
        PyObject *pending_type, *pending_value, *pending_tb;
        // Saving and clearing the pending error makes PyErr_Occurred below report only what this
        // call raised; the saved error is put back after printing.
        PyErr_Fetch(&pending_type, &pending_value, &pending_tb);
        // The call holds its own reference, since the pointer was read without one; it is dropped
        // only after the error is printed.
        Py_INCREF(callable);
        PyObject* args = nullptr;
        if (with_status) {
            // One element per count: a publication-matched status gives a tuple of four. If
            // allocation fails, args stays null, the callable is skipped and the MemoryError is
            // printed below.
            PyObject* status = PyTuple_New(static_cast<Py_ssize_t>(counts.size()));
            if (status != nullptr) {
                Py_ssize_t i = 0;
                for (std::int32_t c : counts) {
                    PyObject* v = PyLong_FromLong(c);
                    if (v == nullptr) {
                        Py_CLEAR(status);
                        break;
                    }
                    // SetItem takes over v's reference, so v is not released here.
                    PyTuple_SetItem(status, i++, v);  // steals
                }
            }
            // "N" hands status to the new tuple without adding a reference. Example: handle 7 with
            // counts {3, 1} calls callable(7, (3, 1)).
            if (status != nullptr) args = Py_BuildValue("(KN)", static_cast<unsigned long long>(handle), status);
        } else {
            args = Py_BuildValue("(K)", static_cast<unsigned long long>(handle));
        }
        if (args != nullptr) {
            PyObject* result = PyObject_CallObject(callable, args);
            // The return value is ignored; a null result means an exception, printed below.
            Py_XDECREF(result);
            Py_DECREF(args);
        }
        // Argument 0 prints and clears the error without setting the sys.last_ variables.
        if (PyErr_Occurred()) PyErr_PrintEx(0);
        Py_DECREF(callable);
        PyErr_Restore(pending_type, pending_value, pending_tb);
    } catch (abi::__forced_unwind&) {
        // The thread is marked as ending and unwinding goes on; PyGILState_Release below is
        // skipped on this path.
        mark_thread_ending();
        throw;
    }
    PyGILState_Release(state);
}

// ---------------------------------------------------------------------------
// The Python classes.

template <class Wrapper>
PyObject* listener_new(PyTypeObject* type, PyObject* args, PyObject* kwargs, const char* cls) {
    // Params names no parameter and requires none, so the constructor takes no arguments; each
    // instance gets its own empty record.
    const Params params{cls, "__new__", {nullptr}, 0};
    PyObject* a[1];
    if (!params.match_tuple(args, kwargs, a)) return nullptr;
    return new_instance(type, Wrapper{std::make_shared<foundation::Guarded<PyListenerSlots>>()});
}

// Constructor of DataWriterListener.
PyObject* writer_listener_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return listener_new<PyDataWriterListener>(type, args, kwargs, "DataWriterListener");
}

// Constructor of DataReaderListener.
PyObject* reader_listener_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return listener_new<PyDataReaderListener>(type, args, kwargs, "DataReaderListener");
}

// on_<status>(callback): replaces one slot with any object (None included;
// it is not checked for being callable).
template <class Wrapper, Slot S>
PyObject* set_slot(PyObject* self, const char* cls, const char* method, PyObject* const* args, Py_ssize_t n,
                   PyObject* kw) {
    // One required argument, "callback", which may be passed by keyword.
    const Params params{cls, method, {"callback"}, 1};
    PyObject* a[1];
    if (!params.match(args, n, kw, a)) return nullptr;
    auto access = SharedBorrow::take(self);
    if (!access) return nullptr;
    // The new reference is made before locking; after the swap `previous` holds the old object, so
    // any Python code its release runs executes without the slot lock.
    OwnedRef previous = OwnedRef::share(a[0]);
    {
        auto slots = lock_slots(*native<Wrapper>(self).slots);
        std::swap(slots->callables[S], previous);
    }
    return none();  // the previous object is released here, after the lock
}

// Builds a captureless lambda per setter, so the wrapper type and slot are fixed at compile time
// and each method needs no lookup.
#define KALDRIN_SLOT_METHOD(Wrapper, cls, slot, name, doc)                                      \
    method<[](PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) -> PyObject* { \
        return set_slot<Wrapper, slot>(self, cls, name, args, n, kw);                           \
    }>(name, doc)

// Only the three writer slots are settable here; the table ends with the zeroed entry that CPython
// method tables need.
PyMethodDef WRITER_LISTENER_METHODS[] = {
    KALDRIN_SLOT_METHOD(PyDataWriterListener, "DataWriterListener", Slot::OfferedDeadlineMissed,
                        "on_offered_deadline_missed", "on_offered_deadline_missed($self, callback)\n--\n\n"),
    KALDRIN_SLOT_METHOD(PyDataWriterListener, "DataWriterListener", Slot::LivelinessLost, "on_liveliness_lost",
                        "on_liveliness_lost($self, callback)\n--\n\n"),
    KALDRIN_SLOT_METHOD(PyDataWriterListener, "DataWriterListener", Slot::PublicationMatched, "on_publication_matched",
                        "on_publication_matched($self, callback)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The six reader slots, 3 to 8 in the slot enum.
PyMethodDef READER_LISTENER_METHODS[] = {
    KALDRIN_SLOT_METHOD(PyDataReaderListener, "DataReaderListener", Slot::DataAvailable, "on_data_available",
                        "on_data_available($self, callback)\n--\n\n"),
    KALDRIN_SLOT_METHOD(PyDataReaderListener, "DataReaderListener", Slot::SampleLost, "on_sample_lost",
                        "on_sample_lost($self, callback)\n--\n\n"),
    KALDRIN_SLOT_METHOD(PyDataReaderListener, "DataReaderListener", Slot::SampleRejected, "on_sample_rejected",
                        "on_sample_rejected($self, callback)\n--\n\n"),
    KALDRIN_SLOT_METHOD(PyDataReaderListener, "DataReaderListener", Slot::RequestedDeadlineMissed,
                        "on_requested_deadline_missed", "on_requested_deadline_missed($self, callback)\n--\n\n"),
    KALDRIN_SLOT_METHOD(PyDataReaderListener, "DataReaderListener", Slot::LivelinessChanged, "on_liveliness_changed",
                        "on_liveliness_changed($self, callback)\n--\n\n"),
    KALDRIN_SLOT_METHOD(PyDataReaderListener, "DataReaderListener", Slot::SubscriptionMatched,
                        "on_subscription_matched", "on_subscription_matched($self, callback)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

#undef KALDRIN_SLOT_METHOD

// Listener objects may hold callables that refer back to them: the
// collector sees the slots.
template <class Wrapper>
int listener_traverse(PyObject* self, visitproc visit, void* arg) {
    // The type is visited first, then every non-null callable in the record.
    Py_VISIT(Py_TYPE(self));
    return visit_callables(*native<Wrapper>(self).slots, visit, arg);
}

template <class Wrapper>
int listener_clear(PyObject* self) {
    // Clearing swaps the whole record with an empty one, so all nine slots empty at once.
    PyListenerSlots dropped;
    {
        // Poison is ignored so the collector can always break a cycle, even after a thread failed
        // while holding the lock.
        auto slots = native<Wrapper>(self).slots->lock_ignoring_poison();
        std::swap(*slots, dropped);
    }
    return 0;  // `dropped` releases the callables here, after the lock
}

template <class Wrapper>
int listener_clear_entry(PyObject* self) {
    GilHeld held;
    return listener_clear<Wrapper>(self);
}

}  // namespace

// ---------------------------------------------------------------------------
// Bridges.

int visit_callables(foundation::Guarded<PyListenerSlots>& record, visitproc visit, void* arg) {
    // Traversal ignores poison too, so a poisoned record still reports its references.
    auto slots = record.lock_ignoring_poison();
    // Py_VISIT skips null slots and returns at once when visit returns nonzero.
    for (const OwnedRef& ref : slots->callables) Py_VISIT(ref.get());
    return 0;
}

// Fails with a TypeError from raise_wrong_type for any other object; the constructor is private,
// so the bridge is made with new, which make_shared could not call.
std::shared_ptr<PyDataWriterListenerBridge> PyDataWriterListenerBridge::from_pyclass(PyObject* listener) {
    if (!is_instance_of(listener, ClassId::DataWriterListener)) {
        raise_wrong_type(listener, "DataWriterListener");
        return nullptr;
    }
    auto& source = *native<PyDataWriterListener>(listener).slots;
    return std::shared_ptr<PyDataWriterListenerBridge>(new PyDataWriterListenerBridge(
        copy_slots(source, {Slot::OfferedDeadlineMissed, Slot::LivelinessLost, Slot::PublicationMatched})));
}

void PyDataWriterListenerBridge::on_offered_deadline_missed(dcps::InstanceHandle writer,
                                                            dcps::OfferedDeadlineMissedStatus status) {
    // Two counts: callable(handle, (total_count, total_count_change)).
    call_slot(*slots_, Slot::OfferedDeadlineMissed, writer, {status.total_count, status.total_count_change}, true);
}

void PyDataWriterListenerBridge::on_liveliness_lost(dcps::InstanceHandle writer, dcps::LivelinessLostStatus status) {
    call_slot(*slots_, Slot::LivelinessLost, writer, {status.total_count, status.total_count_change}, true);
}

void PyDataWriterListenerBridge::on_publication_matched(dcps::InstanceHandle writer,
                                                        dcps::PublicationMatchedStatus status) {
    // Four counts in this order: totals first, then the current values.
    call_slot(*slots_, Slot::PublicationMatched, writer,
              {status.total_count, status.total_count_change, status.current_count, status.current_count_change}, true);
}

std::shared_ptr<PyDataReaderListenerBridge> PyDataReaderListenerBridge::from_pyclass(PyObject* listener) {
    if (!is_instance_of(listener, ClassId::DataReaderListener)) {
        raise_wrong_type(listener, "DataReaderListener");
        return nullptr;
    }
    auto& source = *native<PyDataReaderListener>(listener).slots;
    return std::shared_ptr<PyDataReaderListenerBridge>(new PyDataReaderListenerBridge(
        copy_slots(source, {Slot::DataAvailable, Slot::SampleLost, Slot::SampleRejected, Slot::RequestedDeadlineMissed,
                            Slot::LivelinessChanged, Slot::SubscriptionMatched})));
}

void PyDataReaderListenerBridge::on_data_available(dcps::InstanceHandle reader) {
    // No status: the callable gets the handle alone.
    call_slot(*slots_, Slot::DataAvailable, reader, {}, false);
}

void PyDataReaderListenerBridge::on_sample_lost(dcps::InstanceHandle reader, dcps::SampleLostStatus status) {
    call_slot(*slots_, Slot::SampleLost, reader, {status.total_count, status.total_count_change}, true);
}

void PyDataReaderListenerBridge::on_sample_rejected(dcps::InstanceHandle reader, dcps::SampleRejectedStatus status) {
    call_slot(*slots_, Slot::SampleRejected, reader, {status.total_count, status.total_count_change}, true);
}

void PyDataReaderListenerBridge::on_requested_deadline_missed(dcps::InstanceHandle reader,
                                                              dcps::RequestedDeadlineMissedStatus status) {
    call_slot(*slots_, Slot::RequestedDeadlineMissed, reader, {status.total_count, status.total_count_change}, true);
}

void PyDataReaderListenerBridge::on_liveliness_changed(dcps::InstanceHandle reader,
                                                       dcps::LivelinessChangedStatus status) {
    // The order differs from the other statuses: both counts, then both changes.
    call_slot(*slots_, Slot::LivelinessChanged, reader,
              {status.alive_count, status.not_alive_count, status.alive_count_change, status.not_alive_count_change},
              true);
}

void PyDataReaderListenerBridge::on_subscription_matched(dcps::InstanceHandle reader,
                                                         dcps::SubscriptionMatchedStatus status) {
    call_slot(*slots_, Slot::SubscriptionMatched, reader,
              {status.total_count, status.total_count_change, status.current_count, status.current_count_change}, true);
}

// ---------------------------------------------------------------------------

const ClassDef DATA_WRITER_LISTENER_CLASS{
    "DataWriterListener",
    "kaldrin_py.DataWriterListener",
    "DataWriterListener()\n--\n\n"
    "Listener of a `DataWriter`. Each callback slot is optional (DDS 1.4 §2.2.4.2.5) and is filled\n"
    "through the on_ setters; set_listener of a writer copies the slots as they are at that moment.",
    WRITER_LISTENER_METHODS,
    nullptr,
    constructor<writer_listener_new>,
    nullptr,
    dealloc_instance<PyDataWriterListener>,
    instance_size<PyDataWriterListener>(),
    listener_traverse<PyDataWriterListener>,
    listener_clear_entry<PyDataWriterListener>,
};

// Same layout as the writer class, with the reader methods and a docstring that gives only the
// signature.
const ClassDef DATA_READER_LISTENER_CLASS{
    "DataReaderListener",
    "kaldrin_py.DataReaderListener",
    "DataReaderListener()\n--\n\n",
    READER_LISTENER_METHODS,
    nullptr,
    constructor<reader_listener_new>,
    nullptr,
    dealloc_instance<PyDataReaderListener>,
    instance_size<PyDataReaderListener>(),
    listener_traverse<PyDataReaderListener>,
    listener_clear_entry<PyDataReaderListener>,
};

}  // namespace kaldrin::py
