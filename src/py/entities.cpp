#include "py/entities.hpp"

namespace kaldrin::py {

namespace {

// Method tables, one row per method ({name, fastcall<body>, kFastcallFlags,
// "name($self, ...)\n--\n\nbody"}), each ended by the empty row.
PyMethodDef kFactoryMethods[] = {{nullptr, nullptr, 0, nullptr}};
PyMethodDef kParticipantMethods[] = {{nullptr, nullptr, 0, nullptr}};
PyMethodDef kBytesTopicMethods[] = {{nullptr, nullptr, 0, nullptr}};
PyMethodDef kShapeTopicMethods[] = {{nullptr, nullptr, 0, nullptr}};
PyMethodDef kPublisherMethods[] = {{nullptr, nullptr, 0, nullptr}};
PyMethodDef kSubscriberMethods[] = {{nullptr, nullptr, 0, nullptr}};
PyMethodDef kBytesWriterMethods[] = {{nullptr, nullptr, 0, nullptr}};
PyMethodDef kBytesReaderMethods[] = {{nullptr, nullptr, 0, nullptr}};
PyMethodDef kShapeWriterMethods[] = {{nullptr, nullptr, 0, nullptr}};
PyMethodDef kShapeReaderMethods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace

const ClassDef kDomainParticipantFactoryClass{
    "DomainParticipantFactory",
    "kaldrin_py.DomainParticipantFactory",
    "Python wrapper around `DomainParticipantFactory`.",
    kFactoryMethods,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyFactory>,
    instance_size<PyFactory>(),
};

const ClassDef kDomainParticipantClass{
    "DomainParticipant",
    "kaldrin_py.DomainParticipant",
    "",
    kParticipantMethods,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyParticipant>,
    instance_size<PyParticipant>(),
};

const ClassDef kBytesTopicClass{
    "BytesTopic",
    "kaldrin_py.BytesTopic",
    "",
    kBytesTopicMethods,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyBytesTopic>,
    instance_size<PyBytesTopic>(),
};

const ClassDef kShapeTopicClass{
    "ShapeTopic",
    "kaldrin_py.ShapeTopic",
    "",
    kShapeTopicMethods,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyShapeTopic>,
    instance_size<PyShapeTopic>(),
};

const ClassDef kPublisherClass{
    "Publisher",
    "kaldrin_py.Publisher",
    "",
    kPublisherMethods,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyPublisher>,
    instance_size<PyPublisher>(),
};

const ClassDef kSubscriberClass{
    "Subscriber",
    "kaldrin_py.Subscriber",
    "",
    kSubscriberMethods,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PySubscriber>,
    instance_size<PySubscriber>(),
};

const ClassDef kBytesWriterClass{
    "BytesWriter",
    "kaldrin_py.BytesWriter",
    "",
    kBytesWriterMethods,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyBytesWriter>,
    instance_size<PyBytesWriter>(),
};

const ClassDef kBytesReaderClass{
    "BytesReader",
    "kaldrin_py.BytesReader",
    "",
    kBytesReaderMethods,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyBytesReader>,
    instance_size<PyBytesReader>(),
};

const ClassDef kShapeWriterClass{
    "ShapeWriter",
    "kaldrin_py.ShapeWriter",
    "",
    kShapeWriterMethods,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyShapeWriter>,
    instance_size<PyShapeWriter>(),
};

const ClassDef kShapeReaderClass{
    "ShapeReader",
    "kaldrin_py.ShapeReader",
    "",
    kShapeReaderMethods,
    nullptr,
    nullptr,
    nullptr,
    dealloc_instance<PyShapeReader>,
    instance_size<PyShapeReader>(),
};

}  // namespace kaldrin::py
