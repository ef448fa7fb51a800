/*
 * Checks how Device::write cuts a message into hidapi writes of 65 bytes, a zero report ID
 * followed by 64 data bytes, and that a failed write does not disturb later reads or writes. The
 * fake hidapi keeps what was written for comparison.
 */
#include "device_fixture.hpp"

namespace hid_transport::testing {
namespace {

struct WriteCase {
    std::size_t length;
    std::size_t reports;
};

class WriteSplit : public DeviceTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(WriteSplit, SendsOneZeroPaddedReportPerChunkBehindReportIdZero) {
    auto device = open();
    auto bytes = counting(GetParam().length);
    // The result counts the caller's bytes, without IDs or padding: 70 bytes give 70, though 130
    // reach hidapi.
    ASSERT_EQ(device.write(bytes), Result<std::size_t>(GetParam().length));

    auto written = fake_hidapi::written(path);
    ASSERT_EQ(written.size(), GetParam().reports);
    for (std::size_t i = 0; i < written.size(); ++i) {
        ASSERT_EQ(written[i].size(), 65u);
        EXPECT_EQ(written[i][0], 0) << "report " << i;
        for (std::size_t j = 0; j < 64; ++j) {
            std::size_t at = i * 64 + j;
            // For length 70, report 1 carries bytes 64 to 69 at j = 0 to 5, and zeros from j = 6
            // on.
            EXPECT_EQ(written[i][1 + j], at < bytes.size() ? bytes[at] : 0) << "report " << i << " byte " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, WriteSplit,
                         ::testing::Values(WriteCase{128, 2}, WriteCase{70, 2}, WriteCase{64, 1}, WriteCase{1, 1},
                                           WriteCase{0, 0}));

TEST_F(DeviceTest, FailedWriteReportsHidapiFailedAndLeavesTheReaderRunning) {
    auto device = open();
    fake_hidapi::fail_next_write(path);
    EXPECT_EQ(device.write(counting(128)), Result<std::size_t>(Error{Error::Kind::other, "hidapi failed"}));

    fake_hidapi::push_report(path, counting(64));
    std::vector<std::uint8_t> buffer(64);
    EXPECT_EQ(read_now(device, buffer), Result<std::size_t>(64));
    EXPECT_EQ(buffer, counting(64));
    EXPECT_EQ(device.write(counting(64)), Result<std::size_t>(64));
}

}  // namespace
}  // namespace hid_transport::testing
