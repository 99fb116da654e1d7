#pragma once
// Structured observability events and their consumers.
//
//   auto ev = Event("user_writer.created", 0, 0).with_attr("topic", topic).with_attr("type", type_name);
//   sink->record(ev);                      // std::shared_ptr<Sink>; NullSink drops everything
//
// Event names and attribute keys are static texts (only views are kept);
// attribute values are copied. Attributes keep insertion order and a key may
// repeat. Sinks are shared between threads and called without any lock held:
// an implementation with state protects it itself and must not keep the
// borrowed event.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kaldrin::foundation {

class Event {
public:
    using Attr = std::pair<std::string_view, std::string>;

    Event(std::string_view name, std::uint8_t class_code, std::uint8_t subclass_code)
        : name_(name), class_code_(class_code), subclass_code_(subclass_code) {}

    // Appends (key, copy of value); an attribute with the same key stays.
    [[nodiscard]] Event with_attr(std::string_view key, std::string_view value) && {
        attrs_.emplace_back(key, std::string(value));
        return std::move(*this);
    }

    std::string_view name() const noexcept { return name_; }
    const std::vector<Attr>& attrs() const noexcept { return attrs_; }
    std::uint8_t class_code() const noexcept { return class_code_; }
    std::uint8_t subclass_code() const noexcept { return subclass_code_; }

    bool operator==(const Event&) const = default;

private:
    std::string_view name_;
    std::vector<Attr> attrs_;
    std::uint8_t class_code_;
    std::uint8_t subclass_code_;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void record(const Event& event) = 0;
};

// The default sink: drops every event.
class NullSink final : public Sink {
public:
    void record(const Event& event) override;
};

// A shared NullSink.
std::shared_ptr<Sink> null_sink();

}  // namespace kaldrin::foundation
