#include "rtps/records/participant_message_data.hpp"

#include <gtest/gtest.h>

#include "records_test_support.hpp"

namespace kaldrin::rtps {
namespace {

using test::Bytes;
using test::cat;
using test::le32;

const Guid kGuid = test::make_guid(1, {0, 0, 1, 0xC1});

Bytes prefix_bytes() {
    const auto b = kGuid.to_bytes();
    return Bytes(b.begin(), b.begin() + 12);
}

TEST(ParticipantMessageData, RoundTripsAndLayout) {
    ParticipantMessageData m{kGuid, 1, {7, 8, 9}};
    auto enc = m.to_cdr(true);
    ASSERT_TRUE(enc);
    ASSERT_EQ(enc->size(), 31u);
    EXPECT_EQ(*enc, cat({Bytes{0, 1, 0, 0}, test::guid_bytes(kGuid), le32(1), le32(3), Bytes{7, 8, 9}}));
    EXPECT_EQ(ParticipantMessageData::from_cdr(*enc).value(), m);

    auto be = m.to_cdr(false);
    ASSERT_TRUE(be);
    EXPECT_EQ(*be, cat({Bytes{0, 0, 0, 0}, test::guid_bytes(kGuid), test::be32(1), test::be32(3), Bytes{7, 8, 9}}));
    EXPECT_EQ(ParticipantMessageData::from_cdr(*be).value(), m);
}

TEST(ParticipantMessageData, FullAndPrefixForms) {
    // 16-octet GUID form (the participant's entity id after the prefix) with
    // empty data: 28 octets in all; the kind in the encapsulation's order.
    auto full = ParticipantMessageData::from_cdr(cat({Bytes{0, 1, 0, 0}, test::guid_bytes(kGuid), le32(5), le32(0)}));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->participant_guid, kGuid);
    EXPECT_EQ(full->kind, 5u);
    EXPECT_TRUE(full->data.empty());
    // Any other four octets there are the kind of the prefix form.
    const Guid writer = test::make_guid(1, {0, 0, 2, 0xC2});
    auto other = ParticipantMessageData::from_cdr(cat({Bytes{0, 1, 0, 0}, test::guid_bytes(writer), le32(0), le32(0)}));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->participant_guid, kGuid);
    EXPECT_EQ(other->kind, 0x000002C2u);
    EXPECT_TRUE(other->data.empty());  // the length word 0; the last 4 octets follow it unread

    // Prefix form: a body of 20 (to 23) octets; the entity id is the
    // participant's, the kind is read as its four octets in order.
    for (std::size_t extra = 0; extra < 4; ++extra) {
        Bytes data(extra, 0xAB);
        Bytes wire = cat({Bytes{0, 1, 0, 0}, prefix_bytes(), Bytes{0, 0, 0, 2},
                          le32(static_cast<std::uint32_t>(extra)), data});
        auto m = ParticipantMessageData::from_cdr(wire);
        ASSERT_TRUE(m) << extra;
        EXPECT_EQ(m->participant_guid, kGuid);
        EXPECT_EQ(m->kind, 2u);
        EXPECT_EQ(m->data, data);
        EXPECT_TRUE(m->prefix_form);
    }
    // A prefix-form payload whose data makes the body 24 octets or more is
    // still read in the prefix form: only the participant's entity id after
    // the prefix marks the full form. Either byte order; the data length
    // follows the encapsulation, the kind octets do not.
    for (const auto& [id, len] : {std::pair{std::uint8_t{1}, le32(4)}, std::pair{std::uint8_t{0}, test::be32(4)}}) {
        Bytes wire = cat({Bytes{0, id, 0, 0}, prefix_bytes(), Bytes{0, 0, 0, 1}, len, Bytes{5, 6, 7, 8}});
        auto m = ParticipantMessageData::from_cdr(wire);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->participant_guid, kGuid);
        EXPECT_EQ(m->kind, 1u);
        EXPECT_EQ(m->data, (Bytes{5, 6, 7, 8}));
        EXPECT_TRUE(m->prefix_form);
        EXPECT_EQ(m->to_cdr(id == 1).value(), wire);  // written back in its own form
    }
    EXPECT_FALSE(full->prefix_form);
}

