#pragma once
// The byte-moving boundary between the DCPS runtime and the network.
//
// A Transport sends one complete RTPS message to one Locator and receives
// whole messages together with the locator of their sender; it knows nothing
// of RTPS content. The runtime holds its user transport as a
// std::shared_ptr<Transport> and never knows which implementation it is.
//
// Errors carry one constant text per failure site, never the operating
// system's detail. Callers never retry a failed send; receive loops treat
// both RecvError kinds alike (check the stop flag, call recv again), so
// recv must return within its bounded wait even when nothing arrives.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rtps/wire/wire_types.hpp"

namespace kaldrin::transport {

using rtps::Locator;
using rtps::LocatorKind;

// An immutable byte buffer shared by reference count: copying shares it.
class SharedBytes {
public:
    SharedBytes() = default;
    // One allocation holding the buffer and its reference count.
    static SharedBytes copy_of(std::span<const std::uint8_t> bytes);
    // Takes over a buffer of `size` bytes.
    SharedBytes(std::shared_ptr<const std::uint8_t[]> owner, std::size_t size) noexcept
        : owner_(std::move(owner)), size_(size) {}

    const std::uint8_t* data() const noexcept { return owner_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::span<const std::uint8_t> span() const noexcept { return {owner_.get(), size_}; }
    operator std::span<const std::uint8_t>() const noexcept { return span(); }
    const std::uint8_t* begin() const noexcept { return owner_.get(); }
    const std::uint8_t* end() const noexcept { return owner_.get() + size_; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return owner_.get()[i]; }
    // The owning pointer, for sharing the buffer onwards.
    const std::shared_ptr<const std::uint8_t[]>& owner() const noexcept { return owner_; }

private:
    std::shared_ptr<const std::uint8_t[]> owner_;
    std::size_t size_ = 0;
};

// The failure of Transport::send.
struct SendError {
    enum class Kind : std::uint8_t {
        // The payload exceeds what one message can carry: `size` is its length
        // as the transport measured it, `limit` the transport's cap.
        PayloadTooLarge,
        // The destination's kind is not one this transport serves (UDP: also
        // a port above 65535).
        UnsupportedLocator,
        // An operating-system or state failure; `message` is one constant
        // text per failure site.
        Io,
    };

    Kind kind = Kind::Io;
    std::uint64_t size = 0;    // PayloadTooLarge
    std::uint64_t limit = 0;   // PayloadTooLarge
    std::string_view message;  // Io; refers to a string literal

    static constexpr SendError payload_too_large(std::uint64_t size, std::uint64_t limit) noexcept {
        return SendError{Kind::PayloadTooLarge, size, limit, {}};
    }
    static constexpr SendError unsupported_locator() noexcept { return SendError{Kind::UnsupportedLocator, 0, 0, {}}; }
    static constexpr SendError io(std::string_view message) noexcept { return SendError{Kind::Io, 0, 0, message}; }

    // The text form used by the failed-send trace:
    //   PayloadTooLarge { size: 70000, limit: 65507 }
    //   UnsupportedLocator
    //   Io { message: "udp connect failed" }
    std::string to_string() const;

    friend bool operator==(const SendError&, const SendError&) = default;
};

// The failure of Transport::recv.
struct RecvError {
    enum class Kind : std::uint8_t {
        // No message arrived within the transport's bounded wait.
        Timeout,
        // The receive failed; `message` is one constant text per failure site.
        Io,
    };

    Kind kind = Kind::Timeout;
    std::string_view message;  // Io; refers to a string literal

    static constexpr RecvError timeout() noexcept { return RecvError{Kind::Timeout, {}}; }
    static constexpr RecvError io(std::string_view message) noexcept { return RecvError{Kind::Io, message}; }

    // "Timeout" or Io { message: "udp recv_from failed" }.
    std::string to_string() const;

    friend bool operator==(const RecvError&, const RecvError&) = default;
};

std::ostream& operator<<(std::ostream& os, const SendError& e);
std::ostream& operator<<(std::ostream& os, const RecvError& e);

// One received message.
struct ReceivedDatagram {
    // The sender's address and port, with the kind of the receiving transport.
    Locator source;
    // Exactly the bytes of the message; copying the datagram shares them.
    SharedBytes data;
};

// One message received by Transport::recv_into: `bytes` lie in the caller's
// buffer, or in `kept` when the transport had them in a buffer of its own.
// Valid until the caller's buffer is reused and while `kept` is held.
struct ReceivedInto {
    Locator source;
    std::span<const std::uint8_t> bytes;
    SharedBytes kept;
};

class Transport {
public:
    virtual ~Transport() = default;

    // Transmits `payload` unchanged as one message to `dest`. Safe to call
    // from any number of threads at once.
    virtual std::expected<void, SendError> send(const Locator& dest, std::span<const std::uint8_t> payload) = 0;

    // Waits for one message, at most the transport's bounded wait. One thread
    // at a time calls it on a given transport.
    virtual std::expected<ReceivedDatagram, RecvError> recv() = 0;

    // The same, for a receive loop that keeps one buffer: a transport that
    // can receives straight into `buffer` (sized for the largest message it
    // takes), which costs no allocation; by default the message of recv() is
    // handed over in `kept`.
    virtual std::expected<ReceivedInto, RecvError> recv_into(std::span<std::uint8_t> buffer);

    // The locator the transport is bound to (the real port when an ephemeral
    // one was asked; the group address for a multicast receive socket).
    virtual Locator local_locator() const = 0;

    // Every locator the transport receives on; by default the one of
    // local_locator.
    virtual std::vector<Locator> local_locators() const { return {local_locator()}; }

protected:
    Transport() = default;
    Transport(const Transport&) = default;
    Transport(Transport&&) = default;
    Transport& operator=(const Transport&) = default;
    Transport& operator=(Transport&&) = default;
};

}  // namespace kaldrin::transport
