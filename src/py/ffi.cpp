/*
 * Implements the binding layer declared in ffi.hpp: type objects built once from each ClassDef,
 * the borrow-flag access rule, the lock bookkeeping that defers reference drops, signal polling
 * for blocking calls, the mapping of DDS and C++ failures to exceptions, argument matching and the
 * value conversions. GilHeld and AllowThreads keep a per-thread lock depth that release_ref reads:
 * with depth above zero a reference is dropped at once, otherwise it is queued and the queue is
 * drained by the next GilHeld or the end of an AllowThreads scope. Every conversion and matcher
 * returns false with a Python exception set, for the caller to note and return.
 */
#include "py/ffi.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <sys/syscall.h>
#include <unistd.h>

#include "foundation/fatal.hpp"

namespace kaldrin::py {

// ---------------------------------------------------------------------------
// Type objects.

namespace {

// Created at most once each and never destroyed. Read and written with the
// interpreter lock held.
std::array<PyTypeObject*, CLASS_COUNT> g_types{};

// Serializes creation: creating a type allocates, and a collection started by
// an allocation may run Python code that lets another thread in. Taken only
// while the interpreter lock is released, so the two locks never wait for
// each other.
std::mutex& creation_mutex() {
    // Allocated and never freed, so the mutex stays usable for threads that reach it however late
    // the process runs, with no static destructor to race against.
    static std::mutex* m = new std::mutex();
    return *m;
}

// Valid because every instance begins with an InstanceHead, whose borrow counter new_instance
// constructs before the binding object.
InstanceHead* head(PyObject* self) { return reinterpret_cast<InstanceHead*>(self); }

}  // namespace

// Lock-free fast path: an entry, once set, is never changed, and it is only read or written with
// the interpreter lock held.
PyTypeObject* class_type(ClassId id) {
    const auto index = static_cast<std::size_t>(id);
    if (g_types[index] != nullptr) return g_types[index];
    // The mutex is waited for with the interpreter lock released, because the thread holding the
    // mutex may itself need the interpreter lock to finish creating its type.
    std::unique_lock creating(creation_mutex(), std::defer_lock);
    {
        AllowThreads released;
        creating.lock();
    }
    if (g_types[index] != nullptr) return g_types[index];  // another thread made it meanwhile
    const ClassDef& def = class_def(id);

    // The slot list is built per call; PyType_FromSpec reads it only during the call, so a local
    // vector is enough.
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
    // Without a constructor the class still gets a tp_new, so calling the type raises TypeError
    // instead of making an empty instance.
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(def.constructor ? def.constructor : refuse_instantiation)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(def.dealloc)});
    if (def.methods != nullptr) slots.push_back({Py_tp_methods, def.methods});
    if (def.getsets != nullptr) slots.push_back({Py_tp_getset, def.getsets});
    if (def.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(def.repr)});
    if (def.traverse != nullptr) slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(def.traverse)});
    if (def.clear != nullptr) slots.push_back({Py_tp_clear, reinterpret_cast<void*>(def.clear)});
    // The zero slot ends the list for PyType_FromSpec.
    slots.push_back({0, nullptr});

    // Py_TPFLAGS_BASETYPE is not set, so no subclasses can exist; that is what lets is_instance_of
    // compare types exactly. The GC flag goes with a traverse slot, and dealloc_instance untracks
    // exactly the types that carry it.
    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (def.traverse != nullptr) flags |= Py_TPFLAGS_HAVE_GC;
    PyType_Spec spec{def.full_name, static_cast<int>(def.basicsize), 0, flags, slots.data()};
    PyObject* type = PyType_FromSpec(&spec);
    // On failure the slot stays null, so a later call tries again. The underlying error becomes
    // the cause of a RuntimeError naming the class.
    if (type == nullptr) {
        PyObject *etype, *cause, *tb;
        PyErr_Fetch(&etype, &cause, &tb);
        // Normalizing turns the fetched triple into an exception instance, and its traceback is
        // moved onto that instance so it survives as the cause's own traceback.
        PyErr_NormalizeException(&etype, &cause, &tb);
        if (tb != nullptr && cause != nullptr) PyException_SetTraceback(cause, tb);
        // The type and traceback references are no longer needed: the cause instance now carries
        // both.
        Py_XDECREF(etype);
        Py_XDECREF(tb);
        const std::string text = std::string("An error occurred while initializing class ") + def.name;
        PyObject* exc = PyObject_CallFunction(PyExc_RuntimeError, "s", text.c_str());
        // If even the RuntimeError cannot be built, the error from that attempt is left set and
        // the cause is dropped.
        if (exc == nullptr) {
            Py_XDECREF(cause);
            return nullptr;
        }
        // PyException_SetCause takes over the reference to `cause`, so it is not released here.
        if (cause != nullptr) PyException_SetCause(exc, cause);  // steals
        // PyErr_SetObject takes its own reference to `exc`, so ours is released next.
        PyErr_SetObject(PyExc_RuntimeError, exc);
        Py_DECREF(exc);
        return nullptr;
    }
    g_types[index] = reinterpret_cast<PyTypeObject*>(type);
    return g_types[index];
}

