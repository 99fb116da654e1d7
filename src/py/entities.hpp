#pragma once
// The entity classes: DomainParticipantFactory, DomainParticipant, the two
// topic classes, Publisher, Subscriber and the writer and reader classes of
// both sample types. None has a constructor: their instances come from
// methods of other classes, which build them with
//
//   wrap(ClassId::Publisher, PyPublisher{...})
//
// Each binding object holds one shared handle of its DCPS entity; a class's
// methods are the rows of its method table in entities.cpp.
#include "py/ffi.hpp"

namespace kaldrin::py {

// Holds nothing: every method acts on the process-wide participant factory.
struct PyFactory {};
struct PyParticipant {};
struct PyBytesTopic {};
struct PyShapeTopic {};
struct PyPublisher {};
struct PySubscriber {};
struct PyBytesWriter {};
struct PyBytesReader {};
struct PyShapeWriter {};
struct PyShapeReader {};

extern const ClassDef kDomainParticipantFactoryClass;
extern const ClassDef kDomainParticipantClass;
extern const ClassDef kBytesTopicClass;
extern const ClassDef kShapeTopicClass;
extern const ClassDef kPublisherClass;
extern const ClassDef kSubscriberClass;
extern const ClassDef kBytesWriterClass;
extern const ClassDef kBytesReaderClass;
extern const ClassDef kShapeWriterClass;
extern const ClassDef kShapeReaderClass;

}  // namespace kaldrin::py
