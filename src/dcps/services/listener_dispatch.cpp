/*
 * Routes each status to at most one listener: choose walks a chain's slots in the order endpoint,
 * publisher or subscriber, participant and returns the first slot whose listener is set and whose
 * mask has the status bit; call_contained then invokes the one operation on it and discards
 * whatever it throws. Each dispatch function pairs one status bit with one listener operation.
 * Data-on-readers picks its listener without choose, and the count overloads only build the status
 * and forward it.
 */
#include "dcps/services/listener_dispatch.hpp"

#include <cxxabi.h>

#include <utility>

#include "foundation/thread.hpp"

namespace kaldrin::dcps {

namespace {

// The listener of the first slot that takes `bit` (a new reference), or null.
std::shared_ptr<DataWriterListener> choose(const WriterListenerChain& c, StatusMask bit) noexcept {
    // The nearest slot wins. For example, if the writer's mask lacks the bit and the publisher's
    // has it, only the publisher's listener is called, even when the participant's mask has the
    // bit too.
    if (c.writer.selects(bit)) return c.writer.listener;
    if (c.publisher.selects(bit)) return c.publisher.listener;
    if (c.participant.selects(bit)) return c.participant.listener;
    return nullptr;
}

// Same order as for writers: reader, then subscriber, then participant.
std::shared_ptr<DataReaderListener> choose(const ReaderListenerChain& c, StatusMask bit) noexcept {
    if (c.reader.selects(bit)) return c.reader.listener;
    if (c.subscriber.selects(bit)) return c.subscriber.listener;
    if (c.participant.selects(bit)) return c.participant.listener;
    return nullptr;
}

// Calls `f` on the listener, if any, containing whatever it throws except
// the forced unwind of a thread being ended, which goes on to the thread's
// start. The reference taken by choose() is released when this returns.
template <class L, class F>
KALDRIN_RETHROWS_FORCED_UNWIND void call_contained(std::shared_ptr<L> listener, F&& f) {
    // Null means no slot selected the bit, so nothing is called.
    if (listener == nullptr) return;
    try {
        std::forward<F>(f)(*listener);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // A failing listener affects neither the caller nor the chain.
    }
}

}  // namespace

void dispatch_data_available(const ReaderListenerChain& chain, InstanceHandle reader) {
    call_contained(choose(chain, DATA_AVAILABLE_STATUS), [&](DataReaderListener& l) { l.on_data_available(reader); });
}

void dispatch_data_on_readers(const ReaderListenerChain& chain, InstanceHandle reader) {
    // The reader's own slot holds a DataReaderListener, which has no on_data_on_readers operation,
    // so only the subscriber and participant slots are tried, in that order.
    std::shared_ptr<SubscriberListener> chosen;
    if (chain.subscriber.selects(DATA_ON_READERS_STATUS)) {
        chosen = chain.subscriber.listener;
    } else if (chain.participant.selects(DATA_ON_READERS_STATUS)) {
        // A DomainParticipantListener derives from SubscriberListener, so the participant's
        // listener fits this pointer.
        chosen = chain.participant.listener;
    }
    call_contained(std::move(chosen), [&](SubscriberListener& l) { l.on_data_on_readers(reader); });
}

void dispatch_sample_lost(const ReaderListenerChain& chain, InstanceHandle reader, SampleLostStatus status) {
    call_contained(choose(chain, SAMPLE_LOST_STATUS), [&](DataReaderListener& l) { l.on_sample_lost(reader, status); });
}

void dispatch_sample_lost(const ReaderListenerChain& chain, InstanceHandle reader, std::int32_t total_count,
                          std::int32_t total_count_change) {
    // Packs the two counts into a SampleLostStatus in the order total_count, total_count_change.
    dispatch_sample_lost(chain, reader, SampleLostStatus{total_count, total_count_change});
}

void dispatch_requested_deadline_missed(const ReaderListenerChain& chain, InstanceHandle reader,
                                        RequestedDeadlineMissedStatus status) {
    call_contained(choose(chain, REQUESTED_DEADLINE_MISSED_STATUS),
                   [&](DataReaderListener& l) { l.on_requested_deadline_missed(reader, status); });
}

void dispatch_subscription_matched(const ReaderListenerChain& chain, InstanceHandle reader,
                                   SubscriptionMatchedStatus status) {
    call_contained(choose(chain, SUBSCRIPTION_MATCHED_STATUS),
                   [&](DataReaderListener& l) { l.on_subscription_matched(reader, status); });
}

void dispatch_offered_deadline_missed(const WriterListenerChain& chain, InstanceHandle writer,
                                      OfferedDeadlineMissedStatus status) {
    call_contained(choose(chain, OFFERED_DEADLINE_MISSED_STATUS),
                   [&](DataWriterListener& l) { l.on_offered_deadline_missed(writer, status); });
}

void dispatch_liveliness_lost(const WriterListenerChain& chain, InstanceHandle writer,
                              LivelinessLostStatus status) {
    call_contained(choose(chain, LIVELINESS_LOST_STATUS),
                   [&](DataWriterListener& l) { l.on_liveliness_lost(writer, status); });
}

void dispatch_liveliness_lost(const WriterListenerChain& chain, InstanceHandle writer, std::int32_t total_count,
                              std::int32_t total_count_change) {
    // Same packing as for sample lost, into a LivelinessLostStatus.
    dispatch_liveliness_lost(chain, writer, LivelinessLostStatus{total_count, total_count_change});
}

void dispatch_publication_matched(const WriterListenerChain& chain, InstanceHandle writer,
                                  PublicationMatchedStatus status) {
    call_contained(choose(chain, PUBLICATION_MATCHED_STATUS),
                   [&](DataWriterListener& l) { l.on_publication_matched(writer, status); });
}

}  // namespace kaldrin::dcps