// Linear search over the registered types for the full name; "?" when `type` matches none of them.
PyObject* refuse_instantiation(PyTypeObject* type, PyObject*, PyObject*) {
    const char* full = "?";
    for (int i = 0; i < CLASS_COUNT; ++i) {
        if (g_types[i] == type) full = class_def(static_cast<ClassId>(i)).full_name;
    }
    const std::string text = std::string("cannot create '") + full + "' instances";
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return nullptr;
}

// A type that was never created means no instance of it can exist yet, so the answer is false.
bool is_instance_of(PyObject* obj, ClassId id) {
    PyTypeObject* type = g_types[static_cast<std::size_t>(id)];
    return type != nullptr && Py_TYPE(obj) == type;
}

// The free function is looked up on the instance's own type, so instances are freed with the
// allocator their type uses.
void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    // Released after freeing, since the instance's reference to its type ends with the instance.
    Py_DECREF(type);  // instances of heap types hold their type
}

// ---------------------------------------------------------------------------
// Access rule.

std::optional<SharedBorrow> SharedBorrow::take(PyObject* self) {
    // A compare-and-swap loop: on failure compare_exchange_weak reloads `cur`, so the negative
    // (exclusive) check is made again against the fresh value before each retry.
    auto& flag = head(self)->borrow;
    std::int64_t cur = flag.load(std::memory_order_acquire);
    do {
        if (cur < 0) {
            PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
            return std::nullopt;
        }
    } while (!flag.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel));
    return SharedBorrow(self);
}

SharedBorrow::~SharedBorrow() {
    // A moved-from borrow has a null self_ and gives nothing back.
    if (self_ != nullptr) head(self_)->borrow.fetch_sub(1, std::memory_order_acq_rel);
}

std::optional<ExclusiveBorrow> ExclusiveBorrow::take(PyObject* self) {
    std::int64_t expected = 0;
    // Exclusive access is granted only from the free state 0; any shared or exclusive holder makes
    // it fail.
    if (!head(self)->borrow.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return std::nullopt;
    }
    return ExclusiveBorrow(self);
}

