/*
 * Fetches a per-topic counter or histogram from the process-wide default registry. The help text
 * is set on every call, and the labels come from monitor::topic_labels applied to the topic.
 */
#include "dcps/services/metrics.hpp"

#include "monitor/config.hpp"

namespace kaldrin::dcps {

std::shared_ptr<monitor::Counter> topic_counter(std::string_view name, std::string_view topic, std::string_view help) {
    auto& registry = *monitor::DEFAULT_REGISTRY;
    // Set before the lookup, on every call.
    registry.set_help(name, help);
    return registry.counter(name, monitor::topic_labels(topic));
}

std::shared_ptr<monitor::LabeledHistogram> topic_histogram(std::string_view name, std::string_view topic,
                                                           std::string_view help) {
    auto& registry = *monitor::DEFAULT_REGISTRY;
    registry.set_help(name, help);
    return registry.histogram(name, monitor::topic_labels(topic));
}

}  // namespace kaldrin::dcps
