#include "monitor/config.hpp"

#include <array>

#include "foundation/hash.hpp"
#include "foundation/utf8.hpp"

namespace kaldrin::monitor {

std::optional<std::string> TopicLabelPolicy::apply(std::string_view topic) const {
    switch (kind_) {
        case Kind::Full: return std::string(topic);
        case Kind::Truncate: {
            // One character is a first byte and the UTF-8 continuation bytes
            // (10xxxxxx) after it, so a cut never splits a character. A stray
            // continuation byte counts as a character of its own: whatever
            // the input, n = 0 yields the empty text.
            const auto continuation = [&](std::size_t k) {
                return foundation::is_utf8_continuation(static_cast<unsigned char>(topic[k]));
            };
            std::size_t end = 0;
            for (std::uint64_t chars = 0; end < topic.size() && chars < n_; ++chars) {
                ++end;
                while (end < topic.size() && continuation(end)) ++end;
            }
            return std::string(topic.substr(0, end));
        }
        case Kind::Hash: {
            const std::uint64_t h = foundation::fnv1a_64(topic);
            std::array<std::uint8_t, 8> be{};
            for (std::size_t i = 0; i < be.size(); ++i) be[i] = static_cast<std::uint8_t>(h >> (56 - 8 * i));
            return foundation::to_hex(be);
        }
        case Kind::Omit: return std::nullopt;
    }
    return std::nullopt;
}

bool ConfigCell::set(const MonitorConfig& config) {
    std::uint8_t expected = UNSET;
    if (!state_.compare_exchange_strong(expected, WRITING, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return false;
    }
    value_ = config;
    state_.store(SET, std::memory_order_release);
    return true;
}

std::optional<MonitorConfig> ConfigCell::get() const noexcept {
    if (state_.load(std::memory_order_acquire) != SET) return std::nullopt;
    return value_;
}

TopicLabelPolicy ConfigCell::topic_label_policy() const noexcept {
    if (state_.load(std::memory_order_acquire) != SET) return TopicLabelPolicy::full();
    return value_.topic_label_policy;
}

Labels topic_labels(std::string_view topic_name) {
    auto value = CONFIG.topic_label_policy().apply(topic_name);
    if (!value) return Labels{};
    return Labels{}.with("topic", std::move(*value));
}

}  // namespace kaldrin::monitor