ExclusiveBorrow::~ExclusiveBorrow() {
    if (self_ != nullptr) head(self_)->borrow.store(0, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// The interpreter lock and references dropped without it.

namespace {

// How many binding scopes on this thread hold the interpreter lock.
thread_local int t_gil_depth = 0;

// The queue of references dropped without the lock. `any` lets the common empty case skip the
// mutex.
struct PendingReleases {
    std::mutex mutex;
    std::vector<PyObject*> objects;
    std::atomic<bool> any{false};
};

// Never destroyed: references may be dropped until the process ends.
PendingReleases& pending() {
    static PendingReleases* p = new PendingReleases();
    return *p;
}

// The batch is swapped out under the mutex and released outside it: Py_DECREF can run finalizers
// that call release_ref, which locks the same mutex.
void release_pending() {
    PendingReleases& p = pending();
    if (!p.any.load(std::memory_order_acquire)) return;
    std::vector<PyObject*> batch;
    {
        std::lock_guard lock(p.mutex);
        batch.swap(p.objects);
        p.any.store(false, std::memory_order_release);
    }
    for (PyObject* obj : batch) Py_DECREF(obj);
}

}  // namespace

// The depth is raised before draining, so references dropped by finalizers during the drain are
// released at once instead of being queued again.
GilHeld::GilHeld() {
    ++t_gil_depth;
    release_pending();
}

GilHeld::~GilHeld() { --t_gil_depth; }

namespace {

// Set when the interpreter ends this thread (a forced unwind out of taking
// the lock back): the lock is never taken again on the way out.
thread_local bool t_ending = false;

// Runs `take`, which takes the interpreter lock; marks the thread as ending
// when the interpreter ends it there instead.
template <class Take>
KALDRIN_RETHROWS_FORCED_UNWIND auto taking_lock(Take&& take) {
    // Only the forced unwind is intercepted; it is rethrown unchanged after the thread is marked,
    // so that no AllowThreads scope it passes through tries to take the lock again.
    try {
        return take();
    } catch (abi::__forced_unwind&) {
        mark_thread_ending();
        throw;
    }
}

}  // namespace

// The depth is zeroed before the lock goes, so any release_ref on this thread while the lock is
// released is queued and not decremented without it.
AllowThreads::AllowThreads() : depth_(t_gil_depth) {
    t_gil_depth = 0;
    saved_ = PyEval_SaveThread();
}

AllowThreads::~AllowThreads() noexcept(false) {
    // A thread the interpreter is ending does not come back. Otherwise, at
    // shutdown, this ends the thread with a forced unwind; the lock depth
    // stays 0, so references dropped on the way out are deferred.
    if (t_ending) return;
    // Order matters: the lock is taken back first, then the saved depth restored, and only then
    // the queue drained, with the lock held.
    taking_lock([this] { PyEval_RestoreThread(saved_); });
    t_gil_depth = depth_;
    release_pending();
}

void mark_thread_ending() noexcept { t_ending = true; }

PyGILState_STATE ensure_gil() {
    return taking_lock([] { return PyGILState_Ensure(); });
}

bool gil_held_here() noexcept { return t_gil_depth > 0; }

// raised_ latches: once a handler has raised, every later poll returns true at once without
// touching the lock again.
bool SignalCheck::poll() {
    if (raised_) return true;
    if (thread_ == Thread::Unknown) {
        // The interpreter runs signal handlers on its main thread: the
        // process's first thread, or after a fork the child's only one, whose
        // thread id is the process id.
        thread_ = ::syscall(SYS_gettid) == ::getpid() ? Thread::Main : Thread::Other;
    }
    if (thread_ != Thread::Main) return false;
    const auto now = std::chrono::steady_clock::now();
    // last_ starts at the clock's epoch, so the first poll on the main thread checks signals at
    // once; later polls check at most every SIGNAL_CHECK_EVERY (20 ms).
    if (now - last_ < SIGNAL_CHECK_EVERY) return false;
    last_ = now;
    // The wait runs with the interpreter lock released, so it is taken here; GilHeld makes
    // references dropped by a handler count as released with the lock.
    const PyGILState_STATE state = ensure_gil();
    {
        GilHeld held;
        // PyErr_CheckSignals returns -1 with the handler's exception left set on this thread;
        // blocking_call then returns nullopt and that exception reaches Python.
        raised_ = PyErr_CheckSignals() < 0;
    }
    PyGILState_Release(state);
    return raised_;
}

void release_ref(PyObject* obj) noexcept {
    if (obj == nullptr) return;
    // Decremented at once only inside a binding scope that holds the lock; a zero depth covers
    // both no lock and a lock released by AllowThreads.
    if (t_gil_depth > 0) {
        Py_DECREF(obj);
        return;
    }
    PendingReleases& p = pending();
    try {
        std::lock_guard lock(p.mutex);
        p.objects.push_back(obj);
        p.any.store(true, std::memory_order_release);
    } catch (...) {
        // Out of memory: the object is kept alive rather than released
        // without the lock.
    }
}

// ---------------------------------------------------------------------------
// Errors.

std::string dds_debug_text(const dcps::DdsError& error) {
    // Kinds without a field name give the bare name, as in "NoData".
    std::string out = error.name();
    const char* field = dcps::DdsError::field_name(error.kind());
    if (field == nullptr) return out;
    out += " { ";
    out += field;
    out += ": ";
    append_debug_quoted(out, error.text());
    out += " }";
    return out;
}

PyObject* raise_dds(const dcps::DdsError& error) {
    // Timeout is the only kind with its own exception type; every other kind becomes a
    // RuntimeError with the debug text.
    if (error.is(dcps::DdsError::Kind::Timeout)) {
        PyErr_SetString(PyExc_TimeoutError, "dds timeout");
        return nullptr;
    }
    PyErr_SetString(PyExc_RuntimeError, dds_debug_text(error).c_str());
    return nullptr;
}

PyObject* internal_failure_type() {
    // Cached after the first success. If creation fails the cache stays null, the next call
    // retries, and raise_internal returns with that creation error set.
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "kaldrin_py.InternalFailure",
            "An internal consistency check of kaldrin failed. Derived from BaseException, so that\n"
            "`except Exception` does not swallow it.",
            PyExc_BaseException, nullptr);
    }
    return type;
}

