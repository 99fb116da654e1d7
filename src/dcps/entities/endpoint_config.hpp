#pragma once
// The requests a data writer or data reader hands the runtime when it
// registers, built from the endpoint's topic and QoS.
//
//   auto w = user_writer_config(*topic.inner(), writer_qos);   // UserWriterConfig
//   auto r = user_reader_config(*topic.inner(), reader_qos);   // UserReaderConfig
//
// Only the policies the runtime acts on go into a request (see each field);
// the rest stay in the endpoint's own QoS record. Durations keep their QoS
// form. Endpoints are registered without a type description.
#include "dcps/entities/topic.hpp"
#include "dcps/runtime/user_endpoint_config.hpp"
#include "qos/entity_qos.hpp"

namespace kaldrin::dcps {

// Topic and type name; partitions, user, topic and group data; data
// representation (absent stays absent); no type; deadline; lifespan;
// ownership kind; liveliness kind and lease; durability kind; ownership
// strength; reliable when RELIABLE. The history depth the writer's engine
// keeps: KEEP_LAST depth (absent for KEEP_ALL); a TRANSIENT or PERSISTENT
// writer keeps at least its durability-service depth too.
UserWriterConfig user_writer_config(const TopicInner& topic, const qos::DataWriterQos& qos);

// The reader's fields likewise (no lifespan or strength), with the
// type-consistency policy 1, 1, 0, 0, 0 and kind 1 (coercion allowed).
UserReaderConfig user_reader_config(const TopicInner& topic, const qos::DataReaderQos& qos);

}  // namespace kaldrin::dcps
