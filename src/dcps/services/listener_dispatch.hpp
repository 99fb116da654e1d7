#pragma once
// Listener chains and the dispatch of one status to the listener that takes it.
//
//   ReaderListenerChain chain = reader.listener_chain();   // snapshot, no lock held afterwards
//   dispatch_data_on_readers(chain, reader_handle);
//   dispatch_data_available(chain, reader_handle);
//
// A chain holds up to three (listener, mask) slots: the endpoint's own
// listener, its publisher's or subscriber's, and its participant's. For a
// status with bit b the first slot that holds a listener whose mask has b is
// called, and no other; data-on-readers never consults the endpoint's own
// slot. Whatever the listener throws (an exception or a FatalError) is caught
// and discarded: dispatch never fails and the polling call goes on. The one
// thing let through is the forced unwind of a thread that is being ended
// (pthread_exit, as an interpreter does to a thread that wants its lock back
// while the process shuts down): it must reach the thread's start, so the
// dispatch functions are not noexcept.
//
// The caller takes the chain as a snapshot under the entities' locks and
// releases them before dispatching; dispatch holds no lock itself.
#include <cstdint>
#include <memory>

#include "dcps/services/instance_handle.hpp"
#include "dcps/services/listener.hpp"
#include "dcps/services/status.hpp"

namespace kaldrin::dcps {

template <class L>
struct ListenerSlot {
    std::shared_ptr<L> listener;
    StatusMask mask = 0;

    // Whether this slot takes the status with bit `bit`.
    bool selects(StatusMask bit) const noexcept { return listener != nullptr && (mask & bit) != 0; }
};

struct WriterListenerChain {
    ListenerSlot<DataWriterListener> writer;
    ListenerSlot<PublisherListener> publisher;
    ListenerSlot<DomainParticipantListener> participant;
};

struct ReaderListenerChain {
    ListenerSlot<DataReaderListener> reader;
    ListenerSlot<SubscriberListener> subscriber;
    ListenerSlot<DomainParticipantListener> participant;
};

// Reader statuses.
void dispatch_data_available(const ReaderListenerChain& chain, InstanceHandle reader);
// Offered to the subscriber's, then the participant's listener only.
void dispatch_data_on_readers(const ReaderListenerChain& chain, InstanceHandle reader);
void dispatch_sample_lost(const ReaderListenerChain& chain, InstanceHandle reader, SampleLostStatus status);
void dispatch_sample_lost(const ReaderListenerChain& chain, InstanceHandle reader, std::int32_t total_count,
                          std::int32_t total_count_change);
void dispatch_requested_deadline_missed(const ReaderListenerChain& chain, InstanceHandle reader,
                                        RequestedDeadlineMissedStatus status);
void dispatch_subscription_matched(const ReaderListenerChain& chain, InstanceHandle reader,
                                   SubscriptionMatchedStatus status);

// Writer statuses.
void dispatch_offered_deadline_missed(const WriterListenerChain& chain, InstanceHandle writer,
                                      OfferedDeadlineMissedStatus status);
void dispatch_liveliness_lost(const WriterListenerChain& chain, InstanceHandle writer,
                              LivelinessLostStatus status);
void dispatch_liveliness_lost(const WriterListenerChain& chain, InstanceHandle writer, std::int32_t total_count,
                              std::int32_t total_count_change);
void dispatch_publication_matched(const WriterListenerChain& chain, InstanceHandle writer,
                                  PublicationMatchedStatus status);

}  // namespace kaldrin::dcps