PyObject* raise_internal(const std::string& message) {
    PyObject* type = internal_failure_type();
    if (type == nullptr) return nullptr;
    PyErr_SetString(type, message.c_str());
    return nullptr;
}

PyObject* failure_to_python() noexcept {
    try {
        // Rethrows the exception being handled so the handlers can sort it by type; called outside
        // a catch block there would be none, and std::terminate would follow.
        throw;
    } catch (const FatalError& e) {
        return raise_internal(e.message());
    } catch (const std::bad_alloc&) {
        // Caught before std::exception, so running out of memory becomes MemoryError and not the
        // internal-failure exception.
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        return raise_internal(e.what());
    } catch (...) {
        return raise_internal("unknown native failure");
    }
}

PyObject* noted(const char* param) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // With nothing raised there is nothing to note, and nullptr is returned all the same.
    if (type == nullptr) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    // Normalizing gives an instance to call add_note on, and the traceback is kept on it before
    // the triple is restored.
    if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
    if (value != nullptr) {
        const std::string text = std::string("while processing '") + param + "'";
        PyObject* r = PyObject_CallMethod(value, "add_note", "s", text.c_str());
        // Without exception notes the exception goes on unchanged.
        if (r == nullptr) PyErr_Clear();
        Py_XDECREF(r);
    }
    PyErr_Restore(type, value, tb);
    return nullptr;
}

int noted_int(const char* param) {
    noted(param);
    return -1;
}

bool raise_wrong_type(PyObject* value, const char* expected) {
    if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        return false;
    }
    PyObject* name = PyType_GetName(Py_TYPE(value));
    // If the type name cannot be read, that error is the one left set.
    if (name == nullptr) return false;
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name, expected);
    Py_DECREF(name);
    return false;
}

// ---------------------------------------------------------------------------
// Argument matching.

