/*
 * Test fixtures for the DCPS entity tests. RecordingListener turns each listener callback into a
 * Call record under one mutex, so a test can compare the whole sequence after the fact. ScopedEnv
 * and TempDir undo their effect when they leave scope: the variable's old value comes back, and
 * the mkdtemp directory is removed. fed_reader gives a reader together with the sending end of its
 * sample channel, which the test feeds with items from data_item and lifecycle_item. writer_guid
 * gives GUIDs that differ only in the first prefix byte.
 */
#pragma once
// Helpers of the DCPS entity tests: a listener that records every call, a
// scoped environment variable, a private temporary directory, and readers
// built around a channel the test feeds.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dcps/entities/data_reader.hpp"
#include "dcps/entities/participant.hpp"
#include "dcps/entities/participant_factory.hpp"
#include "dcps/runtime/sample_channel.hpp"
#include "dcps/services/listener.hpp"
#include "foundation/channel.hpp"

namespace kaldrin::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records every listener call (thread-safe): the operation, the entity
// handle and the status fields in order.
class RecordingListener final : public dcps::DomainParticipantListener {
public:
    // One recorded callback. The defaulted equality compares op, handle and values, so a test can
    // check a whole call list with EXPECT_EQ.
    struct Call {
        std::string op;
        dcps::InstanceHandle handle = 0;
        std::vector<std::int64_t> values;
        friend bool operator==(const Call&, const Call&) = default;
    };

    // Returns a copy taken under the lock, so the caller can inspect it while other threads keep
    // adding calls.
    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Counts only exact matches of op; each comparison adds 0 or 1.
    std::size_t count(const std::string& op) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& c : calls_) n += c.op == op;
        return n;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

    // Stores three values: total_count, total_count_change, then the last instance handle cast to
    // int64.
    void on_offered_deadline_missed(dcps::InstanceHandle h, dcps::OfferedDeadlineMissedStatus s) override {
        rec("offered_deadline_missed", h,
            {s.total_count, s.total_count_change, static_cast<std::int64_t>(s.last_instance_handle)});
    }
    void on_liveliness_lost(dcps::InstanceHandle h, dcps::LivelinessLostStatus s) override {
        rec("liveliness_lost", h, {s.total_count, s.total_count_change});
    }
    // Stores five values in this order: total, total change, current, current change and the last
    // subscription handle. The live tests read values[2] as the current count.
    void on_publication_matched(dcps::InstanceHandle h, dcps::PublicationMatchedStatus s) override {
        rec("publication_matched", h,
            {s.total_count, s.total_count_change, s.current_count, s.current_count_change,
             static_cast<std::int64_t>(s.last_subscription_handle)});
    }
    // Stores no values; only the op and the handle are recorded.
    void on_data_available(dcps::InstanceHandle h) override { rec("data_available", h, {}); }
    void on_sample_lost(dcps::InstanceHandle h, dcps::SampleLostStatus s) override {
        rec("sample_lost", h, {s.total_count, s.total_count_change});
    }
    void on_sample_rejected(dcps::InstanceHandle h, dcps::SampleRejectedStatus s) override {
        rec("sample_rejected", h, {s.total_count, s.total_count_change});
    }
    void on_requested_deadline_missed(dcps::InstanceHandle h, dcps::RequestedDeadlineMissedStatus s) override {
        rec("requested_deadline_missed", h,
            {s.total_count, s.total_count_change, static_cast<std::int64_t>(s.last_instance_handle)});
    }
    void on_liveliness_changed(dcps::InstanceHandle h, dcps::LivelinessChangedStatus s) override {
        // Stores only alive_count and not_alive_count, unlike the counted statuses, which store a
        // total and a change.
        rec("liveliness_changed", h, {s.alive_count, s.not_alive_count});
    }
    // Uses the same five-value layout as publication_matched, ending with the last publication
    // handle.
    void on_subscription_matched(dcps::InstanceHandle h, dcps::SubscriptionMatchedStatus s) override {
        rec("subscription_matched", h,
            {s.total_count, s.total_count_change, s.current_count, s.current_count_change,
             static_cast<std::int64_t>(s.last_publication_handle)});
    }
    void on_data_on_readers(dcps::InstanceHandle h) override { rec("data_on_readers", h, {}); }

