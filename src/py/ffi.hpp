#pragma once
// The binding layer between the interpreter and the DCPS classes: every class
// of kaldrin._core is built from the pieces below, so argument matching,
// conversions, error mapping, the interpreter lock and the access rule work
// the same way in every method.
//
//   PyObject* wait(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
//       static constexpr Params PARAMS{"WaitSet", "wait", {"timeout_secs"}, 1};
//       PyObject* a[1];
//       if (!PARAMS.match(args, n, kw, a)) return nullptr;      // TypeError in the interpreter's style
//       auto ws = SharedBorrow::take(self);                        // RuntimeError "Already mutably borrowed"
//       if (!ws) return nullptr;
//       double secs;
//       if (!to_seconds(a[0], secs)) return noted("timeout_secs");  // keeps the error, adds the note
//       ...
//       { AllowThreads released; result = native.wait(...); }      // interpreter lock released
//       if (!result) return raise_dds(result.error());             // TimeoutError / RuntimeError
//   }
//   PyMethodDef table[] = {method<wait>("wait", "wait($self, timeout_secs)\n--\n\n..."), {}};
//
// The interpreter lock: every entry from Python goes through one of the
// trampolines below, which also turn a FatalError into the internal-failure
// exception (derived from BaseException). No thread of the runtime ever takes
// the lock; a Python reference dropped on a thread without the lock is
// released the next time binding code holds it.
#ifndef PY_SSIZE_T_CLEAN
#define PY_SSIZE_T_CLEAN
#endif
#include <Python.h>
#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "dcps/error.hpp"
#include "foundation/thread.hpp"
#include "foundation/time.hpp"
#include "foundation/wait_check.hpp"