namespace {

// Joins the class and method, as in "WaitSet.wait".
std::string qualname(const Params& p) { return std::string(p.cls) + "." + p.method; }

const char* plural(std::size_t n, const char* one, const char* many) { return n == 1 ? one : many; }

// For required 1 of 2 and 3 given this reads "WaitSet.wait() takes from 1 to 2 positional
// arguments but 3 were given".
bool too_many_positional(const Params& p, Py_ssize_t given) {
    const std::size_t max = p.size();
    std::string text = qualname(p) + "() takes ";
    if (p.required == max) {
        text += std::to_string(max) + plural(max, " positional argument", " positional arguments");
    } else {
        text += "from " + std::to_string(p.required) + " to " + std::to_string(max) + " positional arguments";
    }
    text += " but " + std::to_string(given) + plural(static_cast<std::size_t>(given), " was given", " were given");
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return false;
}

bool unexpected_keyword(const Params& p, PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", qualname(p).c_str(), key);
    return false;
}

bool given_twice(const Params& p, const char* name) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", qualname(p).c_str(), name);
    return false;
}

// Places one keyword argument.
bool place_keyword(const Params& p, PyObject* key, PyObject* value, PyObject** out) {
    // A linear search by name. A slot already filled, by a positional argument or an earlier
    // keyword, is reported as given twice; a key that is not a str matches no name.
    for (std::size_t j = 0; j < p.size(); ++j) {
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, p.names[j]) == 0) {
            if (out[j] != nullptr) return given_twice(p, p.names[j]);
            out[j] = value;
            return true;
        }
    }
    return unexpected_keyword(p, key);
}

// Only the first `required` slots are checked. Three missing names read "'a', 'b', and 'c'"; two
// read "'a' and 'b'".
bool check_missing(const Params& p, PyObject** out) {
    std::vector<const char*> missing;
    for (std::size_t j = 0; j < p.required; ++j) {
        if (out[j] == nullptr) missing.push_back(p.names[j]);
    }
    if (missing.empty()) return true;
    std::string text = qualname(p) + "() missing " + std::to_string(missing.size()) +
                       plural(missing.size(), " required positional argument: ", " required positional arguments: ");
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) text += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
        text += "'";
        text += missing[i];
        text += "'";
    }
    PyErr_SetString(PyExc_TypeError, text.c_str());
    return false;
}

}  // namespace

// Vectorcall layout: the keyword values follow the nargs positional ones in `args`, in the order
// of the names in `kwnames`.
bool Params::match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const {
    const std::size_t n = size();
    if (static_cast<std::size_t>(nargs) > n) return too_many_positional(*this, nargs);
    // Every slot is reset first, so a null slot afterwards always means that its default applies.
    for (std::size_t i = 0; i < n; ++i) out[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t nk = PyTuple_Size(kwnames);
        for (Py_ssize_t k = 0; k < nk; ++k) {
            if (!place_keyword(*this, PyTuple_GetItem(kwnames, k), args[nargs + k], out)) return false;
        }
    }
    return check_missing(*this, out);
}

bool Params::match_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const {
    const std::size_t n = size();
    // A constructor may receive no tuple at all; that is treated as no positional arguments.
    const Py_ssize_t nargs = args != nullptr ? PyTuple_Size(args) : 0;
    if (static_cast<std::size_t>(nargs) > n) return too_many_positional(*this, nargs);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = i < static_cast<std::size_t>(nargs) ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;
    }
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!place_keyword(*this, key, value, out)) return false;
        }
    }
    return check_missing(*this, out);
}

// ---------------------------------------------------------------------------
// Conversions.

