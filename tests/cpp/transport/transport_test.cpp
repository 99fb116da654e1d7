/*
 * Checks the transport interface's value types and its one default method without opening any
 * socket. The error cases compare to_string and the stream operator against the same literal text,
 * so the two output paths cannot differ. SharedBytes is checked for copying its source and for
 * sharing one owner among copies. A minimal subclass overriding only send, recv and local_locator
 * shows what the inherited local_locators returns.
 */
#include "transport/transport.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using kaldrin::transport::Locator;
using kaldrin::transport::LocatorKind;
using kaldrin::transport::ReceivedDatagram;
using kaldrin::transport::RecvError;
using kaldrin::transport::SendError;
using kaldrin::transport::SharedBytes;
using kaldrin::transport::Transport;

TEST(SendError, TextForms) {
    const std::vector<std::pair<SendError, std::string>> cases = {
        {SendError::payload_too_large(70000, 65507), "PayloadTooLarge { size: 70000, limit: 65507 }"},
        {SendError::payload_too_large(18446744073709551615u, 0),
         "PayloadTooLarge { size: 18446744073709551615, limit: 0 }"},
        {SendError::unsupported_locator(), "UnsupportedLocator"},
        {SendError::io("udp connect failed"), R"(Io { message: "udp connect failed" })"},
        {SendError::io("say \"x\" \\ \n\t\x01"), R"(Io { message: "say \"x\" \\ \n\t\u{1}" })"},
    };
    // Each error goes through both to_string and operator<<, and both must give exactly the same
    // text.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.to_string(), text);
        std::ostringstream os;
        os << error;
        EXPECT_EQ(os.str(), text);
    }
}

TEST(RecvError, TextForms) {
    EXPECT_EQ(RecvError::timeout().to_string(), "Timeout");
    EXPECT_EQ(RecvError::io("udp recv_from failed").to_string(), R"(Io { message: "udp recv_from failed" })");
    // Errors compare by kind and content, so a timeout never equals an Io error, whatever its
    // message.
    EXPECT_NE(RecvError::timeout(), RecvError::io("x"));
}

TEST(SharedBytes, CopyOfHoldsExactlyTheBytesAndSharesOnCopy) {
    const std::vector<std::uint8_t> src = {1, 2, 3, 4, 5};
    const SharedBytes a = SharedBytes::copy_of(src);
    ASSERT_EQ(a.size(), 5u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), src.begin(), src.end()));
    // copy_of allocates its own storage, so the data pointer differs from the source vector's.
    EXPECT_NE(a.data(), src.data());
    const ReceivedDatagram d1{Locator::udpv4(127, 0, 0, 1, 7400), a};
    const ReceivedDatagram d2 = d1;  // cloning a datagram shares the buffer
    EXPECT_EQ(d1.data.data(), d2.data.data());
    // The three holders are a, the copy in d1 and the copy in d2; copying the datagram added a
    // reference rather than a new buffer.
    EXPECT_EQ(a.owner().use_count(), 3);

    // An empty source gives an empty buffer whose span has length zero.
    const SharedBytes empty = SharedBytes::copy_of({});
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.span().size(), 0u);
}

// A transport that only reports a locator: the interface's default
// local_locators is the one-element list of local_locator.
class FixedTransport final : public Transport {
public:
    explicit FixedTransport(Locator l) : l_(l) {}
    std::expected<void, SendError> send(const Locator&, std::span<const std::uint8_t>) override {
        return std::unexpected(SendError::unsupported_locator());
    }
    std::expected<ReceivedDatagram, RecvError> recv() override { return std::unexpected(RecvError::timeout()); }
    Locator local_locator() const override { return l_; }

private:
    Locator l_;
};

// The call goes through a base-class reference, so the interface's own local_locators runs rather
// than any override.
TEST(Transport, DefaultLocalLocatorsIsTheOneLocalLocator) {
    const Locator l = Locator::udpv4(10, 1, 2, 3, 7411);
    const FixedTransport t(l);
    const Transport& base = t;
    EXPECT_EQ(base.local_locators(), std::vector<Locator>{l});
}

}  // namespace