namespace kaldrin::py {

// ---------------------------------------------------------------------------
// Classes of the module, in registration order.

enum class ClassId : int {
    DomainParticipantFactory,
    DomainParticipant,
    BytesTopic,
    ShapeTopic,
    Publisher,
    Subscriber,
    BytesWriter,
    BytesReader,
    Shape,
    ShapeWriter,
    ShapeReader,
    GuardCondition,
    WaitSet,
    DataWriterQos,
    DataReaderQos,
    DataWriterListener,
    DataReaderListener,
    ReadCondition,
    QueryCondition,
};
inline constexpr int CLASS_COUNT = 19;

// What a class is built from. Every class reports the module name
// "kaldrin_py"; `name` is the bare class name.
struct ClassDef {
    const char* name;
    // "kaldrin_py." and the name; the type keeps a pointer to it.
    const char* full_name;
    // Header (signature line, "--", empty line) and body; "" for none.
    const char* doc;
    PyMethodDef* methods;  // nullptr-terminated, or nullptr
    PyGetSetDef* getsets;  // nullptr-terminated, or nullptr
    newfunc constructor;   // nullptr: instantiation is refused
    reprfunc repr;         // nullptr: the interpreter's default
    destructor dealloc;
    Py_ssize_t basicsize;
    // Instances hold Python references that may form cycles.
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
};

// The ClassDef of each class; defined beside the class's code.
const ClassDef& class_def(ClassId id);

// The class's type object, created on first need and kept for the life of
// the process. nullptr with RuntimeError "An error occurred while
// initializing class <name>" (its cause the underlying error) on failure.
// Needs the interpreter lock.
PyTypeObject* class_type(ClassId id);

// The tp_new of a class without constructor: TypeError "cannot create
// 'kaldrin_py.<name>' instances".
PyObject* refuse_instantiation(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// ---------------------------------------------------------------------------
// Instances: PyObject header, borrow flag, then the binding object.

struct InstanceHead {
    PyObject ob_base;
    // > 0: that many shared accesses; -1: exclusive access; 0: free.
    std::atomic<std::int64_t> borrow;
};

template <class T>
constexpr std::size_t value_offset() {
    return (sizeof(InstanceHead) + alignof(T) - 1) / alignof(T) * alignof(T);
}

template <class T>
constexpr Py_ssize_t instance_size() {
    return static_cast<Py_ssize_t>(value_offset<T>() + sizeof(T));
}

// The binding object of an instance whose class stores a T.
template <class T>
T& native(PyObject* self) {
    return *std::launder(reinterpret_cast<T*>(reinterpret_cast<char*>(self) + value_offset<T>()));
}

// A new instance of `type` holding `value`; nullptr with the exception set.
template <class T>
PyObject* new_instance(PyTypeObject* type, T&& value) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (self == nullptr) return nullptr;
    new (&reinterpret_cast<InstanceHead*>(self)->borrow) std::atomic<std::int64_t>(0);
    new (&native<std::remove_cvref_t<T>>(self)) std::remove_cvref_t<T>(std::forward<T>(value));
    return self;
}

// A new instance of a class of the module holding `value`.
template <class T>
PyObject* wrap(ClassId id, T&& value) {
    PyTypeObject* type = class_type(id);
    if (type == nullptr) return nullptr;
    return new_instance(type, std::forward<T>(value));
}

void free_instance(PyObject* self);

// The tp_dealloc of a class storing a T.
template <class T>
void dealloc_instance(PyObject* self);

// Whether `obj` is an instance of exactly that class of the module.
bool is_instance_of(PyObject* obj, ClassId id);

// ---------------------------------------------------------------------------
// The access rule. Methods and getters take shared access to their object
// for the whole call; the setters of Shape take exclusive access.

class SharedBorrow {
public:
    // Shared access, or nullopt with RuntimeError "Already mutably borrowed".
    static std::optional<SharedBorrow> take(PyObject* self);
    SharedBorrow(SharedBorrow&& o) noexcept : self_(std::exchange(o.self_, nullptr)) {}
    SharedBorrow& operator=(SharedBorrow&&) = delete;
    ~SharedBorrow();

private:
    explicit SharedBorrow(PyObject* self) : self_(self) {}
    PyObject* self_;
};

class ExclusiveBorrow {
public:
    // Exclusive access, or nullopt with RuntimeError "Already borrowed".
    static std::optional<ExclusiveBorrow> take(PyObject* self);
    ExclusiveBorrow(ExclusiveBorrow&& o) noexcept : self_(std::exchange(o.self_, nullptr)) {}
    ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
    ~ExclusiveBorrow();

private:
    explicit ExclusiveBorrow(PyObject* self) : self_(self) {}
    PyObject* self_;
};

// ---------------------------------------------------------------------------
// The interpreter lock.

// Marks the calling thread as holding the interpreter lock for binding code
// (nests). Entered by every trampoline and by listener callbacks; releases
// references that were dropped without the lock.
class GilHeld {
public:
    GilHeld();
    ~GilHeld();
    GilHeld(const GilHeld&) = delete;
    GilHeld& operator=(const GilHeld&) = delete;
};

// Releases the interpreter lock for its scope; the lock is taken back before
// the scope ends, also when a FatalError unwinds through it. While the
// interpreter shuts down, taking the lock back ends the thread instead: the
// interpreter unwinds it (abi::__forced_unwind) from the destructor, so the
// destructor may throw, and no frame between here and the trampoline may be
// noexcept or swallow that unwind. The trampolines let it through.
class AllowThreads {
public:
    AllowThreads();
    ~AllowThreads() noexcept(false);
    AllowThreads(const AllowThreads&) = delete;
    AllowThreads& operator=(const AllowThreads&) = delete;

private:
    PyThreadState* saved_;
    int depth_;
};

// Takes the interpreter lock on a thread that may not hold it (a listener
// callback): PyGILState_Ensure. At shutdown the interpreter may end the
// thread here instead, with a forced unwind.
PyGILState_STATE ensure_gil();

// Marks this thread as being ended by the interpreter: called by every
// binding frame that sees the forced unwind pass (before rethrowing it), so
// that the AllowThreads scopes it unwinds through do not take the lock
// again.
void mark_thread_ending() noexcept;

// Whether binding code on this thread holds the interpreter lock.
bool gil_held_here() noexcept;

// Signals during a blocking call. A DCPS call that may wait long (the waits,
// a write that waits for room or acknowledgements) runs through
// blocking_call, which hands the call's wait a check (foundation/
// wait_check.hpp) that lets the interpreter's signal handlers run: on the
// thread that handles signals, the check takes the lock back at most every
// SIGNAL_CHECK_EVERY, runs PyErr_CheckSignals and lets the lock go again.
// When a handler raises (Ctrl-C: KeyboardInterrupt), the wait ends at once
// and the call returns that exception. On other threads the check never
// takes the lock and never ends a wait (the interpreter runs handlers only on
// its main thread).
class SignalCheck {
public:
    SignalCheck() = default;
    SignalCheck(const SignalCheck&) = delete;
    SignalCheck& operator=(const SignalCheck&) = delete;

    // The check for the wait; valid while this object lives.
    foundation::WaitCheck check() {
        return [this] { return poll(); };
    }
    // Whether a handler raised; its exception is set on this thread.
    bool raised() const noexcept { return raised_; }

private:
    // Called without the interpreter lock.
    bool poll();