namespace {

bool out_of_range() {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
}

// Through __index__ to a signed 64-bit value; the interpreter's TypeError for
// a non-integer and its OverflowError beyond 64 bits.
bool index_to_i64(PyObject* obj, long long& out) {
    // PyNumber_Index raises the interpreter's TypeError for values without __index__.
    PyObject* index = PyNumber_Index(obj);
    if (index == nullptr) return false;
    out = PyLong_AsLongLong(index);
    Py_DECREF(index);
    // -1 is also a valid result, so only -1 together with a set error means failure.
    return !(out == -1 && PyErr_Occurred());
}

// Recognized by the type's module and name alone, so NumPy is never imported; lookup failures are
// cleared and count as not NumPy.
bool is_numpy_bool(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
    if (module == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool from_numpy = PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
    Py_DECREF(module);
    if (!from_numpy) return false;
    PyObject* name = PyType_GetName(type);
    if (name == nullptr) {
        PyErr_Clear();
        return false;
    }
    const bool is_bool =
        PyUnicode_CompareWithASCIIString(name, "bool_") == 0 || PyUnicode_CompareWithASCIIString(name, "bool") == 0;
    Py_DECREF(name);
    return is_bool;
}

bool refuse_str_as_list(const char* what) {
    PyErr_Format(PyExc_TypeError, "a str is not accepted as %s", what);
    return false;
}

}  // namespace

bool to_i32(PyObject* obj, std::int32_t& out) {
    long long v;
    if (!index_to_i64(obj, v)) return false;
    // For example 2^31 passes the 64-bit step and is refused here with the binding's own
    // OverflowError.
    if (v < INT32_MIN || v > INT32_MAX) return out_of_range();
    out = static_cast<std::int32_t>(v);
    return true;
}

bool to_u32(PyObject* obj, std::uint32_t& out) {
    long long v;
    if (!index_to_i64(obj, v)) return false;
    // Negative values are refused here too, since the 64-bit step accepts them.
    if (v < 0 || v > static_cast<long long>(UINT32_MAX)) return out_of_range();
    out = static_cast<std::uint32_t>(v);
    return true;
}

bool to_u64(PyObject* obj, std::uint64_t& out) {
    PyObject* index = PyNumber_Index(obj);
    if (index == nullptr) return false;
    // PyLong_AsUnsignedLongLong raises the interpreter's OverflowError itself for negatives and
    // values above 2^64 - 1.
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_seconds(PyObject* obj, double& out) {
    // PyFloat_AsDouble tries __float__ and then __index__; -1.0 is ambiguous, so the set error
    // decides.
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

bool to_text(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) return raise_wrong_type(obj, "str");
    Py_ssize_t size = 0;
    // Fails for text that cannot be encoded as UTF-8. The size is used because the text may
    // contain NUL characters.
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data == nullptr) return false;
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool to_bytes_payload(PyObject* obj, std::vector<std::uint8_t>& out) {
    if (!PyBytes_Check(obj)) return raise_wrong_type(obj, "bytes");
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(obj, &data, &size) < 0) return false;
    out.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + size);
    return true;
}

bool to_flag(PyObject* obj, bool& out) {
    // Only the two singletons pass, so the ints 0 and 1 are refused.
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True;
        return true;
    }
    if (is_numpy_bool(obj)) {
        const int v = PyObject_IsTrue(obj);
        if (v < 0) return false;
        out = v != 0;
        return true;
    }
    return raise_wrong_type(obj, "bool");
}

bool to_text_list(PyObject* obj, std::vector<std::string>& out) {
    // A str is itself a sequence of str, so it is refused outright rather than split into
    // characters.
    if (PyUnicode_Check(obj)) return refuse_str_as_list("a list of texts");
    if (!PySequence_Check(obj)) return raise_wrong_type(obj, "Sequence");
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) return false;
    // Items are built in a local vector and moved into `out` only on success, so `out` is left
    // unchanged by a failure.
    std::vector<std::string> items;
    items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(obj, i);
        if (item == nullptr) return false;
        std::string text;
        const bool ok = to_text(item, text);
        Py_DECREF(item);
        if (!ok) return false;
        items.push_back(std::move(text));
    }
    out = std::move(items);
    return true;
}

