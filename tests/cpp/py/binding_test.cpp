// The binding layer inside an embedded interpreter: listener bridges called
// by the DCPS dispatch with and without the interpreter lock, from several
// threads and from a runtime thread; the conversions no Python call can show
// (QoS durations, timeout rounding); error texts; the internal-failure
// exception.
#include <gtest/gtest.h>

#include <Python.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "dcps/services/listener_dispatch.hpp"
#include "foundation/fatal.hpp"
#include "foundation/thread.hpp"
#include "py/ffi.hpp"
#include "py/listener.hpp"
#include "py/qos.hpp"

// The interpreter is never finalized, so the leak checker of the sanitized
// build would report every object it still holds at exit. Objects the
// interpreter allocates are left out of the report; native allocations of the
// binding are still checked.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:_PyObject_Malloc\nleak:_PyObject_Calloc\nleak:_PyObject_Realloc\nleak:_PyMem_RawMalloc\n"
           "leak:_PyMem_RawCalloc\nleak:_PyMem_RawRealloc\nleak:list_resize\nleak:PyThread_allocate_lock\n";
}

namespace kaldrin::py {
namespace {

// One interpreter for the whole program; the main thread holds its lock
// between tests. It is never finalized: the runtime of a process lives as
// long as the process.
class Interpreter : public ::testing::Environment {
public:
    void SetUp() override {
        Py_InitializeEx(0);
        ASSERT_TRUE(Py_IsInitialized());
    }
};

const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Runs Python statements in a fresh namespace that is kept for evaluating.
class Namespace {
public:
    Namespace() : globals_(PyDict_New()) { PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins()); }
    // Functions defined here refer back to the namespace: clearing it breaks
    // that cycle, so everything it held is released now.
    ~Namespace() {
        PyDict_Clear(globals_);
        Py_DECREF(globals_);
        PyGC_Collect();
    }
    void run(const char* code) {
        PyObject* r = PyRun_String(code, Py_file_input, globals_, globals_);
        if (r == nullptr) PyErr_Print();
        ASSERT_NE(r, nullptr) << code;
        Py_DECREF(r);
    }
    // New reference.
    PyObject* eval(const char* expr) {
        PyObject* r = PyRun_String(expr, Py_eval_input, globals_, globals_);
        if (r == nullptr) PyErr_Print();
        return r;
    }
    std::string repr(const char* expr) {
        PyObject* v = eval(expr);
        if (v == nullptr) return "<error>";
        PyObject* r = PyObject_Repr(v);
        std::string out = PyUnicode_AsUTF8(r);
        Py_DECREF(r);
        Py_DECREF(v);
        return out;
    }
    PyObject* borrowed(const char* name) { return PyDict_GetItemString(globals_, name); }
    void set(const char* name, PyObject* value) { PyDict_SetItemString(globals_, name, value); }

private:
    PyObject* globals_;
};

PyObject* new_object(ClassId id) {
    PyObject* type = reinterpret_cast<PyObject*>(class_type(id));
    EXPECT_NE(type, nullptr);
    return PyObject_CallNoArgs(type);
}

// A namespace with a writer listener whose publication-matched callback
// records (handle, status, thread id).
struct WriterFixture {
    Namespace ns;
    PyObject* listener = nullptr;
    WriterFixture() {
        ns.run(
            "import threading, io, sys\n"
            "calls = []\n"
            "def record(*args):\n"
            "    calls.append(args)\n"
            "def record_thread(*args):\n"
            "    calls.append(threading.get_ident())\n"
            "def boom(*args):\n"
            "    raise ValueError('boom')\n");
        listener = new_object(ClassId::DataWriterListener);
        ns.set("listener", listener);
    }
    ~WriterFixture() { Py_XDECREF(listener); }
    void on(const char* method, const char* callable) {
        PyObject* r = PyObject_CallMethod(listener, method, "O", ns.borrowed(callable));
        ASSERT_NE(r, nullptr);
        Py_DECREF(r);
    }
    dcps::WriterListenerChain chain(dcps::StatusMask mask) {
        dcps::WriterListenerChain c;
        c.writer.listener = PyDataWriterListenerBridge::from_pyclass(listener);
        c.writer.mask = mask;
        return c;
    }
};

constexpr dcps::PublicationMatchedStatus kMatched{3, 1, 2, -1, 99};

TEST(ListenerBridge, CallsTheCallableWithTheHandleAndTheCounts) {
    WriterFixture f;
    f.on("on_publication_matched", "record");
    f.on("on_liveliness_lost", "record");
    auto chain = f.chain(dcps::PUBLICATION_MATCHED_STATUS | dcps::LIVELINESS_LOST_STATUS);
    dcps::dispatch_publication_matched(chain, 0xFFFFFFFFFFFFFFFFull, kMatched);
    dcps::dispatch_liveliness_lost(chain, 7, 5, 2);
    EXPECT_EQ(f.ns.repr("calls"), "[(18446744073709551615, (3, 1, 2, -1)), (7, (5, 2))]");
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(ListenerBridge, MaskZeroAndEmptySlotsCallNothing) {
    WriterFixture f;
    auto silent = f.chain(0);  // a bridge with no slot filled, installed with mask 0
    f.on("on_publication_matched", "record");
    dcps::dispatch_publication_matched(silent, 1, kMatched);
    auto empty = f.chain(dcps::OFFERED_DEADLINE_MISSED_STATUS);  // slot of that status is empty
    dcps::dispatch_offered_deadline_missed(empty, 1, {1, 1, 0});
    EXPECT_EQ(f.ns.repr("calls"), "[]");
}

TEST(ListenerBridge, CopiesTheSlotsAtInstallation) {
    WriterFixture f;
    f.on("on_publication_matched", "record");
    auto chain = f.chain(dcps::PUBLICATION_MATCHED_STATUS);
    f.on("on_publication_matched", "boom");  // does not reach the installed bridge
    dcps::dispatch_publication_matched(chain, 1, kMatched);
    EXPECT_EQ(f.ns.repr("len(calls)"), "1");
}

TEST(ListenerBridge, TakesTheLockItselfWhenTheCallerReleasedIt) {
    WriterFixture f;
    f.on("on_publication_matched", "record_thread");
    auto chain = f.chain(dcps::PUBLICATION_MATCHED_STATUS);
    {
        GilHeld held;
        AllowThreads released;  // as inside a wait for matches
        dcps::dispatch_publication_matched(chain, 1, kMatched);
    }
    EXPECT_EQ(f.ns.repr("calls == [threading.get_ident()]"), "True");
}

TEST(ListenerBridge, PrintsAndDropsWhatTheCallableRaises) {
    WriterFixture f;
    f.on("on_publication_matched", "boom");
    f.ns.run("sys.stderr = captured = io.StringIO()\n");
    PyObject* r = PyObject_CallMethod(f.listener, "on_liveliness_lost", "O", Py_None);
    Py_DECREF(r);
    auto chain = f.chain(dcps::PUBLICATION_MATCHED_STATUS | dcps::LIVELINESS_LOST_STATUS);
    dcps::dispatch_publication_matched(chain, 1, kMatched);
    dcps::dispatch_liveliness_lost(chain, 1, 1, 1);
    f.ns.run("sys.stderr = sys.__stderr__\n");
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(f.ns.repr("'ValueError: boom' in captured.getvalue()"), "True") << f.ns.repr("captured.getvalue()");
    EXPECT_EQ(f.ns.repr("\"TypeError: 'NoneType' object is not callable\" in captured.getvalue()"), "True");
    EXPECT_EQ(f.ns.repr("hasattr(sys, 'last_value')"), "False");
}

TEST(ListenerBridge, KeepsAnExceptionThePollingCallHasPending) {
    WriterFixture f;
    f.on("on_publication_matched", "record");
    auto chain = f.chain(dcps::PUBLICATION_MATCHED_STATUS);
    PyErr_SetString(PyExc_KeyError, "pending");
    dcps::dispatch_publication_matched(chain, 1, kMatched);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
    PyErr_Clear();
    EXPECT_EQ(f.ns.repr("len(calls)"), "1");
}

// One thread dispatches without the interpreter lock while another, holding
// it, dispatches to the same bridge: neither waits for the other forever.
TEST(ListenerBridge, ConcurrentPollsOfOneBridgeDoNotDeadlock) {
    WriterFixture f;
    f.on("on_publication_matched", "record_thread");
    auto chain = f.chain(dcps::PUBLICATION_MATCHED_STATUS);
    constexpr int kRounds = 200;
    {
        GilHeld held;
        AllowThreads released;
        std::thread holder([&] {
            const PyGILState_STATE st = PyGILState_Ensure();
            {
                GilHeld inner;
                for (int i = 0; i < kRounds; ++i) {
                    dcps::dispatch_publication_matched(chain, 2, kMatched);
                    // Give the lock up now and then, as Python code does.
                    AllowThreads yield;
                }
            }
            PyGILState_Release(st);
        });
        for (int i = 0; i < kRounds; ++i) dcps::dispatch_publication_matched(chain, 1, kMatched);
        holder.join();
    }
    EXPECT_EQ(f.ns.repr("len(calls)"), std::to_string(2 * kRounds));
    EXPECT_EQ(f.ns.repr("len(set(calls))"), "2");
}

// A runtime thread never takes the interpreter lock: the main thread keeps
// holding it while a runtime thread dispatches, and that dispatch returns.
TEST(ListenerBridge, NeverCallsPythonOnARuntimeThread) {
    WriterFixture f;
    f.on("on_publication_matched", "record");
    auto chain = f.chain(dcps::PUBLICATION_MATCHED_STATUS);
    std::atomic<bool> done{false};
    {
        foundation::NamedThread runtime("kald-tick-sched", [&] {
            dcps::dispatch_publication_matched(chain, 1, kMatched);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (!done) {
            AllowThreads released;  // let a wrongly waiting thread finish before failing
            runtime.join();
        }
    }
    EXPECT_TRUE(done.load());
    EXPECT_EQ(f.ns.repr("calls"), "[]");
}

TEST(ListenerBridge, ReferencesDroppedWithoutTheLockAreReleasedLater) {
    WriterFixture f;
    f.ns.run("class Cb:\n    def __call__(self, *a): pass\ncb = Cb()\n");
    f.on("on_publication_matched", "cb");
    PyObject* cb = f.ns.borrowed("cb");
    const Py_ssize_t base = Py_REFCNT(cb);
    auto bridge = PyDataWriterListenerBridge::from_pyclass(f.listener);
    EXPECT_EQ(Py_REFCNT(cb), base + 1);
    {
        GilHeld held;
        AllowThreads released;
        bridge.reset();  // no interpreter lock on this thread now
    }
    // Taking the lock back released it.
    EXPECT_EQ(Py_REFCNT(cb), base);
}

TEST(ListenerBridge, ReaderBridgePassesItsStatuses) {
    Namespace ns;
    ns.run("calls = []\ndef record(*args):\n    calls.append(args)\n");
    PyObject* listener = new_object(ClassId::DataReaderListener);
    for (const char* m : {"on_data_available", "on_sample_lost", "on_requested_deadline_missed",
                          "on_subscription_matched", "on_sample_rejected", "on_liveliness_changed"}) {
        PyObject* r = PyObject_CallMethod(listener, m, "O", ns.borrowed("record"));
        ASSERT_NE(r, nullptr);
        Py_DECREF(r);
    }
    dcps::ReaderListenerChain chain;
    chain.reader.listener = PyDataReaderListenerBridge::from_pyclass(listener);
    chain.reader.mask = 0xFFFFFFFFu;
    dcps::dispatch_data_available(chain, 5);
    dcps::dispatch_sample_lost(chain, 5, 4, 1);
    dcps::dispatch_requested_deadline_missed(chain, 5, {6, 2, 77});
    dcps::dispatch_subscription_matched(chain, 5, {1, 1, 1, 1, 0});
    chain.reader.listener->on_sample_rejected(5, {8, 3, 0, dcps::SampleRejectedStatusKind::NotRejected});
    chain.reader.listener->on_liveliness_changed(5, {1, 2, 3, 4, 0});
    EXPECT_EQ(ns.repr("calls"), "[(5,), (5, (4, 1)), (5, (6, 2)), (5, (1, 1, 1, 1)), (5, (8, 3)), (5, (1, 2, 3, 4))]");
    // A listener of the other side is refused with the binding layer's TypeError.
    EXPECT_EQ(PyDataWriterListenerBridge::from_pyclass(listener), nullptr);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
    Py_DECREF(listener);
}

// ---------------------------------------------------------------------------

TEST(QosSeconds, FollowTheMillisecondRule) {
    struct Case {
        double secs;
        std::int32_t seconds;
        std::uint32_t fraction;
    };
    const Case cases[] = {
        {NAN, 0x7fffffff, 0xffffffff},
        {INFINITY, 0x7fffffff, 0xffffffff},
        {-INFINITY, 0x7fffffff, 0xffffffff},
        {-1.0, 0x7fffffff, 0xffffffff},
        {-1e-300, 0x7fffffff, 0xffffffff},
        {-0.0, 0, 0},
        {0.0004, 0, 0},
        {0.0005, 0, 0x418937},
        {0.1, 0, 0x19999999},
        {0.5, 0, 0x80000000},
        {1.5, 1, 0x80000000},
        {1e300, 2147483, 0xa5a1cac0},
        {2147483.647, 2147483, 0xa5a1cac0},
    };
    for (const Case& c : cases) {
        const auto d = seconds_to_duration(c.secs);
        EXPECT_EQ(d.seconds, c.seconds) << c.secs;
        EXPECT_EQ(d.fraction, c.fraction) << c.secs;
    }
}

TEST(Timeout, RoundsToTheNearestNanosecondTiesToEven) {
    struct Case {
        double secs;
        std::uint64_t s;
        std::uint32_t ns;
    };
    const Case cases[] = {
        {0.0, 0, 0},
        {2.0, 2, 0},
        {1.5, 1, 500000000},
        {1.0 / 1024, 0, 976562},   // 976562.5 ns: the even neighbour
        {3.0 / 1024, 0, 2929688},  // 2929687.5 ns
        {1e-10, 0, 0},
        {6e-10, 0, 1},
        {0.9999999999, 1, 0},  // carries into the seconds
        {5e-324, 0, 0},
        {18446744073709549568.0, 18446744073709549568ull, 0},  // the largest double below 2^64
    };
    for (const Case& c : cases) {
        foundation::Duration d;
        ASSERT_TRUE(timeout_from_secs(c.secs, d)) << c.secs;
        EXPECT_EQ(d.secs, c.s) << c.secs;
        EXPECT_EQ(d.nanos, c.ns) << c.secs;
    }
    foundation::Duration d;
    EXPECT_FALSE(timeout_from_secs(18446744073709551616.0, d));
    PyErr_Clear();
}

// The kinds that only the entity classes take.
TEST(Conversions, HandlesAndPayloads) {
    Namespace ns;
    ns.run(
        "class Sub(bytes): pass\nvalues = [2**64 - 1, 0, True, -1, 2**64, 1.0, b'ab', Sub(b'c'), bytearray(b'x'), "
        "'ab']\n");
    PyObject* values = ns.borrowed("values");
    auto item = [&](Py_ssize_t i) { return PyList_GetItem(values, i); };
    std::uint64_t h = 0;
    ASSERT_TRUE(to_u64(item(0), h));
    EXPECT_EQ(h, 0xFFFFFFFFFFFFFFFFull);
    ASSERT_TRUE(to_u64(item(1), h));
    EXPECT_EQ(h, 0u);
    ASSERT_TRUE(to_u64(item(2), h));
    EXPECT_EQ(h, 1u);
    for (Py_ssize_t i : {3, 4}) {
        EXPECT_FALSE(to_u64(item(i), h));
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_OverflowError));
        PyErr_Clear();
    }
    EXPECT_FALSE(to_u64(item(5), h));
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();

    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(to_bytes_payload(item(6), bytes));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'a', 'b'}));
    ASSERT_TRUE(to_bytes_payload(item(7), bytes));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{'c'}));
    for (Py_ssize_t i : {8, 9}) {
        EXPECT_FALSE(to_bytes_payload(item(i), bytes));
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
        PyErr_Clear();
    }
}

