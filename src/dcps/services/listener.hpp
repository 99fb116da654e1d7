#pragma once
// The listener interfaces through which statuses reach the application.
//
// Listeners are shared (std::shared_ptr), thread-safe objects: several
// threads may call one at the same time. They are called on the thread of the
// DCPS call that polled the status, never on a runtime thread, and never with
// a DCPS lock held. The first argument after the listener is the handle of
// the entity whose status is reported; statuses are passed by value.
//
// As in the DDS C++ mapping, a publisher listener is a data writer listener,
// a subscriber listener a data reader listener with on_data_on_readers, and a
// participant listener all of those plus the topic listener, so one chain
// walk serves every slot.
#include "dcps/services/instance_handle.hpp"
#include "dcps/services/status.hpp"

namespace kaldrin::dcps {

class DataWriterListener {
public:
    virtual ~DataWriterListener() = default;
    virtual void on_offered_deadline_missed(InstanceHandle writer, OfferedDeadlineMissedStatus status) = 0;
    // Nothing dispatches this status; the default ignores it.
    virtual void on_offered_incompatible_qos(InstanceHandle writer, OfferedIncompatibleQosStatus status) {
        (void)writer;
        (void)status;
    }
    virtual void on_liveliness_lost(InstanceHandle writer, LivelinessLostStatus status) = 0;
    virtual void on_publication_matched(InstanceHandle writer, PublicationMatchedStatus status) = 0;
};

class DataReaderListener {
public:
    virtual ~DataReaderListener() = default;
    virtual void on_data_available(InstanceHandle reader) = 0;
    virtual void on_sample_lost(InstanceHandle reader, SampleLostStatus status) = 0;
    virtual void on_sample_rejected(InstanceHandle reader, SampleRejectedStatus status) = 0;
    virtual void on_requested_deadline_missed(InstanceHandle reader, RequestedDeadlineMissedStatus status) = 0;
    // Nothing dispatches this status; the default ignores it.
    virtual void on_requested_incompatible_qos(InstanceHandle reader, RequestedIncompatibleQosStatus status) {
        (void)reader;
        (void)status;
    }
    virtual void on_liveliness_changed(InstanceHandle reader, LivelinessChangedStatus status) = 0;
    virtual void on_subscription_matched(InstanceHandle reader, SubscriptionMatchedStatus status) = 0;
};

// Receives the statuses of the publisher's data writers that their own
// listeners do not take.
class PublisherListener : public DataWriterListener {};

// Receives the statuses of the subscriber's data readers that their own
// listeners do not take, and data-on-readers (handed the reader's handle).
class SubscriberListener : public DataReaderListener {
public:
    virtual void on_data_on_readers(InstanceHandle reader) = 0;
};

// The interface of a topic's listener slot. Nothing raises the topic status;
// the default ignores it.
class TopicListener {
public:
    virtual ~TopicListener() = default;
    virtual void on_inconsistent_topic(InstanceHandle topic, InconsistentTopicStatus status) {
        (void)topic;
        (void)status;
    }
};

// The last listener of every chain: the topic operation, the writer
// operations, on_data_on_readers and the reader operations.
class DomainParticipantListener : public TopicListener, public PublisherListener, public SubscriberListener {};

}  // namespace kaldrin::dcps