    enum class Thread : std::uint8_t { Unknown, Main, Other };
    Thread thread_ = Thread::Unknown;
    std::chrono::steady_clock::time_point last_{};
    bool raised_ = false;
};

inline constexpr std::chrono::milliseconds SIGNAL_CHECK_EVERY{20};

// Runs `op(check)` (a DCPS call that may wait) with the interpreter lock
// released, `check` from a SignalCheck. Its result, or nullopt with the
// handler's exception set when a signal handler raised while it waited.
template <class Op>
auto blocking_call(Op&& op) -> std::optional<std::invoke_result_t<Op, const foundation::WaitCheck&>> {
    SignalCheck signals;
    const foundation::WaitCheck check = signals.check();
    std::optional<std::invoke_result_t<Op, const foundation::WaitCheck&>> result;
    {
        AllowThreads released;
        result.emplace(op(check));
    }
    if (signals.raised()) return std::nullopt;
    return result;
}

// Drops one reference: at once when this thread holds the lock, otherwise
// when binding code next holds it. Safe on any thread; nullptr is ignored.
void release_ref(PyObject* obj) noexcept;

// An owned reference that is released by release_ref.
class OwnedRef {
public:
    OwnedRef() = default;
    // Takes over `obj` (a new reference).
    explicit OwnedRef(PyObject* obj) noexcept : obj_(obj) {}
    OwnedRef(OwnedRef&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)) {}
    OwnedRef& operator=(OwnedRef&& o) noexcept {
        if (this != &o) {
            release_ref(obj_);
            obj_ = std::exchange(o.obj_, nullptr);
        }
        return *this;
    }
    OwnedRef(const OwnedRef&) = delete;
    OwnedRef& operator=(const OwnedRef&) = delete;
    ~OwnedRef() { release_ref(obj_); }

    // A new reference to `obj` (needs the lock).
    static OwnedRef share(PyObject* obj) {
        Py_XINCREF(obj);
        return OwnedRef(obj);
    }
    PyObject* get() const noexcept { return obj_; }
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    PyObject* obj_ = nullptr;
};

// ---------------------------------------------------------------------------
// Errors.

// Raises the exception of a DdsError: TimeoutError "dds timeout" for
// Timeout, RuntimeError with the error's debug text otherwise. Returns
// nullptr.
PyObject* raise_dds(const dcps::DdsError& error);

// The debug text of a DdsError: "NoData", or
// `BadParameter { what: "topic name" }` with the text in debug quoting.
std::string dds_debug_text(const dcps::DdsError& error);

// Raises the internal-failure exception (derived from BaseException) with
// `message`. Returns nullptr.
PyObject* raise_internal(const std::string& message);

// The internal-failure exception class (created on first use).
PyObject* internal_failure_type();

// Adds the note "while processing '<param>'" to the exception being raised
// and returns nullptr (for `return noted("x");`).
PyObject* noted(const char* param);

// As noted, returning -1 (for setters).
int noted_int(const char* param);

// The binding layer's TypeError for a value of the wrong type:
// "'<type>' object is not an instance of '<expected>'", or for None
// "'None' is not an instance of '<expected>'". Returns false.
bool raise_wrong_type(PyObject* value, const char* expected);

// Debug quoting: the text between double quotes; backslash, double quote,
// NUL, tab, CR and LF escaped with a backslash; characters that are not
// printable or that extend a grapheme as \u{hex}; everything else (the
// single quote and printable non-ASCII letters included) unchanged.
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

// ---------------------------------------------------------------------------
// Argument matching.

// The parameter list of one method: positional or keyword, the first
// `required` without default. Messages name the method as class, dot and
// method name, as in "WaitSet.wait()" or "Shape.__new__()".
struct Params {
    static constexpr std::size_t MAX = 8;
    const char* cls;
    const char* method;
    const char* names[MAX];  // the parameters, then nullptr
    std::size_t required;

    constexpr std::size_t size() const {
        std::size_t n = 0;
        while (n < MAX && names[n] != nullptr) ++n;
        return n;
    }

    // Fills out[i] (borrowed) for every parameter, nullptr where a default
    // applies. TypeError in the interpreter's style for too many positional
    // arguments, an unknown keyword, a parameter given twice or a missing
    // required one.
    bool match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) const;
    // The same for a tuple and a dict (constructors).
    bool match_tuple(PyObject* args, PyObject* kwargs, PyObject** out) const;
};

// ---------------------------------------------------------------------------
// Conversions. Each returns false with the exception set; the caller adds
// the note with noted().

