#pragma once
// Helpers of the user endpoint tests: runtimes whose GUID prefixes share one
// host id (so their writers choose same-host fragmentation), endpoint
// configurations, and reading a reader's sample channel with a deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dcps/runtime/runtime.hpp"
#include "dcps/runtime/sample_channel.hpp"
#include "runtime_test_support.hpp"

namespace kaldrin::test {

inline constexpr const char* RAW_TYPE = "kaldrin::RawBytes";
inline constexpr const char* SHAPE_TYPE = "ShapeType";

// 4B 17 17 17 (one host id for every runtime of these tests), then `tag`,
// three bytes of the process id and a time word.
inline rtps::GuidPrefix same_host_prefix(std::uint8_t tag) {
    rtps::GuidPrefix p = test_prefix(tag);
    const std::uint8_t unique[4] = {tag, p.bytes[4], p.bytes[5], p.bytes[6]};
    p.bytes[0] = 0x4B;
    p.bytes[1] = 0x17;
    p.bytes[2] = 0x17;
    p.bytes[3] = 0x17;
    std::memcpy(p.bytes.data() + 4, unique, 4);
    return p;
}

// Quiet SPDP after a quick start: fast announcements, then one a minute.
inline dcps::RuntimeConfig quiet_config() {
    dcps::RuntimeConfig c;
    c.initial_announce_period = foundation::Duration::from_millis(50);
    c.initial_announce_count = 10;
    c.spdp_announce_period = foundation::Duration::from_parts(60, 0);
    return c;
}

inline std::shared_ptr<dcps::DcpsRuntime> start_runtime(std::int32_t domain, std::uint8_t tag,
                                                        dcps::RuntimeConfig config = quiet_config()) {
    if (!in_private_network()) {
        ADD_FAILURE() << "live runtime tests run in the private network namespace (scripts/netns-run)";
        return nullptr;
    }
    auto rt = dcps::DcpsRuntime::start(domain, same_host_prefix(tag), std::move(config));
    if (!rt) {
        ADD_FAILURE() << "start failed: " << rt.error();
        return nullptr;
    }
    return *rt;
}

inline dcps::UserWriterConfig writer_config(const std::string& topic, const std::string& type = RAW_TYPE) {
    dcps::UserWriterConfig c;
    c.topic_name = topic;
    c.type_name = type;
    c.reliable = true;
    return c;
}

inline dcps::UserReaderConfig reader_config(const std::string& topic, const std::string& type = RAW_TYPE) {
    dcps::UserReaderConfig c;
    c.topic_name = topic;
    c.type_name = type;
    c.reliable = true;
    return c;
}

inline std::vector<std::uint8_t> body_of(const dcps::UserSample& s) {
    const auto* d = s.data();
    if (d == nullptr || !d->payload || d->start > d->end || d->end > d->payload->size()) return {};
    return {d->payload->begin() + static_cast<std::ptrdiff_t>(d->start),
            d->payload->begin() + static_cast<std::ptrdiff_t>(d->end)};
}

// Up to `n` items, waiting at most `timeout` in all.
inline std::vector<dcps::UserSample> receive(dcps::UserSampleReceiver& rx, std::size_t n,
                                             std::chrono::milliseconds timeout) {
    std::vector<dcps::UserSample> out;
    const auto until = Clock::now() + timeout;
    while (out.size() < n) {
        auto s = rx.recv_until(until);
        if (!s) break;
        out.push_back(std::move(*s));
    }
    return out;
}

// Everything that arrives within `window`.
inline std::vector<dcps::UserSample> receive_for(dcps::UserSampleReceiver& rx, std::chrono::milliseconds window) {
    return receive(rx, SIZE_MAX, window);
}

// A body of `size` bytes that names its index in its first 4 bytes.
inline std::vector<std::uint8_t> numbered_body(std::uint32_t index, std::size_t size) {
    std::vector<std::uint8_t> b(std::max<std::size_t>(size, 4));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7 + index);
    std::memcpy(b.data(), &index, 4);
    return b;
}

inline std::uint32_t index_of(const std::vector<std::uint8_t>& body) {
    std::uint32_t v = 0;
    if (body.size() >= 4) std::memcpy(&v, body.data(), 4);
    return v;
}

inline bool wait_matched_writer(dcps::DcpsRuntime& rt, const rtps::EntityId& writer, std::size_t n,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return eventually([&] { return rt.user_writer_matched_subscription_handles(writer).size() >= n; }, timeout);
}

inline bool wait_matched_reader(dcps::DcpsRuntime& rt, const rtps::EntityId& reader, std::size_t n,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return eventually([&] { return rt.user_reader_matched_publication_handles(reader).size() >= n; }, timeout);
}

// Records every event (events may come from several threads).
class RecordingSink final : public foundation::Sink {
public:
    void record(const foundation::Event& e) override { events_.lock_ignoring_poison()->push_back(e); }
    std::vector<foundation::Event> events() { return *events_.lock_ignoring_poison(); }
    std::vector<foundation::Event> named(std::string_view name) {
        std::vector<foundation::Event> out;
        for (auto& e : events()) {
            if (e.name() == name) out.push_back(e);
        }
        return out;
    }

private:
    foundation::Guarded<std::vector<foundation::Event>> events_;
};

// Shuts the runtimes down at the end of a test, whatever happens.
struct Shutdown {
    std::vector<std::shared_ptr<dcps::DcpsRuntime>> runtimes;
    ~Shutdown() {
        for (auto& rt : runtimes) {
            if (rt) rt->shutdown();
        }
    }
};

}  // namespace kaldrin::test