bool to_byte_list(PyObject* obj, std::vector<std::uint8_t>& out) {
    if (PyBytes_Check(obj)) return to_bytes_payload(obj, out);
    // A bytearray is copied straight from its buffer, without the per-item range check.
    if (PyByteArray_Check(obj)) {
        const char* data = PyByteArray_AsString(obj);
        const Py_ssize_t size = PyByteArray_Size(obj);
        out.assign(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + size);
        return true;
    }
    if (PyUnicode_Check(obj)) return refuse_str_as_list("a list of bytes");
    if (!PySequence_Check(obj)) return raise_wrong_type(obj, "Sequence");
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) return false;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_GetItem(obj, i);
        if (item == nullptr) return false;
        long long v = 0;
        const bool ok = index_to_i64(item, v);
        Py_DECREF(item);
        if (!ok) return false;
        // For [1, 256] the second item fails with OverflowError, and `out` is left unchanged.
        if (v < 0 || v > 255) return out_of_range();
        bytes.push_back(static_cast<std::uint8_t>(v));
    }
    out = std::move(bytes);
    return true;
}

bool timeout_from_secs(double secs, foundation::Duration& out) {
    // The sign first: negative infinity is negative, not too big.
    if (secs < 0.0) {
        PyErr_SetString(PyExc_ValueError, "cannot convert float seconds to Duration: value is negative");
        return false;
    }
    // 2^64 as a double: whole seconds from there on do not fit the 64-bit seconds field.
    if (std::isnan(secs) || std::isinf(secs) || secs >= 18446744073709551616.0) {
        PyErr_SetString(PyExc_ValueError, "cannot convert float seconds to Duration: value is either too big or NaN");
        return false;
    }
    if (secs == 0.0) {
        out = foundation::Duration::zero();
        return true;
    }
    // Exact: secs = mantissa * 2^exponent, with a 53-bit mantissa.
    const auto bits = std::bit_cast<std::uint64_t>(secs);
    // IEEE 754 double layout: an 11-bit biased exponent above a 52-bit fraction. Subtracting 1075
    // (bias 1023 plus 52) scales the 53-bit integer mantissa; for 1.5 this gives mantissa 3·2^51
    // and exponent -52.
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int exponent;
    if (biased == 0) {
        // Subnormals have no implicit leading bit and a fixed exponent.
        exponent = -1074;  // subnormal
    } else {
        mantissa |= std::uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    // With secs below 2^64 and a mantissa below 2^53, the exponent is at most 11, so the shift
    // does not overflow.
    if (exponent >= 0) {  // a whole number below 2^64
        out = foundation::Duration{mantissa << exponent, 0};
        return true;
    }
    const int shift = -exponent;
    // A shift of 64 or more would be undefined on 64 bits; there every bit of the mantissa is
    // fraction.
    const std::uint64_t whole = shift >= 64 ? 0 : mantissa >> shift;
    // For 1.5: shift 52, whole 1, frac 2^51.
    const std::uint64_t frac = shift >= 64 ? mantissa : mantissa & ((std::uint64_t{1} << shift) - 1);
    // nanos = frac * 1e9 / 2^shift, rounded to nearest, ties to even.
    std::uint64_t nanos = 0;
    // frac is below 2^53 and 1e9 below 2^30, so the product fits in 128 bits, and shifts up to 120
    // keep the masks valid. For 1.5: scaled = 2^51·1e9, shifted right by 52 gives 500000000 and
    // rest 0, so 1 s and 500000000 ns.
    if (shift <= 120) {
        const unsigned __int128 scaled = static_cast<unsigned __int128>(frac) * 1'000'000'000u;
        const unsigned __int128 one = static_cast<unsigned __int128>(1);
        nanos = static_cast<std::uint64_t>(scaled >> shift);
        const unsigned __int128 rest = scaled & ((one << shift) - 1);
        const unsigned __int128 half = one << (shift - 1);
        // rest is the dropped part of the product and half is exactly half a nanosecond; exactly
        // half rounds up only when nanos is odd.
        if (rest > half || (rest == half && (nanos & 1) != 0)) ++nanos;
    }  // else below 2^-37 ns: rounds to 0
    out = foundation::Duration::from_parts(whole, nanos);
    return true;
}

}  // namespace kaldrin::py