// int or anything with __index__ (bool included); OverflowError "out of
// range integral type conversion attempted" outside the type's range.
bool to_i32(PyObject* obj, std::int32_t& out);
bool to_u32(PyObject* obj, std::uint32_t& out);
// Negative or above 2^64 - 1: the interpreter's OverflowError.
bool to_u64(PyObject* obj, std::uint64_t& out);
// float, int, or anything with __float__ or __index__.
bool to_seconds(PyObject* obj, double& out);
// A str (or subclass), as UTF-8.
bool to_text(PyObject* obj, std::string& out);
// A bytes object (or subclass); bytearray and everything else refused.
bool to_bytes_payload(PyObject* obj, std::vector<std::uint8_t>& out);
// Exactly True or False, or a NumPy boolean scalar.
bool to_flag(PyObject* obj, bool& out);
// A sequence (not a str) whose items are all str.
bool to_text_list(PyObject* obj, std::vector<std::string>& out);
// bytes or bytearray, or a sequence (not a str) of ints 0 to 255.
bool to_byte_list(PyObject* obj, std::vector<std::uint8_t>& out);

// Seconds to a timeout: ValueError "cannot convert float seconds to
// Duration: value is negative" below zero (-0.0 is zero; negative infinity
// is below zero), "... value is either too big or NaN" for NaN, infinity and
// 2^64 s or more; otherwise
// rounded to the nearest nanosecond, ties to even.
bool timeout_from_secs(double secs, foundation::Duration& out);

// ---------------------------------------------------------------------------
// Trampolines: the functions the interpreter calls. Each marks the lock as
// held, runs the body and turns C++ failures into Python exceptions, except
// the forced unwind of a thread that the interpreter ends at shutdown, which
// goes on to the thread's start.

inline constexpr int FASTCALL_FLAGS = METH_FASTCALL | METH_KEYWORDS;

using FastcallBody = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

PyObject* failure_to_python() noexcept;  // inside a catch(...) block

template <FastcallBody Body>
KALDRIN_RETHROWS_FORCED_UNWIND PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
    GilHeld held;
    try {
        return Body(self, args, nargs, kwnames);
    } catch (abi::__forced_unwind&) {
        mark_thread_ending();
        throw;
    } catch (...) {
        return failure_to_python();
    }
}

// A row of a method table: `name` called through the fastcall trampoline of
// `Body`, with the docstring `doc`.
template <FastcallBody Body>
PyMethodDef method(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall<Body>)), FASTCALL_FLAGS, doc};
}

// The same for a static method (the body gets nullptr as `self`).
template <FastcallBody Body>
PyMethodDef static_method(const char* name, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fastcall<Body>)),
            FASTCALL_FLAGS | METH_STATIC, doc};
}

template <PyObject* (*Body)(PyTypeObject*, PyObject*, PyObject*)>
KALDRIN_RETHROWS_FORCED_UNWIND PyObject* constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    GilHeld held;
    try {
        return Body(type, args, kwargs);
    } catch (abi::__forced_unwind&) {
        mark_thread_ending();
        throw;
    } catch (...) {
        return failure_to_python();
    }
}

template <PyObject* (*Body)(PyObject*, void*)>
KALDRIN_RETHROWS_FORCED_UNWIND PyObject* getter(PyObject* self, void* closure) {
    GilHeld held;
    try {
        return Body(self, closure);
    } catch (abi::__forced_unwind&) {
        mark_thread_ending();
        throw;
    } catch (...) {
        return failure_to_python();
    }
}

// Deleting a property (value nullptr) fails with AttributeError "property
// has no deleter" before the body runs.
template <int (*Body)(PyObject*, PyObject*, void*)>
KALDRIN_RETHROWS_FORCED_UNWIND int setter(PyObject* self, PyObject* value, void* closure) {
    GilHeld held;
    if (value == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "property has no deleter");
        return -1;
    }
    try {
        return Body(self, value, closure);
    } catch (abi::__forced_unwind&) {
        mark_thread_ending();
        throw;
    } catch (...) {
        failure_to_python();
        return -1;
    }
}

template <PyObject* (*Body)(PyObject*)>
KALDRIN_RETHROWS_FORCED_UNWIND PyObject* unary(PyObject* self) {
    GilHeld held;
    try {
        return Body(self);
    } catch (abi::__forced_unwind&) {
        mark_thread_ending();
        throw;
    } catch (...) {
        return failure_to_python();
    }
}

template <class T>
void dealloc_instance(PyObject* self) {
    GilHeld held;
    PyTypeObject* type = Py_TYPE(self);
    if (PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) PyObject_GC_UnTrack(self);
    native<T>(self).~T();
    free_instance(self);
}

// Small helpers for results.
inline PyObject* none() { Py_RETURN_NONE; }
inline PyObject* py_bool(bool v) {
    if (v) Py_RETURN_TRUE;
    Py_RETURN_FALSE;
}

}  // namespace kaldrin::py
