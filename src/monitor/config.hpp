#pragma once
// Monitoring configuration: how a topic name becomes the "topic" label value.
//
//   TopicLabelPolicy p = CONFIG.topic_label_policy();     // Full unless CONFIG was set
//   std::optional<std::string> v = p.apply("Square");      // nothing for Omit
//   CONFIG.set(MonitorConfig{TopicLabelPolicy::truncate(8)});   // at most once per process
//   Labels l = topic_labels(topic_name);        // {"topic": value} per CONFIG, or empty
//
// Policies: Full (name unchanged), Truncate(n) (first n Unicode scalar values),
// Hash (FNV-1a 64 of the bytes, 16 lower-case hex digits), Omit (no label).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "monitor/labels.hpp"

namespace kaldrin::monitor {

// Label key under which per-topic metrics carry the topic.
inline constexpr std::string_view TOPIC_LABEL_KEY = "topic";

class TopicLabelPolicy {
public:
    enum class Kind : std::uint8_t { Full, Truncate, Hash, Omit };

    constexpr TopicLabelPolicy() noexcept = default;
    static constexpr TopicLabelPolicy full() noexcept { return TopicLabelPolicy(Kind::Full, 0); }
    static constexpr TopicLabelPolicy truncate(std::uint64_t n) noexcept { return TopicLabelPolicy(Kind::Truncate, n); }
    static constexpr TopicLabelPolicy hash() noexcept { return TopicLabelPolicy(Kind::Hash, 0); }
    static constexpr TopicLabelPolicy omit() noexcept { return TopicLabelPolicy(Kind::Omit, 0); }

    constexpr Kind kind() const noexcept { return kind_; }
    // The payload of Truncate (0 otherwise).
    constexpr std::uint64_t truncate_len() const noexcept { return n_; }

    // The label value for a topic name, or nothing for Omit.
    std::optional<std::string> apply(std::string_view topic) const;

    constexpr bool operator==(const TopicLabelPolicy&) const noexcept = default;

private:
    constexpr TopicLabelPolicy(Kind k, std::uint64_t n) noexcept : kind_(k), n_(n) {}
    Kind kind_ = Kind::Full;
    std::uint64_t n_ = 0;
};

struct MonitorConfig {
    TopicLabelPolicy topic_label_policy{};
};

// A cell that can be set at most once; safe to race on. Readers fall back to
// the default configuration while it is unset. The value is held inline, so
// the cell needs no allocation and no destruction.
class ConfigCell {
public:
    constexpr ConfigCell() noexcept = default;
    ConfigCell(const ConfigCell&) = delete;
    ConfigCell& operator=(const ConfigCell&) = delete;

    // Stores the configuration; false (and nothing changes) when already set.
    bool set(const MonitorConfig& config);
    // The stored configuration, or nothing while unset.
    std::optional<MonitorConfig> get() const noexcept;
    // The stored policy, else the default Full.
    TopicLabelPolicy topic_label_policy() const noexcept;

private:
    enum : std::uint8_t { UNSET = 0, WRITING = 1, SET = 2 };
    // The value is written once, before state_ turns SET (release); readers
    // look at it only after seeing SET (acquire). A reader racing the single
    // writer sees the cell unset.
    std::atomic<std::uint8_t> state_{UNSET};
    MonitorConfig value_{};
};

static_assert(std::is_trivially_destructible_v<ConfigCell>, "CONFIG must outlive every thread that reads it");

// The process-wide monitoring configuration. Nothing in the system sets it.
inline constinit ConfigCell CONFIG{};

// Labels of a per-topic metric: {"topic": policy(topic)} under the policy of
// CONFIG, or no labels when the policy omits the topic.
Labels topic_labels(std::string_view topic_name);

}  // namespace kaldrin::monitor