TEST(Errors, DebugTextAndMapping) {
    EXPECT_EQ(dds_debug_text(dcps::DdsError::bad_parameter("topic name")), "BadParameter { what: \"topic name\" }");
    EXPECT_EQ(dds_debug_text(dcps::DdsError::no_data()), "NoData");
    EXPECT_EQ(dds_debug_text(dcps::DdsError::wire_error("a\"b\\c\nd\te\u0301'")),
              "WireError { message: \"a\\\"b\\\\c\\nd\\te\\u{301}'\" }");
    EXPECT_EQ(raise_dds(dcps::DdsError::timeout()), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TimeoutError));
    PyErr_Clear();
    raise_dds(dcps::DdsError::other("x"));
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    PyErr_Clear();
}

PyObject* throws_fatal(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { fatal("consistency check failed"); }

TEST(Errors, AFatalErrorBecomesTheInternalFailureException) {
    EXPECT_EQ((fastcall<throws_fatal>(nullptr, nullptr, 0, nullptr)), nullptr);
    ASSERT_TRUE(PyErr_Occurred());
    EXPECT_TRUE(PyErr_ExceptionMatches(internal_failure_type()));
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_BaseException));
    EXPECT_FALSE(PyErr_ExceptionMatches(PyExc_Exception));
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject* text = PyObject_Str(value);
    EXPECT_STREQ(PyUnicode_AsUTF8(text), "consistency check failed");
    Py_DECREF(text);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

}  // namespace
}  // namespace kaldrin::py
