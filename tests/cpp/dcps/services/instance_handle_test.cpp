#include "dcps/services/instance_handle.hpp"

#include <gtest/gtest.h>

#include <array>

namespace kaldrin::dcps {
namespace {

TEST(InstanceHandle, GuidHandleIsFnv1a64OfWireBytes) {
    rtps::Guid guid{};
    for (int i = 0; i < 12; ++i) guid.prefix.bytes[i] = static_cast<std::uint8_t>(i + 1);
    guid.entity_id = rtps::EntityId::from_bytes({13, 14, 15, 0xC2});
    EXPECT_EQ(handle_of_guid(guid), 0xe7eca94f6dffd93full);
}

}  // namespace
}  // namespace kaldrin::dcps
