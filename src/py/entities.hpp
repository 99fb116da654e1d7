#pragma once
// The entity classes: DomainParticipantFactory, DomainParticipant, the two
// topic classes, Publisher, Subscriber and the writer and reader classes of
// both sample types. None has a constructor: their instances come from
// methods of other classes, which build them with
//
//   wrap(ClassId::Publisher, PyPublisher{participant.create_publisher({})})
//
// Each binding object holds one shared handle of its DCPS entity; a class's
// methods are the rows of its method table in entities.cpp.
//
// The interpreter lock is released around the calls that send or block
// (writes, the ShapeWriter instance operations, takes and the waits for data
// and for matches); each such call keeps its own reference to the entity
// while the lock is released. The writes and waits run through
// blocking_call, so Ctrl-C ends them while they wait. Everything else runs
// with the lock held.
#include <memory>

#include "dcps/entities/data_reader.hpp"
#include "dcps/entities/data_writer.hpp"
#include "dcps/entities/participant.hpp"
#include "dcps/entities/publisher.hpp"
#include "dcps/entities/subscriber.hpp"
#include "dcps/entities/topic.hpp"
#include "dcps/services/raw_bytes.hpp"
#include "dcps/services/shape_type.hpp"
#include "py/ffi.hpp"
#include "py/listener.hpp"

namespace kaldrin::py {

// Holds nothing: every method acts on the process-wide participant factory.
struct PyFactory {};

struct PyParticipant {
    dcps::DomainParticipant participant;
};

struct PyBytesTopic {
    dcps::Topic<dcps::RawBytes> topic;
};

struct PyShapeTopic {
    dcps::Topic<dcps::ShapeType> topic;
};

struct PyPublisher {
    dcps::Publisher publisher;
};

struct PySubscriber {
    dcps::Subscriber subscriber;
};

// The writer and reader objects are the only lasting owners of their DCPS
// endpoint (a call that releases the interpreter lock keeps a reference for
// its duration). `bridge` is the listener bridge installed on the endpoint
// by set_listener, or null: the callables it holds may refer back to the
// object, so the collector sees them through the object, and clearing the
// object takes the bridge off its endpoint.
struct PyBytesWriter {
    std::shared_ptr<dcps::DataWriter<dcps::RawBytes>> writer;
    std::shared_ptr<PyDataWriterListenerBridge> bridge = nullptr;
};

struct PyShapeWriter {
    std::shared_ptr<dcps::DataWriter<dcps::ShapeType>> writer;
    std::shared_ptr<PyDataWriterListenerBridge> bridge = nullptr;
};

struct PyBytesReader {
    std::shared_ptr<dcps::DataReader<dcps::RawBytes>> reader;
    std::shared_ptr<PyDataReaderListenerBridge> bridge = nullptr;
};

struct PyShapeReader {
    std::shared_ptr<dcps::DataReader<dcps::ShapeType>> reader;
    std::shared_ptr<PyDataReaderListenerBridge> bridge = nullptr;
};

extern const ClassDef DOMAIN_PARTICIPANT_FACTORY_CLASS;
extern const ClassDef DOMAIN_PARTICIPANT_CLASS;
extern const ClassDef BYTES_TOPIC_CLASS;
extern const ClassDef SHAPE_TOPIC_CLASS;
extern const ClassDef PUBLISHER_CLASS;
extern const ClassDef SUBSCRIBER_CLASS;
extern const ClassDef BYTES_WRITER_CLASS;
extern const ClassDef BYTES_READER_CLASS;
extern const ClassDef SHAPE_WRITER_CLASS;
extern const ClassDef SHAPE_READER_CLASS;

}  // namespace kaldrin::py