TEST(ParticipantMessageData, ByteOrderFollowsEncapsulation) {
    const Bytes body = cat({test::guid_bytes(kGuid), test::be32(1), test::be32(0)});
    for (std::uint8_t id : {0x00, 0x06}) {
        auto m = ParticipantMessageData::from_cdr(cat({Bytes{0, id, 0, 0}, body}));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->kind, 1u);
    }
    const Bytes le_body = cat({test::guid_bytes(kGuid), le32(1), le32(0)});
    for (std::uint8_t id : {0x01, 0x07}) {
        auto m = ParticipantMessageData::from_cdr(cat({Bytes{0, id, 0xFF, 0xFF}, le_body}));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->kind, 1u);
    }
}

TEST(ParticipantMessageData, Failures) {
    struct Case {
        const char* what;
        Bytes wire;
        WireCodecError error;
    };
    Bytes body19(19, 0);
    const Case cases[] = {
        {"empty", Bytes{}, WireCodecError::unexpected_eof(4, 0)},
        {"three octets", Bytes{0, 1, 0}, WireCodecError::unexpected_eof(4, 0)},
        {"encapsulation 00 02", cat({Bytes{0, 2, 0, 0}, Bytes(24, 0)}),
         WireCodecError::unsupported_encapsulation(0, 2)},
        {"encapsulation 01 01", cat({Bytes{1, 1, 0, 0}, Bytes(24, 0)}),
         WireCodecError::unsupported_encapsulation(1, 1)},
        {"body of 19", cat({Bytes{0, 1, 0, 0}, body19}), WireCodecError::unexpected_eof(24, 4)},
        {"data too long", cat({Bytes{0, 1, 0, 0}, test::guid_bytes(kGuid), le32(1), le32(4097)}),
         WireCodecError::invalid("ParticipantMessageData.data exceeds MAX_DATA_LEN")},
        {"data past end (full)", cat({Bytes{0, 1, 0, 0}, test::guid_bytes(kGuid), le32(1), le32(10), Bytes{1, 2}}),
         WireCodecError::unexpected_eof(16 + 8 + 10, 4)},
        {"data past end (prefix)", cat({Bytes{0, 1, 0, 0}, prefix_bytes(), le32(1), le32(9), Bytes{1, 2}}),
         WireCodecError::unexpected_eof(12 + 8 + 9, 4)},
    };
    for (const auto& c : cases) {
        auto m = ParticipantMessageData::from_cdr(c.wire);
        ASSERT_FALSE(m) << c.what;
        EXPECT_EQ(m.error(), c.error) << c.what << ": " << m.error().to_string();
    }
}

TEST(ParticipantMessageData, DataLengthLimit) {
    ParticipantMessageData m{kGuid, 2, Bytes(4096, 0x5A)};
    auto enc = m.to_cdr(true);
    ASSERT_TRUE(enc);
    EXPECT_EQ(ParticipantMessageData::from_cdr(*enc).value(), m);
    m.data.push_back(0);
    EXPECT_EQ(m.to_cdr(true).error(), WireCodecError::invalid("ParticipantMessageData.data exceeds MAX_DATA_LEN"));
}

TEST(ParticipantMessageData, KindOctets) {
    ParticipantMessageData m{kGuid, 1, {}};
    auto enc = m.to_cdr(true);
    ASSERT_TRUE(enc);
    EXPECT_EQ(Bytes(enc->begin() + 20, enc->begin() + 24), (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(ParticipantMessageData::from_cdr(
                  cat({Bytes{0, 0, 0, 0}, test::guid_bytes(kGuid), Bytes{0, 0, 0, 1}, Bytes{0, 0, 0, 0}}))
                  .value()
                  .kind,
              1u);
}

}  // namespace
}  // namespace kaldrin::rtps