private:
    // Every callback ends up here; the op literal is copied into a std::string inside the Call.
    void rec(const char* op, dcps::InstanceHandle h, std::vector<std::int64_t> values) {
        std::lock_guard lock(mutex_);
        calls_.push_back({op, h, std::move(values)});
    }
    // Mutable so that the const readers calls() and count() can lock it.
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

// Sets (or unsets, with nothing) an environment variable for a scope.
class ScopedEnv {
public:
    // Saves the previous value before changing anything. If the variable was absent, old_ stays
    // empty and the destructor unsets it instead of restoring it.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    // Copying is deleted so that exactly one object restores the variable.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A fresh directory under the temporary directory, removed with its content.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must sit in a writable
        // buffer; the std::string's data() provides one.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kaldrin-entities-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing; a failed removal is silently
        // ignored.
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Creates a participant through the factory's offline path with default QoS; the domain is 0
// unless given.
inline dcps::DomainParticipant offline_participant(std::int32_t domain = 0) {
    return dcps::DomainParticipantFactory::instance().create_participant_offline(domain, {});
}

// A data reader of T built directly (as the built-in subscriber builds its
// readers) around a channel the test feeds through the returned sender; its
// subscriber belongs to `participant`.
template <class T>
struct FedReader {
    std::shared_ptr<dcps::DataReader<T>> reader;
    dcps::UserSampleSender tx;
};

template <class T>
FedReader<T> fed_reader(const dcps::DomainParticipant& participant, const dcps::Topic<T>& topic,
                        qos::DataReaderQos q = {}) {
    // A new channel with the default SampleBound; tx stays with the test and rx goes into the
    // reader.
    auto [tx, rx] = dcps::make_sample_channel(dcps::SampleBound{});
    dcps::Subscriber sub = participant.create_subscriber({});
    // Builds the reader straight from Parts: the topic's inner state and participant, the moved
    // QoS, the new subscriber and the channel's receiving end. The two null pointers and the
    // nullopt are left empty.
    auto reader = std::make_shared<dcps::DataReader<T>>(
        topic, dcps::DataReaderBase::Parts{topic.inner(), topic.participant(), std::move(q), sub, nullptr, nullptr,
                                           std::move(rx), std::nullopt});
    return {std::move(reader), std::move(tx)};
}

// A data item whose payload is `bytes` with its body from `start`.
inline dcps::UserSample data_item(std::vector<std::uint8_t> bytes, std::size_t start = 4,
                                  rtps::Guid writer = rtps::Guid{}, std::int32_t strength = 0) {
    dcps::UserSample::Data d;
    d.writer_guid = writer;
    d.ownership_strength = strength;
    // The end is read before bytes is moved into the payload; read after the move, it would not be
    // the payload's length. With the default start of 4, the body is bytes[4, size).
    d.end = bytes.size();
    d.start = start;
    d.payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return dcps::UserSample{std::move(d)};
}

// A lifecycle item carries only the key hash and the change kind; it has no payload.
inline dcps::UserSample lifecycle_item(const cdr::KeyHash& key_hash, rtps::ChangeKind kind) {
    return dcps::UserSample{dcps::UserSample::Lifecycle{key_hash, kind}};
}

// A writer GUID whose prefix starts with `tag`.
inline rtps::Guid writer_guid(std::uint8_t tag) {
    rtps::Guid g{};
    g.prefix.bytes[0] = tag;
    // Every prefix byte other than bytes[0] stays zero, and the entity id is always {0,0,1} with
    // kind UserWriterNoKey.
    g.entity_id = rtps::EntityId{{0, 0, 1}, rtps::EntityKind::UserWriterNoKey};
    return g;
}

}  // namespace kaldrin::test
