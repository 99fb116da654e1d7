#pragma once
// DataWriterListener and DataReaderListener (Python classes holding one
// callable per status) and the bridges that the DCPS dispatch calls.
//
//   listener = DataWriterListener()
//   listener.on_publication_matched(lambda handle, status: ...)
//   writer.set_listener(listener, mask)      # a bridge copies the callables now
//
// A bridge calls Python only on the thread of the DCPS call that polled the
// status: it takes the interpreter lock itself (nesting when that thread
// already holds it), prints and drops an exception the callable raises, and
// never calls Python on a runtime thread.
#include <array>
#include <cstddef>
#include <memory>

#include "dcps/services/listener.hpp"
#include "foundation/guarded.hpp"
#include "py/ffi.hpp"

namespace kaldrin::py {

// Nine optional callables: the writer slots, then the reader slots.
struct PyListenerSlots {
    enum Slot : std::size_t {
        OfferedDeadlineMissed,
        LivelinessLost,
        PublicationMatched,
        DataAvailable,
        SampleLost,
        SampleRejected,
        RequestedDeadlineMissed,
        LivelinessChanged,
        SubscriptionMatched,
        COUNT,
    };
    std::array<OwnedRef, COUNT> callables;
};

using SharedListenerSlots = std::shared_ptr<foundation::Guarded<PyListenerSlots>>;

struct PyDataWriterListener {
    SharedListenerSlots slots;
};

struct PyDataReaderListener {
    SharedListenerSlots slots;
};

extern const ClassDef DATA_WRITER_LISTENER_CLASS;
extern const ClassDef DATA_READER_LISTENER_CLASS;

// Visits the callables a bridge holds (for the tp_traverse of the endpoint
// object that installed it). Needs the interpreter lock.
int visit_callables(foundation::Guarded<PyListenerSlots>& record, visitproc visit, void* arg);

class PyDataWriterListenerBridge final : public dcps::DataWriterListener {
public:
    // A bridge holding its own references to the writer callables that
    // `listener` holds now. nullptr with the binding layer's TypeError when
    // `listener` is not a DataWriterListener. Needs the interpreter lock.
    static std::shared_ptr<PyDataWriterListenerBridge> from_pyclass(PyObject* listener);

    void on_offered_deadline_missed(dcps::InstanceHandle writer, dcps::OfferedDeadlineMissedStatus status) override;
    void on_liveliness_lost(dcps::InstanceHandle writer, dcps::LivelinessLostStatus status) override;
    void on_publication_matched(dcps::InstanceHandle writer, dcps::PublicationMatchedStatus status) override;

    int visit_callables(visitproc visit, void* arg) const { return py::visit_callables(*slots_, visit, arg); }

private:
    explicit PyDataWriterListenerBridge(SharedListenerSlots slots) : slots_(std::move(slots)) {}
    SharedListenerSlots slots_;
};

class PyDataReaderListenerBridge final : public dcps::DataReaderListener {
public:
    // As for the writer bridge, with the reader callables of a
    // DataReaderListener.
    static std::shared_ptr<PyDataReaderListenerBridge> from_pyclass(PyObject* listener);

    void on_data_available(dcps::InstanceHandle reader) override;
    void on_sample_lost(dcps::InstanceHandle reader, dcps::SampleLostStatus status) override;
    void on_sample_rejected(dcps::InstanceHandle reader, dcps::SampleRejectedStatus status) override;
    void on_requested_deadline_missed(dcps::InstanceHandle reader, dcps::RequestedDeadlineMissedStatus status) override;
    void on_liveliness_changed(dcps::InstanceHandle reader, dcps::LivelinessChangedStatus status) override;
    void on_subscription_matched(dcps::InstanceHandle reader, dcps::SubscriptionMatchedStatus status) override;

    int visit_callables(visitproc visit, void* arg) const { return py::visit_callables(*slots_, visit, arg); }

private:
    explicit PyDataReaderListenerBridge(SharedListenerSlots slots) : slots_(std::move(slots)) {}
    SharedListenerSlots slots_;
};

}  // namespace kaldrin::py
